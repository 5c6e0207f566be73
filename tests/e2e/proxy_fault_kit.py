"""Faulty origins and hostile clients for the media proxy, shared by the end-to-end fault test
(test_proxy_faults.py) and the longer load-and-fault run (bench/proxy_faults.py).

- ProxyProcess runs the proxy alone (BUILD_DIR/proxy_server) on 127.0.0.1:8998 with short
  upstream time-outs, and refuses to run when another program holds the port; proxy_server
  itself prints "ready" only once it has fetched its own per-run secret through the port.
- FaultOrigin is a raw-socket origin on an ephemeral loopback port whose routes misbehave on
  purpose; it records every request line it receives and when the proxy closed each stalled
  or trickled connection.
- fetch / fetch_digest / raw_exchange / SlowClients are the proxy's clients.

Everything binds loopback only and stops by itself."""
import errno
import gzip
import hashlib
import http.client
import os
import re
import select
import socket
import subprocess
import threading
import time
import urllib.parse

PROXY_PORT = 8998
KEY = "00112233445566778899aabbccddeeff"
ID = "Vexari12345"

GOOD_BODY = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(64 * 1024))
BIG_SIZE = 100 * 1000 * 1000
_BIG_BLOCK = hashlib.sha256(b"big").digest() * (1 << 15)  # 1 MiB
TRICKLE_PIECE = b"0123"
TRICKLE_PIECES = 10
CUT_ANNOUNCED = 1 << 20
CUT_SENT = 100 * 1000
STALL_BODY_SENT = 1000
HOLD_LIMIT = 120.0  # a stalled route gives up on its own after this long
BOMB = gzip.compress(b"http\n" * ((64 << 20) // 5), 9)
WIDE = b"/\n" * (3 << 19)


def big_chunks():
    """The 100 MB body, generated: every 1 MiB block starts with its own index."""
    sent = 0
    index = 0
    while sent < BIG_SIZE:
        block = index.to_bytes(8, "big") + _BIG_BLOCK[8:]
        block = block[:BIG_SIZE - sent]
        yield block
        sent += len(block)
        index += 1


def big_digest():
    h = hashlib.sha256()
    for block in big_chunks():
        h.update(block)
    return h.hexdigest()


def playlist(origin_port):
    return (f"#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\nhttp://127.0.0.1:{origin_port}/good.ts\n"
            "#EXT-X-ENDLIST\n").encode()


def port_taken(port=PROXY_PORT):
    """The loopback address ("127.0.0.1" or "::1") on which another program holds `port`, or
    None. A system without IPv6 has no ::1 to hold."""
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        try:
            s = socket.socket(family)
        except OSError:
            continue
        with s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind((host, port))
            except OSError as e:
                if e.errno in (errno.EADDRINUSE, errno.EACCES):
                    return host
    return None


def refused_url():
    """An address whose port is closed: bound, then released."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}/refused.ts"


# ------------------------------------------------------------------ the proxy process

class ProxyProcess:
    """BUILD_DIR/proxy_server with the given upstream time-outs; stderr goes to a file so
    that a sanitizer report can be read after the end. Raises RuntimeError, saying why, when
    another program holds the port (the tests would drive that program instead) or the proxy
    does not start."""

    def __init__(self, build_dir, stall_seconds=None, connect_ms=None, log_path=None, extra_env=None,
                 answer_seconds=None, wrapper=(), playlist_seconds=None):
        taken = port_taken()
        if taken:
            raise RuntimeError(f"another program listens on {taken} port {PROXY_PORT}; stop it (vexari, a proxy "
                               "test, a proxy benchmark) and run again")
        args = [os.path.join(build_dir, "proxy_server")]
        if stall_seconds is not None:
            args += ["--stall-timeout-s", str(stall_seconds)]
        if connect_ms is not None:
            args += ["--connect-timeout-ms", str(connect_ms)]
        if answer_seconds is not None:
            args += ["--answer-timeout-s", str(answer_seconds)]
        if playlist_seconds is not None:
            args += ["--playlist-timeout-s", str(playlist_seconds)]
        args = list(wrapper) + args
        env = dict(os.environ, VEXARI_PROXY_KEY=KEY, VEXARI_PROXY_ID=ID)
        env.update(extra_env or {})
        self.log_path = log_path or os.devnull
        self._log = open(self.log_path, "wb")
        self.process = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=self._log, text=True)
        if self.process.stdout.readline().strip() != "ready":
            self.process.kill()
            status = self.process.wait()
            self._log.close()
            said = self.log_text().strip()[-1000:]
            raise RuntimeError(f"proxy_server did not start (exit status {status})" + (f": {said}" if said else ""))

    @property
    def pid(self):
        return self.process.pid

    def alive(self):
        return self.process.poll() is None

    def stop(self, timeout=60):
        """SIGTERM; the exit status (killed after `timeout` seconds: then None)."""
        self.process.stdout.close()
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                self._log.close()
                return None
        self._log.close()
        return self.process.returncode

    def stop_cleanly(self):
        """stop(), asserting exit status 0 and no sanitizer report in the log."""
        status = self.stop()
        text = self.log_text()
        assert status == 0, f"proxy_server ended with {status}:\n{text[-4000:]}"
        assert "Sanitizer" not in text and "runtime error" not in text, text[-4000:]

    def log_text(self):
        if self.log_path == os.devnull:
            return ""
        with open(self.log_path, errors="replace") as f:
            return f.read()


# ------------------------------------------------------------------ the faulty origin

class FaultOrigin:
    """Routes (the path's last segment may carry a tag, e.g. /stall-headers/7):
      /good.ts /good.m3u8     the good segment and a playlist (kept alive)
      /status/500 /status/503 that status with a short body (kept alive)
      /stall-headers/<tag>    reads the request, never answers
      /stall-body/<tag>       headers announcing 100 000 bytes, 1000 sent, then nothing
      /trickle/<tag>          TRICKLE_PIECES pieces of 4 bytes, one every `trickle_interval`
      /cut-length             announces 1 MiB, sends 100 000 bytes, closes
      /cut-chunked            two chunks, then closes without the last chunk
      /big                    100 MB, generated while it is sent
      /endless/<tag>          a chunked body sent until the proxy closes the connection
      /bomb.m3u8 /wide.m3u8   a playlist that decodes to 64 MiB; one whose rewrite would be huge
      /redirect/<target>      307 to the percent-decoded target
    For the stall and trickle routes, `held` maps the tag to (time the request arrived,
    time the proxy closed the connection or None)."""

    def __init__(self, trickle_interval=0.5):
        self.trickle_interval = trickle_interval
        self.requests = []  # every request line received, as bytes
        self.last_token = None  # the X-VKT-API-AUTH field of the latest request, or None
        self.held = {}
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(512)
        self.port = self.sock.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def close(self):
        self._stop.set()
        self.sock.close()

    def held_closed(self, prefix):
        """{tag: seconds from request to close} for held routes under `prefix` that closed."""
        with self.lock:
            return {t: c - o for t, (o, c) in self.held.items() if t.startswith(prefix) and c is not None}

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn.settimeout(HOLD_LIMIT)
        buffered = b""
        try:
            while True:
                while b"\r\n\r\n" not in buffered:
                    data = conn.recv(65536)
                    if not data:
                        return
                    buffered += data
                head, buffered = buffered.split(b"\r\n\r\n", 1)
                line = head.split(b"\r\n", 1)[0]
                token = re.search(rb"(?im)^x-vkt-api-auth:[ \t]*(.*?)[ \t]*$", head)
                with self.lock:
                    self.requests.append(line)
                    self.last_token = token.group(1).decode("latin-1") if token else None
                parts = line.split(b" ")
                path = parts[1].decode("latin-1").split("?", 1)[0] if len(parts) > 1 else ""
                if not self._route(conn, path):
                    return
        except OSError:
            pass
        finally:
            conn.close()

    def _answer(self, conn, status, body, content_type="video/mp2t", extra=b""):
        reason = {200: b"OK", 404: b"Not Found", 500: b"Internal Server Error",
                  503: b"Service Unavailable"}.get(status, b"Status")
        conn.sendall(b"HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n%s\r\n"
                     % (status, reason, content_type.encode(), len(body), extra) + body)

    def _hold(self, conn, tag):
        """Records the request under `tag` and waits until the proxy closes the connection."""
        with self.lock:
            self.held[tag] = (time.monotonic(), None)
        try:
            while conn.recv(65536):
                pass  # anything the proxy sends now is ignored; EOF is what counts
        except OSError:
            pass
        with self.lock:
            self.held[tag] = (self.held[tag][0], time.monotonic())

    def _route(self, conn, path):
        """Answers one request; False when the connection must close."""
        name, _, tag = path.lstrip("/").partition("/")
        if name == "good.ts":
            self._answer(conn, 200, GOOD_BODY)
            return True
        if name == "good.m3u8":
            self._answer(conn, 200, playlist(self.port), "application/vnd.apple.mpegurl")
            return True
        if name == "status" and tag in ("500", "503"):
            self._answer(conn, int(tag), b"origin says " + tag.encode() + b"\n", "text/plain")
            return True
        if name == "stall-headers":
            self._hold(conn, "stall-headers/" + tag)
            return False
        if name == "stall-body":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: 100000\r\n\r\n"
                         + b"s" * STALL_BODY_SENT)
            self._hold(conn, "stall-body/" + tag)
            return False
        if name == "trickle":
            key = "trickle/" + tag
            with self.lock:
                self.held[key] = (time.monotonic(), None)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: %d\r\n\r\n"
                         % (len(TRICKLE_PIECE) * TRICKLE_PIECES))
            for i in range(TRICKLE_PIECES):
                if i:
                    self._stop.wait(self.trickle_interval)
                conn.sendall(TRICKLE_PIECE)
            return True
        if name == "cut-length":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: %d\r\n\r\n"
                         % CUT_ANNOUNCED + b"c" * CUT_SENT)
            return False
        if name == "cut-chunked":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nTransfer-Encoding: chunked\r\n\r\n"
                         b"4\r\nabcd\r\n4\r\nefgh\r\n")
            return False
        if name == "big":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: %d\r\n\r\n" % BIG_SIZE)
            for block in big_chunks():
                conn.sendall(block)
            return True
        if name == "endless":
            # Sent until the proxy closes the connection; `held` records when it did.
            key = "endless/" + tag
            with self.lock:
                self.held[key] = (time.monotonic(), None)
            try:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nTransfer-Encoding: chunked\r\n\r\n")
                while not self._stop.is_set():
                    conn.sendall(b"10000\r\n" + b"e" * 0x10000 + b"\r\n")
            except OSError:
                pass
            with self.lock:
                self.held[key] = (self.held[key][0], time.monotonic())
            return False
        if name == "bomb.m3u8":
            # 64 MiB of "http" lines, gzip'd to about 64 KiB.
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\n"
                         b"Content-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(BOMB) + BOMB)
            return True
        if name == "wide.m3u8":
            # 3 MiB of one-character root-relative lines: within the read limit, but the
            # rewrite would be about 70 MiB.
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(WIDE) + WIDE)
            return True
        if name == "redirect":
            conn.sendall(b"HTTP/1.1 307 Temporary Redirect\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n"
                         % urllib.parse.unquote(tag).encode())
            return True
        self._answer(conn, 404, b"no such route\n", "text/plain")
        return True


# ------------------------------------------------------------------ what to send, what to expect

def origin_faults(origin, tag):
    """(what, upstream address, check of the Answer) for each faulty route but /big; `tag`
    tells the stalled and trickled connections of one round apart."""
    def empty(status):
        return lambda a: (a.status, a.body, a.complete) == (status, b"", True)

    def cut(a):
        return a.status == 200 and not a.complete

    def passed(code):
        return lambda a: (a.status, a.body, a.complete) == (code, b"origin says %d\n" % code, True)

    rewritten = playlist(origin.port).replace(b"http", b"http://localhost:8998/http")
    return [
        ("refused", refused_url(), empty(502)),
        ("stall before the header", origin.url(f"/stall-headers/{tag}"), empty(502)),
        ("stall in the body", origin.url(f"/stall-body/{tag}"), lambda a: cut(a) and len(a.body) <= STALL_BODY_SENT),
        ("trickle", origin.url(f"/trickle/{tag}"),
         lambda a: (a.status, a.complete, a.body) == (200, True, TRICKLE_PIECE * TRICKLE_PIECES)),
        ("cut with a length", origin.url("/cut-length"), cut),
        ("cut chunked", origin.url("/cut-chunked"), cut),
        ("500", origin.url("/status/500"), passed(500)),
        ("503", origin.url("/status/503"), passed(503)),
        ("playlist", origin.url("/good.m3u8"), lambda a: (a.status, a.body) == (200, rewritten)),
    ]


def malformed_requests(origin):
    """(what, raw bytes, the first answer's statuses allowed; None: closed without an answer)."""
    upstream = origin.url("/good.ts")[len("http://"):].encode()  # host:port/good.ts
    host = b"Host: 127.0.0.1\r\n"
    bad_address = {400, 502}  # an http address that does not parse: no upstream answer
    return [
        ("a 100 KiB header field", b"GET /x HTTP/1.1\r\n" + host + b"X-Big: " + b"a" * 102400 + b"\r\n\r\n",
         {400, 431, None}),
        ("10 000 header fields", b"GET /x HTTP/1.1\r\n" + host +
         b"".join(b"X-F%d: v\r\n" % i for i in range(10000)) + b"\r\n", {400, 431, None}),
        ("a 100 KiB target", b"GET /http://" + upstream + b"?" + b"q" * 102400 + b" HTTP/1.1\r\n" +
         host + b"\r\n", {400, 414, None}),
        ("a target without a leading slash", b"GET x.ts HTTP/1.1\r\n" + host + b"\r\n", {400}),
        ("an absolute target that does not parse", b"GET http:x HTTP/1.1\r\n" + host + b"\r\n", bad_address),
        ("an unterminated IPv6 host", b"GET /http://[::1 HTTP/1.1\r\n" + host + b"\r\n", bad_address),
        ("ftp", b"GET /ftp://127.0.0.1/x.ts HTTP/1.1\r\n" + host + b"\r\n", {400}),
        ("no scheme after the prefix", b"GET /127.0.0.1/x.ts HTTP/1.1\r\n" + host + b"\r\n", {400}),
        ("a raw NUL in the target", b"GET /http://" + upstream + b"\x00x HTTP/1.1\r\n" + host + b"\r\n",
         {400}),
        ("a raw CR in the target", b"GET /http://" + upstream + b"\rX-Injected: 1 HTTP/1.1\r\n" + host +
         b"\r\n", {400} | bad_address),
        ("a raw LF in the target", b"GET /http://" + upstream + b"\nX-Injected: 1 HTTP/1.1\r\n" + host +
         b"\r\n", {400} | bad_address),
        ("CONNECT", b"CONNECT 127.0.0.1:443 HTTP/1.1\r\n" + host + b"\r\n", {400, 405}),
        ("OPTIONS", b"OPTIONS * HTTP/1.1\r\n" + host + b"\r\n", {400, 405}),
        ("a made-up method", b"BREW /http://" + upstream + b" HTTP/1.1\r\n" + host + b"\r\n", {400, 405}),
        ("TLS bytes", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(range(64)) + b"\r\n\r\n", {400}),
        ("HTTP/0.9", b"GET /http://" + upstream + b"\r\n", {400}),
        ("the HTTP/2 preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", {400, 405}),
        ("a bogus Content-Length on GET", b"GET /http://" + upstream + b" HTTP/1.1\r\n" + host +
         b"Content-Length: abc\r\n\r\n", {400}),
        ("a huge Content-Length on GET", b"GET /http://" + upstream + b" HTTP/1.1\r\n" + host +
         b"Content-Length: 99999999999999999999999\r\n\r\n", {400}),
    ]


# ------------------------------------------------------------------ clients

class Answer:
    def __init__(self, status=None, headers=None, body=b"", complete=False, error=None):
        self.status = status
        self.headers = headers or {}
        self.body = body
        self.complete = complete  # the body ended as the answer framed it
        self.error = error

    def __repr__(self):
        return (f"Answer(status={self.status}, complete={self.complete}, {len(self.body)} bytes, "
                f"error={self.error!r})")


def fetch(url, timeout=30, conn=None):
    """GET the upstream address `url` through the proxy. A cut body gives complete=False; a connection that fails
    before a status line gives status None. With `conn`, that kept-alive connection is used."""
    own = conn is None
    if own:
        conn = http.client.HTTPConnection("127.0.0.1", PROXY_PORT, timeout=timeout)
    try:
        conn.request("GET", "/" + url)
        response = conn.getresponse()
    except (OSError, http.client.HTTPException) as e:
        conn.close()
        return Answer(error=repr(e))
    headers = {k.lower(): v for k, v in response.getheaders()}
    try:
        body = response.read()
        return Answer(response.status, headers, body, True)
    except http.client.IncompleteRead as e:
        conn.close()
        return Answer(response.status, headers, e.partial, False, "incomplete read")
    except (OSError, http.client.HTTPException) as e:
        conn.close()
        return Answer(response.status, headers, b"", False, repr(e))
    finally:
        if own:
            conn.close()


def fetch_digest(url, timeout=60):
    """(status, bytes, sha256 hex, complete) of a large answer from the upstream address
    `url` through the proxy, hashed as it streams."""
    conn = http.client.HTTPConnection("127.0.0.1", PROXY_PORT, timeout=timeout)
    h = hashlib.sha256()
    size = 0
    try:
        conn.request("GET", "/" + url)
        response = conn.getresponse()
        while True:
            chunk = response.read(1 << 20)
            if not chunk:
                break
            h.update(chunk)
            size += len(chunk)
        return response.status, size, h.hexdigest(), size == int(response.getheader("Content-Length", "-1"))
    except (OSError, http.client.HTTPException) as e:
        return None, size, repr(e), False
    finally:
        conn.close()


def raw_exchange(data, timeout=20, port=PROXY_PORT, host="127.0.0.1"):
    """Sends raw bytes and reads until the proxy closes or `timeout` passes.
    Answers (everything received, closed by the proxy: bool, send error or None)."""
    received = b""
    send_error = None
    closed = False
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family) as s:
        s.settimeout(timeout)
        s.connect((host, port))
        try:
            s.sendall(data)
        except OSError as e:
            send_error = repr(e)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                s.settimeout(max(0.01, deadline - time.monotonic()))
                chunk = s.recv(65536)
            except socket.timeout:
                break
            except OSError:
                closed = True
                break
            if not chunk:
                closed = True
                break
            received += chunk
    return received, closed, send_error


def status_codes(raw):
    """Every status code in a stream of raw answers (whose bodies never hold "HTTP/1.")."""
    return [int(code) for code in re.findall(rb"HTTP/1\.[01] (\d{3}) ", raw)]


class SlowClients:
    """`count` connections that send a request's header one byte per `interval` (the header
    never ends: a long field follows the request line), and `silent` connections that send
    nothing. `closed_after` maps each connection to the seconds from its opening to the moment
    the proxy answered or closed it; run in a thread of its own until stop() or everyone is
    closed."""

    HEADER = b"GET /" + b"x" * 8 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "

    def __init__(self, count, silent=0, interval=1.0):
        self.interval = interval
        self.sockets = []
        self.opened = {}
        self.closed_after = {}
        self.sent = {}
        for i in range(count + silent):
            s = socket.socket()
            s.setblocking(True)
            s.settimeout(10)
            s.connect(("127.0.0.1", PROXY_PORT))
            s.setblocking(False)
            self.sockets.append(s)
            self.opened[s] = time.monotonic()
            self.sent[s] = 0 if i < count else None  # None: silent
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        open_ = set(self.sockets)
        while open_ and not self._stop.is_set():
            readable, _, _ = select.select(list(open_), [], [], 0)
            for s in readable:
                self._close(s, open_)
            for s in list(open_):
                if self.sent[s] is None:
                    continue
                n = self.sent[s]
                byte = self.HEADER[n:n + 1] or b"a"
                try:
                    s.send(byte)
                    self.sent[s] = n + 1
                except BlockingIOError:
                    pass
                except OSError:
                    self._close(s, open_)
            self._stop.wait(self.interval)
        for s in self.sockets:
            s.close()

    def _close(self, s, open_):
        self.closed_after[s] = time.monotonic() - self.opened[s]
        open_.discard(s)

    def all_closed(self):
        return len(self.closed_after) == len(self.sockets)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=30)


def wait_until(predicate, timeout, step=0.1):
    """Polls `predicate` until it holds or `timeout` seconds pass; answers its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)
