#!/usr/bin/python3
"""Independent reference for the envelope tests: hashlib and the cryptography package.

  derive KEY                 hex of the AES key: the first n bytes of
                             MD5(K) || MD5(MD5(K) || K), n being KEY's length in UTF-16
                             code units and K the first n UTF-8 bytes of KEY
  seal KEY IVHEX [lower]     stdin bytes -> envelope text (upper case unless "lower")
  open KEY                   envelope text on stdin -> plaintext bytes on stdout
  sign SECRET DATA TIME      md5(sha256("data=" DATA "&timestamp=" TIME SECRET).hex).hex
  md5 TEXT                   md5 hex of TEXT's UTF-8 bytes
  vendor-id MACHINEID        the per-vendor identifier for a machine id (32 hex digits):
                             HMAC-SHA256 keyed by its 16 bytes over "com.qmt", the first 16
                             bytes as an upper-case version-4 UUID
"""
import hashlib
import hmac
import sys
import uuid

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms

try:
    # Where CFB lives since cryptography 43; its old place warns from 47 on and goes in 49.
    from cryptography.hazmat.decrepit.ciphers.modes import CFB
except ImportError:
    from cryptography.hazmat.primitives.ciphers.modes import CFB


def derive(key_text):
    # The app counts a key's characters in UTF-16 code units and hashes that many leading
    # bytes of its UTF-8 form: all of an ASCII key, a cut-off prefix of any other.
    n = len(key_text.encode("utf-16-le")) // 2
    k = key_text.encode()[:n]
    d1 = hashlib.md5(k).digest()
    d2 = hashlib.md5(d1 + k).digest()
    return (d1 + d2)[:n]


def cfb(key_text, iv, data, encrypt):
    cipher = Cipher(algorithms.AES(derive(key_text)), CFB(iv))
    ctx = cipher.encryptor() if encrypt else cipher.decryptor()
    return ctx.update(data) + ctx.finalize()


def main(argv):
    cmd = argv[1]
    if cmd == "derive":
        print(derive(argv[2]).hex())
    elif cmd == "seal":
        iv = bytes.fromhex(argv[3])
        out = (iv + cfb(argv[2], iv, sys.stdin.buffer.read(), True)).hex()
        print(out if len(argv) > 4 and argv[4] == "lower" else out.upper(), end="")
    elif cmd == "open":
        raw = bytes.fromhex(sys.stdin.read().strip())
        sys.stdout.buffer.write(cfb(argv[2], raw[:16], raw[16:], False))
    elif cmd == "sign":
        signing_input = "data=" + argv[3] + "&timestamp=" + argv[4] + argv[2]
        print(hashlib.md5(hashlib.sha256(signing_input.encode()).hexdigest().encode()).hexdigest(), end="")
    elif cmd == "vendor-id":
        mac = hmac.new(bytes.fromhex(argv[2]), b"com.qmt", hashlib.sha256).digest()
        print(str(uuid.UUID(bytes=mac[:16], version=4)).upper(), end="")
    elif cmd == "md5":
        print(hashlib.md5(argv[2].encode()).hexdigest(), end="")
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
