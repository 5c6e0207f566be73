"""vexari: links through the desktop's own openers, gio and xdg-open, in a private XDG
environment: with the packaged entry installed (and registered as the desktop-file-utils
trigger does on install), with only the entry vexari writes for its user, and with both."""
import ctypes
import os
import re
import shutil
import signal
import subprocess
import unittest

from install_kit import StagedInstallTest, installed_env
from vexari_harness import SOURCE_DIR, VexariRun, poll

LINKS_BUNDLE = os.path.join(SOURCE_DIR, "tests", "e2e", "bundles", "links_e2e.js")
PR_SET_CHILD_SUBREAPER = 36


class DesktopLinksTest(StagedInstallTest):
    @classmethod
    def setUpClass(cls):
        # A vexari that an opener starts outlives the opener; as their subreaper this test
        # can still wait for it and read its exit status.
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")
        super().setUpClass()
        # What desktop-file-utils' trigger runs when a package installs an entry.
        subprocess.run(["update-desktop-database", "-q", os.path.join(cls.prefix, "share", "applications")],
                       check=True, timeout=60)

    def setUp(self):
        super().setUp()
        self.runs = []
        self.addCleanup(lambda: [run.kill() for run in self.runs])
        self.no_entries = os.path.join(self.home.root, "no-entries")
        os.mkdir(self.no_entries)

    def env(self, packaged=True):
        """The desktop of this test: its own data, config and runtime directories, the
        installed programs first on PATH, and the packaged entry's folder as the only
        system data folder (or none)."""
        env = installed_env(self.home)
        env.update({
            "XDG_DATA_DIRS": os.path.join(self.prefix, "share") if packaged else self.no_entries,
            "XDG_CONFIG_DIRS": self.no_entries,
            "PATH": os.path.join(self.prefix, "bin") + os.pathsep + os.environ["PATH"],
        })
        return env

    def start(self, program, args, env):
        run = VexariRun(self.home, None, program=program, args=args, env=env)
        self.runs.append(run)
        return run

    def opener_argv(self, opener, link, env):
        """The command line and environment with which `opener` opens `link`."""
        if opener == "xdg-open":
            # Without a display xdg-open looks only for a text browser; any display name makes
            # it ask the desktop's handler for the scheme, as in a session. Nothing draws.
            return ["xdg-open", link], dict(env, WAYLAND_DISPLAY="vexari-test-no-display")
        return ["gio", "open", link], env

    def open_link(self, opener, link, env):
        argv, env = self.opener_argv(opener, link, env)
        result = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, f"{opener} {link}: {result.stdout}{result.stderr}")

    def stop_started(self, run, line):
        """Ends the vexari that an opener started (its pid is in its log line's prefix) and
        answers its exit status: read by this test as its subreaper when the opener has gone
        (gio), or the opener's own, which is vexari's, when the opener waits for it
        (xdg-open)."""
        pid = int(re.search(r" vexari\[(\d+):", line).group(1))
        os.kill(pid, signal.SIGTERM)
        opener_status = run.process.wait(timeout=60)
        try:
            _, status = os.waitpid(pid, 0)
        except ChildProcessError:  # the opener waited for it
            return opener_status
        self.assertEqual(opener_status, 0)
        return os.waitstatus_to_exitcode(status)

    def test_an_opener_starts_vexari_and_both_hand_links_to_the_running_one(self):
        env = self.env()
        for starter in ("gio", "xdg-open"):
            with self.subTest(starter=starter):
                # None runs: the opener starts the installed vexari with the link, from the
                # packaged entry (gio leaves it running; xdg-open waits for it).
                argv, starter_env = self.opener_argv(starter, f"vexari://start?by={starter}", env)
                opened = self.start(argv[0], argv[1:], starter_env)
                line = opened.wait_for("demo: launched with link")
                self.assertTrue(line.endswith(f"demo: launched with link vexari://start?by={starter}"), line)
                for opener in ("gio", "xdg-open"):
                    link = f"vexari://running?by={starter}&from={opener}"
                    self.open_link(opener, link, env)
                    self.assertTrue(opened.wait_for(f"demo: link received {link}").endswith(link))
                self.assertEqual(self.stop_started(opened, line), 0, "\n".join(opened.lines))

    def test_the_users_own_entry_keeps_links_reaching_vexari(self):
        # The entry vexari writes when it switches its icon registers the handler for the
        # user's folder, alone or shadowing the packaged entry of the same name.
        for packaged in (False, True):
            with self.subTest(packaged=packaged):
                home_entries = os.path.join(self.home.root, "data", "applications")
                shutil.rmtree(home_entries, ignore_errors=True)
                env = self.env(packaged)
                bundle = os.path.join(self.home.root, "bundle")
                shutil.rmtree(bundle, ignore_errors=True)
                shutil.copytree(os.path.join(self.prefix, "share", "vexari"), bundle)
                with open(os.path.join(bundle, "main.jsbundle"), "w", encoding="utf-8") as f, \
                        open(LINKS_BUNDLE, encoding="utf-8") as script:
                    f.write("globalThis.LINKS_WRITE_ENTRY = true;\n" + script.read())
                app = self.start(os.path.join(self.prefix, "bin", "vexari"), [], dict(env, VEXARI_BUNDLE_DIR=bundle))
                app.wait_for("LINKS ready")
                cache = os.path.join(home_entries, "mimeinfo.cache")
                self.assertTrue(poll(lambda: os.path.exists(cache)), "\n".join(app.lines))
                for opener in ("gio", "xdg-open"):
                    link = f"vexari://user-entry?packaged={int(packaged)}&from={opener}"
                    self.open_link(opener, link, env)
                    self.assertTrue(app.wait_for(f"LINKS received {link}").endswith(link))
                self.assertEqual(app.stop(signal.SIGTERM), 0, "\n".join(app.lines))


if __name__ == "__main__":
    unittest.main()
