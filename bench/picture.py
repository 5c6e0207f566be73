#!/usr/bin/env python3
"""The picture, under a private Xvfb with software GL:

1. Time from setting a source to the first frame drawn, through the token proxy vs the same
   stream played directly, by the same engine (the window's GStreamer player): vexari's video
   view writes "first frame ... shown N ms after its source was set". The stream is served by
   scripts/vexari-hls-origin's Origin twice, from the same folder: token-checked on [::1] (the
   player-item redirection sends it through the proxy) and without a check on 127.0.0.1 (an
   address the redirection leaves alone). Runs alternate, after one warm-up run of each.
2. CPU while playing a 1080p stream (testsrc 1920x1080, 25 fps, H.264 and AAC) for a fixed
   time after the first frame, in vexari's window (640x360, through the proxy and directly,
   with GTK's GL and cairo renderers) vs GStreamer's own standalone player, gst-play-1.0, on
   the same stream, drawing with ximagesink (the CPU path, as ours) and with glimagesink: user + system time of the process over the interval, as a share of one core.

With `react-native` as the fourth argument, vexari runs a React Native screen instead
(bench/rn_video, bundled by Metro into BUILD_DIR/rn-video): one <Video> filling the window.
Its first frame is the time from the render that sets the <Video>'s source to its
onReadyForDisplay (the item's first frame handed to the picture), both as the script sees
them; the CPU part is the same, with the screen in place of the video view.

Usage: picture.py BUILD_DIR [RUNS] [SECONDS] [react-native]. Prints tables, writes
BUILD_DIR/results/picture.json (picture-rn.json for the React Native screen).
"""
import importlib.machinery
import importlib.util
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
KEY, IDENT = "0123456789abcdef0123456789abcdef", "BenchPic001"
FIRST_FRAME = re.compile(r"first frame of (\S+) \((\d+)x(\d+)\) shown (\d+) ms")
RN_FIRST_FRAME = re.compile(r"RNBENCH first frame (\d+) ms")
BUNDLE = """
AppRegistry.registerComponent('vexari', () => () => {
  const { VideoView } = NativeModules;
  Linking.getInitialURL().then(async (link) => {
    const uri = decodeURIComponent(/uri=([^&]*)/.exec(link)[1]);
    const tag = await VideoView.create();
    await VideoView.setSource(tag, { uri });
    VideoView.play(tag);
  });
});
"""


def load_origin():
    path = os.path.join(SOURCE, "scripts", "vexari-hls-origin")
    loader = importlib.machinery.SourceFileLoader("vexari_hls_origin", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


class Display:
    def __init__(self):
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1920x1080x24", "-nolisten",
                                      "tcp"], pass_fds=(write,), stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            self.name = ":" + f.readline().strip()

    def stop(self):
        self.xvfb.terminate()
        self.xvfb.wait(timeout=30)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Vexari:
    """vexari on the bench bundle, playing `uri` in its window."""

    def __init__(self, build, home, display, uri, renderer="gl", app=None):
        bundle = os.path.join(home, "bundle")
        if app:  # a Metro-made React Native app folder
            shutil.copytree(app, bundle, ignore=shutil.ignore_patterns(".metro*"))
        else:
            os.makedirs(bundle, exist_ok=True)
            with open(os.path.join(bundle, "main.jsbundle"), "w") as f:
                f.write(BUNDLE)
        shutil.copy(os.path.join(build, "Info.plist"), bundle)
        self.pattern = RN_FIRST_FRAME if app else FIRST_FRAME
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=home, XDG_CONFIG_HOME=home, XDG_DATA_HOME=home,
                   VEXARI_BUNDLE_DIR=bundle, VEXARI_PROXY_KEY=KEY, VEXARI_PROXY_ID=IDENT, DISPLAY=display,
                   VEXARI_SCREEN_SIZE="640x360", LIBGL_ALWAYS_SOFTWARE="1", GSK_RENDERER=renderer,
                   GST_REGISTRY=os.path.join(build, "gst-registry-bench.bin"))
        env.pop("WAYLAND_DISPLAY", None)
        link = "vexari://play?uri=" + urllib_quote(uri)
        self.process = subprocess.Popen([os.path.join(build, "vexari"), link], env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True, errors="replace")
        self.first = None
        self.tail = []  # the log's last lines, for a run that shows no frame
        self.ready = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stderr:
            self.tail = (self.tail + [line.rstrip()])[-20:]
            m = self.pattern.search(line)
            if m and self.first is None:
                self.first = int(m.group(m.lastindex))
                self.ready.set()
        self.ready.set()

    def first_frame_ms(self, timeout=60):
        self.ready.wait(timeout)
        return self.first

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


def urllib_quote(text):
    import urllib.parse
    return urllib.parse.quote(text, safe="")


def gst_play(display, uri, build, sink):
    # The video sink is named: here autovideosink tries DirectFB's sink first, whose library
    # crashes without a DirectFB device (SIGSEGV in "Fusion Dispatch"), then kmssink, which
    # waits for ever without a DRM device. Sound goes where the window's player sends it on a
    # machine without a sound device: nowhere (fakesink), so both do the same work.
    env = dict(os.environ, DISPLAY=display, LIBGL_ALWAYS_SOFTWARE="1",
               GST_REGISTRY=os.path.join(build, "gst-registry-bench.bin"))
    env.pop("WAYLAND_DISPLAY", None)
    return subprocess.Popen(["gst-play-1.0", "--no-interactive", f"--videosink={sink}", "--audiosink=fakesink", uri], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")


def cpu_share(pid, seconds):
    before, start = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - before) / (time.monotonic() - start)


def main():
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 10
    app = os.path.join(build, "rn-video") if len(sys.argv) > 4 and sys.argv[4] == "react-native" else None
    if app and not os.path.exists(os.path.join(app, "main.jsbundle")):
        raise SystemExit(f"picture: {app}/main.jsbundle is missing (the rn_video_bench_bundle target makes it)")
    what = "the React Native screen's <Video>" if app else "the video view"
    for tool in ("Xvfb", "gst-play-1.0"):
        if shutil.which(tool) is None:
            print(f"picture: {tool} is missing (scripts/install-deps installs it); skipped")
            return
    origin_module = load_origin()
    work = tempfile.mkdtemp(prefix="vexari-picture-")
    display = Display()
    results = {}
    try:
        # 1. First frame: a 640x360 stream, through the proxy and directly.
        small = os.path.join(work, "small")
        checked = origin_module.Origin(small, KEY, IDENT, quiet=True).start()
        origin_module.make_hls(small, checked.base_url, seconds=10, size="640x360")
        direct = plain_origin(small)
        through = f"{checked.base_url}/relative/index.m3u8"
        plain = f"http://127.0.0.1:{direct.server_address[1]}/relative/index.m3u8"
        times = {"proxy": [], "direct": []}
        for i in range(runs + 1):
            for kind, uri in (("proxy", through), ("direct", plain)):
                home = tempfile.mkdtemp(dir=work)
                run = Vexari(build, home, display.name, uri, app=app)
                ms = run.first_frame_ms()
                run.stop()
                if ms is None:
                    raise SystemExit(f"picture: no first frame for {uri}:\n" + "\n".join(run.tail))
                if i > 0:  # the first round warms the caches
                    times[kind].append(ms)
        med = {k: statistics.median(v) for k, v in times.items()}
        results["first_frame_ms"] = {"runs": times, "median": med, "ratio": med["proxy"] / med["direct"]}
        print(f"time from setting a source to the first frame (ms), 640x360 HLS, {what}, window's GStreamer player")
        for kind in ("proxy", "direct"):
            print(f"  {kind:7} median {med[kind]:7.0f}  runs {times[kind]}")
        print(f"  ratio through the proxy / direct: {med['proxy'] / med['direct']:.2f}")
        print(f"  load average {os.getloadavg()[0]:.1f}")

        # 2. CPU at 1080p.
        big = os.path.join(work, "big")
        checked_big = origin_module.Origin(big, KEY, IDENT, quiet=True).start()
        origin_module.make_hls(big, checked_big.base_url, seconds=int(seconds) + 30, size="1920x1080")
        direct_big = plain_origin(big)
        through_big = f"{checked_big.base_url}/relative/index.m3u8"
        plain_big = f"http://127.0.0.1:{direct_big.server_address[1]}/relative/index.m3u8"
        cpu = {}
        for name, uri, renderer in (("vexari, through the proxy, GL renderer", through_big, "gl"),
                                    ("vexari, directly, GL renderer", plain_big, "gl"),
                                    ("vexari, through the proxy, cairo renderer", through_big, "cairo"),
                                    ("vexari, directly, cairo renderer", plain_big, "cairo")):
            run = Vexari(build, tempfile.mkdtemp(dir=work), display.name, uri, renderer, app=app)
            if run.first_frame_ms() is None:
                raise SystemExit(f"picture: no first frame for {uri}:\n" + "\n".join(run.tail))
            time.sleep(2)
            cpu[name] = cpu_share(run.process.pid, seconds)
            run.stop()
        for sink in ("ximagesink", "glimagesink"):
            player = gst_play(display.name, plain_big, build, sink)
            time.sleep(5)  # no first-frame line of its own: give it the same head start and more
            if player.poll() is not None:
                raise SystemExit("picture: gst-play-1.0 ended early:\n" + player.stdout.read()[-2000:])
            cpu[f"gst-play-1.0 --videosink={sink}, directly"] = cpu_share(player.pid, seconds)
            player.terminate()
            player.wait(timeout=30)
        results["cpu_1080p"] = cpu
        base = cpu["gst-play-1.0 --videosink=ximagesink, directly"]
        print(f"CPU while playing 1080p for {seconds:.0f} s in {what} (share of one core)")
        for name, share in cpu.items():
            print(f"  {name:50} {share * 100:5.1f} %   {share / base:.2f}x gst-play-1.0 with ximagesink")
        print(f"  load average {os.getloadavg()[0]:.1f}")
    finally:
        display.stop()
        shutil.rmtree(work, ignore_errors=True)
    out = os.path.join(build, "results")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "picture-rn.json" if app else "picture.json"), "w") as f:
        json.dump(results, f, indent=2)


def plain_origin(folder):
    """The same folder without a token check, on 127.0.0.1: the redirection leaves it alone."""
    import functools
    import http.server
    handler = functools.partial(QuietHandler, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


import http.server  # noqa: E402


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle(self):
        try:
            super().handle()
        except ConnectionError:  # a player that stopped mid-segment
            pass


if __name__ == "__main__":
    main()
