"""CryptoDataModule through the real vexari and a script bundle, checked with Python's
hashlib and cryptography, independently of our own code."""
import hashlib
import json
import os
import secrets
import signal
import sys
import tempfile
import unittest

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms

try:
    # Where CFB lives since cryptography 43; its old place warns from 47 on and goes in 49.
    from cryptography.hazmat.decrepit.ciphers.modes import CFB
except ImportError:
    from cryptography.hazmat.primitives.ciphers.modes import CFB

from vexari_harness import SOURCE_DIR, Home, VexariRun

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "envelope"))
from crosscheck import derive as derived_key  # noqa: E402  the one Python key derivation

BUNDLE = os.path.join(SOURCE_DIR, "tests", "e2e", "bundles", "envelope_e2e.js")
ENCRYPT_KEY = "k3y-for-e2e-0123"          # 16 characters: AES-128
APP_KEY = "signing-secret-of-the-e2e-test"
IMAGE_KEY = "e2eimagekey0123456789abcdefghijk"  # 32 characters: AES-256
FAILURE = {"isError": True, "code": "error-ios-iOSDecryptWith", "message": "没有解密事件", "domain": "sadsa",
           "nativeCode": 1, "userInfo": {"a": "asd"}}


def seal(key_text, plaintext, iv=None):
    iv = iv or "".join(secrets.choice("0123456789ABCDEF") for _ in range(16)).encode()
    encryptor = Cipher(algorithms.AES(derived_key(key_text)), CFB(iv)).encryptor()
    return (iv + encryptor.update(plaintext) + encryptor.finalize()).hex().upper()


def open_envelope(key_text, envelope):
    raw = bytes.fromhex(envelope)
    decryptor = Cipher(algorithms.AES(derived_key(key_text)), CFB(raw[:16])).decryptor()
    return decryptor.update(raw[16:]) + decryptor.finalize()


class EnvelopeBundleTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.dir = tempfile.mkdtemp(dir=self.home.root)
        self.run_ = None

    def tearDown(self):
        if self.run_:
            self.run_.kill()
        self.home.remove()

    def test_every_method_from_a_script(self):
        request = {"user": "张三", "n": 1, "f": 1.5, "ok": True, "none": None, "list": [1, "a"], "map": {"k": "v"}}
        response_text = '{"code":0,"msg":"你好 😀"}'
        response = seal(ENCRYPT_KEY, response_text.encode())
        # Under the wrong key the bytes must not be UTF-8, which is how a wrong key shows.
        while True:
            wrong = seal("another-key-0123", os.urandom(48))
            try:
                open_envelope(ENCRYPT_KEY, wrong).decode("utf-8")
            except UnicodeDecodeError:
                break
        image_bytes = bytes(range(256)) + os.urandom(1000)
        image_path = os.path.join(self.dir, "photo.jpg")
        with open(image_path, "w") as f:
            f.write(seal(IMAGE_KEY, image_bytes))

        config = {"encryptKey": ENCRYPT_KEY, "appKey": APP_KEY, "request": request, "response": response,
                  "wrongKeyResponse": wrong, "imagePath": image_path,
                  "missingImagePath": os.path.join(self.dir, "missing.jpg")}
        script = os.path.join(self.dir, "bundle.js")
        with open(script, "w") as out, open(BUNDLE) as body:
            out.write("globalThis.E2E = " + json.dumps(config) + ";\n" + body.read())

        self.run_ = VexariRun(self.home, script, extra_env={"VEXARI_IMAGE_KEY": IMAGE_KEY})
        self.run_.wait_for("ENV done", timeout=60)

        def step(name):
            line = self.run_.wait_for(f"ENV {name} ")
            return json.loads(line.split(f"ENV {name} ", 1)[1])

        self.assertEqual(step("init"), [None, {"result": "success", "state": "init", "data": ["初始化成功"]}])

        def check_signed(signed, params):
            self.assertEqual(sorted(signed), ["data", "sign", "timestamp"])
            self.assertRegex(signed["timestamp"], r"^\d+$")
            # The secret is the script's second key, the cipher key its first: the crossed order.
            digest = hashlib.sha256(f"data={signed['data']}&timestamp={signed['timestamp']}{APP_KEY}".encode())
            self.assertEqual(signed["sign"], hashlib.md5(digest.hexdigest().encode()).hexdigest())
            self.assertEqual(signed["data"], signed["data"].upper())
            self.assertEqual(json.loads(open_envelope(ENCRYPT_KEY, signed["data"]).decode()), params)

        encrypted = step("encrypt")
        self.assertIsNone(encrypted[0])
        check_signed(encrypted[1], request)
        check_signed(step("encryptPromise")["resolved"], request)  # the bare map, not a list
        empty = step("encryptEmpty")[1]
        check_signed(empty, {})
        self.assertEqual(len(empty["data"]), 36)

        self.assertEqual(step("encryptNaN"), [None, "error-ios-iOSEncryptWith"])
        self.assertEqual(step("encryptNaNPromise"), {"rejected": dict(FAILURE, code="error-ios-iOSEncryptWith",
                                                                      message="没有加密事件")})

        self.assertEqual(step("decrypt"), [None, response_text])
        self.assertEqual(step("decryptLower"), [None, response_text])
        self.assertEqual(step("decryptPromise"), {"resolved": [None, response_text]})
        self.assertEqual(step("decryptWrongKey"), [None, "error-ios-iOSDecryptWith"])
        self.assertEqual(step("decryptWrongKeyPromise"), {"rejected": FAILURE})

        self.assertEqual(step("image"), {"resolved": [None, image_path]})
        with open(image_path, "rb") as f:
            self.assertEqual(f.read(), image_bytes)
        self.assertEqual(step("imageMissing"), {"rejected": FAILURE})

        self.assertEqual(self.run_.stop(signal.SIGTERM), 0)
        # Only the promise form of deciphering writes the cipher text to standard output.
        self.assertEqual(self.run_.stdout_lines.count(response), 1)
        self.assertEqual(self.run_.stdout_lines.count(wrong), 1)


if __name__ == "__main__":
    unittest.main()
