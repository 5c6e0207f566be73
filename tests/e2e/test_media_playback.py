"""Protected HLS playback end to end: a token-checking origin (scripts/vexari-hls-origin, the
token recomputed in Python), the real vexari whose script plays the stream with
VideoPlayer.play (which starts the proxy through the player-item redirection), and ffmpeg's
own HLS client playing every variant through http://localhost:8998/. Packets are counted
against the counts ffprobe reads from the segment files themselves: a player can end with
status 0 after skipping a segment, so success alone proves nothing."""
import glob
import json
import os
import tempfile
import unittest

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import hls_shapes
from vexari_harness import SOURCE_DIR, Home, VexariRun

BUNDLE = os.path.join(SOURCE_DIR, "tests", "e2e", "bundles", "media_e2e.js")
PROXY_KEY = "00112233445566778899aabbccddeeff"
PROXY_ID = "E2eIdent042"
PREFIX = "http://localhost:8998/"


origin_module = hls_shapes.origin_module
probe = hls_shapes.ffprobe_packets


def add(total, counts):
    for kind, n in counts.items():
        total[kind] = total.get(kind, 0) + n
    return total


class TokenCheckTest(unittest.TestCase):
    """The origin's token check, on tokens built here by hand."""

    def test_accepts_only_a_fresh_token_for_the_exact_address(self):
        m = origin_module
        address = "http://127.0.0.1:9/v/seg0.ts?sig=a%2Fb"
        now = 1_700_000_000.4

        def token(stamp, ident=PROXY_ID, url=address, key=PROXY_KEY):
            return f"md5|{stamp}|{ident}|{m.md5_hex(f'md5|{key}|{stamp}|{ident}|{url}')}"

        good = int(now) + 120
        self.assertIsNone(m.check_token(token(good), address, PROXY_KEY, PROXY_ID, now=now))
        for bad in [None, "", "text", token(good).replace("md5|", "sha|", 1), token(int(now) + 59),
                    token(int(now) + 181), token(good, ident="Other000001"),
                    token(good, url=address.replace("%2F", "/")), token(good, key="f" * 32)]:
            self.assertIsNotNone(m.check_token(bad, address, PROXY_KEY, PROXY_ID, now=now), bad)


class MediaPlaybackTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.media = tempfile.mkdtemp(dir=self.home.root)
        self.origin = origin_module.Origin(self.media, PROXY_KEY, PROXY_ID, quiet=True).start()
        self.master = origin_module.make_hls(self.media, self.origin.base_url)
        self.run_ = None

    def tearDown(self):
        if self.run_:
            self.run_.kill()
        self.origin.stop()
        self.home.remove()

    def expected_packets(self, variant):
        """Packets per codec type, read from the variant's own segment files (deciphered
        here for the encrypted one)."""
        folder = os.path.join(self.media, variant)
        segments = sorted(glob.glob(os.path.join(folder, "seg*.ts")),
                          key=lambda p: int(os.path.basename(p)[3:-3]))
        self.assertEqual(len(segments), 4, variant)
        total = {}
        for path in segments:
            if variant == "encrypted":
                with open(os.path.join(folder, "aes.key"), "rb") as f:
                    key = f.read()
                with open(path, "rb") as f:
                    data = f.read()
                decryptor = Cipher(algorithms.AES(key), modes.CBC((1).to_bytes(16, "big"))).decryptor()
                unpadder = padding.PKCS7(128).unpadder()
                plain = unpadder.update(decryptor.update(data) + decryptor.finalize()) + unpadder.finalize()
                path = os.path.join(self.home.root, "plain.ts")
                with open(path, "wb") as f:
                    f.write(plain)
            status, counts, err = probe(path)
            self.assertEqual(status, 0, err)
            add(total, counts)
        self.assertGreater(total.get("video", 0), 0)
        self.assertGreater(total.get("audio", 0), 0)
        return total

    def test_script_and_ffmpeg_play_every_variant_through_the_proxy(self):
        expected = {v: self.expected_packets(v) for v in origin_module.VARIANTS}
        missing = f"{self.origin.base_url}/absolute/missing.m3u8"
        script = os.path.join(self.home.root, "bundle.js")
        with open(script, "w") as out, open(BUNDLE) as body:
            out.write("globalThis.E2E = " + json.dumps({"master": self.master, "missing": missing}) + ";\n" +
                      body.read())
        self.run_ = VexariRun(self.home, script, extra_env={"VEXARI_PROXY_KEY": PROXY_KEY, "VEXARI_PROXY_ID": PROXY_ID})
        self.run_.wait_for("MEDIA done", timeout=180)

        def step(name):
            line = self.run_.wait_for(f"MEDIA {name} ")
            return json.loads(line.split(f"MEDIA {name} ", 1)[1])

        # The script's player read the master through all four variants, every packet of each.
        played = step("play")
        self.assertIn("resolved", played, f"{played}; the origin refused {self.origin.refusals}")
        played = played["resolved"]
        self.assertEqual(played["itemURL"], PREFIX + self.master)
        self.assertEqual(played["packets"], sum(sum(c.values()) for c in expected.values()))
        self.assertAlmostEqual(played["durationSeconds"], 4.0, delta=0.2)
        by_kind = {}
        for stream in played["streams"]:
            by_kind[stream["mediaType"]] = by_kind.get(stream["mediaType"], 0) + stream["packets"]
        self.assertEqual(by_kind, add(add(add(add({}, expected["absolute"]), expected["relative"]),
                                          expected["encrypted"]), expected["signed"]))
        self.assertEqual(step("missing")["rejected"]["code"], "error-ios-play")
        self.assertEqual(step("missing")["rejected"]["message"], "Server returned 404 Not Found")
        self.assertEqual(step("notAnAddress")["rejected"]["message"],
                         'cannot play "not an address": it is not an absolute address')

        # ffmpeg's HLS client, through the proxy the script started: every packet of every
        # variant. Directly, without a token, the origin refuses it.
        for variant in origin_module.VARIANTS:
            with self.subTest(variant=variant):
                address = f"{self.origin.base_url}/{variant}/index.m3u8"
                status, counts, err = probe(PREFIX + address)
                self.assertEqual(status, 0, f"{err}; the origin refused {self.origin.refusals}")
                self.assertEqual(counts, expected[variant])
                refused_before = len(self.origin.refusals)
                status, _, err = probe(address)
                self.assertNotEqual(status, 0)
                self.assertIn("403 Forbidden", err)
                self.assertEqual(self.origin.refusals[refused_before:], [(address, f"no {origin_module.TOKEN_HEADER} header")])

        self.assertEqual(self.run_.stop(), 0)


if __name__ == "__main__":
    unittest.main()
