"""Streams as packagers and CDNs publish them, through the media proxy (proxy_server), played by
ffmpeg's and GStreamer's HLS clients with every packet (counted against ffprobe on the files),
while the origin (scripts/vexari-hls-origin, a valid token on every request or 403) logs what
it accepted. Also: byte ranges straight through the proxy, https origins trusted through
SSL_CERT_FILE and SSL_CERT_DIR with a test authority made by openssl, untrusted ones refused
with 502 and a log line, and the script's VideoPlayer.play on a root-relative stream."""
import http.client
import json
import os
import shutil
import tempfile
import unittest

import hls_shapes
import proxy_fault_kit as kit
from vexari_harness import SOURCE_DIR, Home, VexariRun

BUILD_DIR = os.environ["VEXARI_BUILD_DIR"]
PREFIX = "http://localhost:8998/"
m = hls_shapes.origin_module


def proxied_get(url, headers=None):
    conn = http.client.HTTPConnection("localhost", kit.PROXY_PORT, timeout=60)
    try:
        conn.request("GET", "/" + url, headers=headers or {})
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


class StreamShapesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="vexari-shapes-")
        cls.media = os.path.join(cls.root, "media")
        os.makedirs(cls.media)
        cls.origin = m.Origin(cls.media, kit.KEY, kit.ID, quiet=True).start()
        cls.shapes = hls_shapes.make_shapes(cls.media, cls.origin)

    @classmethod
    def tearDownClass(cls):
        cls.origin.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.origin.refusals.clear()
        self.origin.accepted.clear()

    def test_every_shape_plays_whole_in_ffmpeg_and_gstreamer(self):
        proxy = kit.ProxyProcess(BUILD_DIR)
        try:
            for shape, (address, expected) in self.shapes.items():
                with self.subTest(shape=shape):
                    status, counts, err = hls_shapes.ffprobe_packets(PREFIX + address)
                    self.assertEqual((status, counts), (0, expected), f"{err}; refused: {self.origin.refusals}")
                    status, buffers, out = hls_shapes.gstreamer_packets(PREFIX + address)
                    self.assertEqual((status, buffers), (0, sorted(expected.values())),
                                     f"{out}; refused: {self.origin.refusals}")
        finally:
            self.assertEqual(proxy.stop(), 0)
        self.assertEqual(self.origin.refusals, [])
        # Every request of every shape reached the origin with a valid token, the redirect's
        # second hop and the byte ranges included.
        accepted = set(self.origin.accepted)
        base = self.origin.base_url
        for path in ("/redirect/index.m3u8", "/moved/seg0.ts", "/keys/k", "/root/seg3.ts", "/names/https2.ts",
                     "/live?fmt=hls", "/noext/seg1.ts", "/netpath/seg2.ts", "/byterange/index.m4s",
                     "/loosekey/seg1.ts", "/byterange/loose.m3u8"):
            self.assertIn(base + path, accepted)

    def test_byte_ranges_pass_through(self):
        address = self.shapes["byterange"][0].replace("index.m3u8", "index.m4s")
        with open(os.path.join(self.media, "byterange", "index.m4s"), "rb") as f:
            whole = f.read()
        proxy = kit.ProxyProcess(BUILD_DIR)
        try:
            status, headers, body = proxied_get(address, {"Range": "bytes=100-1099"})
            self.assertEqual((status, body), (206, whole[100:1100]))
            self.assertEqual(headers["content-range"], f"bytes 100-1099/{len(whole)}")
            status, headers, _ = proxied_get(address, {"Range": f"bytes={len(whole) + 10}-"})
            self.assertEqual(status, 416)
            self.assertEqual(headers["content-range"], f"bytes */{len(whole)}")
            conn = http.client.HTTPConnection("localhost", kit.PROXY_PORT, timeout=60)
            conn.request("HEAD", "/" + address)
            self.assertEqual(conn.getresponse().getheader("Accept-Ranges"), "bytes")
            conn.close()
            # A playlist is fetched whole and rewritten whatever range the player asked for.
            status, headers, body = proxied_get(self.shapes["redirect"][0], {"Range": "bytes=0-9"})
            self.assertEqual(status, 200)
            self.assertIn(b"#EXT-X-ENDLIST", body)
            self.assertEqual(headers["accept-ranges"], "none")
        finally:
            self.assertEqual(proxy.stop(), 0)

    def test_script_plays_a_root_relative_stream(self):
        home = Home()
        try:
            script = os.path.join(home.root, "bundle.js")
            with open(script, "w") as out, open(os.path.join(SOURCE_DIR, "tests", "e2e", "bundles",
                                                             "media_e2e.js")) as body:
                out.write("globalThis.E2E = " + json.dumps({"master": self.shapes["root"][0],
                                                            "missing": self.origin.base_url + "/root/none.m3u8"}) +
                          ";\n" + body.read())
            run = VexariRun(home, script, extra_env={"VEXARI_PROXY_KEY": kit.KEY, "VEXARI_PROXY_ID": kit.ID})
            try:
                line = run.wait_for("MEDIA play ", timeout=180)
                played = json.loads(line.split("MEDIA play ", 1)[1])
                self.assertIn("resolved", played, f"{played}; refused: {self.origin.refusals}")
                self.assertEqual(played["resolved"]["packets"], sum(self.shapes["root"][1].values()))
                run.wait_for("MEDIA done", timeout=60)
                self.assertEqual(run.stop(), 0)
            finally:
                run.kill()
        finally:
            home.remove()


class TrustTest(unittest.TestCase):
    """https origins: trusted through SSL_CERT_FILE or SSL_CERT_DIR, refused otherwise."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="vexari-tls-")
        cls.ca = hls_shapes.TestAuthority(os.path.join(cls.root, "ca"))
        cls.other = hls_shapes.TestAuthority(os.path.join(cls.root, "other"), "another CA")
        plain = tempfile.mkdtemp(dir=cls.root)
        plain_origin = m.Origin(plain, kit.KEY, kit.ID, quiet=True)
        m.make_hls(plain, plain_origin.base_url)
        plain_origin.server.server_close()
        cls.expected = {}
        for i in range(4):
            _, counts, _ = hls_shapes.ffprobe_packets(os.path.join(plain, "relative", f"seg{i}.ts"))
            for kind, n in counts.items():
                cls.expected[kind] = cls.expected.get(kind, 0) + n
        cls.origins = {}
        for name, context in (("trusted", cls.ca.server_context("origin")),
                              ("untrusted", cls.other.server_context("origin")),
                              ("misnamed", cls.ca.server_context("misnamed", "DNS:other.example"))):
            folder = os.path.join(cls.root, name)
            os.makedirs(folder)
            origin = m.Origin(folder, kit.KEY, kit.ID, quiet=True, tls=context).start()
            hls_shapes.make_absolute_stream(folder, origin, os.path.join(plain, "relative"))
            cls.origins[name] = origin

    @classmethod
    def tearDownClass(cls):
        for origin in cls.origins.values():
            origin.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_a_test_authority_named_by_the_environment_is_trusted_and_no_other(self):
        stream = "/absolute/index.m3u8"
        for variable, value in (("SSL_CERT_FILE", self.ca.cert), ("SSL_CERT_DIR", self.ca.hashed_dir())):
            with self.subTest(variable):
                log = os.path.join(self.root, variable + ".log")
                proxy = kit.ProxyProcess(BUILD_DIR, log_path=log, extra_env={variable: value})
                try:
                    status, counts, err = hls_shapes.ffprobe_packets(PREFIX + self.origins["trusted"].base_url +
                                                                     stream)
                    self.assertEqual((status, counts), (0, self.expected), err)
                    for name, why in (("untrusted", "unable to get local issuer certificate"),
                                      ("misnamed", "match")):
                        address = self.origins[name].base_url + stream
                        status, _, body = proxied_get(address)
                        self.assertEqual((status, body), (502, b""), name)
                        lines = [line for line in proxy.log_text().splitlines() if address in line]
                        self.assertTrue(lines, proxy.log_text())
                        self.assertIn("the certificate of the server is not trusted", lines[-1])
                        self.assertIn(why, lines[-1])
                finally:
                    self.assertEqual(proxy.stop(), 0)
        for name in ("untrusted", "misnamed"):
            self.assertEqual(self.origins[name].accepted, [], "a request passed an untrusted TLS handshake")


if __name__ == "__main__":
    unittest.main()
