"""The development loop a React Native developer has: vexari with a development server stored
in its settings takes the development bundle of the demo app from Metro's own dev server
(`npx react-native start` in bundle/), runs it, and the demo's steps reach the log; a server
that answers something that is not a bundle gets its error logged, and vexari goes on."""
import http.server
import json
import os
import signal
import socket
import subprocess
import threading
import time
import unittest
import urllib.request

from vexari_harness import SOURCE_DIR, Home, VexariRun

PROJECT = os.path.join(SOURCE_DIR, "bundle")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def store_location(home, location):
    settings = os.path.join(home.root, "config", "vexari", "settings.json")
    os.makedirs(os.path.dirname(settings), mode=0o700, exist_ok=True)
    with open(os.open(settings, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(json.dumps({"jsLocation": location}))


class DevServerTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.app = None

    def tearDown(self):
        if self.app:
            self.app.kill()
        self.home.remove()

    def test_the_demo_comes_from_metros_dev_server(self):
        port = free_port()
        log = open(os.path.join(self.home.root, "metro.log"), "w")
        metro = subprocess.Popen(
            ["npx", "--no-install", "react-native", "start", "--port", str(port), "--host", "127.0.0.1",
             "--no-interactive", "--max-workers", "1"],
            cwd=PROJECT, stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
            env=dict(os.environ, CI="true", VEXARI_METRO_CACHE_DIR=os.path.join(self.home.root, "metro-cache")))
        try:
            deadline = time.monotonic() + 120
            while True:
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{port}/status", timeout=5) as r:
                        if b"packager-status:running" in r.read():
                            break
                except OSError:
                    pass
                self.assertLess(time.monotonic(), deadline, "Metro's dev server did not start")
                self.assertIsNone(metro.poll(), "Metro's dev server ended")
                time.sleep(0.5)
            # Metro bundles the whole app on the first request, which can take minutes on a busy
            # machine, longer than vexari waits for a bundle: that first bundle is asked for here.
            bundle_url = f"http://127.0.0.1:{port}/index.bundle?platform=ios&dev=true"
            with urllib.request.urlopen(bundle_url, timeout=600) as r:
                self.assertIn(b"__DEV__", r.read(1 << 20))
            store_location(self.home, f"127.0.0.1:{port}")
            self.app = VexariRun(self.home, None, env=self.home.env())
            self.assertTrue(self.app.wait_for("demo: launched with link", timeout=120).endswith("link null"))
            self.app.wait_for("demo: deciphered response", timeout=60)
            self.assertEqual(self.app.stop(signal.SIGTERM), 0, "\n".join(self.app.lines))
        finally:
            os.killpg(metro.pid, signal.SIGTERM)
            metro.wait(timeout=60)
            log.close()

    def test_a_server_that_answers_garbage_is_reported_and_vexari_goes_on(self):
        class Garbage(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b"<html>this is not a bundle {{{"
                self.send_response(200)
                self.send_header("Content-Type", "application/javascript")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Garbage)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        try:
            store_location(self.home, f"127.0.0.1:{server.server_address[1]}")
            self.app = VexariRun(self.home, None, env=self.home.env())
            line = self.app.wait_for("uncaught JavaScript error: SyntaxError")
            self.assertIn("index.bundle?platform=ios&dev=true", line)
            self.assertIsNone(self.app.process.poll())
            self.assertEqual(self.app.stop(signal.SIGTERM), 0, "\n".join(self.app.lines))
        finally:
            server.shutdown()


if __name__ == "__main__":
    unittest.main()
