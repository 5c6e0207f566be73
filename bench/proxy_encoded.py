#!/usr/bin/env python3
"""The media proxy's memory with encoded answers: players of segments of 2 KiB that decode to
64 MiB ("Content-Encoding: zstd") that read the answer's head and then nothing for a while.

Usage: proxy_encoded.py BUILD_DIR [PLAYERS...]   (default: 8 40)

For each count, BUILD_DIR/proxy_server is started afresh on 127.0.0.1:8998 (refused when the
port is taken), that many players ask for a segment at once, stop reading for 3 s, then read
to the end; printed: the proxy's peak resident growth (its VmHWM, reset before) and what the
players received. Loopback only; every process is stopped at the end.
"""
import http.client
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    counts = [int(x) for x in sys.argv[2:]] or [8, 40]
    os.environ.setdefault("VEXARI_BUILD_DIR", build)
    import proxy_fault_kit as kit  # noqa: E402
    import test_proxy_bounds as bounds  # noqa: E402

    origin = bounds.EncodedOrigin()
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    try:
        for count in counts:
            proxy = kit.ProxyProcess(build)
            try:
                peak = bounds.PeakMemory(proxy.pid)
                players = []
                for i in range(count):
                    conn = http.client.HTTPConnection("127.0.0.1", kit.PROXY_PORT, timeout=120)
                    conn.request("GET", "/" + origin.url(f"/bomb/{i}.ts"))
                    players.append((conn, conn.getresponse()))
                time.sleep(3)
                sizes = set()
                codings = set()
                for conn, response in players:
                    codings.add(response.getheader("Content-Encoding"))
                    sizes.add(len(response.read()))
                    conn.close()
                print(f"{count} players of a 64 MiB-decoding segment: proxy peak +{peak.growth():.1f} MiB; "
                      f"each received {sorted(sizes)} bytes, Content-Encoding {sorted(map(str, codings))}",
                      flush=True)
            finally:
                proxy.stop()
    finally:
        origin.shutdown()
        origin.server_close()


if __name__ == "__main__":
    main()
