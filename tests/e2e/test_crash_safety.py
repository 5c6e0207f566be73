"""Files survive crashes: a protected image being deciphered in place (`vexarictl image`) and
the secure store being written are killed with SIGKILL at random moments, a few hundred times.
After every kill the path must hold the complete old content or the complete new content,
with its permissions: never nothing, never a part.

A kill that lands between the temporary file's creation and its rename leaves that temporary
file behind; the tests count those to show that the kills really hit the writing window.

VEXARI_CRASH_RUNS sets the number of kills per test (default 150)."""
import os
import random
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from test_envelope_bundle import seal
from vexari_harness import BUILD_DIR, Home

VEXARICTL = os.path.join(BUILD_DIR, "vexarictl")
STORE_WRITER = os.path.join(BUILD_DIR, "vexari_store_writer")
IMAGE_KEY = "crashtestimagekey0123456789abcde"  # 32 characters
RUNS = int(os.environ.get("VEXARI_CRASH_RUNS", "150"))
BUDGET_SECONDS = 300  # per test; the loop stops early (and says so) rather than run on


class Outcomes:
    def __init__(self, name):
        self.name = name
        self.counts = {"old": 0, "new": 0, "finished": 0, "mid-write": 0}

    def report(self, runs, seconds):
        print(f"\n{self.name}: {runs} kills in {seconds:.1f}s: " +
              ", ".join(f"{k} {v}" for k, v in self.counts.items()) + "; lost: nothing", file=sys.stderr)


def kill_at_random(argv, env, span):
    """Starts argv, kills it with SIGKILL after a random delay in [0, span); answers whether
    it had already finished (and its status) by then."""
    delay = random.uniform(0, span)
    process = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        _, err = process.communicate(timeout=delay)
        return True, process.returncode, err
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate(timeout=60)
        return False, None, b""


def timed_run(test, argv, env):
    started = time.monotonic()
    done = subprocess.run(argv, env=env, capture_output=True, timeout=120)
    test.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
    return time.monotonic() - started


class CrashSafetyTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.env = self.home.env()
        self.seed = random.randrange(1 << 32)
        random.seed(self.seed)

    def tearDown(self):
        self.home.remove()

    def leftovers(self, directory, keep):
        """Temporary files left beside `keep` by a killed writer, removed after counting."""
        found = [n for n in os.listdir(directory) if n != keep]
        for name in found:
            self.assertTrue(name.startswith("." + keep + "."), f"unexpected file {name} in {directory}")
            os.unlink(os.path.join(directory, name))
        return len(found)

    def test_image_replaced_in_place_is_old_or_new_after_sigkill(self):
        directory = tempfile.mkdtemp(dir=self.home.root)
        path = os.path.join(directory, "poster.jpg")
        new = os.urandom(2 * 1024 * 1024)
        old = seal(IMAGE_KEY, new).encode()
        env = dict(self.env, VEXARI_IMAGE_KEY=IMAGE_KEY)
        argv = [VEXARICTL, "image", path]

        def restore():
            with open(path, "wb") as f:
                f.write(old)
            os.chmod(path, 0o640)

        restore()
        span = timed_run(self, argv, env)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), new, "an undisturbed run must leave the deciphered image")

        outcomes = Outcomes(f"vexarictl image (seed {self.seed})")
        started = time.monotonic()
        runs = 0
        while runs < RUNS and time.monotonic() - started < BUDGET_SECONDS:
            restore()
            finished, status, err = kill_at_random(argv, env, span * 1.1)
            runs += 1
            if finished:
                self.assertEqual(status, 0, err.decode(errors="replace"))
                outcomes.counts["finished"] += 1
            outcomes.counts["mid-write"] += self.leftovers(directory, "poster.jpg")
            self.assertTrue(os.path.isfile(path), f"run {runs}: the image is gone")
            with open(path, "rb") as f:
                content = f.read()
            self.assertIn(content, (old, new), f"run {runs}: the image holds {len(content)} bytes, "
                          f"neither the old {len(old)} nor the new {len(new)}")
            outcomes.counts["old" if content == old else "new"] += 1
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o640, f"run {runs}: permissions changed")
        outcomes.report(runs, time.monotonic() - started)
        self.assertGreaterEqual(runs, min(RUNS, 50))
        self.assertGreater(outcomes.counts["mid-write"], 0, "no kill landed while the replacement was being written")

    def test_secure_store_item_is_old_or_new_after_sigkill(self):
        service, account = "com.qmt.vexari.crash", "udid"
        values = [bytes([i]) * 60 * 1024 for i in (0x41, 0x42)]  # two complete values under the size cap
        value_files = []
        for i, value in enumerate(values):
            value_files.append(os.path.join(self.home.root, f"value{i}"))
            with open(value_files[-1], "wb") as f:
                f.write(value)
        store = os.path.join(self.home.root, "data", "com.qmt.vexari.keychain")
        item = service.encode().hex() + "." + account.encode().hex() + ".item"
        timed_run(self, [STORE_WRITER, service, account, "1", value_files[0]], self.env)
        # Each writer replaces the item back and forth many times, so most kills land inside
        # a replacement.
        argv = [STORE_WRITER, service, account, "20", value_files[1], value_files[0]]
        span = timed_run(self, argv, self.env)

        outcomes = Outcomes(f"secure store (seed {self.seed})")
        started = time.monotonic()
        runs = 0
        while runs < RUNS and time.monotonic() - started < BUDGET_SECONDS:
            finished, status, err = kill_at_random(argv, self.env, span)
            runs += 1
            if finished:
                self.assertEqual(status, 0, err.decode(errors="replace"))
                outcomes.counts["finished"] += 1
            outcomes.counts["mid-write"] += self.leftovers(store, item)
            path = os.path.join(store, item)
            self.assertTrue(os.path.isfile(path), f"run {runs}: the item is gone")
            with open(path, "rb") as f:
                content = f.read()
            self.assertIn(content, values, f"run {runs}: the item holds {len(content)} bytes of neither value")
            outcomes.counts["old" if content == values[0] else "new"] += 1
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, f"run {runs}: permissions changed")
        outcomes.report(runs, time.monotonic() - started)
        self.assertGreaterEqual(runs, min(RUNS, 50))
        self.assertGreater(outcomes.counts["mid-write"], 0, "no kill landed while the replacement was being written")


if __name__ == "__main__":
    unittest.main()
