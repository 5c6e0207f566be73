"""The leak checker sees our own code inside main-queue tasks: a program that loses memory in
a task dispatched by GLib (DispatchQueue::main(), g_idle_add) fails with the sanitizer's status
and a report naming our function, under the suppressions every test runs with; the same
program without the leak ends with 0."""
import os
import subprocess
import sys
import unittest

PROBE = sys.argv.pop(1) if len(sys.argv) > 1 else None
SANITIZER_STATUS = 86  # cmake/VexariTesting.cmake


class MainQueueLeakTest(unittest.TestCase):
    def run_probe(self, mode):
        self.assertIsNotNone(PROBE, "usage: leak_is_reported.py <main_queue_leak>")
        self.assertIn("suppressions=", os.environ.get("LSAN_OPTIONS", ""), "not run with the tests' options")
        return subprocess.run([PROBE, mode], capture_output=True, text=True, timeout=120)

    def test_a_task_that_frees_what_it_allocates_passes(self):
        done = self.run_probe("none")
        self.assertEqual((done.returncode, done.stdout), (0, "task ran: yes\n"), done.stderr[-3000:])
        self.assertNotIn("LeakSanitizer", done.stderr)

    def test_a_leak_in_a_main_queue_task_fails_the_program(self):
        for mode in ("dispatch", "idle"):
            with self.subTest(mode):
                done = self.run_probe(mode)
                self.assertEqual(done.stdout, "task ran: yes\n", done.stderr[-3000:])
                self.assertEqual(done.returncode, SANITIZER_STATUS, done.stderr[-3000:])
                self.assertIn("ERROR: LeakSanitizer: detected memory leaks", done.stderr)
                self.assertIn("Direct leak of 256 byte(s) in 1 object(s)", done.stderr)
                self.assertIn("loseMemoryInMainQueueTask", done.stderr)


if __name__ == "__main__":
    unittest.main()
