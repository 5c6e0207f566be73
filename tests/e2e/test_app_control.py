"""RNJSToNative through the real vexari and a script bundle: promises that never settle,
links handed to xdg-open (a stand-in on PATH that records its arguments), the alternate
icon written to the user's desktop entry (checked with desktop-file-validate and Python's
configparser), and the alert guard's log lines for the network-permission watcher's alert."""
import configparser
import json
import os
import shutil
import signal
import subprocess
import sys
import unittest

from vexari_harness import BUILD_DIR, SOURCE_DIR, Home, VexariRun, poll

BUNDLE = os.path.join(SOURCE_DIR, "tests", "e2e", "bundles", "app_control_e2e.js")
SHAPES_BUNDLE = os.path.join(SOURCE_DIR, "tests", "e2e", "bundles", "app_control_shapes_e2e.js")
HOST_BUNDLE = os.path.join(SOURCE_DIR, "tests", "e2e", "bundles", "host_e2e.js")
FIXTURE_ICONS = os.path.join(SOURCE_DIR, "tests", "script_bridge", "fixture_bundle", "icons")
WAIT_MS = 3000  # how long the bundle gives its promises to settle
RESERVED_CALLS = ["iosChat(map)", "iosChat(null)", "iosEvent(map)", "iosEvent(undefined)", "pushLiveListVc()",
                  "setupLiveData(map)", "setupLiveData(null)"]


def unshare_works():
    try:
        return subprocess.run(["unshare", "--net", "true"], capture_output=True, timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


class AppControlTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.runs = []
        self.bin_dir = os.path.join(self.home.root, "bin")
        self.record = os.path.join(self.home.root, "xdg-open.record")
        os.mkdir(self.bin_dir)
        stand_in = os.path.join(self.bin_dir, "xdg-open")
        with open(stand_in, "w") as f:
            f.write(f"#!{sys.executable}\n"
                    "import json, os, sys\n"
                    "with open(os.environ['XDG_OPEN_RECORD'], 'a') as f:\n"
                    "    f.write(json.dumps(sys.argv[1:]) + '\\n')\n")
        os.chmod(stand_in, 0o755)

    def tearDown(self):
        for run in self.runs:
            run.kill()
        self.home.remove()

    @property
    def entry(self):
        return os.path.join(self.home.root, "data", "applications", "vexari.desktop")

    @property
    def icons(self):
        return os.path.join(self.home.root, "bundle", "icons")

    def start(self, icon, links=(), with_icons=True, bundle_path=BUNDLE):
        if with_icons:
            shutil.copytree(FIXTURE_ICONS, self.icons)
        script = os.path.join(self.home.root, "app_control.js")
        with open(script, "w", encoding="utf-8") as f:
            f.write("globalThis.E2E = " + json.dumps({"icon": icon, "links": list(links), "waitMs": WAIT_MS},
                                                     ensure_ascii=False) + ";\n")
            with open(bundle_path, encoding="utf-8") as bundle:
                f.write(bundle.read())
        run = VexariRun(self.home, script, extra_env={
            "PATH": self.bin_dir + os.pathsep + os.environ.get("PATH", ""), "XDG_OPEN_RECORD": self.record})
        self.runs.append(run)
        return run

    def opened(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [json.loads(line) for line in f]

    def desktop_entry(self):
        parser = configparser.ConfigParser(interpolation=None, strict=True)
        parser.optionxform = str
        with open(self.entry, encoding="utf-8") as f:
            parser.read_file(f)
        return parser["Desktop Entry"]

    def assert_all_pending(self, app, calls):
        line = app.wait_for("APP pending", timeout=WAIT_MS / 1000 + 60)
        self.assertTrue(line.endswith(f"APP pending {len(calls)}: " + " ".join(calls)), line)
        app.wait_for("APP served")
        self.assertEqual(app.stop(signal.SIGTERM), 0, "\n".join(app.lines))
        self.assertEqual([l for l in app.lines if "APP settled" in l], [])
        self.assertFalse(any("AddressSanitizer" in l or "runtime error" in l for l in app.lines))

    def test_nothing_settles_links_reach_xdg_open_and_the_icon_reaches_the_desktop_entry(self):
        url = "https://example.com/update?v=2&x=%20&y=a;b"
        links = ["not a url", "", "-e/tmp/x", url]
        app = self.start("sunset", links)
        # Main-queue work runs in the order sent: when the URL has been opened, the texts
        # before it have been looked at and started nothing.
        self.assertTrue(poll(lambda: self.opened()), "xdg-open was not started:\n" + "\n".join(app.lines))
        self.assertTrue(poll(lambda: os.path.exists(self.entry)), "no desktop entry:\n" + "\n".join(app.lines))
        self.assert_all_pending(
            app, [f"updateApp({json.dumps(l)})" for l in links] + ['changeAppIconWithName("sunset")'] + RESERVED_CALLS)
        self.assertEqual(self.opened(), [[url]])

        validation = subprocess.run(["desktop-file-validate", self.entry], capture_output=True, text=True)
        self.assertEqual(validation.returncode, 0, validation.stdout + validation.stderr)
        self.assertNotIn("error", validation.stdout + validation.stderr)
        entry = self.desktop_entry()
        self.assertEqual(entry["Icon"], os.path.join(self.icons, "sunset.png"))
        self.assertEqual(entry["Exec"], os.path.realpath(os.path.join(BUILD_DIR, "vexari")) + " %u")
        self.assertEqual(entry["MimeType"], "x-scheme-handler/vexari;")
        self.assertEqual(entry["Type"], "Application")
        self.assertFalse(any("更换app图标发生错误了" in l or "不支持app图片更换" in l for l in app.lines))

    def test_the_empty_name_asks_for_wdn(self):
        app = self.start("")
        self.assertTrue(poll(lambda: os.path.exists(self.entry)), "no desktop entry:\n" + "\n".join(app.lines))
        self.assert_all_pending(app, ['changeAppIconWithName("")'] + RESERVED_CALLS)
        self.assertEqual(self.desktop_entry()["Icon"], os.path.join(self.icons, "wdn.png"))

    def test_every_entry_point_takes_any_argument_without_throwing_or_settling(self):
        app = self.start(None, bundle_path=SHAPES_BUNDLE)
        shapes = ["none", "null", "text", "number", "array", "object", "boolean", "function", "symbol", "bigint",
                  "cyclic"]
        methods = ["updateApp", "changeAppIconWithName", "iosChat", "iosEvent", "pushLiveListVc", "setupLiveData"]
        line = app.wait_for("APP pending", timeout=WAIT_MS / 1000 + 60)
        calls = [f"{m}({s})" for m in methods for s in shapes]
        self.assertTrue(line.endswith(f"APP pending {len(calls)}: " + " ".join(calls)), "\n".join(app.lines))
        self.assertEqual(app.stop(signal.SIGTERM), 0, "\n".join(app.lines))
        self.assertEqual([l for l in app.lines if "APP threw" in l or "APP settled" in l], [])
        # What the app logs of it: the one icon name that is a text and names no icon. Every
        # other shape selects the default icon, and no text is a link, so nothing is opened.
        # (A machine without network adds the host's own line and the watcher's alert.)
        host = ("APP ", "title :", "message :", "网络权限被关闭")
        logged = [l for l in app.lines if " vexari[" in l and not any(h in l for h in host)]
        self.assertEqual([l.split("] ", 1)[1] for l in logged],
                         ['更换app图标发生错误了: no alternate icon named "text" (the app bundle has no icons/text.png)'],
                         "\n".join(app.lines))
        self.assertEqual(self.desktop_entry()["Icon"], os.path.join(self.icons, "wdn.png"))
        self.assertEqual(self.opened(), [])

    def test_a_bundle_without_icons_logs_that_and_asks_nothing_further(self):
        app = self.start("sunset", with_icons=False)
        self.assertTrue(app.wait_for("不支持app图片更换").endswith("] 不支持app图片更换"))
        self.assert_all_pending(app, ['changeAppIconWithName("sunset")'] + RESERVED_CALLS)
        self.assertEqual(sum("不支持app图片更换" in l for l in app.lines), 1)
        self.assertFalse(any("更换app图标发生错误了" in l for l in app.lines))
        self.assertFalse(os.path.exists(os.path.join(self.home.root, "data", "applications")))
        self.assertEqual(self.opened(), [])

    def test_the_watchers_alert_passes_the_guard_with_its_log_lines(self):
        if not unshare_works():
            if os.environ.get("CI"):
                self.fail("unshare --net is refused here, and CI must run this test")
            self.skipTest("unshare --net is not permitted here")
        run = VexariRun(self.home, HOST_BUNDLE, wrapper=["unshare", "--net"])
        self.runs.append(run)
        self.assertTrue(run.wait_for("title : ").endswith("] title : 网络连接失败"))
        self.assertTrue(run.wait_for("message : ").endswith("] message : 检测到网络权限可能未开启，您可以在“设置”中检查蜂窝移动网络"))
        self.assertEqual(run.wait_for("| title:"), "| title:   网络连接失败")  # and it was shown
        self.assertEqual(run.stop(signal.SIGTERM), 0, "\n".join(run.lines))


if __name__ == "__main__":
    unittest.main()
