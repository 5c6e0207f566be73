#!/usr/bin/env python3
"""The media proxy beside crowds that do not play: idle connections and trickling transfers.

Usage: proxy_crowd.py BUILD_DIR [IDLE] [TRICKLES]   (defaults: 10000 and 300)

BUILD_DIR/proxy_server runs on 127.0.0.1:8998 and [::1]:8998 (refused when the port is taken)
in front of the fault kit's origin (tests/e2e/proxy_fault_kit.py) on loopback. Measured, each
against the same player before the crowd came (a kept-alive connection fetching a 64 KiB
segment, 200 times, on each listener):
  - IDLE connections opened at once that send nothing: the proxy's resident memory growth at
    its peak (sampled every 50 ms, and its VmHWM), how many descriptors it held at most, and
    the player's p50 and p99 meanwhile;
  - TRICKLES fetches at once of bodies the origin sends 4 bytes a second: the player's p50
    and p99 on 127.0.0.1 and ::1 meanwhile.
Every connection is closed and every process stopped at the end; all of it stays on loopback.
"""
import json
import os
import resource
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import proxy_fault_kit as kit  # noqa: E402

PLAYER_REQUESTS = 200


def kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


PLAYER = r"""
import http.client, json, sys, time
host, port, path, count, size = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
conn = http.client.HTTPConnection(host, port, timeout=60)
times = []
for _ in range(count):
    started = time.monotonic()
    conn.request("GET", path)
    response = conn.getresponse()
    body = response.read()
    if response.status != 200 or len(body) != size:
        sys.exit(f"player on {host}: status {response.status}, {len(body)} bytes")
    times.append((time.monotonic() - started) * 1000)
print(json.dumps(times))
"""


def player(origin, host, count=PLAYER_REQUESTS):
    """Latencies in ms of `count` fetches on one kept-alive connection to `host`, by a player in
    a process of its own (the crowd's threads here would otherwise time it too)."""
    done = subprocess.run([sys.executable, "-c", PLAYER, host, str(kit.PROXY_PORT), "/" + origin.url("/good.ts"),
                           str(count), str(len(kit.GOOD_BODY))], capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        raise RuntimeError(done.stderr.strip() or f"the player ended with {done.returncode}")
    return json.loads(done.stdout)


def quantiles(times):
    ordered = sorted(times)
    return ordered[len(ordered) // 2], ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]


def describe(name, times, before):
    p50, p99 = quantiles(times)
    b50, b99 = quantiles(before)
    return f"{name}: p50 {p50:.2f} ms, p99 {p99:.2f} ms (before: {b50:.2f}, {b99:.2f}; p99 {p99 / b99:.2f}x)"


class Sampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.rss = 0
        self.fds = 0
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            self.rss = max(self.rss, kib(self.pid, "VmRSS"))
            self.fds = max(self.fds, descriptors(self.pid))
            self.stop.wait(0.05)


def idle_part(proxy, origin, count, before):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with open(f"/proc/{proxy.pid}/clear_refs", "w") as f:
        f.write("5")
    start_rss = kib(proxy.pid, "VmRSS")
    sampler = Sampler(proxy.pid)
    sampler.start()
    idle = []
    opened_at = time.monotonic()
    try:
        for i in range(count):
            s = socket.socket(socket.AF_INET6 if i % 2 else socket.AF_INET)
            s.setblocking(False)
            try:
                s.connect_ex(("::1" if i % 2 else "127.0.0.1", kit.PROXY_PORT))
            except OSError:
                s.close()
                break
            idle.append(s)
        opened = time.monotonic() - opened_at
        # Once the proxy holds them all (and before its keep-alive time-out closes them), a
        # player fetches beside them.
        kit.wait_until(lambda: descriptors(proxy.pid) >= len(idle), 2, step=0.01)
        held = descriptors(proxy.pid)
        times = player(origin, "127.0.0.1", 100)
    finally:
        time.sleep(0.2)
        sampler.stop.set()
        sampler.join()
        for s in idle:
            s.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    peak = max(sampler.rss, kib(proxy.pid, "VmHWM"))
    print(f"{len(idle)} idle connections opened in {opened:.2f} s: proxy RSS {start_rss / 1024:.1f} MiB, "
          f"peak {peak / 1024:.1f} MiB (+{(peak - start_rss) / 1024:.1f} MiB), {held} descriptors when the player "
          f"began, at most {sampler.fds}",
          flush=True)
    print("  " + describe("player meanwhile", times, before), flush=True)


def trickle_part(origin, count, before4, before6):
    results = []
    lock = threading.Lock()

    def fetch(i):
        a = kit.fetch(origin.url(f"/trickle/crowd{i}"), timeout=120)
        with lock:
            results.append(a.status == 200 and a.complete)

    threads = [threading.Thread(target=fetch, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    kit.wait_until(lambda: len(origin.held) >= count, 30, step=0.05)
    held = len(origin.held)
    times4 = player(origin, "127.0.0.1")
    times6 = player(origin, "::1")
    for t in threads:
        t.join(timeout=180)
    print(f"{held} transfers trickling at once ({sum(results)} of {count} complete at the end):", flush=True)
    print("  " + describe("player on 127.0.0.1", times4, before4), flush=True)
    print("  " + describe("player on ::1", times6, before6), flush=True)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    idle = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    trickles = int(sys.argv[3]) if len(sys.argv) > 3 else 300
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # the proxy inherits it
    origin = kit.FaultOrigin(trickle_interval=1.0)
    proxy = kit.ProxyProcess(build)
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    try:
        player(origin, "127.0.0.1", 50)  # warm up
        before4 = player(origin, "127.0.0.1")
        before6 = player(origin, "::1")
        print("  " + describe("player alone on 127.0.0.1", before4, before4), flush=True)
        idle_part(proxy, origin, idle, before4)
        time.sleep(4)  # the idle ones have been closed by the keep-alive time-out
        trickle_part(origin, trickles, before4, before6)
    finally:
        origin.close()
        proxy.stop()


if __name__ == "__main__":
    main()
