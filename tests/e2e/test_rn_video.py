"""react-native-video's <Video> in a React Native screen: the app in rn_video_app/ (bundled by
Metro in the build) plays a token-protected HLS stream from a token-checking origin
(scripts/vexari-hls-origin) through the proxy, in a window under Xvfb, where the picture is
checked by its pixels under a React Native view drawn over it; its events arrive in order,
pausing stops progress and seeking moves it. Headless, sources that cannot play are onError
with a readable message while the rest of the screen still works."""
import json
import os
import shutil
import subprocess
import threading
import unittest
import urllib.parse

import test_rn_ui
from test_media_playback import PROXY_ID, PROXY_KEY
from test_video_view import Stream
from vexari_harness import BUILD_DIR, Home, VexariRun, poll, start_display, stop_display

APP_DIR = os.path.join(BUILD_DIR, "rn-video-app")
WIDTH, HEIGHT = 400, 700
TOOLS = test_rn_ui.TOOLS
# smptebars' seven top bars (the top two thirds), left to right, at 75 %.
BARS = [(191, 191, 191), (191, 191, 0), (0, 191, 191), (0, 191, 0), (191, 0, 191), (191, 0, 0), (0, 0, 191)]


class LiveStream:
    """A live playlist (no end) on a token-checking origin: it starts with the first two of a
    made stream's 1 s segments and publishes one more every second, as a live packager does,
    until stopped. `published` counts its publications; `served_at[i]` is how many requests
    the origin had answered when publication i was written."""

    def __init__(self, root, seconds=40):
        self.stream = Stream(root, seconds, size="160x120")
        self.origin = self.stream.origin
        with open(os.path.join(self.stream.folder, "relative", "index.m3u8")) as f:
            lines = f.read().splitlines()
        self.target = next(l for l in lines if l.startswith("#EXT-X-TARGETDURATION"))
        self.segments = [(l, lines[i + 1]) for i, l in enumerate(lines) if l.startswith("#EXTINF")]
        self.path = os.path.join(self.stream.folder, "live.m3u8")
        self.uri = self.origin.base_url + "/live.m3u8"
        self.served_at = []
        self._stopped = threading.Event()
        self._publish(2)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    @property
    def published(self):
        return len(self.served_at)

    def requests(self):
        return len(self.origin.accepted) + len(self.origin.refusals)

    def _publish(self, count):
        body = ["#EXTM3U", "#EXT-X-VERSION:3", self.target, "#EXT-X-MEDIA-SEQUENCE:0"]
        for info, name in self.segments[:count]:
            body += [info, "relative/" + name]
        with open(self.path + ".new", "w") as f:
            f.write("\n".join(body) + "\n")
        os.replace(self.path + ".new", self.path)
        self.served_at.append(self.requests())

    def _run(self):
        count = 2
        while not self._stopped.wait(1.0) and count < len(self.segments):
            count += 1
            self._publish(count)

    def stop(self):
        self._stopped.set()
        self._thread.join(timeout=30)
        self.stream.stop()


class RNVideoCase(unittest.TestCase):
    display_env = {}

    def setUp(self):
        self.assertTrue(os.path.exists(os.path.join(APP_DIR, "main.jsbundle")), "the test app was not bundled")
        self.home = Home()
        self.addCleanup(self.home.remove)

    def stream(self, seconds, **kw):
        s = Stream(self.home.root, seconds, **kw)
        self.addCleanup(s.stop)
        return s

    def start(self, link, args=()):
        bundle = os.path.join(self.home.root, "bundle")
        shutil.copytree(APP_DIR, bundle, ignore=shutil.ignore_patterns(".metro*"), dirs_exist_ok=True)
        shutil.copy(os.path.join(BUILD_DIR, "Info.plist"), bundle)
        env = self.home.env()
        # The network watcher's alert would cover the picture on a machine without a network:
        # these tests see one whatever the machine has.
        env.update({"VEXARI_BUNDLE_DIR": bundle, "VEXARI_SCREEN_SIZE": f"{WIDTH}x{HEIGHT}",
                    "VEXARI_TEST_NETWORK_ACCESS": "accessible",
                    "VEXARI_PROXY_KEY": PROXY_KEY, "VEXARI_PROXY_ID": PROXY_ID,
                    "GST_REGISTRY": os.path.join(BUILD_DIR, "gst-registry-e2e.bin")})
        env.update(self.display_env)
        run = VexariRun(self.home, None, args=list(args) + [link], env=env)
        self.addCleanup(run.kill)
        return run

    def reports(self, run, until, timeout=60):
        """The app's reports, in order, up to the first of kind `until`."""
        run.wait_for(f'RNVIDEO {{"kind":"{until}"', timeout=timeout)
        return [json.loads(l.split("RNVIDEO ", 1)[1]) for l in run.lines if "RNVIDEO " in l]


@unittest.skipUnless(all(shutil.which(t) for t in TOOLS), "needs " + ", ".join(TOOLS) + " (scripts/install-deps)")
class WindowRNVideoTest(RNVideoCase):
    @classmethod
    def setUpClass(cls):
        cls.xvfb, cls.display_env = start_display()

    @classmethod
    def tearDownClass(cls):
        stop_display(cls.xvfb)

    # The window and the no-network dialog, found as the screen test finds them.
    x = test_rn_ui.WindowScreenTest.x
    window = test_rn_ui.WindowScreenTest.window
    dismiss_dialogs = test_rn_ui.WindowScreenTest.dismiss_dialogs

    def pixels(self):
        """The video's view (400 x 225, 300 px down the window), as rows of (r, g, b)."""
        x, y, _, _ = self.window()
        y += 300
        w, h = WIDTH, 225
        path = os.path.join(self.home.root, "shot.rgb")
        done = self.x("import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "-depth", "8", f"rgb:{path}")
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(path, "rb") as f:
            data = f.read()
        shutil.copy(path, os.path.join(BUILD_DIR, "e2e-rn-video-shot.rgb"))  # for a person to look at
        return [[tuple(data[(r * w + c) * 3:(r * w + c) * 3 + 3]) for c in range(w)] for r in range(h)]

    def test_the_protected_stream_plays_under_an_overlay_with_its_events_in_order(self):
        stream = self.stream(6, pattern="smptebars", size="640x360")
        run = self.start("vexari://play?uri=" + urllib.parse.quote(stream.master, safe=""))

        # The picture: the bars, scaled into the 400 x 225 view; the red box over its corner.
        run.wait_for('RNVIDEO {"kind":"progress"', timeout=60)
        self.assertTrue(poll(lambda: self.window() is not None, timeout=30), "no window titled Vexari")
        self.dismiss_dialogs()
        seen = {}

        def drawn():
            self.dismiss_dialogs()  # the no-network dialog may come at any time
            shot = self.pixels()
            seen["bars"] = [shot[75][int((i + 0.5) * WIDTH / 7)] for i in range(len(BARS))]
            seen["box"] = shot[20][20]
            bars_ok = all(abs(a - b) <= 40 for px, want in zip(seen["bars"], BARS) for a, b in zip(px, want))
            return bars_ok and seen["box"][0] > 200 and seen["box"][1] < 60 and seen["box"][2] < 60

        self.assertTrue(poll(drawn, timeout=30), f"the screen shows {seen}")

        reports = [r for r in self.reports(run, "end", timeout=90) if r["kind"] != "buffer"]
        kinds = [r["kind"] for r in reports]
        self.assertEqual(kinds[:2], ["loadStart", "load"], kinds)
        self.assertEqual(kinds[-1], "end", kinds)
        self.assertNotIn("error", kinds)
        load = reports[kinds.index("load")]
        self.assertEqual(load["naturalSize"], {"width": 640, "height": 360, "orientation": "landscape"})
        self.assertAlmostEqual(load["duration"], 6.0, delta=0.3)

        # Paused: no progress moves on until the app resumes; then the seek moves it to 4 s.
        paused, resumed = kinds.index("paused"), kinds.index("resumed")
        at_pause = [r["currentTime"] for r in reports[:paused] if r["kind"] == "progress"][-1]
        while_paused = [r["currentTime"] for r in reports[paused:resumed] if r["kind"] == "progress"]
        self.assertTrue(all(t <= at_pause + 0.3 for t in while_paused), (at_pause, while_paused))
        self.assertEqual(reports[kinds.index("seek")]["seekTime"], 4)
        after_seek = [r["currentTime"] for r in reports[kinds.index("seek"):] if r["kind"] == "progress"]
        self.assertTrue(after_seek and min(after_seek) >= 3.5, after_seek)
        self.assertLess(at_pause, 2.5)

        # Every upstream request carried a valid token.
        self.assertEqual(stream.origin.refusals, [])
        self.assertGreater(stream.origin.served, 3)
        self.assertEqual(run.stop(), 0)


class HeadlessRNVideoTest(RNVideoCase):
    def test_sources_that_cannot_play_are_errors_and_the_screen_still_works(self):
        stream = self.stream(2)
        forbidden = self.stream(2, key="f" * 32)  # wants another key: 403 for everything
        with open(os.path.join(stream.folder, "junk.m3u8"), "w") as f:
            f.write("this is not a playlist\n")
        base = stream.master.rsplit("/", 1)[0]
        link = "vexari://errors?" + urllib.parse.urlencode(
            {"forbidden": forbidden.master, "missing": base + "/nothing-here.m3u8", "junk": base + "/junk.m3u8"},
            quote_via=urllib.parse.quote)
        run = self.start(link, args=["--headless"])
        names = {"no-uri", "not-a-url", "forbidden", "missing", "junk"}
        errors = {}

        def all_failed():
            for line in run.read_available():
                if "RNVIDEO " in line:
                    r = json.loads(line.split("RNVIDEO ", 1)[1])
                    if r["kind"] == "error":
                        errors[r["name"]] = r["message"]
            return set(errors) == names

        self.assertTrue(poll(all_failed, timeout=60), f"errors so far: {errors}\n" + "\n".join(run.lines))
        self.assertIn("uri", errors["no-uri"])
        self.assertIn("not a URL", errors["not-a-url"])
        self.assertIn("403", errors["forbidden"])
        self.assertIn("404", errors["missing"])
        self.assertTrue(errors["junk"], errors)
        layout = [json.loads(l.split("RNVIDEO ", 1)[1]) for l in run.lines if '"kind":"layout"' in l]
        self.assertEqual((layout[-1]["width"], layout[-1]["height"]), (200, 60))
        self.assertEqual(run.stop(), 0)

    def test_a_live_stream_plays_on_until_unmounted_and_then_nothing_more_is_asked_for(self):
        live = LiveStream(self.home.root)
        self.addCleanup(live.stop)
        until = 5
        run = self.start(f"vexari://live?uri={urllib.parse.quote(live.uri, safe='')}&until={until}",
                         args=["--headless"])
        reports = self.reports(run, "unmounted", timeout=90)
        unmounted_at = live.published
        kinds = [r["kind"] for r in reports]
        self.assertNotIn("error", kinds, reports)
        self.assertNotIn("end", kinds, reports)
        self.assertEqual(reports[kinds.index("load")]["duration"], 0)  # live: no duration
        self.assertGreaterEqual(max(r["currentTime"] for r in reports if r["kind"] == "progress"), until)
        playlists = [a for a in live.origin.accepted if a.endswith("/live.m3u8")]
        self.assertGreaterEqual(len(playlists), 3, "the playlist was not read again as it grew")

        # A playing reader asks for the playlist again at least once a target duration (1 s).
        # A request already under way at the unmount may still arrive before the next
        # publication; after it, over two more, the origin must see none.
        self.assertTrue(poll(lambda: live.published >= unmounted_at + 3, timeout=30), "the origin stopped publishing")
        quiet_from = live.served_at[unmounted_at]
        self.assertEqual(live.requests(), quiet_from,
                         live.origin.accepted[quiet_from:] + [a for a, _ in live.origin.refusals])
        self.assertEqual(live.origin.refusals, [])
        self.assertEqual(run.stop(), 0)

    def test_repeat_plays_again_from_the_start_after_the_end(self):
        stream = self.stream(2)
        run = self.start("vexari://repeat?uri=" + urllib.parse.quote(stream.master, safe=""), args=["--headless"])

        def ends():
            return sum('RNVIDEO {"kind":"end"' in l for l in run.read_available())

        self.assertTrue(poll(lambda: ends() >= 2, timeout=60), "\n".join(run.lines))
        reports = [json.loads(l.split("RNVIDEO ", 1)[1]) for l in run.lines if "RNVIDEO " in l]
        kinds = [r["kind"] for r in reports]
        self.assertNotIn("error", kinds)
        first, second = [i for i, k in enumerate(kinds) if k == "end"][:2]
        # Shown once the first frame is read, after the load, before any progress.
        self.assertEqual(kinds.index("readyForDisplay"), kinds.index("load") + 1, kinds)
        self.assertEqual(kinds.count("readyForDisplay"), 1, kinds)
        before = [r["currentTime"] for r in reports[:first] if r["kind"] == "progress"]
        again = [r["currentTime"] for r in reports[first:second] if r["kind"] == "progress"]
        self.assertGreater(max(before), 1.0)
        self.assertTrue(again and again[0] < 0.6 and max(again) > 1.0, again)  # from 0, through the item
        self.assertEqual(run.stop(), 0)


if __name__ == "__main__":
    unittest.main()
