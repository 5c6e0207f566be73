"""The real vexari executable end to end: bundle, native modules, links, signals, a
process without network, versions, and bundles that cannot be loaded."""
import json
import os
import shutil
import signal
import socket
import subprocess
import unittest

from install_kit import project_version
from vexari_harness import BUILD_DIR, SOURCE_DIR, VEXARI, Home, VexariRun, app_env

BUNDLE = os.path.join(SOURCE_DIR, "tests", "e2e", "bundles", "host_e2e.js")


def no_network_wrapper():
    """A command prefix that runs a program in a network namespace of its own (only loopback,
    down), or None when this machine refuses both forms."""
    for wrapper in (["unshare", "--net"], ["unshare", "--user", "--map-root-user", "--net"]):
        try:
            if subprocess.run(wrapper + ["true"], capture_output=True, timeout=30).returncode == 0:
                return wrapper
        except (OSError, subprocess.TimeoutExpired):
            pass
    return None


def host_has_network():
    """What the app's network watcher will find here: an internet socket can be opened and
    some interface other than loopback exists (up or down)."""
    try:
        socket.socket(socket.AF_INET, socket.SOCK_DGRAM).close()
    except PermissionError:
        return False
    for _, name in socket.if_nameindex():
        with open(f"/sys/class/net/{name}/flags") as flags:
            if not int(flags.read(), 16) & 0x8:  # IFF_LOOPBACK
                return True
    return False


class VexariProcessTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.runs = []

    def tearDown(self):
        for run in self.runs:
            run.kill()
        self.home.remove()

    def start(self, *args, wrapper=()):
        run = VexariRun(self.home, BUNDLE, args=args, wrapper=wrapper)
        self.runs.append(run)
        return run

    def test_bundle_modules_links_and_sigterm(self):
        app = self.start()
        app.wait_for("E2E ready")
        self.assertTrue(app.wait_for("E2E constants").endswith("E2E constants self agent"))
        self.assertTrue(app.wait_for("E2E callback").endswith(
            'E2E callback [null,{"result":"success","state":"init","data":["初始化成功"]}]'))
        self.assertTrue(app.wait_for("E2E promise").endswith("E2E promise data,sign,timestamp"))
        self.assertTrue(app.wait_for("E2E initial").endswith("E2E initial null"))

        # A second start hands its link to the running one and ends at once with 0.
        second = self.home.run_cli("vexari://handoff?x=1&y=%C3%A9")
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIn("already running", second.stderr)
        self.assertTrue(app.wait_for("E2E link").endswith("E2E link vexari://handoff?x=1&y=%C3%A9"))

        # The network line appears exactly when this machine has no network to offer.
        if not host_has_network():
            app.wait_for("网络权限被关闭")
        self.assertEqual(app.stop(signal.SIGTERM), 0, "\n".join(app.lines))
        self.assertEqual(sum("网络权限被关闭" in line for line in app.lines), 0 if host_has_network() else 1)
        self.assertFalse(any("ERROR: AddressSanitizer" in line or "runtime error" in line for line in app.lines))

    def test_launch_link_and_ctrl_c(self):
        app = self.start("vexari://launch/path?q=1")
        self.assertTrue(app.wait_for("E2E initial").endswith("E2E initial vexari://launch/path?q=1"))
        self.assertEqual(app.stop(signal.SIGINT), 0, "\n".join(app.lines))

    def test_arguments_that_are_not_a_link_are_refused(self):
        for args in (["not a link"], ["vexari://a", "vexari://b"]):
            result = self.home.run_cli(*args)
            self.assertEqual(result.returncode, 2, args)
            self.assertIn("usage: vexari [--headless] [URL]", result.stderr)
        help_run = self.home.run_cli("--help")
        self.assertEqual(help_run.returncode, 0)
        self.assertIn("usage: vexari [--headless] [URL]", help_run.stdout)

    def test_version_and_help_answer_and_other_options_are_still_not_links(self):
        version = project_version()
        for program in ("vexari", "vexarictl"):
            result = subprocess.run([os.path.join(BUILD_DIR, program), "--version"], env=self.home.env(),
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual((result.returncode, result.stdout), (0, f"{program} {version}\n"), program)
        self.assertIn("vexari --version | --help", self.home.run_cli("--help").stdout)
        for args in (["-v"], ["--versions"], ["--version", "vexari://a"]):
            result = self.home.run_cli(*args)
            self.assertEqual(result.returncode, 2, args)
            self.assertIn("usage: vexari [--headless] [URL]", result.stderr)

    def test_a_bundle_that_cannot_be_loaded_ends_vexari_with_status_1(self):
        bundle = os.path.join(self.home.root, "bundle", "main.jsbundle")  # where app_env puts it
        with socket.socket() as closed:  # a port nothing listens on
            closed.bind(("127.0.0.1", 0))
            port = closed.getsockname()[1]
        settings = os.path.join(self.home.root, "config", "vexari", "settings.json")

        def missing():
            os.remove(bundle)

        def a_directory():
            os.remove(bundle)
            os.mkdir(bundle)

        def a_server_that_does_not_answer():
            os.makedirs(os.path.dirname(settings), mode=0o700)
            with open(os.open(settings, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
                f.write(json.dumps({"jsLocation": f"127.0.0.1:{port}"}))

        for spoil, logged in ((missing, f"cannot read the script bundle {bundle} (cannot open it: No such file"),
                              (a_directory, f"cannot read the script bundle {bundle} (it is a directory)"),
                              (a_server_that_does_not_answer,
                               f"cannot load the script bundle from http://127.0.0.1:{port}/index.bundle?")):
            with self.subTest(spoil.__name__):
                for made in ("bundle", "config"):
                    shutil.rmtree(os.path.join(self.home.root, made), ignore_errors=True)
                env = app_env(self.home, BUNDLE)
                spoil()
                result = subprocess.run([VEXARI], env=env, capture_output=True, text=True, timeout=120)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(logged, result.stderr)
                self.assertNotIn("E2E", result.stderr)

    def test_a_log_reader_that_goes_away_does_not_end_the_app(self):
        # `vexari 2>&1 | head -1`: the reader takes one line and closes the pipe.
        app = subprocess.Popen([VEXARI], env=app_env(self.home, BUNDLE), stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
        try:
            self.assertTrue(app.stdout.readline())
            app.stdout.close()
            # Each hand-over makes the app log a line into the closed pipe; the second one is
            # only answered if the app outlived the first.
            for link in ("vexari://first", "vexari://second"):
                self.assertIsNone(app.poll(), "the app ended once its log reader went away")
                handed = self.home.run_cli(link, timeout=20)
                self.assertEqual(handed.returncode, 0, handed.stderr)
                self.assertIn("already running", handed.stderr)
            app.send_signal(signal.SIGTERM)
            self.assertEqual(app.wait(timeout=30), 0)
        finally:
            if app.poll() is None:
                app.kill()
                app.wait()

    def test_without_network_the_log_line_and_the_alert_appear(self):
        wrapper = no_network_wrapper()
        if wrapper is None:
            # CI runs as root, where this always works: there a refusal is a broken set-up,
            # not a reason to pass without testing.
            if os.environ.get("CI"):
                self.fail("unshare --net is refused, so the no-network path cannot be tested; "
                          "run as root or allow unprivileged user namespaces")
            self.skipTest("unshare --net is not permitted here")
        app = self.start(wrapper=wrapper)
        self.assertTrue(app.wait_for("网络权限被关闭").endswith("] 网络权限被关闭"))
        app.wait_for("+-- alert")
        self.assertEqual(app.wait_for("| title:"), "| title:   网络连接失败")
        self.assertEqual(app.wait_for("| message:"), "| message: 检测到网络权限可能未开启，您可以在“设置”中检查蜂窝移动网络")
        self.assertEqual(app.wait_for("| buttons:"), "| buttons: [取消 (cancel)] [设置]")
        app.wait_for("E2E ready")
        self.assertEqual(app.stop(signal.SIGTERM), 0, "\n".join(app.lines))
        self.assertEqual(sum("网络权限被关闭" in line for line in app.lines), 1)


if __name__ == "__main__":
    unittest.main()
