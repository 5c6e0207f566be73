"""A bundle that throws, rejects, recurses without end and calls native modules with hostile
arguments leaves the real vexari serving: after each step another module call still answers,
and the step's own log line says what went wrong."""
import os
import signal
import unittest

from vexari_harness import SOURCE_DIR, Home, VexariRun

BUNDLE = os.path.join(SOURCE_DIR, "tests", "e2e", "bundles", "hostile_e2e.js")
NESTED = "is a structure nested too deeply to pass to native code"
CYCLIC = "is a cyclic structure cannot be passed to native code"

# Each step of the bundle, in its order, with the line the process must log during it.
STEPS = [
    ("throw", "uncaught JavaScript error: Error: hostile throw (at "),
    ("reject", "unhandled promise rejection: Error: hostile rejection (at "),
    ("asyncThrow", "unhandled promise rejection: RangeError: hostile async throw (at "),
    ("recursion", "uncaught JavaScript error: RangeError: Maximum call stack size exceeded."),
    ("recursionIntoNative", "uncaught JavaScript error: RangeError: Maximum call stack size exceeded."),
    ("hugeText", "HOSTILE hugeText answered 33554486"),  # 16 MiB of text sealed: IV + 16 MiB, in hex, plus quotes
    ("hugeHex", "unhandled promise rejection: Error: 没有解密事件"),
    ("deepNesting", "TypeError: CryptoDataModule.iOSEncryptWithPromise: argument 1 " + NESTED),
    ("deepJSON", "TypeError: CryptoDataModule.iOSEncryptWithPromise: argument 1 " + NESTED),
    ("notANumber", "unhandled promise rejection: Error: 没有加密事件"),
    ("cyclicMap", "TypeError: CryptoDataModule.iOSEncryptWithPromise: argument 1 " + CYCLIC),
    ("cyclicArray", "TypeError: CryptoDataModule.iOSEncryptWith: argument 1 " + CYCLIC),
    ("throwingGetter", 'argument 1 is reading property "boom" threw: Error: hostile getter'),
    ("throwingKeys", "argument 1 is its keys could not be read"),
    ("sparseArray", "argument 1 is a structure with more than 1048576 values to pass to native code"),
    ("wrongTypes", "TypeError: CryptoDataModule.iOSDecryptWith expects a callback function as its last argument"),
    ("symbolAndBigInt", "argument 1 is a symbol cannot be passed to native code"),
    ("functionArgument", "TypeError: CryptoDataModule.initKeys: argument 1 is a function cannot be passed to native code"),
]


class HostileBundleTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.run_ = None

    def tearDown(self):
        if self.run_:
            self.run_.kill()
        self.home.remove()

    def test_every_misbehaviour_is_logged_and_the_app_keeps_serving(self):
        self.run_ = VexariRun(self.home, BUNDLE)
        self.run_.wait_for("HOSTILE done", timeout=300)
        lines = self.run_.lines
        marks = [i for i, line in enumerate(lines) if "HOSTILE step " in line] + [len(lines)]
        steps = [lines[i].split("HOSTILE step ", 1)[1] for i in marks[:-1]]
        self.assertEqual(steps, [name for name, _ in STEPS])
        for (name, expected), begin, end in zip(STEPS, marks, marks[1:]):
            window = lines[begin:end]
            with self.subTest(step=name):
                self.assertTrue(any(expected in line for line in window),
                                f"no line with {expected!r} during {name}:\n" + "\n".join(l[:300] for l in window))
                self.assertTrue(any(line.endswith(f"HOSTILE alive {name}") for line in window),
                                f"no module answered after {name}")
        self.assertEqual(self.run_.stop(signal.SIGTERM), 0)
        self.assertFalse(any("AddressSanitizer" in line or "runtime error" in line for line in self.run_.lines))


if __name__ == "__main__":
    unittest.main()
