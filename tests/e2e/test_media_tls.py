"""The headless video view plays an https address directly (an `.mp4` is not sent through the
proxy) only from a server whose certificate is trusted: the system's certificates, or a test
authority named by SSL_CERT_FILE. A server signed by an authority nobody named is an error
event, never a picture."""
import functools
import http.server
import os
import shutil
import subprocess
import tempfile
import threading
import unittest

import hls_shapes
from test_video_view import VideoViewCase


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class HttpsFolder:
    """Serves `folder` over https on [::1] with a certificate made by `authority`."""

    def __init__(self, folder, context):
        class Server(http.server.ThreadingHTTPServer):
            address_family = __import__("socket").AF_INET6
            daemon_threads = True

        self.server = Server(("::1", 0), functools.partial(_QuietHandler, directory=folder))
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.requests = 0
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, name):
        return f"https://[::1]:{self.server.server_address[1]}/{name}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class HeadlessTlsTest(VideoViewCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="vexari-media-tls-")
        cls.ca = hls_shapes.TestAuthority(os.path.join(cls.root, "ca"))
        media = os.path.join(cls.root, "media")
        os.makedirs(media)
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=size=160x120:rate=10:duration=1", "-c:v", "mpeg4", "-movflags", "+faststart",
                        os.path.join(media, "clip.mp4")], check=True)
        cls.server = HttpsFolder(media, cls.ca.server_context("media"))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_an_untrusted_certificate_is_an_error_and_a_trusted_one_plays(self):
        uri = self.server.url("clip.mp4")
        untrusted = self.start(uri, args=["--headless"])
        error = self.check_error(untrusted, ("certificate", "Input/output error", "Error in the pull function",
                                             "handshake"))
        self.assertNotIn("videoReady", [n for n, _ in self.events(untrusted, "videoError")], error)
        self.assertEqual(untrusted.stop(), 0)

        self.display_env = {"SSL_CERT_FILE": self.ca.cert}
        trusted = self.start(uri, args=["--headless"])
        events = self.events(trusted, "videoEnded")
        ready = [b for n, b in events if n == "videoReady"]
        self.assertEqual([(b["width"], b["height"]) for b in ready], [(160, 120)], events)
        self.assertNotIn("videoError", [n for n, _ in events])
        self.assertEqual(trusted.stop(), 0)


if __name__ == "__main__":
    unittest.main()
