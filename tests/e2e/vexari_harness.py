"""Runs the real vexari executable for end-to-end tests: a private app bundle and private
XDG directories per run, its stderr read line by line, and waits with deadlines."""
import os
import queue
import shutil
import signal
import subprocess
import tempfile
import threading
import time

BUILD_DIR = os.environ["VEXARI_BUILD_DIR"]
SOURCE_DIR = os.environ["VEXARI_SOURCE_DIR"]
VEXARI = os.path.join(BUILD_DIR, "vexari")


def app_env(home, bundle_script):
    """The environment of a vexari run in `home` whose app bundle holds `bundle_script`."""
    bundle_dir = os.path.join(home.root, "bundle")
    os.makedirs(bundle_dir, exist_ok=True)
    shutil.copy(os.path.join(BUILD_DIR, "Info.plist"), bundle_dir)
    shutil.copy(bundle_script, os.path.join(bundle_dir, "main.jsbundle"))
    env = home.env()
    env["VEXARI_BUNDLE_DIR"] = bundle_dir
    return env


class VexariRun:
    """One vexari process started on a bundle script; stop() sends a signal and returns the
    exit status. `program` and `env` start another vexari (an installed one) or the program
    that starts it (a desktop's opener) in an environment of the caller's instead. The process
    leads a process group of its own: kill() ends it with everything it started (the vexari
    an opener started, a demo script's origin), which a signal to the process alone would
    leave running."""

    def __init__(self, home, bundle_script, args=(), wrapper=(), extra_env=None, program=VEXARI, env=None):
        self.home = home
        self.lines = []
        self.stdout_lines = []
        self._queue = queue.Queue()
        env = dict(env) if env is not None else app_env(home, bundle_script)
        env.update(extra_env or {})
        self.process = subprocess.Popen(
            list(wrapper) + [program] + list(args), env=env,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, encoding="utf-8", errors="replace",
            process_group=0)
        self._readers = [threading.Thread(target=self._read, args=(self.process.stdout, self.stdout_lines),
                                          daemon=True),
                         threading.Thread(target=self._read, args=(self.process.stderr, None), daemon=True)]
        for reader in self._readers:
            reader.start()

    def _read(self, stream, also=None):
        with stream:
            for line in stream:
                line = line.rstrip("\n")
                if also is not None:
                    also.append(line)
                self._queue.put(line)

    def wait_for(self, fragment, timeout=30):
        """The first output line containing `fragment`; fails after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        for line in self.lines:
            if fragment in line:
                return line
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no line with {fragment!r} within {timeout}s; output:\n" + "\n".join(self.lines))
            try:
                line = self._queue.get(timeout=left)
            except queue.Empty:
                continue
            self.lines.append(line)
            if fragment in line:
                return line

    def read_available(self):
        """Every line the process wrote so far (without waiting for more)."""
        while True:
            try:
                self.lines.append(self._queue.get_nowait())
            except queue.Empty:
                return self.lines

    def stop(self, sig=signal.SIGTERM, timeout=30):
        self.process.send_signal(sig)
        try:
            status = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            stacks = thread_stacks(self.process.pid)
            self.kill()
            raise AssertionError(f"vexari did not end within {timeout}s of signal {sig}; its threads:\n{stacks}")
        self._collect_rest()
        return status

    def _collect_rest(self):
        # The readers end at end-of-file, once the process and its children are gone.
        for reader in self._readers:
            reader.join(timeout=30)
        while not self._queue.empty():
            self.lines.append(self._queue.get())

    def kill(self):
        """SIGKILL to the process's group, also when the process itself has ended (what it
        started may not have)."""
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()
        self._collect_rest()


def poll(condition, timeout=30):
    """Waits until `condition()` holds (True) or `timeout` seconds pass (False), looking every
    50 ms: for what a test cannot be told of, such as a file another process writes."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def thread_stacks(pid):
    """Every thread's stack of a running process, for a report of a hang."""
    if shutil.which("gdb") is None:
        return "(gdb is not installed)"
    out = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 15"],
                         capture_output=True, text=True, timeout=120).stdout
    return "\n".join(line for line in out.splitlines() if line.startswith(("#", "Thread")))


class Home:
    """Private XDG directories (runtime dir owner-only, as a login session has it)."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vexari-e2e-")
        self.runtime_dir = os.path.join(self.root, "run")
        os.mkdir(self.runtime_dir, 0o700)

    def env(self):
        env = dict(os.environ)
        # Headless unless a test gives a display of its own: a developer's desktop or CI's Xvfb
        # must not turn every test into a window.
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env.update({
            "HOME": self.root,
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "XDG_DATA_HOME": os.path.join(self.root, "data"),
        })
        return env

    def run_cli(self, *args, timeout=60):
        return subprocess.run([VEXARI] + list(args), env=self.env(), capture_output=True, text=True, timeout=timeout)

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


def start_display():
    """A virtual display (Xvfb, 1280x800) for window tests: its process, and the environment
    that points a program at it."""
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            pass_fds=(write,), stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    return xvfb, {"DISPLAY": f":{number}", "LIBGL_ALWAYS_SOFTWARE": "1"}


def stop_display(xvfb):
    xvfb.terminate()
    xvfb.wait(timeout=30)
