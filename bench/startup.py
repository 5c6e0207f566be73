#!/usr/bin/env python3
"""Start-up time of vexari: from the exec of the executable to the first line of the script
bundle (a console.log, which the runtime writes to stderr), warm, over many runs.

Usage: startup.py BUILD_DIR [RUNS] [OTHER_VEXARI]

Each run starts vexari on a private bundle and private XDG directories, reads stderr until
the bundle's line arrives, records the time since just before the spawn, and ends the
process with SIGTERM. The same is measured for `sh -c 'echo ... >&2'`, the cost of the
spawn and the pipe themselves, and for BUILD_DIR/startup_floor, which loads the same engine
library, makes a context and prints the line: the engine's own share of the start-up. With
BUILD_DIR/rn-bench/main.jsbundle there (a React Native app made by Metro), vexari is also
measured from its exec to that app's first render, beside startup_floor evaluating the same
bundle before it prints the line.
OTHER_VEXARI, when given, is another vexari executable measured in the same run (an older
build, to put before and after side by side). Results are printed as a table and written as
JSON beside the other benchmark results (BUILD_DIR/results/startup.json).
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

MARK = "vexari-startup-first-line"
WARM_UP = 3


def time_to_line(argv, env):
    """Wall time from the spawn to the line, and the process's CPU time (user + system) in
    all (it is idle after the line)."""
    start = time.monotonic()
    process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    try:
        wall = None
        for line in process.stderr:
            if MARK.encode() in line:
                wall = time.monotonic() - start
                break
        if wall is None:
            raise SystemExit(f"{argv[0]} ended without printing the first line")
    finally:
        # Not send_signal(): it polls first, which would reap the child before wait4 reads
        # its resource usage. Unreaped, the pid cannot be reused.
        os.kill(process.pid, signal.SIGTERM)
        process.stderr.close()
    _, _, usage = os.wait4(process.pid, 0)
    process.returncode = 0
    return wall, usage.ru_utime + usage.ru_stime


def measure(argv, env, runs):
    for _ in range(WARM_UP):
        time_to_line(argv, env)
    samples = [time_to_line(argv, env) for _ in range(runs)]
    times = [wall * 1000 for wall, _ in samples]
    cpu = [cpu * 1000 for _, cpu in samples]
    return {"runs": runs, "median_ms": statistics.median(times), "min_ms": min(times),
            "mean_ms": statistics.fmean(times), "max_ms": max(times), "cpu_median_ms": statistics.median(cpu)}


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    build_dir = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    with tempfile.TemporaryDirectory(prefix="vexari-startup-") as root:
        bundle = os.path.join(root, "bundle")
        os.makedirs(bundle)
        shutil.copy(os.path.join(build_dir, "Info.plist"), bundle)
        with open(os.path.join(bundle, "main.jsbundle"), "w") as f:
            f.write(f"console.log('{MARK}');\n")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": root, "VEXARI_BUNDLE_DIR": bundle,
               "XDG_CONFIG_HOME": os.path.join(root, "config"), "XDG_DATA_HOME": os.path.join(root, "data"),
               "XDG_RUNTIME_DIR": root}
        results = {"vexari": measure([os.path.join(build_dir, "vexari")], env, runs)}
        if len(sys.argv) > 3:
            results["vexari (other)"] = measure([os.path.abspath(sys.argv[3])], env, runs)
        results |= {
            "engine_floor": measure([os.path.join(build_dir, "startup_floor")], env, runs),
            "spawn_floor": measure(["sh", "-c", f"echo {MARK} >&2"], env, runs),
        }
        # A React Native production bundle (bench/rn_bench, whose first render writes the mark)
        # to runApplication's render, beside the engine alone evaluating the same bundle.
        rn_bundle = os.path.join(build_dir, "rn-bench", "main.jsbundle")
        if os.path.exists(rn_bundle):
            rn_dir = os.path.join(root, "rn-bundle")
            os.makedirs(rn_dir)
            shutil.copy(os.path.join(build_dir, "Info.plist"), rn_dir)
            shutil.copy(rn_bundle, rn_dir)
            results |= {
                "vexari, React Native bundle": measure([os.path.join(build_dir, "vexari")],
                                                      dict(env, VEXARI_BUNDLE_DIR=rn_dir), runs),
                "engine evaluating that bundle": measure([os.path.join(build_dir, "startup_floor"), rn_bundle], env,
                                                         runs),
            }
    print(f"{'exec to first line':32} {'median':>9} {'min':>9} {'mean':>9} {'CPU':>9}  (ms, {runs} warm runs)")
    for name, r in results.items():
        print(f"{name:32} {r['median_ms']:9.2f} {r['min_ms']:9.2f} {r['mean_ms']:9.2f} {r['cpu_median_ms']:9.2f}")
    out = os.path.join(build_dir, "results")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "startup.json"), "w") as f:
        json.dump(results, f, indent=2)


if __name__ == "__main__":
    main()
