#!/usr/bin/env python3
"""The media proxy under load and with a slow origin, beside nginx as a reverse proxy.

Usage: proxy_vs_nginx.py BUILD_DIR [SECONDS_PER_WRK_RUN]

Slow origin (a Python server in this process on an ephemeral loopback port that
sends the headers and first bytes of a 20 MB segment at once, then trickles the rest):
  - time to the first body byte through the proxy, beside the time the origin sent it;
  - the proxy's peak resident memory growth while 8 such segments stream at once.
Load (wrk against an nginx origin serving files from a private temporary directory),
in one run: the same 1 MB segment and the same playlist fetched through our proxy
(BUILD_DIR/proxy_server on 127.0.0.1:8998) and through a second nginx configured as a
reverse proxy to the same origin with upstream keep-alive, plus the origin directly for
reference. Each pair is run twice, alternating, and the better run of each is kept, so that
a burst of load from elsewhere on the machine hits both sides alike.

Every process runs in the foreground on loopback only, is bounded in time and is stopped
at the end. Results are printed and written to BUILD_DIR/results/proxy_vs_nginx.json.
"""
import http.client
import http.server
import json
import os
import re
import shutil
import signal
import socket
import socketserver
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import proxy_fault_kit as kit  # noqa: E402

PROXY_PORT = 8998
KEY = "00112233445566778899aabbccddeeff"
ID = "Vexari12345"
SLOW_SIZE = 20 * 1000 * 1000
SLOW_FIRST = 16 * 1024          # sent at once with the headers
SLOW_PIECE = 128 * 1024         # then one piece per SLOW_INTERVAL
SLOW_INTERVAL = 0.01
SLOW_STREAMS = 8
SEGMENT_SIZE = 1000 * 1000
WRK_CONNECTIONS = (16, 200)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def not_started(status):
    """Why proxy_server ended before "ready", from its exit status."""
    if status == 3:
        return f"proxy_server did not start: another program holds port {PROXY_PORT}; stop it and run again"
    return f"proxy_server did not start (exit status {status})"


def port_in_use(port):
    """Whether another program holds `port` on 127.0.0.1 or ::1 (proxy_fault_kit.port_taken)."""
    return kit.port_taken(port) is not None


def wait_for_port(port, deadline=10.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"nothing listens on 127.0.0.1:{port} after {deadline} s")


# ---------------------------------------------------------------- the slow origin

class SlowOrigin(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), SlowHandler)
        self.first_sent = {}  # request id -> monotonic time the first body bytes left
        self.lock = threading.Lock()


class SlowHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    piece = b"\x47" * SLOW_PIECE

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        # As web servers do on kept-alive connections: without it the first bytes after the
        # header fields wait for the proxy's delayed ACK on a reused connection.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def do_GET(self):
        tag = self.path.rsplit("=", 1)[-1]
        self.send_response(200)
        self.send_header("Content-Type", "video/mp2t")
        self.send_header("Content-Length", str(SLOW_SIZE))
        self.end_headers()
        with self.server.lock:
            self.server.first_sent[tag] = time.monotonic()
        self.wfile.write(self.piece[:SLOW_FIRST])
        self.wfile.flush()
        sent = SLOW_FIRST
        try:
            while sent < SLOW_SIZE:
                time.sleep(SLOW_INTERVAL)
                n = min(SLOW_PIECE, SLOW_SIZE - sent)
                self.wfile.write(self.piece[:n])
                sent += n
        except OSError:
            pass


def first_byte_and_drain(port, path, results, index):
    """GET path; record the monotonic time of the first body byte and the bytes read."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", path)
    response = conn.getresponse()
    first = response.read(1)
    t_first = time.monotonic()
    total = len(first)
    while True:
        chunk = response.read(256 * 1024)
        if not chunk:
            break
        total += len(chunk)
    conn.close()
    results[index] = (response.status, t_first, total)


def rss_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def slow_origin_part(proxy_pid):
    origin = SlowOrigin()
    port = origin.server_address[1]
    thread = threading.Thread(target=origin.serve_forever, daemon=True)
    thread.start()
    url = lambda tag, via_proxy: (f"/http://127.0.0.1:{port}/slow.ts?r={tag}" if via_proxy
                                  else f"/slow.ts?r={tag}")
    out = {}
    try:
        # Time to first byte: direct (the floor of this client and origin) and through the
        # proxy, three each, one at a time.
        for via_proxy in (False, True):
            gaps = []
            for i in range(3):
                tag = f"ttfb{int(via_proxy)}{i}"
                results = [None]
                first_byte_and_drain(PROXY_PORT if via_proxy else port, url(tag, via_proxy), results, 0)
                status, t_first, total = results[0]
                if status != 200 or total != SLOW_SIZE:
                    raise RuntimeError(f"slow segment: status {status}, {total} bytes")
                gaps.append((t_first - origin.first_sent[tag]) * 1000)
            out["first_byte_after_origin_ms_" + ("proxy" if via_proxy else "direct")] = gaps

        # Peak memory with 8 at once: the proxy's peak resident size after resetting it.
        baseline = rss_kib(proxy_pid, "VmRSS")
        try:
            with open(f"/proc/{proxy_pid}/clear_refs", "w") as f:
                f.write("5")  # resets VmHWM to the current resident size
        except OSError:
            pass
        peak_sampled = baseline
        results = [None] * SLOW_STREAMS
        threads = [threading.Thread(target=first_byte_and_drain,
                                    args=(PROXY_PORT, url(f"mem{i}", True), results, i))
                   for i in range(SLOW_STREAMS)]
        start = time.monotonic()
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            peak_sampled = max(peak_sampled, rss_kib(proxy_pid, "VmRSS"))
            time.sleep(0.005)
        seconds = time.monotonic() - start
        for t in threads:
            t.join()
        if any(r is None or r[0] != 200 or r[2] != SLOW_SIZE for r in results):
            raise RuntimeError(f"8 slow segments at once: {results}")
        peak = max(peak_sampled, rss_kib(proxy_pid, "VmHWM"))
        out["streams"] = SLOW_STREAMS
        out["stream_seconds"] = seconds
        out["rss_before_kib"] = baseline
        out["rss_peak_kib"] = peak
        out["rss_growth_mib"] = (peak - baseline) / 1024
    finally:
        origin.shutdown()
        origin.server_close()
    return out


# ---------------------------------------------------------------- nginx and wrk

ORIGIN_CONF = """
daemon off;
master_process on;
worker_processes 1;
pid {dir}/origin.pid;
error_log {dir}/origin-error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path {dir}/origin-body;
  proxy_temp_path {dir}/origin-proxy;
  types {{ application/vnd.apple.mpegurl m3u8; video/mp2t ts; }}
  server {{
    listen 127.0.0.1:{port};
    root {dir}/www;
  }}
}}
"""

REVERSE_CONF = """
daemon off;
master_process on;
worker_processes {workers};
pid {dir}/reverse.pid;
error_log {dir}/reverse-error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path {dir}/reverse-body;
  proxy_temp_path {dir}/reverse-proxy;
  upstream origin {{
    server 127.0.0.1:{origin};
    keepalive 64;
  }}
  server {{
    listen 127.0.0.1:{port};
    location / {{
      proxy_pass http://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }}
  }}
}}
"""


def playlist_text(origin_port):
    lines = ["#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:6", "#EXT-X-MEDIA-SEQUENCE:0"]
    for i in range(300):
        lines.append("#EXTINF:6.000,")
        lines.append(f"http://127.0.0.1:{origin_port}/seg/{i:05d}.ts")
    lines.append("#EXT-X-ENDLIST")
    return ("\n".join(lines) + "\n").encode()


def stop_all(processes, sig):
    """Sends `sig` to every process, then waits up to 10 s for each, killing what is left."""
    for p in processes:
        p.send_signal(sig)
    for p in processes:
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def start_nginx(conf_path, port, processes):
    """Starts nginx in the foreground and adds it to `processes` (stopped by the caller)."""
    with open(conf_path + ".stderr", "wb") as stderr:
        process = subprocess.Popen(["nginx", "-p", os.path.dirname(conf_path), "-c", conf_path],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
    processes.append(process)
    try:
        wait_for_port(port)
    except RuntimeError as e:
        with open(conf_path + ".stderr", errors="replace") as f:
            raise RuntimeError(f"nginx ({conf_path}) did not start: {e}\n{f.read()}") from None


def wrk(url, seconds, connections):
    # wrk's own 2 s time-out: a request slower than that counts as a time-out, not a sample.
    result = subprocess.run(["wrk", "-t", "2", "-c", str(connections), "-d", f"{seconds}s",
                             "--timeout", "2s", "--latency", url],
                            capture_output=True, text=True, timeout=seconds + 30)
    text = result.stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", text)
    p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    socket_errors = re.search(r"Socket errors: (.*)", text)
    if result.returncode != 0 or not rate or not p99:
        raise RuntimeError(f"wrk failed on {url}:\n{text}\n{result.stderr}")
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
    timeouts = re.search(r"timeout (\d+)", socket_errors.group(1)) if socket_errors else None
    return {"rps": float(rate.group(1)), "p99_ms": float(p99.group(1)) * scale,
            "timeouts": int(timeouts.group(1)) if timeouts else 0,
            "non_2xx": int(errors.group(1)) if errors else 0,
            "socket_errors": socket_errors.group(1) if socket_errors else ""}


def load_part(tmp, proxy_seconds):
    www = os.path.join(tmp, "www")
    os.makedirs(www)
    origin_port, reverse_port = free_port(), free_port()
    with open(os.path.join(www, "seg.ts"), "wb") as f:
        f.write(b"\x47" * SEGMENT_SIZE)
    with open(os.path.join(www, "index.m3u8"), "wb") as f:
        f.write(playlist_text(origin_port))
    for root, dirs, files in os.walk(tmp):  # nginx workers run as an unprivileged user
        os.chmod(root, 0o755)
        for name in files:
            os.chmod(os.path.join(root, name), 0o644)
    origin_conf = os.path.join(tmp, "origin.conf")
    reverse_conf = os.path.join(tmp, "reverse.conf")
    with open(origin_conf, "w") as f:
        f.write(ORIGIN_CONF.format(dir=tmp, port=origin_port))
    with open(reverse_conf, "w") as f:
        f.write(REVERSE_CONF.format(dir=tmp, port=reverse_port, origin=origin_port,
                                    workers=os.cpu_count() or 2))
    processes = []
    try:
        start_nginx(origin_conf, origin_port, processes)
        start_nginx(reverse_conf, reverse_port, processes)
        out = {}
        for connections, (name, path) in ((c, t) for c in WRK_CONNECTIONS
                                          for t in (("segment_1MB", "/seg.ts"), ("playlist", "/index.m3u8"))):
            urls = {
                "direct": f"http://127.0.0.1:{origin_port}{path}",
                "nginx": f"http://127.0.0.1:{reverse_port}{path}",
                "proxy": f"http://127.0.0.1:{PROXY_PORT}/http://127.0.0.1:{origin_port}{path}",
            }
            runs = {"direct": [], "nginx": [], "proxy": []}
            runs["direct"].append(wrk(urls["direct"], proxy_seconds, connections))
            for _ in range(2):
                for side in ("nginx", "proxy"):
                    runs[side].append(wrk(urls[side], proxy_seconds, connections))
            out[f"{name} c{connections}"] = {side: {"runs": r, "best_rps": max(x["rps"] for x in r),
                                "best_p99_ms": min(x["p99_ms"] for x in r)}
                         for side, r in runs.items()}
        return out
    finally:
        stop_all(processes, signal.SIGQUIT)  # graceful stop of nginx's master and workers


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    server = os.path.join(build, "proxy_server")
    for tool in ("nginx", "wrk"):
        if shutil.which(tool) is None:
            print(f"proxy_vs_nginx: {tool} is not installed (scripts/install-deps); skipped")
            return 0
    if port_in_use(PROXY_PORT):
        sys.exit(f"proxy_vs_nginx: port {PROXY_PORT} is taken; stop whatever runs the media proxy "
                 "(vexari, the proxy tests) and run again")

    env = dict(os.environ, VEXARI_PROXY_KEY=KEY, VEXARI_PROXY_ID=ID)
    tmp = tempfile.mkdtemp(prefix="vexari-proxy-bench-")
    proxy = subprocess.Popen([server], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
    try:
        if proxy.stdout.readline().strip() != b"ready":
            proxy.wait(timeout=10)
            raise RuntimeError(not_started(proxy.returncode))
        results = {"slow_origin": slow_origin_part(proxy.pid), "load": load_part(tmp, seconds)}
    finally:
        proxy.terminate()
        try:
            proxy.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proxy.kill()
            proxy.wait()
        shutil.rmtree(tmp, ignore_errors=True)

    slow = results["slow_origin"]
    print("slow origin, 20 MB segment, first body byte after the origin sent it (ms):")
    for side in ("direct", "proxy"):
        gaps = slow["first_byte_after_origin_ms_" + side]
        print(f"  {side:7} " + " ".join(f"{g:.2f}" for g in gaps)
              + f"  (median {statistics.median(gaps):.2f}; goal for the proxy: <= 50)")
    print(f"slow origin, {slow['streams']} x 20 MB at once ({slow['stream_seconds']:.1f} s): proxy RSS "
          f"{slow['rss_before_kib'] / 1024:.1f} MiB -> peak {slow['rss_peak_kib'] / 1024:.1f} MiB, "
          f"growth {slow['rss_growth_mib']:.1f} MiB (goal: <= 64)")
    print(f"wrk -t 2 -c {'/'.join(map(str, WRK_CONNECTIONS))} -d {seconds}s --timeout 2s; best of two alternating "
          "runs for nginx and the proxy:")
    for name, sides in results["load"].items():
        for side, r in sides.items():
            rates = " ".join(f"{x['rps']:.0f}" for x in r["runs"])
            p99s = " ".join(f"{x['p99_ms']:.2f}" for x in r["runs"])
            bad = sum(x["non_2xx"] for x in r["runs"])
            late = " ".join(str(x["timeouts"]) for x in r["runs"])
            print(f"  {name:17} {side:7} req/s {rates:>14}   p99 ms {p99s:>14}   time-outs {late:>7}"
                  + (f"   non-2xx {bad}" if bad else ""))
        n, p = sides["nginx"], sides["proxy"]
        print(f"  {name:17} proxy/nginx: rate {p['best_rps'] / n['best_rps']:.2f}x, "
              f"p99 {p['best_p99_ms'] / n['best_p99_ms']:.2f}x")
    os.makedirs(os.path.join(build, "results"), exist_ok=True)
    with open(os.path.join(build, "results", "proxy_vs_nginx.json"), "w") as f:
        json.dump(results, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
