"""The Debian package made by CPack from this build: its control fields and file list, the
app run from the package unpacked into a throwaway root, and lintian's verdict."""
import os
import shutil
import subprocess
import tempfile
import unittest

from install_kit import check_layout, expected_files, modules, project_version, run_installed_demo
from vexari_harness import BUILD_DIR, Home


def run(*argv, **kwargs):
    result = subprocess.run(list(argv), capture_output=True, text=True, timeout=600, **kwargs)
    if result.returncode != 0:
        raise AssertionError(f"{argv[0]} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    return result.stdout


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vexari-package-")
        run("cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", cls.work)
        arch = run("dpkg", "--print-architecture").strip()
        cls.deb = os.path.join(cls.work, f"vexari_{project_version()}_{arch}.deb")
        cls.arch = arch

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def field(self, name):
        return run("dpkg-deb", "--field", self.deb, name).strip()

    def test_control_fields(self):
        self.assertEqual((self.field("Package"), self.field("Version"), self.field("Architecture")),
                         ("vexari", project_version(), self.arch))
        self.assertEqual((self.field("Section"), self.field("Priority")), ("video", "optional"))
        self.assertRegex(self.field("Maintainer"), r"^[^<>]+ <[^@<>\s]+@[^@<>\s]+>$")
        # Computed from the libraries the programs link, each with a minimum version where the
        # library's symbols file gives one.
        depends = {d.split(" (")[0].strip(): d for d in self.field("Depends").split(",")}
        for library in ("libc6", "libstdc++6", "libjavascriptcoregtk-4.1-0", "libcurl4", "libplist3", "libssl3",
                        "libglib2.0-0"):
            self.assertIn(library, depends)
        self.assertTrue(any(name.startswith("libavformat") for name in depends), depends)
        self.assertRegex(depends["libc6"], r"libc6 \(>= [0-9.]+\)")
        recommends = [r.strip() for r in self.field("Recommends").split(",")]
        self.assertIn("desktop-file-utils", recommends)  # its trigger registers the link handler
        self.assertIn("xdg-utils", recommends)  # updateApp opens links with xdg-open
        self.assertIn("fonts-wqy-microhei | fonts-noto-cjk", recommends)  # the alerts' Chinese texts
        description = self.field("Description").splitlines()
        self.assertTrue(description[0] and len(description) > 1)
        self.assertTrue(all(len(line) <= 80 for line in description), description)

    def test_file_list_is_the_installation_under_usr(self):
        listed = run("dpkg-deb", "--contents", self.deb).splitlines()
        files = {}
        for line in listed:
            mode, owner, _, _, _, path = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            if mode.startswith("d"):
                self.assertEqual(mode, "drwxr-xr-x", line)
            else:
                files[path.removeprefix("./usr/")] = mode
        expected = {path: "-rwxr-xr-x" if perms == 0o755 else "-rw-r--r--"
                    for path, perms in expected_files().items()}
        # The modules are checked in the unpacked tree.
        files = {p: m for p, m in files.items() if not any(p.endswith("/vexari/" + name) for name in modules())}
        self.assertEqual(files, expected)

    def test_the_app_runs_from_the_unpacked_package(self):
        root = tempfile.mkdtemp(prefix="root-", dir=self.work)
        run("dpkg", "-x", self.deb, root)
        check_layout(self, os.path.join(root, "usr"))
        home = Home()
        self.addCleanup(home.remove)
        version = run(os.path.join(root, "usr", "bin", "vexari"), "--version", env=home.env())
        self.assertEqual(version, f"vexari {project_version()}\n")
        run_installed_demo(self, home, os.path.join(root, "usr"))

    def test_lintian_finds_nothing_to_warn_about(self):
        if shutil.which("lintian") is None:
            if os.environ.get("CI"):
                self.fail("lintian is not installed; scripts/install-deps installs it")
            self.skipTest("lintian is not installed")
        # Errors and warnings only (the default); pedantic and informational tags are listed,
        # with the reasons they stand, in the README.
        result = subprocess.run(["lintian", "--fail-on", "error,warning", self.deb], capture_output=True, text=True,
                                timeout=600)
        tags = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual((result.returncode, tags), (0, []), result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
