"""The media proxy (proxy_server) against a web page in the user's browser and a hostile local
neighbour: requests not addressed to it, decompression bombs, smuggled requests, floods of
idle connections, slow readers, and too few threads. Each test is one attack; every one left
the proxy as it was before these rules either serving the attacker or stuck."""
import http.client
import os
import resource
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

import hls_shapes
import proxy_fault_kit as kit

BUILD_DIR = os.environ["VEXARI_BUILD_DIR"]
HEADER_TIMEOUT = 10.0  # HttpServer::kRequestHeaderTimeout
ANSWER_SECONDS = 3
# How long past one of its deadlines the proxy may take to act on it on a loaded machine (or
# under ThreadSanitizer); each test's alternative to the proxy acting is far longer (a client
# that never gives up, a stream without end).
MARGIN = 10.0


def vm(pid, field):
    """A memory figure of a process in MiB ("VmHWM", "VmRSS")."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise AssertionError(f"no {field} for {pid}")


def reset_peak(pid):
    """Sets the process's peak memory (VmHWM) back to what it holds now, so that a peak read
    later is this test's and not that of whatever ran before in the same process."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def request(target, host="localhost:8998", extra=b"", connection=b"close"):
    return (b"GET " + target.encode() + b" HTTP/1.1\r\nHost: " + host.encode() + b"\r\n" + extra +
            b"Connection: " + connection + b"\r\n\r\n")


def header_of(raw, name):
    head = raw.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    for line in head.split("\r\n")[1:]:
        key, _, value = line.partition(":")
        if key.strip().lower() == name.lower():
            return value.strip()
    return None


class HostileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))  # the proxy inherits it
        cls.origin = kit.FaultOrigin()
        cls.log = os.path.join(BUILD_DIR, "test_proxy_hostile.proxy.log")
        # A sanitizer build's quarantine of freed memory would count in the peak.
        asan = os.environ.get("ASAN_OPTIONS", "")
        cls.proxy = kit.ProxyProcess(BUILD_DIR, stall_seconds=2, connect_ms=1000, log_path=cls.log,
                                     answer_seconds=ANSWER_SECONDS,
                                     extra_env={"ASAN_OPTIONS": asan + (":" if asan else "") + "quarantine_size_mb=8"})

    @classmethod
    def tearDownClass(cls):
        cls.origin.close()
        cls.proxy.stop_cleanly()

    def good(self):
        return "/" + self.origin.url("/good.ts")

    def assertStillServes(self):
        self.assertTrue(self.proxy.alive(), "the proxy process ended")
        a = kit.fetch(self.origin.url("/good.ts"))
        self.assertEqual((a.status, a.complete, a.body == kit.GOOD_BODY), (200, True, True), a)

    def test_requests_not_addressed_to_the_proxy_are_refused(self):
        with self.origin.lock:
            before = len(self.origin.requests)
        cases = [
            ("a rebound host name", request(self.good(), host="rebound.example:8998"), 421),
            ("another port", request(self.good(), host="localhost:80"), 421),
            ("two Host fields", request(self.good(), extra=b"Host: rebound.example\r\n"), 421),
            ("an Origin field", request(self.good(), extra=b"Origin: http://page.example\r\n"), 403),
            ("a cross-site fetch", request(self.good(), extra=b"Sec-Fetch-Site: cross-site\r\n"), 403),
            ("a same-origin fetch", request(self.good(), extra=b"Sec-Fetch-Site: same-origin\r\n"), 403),
            ("a page's no-cors load", request(self.good(), extra=b"Sec-Fetch-Mode: no-cors\r\n"), 403),
        ]
        for what, data, status in cases:
            with self.subTest(what):
                received, _, _ = kit.raw_exchange(data, 20)
                self.assertEqual(kit.status_codes(received)[:1], [status], received[:300])
                self.assertEqual(header_of(received, "X-Content-Type-Options"), "nosniff")
                self.assertEqual(header_of(received, "Content-Security-Policy"), "sandbox")
        with self.origin.lock:
            self.assertEqual(self.origin.requests[before:], [], "a refused request reached the origin")
        # What a player sends is answered, with the same two fields.
        for host in ("localhost:8998", "127.0.0.1:8998", "[::1]:8998", "LOCALHOST"):
            received, _, _ = kit.raw_exchange(request(self.good(), host=host, extra=b"Sec-Fetch-Site: none\r\n"), 20)
            self.assertEqual(kit.status_codes(received)[:1], [200], host)
            self.assertEqual(header_of(received, "Content-Security-Policy"), "sandbox")

    def test_a_playlist_bomb_costs_bounded_memory(self):
        pid = self.proxy.pid
        reset_peak(pid)
        before = vm(pid, "VmHWM")
        socks = []
        for name in ("bomb.m3u8", "wide.m3u8"):
            for _ in range(2):  # four clients that send and never read
                s = socket.create_connection(("127.0.0.1", kit.PROXY_PORT))
                s.sendall(request("/" + self.origin.url("/" + name)))
                socks.append(s)
        try:
            for name in ("bomb.m3u8", "wide.m3u8"):
                a = kit.fetch(self.origin.url("/" + name), timeout=60)
                self.assertEqual((a.status, a.body), (502, b""), name)
            peak = vm(pid, "VmHWM") - before
            # Under ThreadSanitizer every byte written is shadowed several times over: the
            # figure says nothing about the proxy's own memory there.
            if "TSAN_OPTIONS" not in os.environ:
                self.assertLess(peak, 150, f"peak memory rose by {peak:.0f} MiB")
        finally:
            for s in socks:
                s.close()
        text = kit.wait_until(lambda: self.proxy.log_text().count("answered 502") >= 2 and self.proxy.log_text(), 20)
        self.assertIn("the playlist is larger than 4 MiB", text)
        self.assertIn("the rewritten playlist would be larger than 12 MiB", text)
        self.assertStillServes()

    def test_smuggled_requests_are_refused_and_the_connection_closed(self):
        smuggled = b"GET /" + self.origin.url("/smuggled").encode() + b" HTTP/1.1\r\nHost: localhost:8998\r\n\r\n"
        target = self.good().encode()
        cases = [
            ("a second Content-Length", b"Content-Length: 0\r\nContent-Length: %d\r\n" % len(smuggled)),
            ("Transfer-Encoding ending in a bare LF", b"Transfer-Encoding: chunked\n"),
            ("two Transfer-Encoding fields", b"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n"),
            ("both framings", b"Content-Length: 0\r\nTransfer-Encoding: chunked\r\n"),
            ("a blank before the colon", b"Content-Length : %d\r\n" % len(smuggled)),
        ]
        for what, fields in cases:
            with self.subTest(what):
                data = b"GET " + target + b" HTTP/1.1\r\nHost: localhost:8998\r\n" + fields + b"\r\n" + smuggled
                received, closed, _ = kit.raw_exchange(data, 20)
                self.assertEqual(kit.status_codes(received), [400], received[:300])
                self.assertTrue(closed)
        with self.origin.lock:
            self.assertFalse([line for line in self.origin.requests if b"smuggled" in line])
        self.assertStillServes()

    def test_idle_connections_neither_starve_players_nor_stay_many(self):
        # More idle connections than the proxy has workers for an address: a player's request
        # must still be served within the header deadline.
        idle = []
        try:
            for _ in range(1500):
                idle.append(socket.create_connection(("127.0.0.1", kit.PROXY_PORT)))
            started = time.monotonic()
            a = kit.fetch(self.origin.url("/good.ts"), timeout=60)
            waited = time.monotonic() - started
            self.assertEqual((a.status, a.body == kit.GOOD_BODY), (200, True), a)
            # Served while every idle connection is still held: a player queued behind them
            # would be served only once the header deadline had closed some.
            cut = 0
            for s in idle:
                s.setblocking(False)
                try:
                    cut += s.recv(1) == b""
                except BlockingIOError:
                    pass
                except OSError:
                    cut += 1
            self.assertEqual(cut, 0, f"the player was served after {waited:.1f} s, once the {HEADER_TIMEOUT:.0f} s "
                                     f"header deadline had cut {cut} idle connections")
        finally:
            for s in idle:
                s.close()
        # Kept-alive connections past the cap are closed after their answer.
        kept = []
        try:
            for _ in range(100):
                conn = http.client.HTTPConnection("127.0.0.1", kit.PROXY_PORT, timeout=20)
                self.assertEqual(kit.fetch(self.origin.url("/good.ts"), conn=conn).status, 200)
                kept.append(conn)

            def closed():
                n = 0
                for conn in kept:
                    conn.sock.setblocking(False)
                    try:
                        n += conn.sock.recv(1) == b""
                    except BlockingIOError:
                        pass
                    except OSError:
                        n += 1
                return n if n >= 100 - 64 else 0
            self.assertGreaterEqual(kit.wait_until(closed, timeout=30, step=0.05), 100 - 64)
        finally:
            for conn in kept:
                conn.close()
        self.assertStillServes()

    def test_a_slow_reader_is_cut_off_at_the_answer_deadline(self):
        s = socket.create_connection(("127.0.0.1", kit.PROXY_PORT))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(request("/" + self.origin.url("/endless/slow")))
        s.settimeout(0.5)
        received = 0
        deadline = time.monotonic() + ANSWER_SECONDS + 2 * MARGIN
        try:
            while time.monotonic() < deadline and not self.origin.held_closed("endless/slow"):
                try:
                    chunk = s.recv(512)  # a little at a time: the connection never stalls
                except socket.timeout:
                    continue
                except OSError:
                    break
                if not chunk:
                    break
                received += len(chunk)
                time.sleep(0.05)  # the attack itself: a reader that reads slowly
        finally:
            s.close()
        closed = kit.wait_until(lambda: self.origin.held_closed("endless/slow"), MARGIN)
        self.assertTrue(closed, f"the proxy still streams to a slow reader ({received} bytes read)")
        self.assertLess(closed["endless/slow"], ANSWER_SECONDS + 2 * MARGIN)
        self.assertStillServes()

    def test_a_redirect_elsewhere_gets_a_token_for_its_own_address_only(self):
        # A second origin on another port logs what it receives.
        other = kit.FaultOrigin()
        seen = []
        try:
            target = other.url("/good.ts")
            first = self.origin.url("/redirect/" + urllib.parse.quote(target, safe=""))
            received, _, _ = kit.raw_exchange(request("/" + first, connection=b"close"), 20)
            self.assertEqual(kit.status_codes(received)[:1], [200])
            with other.lock:
                seen = list(other.requests)
            self.assertEqual(len(seen), 1)
        finally:
            other.close()
        token = other.last_token
        self.assertIsNotNone(token)
        check = hls_shapes.origin_module.check_token
        self.assertIsNone(check(token, target, kit.KEY, kit.ID))
        self.assertIsNotNone(check(token, first, kit.KEY, kit.ID), "the redirect target got the first address's token")


class SquatterTest(unittest.TestCase):
    def test_a_program_on_one_loopback_address_stops_the_proxy_from_starting(self):
        for family, host in ((socket.AF_INET6, "::1"), (socket.AF_INET, "127.0.0.1")):
            with self.subTest(host):
                try:
                    squatter = socket.socket(family)
                except OSError:
                    self.skipTest("no IPv6 here")
                with squatter:
                    if family == socket.AF_INET6:
                        squatter.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                    squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    squatter.bind((host, kit.PROXY_PORT))
                    squatter.listen(8)
                    env = dict(os.environ, VEXARI_PROXY_KEY=kit.KEY, VEXARI_PROXY_ID=kit.ID)
                    done = subprocess.run([os.path.join(BUILD_DIR, "proxy_server")], env=env, capture_output=True,
                                          text=True, timeout=60)
                    self.assertEqual(done.returncode, 3, done.stderr[-2000:])
                    self.assertNotIn("ready", done.stdout)
                    self.assertIn(f"cannot listen on {host} port {kit.PROXY_PORT}", done.stderr)
                    squatter.setblocking(False)
                    with self.assertRaises(BlockingIOError, msg="the squatter received a connection"):
                        squatter.accept()


def reachable_temp_dir(prefix):
    """A new folder every user can reach: the system's temporary folder, unless TMPDIR names
    one inside a folder only its owner may enter."""
    base = tempfile.gettempdir()
    path = os.path.realpath(base)
    while path != "/":
        if not os.stat(path).st_mode & 0o001:
            base = "/tmp"
            break
        path = os.path.dirname(path)
    return tempfile.mkdtemp(prefix=prefix, dir=base)


def readable_sanitizer_options(work):
    """The sanitizers' options with each suppressions file they name copied into `work`: a
    program run as another user must be able to read them (the build's own copies may sit in a
    clone only root may enter)."""
    options = {}
    for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"):
        value = os.environ.get(name)
        if not value:
            continue
        parts = []
        for option in value.split(":"):
            if option.startswith("suppressions="):
                source = option[len("suppressions="):]
                copy = os.path.join(work, name.lower() + "-" + os.path.basename(source))
                shutil.copy(source, copy)
                os.chmod(copy, 0o644)
                option = "suppressions=" + copy
            parts.append(option)
        options[name] = ":".join(parts)
    return options


class FewThreadsTest(unittest.TestCase):
    """RLIMIT_NPROC counts every thread of a user and binds only users without privileges, so
    the proxy runs as `nobody` with a limit that leaves it a few dozen threads."""

    def test_threads_that_cannot_be_made_close_connections_and_the_proxy_keeps_serving(self):
        if os.geteuid() != 0 or shutil.which("setpriv") is None or shutil.which("prlimit") is None:
            self.skipTest("needs root (to run the proxy as nobody) and util-linux's setpriv and prlimit")
        origin = kit.FaultOrigin()
        work = reachable_temp_dir("vexari-nproc-")
        os.chmod(work, 0o777)
        proxy = None
        try:
            # `nobody` may not enter the build directory (a clone in a folder only root may
            # enter): it runs a copy from the work folder.
            shutil.copy(os.path.join(BUILD_DIR, "proxy_server"), os.path.join(work, "proxy_server"))
            os.chmod(os.path.join(work, "proxy_server"), 0o755)
            wrapper = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "prlimit", "--nproc=40"]
            # The leak checker needs a thread of its own to look at the others, which this
            # limit may not leave it: it is switched off here (every other test has it).
            sanitizers = readable_sanitizer_options(work)
            asan = ":".join(o for o in sanitizers.get("ASAN_OPTIONS", "").split(":") if o and
                            not o.startswith("detect_leaks="))
            sanitizers["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "detect_leaks=0"
            proxy = kit.ProxyProcess(work, log_path=os.path.join(work, "proxy.log"), wrapper=wrapper,
                                     extra_env=sanitizers)
            conns = [socket.create_connection(("127.0.0.1", kit.PROXY_PORT)) for _ in range(60)]
            outcomes = []
            try:
                for c in conns:
                    c.sendall(request("/" + origin.url("/good.ts"), connection=b"keep-alive"))
                # Each connection is either served or closed: one left open with no answer is
                # the fault this test is about.
                for c in conns:
                    c.settimeout(30)
                    try:
                        head = c.recv(12)
                        outcomes.append("served" if head.startswith(b"HTTP/1.1 200") else
                                        "closed" if head == b"" else f"answered {head!r}")
                    except ConnectionResetError:
                        outcomes.append("closed")
                    except socket.timeout:
                        outcomes.append("no answer within 30 s")
                self.assertTrue(proxy.alive(), f"the proxy died: {proxy.log_text()[-2000:]}")
            finally:
                for c in conns:
                    c.close()
            odd = [(i, o) for i, o in enumerate(outcomes) if o not in ("served", "closed")]
            self.assertEqual(odd, [], f"connections neither served nor closed; log: {proxy.log_text()[-2000:]}")
            a = kit.wait_until(lambda: (lambda x: x if x.status == 200 else None)(kit.fetch(origin.url("/good.ts"))),
                               timeout=30, step=0.5)
            self.assertIsNotNone(a, "the proxy no longer serves")
            self.assertGreater(outcomes.count("served"), 0)
            self.assertEqual(proxy.stop(), 0, proxy.log_text()[-2000:])
            proxy = None
        finally:
            if proxy is not None:
                proxy.stop()
            origin.close()
            shutil.rmtree(work, ignore_errors=True)


class DemoOriginTokenTest(unittest.TestCase):
    """scripts/vexari-hls-origin checks a token against its own address, never the Host field."""

    def test_a_token_for_another_host_does_not_open_the_origin(self):
        m = hls_shapes.origin_module
        folder = tempfile.mkdtemp(prefix="vexari-origin-")
        try:
            with open(os.path.join(folder, "a.ts"), "wb") as f:
                f.write(b"segment")
            origin = m.Origin(folder, kit.KEY, kit.ID, quiet=True).start()
            try:
                port = int(origin.base_url.rsplit(":", 1)[1])
                stamp = int(time.time()) + 120

                def token(address):
                    return f"md5|{stamp}|{kit.ID}|{m.md5_hex(f'md5|{kit.KEY}|{stamp}|{kit.ID}|{address}')}"

                for host, address, status in (("attacker.example", "http://attacker.example/a.ts", 403),
                                              ("attacker.example", origin.base_url + "/a.ts", 200)):
                    conn = http.client.HTTPConnection("::1", port, timeout=20)
                    conn.request("GET", "/a.ts", headers={"Host": host, m.TOKEN_HEADER: token(address)})
                    self.assertEqual(conn.getresponse().status, status, address)
                    conn.close()
            finally:
                origin.stop()
        finally:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
