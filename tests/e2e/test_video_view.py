"""The video view end to end: a script sets a source on NativeModules.VideoView and plays it,
through the token proxy, from a token-checking origin (scripts/vexari-hls-origin). Headless,
and in a real GTK window under Xvfb (software GL), where a screenshot must show the colour
bars of ffmpeg's smptebars where they belong and an alert is a dialog whose buttons work. The
events reach the script in order (ready, progress, ended; error for a 403 origin and for an
origin that refuses connections), and SIGTERM while a stream plays ends the app with 0 (how
soon is a benchmark's question; the test allows the harness's 30 s)."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import test_rn_ui
from test_media_playback import PREFIX, PROXY_ID, PROXY_KEY, origin_module
from vexari_harness import BUILD_DIR, SOURCE_DIR, Home, VexariRun, poll, start_display, stop_display

BUNDLE = os.path.join(SOURCE_DIR, "tests", "e2e", "bundles", "video_view_e2e.js")
WIDTH, HEIGHT = 640, 360  # the window and the stream: the picture fills the window exactly
# smptebars' seven top bars (the top two thirds), left to right, at 75 %.
BARS = [(191, 191, 191), (191, 191, 0), (0, 191, 191), (0, 191, 0), (191, 0, 191), (191, 0, 0), (0, 0, 191)]
TOOLS = ("Xvfb", "xdotool", "xwininfo", "import")


class Stream:
    """A token-checking origin serving one HLS stream made for the test."""

    def __init__(self, root, seconds, pattern="testsrc", size="320x240", key=PROXY_KEY):
        self.folder = tempfile.mkdtemp(dir=root)
        self.origin = origin_module.Origin(self.folder, key, PROXY_ID, quiet=True).start()
        self.master = origin_module.make_hls(self.folder, self.origin.base_url, seconds=seconds, size=size,
                                             pattern=pattern)

    def stop(self):
        self.origin.stop()


class VideoViewCase(unittest.TestCase):
    display_env = {}

    def setUp(self):
        self.home = Home()
        self.runs = []
        self.streams = []

    def tearDown(self):
        for run in self.runs:
            run.kill()
        for stream in self.streams:
            stream.stop()
        self.home.remove()

    def stream(self, seconds, **kw):
        s = Stream(self.home.root, seconds, **kw)
        self.streams.append(s)
        return s

    def start(self, uri, alert=None, args=()):
        script = os.path.join(self.home.root, f"bundle{len(self.runs)}.js")
        with open(script, "w") as out, open(BUNDLE) as body:
            out.write("globalThis.E2E = " + json.dumps({"uri": uri, "alert": alert}) + ";\n" + body.read())
        env = {"VEXARI_PROXY_KEY": PROXY_KEY, "VEXARI_PROXY_ID": PROXY_ID,
               "VEXARI_SCREEN_SIZE": f"{WIDTH}x{HEIGHT}",
               # The network watcher's alert would cover the picture on a machine without a
               # network: these tests see one whatever the machine has.
               "VEXARI_TEST_NETWORK_ACCESS": "accessible",
               # GStreamer's plugin registry, scanned once for every run of the suite
               "GST_REGISTRY": os.path.join(BUILD_DIR, "gst-registry-e2e.bin")}
        env.update(self.display_env)
        run = VexariRun(self.home, script, args=args, extra_env=env)
        self.runs.append(run)
        return run

    def closed_port_address(self):
        """An http address on ::1 whose port refuses connections: a socket bound there
        and never listening holds the port for the test, so no other program can answer it.
        (A name that does not resolve would ask the machine's resolver, which may rewrite the
        answer or not be there at all.)"""
        s = socket.socket(socket.AF_INET6)  # the player goes to 127.0.0.1 directly, to ::1 through the proxy
        self.addCleanup(s.close)
        s.bind(("::1", 0))
        return f"http://[::1]:{s.getsockname()[1]}/live.m3u8"

    def events(self, run, until, timeout=60):
        """The VIDEO events the script printed, in order, up to the first named `until`."""
        run.wait_for(f"VIDEO {until} ", timeout=timeout)
        out = []
        for line in run.lines:
            if "VIDEO " in line:
                name, body = line.split("VIDEO ", 1)[1].split(" ", 1)
                out.append((name, json.loads(body)))
        return out

    def check_short_stream_events(self, run, stream):
        events = self.events(run, "videoEnded")
        names = [n for n, _ in events if n != "videoBuffering"]
        self.assertEqual(names[0], "source", events)
        self.assertEqual(events[0][1]["itemURL"], PREFIX + stream.master)
        self.assertEqual(names[1], "videoReady", events)
        self.assertEqual(names[-1], "videoEnded", events)
        self.assertTrue(all(n == "videoProgress" for n in names[2:-1]) and len(names) > 3, events)
        ready = events[[n for n, _ in events].index("videoReady")][1]
        self.assertEqual((ready["width"], ready["height"]), (320, 240))
        self.assertAlmostEqual(ready["duration"], 2.0, delta=0.3)
        times = [b["currentTime"] for n, b in events if n == "videoProgress"]
        self.assertEqual(times, sorted(times))
        self.assertEqual(stream.origin.refusals, [])
        self.assertGreater(stream.origin.served, 0)

    def check_error(self, run, fragments):
        events = self.events(run, "videoError")
        error = [b for n, b in events if n == "videoError"][0]
        self.assertTrue(any(f in error["reason"] for f in fragments), error)
        self.assertNotIn("videoEnded", [n for n, _ in events])
        return error


class HeadlessVideoViewTest(VideoViewCase):
    display_env = {}

    def test_events_in_order_for_a_short_stream(self):
        stream = self.stream(2)
        run = self.start(stream.master, args=["--headless"])
        self.check_short_stream_events(run, stream)
        self.assertEqual(run.stop(), 0)

    def test_a_403_origin_and_an_origin_that_refuses_connections_are_errors(self):
        stream = self.stream(2, key="f" * 32)  # the origin wants another key: 403 for all
        run = self.start(stream.master, args=["--headless"])
        self.check_error(run, ["403"])
        self.assertEqual(run.stop(), 0)
        run = self.start(self.closed_port_address(), args=["--headless"])
        self.check_error(run, ["5XX", "502"])  # the proxy cannot reach it
        self.assertEqual(run.stop(), 0)


@unittest.skipUnless(all(shutil.which(t) for t in TOOLS), "needs " + ", ".join(TOOLS) + " (scripts/install-deps)")
class WindowVideoViewTest(VideoViewCase):
    @classmethod
    def setUpClass(cls):
        cls.xvfb, cls.display_env = start_display()

    @classmethod
    def tearDownClass(cls):
        stop_display(cls.xvfb)

    def x(self, *args):
        env = dict(os.environ, **self.display_env)
        return subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=60)

    def window_geometry(self, name):
        """(x, y, width, height) of the first window titled `name`, or None."""
        found = self.x("xdotool", "search", "--onlyvisible", "--name", f"^{name}$").stdout.split()
        if not found:
            return None
        info = self.x("xwininfo", "-id", found[0]).stdout
        field = {k.strip(): v.strip() for k, v in (l.split(":", 1) for l in info.splitlines() if ":" in l)}
        return (int(field["Absolute upper-left X"]), int(field["Absolute upper-left Y"]), int(field["Width"]),
                int(field["Height"]))

    def dismiss_dialogs(self):
        """The no-network dialog a machine without a network shows over the window, tapped away."""
        test_rn_ui.WindowScreenTest.dismiss_dialogs(self)

    def pixels(self, x, y, w, h):
        """The screen's pixels in that rectangle, as rows of (r, g, b)."""
        path = os.path.join(self.home.root, "shot.rgb")
        done = self.x("import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "-depth", "8", f"rgb:{path}")
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(path, "rb") as f:
            data = f.read()
        shutil.copy(path, os.path.join(BUILD_DIR, "e2e-window-shot.rgb"))  # for a person to look at
        return [[tuple(data[(row * w + col) * 3:(row * w + col) * 3 + 3]) for col in range(w)] for row in range(h)]

    def test_the_protected_stream_plays_in_the_window_with_its_colour_bars(self):
        stream = self.stream(20, pattern="smptebars", size=f"{WIDTH}x{HEIGHT}")
        run = self.start(stream.master)
        first = run.wait_for("video view: first frame of", timeout=60)
        self.assertIn(PREFIX + stream.master, first)
        self.events(run, "videoProgress")
        geometry = self.window_geometry("Vexari")
        self.assertIsNotNone(geometry, "no window titled Vexari")
        x, y, w, h = geometry
        self.assertEqual((w, h), (WIDTH, HEIGHT))
        # The first frame is reported when the player has it; the window draws it on its next
        # frame, which a loaded machine may take a while to come to.
        bars = []

        def bars_shown():
            self.dismiss_dialogs()
            shot = self.pixels(x, y, w, h)
            bars[:] = [shot[HEIGHT // 3][int((i + 0.5) * WIDTH / 7)] for i in range(len(BARS))]
            return all(abs(a - b) <= 40 for px, expected in zip(bars, BARS) for a, b in zip(px, expected))

        self.assertTrue(poll(bars_shown, timeout=30),
                        f"the middles of the bars' columns are {bars}, not {list(BARS)}")
        self.assertEqual(stream.origin.refusals, [])
        self.assertEqual(run.stop(), 0)

    def test_an_alert_is_a_dialog_whose_buttons_run_their_handlers(self):
        stream = self.stream(20)
        run = self.start(stream.master, alert="Window test")
        run.wait_for("title : Window test")
        run.wait_for("message : Two buttons, in order.")
        self.assertTrue(poll(lambda: self.window_geometry("Window test") is not None, timeout=30),
                        "no dialog titled Window test")
        x, y, w, h = self.window_geometry("Window test")
        # The buttons share the bottom row, inside 18 px margins, in order: click the second.
        row_y = y + h - 18 - 12
        inner = w - 2 * 18
        self.x("xdotool", "mousemove", str(x + 18 + inner * 3 // 4), str(row_y), "click", "1")
        run.wait_for("ALERT pressed Right")
        self.assertNotIn("ALERT pressed Left", "\n".join(run.lines))
        self.assertTrue(poll(lambda: self.window_geometry("Window test") is None, timeout=10),
                        "the dialog is still there")
        self.assertEqual(run.stop(), 0)

    def test_events_in_order_for_a_short_stream(self):
        stream = self.stream(2)
        run = self.start(stream.master)
        self.check_short_stream_events(run, stream)
        self.assertEqual(run.stop(), 0)

    def test_a_403_origin_and_an_origin_that_refuses_connections_are_errors_the_window_shows(self):
        stream = self.stream(2, key="f" * 32)
        run = self.start(stream.master)
        error = self.check_error(run, ["403", "Forbidden"])
        run.wait_for("video view: cannot play")
        self.assertEqual(error["itemURL"], PREFIX + stream.master)
        self.assertEqual(run.stop(), 0)
        run = self.start(self.closed_port_address())
        self.check_error(run, ["502", "Bad Gateway"])
        self.assertEqual(run.stop(), 0)

    def test_closing_the_window_ends_the_app_with_0(self):
        stream = self.stream(20)
        run = self.start(stream.master)
        run.wait_for("video view: first frame of", timeout=60)
        found = self.x("xdotool", "search", "--onlyvisible", "--name", "^Vexari$").stdout.split()
        self.assertTrue(found, "no window titled Vexari")
        self.dismiss_dialogs()  # a dialog would take the key
        # Without a window manager there is no close button: Ctrl+W closes it the same way.
        self.x("xdotool", "windowfocus", "--sync", found[0], "key", "ctrl+w")
        self.assertEqual(run.process.wait(timeout=30), 0)

    def test_make_run_plays_the_protected_demo_stream_in_the_window(self):
        # What `make run` starts: scripts/vexari-demo (its own origin, key and bundle) on this
        # build, on a display. The demo's stream is testsrc, whose counter moves.
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
            port = s.getsockname()[1]
        env = dict(self.home.env(), **self.display_env, VEXARI_DEMO_PORT=str(port),
                   VEXARI_TEST_NETWORK_ACCESS="accessible", GST_REGISTRY=os.path.join(BUILD_DIR, "gst-registry-e2e.bin"))
        run = VexariRun(self.home, None, program=os.path.join(SOURCE_DIR, "scripts", "vexari-demo"),
                        args=[BUILD_DIR], env=env)
        self.runs.append(run)
        first = run.wait_for("video view: first frame of", timeout=120)
        vexari = int(re.search(r" vexari\[(\d+):", first).group(1))
        try:
            self.assertIn(f"first frame of {PREFIX}http://[::1]:{port}/master.m3u8", first)
            self.assertTrue(poll(lambda: self.window_geometry("vexari") is not None, timeout=30), "no window")
            x, y, w, h = self.window_geometry("vexari")
            shots = [self.pixels(x, y, w, h)]
            self.assertTrue(poll(lambda: shots.append(self.pixels(x, y, w, h)) or shots[-1] != shots[0], timeout=30),
                            "the picture does not move")
            colours = {px for row in shots[-1][::8] for px in row[::8]}
            self.assertGreater(len(colours), 8, "the window shows no picture")
        finally:
            # The script waits for vexari (whose pid is in its log lines), then stops its
            # origin and answers vexari's status.
            os.kill(vexari, signal.SIGTERM)
        self.assertEqual(run.process.wait(timeout=60), 0, "\n".join(run.lines[-20:]))

    def test_sigterm_while_playing_ends_with_0(self):
        stream = self.stream(20)
        run = self.start(stream.master)
        run.wait_for("video view: first frame of", timeout=60)
        self.events(run, "videoProgress")
        status = run.stop(signal.SIGTERM)  # fails when vexari has not ended within its deadline
        self.assertEqual(status, 0, "\n".join(run.lines[-20:]))


if __name__ == "__main__":
    unittest.main()
