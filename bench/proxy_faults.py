#!/usr/bin/env python3
"""The media proxy under load while faulty origins and hostile clients fire in a loop.

Usage: proxy_faults.py BUILD_DIR [SECONDS] [CONNECTIONS]

`wrk` keeps CONNECTIONS (default 150) keep-alive players fetching a 1 MB segment from an
nginx origin through the proxy (BUILD_DIR/proxy_server on 127.0.0.1:8998, with its default
upstream time-outs) for SECONDS (default 60). Meanwhile, in loops until wrk ends:
  - origin faults (tests/e2e/proxy_fault_kit.py): refused, stalled before the header and in
    the body, trickled, cut with a length and chunked, 500, 503, 100 MB (digest checked),
    a playlist, every kind at once in each round;
  - malformed requests, every kind at once in each round, over IPv4 and IPv6 in turn;
  - rounds of 40 slow connections (a header byte a second) and 20 silent ones.
Prints the good requests and failures, the answers per fault kind (as expected or not), how
long the proxy held the slowest slow connection, and the proxy's resident memory and thread
count every 5 s, then once more 30 s after the load. Loopback only; every process is
stopped at the end.
"""
import collections
import concurrent.futures
import os
import signal
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import proxy_fault_kit as kit  # noqa: E402
import proxy_soak as soak  # noqa: E402
import proxy_vs_nginx as pv  # noqa: E402

SLOW = 40
SILENT = 20


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = collections.defaultdict(lambda: [0, 0])  # kind -> [as expected, not]
        self.unexpected = []

    def add(self, kind, ok, detail=""):
        with self.lock:
            self.counts[kind][0 if ok else 1] += 1
            if not ok and len(self.unexpected) < 20:
                self.unexpected.append(f"{kind}: {detail}")


def origin_rounds(origin, stop, tally, big_digest):
    """Every origin fault at once, round after round, until `stop`."""
    rounds = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
        while not stop.is_set():
            rounds += 1
            jobs = [(what, pool.submit(kit.fetch, url, 120), check)
                    for what, url, check in kit.origin_faults(origin, f"r{rounds}")]
            big = pool.submit(kit.fetch_digest, origin.url("/big"), 120)
            for what, future, check in jobs:
                a = future.result()
                tally.add(what, check(a), repr(a))
            result = big.result()
            tally.add("100 MB", result == (200, kit.BIG_SIZE, big_digest, True), repr(result))
    return rounds


def malformed_rounds(origin, stop, tally):
    """Every malformed request at once, round after round, until `stop`."""
    rounds = 0
    cases = kit.malformed_requests(origin)
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(cases)) as pool:
        while not stop.is_set():
            host = "::1" if rounds % 2 else "127.0.0.1"
            rounds += 1
            jobs = [(what, allowed, pool.submit(kit.raw_exchange, data, 20, kit.PROXY_PORT, host))
                    for what, data, allowed in cases]
            for what, allowed, future in jobs:
                received, closed, _ = future.result()
                codes = kit.status_codes(received)
                first = codes[0] if codes else None
                tally.add("malformed", first in allowed and (closed or bool(codes)), f"{what}: {received[:80]!r}")
    return rounds


def slow_rounds(stop, tally, held):
    rounds = 0
    while not stop.is_set():
        rounds += 1
        slow = kit.SlowClients(SLOW, silent=SILENT, interval=1.0)
        kit.wait_until(slow.all_closed, timeout=60, step=0.5)
        slow.stop()
        for s in slow.sockets:
            after = slow.closed_after.get(s)
            tally.add("slow or silent connection cut off", after is not None, "still open after 60 s")
            if after is not None:
                held.append(after)
    return rounds


def main():
    build, seconds, connections = soak.arguments(__doc__, 150)
    big_digest = kit.big_digest()
    with tempfile.TemporaryDirectory(prefix="vexari-faults-") as tmp:
        processes = []
        proxy = soak.start_proxy(build)
        origin = kit.FaultOrigin(trickle_interval=1.0)
        try:
            origin_port = soak.start_origin(tmp, processes)
            sampler = soak.Sampler(proxy.pid)
            stop = threading.Event()
            tally = Tally()
            held = []
            loops = {}

            def loop(name, fn, *args):
                loops[name] = fn(*args)

            threads = [threading.Thread(target=loop, args=("origin", origin_rounds, origin, stop, tally, big_digest)),
                       threading.Thread(target=loop, args=("malformed", malformed_rounds, origin, stop, tally)),
                       threading.Thread(target=loop, args=("slow", slow_rounds, stop, tally, held))]
            for t in threads:
                t.start()
            url = f"http://127.0.0.1:{pv.PROXY_PORT}/http://127.0.0.1:{origin_port}/seg.ts"
            started = time.monotonic()
            text, requests, non2xx, socket_errors = soak.run_wrk(url, seconds, connections)
            stop.set()
            for t in threads:
                t.join()
            ended = time.monotonic() - started
            time.sleep(30)  # then one more sample: do threads and memory come back down?
            sampler.stop()

            print(text)
            print(f"good requests (wrk, {connections} connections, {seconds} s): {requests}; "
                  f"non-2xx {non2xx}; socket errors {socket_errors}")
            print(f"fault loops ran {ended:.0f} s: origin rounds {loops.get('origin')}, "
                  f"malformed rounds {loops.get('malformed')}, slow rounds {loops.get('slow')}")
            for kind, (ok, bad) in sorted(tally.counts.items()):
                print(f"  {kind}: {ok} as expected, {bad} not")
            for line in tally.unexpected:
                print("  unexpected: " + line)
            if held:
                print(f"slow/silent connections held by the proxy: at most {max(held):.1f} s, "
                      f"median {sorted(held)[len(held) // 2]:.1f} s")
            rss = sampler.rss
            threads_seen = sampler.threads
            print("proxy RSS every 5 s (MiB): " + " ".join(f"{x / 1024:.1f}" for x in rss[::5]))
            print("proxy threads every 5 s: " + " ".join(str(x) for x in threads_seen[::5]))
            print(f"proxy RSS start {rss[0] / 1024:.1f} MiB, peak {max(rss) / 1024:.1f} MiB, "
                  f"30 s after the load {rss[-1] / 1024:.1f} MiB; threads peak {max(threads_seen)}, "
                  f"30 s after {threads_seen[-1]}")
            print(f"proxy still running: {proxy.poll() is None}")
        finally:
            origin.close()
            pv.stop_all([proxy], signal.SIGTERM)
            pv.stop_all(processes, signal.SIGQUIT)


if __name__ == "__main__":
    main()
