"""The media proxy (proxy_server) keeps its bounds against requests and origins that try to
get past them: a request the HTTP parser refuses never lets the bytes after it be read as
another request; encoded answers never cost memory in proportion to what they decode to; a
slow or abandoned playlist never keeps other playlists from being answered."""
import hashlib
import http.client
import http.server
import os
import socket
import subprocess
import threading
import time
import unittest

import proxy_fault_kit as kit

BUILD_DIR = os.environ["VEXARI_BUILD_DIR"]
DECODED = 64 << 20


def zstd(data):
    return subprocess.run(["zstd", "-q", "-c", "-19"], input=data, capture_output=True, check=True).stdout


def vm_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


class PeakMemory:
    """The highest resident size of a process from now on (its VmHWM, reset first), in MiB over
    the size when made."""

    def __init__(self, pid):
        self.pid = pid
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        self.start = vm_kib(pid, "VmRSS")

    def growth(self):
        return (vm_kib(self.pid, "VmHWM") - self.start) / 1024


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a proxy that closes a connection it no longer needs is no fault here


class EncodedOrigin(QuietServer):
    """Answers /<name> with a body that decodes to 64 MiB ("Content-Encoding: zstd"):
    /bomb/<n>.ts zeros as media, /bomb.m3u8 "http" lines as a playlist."""
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), EncodedHandler)
        self.segment = zstd(bytes(DECODED))
        self.playlist = zstd(b"http\n" * (DECODED // 5))

    def url(self, path):
        return f"http://127.0.0.1:{self.server_address[1]}{path}"


class EncodedHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        playlist = self.path.endswith(".m3u8")
        body = self.server.playlist if playlist else self.server.segment
        self.send_response(200)
        self.send_header("Content-Type", "application/vnd.apple.mpegurl" if playlist else "video/mp2t")
        self.send_header("Content-Encoding", "zstd")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def smuggling(origin):
    """(what, raw bytes) of requests whose framing hides a second request for /smuggled."""
    hidden = b"GET /" + origin.url("/smuggled").encode() + b" HTTP/1.1\r\nHost: localhost:8998\r\n\r\n"
    good = b"/" + origin.url("/good.ts").encode()
    return [
        ("bare LF line ends, a Content-Length over the hidden request",
         b"GET " + good + b" HTTP/1.1\nHost: localhost:8998\nContent-Length: %d\n\n" % len(hidden) + hidden),
        ("bare LF after the request line only",
         b"GET " + good + b" HTTP/1.1\nHost: localhost:8998\r\nContent-Length: %d\r\n\r\n" % len(hidden) + hidden),
        ("a field holding a bare CR",
         b"GET " + good + b" HTTP/1.1\r\nHost: localhost:8998\r\nX-A: a\rb\r\nContent-Length: %d\r\n\r\n"
         % len(hidden) + hidden),
        ("a request line the parser cannot read", b"GET " + good + b" HTTP/1.1 x\r\nHost: localhost:8998\r\n"
         b"Content-Length: %d\r\n\r\n" % len(hidden) + hidden),
    ]


class FramingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = kit.FaultOrigin()
        cls.proxy = kit.ProxyProcess(BUILD_DIR, log_path=os.path.join(BUILD_DIR, "test_proxy_bounds.framing.log"))

    @classmethod
    def tearDownClass(cls):
        cls.origin.close()
        cls.proxy.stop_cleanly()

    def test_every_400_closes_the_connection_and_a_hidden_request_is_never_served(self):
        for what, data in smuggling(self.origin):
            with self.subTest(what):
                received, closed, _ = kit.raw_exchange(data, 20)
                codes = kit.status_codes(received)
                self.assertEqual(codes[-1:], [400], received[:300])
                self.assertNotIn(200, codes, received[:300])
                self.assertTrue(closed, "the connection stayed open after a 400")
        with self.origin.lock:
            self.assertEqual([line for line in self.origin.requests if b"smuggled" in line], [])
        a = kit.fetch(self.origin.url("/good.ts"))
        self.assertEqual((a.status, a.body == kit.GOOD_BODY), (200, True), a)


class EncodedAnswersTest(unittest.TestCase):
    """A segment's memory never grows with what its body decodes to, and a playlist is decoded
    in bounded steps: eight players that stop reading a segment of 2 KiB that decodes to 64 MiB,
    and players of a playlist that does, leave the proxy's peak memory far below one decoded
    body."""

    @classmethod
    def setUpClass(cls):
        cls.origin = EncodedOrigin()
        threading.Thread(target=cls.origin.serve_forever, daemon=True).start()
        asan = os.environ.get("ASAN_OPTIONS", "")
        cls.proxy = kit.ProxyProcess(BUILD_DIR, log_path=os.path.join(BUILD_DIR, "test_proxy_bounds.encoded.log"),
                                     extra_env={"ASAN_OPTIONS": asan + (":" if asan else "") + "quarantine_size_mb=8"})

    @classmethod
    def tearDownClass(cls):
        cls.origin.shutdown()
        cls.origin.server_close()
        cls.proxy.stop_cleanly()

    def test_segments_pass_through_encoded_and_playlists_decode_within_their_bound(self):
        peak = PeakMemory(self.proxy.pid)
        stalled = []
        try:
            for i in range(8):  # players that read the answer's head and then nothing for a while
                conn = http.client.HTTPConnection("127.0.0.1", kit.PROXY_PORT, timeout=60)
                conn.request("GET", "/" + self.origin.url(f"/bomb/{i}.ts"))
                response = conn.getresponse()
                stalled.append((conn, response))
            for name in ("a", "b", "c", "d"):
                a = kit.fetch(self.origin.url(f"/{name}/bomb.m3u8"), timeout=60)
                self.assertEqual((a.status, a.body), (502, b""), name)
            time.sleep(1)  # the stalled players' transfers sit in the proxy meanwhile
            growth = peak.growth()
            for conn, response in stalled:
                self.assertEqual(response.status, 200)
                self.assertEqual(response.getheader("Content-Encoding"), "zstd")
                body = response.read()
                self.assertEqual(hashlib.sha256(body).digest(), hashlib.sha256(self.origin.segment).digest(),
                                 f"{len(body)} bytes arrived, not the {len(self.origin.segment)} the origin sent")
        finally:
            for conn, _ in stalled:
                conn.close()
        if "TSAN_OPTIONS" not in os.environ:  # shadow memory says nothing about the proxy's own
            self.assertLess(growth, 48, f"the proxy's peak memory rose by {growth:.0f} MiB")
        self.assertIn("the playlist is larger than 4 MiB", self.proxy.log_text())


class TrickleOrigin(QuietServer):
    """/trickle/<tag>.m3u8: a playlist announced as 1000 bytes and sent 2 bytes every 0.5 s;
    `closed[tag]` is the time from the request to the proxy closing the connection.
    /good.m3u8: a playlist at once."""
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), TrickleHandler)
        self.closed = {}
        self.started = 0  # trickles begun
        self.lock = threading.Lock()
        self.stop = threading.Event()

    def url(self, path):
        return f"http://127.0.0.1:{self.server_address[1]}{path}"


class TrickleHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/good.m3u8":
            body = b"#EXTM3U\n#EXTINF:4,\nhttp://media.example/1.ts\n#EXT-X-ENDLIST\n"
            self.send_response(200)
            self.send_header("Content-Type", "application/vnd.apple.mpegurl")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        tag = self.path.rsplit("/", 1)[-1]
        started = time.monotonic()
        self.send_response(200)
        self.send_header("Content-Type", "application/vnd.apple.mpegurl")
        self.send_header("Content-Length", "1000")
        self.end_headers()
        try:
            self.wfile.write(b"#E")
            self.wfile.flush()
            with self.server.lock:
                self.server.started += 1
            while not self.server.stop.wait(0.5):
                self.wfile.write(b"\n#")
                self.wfile.flush()
        except OSError:
            with self.server.lock:
                self.server.closed[tag] = time.monotonic() - started
        self.close_connection = True


class SlowPlaylistsTest(unittest.TestCase):
    """A playlist's read has a deadline and ends with its player, and playlists that trickle
    from one origin never keep another origin's playlists from being answered."""
    DEADLINE = 4

    @classmethod
    def setUpClass(cls):
        cls.slow = TrickleOrigin()
        cls.other = TrickleOrigin()
        for origin in (cls.slow, cls.other):
            threading.Thread(target=origin.serve_forever, daemon=True).start()
        cls.proxy = kit.ProxyProcess(BUILD_DIR, playlist_seconds=cls.DEADLINE,
                                     log_path=os.path.join(BUILD_DIR, "test_proxy_bounds.slow.log"))

    @classmethod
    def tearDownClass(cls):
        for origin in (cls.slow, cls.other):
            origin.stop.set()
            origin.shutdown()
            origin.server_close()
        cls.proxy.stop_cleanly()

    def closed_within(self, tag, seconds):
        return kit.wait_until(lambda: self.slow.closed.get(tag), seconds, step=0.05)

    def test_trickled_playlists_end_at_their_deadline_and_others_are_answered_meanwhile(self):
        results = {}
        before = self.slow.started

        def fetch(i):
            started = time.monotonic()
            results[i] = (kit.fetch(self.slow.url(f"/trickle/t{i}.m3u8"), timeout=60), time.monotonic() - started)

        threads = [threading.Thread(target=fetch, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        self.assertTrue(kit.wait_until(lambda: self.slow.started >= before + 8, 10), "the trickles did not start")
        for _ in range(3):
            started = time.monotonic()
            a = kit.fetch(self.other.url("/good.m3u8"), timeout=60)
            self.assertEqual(a.status, 200, a)
            self.assertIn(b"http://localhost:8998/http://media.example/1.ts", a.body)
            self.assertLess(time.monotonic() - started, 2.0, "another origin's playlist waited")
        for t in threads:
            t.join(timeout=60)
        for i, (a, seconds) in results.items():
            self.assertEqual((a.status, a.body), (502, b""), a)
            self.assertLess(seconds, self.DEADLINE + 3, f"trickled playlist {i} answered after {seconds:.1f} s")
        self.assertIn("the playlist did not arrive within 4 s; answered 502", self.proxy.log_text())

    def test_a_playlist_read_ends_when_its_player_goes_away(self):
        before = self.slow.started
        s = socket.create_connection(("127.0.0.1", kit.PROXY_PORT))
        s.sendall(b"GET /" + self.slow.url("/trickle/gone.m3u8").encode() +
                  b" HTTP/1.1\r\nHost: localhost:8998\r\n\r\n")
        self.assertTrue(kit.wait_until(lambda: self.slow.started > before, 10), "the trickle did not start")
        s.close()
        closed = self.closed_within("gone.m3u8", self.DEADLINE)
        self.assertIsNotNone(closed, "the proxy went on reading a playlist for a player that had gone")
        self.assertLess(closed, self.DEADLINE - 1)


if __name__ == "__main__":
    unittest.main()
