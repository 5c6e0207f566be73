"""A React Native app's screen in vexari: the app in rn_ui_app/ (bundled by Metro in the build)
laid out headless, where its frames come back through onLayout and measure, and drawn in a
window under Xvfb, where the screen is checked by its pixels and driven with the mouse and the
keyboard (xdotool): a press on a Pressable, the wheel over a ScrollView, typing into a
TextInput."""
import json
import os
import shutil
import subprocess
import unittest

from vexari_harness import BUILD_DIR, Home, VexariRun, poll, start_display, stop_display

APP_DIR = os.path.join(BUILD_DIR, "rn-ui-app")
WIDTH, HEIGHT = 400, 700
TOOLS = ("Xvfb", "xdotool", "xwininfo", "import")


class Screen:
    """What the app reported: frames by id (in the parent's coordinates) and other events."""

    def __init__(self, run):
        self.run = run

    def reports(self, kind):
        out = []
        for line in list(self.run.read_available()):
            at = line.find("UITEST ")
            if at >= 0:
                report = json.loads(line[at + len("UITEST "):])
                if report["kind"] == kind:
                    out.append(report)
        return out

    def wait(self, kind, timeout=60, where=lambda r: True):
        """The first report of `kind` for which `where` holds."""
        found = []

        def seen():
            found[:] = [r for r in self.reports(kind) if where(r)]
            return bool(found)

        if not poll(seen, timeout=timeout):
            raise AssertionError(f"no {kind} report within {timeout}s; output:\n" + "\n".join(self.run.lines))
        return found[0]

    def layout(self, id, timeout=60):
        """The latest frame `id` reported."""
        self.wait("layout", timeout, lambda r: r["id"] == id)
        return [r for r in self.reports("layout") if r["id"] == id][-1]


class RNScreenCase(unittest.TestCase):
    display_env = None

    def setUp(self):
        self.assertTrue(os.path.exists(os.path.join(APP_DIR, "main.jsbundle")), "the test app was not bundled")
        self.home = Home()
        self.addCleanup(self.home.remove)

    def start(self):
        bundle = os.path.join(self.home.root, "bundle")
        shutil.copytree(APP_DIR, bundle, ignore=shutil.ignore_patterns(".metro*"))
        shutil.copy(os.path.join(BUILD_DIR, "Info.plist"), bundle)
        env = self.home.env()
        # The network watcher's alert would cover the screen on a machine without a network:
        # these tests see one whatever the machine has.
        env.update({"VEXARI_BUNDLE_DIR": bundle, "VEXARI_SCREEN_SIZE": f"{WIDTH}x{HEIGHT}",
                    "VEXARI_TEST_NETWORK_ACCESS": "accessible"})
        env.update(self.display_env or {})
        run = VexariRun(self.home, None, env=env)
        self.addCleanup(run.kill)
        return run, Screen(run)


class HeadlessLayoutTest(RNScreenCase):
    def test_frames_come_back_through_onLayout_and_measure(self):
        run, screen = self.start()
        screen_frame = screen.layout("screen")
        self.assertEqual((screen_frame["width"], screen_frame["height"]), (WIDTH, HEIGHT))
        # The row is split 1:2:1.
        cells = {id: screen.layout(id) for id in ("red", "green", "blue")}
        self.assertEqual([(c["x"], c["width"]) for c in cells.values()], [(0, 100), (100, 200), (300, 100)])
        self.assertTrue(all(c["height"] == 60 for c in cells.values()))
        # The box: 80 x 80 inside the padded middle row, centred on the row's line; measure
        # answers the same frame and its place on the screen.
        middle, box = screen.layout("middle"), screen.layout("box")
        self.assertEqual((box["x"], box["width"], box["height"]), (10, 80, 80))
        measured = screen.wait("measure")
        self.assertEqual((measured["x"], measured["y"], measured["width"], measured["height"]),
                         (box["x"], box["y"], 80, 80))
        self.assertEqual((measured["pageX"], measured["pageY"]), (middle["x"] + box["x"], middle["y"] + box["y"]))
        in_window = screen.wait("measureInWindow")
        self.assertEqual((in_window["x"], in_window["y"]), (measured["pageX"], measured["pageY"]))
        # The logo is the bundle's asset, loaded beside it; the title was measured by its text.
        self.assertEqual(screen.wait("imageLoad"), {"kind": "imageLoad", "width": 48, "height": 48})
        title = screen.layout("title")
        self.assertGreater(title["width"], 100)
        self.assertGreater(title["height"], 28)
        self.assertEqual(title["x"], screen.layout("logo")["x"] + 48 + 16)
        # The list takes the rest of the screen below the field.
        field, listing = screen.layout("input"), screen.layout("list")
        self.assertEqual(listing["y"], field["y"] + field["height"] + 10)
        self.assertEqual(listing["y"] + listing["height"] + 10, HEIGHT)
        self.assertEqual(run.stop(), 0)


@unittest.skipUnless(all(shutil.which(t) for t in TOOLS), "needs " + ", ".join(TOOLS) + " (scripts/install-deps)")
class WindowScreenTest(RNScreenCase):
    @classmethod
    def setUpClass(cls):
        cls.xvfb, cls.display_env = start_display()

    @classmethod
    def tearDownClass(cls):
        stop_display(cls.xvfb)

    def x(self, *args):
        env = dict(os.environ, **self.display_env)
        return subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=60)

    def window(self):
        found = self.x("xdotool", "search", "--onlyvisible", "--name", "^Vexari$").stdout.split()
        if not found:
            return None
        info = self.x("xwininfo", "-id", found[0]).stdout
        field = {k.strip(): v.strip() for k, v in (l.split(":", 1) for l in info.splitlines() if ":" in l)}
        return (int(field["Absolute upper-left X"]), int(field["Absolute upper-left Y"]), int(field["Width"]),
                int(field["Height"]))

    def dismiss_dialogs(self):
        """Taps the cancel button of a dialog over the window: on a machine without a network
        (a test run in a network namespace of its own) the app warns of it with one."""
        # xdotool's --name pattern does not match this title (it is not ASCII), so the windows
        # are compared by the names xdotool reads.
        def titled(title):
            shown = self.x("xdotool", "search", "--onlyvisible", "--name", ".").stdout.split()
            return [w for w in shown if self.x("xdotool", "getwindowname", w).stdout.strip() == title]

        for title in ("网络连接失败",):
            found = titled(title)
            if not found:
                continue
            info = self.x("xwininfo", "-id", found[0]).stdout
            field = {k.strip(): v.strip() for k, v in (l.split(":", 1) for l in info.splitlines() if ":" in l)}
            x, y = int(field["Absolute upper-left X"]), int(field["Absolute upper-left Y"])
            w, h = int(field["Width"]), int(field["Height"])
            self.x("xdotool", "mousemove", str(x + w // 4), str(y + h - 34), "click", "1")
            self.assertTrue(poll(lambda: not titled(title), timeout=30))

    def shot(self, name="rn-ui-shot.png"):
        """The window's pixels, as rows of (r, g, b); a PNG of them stays in the build directory."""
        x, y, w, h = self.geometry
        rgb = os.path.join(self.home.root, "shot.rgb")
        done = self.x("import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "-depth", "8", f"rgb:{rgb}")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.x("convert", "-size", f"{w}x{h}", "-depth", "8", f"rgb:{rgb}", os.path.join(BUILD_DIR, name))
        with open(rgb, "rb") as f:
            data = f.read()
        return [[tuple(data[(r * w + c) * 3:(r * w + c) * 3 + 3]) for c in range(w)] for r in range(h)]

    @staticmethod
    def near(pixel, want, tolerance=40):
        return all(abs(a - b) <= tolerance for a, b in zip(pixel, want))

    def wait_pixel(self, point, want, timeout=30):
        seen = []

        def shown():
            self.dismiss_dialogs()  # the no-network dialog may come late on a loaded machine
            px = self.shot()[point[1]][point[0]]
            seen[:] = [px]
            return self.near(px, want)

        self.assertTrue(poll(shown, timeout=timeout), f"the pixel at {point} is {seen}, not {want}")

    def click(self, x, y):
        wx, wy, _, _ = self.geometry
        self.x("xdotool", "mousemove", str(wx + x), str(wy + y), "click", "1")

    def test_the_screen_draws_and_answers_the_mouse_and_the_keyboard(self):
        run, screen = self.start()
        self.assertTrue(poll(lambda: self.window() is not None, timeout=60), "no window titled Vexari")
        self.geometry = self.window()
        self.assertEqual(self.geometry[2:], (WIDTH, HEIGHT))
        screen.wait("imageLoad")
        middle, box, logo, title = (screen.layout(i) for i in ("middle", "box", "logo", "title"))
        button, field, listing = (screen.layout(i) for i in ("button", "input", "list"))

        # The row split as its flex values say (the image is drawn once it loaded).
        self.wait_pixel((int(middle["x"] + logo["x"] + 24), int(middle["y"] + logo["y"] + 30)), (0, 255, 255))
        pixels = self.shot()
        for x, colour in ((50, (255, 0, 0)), (98, (255, 0, 0)), (102, (0, 255, 0)), (298, (0, 255, 0)),
                          (302, (0, 0, 255)), (398, (0, 0, 255))):
            self.assertTrue(self.near(pixels[30][x], colour), f"at x={x}: {pixels[30][x]} is not {colour}")
        # The box: navy inside a black border, its corner rounded off to the white behind it.
        bx, by = int(middle["x"] + box["x"]), int(middle["y"] + box["y"])
        self.assertTrue(self.near(pixels[by + 40][bx + 40], (0, 0, 128)), pixels[by + 40][bx + 40])
        self.assertTrue(self.near(pixels[by + 40][bx + 1], (0, 0, 0)), pixels[by + 40][bx + 1])
        self.assertTrue(self.near(pixels[by + 2][bx + 2], (255, 255, 255)), pixels[by + 2][bx + 2])
        # The logo's own two colours, and text drawn within the title's frame.
        lx, ly = int(middle["x"] + logo["x"]), int(middle["y"] + logo["y"])
        self.assertTrue(self.near(pixels[ly + 2][lx + 24], (0, 128, 128)), pixels[ly + 2][lx + 24])
        tx, ty = int(middle["x"] + title["x"]), int(middle["y"] + title["y"])
        ink = [pixels[r][c] for r in range(ty, ty + int(title["height"])) for c in range(tx, tx + int(title["width"]))]
        self.assertGreater(sum(1 for p in ink if max(p) < 90), 40, "no dark text in the title's frame")
        self.assertGreater(sum(1 for p in ink if p[0] > 150 and p[1] < 80), 20, "no red text in the title's frame")

        # A click on the Pressable reaches onPress, and the re-render is drawn.
        centre = (int(button["x"] + button["width"] / 2), int(button["y"] + button["height"] / 2))
        self.assertTrue(self.near(pixels[centre[1]][int(button["x"]) + 5], (255, 165, 0)))
        self.click(*centre)
        screen.wait("press", where=lambda r: r["count"] == 1)
        self.wait_pixel((int(button["x"]) + 5, centre[1]), (255, 0, 255))

        # The wheel over the list scrolls it: onScroll fires and the first (yellow) row moves up.
        row0 = (int(listing["x"]) + 200, int(listing["y"]) + 20)
        self.assertTrue(self.near(self.shot()[row0[1]][row0[0]], (255, 255, 0)))
        wx, wy, _, _ = self.geometry
        self.x("xdotool", "mousemove", str(wx + row0[0]), str(wy + row0[1] + 40))
        for _ in range(3):
            self.x("xdotool", "click", "5")
        scrolled = screen.wait("scroll", where=lambda r: r["y"] > 0)
        self.assertGreater(scrolled["y"], 0)
        screen.wait("scrollEnd", where=lambda r: r["y"] > 0)
        self.assertTrue(poll(lambda: not self.near(self.shot()[row0[1]][row0[0]], (255, 255, 0)), timeout=30),
                        "the list did not move")

        # Typing into the field reaches onChange with the text and its count.
        self.click(int(field["x"] + field["width"] / 2), int(field["y"] + field["height"] / 2))
        screen.wait("focus")
        self.x("xdotool", "type", "--delay", "50", "hi")
        change = screen.wait("change", where=lambda r: r["text"] == "hi")
        self.assertEqual(change["eventCount"], 2)
        self.shot("rn-ui-screen.png")
        self.assertEqual(run.stop(), 0)


if __name__ == "__main__":
    unittest.main()
