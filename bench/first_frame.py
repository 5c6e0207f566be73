#!/usr/bin/env python3
"""Exec to the first drawn frame of the UI test app (tests/e2e/rn_ui_app, bundled by Metro) in
vexari's window, beside exec to the first frame of an empty GTK window in a program that has
the same engine library evaluate the same bundle first (window_floor). Both under one Xvfb,
warm, over many runs; the time is from just before the spawn to the line each writes when
its screen is first drawn.

Usage: first_frame.py BUILD_DIR [RUNS]
Results: a table, and BUILD_DIR/results/first_frame.json.
"""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

MARK = b"the app's screen is drawn"
WARM_UP = 2


def to_line(argv, env):
    start = time.monotonic()
    p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        for line in p.stderr:
            if MARK in line:
                return time.monotonic() - start
        raise SystemExit(f"{argv[0]} ended without drawing")
    finally:
        os.kill(p.pid, signal.SIGTERM)
        p.stderr.close()
        p.wait()


def main():
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    app = os.path.join(build, "rn-ui-app")
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1000x24", "-nolisten", "tcp"],
                            pass_fds=(write,), stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        display = ":" + f.readline().strip()
    home = tempfile.mkdtemp(prefix="vexari-first-frame-")
    try:
        bundle = os.path.join(home, "bundle")
        shutil.copytree(app, bundle, ignore=shutil.ignore_patterns(".metro*"))
        shutil.copy(os.path.join(build, "Info.plist"), bundle)
        env = dict(os.environ, DISPLAY=display, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_DATA_HOME=os.path.join(home, "data"), VEXARI_BUNDLE_DIR=bundle)
        env.pop("WAYLAND_DISPLAY", None)
        sides = {"vexari": [os.path.join(build, "vexari")],
                 "GTK window + engine on the bundle": [os.path.join(build, "window_floor"),
                                                       os.path.join(bundle, "main.jsbundle")]}
        results = {}
        for name, argv in sides.items():
            for _ in range(WARM_UP):
                to_line(argv, env)
        # Interleaved, so a change in the machine's load falls on both sides alike.
        samples = {name: [] for name in sides}
        for _ in range(runs):
            for name, argv in sides.items():
                samples[name].append(to_line(argv, env))
        for name, s in samples.items():
            results[name] = {"median_ms": statistics.median(s) * 1000, "min_ms": min(s) * 1000}
            print(f"{name:40s} median {results[name]['median_ms']:7.1f} ms   min {results[name]['min_ms']:7.1f} ms")
        names = list(sides)
        ratio = results[names[0]]["median_ms"] / results[names[1]]["median_ms"]
        print(f"ratio (medians): {ratio:.2f}x   load average {os.getloadavg()[0]:.1f}")
        results["ratio"] = ratio
        os.makedirs(os.path.join(build, "results"), exist_ok=True)
        with open(os.path.join(build, "results", "first_frame.json"), "w") as f:
            json.dump(results, f, indent=2)
    finally:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
