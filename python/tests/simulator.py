"""tavro-sim as a child process, for the tests and the benchmark.

The paths come from the environment the test runner sets:
TAVRO_SIM (the tavro-sim program) and TAVRO_API_LIBRARY (the library).
"""

import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

SIM = os.environ.get("TAVRO_SIM", "tavro-sim")
_HOST_LINE = re.compile(r"^\[(\d+)\] (.*)$")


def require_environment():
    """Skips with a reason unless the runner said where things are."""
    for var in ("TAVRO_SIM", "TAVRO_API_LIBRARY"):
        if not os.environ.get(var):
            raise unittest.SkipTest(f"{var} is not set")


class Simulator:
    """Runs tavro-sim with the given options; stop() ends it by its PID."""

    def __init__(self, *options, startup=10.0):
        self._cond = threading.Condition()
        self._out = []
        self.proc = subprocess.Popen(
            [SIM, *options],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.pty = self.tcp = None
        want_pty, want_tcp = "--no-pty" not in options, "--no-tcp" not in options
        ok = self.wait(lambda out: (not want_pty or any(l.startswith("pty: ") for l in out))
                       and (not want_tcp or any(l.startswith("tcp: ") for l in out)), startup)
        for line in self.output():
            if line.startswith("pty: "):
                self.pty = line[5:]
            elif line.startswith("tcp: "):
                self.tcp = line[5:]
        if not ok:
            err = self.stop()
            raise RuntimeError(f"tavro-sim did not start: {self.output()} {err}")

    def _read(self):
        for line in self.proc.stdout:
            with self._cond:
                self._out.append(line.rstrip("\n"))
                self._cond.notify_all()

    def output(self):
        with self._cond:
            return list(self._out)

    def host_lines(self):
        """The lines the hosts sent, in order, without connection numbers."""
        return [m.group(2) for m in map(_HOST_LINE.match, self.output()) if m]

    def wait(self, predicate, timeout=10.0):
        """Waits until predicate(output lines) holds; False after timeout."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not predicate(self._out):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
            return True

    def wait_host(self, predicate, timeout=10.0):
        """Waits until predicate(host lines) holds."""
        return self.wait(lambda out: predicate([m.group(2) for m in map(_HOST_LINE.match, out) if m]), timeout)

    def wait_line(self, text, timeout=10.0):
        return self.wait_host(lambda lines: text in lines, timeout)

    def kill(self):
        """Ends the simulator at once (SIGKILL), as an adapter pulled out."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)

    def stop(self):
        """Ends the simulator (TERM, then KILL after 10 s); its stderr."""
        if self.proc.stdout.closed:
            return ""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self._reader.join(10)
        err = self.proc.stderr.read()
        self.proc.stderr.close()
        self.proc.stdout.close()
        return err

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def python_tool(*args, **kwargs):
    """Runs `python -m ARGS` with this interpreter (the virtual
    environment's), unbuffered, as a child process."""
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    return subprocess.Popen([sys.executable, "-m", *args], env=env, text=True, **kwargs)
