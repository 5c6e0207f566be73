#!/usr/bin/env python3
"""The media proxy under many keep-alive players at once.

Usage: proxy_soak.py BUILD_DIR [SECONDS] [CONNECTIONS]

An nginx origin on loopback serves a 1 MB segment; `wrk` keeps CONNECTIONS (default 200)
keep-alive connections busy through the proxy (BUILD_DIR/proxy_server on 127.0.0.1:8998)
for SECONDS (default 60), while this script samples the proxy's resident memory once a
second, and 30 s more after the load ends. Prints requests, failed requests (socket errors
and non-2xx answers) and the memory at the start, the peak, the end of the load and 30 s
after it. Loopback only; every process is stopped at the end.

bench/proxy_faults.py reuses the origin, the sampler and the wrk run from here.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import proxy_vs_nginx as pv  # noqa: E402


def start_origin(tmp, processes):
    """An nginx origin serving /seg.ts (pv.SEGMENT_SIZE bytes) from `tmp`; its port. The
    process is added to `processes` (stopped by the caller with SIGQUIT)."""
    www = os.path.join(tmp, "www")
    os.makedirs(www)
    with open(os.path.join(www, "seg.ts"), "wb") as f:
        f.write(b"\x47" * pv.SEGMENT_SIZE)
    for root, dirs, files in os.walk(tmp):  # nginx workers run as an unprivileged user
        os.chmod(root, 0o755)
        for name in files:
            os.chmod(os.path.join(root, name), 0o644)
    origin_port = pv.free_port()
    conf = os.path.join(tmp, "origin.conf")
    with open(conf, "w") as f:
        f.write(pv.ORIGIN_CONF.format(dir=tmp, port=origin_port))
    pv.start_nginx(conf, origin_port, processes)
    return origin_port


def start_proxy(build, args=()):
    """BUILD_DIR/proxy_server, started and ready."""
    env = dict(os.environ, VEXARI_PROXY_KEY=pv.KEY, VEXARI_PROXY_ID=pv.ID)
    proxy = subprocess.Popen([os.path.join(build, "proxy_server")] + list(args), env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if proxy.stdout.readline().strip() != "ready":
        pv.stop_all([proxy], signal.SIGTERM)
        raise RuntimeError(pv.not_started(proxy.returncode))
    return proxy


class Sampler:
    """Samples a process's resident memory (KiB) and thread count once a second until stop()."""

    def __init__(self, pid):
        self.pid = pid
        self.rss = []
        self.threads = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self.rss.append(pv.rss_kib(self.pid, "VmRSS"))
            self.threads.append(pv.rss_kib(self.pid, "Threads"))
            self._stop.wait(1.0)

    def stop(self):
        self._stop.set()
        self._thread.join()


def run_wrk(url, seconds, connections):
    """wrk with `connections` keep-alive connections (2 threads, 10 s time-out); answers
    (its output, requests, non-2xx answers, socket errors as wrk words them or "none")."""
    result = subprocess.run(["wrk", "-t", "2", "-c", str(connections), "-d", f"{seconds}s",
                             "--timeout", "10s", "--latency", url],
                            capture_output=True, text=True, timeout=seconds + 60)
    text = result.stdout
    requests = re.search(r"(\d+) requests in", text)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    socket_errors = re.search(r"Socket errors: (.*)", text)
    return (text, int(requests.group(1)) if requests else None, int(non2xx.group(1)) if non2xx else 0,
            socket_errors.group(1) if socket_errors else "none")


def arguments(usage, default_connections):
    """BUILD_DIR [SECONDS] [CONNECTIONS] from the command line; exits when the port is taken."""
    if len(sys.argv) < 2:
        sys.exit(usage)
    build = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    connections = int(sys.argv[3]) if len(sys.argv) > 3 else default_connections
    for tool in ("nginx", "wrk"):
        if shutil.which(tool) is None:
            print(f"{os.path.basename(sys.argv[0])}: {tool} is not installed (scripts/install-deps); skipped")
            sys.exit(0)
    if pv.port_in_use(pv.PROXY_PORT):
        sys.exit(f"port {pv.PROXY_PORT} is taken: stop what listens there first")
    return build, seconds, connections


def main():
    build, seconds, connections = arguments(__doc__, 200)
    with tempfile.TemporaryDirectory(prefix="vexari-soak-") as tmp:
        processes = []
        proxy = start_proxy(build)
        try:
            origin_port = start_origin(tmp, processes)
            sampler = Sampler(proxy.pid)
            url = f"http://127.0.0.1:{pv.PROXY_PORT}/http://127.0.0.1:{origin_port}/seg.ts"
            text, requests, non2xx, socket_errors = run_wrk(url, seconds, connections)
            at_end = len(sampler.rss)
            threading.Event().wait(30)  # the quiet half-minute after the load is part of the measure
            sampler.stop()
            print(text)
            print(f"requests {requests if requests is not None else '?'}; non-2xx {non2xx}; "
                  f"socket errors {socket_errors}")
            samples = sampler.rss
            if samples:
                load = samples[:max(at_end, 1)]
                print(f"proxy RSS: start {samples[0] / 1024:.1f} MiB, peak {max(load) / 1024:.1f} MiB "
                      f"(+{(max(load) - samples[0]) / 1024:.1f}), end of load {load[-1] / 1024:.1f} MiB, "
                      f"30 s later {samples[-1] / 1024:.1f} MiB (+{(samples[-1] - samples[0]) / 1024:.1f}; "
                      f"{len(samples)} samples)")
                print("proxy RSS every 10 s (MiB): " + " ".join(f"{x / 1024:.1f}" for x in samples[::10]))
        finally:
            pv.stop_all([proxy], signal.SIGTERM)
            pv.stop_all(processes, signal.SIGQUIT)


if __name__ == "__main__":
    main()
