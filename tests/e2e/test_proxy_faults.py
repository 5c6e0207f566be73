"""The media proxy (proxy_server, alone in its process) against faulty origins and hostile
clients, while good players keep fetching through it.

Origins that refuse, stall before or during the body, trickle, cut the body short, answer
5xx or send 100 MB all fire at once: each must get its clear answer, every stalled upstream
connection must be closed by the proxy within the stall time-out plus a margin, and every
good request in the meantime must succeed with the right bytes. Malformed requests, an
endless header, and slow or silent connections must get a 4xx or be closed, without harming
the good players. The proxy runs with a 2 s stall time-out so that this takes seconds."""
import concurrent.futures
import http.server
import os
import re
import socket
import subprocess
import threading
import time
import unittest

import proxy_fault_kit as kit

BUILD_DIR = os.environ["VEXARI_BUILD_DIR"]
STALL_SECONDS = 2
CONNECT_MS = 1000
# How long past its time-out the proxy may take to close a connection: libcurl checks a stall
# once a second, and under ThreadSanitizer two 100 MB transfers may hold the event loop for a
# while. Well below the clients' own 60 s time-outs, so a connection closed because a client
# gave up cannot pass for one the proxy closed.
CLOSE_MARGIN = 20.0
# The server's bounds on a request's header (HttpServer::kRequestHeaderTimeout and the idle
# time before a first byte); a connection held by a worker past them is a stuck worker.
HEADER_TIMEOUT = 10.0


class GoodPlayers:
    """Threads fetching the good segment through the proxy until stop(): `kept` of them on
    one kept-alive connection each, `fresh` of them on a new connection per request."""

    def __init__(self, origin, kept=4, fresh=2, timeout=40):
        self.url = origin.url("/good.ts")
        self.timeout = timeout
        self.ok = 0
        self.failures = []
        self.lock = threading.Lock()
        self._stop = threading.Event()
        self.threads = [threading.Thread(target=self._run, args=(i < kept,), daemon=True)
                        for i in range(kept + fresh)]
        for t in self.threads:
            t.start()

    def _run(self, keep):
        conn = None
        while not self._stop.is_set():
            if keep and conn is None:
                conn = kit.http.client.HTTPConnection("127.0.0.1", kit.PROXY_PORT, timeout=self.timeout)
            a = kit.fetch(self.url, timeout=self.timeout, conn=conn)
            with self.lock:
                if a.status == 200 and a.complete and a.body == kit.GOOD_BODY:
                    self.ok += 1
                else:
                    self.failures.append(a)
            if a.error:
                conn = None
        if conn is not None:
            conn.close()

    def stop(self):
        self._stop.set()
        for t in self.threads:
            t.join(timeout=60)
        return self.ok, self.failures


class ProxyFaultsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = kit.FaultOrigin(trickle_interval=0.5)
        cls.log = os.path.join(BUILD_DIR, "test_proxy_faults.proxy.log")
        cls.proxy = kit.ProxyProcess(BUILD_DIR, stall_seconds=STALL_SECONDS, connect_ms=CONNECT_MS,
                                     log_path=cls.log)

    @classmethod
    def tearDownClass(cls):
        cls.origin.close()
        cls.proxy.stop_cleanly()

    def assertStillServes(self):
        self.assertTrue(self.proxy.alive(), "the proxy process ended")
        a = kit.fetch(self.origin.url("/good.ts"))
        self.assertEqual((a.status, a.complete, a.body == kit.GOOD_BODY), (200, True, True), a)

    def test_faulty_origins_get_clear_answers_while_players_are_served(self):
        o = self.origin
        players = GoodPlayers(o)
        checks = []  # (what, future, check)

        big_digest = kit.big_digest()
        with concurrent.futures.ThreadPoolExecutor(max_workers=48) as pool:
            for i in range(3):
                for what, url, check in kit.origin_faults(o, str(i)):
                    checks.append((what, pool.submit(kit.fetch, url, 60), check))
            bigs = [pool.submit(kit.fetch_digest, o.url("/big"), 120) for _ in range(2)]

            for what, future, check in checks:
                a = future.result(timeout=180)
                self.assertTrue(check(a), f"{what}: {a}")
            for future in bigs:
                self.assertEqual(future.result(timeout=180), (200, kit.BIG_SIZE, big_digest, True))

        # Every stalled upstream connection closed by the proxy within the stall time-out.
        stalled = [f"stall-headers/{i}" for i in range(3)] + [f"stall-body/{i}" for i in range(3)]
        limit = STALL_SECONDS + CLOSE_MARGIN
        closed = kit.wait_until(lambda: len(o.held_closed("stall")) == len(stalled) and o.held_closed("stall"),
                                timeout=limit + 10)
        self.assertEqual(sorted(closed or {}), sorted(stalled), "stalled upstream connections left open")
        for tag, seconds in closed.items():
            self.assertLessEqual(seconds, limit, f"{tag} held for {seconds:.1f}s")

        ok, failures = players.stop()
        self.assertEqual(failures, [])
        self.assertGreater(ok, 0)
        self.assertStillServes()

    def test_malformed_requests_get_a_4xx_or_are_closed(self):
        o = self.origin
        upstream = o.url("/good.ts")[len("http://"):]  # host:port/good.ts
        host = b"Host: 127.0.0.1\r\n"
        cases = kit.malformed_requests(o)
        # Encoded control characters are legal in an address: they pass upstream still encoded.
        encoded = [("an encoded NUL", "/good.ts?%00"), ("an encoded CR LF", "/good.ts?%0d%0aX-Injected:%201")]

        players = GoodPlayers(o)
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(cases)) as pool:
            results = [(what, allowed, pool.submit(kit.raw_exchange, data, 20)) for what, data, allowed in cases]
            for what, allowed, future in results:
                received, closed, _ = future.result(timeout=60)
                codes = kit.status_codes(received)
                with self.subTest(what):
                    self.assertIn(codes[0] if codes else None, allowed, received[:300])
                    self.assertTrue(closed or codes, f"neither answered nor closed: {received[:200]!r}")
        for what, path in encoded:
            with self.subTest(what):
                a = kit.fetch(o.url(path))
                self.assertEqual((a.status, a.body), (200, kit.GOOD_BODY), a)

        # A body on GET is refused and never read as a further request: one answer, then
        # the connection closes.
        smuggled = b"GET /ftp://inner HTTP/1.1\r\n" + host + b"\r\n"
        received, closed, _ = kit.raw_exchange(
            b"GET /http://" + upstream.encode() + b" HTTP/1.1\r\n" + host +
            b"Content-Length: %d\r\n\r\n" % len(smuggled) + smuggled, timeout=10)
        self.assertEqual(kit.status_codes(received), [400], received[:300])
        self.assertTrue(closed, "the connection stayed open after a body that was not read")

        ok, failures = players.stop()
        self.assertEqual(failures, [])
        self.assertGreater(ok, 0)
        # Nothing with a raw control character in its target reached the origin.
        with o.lock:
            lines = list(o.requests)
        self.assertEqual([line for line in lines if re.search(rb"[\x00-\x1f\x7f]", line)], [])
        self.assertStillServes()

    def test_an_endless_header_is_cut_off(self):
        # Header fields of 1000 bytes each, without end: the proxy must stop reading (and
        # buffering) them long before 64 MiB have gone, and end the connection (a reset, or
        # the end of its stream after an answer) within the header time-out. A send or a read
        # that merely times out is a proxy that stopped reading but holds on.
        line = b"X-Field: " + b"f" * 989 + b"\r\n"
        batch = line * 256
        sent = 0
        ended = None
        deadline = time.monotonic() + HEADER_TIMEOUT + CLOSE_MARGIN
        with kit.socket.create_connection(("127.0.0.1", kit.PROXY_PORT), timeout=HEADER_TIMEOUT + CLOSE_MARGIN) as s:
            s.sendall(b"GET /x HTTP/1.1\r\n")
            try:
                while sent < 64 << 20:
                    s.sendall(batch)
                    sent += len(batch)
            except (ConnectionResetError, BrokenPipeError) as e:
                ended = repr(e)
            except socket.timeout:
                self.fail(f"the proxy stopped reading after {sent} bytes but kept the connection open")
            while ended is None:
                s.settimeout(max(0.01, deadline - time.monotonic()))
                try:
                    if not s.recv(65536):
                        ended = "end of stream"
                except ConnectionResetError as e:
                    ended = repr(e)
                except socket.timeout:
                    self.fail(f"the connection neither ended nor was reset within {HEADER_TIMEOUT + CLOSE_MARGIN}s")
        self.assertLess(sent, 16 << 20, "the proxy read a 16 MiB header")
        self.assertStillServes()

    def test_slow_and_silent_connections_are_cut_off_while_players_are_served(self):
        # More connections than a listening address has workers: each sends one header byte a
        # second, or nothing at all. Players opening new connections must still be served,
        # and every slow or silent connection must be cut off within the header time-out.
        players = GoodPlayers(self.origin, kept=2, fresh=4, timeout=60)
        slow = kit.SlowClients(200, silent=100, interval=1.0)
        try:
            limit = 2 * HEADER_TIMEOUT + 10  # those queued behind the first 256 start later
            kit.wait_until(slow.all_closed, timeout=limit + 5, step=0.5)
            still_open = len(slow.sockets) - len(slow.closed_after)
            self.assertEqual(still_open, 0, f"{still_open} slow connections still held after {limit + 5}s")
            self.assertLessEqual(max(slow.closed_after.values()), limit)
        finally:
            slow.stop()
        ok, failures = players.stop()
        self.assertEqual(failures, [])
        self.assertGreater(ok, 0)
        self.assertStillServes()


class TakenPortTest(unittest.TestCase):
    """Another program answers on the proxy's port: proxy_server must say so and end instead of
    announcing "ready", and the fault kit must refuse to drive that program."""

    def test_proxy_server_refuses_a_port_another_program_answers_on(self):
        other = http.server.ThreadingHTTPServer(("127.0.0.1", kit.PROXY_PORT), http.server.BaseHTTPRequestHandler)
        serving = threading.Thread(target=other.serve_forever, daemon=True)
        serving.start()
        try:
            env = dict(os.environ, VEXARI_PROXY_KEY=kit.KEY, VEXARI_PROXY_ID=kit.ID)
            done = subprocess.run([os.path.join(BUILD_DIR, "proxy_server")], env=env, capture_output=True,
                                  text=True, timeout=60)
            self.assertEqual(done.returncode, 3, done.stderr[-2000:])
            self.assertNotIn("ready", done.stdout)
            self.assertIn(f"proxy_server: cannot listen on 127.0.0.1 port {kit.PROXY_PORT}: Address already in use",
                          done.stderr)
            with self.assertRaisesRegex(RuntimeError, f"another program listens on 127.0.0.1 port {kit.PROXY_PORT}"):
                kit.ProxyProcess(BUILD_DIR)
        finally:
            other.shutdown()
            other.server_close()


if __name__ == "__main__":
    unittest.main()
