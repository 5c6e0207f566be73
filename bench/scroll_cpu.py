#!/usr/bin/env python3
"""CPU that vexari spends while a 1,000-row FlatList (bench/rn_scroll) scrolls under the
wheel, in windows of three heights (so with about 8, 16 and 33 rows on screen). Under Xvfb:
after the first frame and a quiet second, xdotool sends wheel steps at a fixed rate over the
list; the process's CPU time (user + system, all threads) over the scroll is divided by the
number of steps, each of which moves the list and draws a frame.

Usage: scroll_cpu.py BUILD_DIR [STEPS]
Results: a table, and BUILD_DIR/results/scroll_cpu.json.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HEIGHTS = (400, 800, 1600)
ROW = 49  # a row's height with its border


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    build = os.path.abspath(sys.argv[1])
    steps = int(sys.argv[2]) if len(sys.argv) > 2 else 150
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1700x24", "-nolisten", "tcp"],
                            pass_fds=(write,), stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        display = ":" + f.readline().strip()
    home = tempfile.mkdtemp(prefix="vexari-scroll-")
    results = {}
    try:
        bundle = os.path.join(home, "bundle")
        shutil.copytree(os.path.join(build, "rn-scroll"), bundle, ignore=shutil.ignore_patterns(".metro*"))
        shutil.copy(os.path.join(build, "Info.plist"), bundle)
        for height in HEIGHTS:
            env = dict(os.environ, DISPLAY=display, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                       XDG_DATA_HOME=os.path.join(home, "data"), VEXARI_BUNDLE_DIR=bundle,
                       VEXARI_SCREEN_SIZE=f"400x{height}")
            p = subprocess.Popen([os.path.join(build, "vexari")], env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            for line in p.stderr:
                if b"the app's screen is drawn" in line:
                    break
            # Read the rest of the log in the background so the process never blocks on it.
            subprocess.Popen(["cat"], stdin=p.stderr, stdout=subprocess.DEVNULL)
            time.sleep(1.5)  # FlatList renders its next windows of rows after the first frame
            xenv = dict(os.environ, DISPLAY=display)
            subprocess.run(["xdotool", "mousemove", "200", str(height // 2)], env=xenv, check=True)
            before, t0 = cpu_seconds(p.pid), time.monotonic()
            subprocess.run(["xdotool", "click", "--repeat", str(steps), "--delay", "25", "5"], env=xenv, check=True)
            time.sleep(0.5)  # the last frames and the scroll's end
            cpu, wall = cpu_seconds(p.pid) - before, time.monotonic() - t0
            os.kill(p.pid, signal.SIGTERM)
            p.wait()
            rows = height // ROW
            results[str(height)] = {"rows_on_screen": rows, "cpu_ms_per_step": cpu * 1000 / steps,
                                    "cpu_share": cpu / wall}
            print(f"window 400x{height} ({rows:2d} rows on screen): {cpu * 1000 / steps:5.2f} ms CPU per wheel step, "
                  f"{100 * cpu / wall:4.1f} % of a core over {wall:.1f} s")
        print(f"load average {os.getloadavg()[0]:.1f}")
        os.makedirs(os.path.join(build, "results"), exist_ok=True)
        with open(os.path.join(build, "results", "scroll_cpu.json"), "w") as f:
            json.dump(results, f, indent=2)
    finally:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
