"""What an installation of vexari must hold, and how to make and run one, shared by the
install, package and desktop-link tests: `cmake --install` into a staging root (DESTDIR), the
layout checked file by file with independent readers (plistlib, PNG headers, the desktop's
own validator, man), and the installed app run on its installed bundle."""
import glob
import gzip
import os
import plistlib
import re
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree

from vexari_harness import BUILD_DIR, SOURCE_DIR, Home, VexariRun

ICON_SIZES = (16, 24, 32, 48, 64, 128, 256, 512)
SETTINGS_FILE = "/etc/vexari/build-settings.conf"
BUILD_SETTINGS = ("VEXARI_IMAGE_KEY", "VEXARI_PROXY_KEY", "VEXARI_PROXY_ID")
# A desktop session's variables: the tests make their own desktop and must not reach the real one.
SESSION_VARIABLES = ("DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION",
                     "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID",
                     "DBUS_SESSION_BUS_ADDRESS", "BROWSER", "VEXARI_BUNDLE_DIR")


def project_version():
    """The version in the project's CMakeLists.txt."""
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(vexari VERSION ([0-9.]+)", f.read()).group(1)


def install(destdir, prefix="/usr"):
    """`cmake --install` of the build into `destdir`; answers the staged prefix."""
    env = dict(os.environ, DESTDIR=destdir)
    result = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], env=env, capture_output=True,
                            text=True, timeout=300)
    if result.returncode != 0:
        raise AssertionError("cmake --install failed:\n" + result.stdout + result.stderr)
    return destdir + prefix


def modules():
    """The file names of the modules this build made (the desktop window's, the player's):
    shared objects the app opens at run time, installed under <libexecdir>/vexari/."""
    return sorted(os.path.basename(p) for p in glob.glob(os.path.join(BUILD_DIR, "libvexari_*.so")))


def expected_files():
    """Path under the prefix -> mode, for every file an installation holds."""
    files = {
        "bin/vexari": 0o755,
        "bin/vexarictl": 0o755,
        "share/vexari/Info.plist": 0o644,
        "share/vexari/main.jsbundle": 0o644,
        "share/vexari/icons/wdn.png": 0o644,
        "share/applications/vexari.desktop": 0o644,
        "share/icons/hicolor/scalable/apps/vexari.svg": 0o644,
        "share/man/man1/vexari.1.gz": 0o644,
        "share/man/man1/vexarictl.1.gz": 0o644,
        "share/bash-completion/completions/vexarictl": 0o644,
        "share/doc/vexari/copyright": 0o644,
        "share/doc/vexari/changelog.gz": 0o644,
    }
    for size in ICON_SIZES:
        files[f"share/icons/hicolor/{size}x{size}/apps/vexari.png"] = 0o644
    return files


def tree_files(root):
    """Path under `root` -> mode, for every file (not directory) in it."""
    found = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            found[os.path.relpath(path, root)] = stat.S_IMODE(os.lstat(path).st_mode)
    return found


def png_size(path):
    with open(path, "rb") as f:
        header = f.read(24)
    assert header[:8] == b"\x89PNG\r\n\x1a\n" and header[12:16] == b"IHDR", path
    return struct.unpack(">II", header[16:24])


def desktop_entry(path):
    """The [Desktop Entry] group's keys, read as plain lines."""
    keys, group = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                keys[key] = value
    return keys


def check_layout(test, prefix_dir):
    """Asserts that `prefix_dir` holds exactly an installation, and that each file is what it
    must be."""
    files = tree_files(prefix_dir)
    for module in modules():
        # Each module, the app's own, beside its other private programs.
        lib = [p for p in files if p == "libexec/vexari/" + module]
        test.assertEqual(len(lib), 1, sorted(files))
        files.pop(lib[0])
    test.assertEqual(files, expected_files())
    share = os.path.join(prefix_dir, "share")

    with open(os.path.join(share, "vexari", "Info.plist"), "rb") as f:
        info = plistlib.load(f)
    test.assertEqual(info["CFBundleShortVersionString"], project_version())
    test.assertEqual(info["VexariBuildSettingsFile"], SETTINGS_FILE)
    test.assertEqual([k for k in info if k in BUILD_SETTINGS], [], "a build setting was packaged")
    # The demo app as Metro bundled it in the build.
    with open(os.path.join(share, "vexari", "main.jsbundle"), "rb") as installed, \
            open(os.path.join(BUILD_DIR, "main.jsbundle"), "rb") as built:
        test.assertEqual(installed.read(), built.read())

    for size in ICON_SIZES:
        test.assertEqual(png_size(os.path.join(share, f"icons/hicolor/{size}x{size}/apps/vexari.png")), (size, size))
    test.assertEqual(png_size(os.path.join(share, "vexari/icons/wdn.png")), (256, 256))
    root = xml.etree.ElementTree.parse(os.path.join(share, "icons/hicolor/scalable/apps/vexari.svg")).getroot()
    test.assertEqual(root.tag, "{http://www.w3.org/2000/svg}svg")

    entry = os.path.join(share, "applications", "vexari.desktop")
    validation = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
    test.assertEqual((validation.returncode, validation.stdout + validation.stderr), (0, ""))
    keys = desktop_entry(entry)
    test.assertEqual((keys["Exec"], keys["MimeType"], keys["Icon"], keys["Type"]),
                     ("vexari %u", "x-scheme-handler/vexari;", "vexari", "Application"))

    for program in ("vexari", "vexarictl"):
        page = os.path.join(share, "man", "man1", program + ".1.gz")
        with gzip.open(page, "rt", encoding="utf-8") as f:
            text = f.read()
        test.assertIn(f'.TH {program.upper()} "1"', text)
        test.assertIn(f"{program} {project_version()}", text)
        rendered = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page],
                                  capture_output=True, text=True, env=dict(os.environ, LC_ALL="C.UTF-8"))
        test.assertEqual((rendered.returncode, rendered.stderr), (0, ""), program)
    with gzip.open(os.path.join(share, "doc", "vexari", "changelog.gz"), "rt", encoding="utf-8") as f:
        test.assertTrue(f.readline().startswith(f"vexari ({project_version()}) "))


def installed_env(home):
    """The environment of an installed vexari in `home`: private XDG directories, no bundle
    override and no desktop session."""
    env = home.env()
    for name in SESSION_VARIABLES:
        env.pop(name, None)
    return env


def run_installed_demo(test, home, prefix_dir):
    """Runs `prefix_dir`/bin/vexari as installed: it must find the installed demo bundle by
    itself, run it, and end with 0 on SIGTERM."""
    app = VexariRun(home, None, program=os.path.join(prefix_dir, "bin", "vexari"), env=installed_env(home))
    try:
        test.assertTrue(app.wait_for("demo: launched with link").endswith("demo: launched with link null"))
        app.wait_for("demo: deciphered response")
        test.assertEqual(app.stop(signal.SIGTERM), 0, "\n".join(app.lines))
    finally:
        app.kill()
    test.assertFalse(any("bundle" in line and "cannot" in line for line in app.lines), "\n".join(app.lines))


class StagedInstallTest(unittest.TestCase):
    """Tests of one staging installation (`self.prefix`, made once for the class), each with
    a private home (`self.home`)."""

    @classmethod
    def setUpClass(cls):
        cls.stage = tempfile.mkdtemp(prefix="vexari-install-")
        cls.prefix = install(cls.stage)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.stage, ignore_errors=True)

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.remove)
