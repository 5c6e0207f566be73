"""`cmake --install` into a staging root: the GNU layout, the programs run from there on the
installed bundle, and vexarictl's bash completion in step with its own help."""
import os
import re
import subprocess
import tempfile
import unittest

from install_kit import StagedInstallTest, check_layout, project_version, run_installed_demo


class InstallTest(StagedInstallTest):
    def test_the_layout_is_what_the_gnu_directories_ask(self):
        check_layout(self, self.prefix)

    def test_the_installed_programs_run_on_the_installed_bundle(self):
        for program in ("vexari", "vexarictl"):
            result = subprocess.run([os.path.join(self.prefix, "bin", program), "--version"], capture_output=True,
                                    text=True, timeout=60, env=self.home.env())
            self.assertEqual((result.returncode, result.stdout), (0, f"{program} {project_version()}\n"), program)
        run_installed_demo(self, self.home, self.prefix)

    def test_bash_completion_offers_what_vexarictl_takes(self):
        completion = os.path.join(self.prefix, "share", "bash-completion", "completions", "vexarictl")
        vexarictl = os.path.join(self.prefix, "bin", "vexarictl")

        def complete(*words):
            script = (f"source '{completion}'; COMP_WORDS=(vexarictl {' '.join(words)}); "
                      f"COMP_CWORD={len(words)}; _vexarictl; printf '%s\\n' \"${{COMPREPLY[@]}}\"")
            result = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=60)
            self.assertEqual(result.stderr, "")
            return sorted(line for line in result.stdout.splitlines() if line)

        def help_options(*verb):
            text = subprocess.run([vexarictl, *verb, "--help"], capture_output=True, text=True, timeout=60).stdout
            return sorted({o for line in text.splitlines() if line.startswith("  -")
                           for o in re.findall(r"--?[a-z][a-z-]*", line.split("  ")[1])})

        top = subprocess.run([vexarictl, "--help"], capture_output=True, text=True, timeout=60).stdout
        verbs = re.findall(r"^  ([a-z-]+) +\S", top.split("Subcommands:")[1], re.M)
        self.assertEqual(complete(""), sorted(verbs))
        self.assertEqual(complete("-"), help_options())
        for verb in verbs:
            self.assertEqual(complete(verb, "-"), help_options(verb), verb)
        # Files where an option or the verb reads one, nothing where a secret is typed.
        with tempfile.TemporaryDirectory() as d:
            open(os.path.join(d, "key.txt"), "w").close()
            self.assertEqual(complete("sign", "--key-file", os.path.join(d, "k")), [os.path.join(d, "key.txt")])
            self.assertEqual(complete("image", os.path.join(d, "k")), [os.path.join(d, "key.txt")])
        self.assertEqual(complete("seal", "--key", ""), [])


if __name__ == "__main__":
    unittest.main()
