"""Streams in the shapes packagers and CDNs publish, made with ffmpeg for the end-to-end stream
tests, and the test certificate authority made with the openssl command line.

make_shapes() builds, in one folder served by the token-checking origin
(scripts/vexari-hls-origin), one stream per shape, each the same four one-second segments:

  root       root-relative segment and key addresses ("/root/seg0.ts", URI="/keys/k"), AES-128
  netpath    network-path addresses ("//[::1]:PORT/netpath/seg0.ts")
  redirect   /redirect/index.m3u8 answers 302 to /moved/index.m3u8, whose segments are relative
  names      relative segment names holding "http" (http_0.ts, seg-http1.ts, https2.ts, ...)
  noext      a playlist at /live?fmt=hls (no ".m3u8"), typed application/vnd.apple.mpegurl,
             whose segments are absolute addresses
  byterange  fMP4 in a single file: EXT-X-MAP with BYTERANGE, EXT-X-BYTERANGE segments
  loosekey   AES-128 with the key's absolute address after a blank (METHOD=AES-128, URI="…"),
             absolute segment addresses
  loosemap   the byterange stream with its EXT-X-MAP address absolute and unquoted
             (URI=http://…), as libavformat and GStreamer accept it
"""
import importlib.machinery
import importlib.util
import json
import os
import re
import shutil
import ssl
import subprocess
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

SOURCE_DIR = os.environ["VEXARI_SOURCE_DIR"]
SHAPES = ("root", "netpath", "redirect", "names", "noext", "byterange", "loosekey", "loosemap")
NAMES = ("http_0.ts", "seg-http1.ts", "https2.ts", "http3.ts")


def load_origin_module():
    path = os.path.join(SOURCE_DIR, "scripts", "vexari-hls-origin")
    loader = importlib.machinery.SourceFileLoader("vexari_hls_origin", path)
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


origin_module = load_origin_module()


def ffprobe_packets(target, timeout=120):
    """(exit status, {codec type: packets}, stderr) of ffprobe counting every packet."""
    done = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-show_entries",
                           "stream=codec_type,nb_read_packets", "-of", "json", target],
                          capture_output=True, text=True, timeout=timeout)
    counts = {}
    if done.returncode == 0:
        for stream in json.loads(done.stdout).get("streams", []):
            kind = stream["codec_type"]
            counts[kind] = counts.get(kind, 0) + int(stream.get("nb_read_packets", 0))
    return done.returncode, counts, done.stderr


def gstreamer_packets(url, timeout=120):
    """(exit status, sorted buffer counts of the parsed elementary streams, output) of
    GStreamer's HLS client reading `url` (gst_packets.py, in a process of its own)."""
    done = subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "gst_packets.py"),
                           url, str(timeout)], capture_output=True, text=True, timeout=timeout + 30)
    counts = json.loads(done.stdout.strip().splitlines()[-1]) if done.stdout.strip() else {}
    return done.returncode, sorted(counts.values()), done.stderr[-3000:]


def _ffmpeg(args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y"] + args, check=True)


def _write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def _playlist(segments, key_line=""):
    lines = ["#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:1", "#EXT-X-MEDIA-SEQUENCE:0",
             "#EXT-X-PLAYLIST-TYPE:VOD"]
    if key_line:
        lines.append(key_line)
    for name in segments:
        lines += ["#EXTINF:1.000000,", name]
    return "\n".join(lines + ["#EXT-X-ENDLIST", ""])


def _encrypt(data, key, sequence):
    """AES-128-CBC with PKCS#7, the IV being the media sequence number (HLS's default)."""
    padder = padding.PKCS7(128).padder()
    plain = padder.update(data) + padder.finalize()
    encryptor = Cipher(algorithms.AES(key), modes.CBC(sequence.to_bytes(16, "big"))).encryptor()
    return encryptor.update(plain) + encryptor.finalize()


def make_shapes(folder, origin):
    """Makes every shape in `folder` (the origin's folder), sets the origin's redirects and
    types, and answers {shape: (address of its playlist, {codec type: packets})}."""
    base = origin.base_url
    source = os.path.join(folder, "source.ts")
    _ffmpeg(["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=4",
             "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=4",
             "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-sc_threshold", "0",
             "-c:a", "aac", "-b:a", "64k", "-shortest", source])
    hls = ["-c", "copy", "-f", "hls", "-hls_time", "1", "-hls_list_size", "0", "-hls_playlist_type", "vod"]
    plain = os.path.join(folder, "plain")
    os.makedirs(plain)
    _ffmpeg(["-i", source] + hls + ["-hls_segment_filename", os.path.join(plain, "seg%d.ts"),
                                    os.path.join(plain, "index.m3u8")])
    segments = [os.path.join(plain, f"seg{i}.ts") for i in range(4)]
    assert all(os.path.isfile(s) for s in segments), os.listdir(plain)
    ts_packets = {}
    for path in segments:
        status, counts, err = ffprobe_packets(path)
        assert status == 0, err
        for kind, n in counts.items():
            ts_packets[kind] = ts_packets.get(kind, 0) + n

    def copy_segments(shape, names=None):
        os.makedirs(os.path.join(folder, shape), exist_ok=True)
        names = names or [f"seg{i}.ts" for i in range(4)]
        for path, name in zip(segments, names):
            shutil.copy(path, os.path.join(folder, shape, name))
        return names

    shapes = {}
    key = os.urandom(16)
    os.makedirs(os.path.join(folder, "keys"))
    with open(os.path.join(folder, "keys", "k"), "wb") as f:
        f.write(key)
    os.makedirs(os.path.join(folder, "root"))
    for i, path in enumerate(segments):
        with open(path, "rb") as f, open(os.path.join(folder, "root", f"seg{i}.ts"), "wb") as out:
            out.write(_encrypt(f.read(), key, i))
    _write(os.path.join(folder, "root", "index.m3u8"),
           _playlist([f"/root/seg{i}.ts" for i in range(4)], '#EXT-X-KEY:METHOD=AES-128,URI="/keys/k"'))
    shapes["root"] = f"{base}/root/index.m3u8"

    authority = base.split("://", 1)[1]
    copy_segments("netpath")
    _write(os.path.join(folder, "netpath", "index.m3u8"),
           _playlist([f"//{authority}/netpath/seg{i}.ts" for i in range(4)]))
    shapes["netpath"] = f"{base}/netpath/index.m3u8"

    copy_segments("moved")
    _write(os.path.join(folder, "moved", "index.m3u8"), _playlist([f"seg{i}.ts" for i in range(4)]))
    origin.redirects["/redirect/index.m3u8"] = f"{base}/moved/index.m3u8"
    shapes["redirect"] = f"{base}/redirect/index.m3u8"

    copy_segments("names", list(NAMES))
    _write(os.path.join(folder, "names", "index.m3u8"), _playlist(NAMES))
    shapes["names"] = f"{base}/names/index.m3u8"

    copy_segments("noext")
    _write(os.path.join(folder, "live"), _playlist([f"{base}/noext/seg{i}.ts" for i in range(4)]))
    origin.types["/live"] = "application/vnd.apple.mpegurl"
    shapes["noext"] = f"{base}/live?fmt=hls"

    single = os.path.join(folder, "byterange")
    os.makedirs(single)
    _ffmpeg(["-i", source, "-c", "copy", "-bsf:a", "aac_adtstoasc", "-f", "hls", "-hls_time", "1",
             "-hls_list_size", "0", "-hls_playlist_type", "vod", "-hls_segment_type", "fmp4",
             "-hls_flags", "single_file", os.path.join(single, "index.m3u8")])
    with open(os.path.join(single, "index.m3u8")) as f:
        text = f.read()
    assert "#EXT-X-MAP:" in text and "BYTERANGE=" in text and "#EXT-X-BYTERANGE:" in text, text
    status, fmp4_packets, err = ffprobe_packets(os.path.join(single, "index.m4s"))
    assert status == 0, err
    shapes["byterange"] = f"{base}/byterange/index.m3u8"

    os.makedirs(os.path.join(folder, "loosekey"))
    for i in range(4):
        shutil.copy(os.path.join(folder, "root", f"seg{i}.ts"), os.path.join(folder, "loosekey", f"seg{i}.ts"))
    _write(os.path.join(folder, "loosekey", "index.m3u8"),
           _playlist([f"{base}/loosekey/seg{i}.ts" for i in range(4)], f'#EXT-X-KEY:METHOD=AES-128, URI="{base}/keys/k"'))
    shapes["loosekey"] = f"{base}/loosekey/index.m3u8"
    loose = re.sub(r'#EXT-X-MAP:URI="([^"]*)"', lambda m: f"#EXT-X-MAP:URI={base}/byterange/{m.group(1)}", text)
    assert loose != text, text
    _write(os.path.join(single, "loose.m3u8"), loose)
    shapes["loosemap"] = f"{base}/byterange/loose.m3u8"
    os.remove(source)
    return {shape: (address, fmp4_packets if shape in ("byterange", "loosemap") else ts_packets)
            for shape, address in shapes.items()}


def make_absolute_stream(folder, origin, segments_from):
    """An absolute-address playlist at /absolute/index.m3u8 of `origin`, over copies of the
    plain segments in `segments_from`; answers its address."""
    os.makedirs(os.path.join(folder, "absolute"), exist_ok=True)
    for i in range(4):
        shutil.copy(os.path.join(segments_from, f"seg{i}.ts"), os.path.join(folder, "absolute", f"seg{i}.ts"))
    _write(os.path.join(folder, "absolute", "index.m3u8"),
           _playlist([f"{origin.base_url}/absolute/seg{i}.ts" for i in range(4)]))
    return f"{origin.base_url}/absolute/index.m3u8"


class TestAuthority:
    """A certificate authority made for one test run with the openssl command line, and server
    certificates it signs for [::1] (or any other names)."""

    def __init__(self, folder, name="vexari test CA"):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.cert = os.path.join(folder, "ca.pem")
        self.key = os.path.join(folder, "ca.key")
        self._openssl(["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key, "-out", self.cert,
                       "-days", "2", "-subj", f"/CN={name}", "-addext", "basicConstraints=critical,CA:TRUE",
                       "-addext", "keyUsage=critical,keyCertSign,cRLSign"])

    def _openssl(self, args):
        subprocess.run(["openssl"] + args, check=True, capture_output=True)

    def server_context(self, name, alt_names="IP:::1"):
        """An ssl.SSLContext for a server whose certificate this authority signed for
        `alt_names`."""
        key = os.path.join(self.folder, f"{name}.key")
        csr = os.path.join(self.folder, f"{name}.csr")
        cert = os.path.join(self.folder, f"{name}.pem")
        ext = os.path.join(self.folder, f"{name}.ext")
        with open(ext, "w") as f:
            f.write(f"subjectAltName={alt_names}\nbasicConstraints=CA:FALSE\n")
        self._openssl(["req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", f"/CN={name}"])
        self._openssl(["x509", "-req", "-in", csr, "-CA", self.cert, "-CAkey", self.key, "-CAcreateserial",
                       "-out", cert, "-days", "2", "-extfile", ext])
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        return context

    def hashed_dir(self):
        """A folder holding only this authority's certificate, hashed as OpenSSL looks it up."""
        folder = os.path.join(self.folder, "dir")
        os.makedirs(folder, exist_ok=True)
        shutil.copy(self.cert, os.path.join(folder, "ca.pem"))
        self._openssl(["rehash", folder])
        return folder
