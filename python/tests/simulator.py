"""tavro-sim and other programs as child processes: the one wrapper of the
Python tests (python/tests), the tools' tests (tests/tools/tools_test.py
and the suites built on it) and the Python benchmark (bench/python_recv.py).

It lives here so that python/ tests on its own; the others put this folder
on sys.path. Standard library only, for the virtual environment and
/usr/bin/python3 alike.

Every wait is bounded; every process is ended by its own PID.
"""

import os
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

# The program when none is named: the test runner sets TAVRO_SIM.
SIM = os.environ.get("TAVRO_SIM", "tavro-sim")
FINISH = 20  # seconds a finish() waits before it kills
_HOST_LINE = re.compile(r"^\[(\d+)\] (.*)$")
_NAMES = {"pty": "--no-pty", "tcp": "--no-tcp"}  # the names and the options that turn them off


def require_environment():
    """Skips with a reason unless the runner said where things are."""
    for var in ("TAVRO_SIM", "TAVRO_API_LIBRARY"):
        if not os.environ.get(var):
            raise unittest.SkipTest(f"{var} is not set")


def wait_until(pred, timeout=10.0, step=0.02):
    """Polls pred() until it holds; False after timeout."""
    end = time.monotonic() + timeout
    while True:
        if pred():
            return True
        if time.monotonic() >= end:
            return False
        time.sleep(step)


class Process:
    """A program in the background, its standard output and error collected
    line by line (by threads of its own, so that it never stalls on a full
    pipe). Keyword arguments go to subprocess.Popen (stdin, cwd, env)."""

    def __init__(self, *args, **popen):
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1,
                                     **popen)
        self._cond = threading.Condition()
        self._out, self._err = [], []
        self._readers = [threading.Thread(target=self._read, args=(s, l), daemon=True)
                         for s, l in ((self.proc.stdout, self._out), (self.proc.stderr, self._err))]
        for r in self._readers:
            r.start()

    def _read(self, stream, into):
        for line in stream:
            with self._cond:
                into.append(line.rstrip("\n"))
                self._cond.notify_all()

    def out(self):
        with self._cond:
            return list(self._out)

    def err(self):
        with self._cond:
            return list(self._err)

    def wait_out(self, pred, timeout=10.0):
        """Waits until pred(output lines) holds; False after timeout."""
        end = time.monotonic() + timeout
        with self._cond:
            while not pred(list(self._out)):
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
            return True

    def signal(self, sig):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)

    def finish(self, timeout=FINISH):
        """Waits for the end (killing it past the time-out); the exit status."""
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
        for r, stream in zip(self._readers, (self.proc.stdout, self.proc.stderr)):
            r.join(timeout=5)
            if not r.is_alive():
                stream.close()
        return self.proc.returncode

    def stop(self, timeout=10):
        """SIGTERM, then SIGKILL past the time-out; the exit status."""
        self.signal(signal.SIGTERM)
        return self.finish(timeout)

    def kill(self):
        """SIGKILL at once (for tavro-sim: an adapter pulled out); the exit status."""
        self.signal(signal.SIGKILL)
        return self.finish(10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def _texts(lines):
    return [m.group(2) for m in map(_HOST_LINE.match, lines) if m]


class Simulator(Process):
    """tavro-sim with the given options, once it has printed its names:
    pty (the device name, "...:") and tcp ("127.0.0.1:PORT"), None for one
    turned off. Its other output is what the hosts sent, "[N] LINE" a line
    from connection N."""

    def __init__(self, *options, program=None, startup=10.0):
        super().__init__(program or SIM, *options, stdin=subprocess.DEVNULL)
        wanted = [k for k, off in _NAMES.items() if off not in options]
        names = lambda out: dict(l.split(": ", 1) for l in out if l[:5] in ("pty: ", "tcp: "))
        if not self.wait_out(lambda out: all(k in names(out) for k in wanted), startup):
            self.stop()
            raise RuntimeError("tavro-sim printed no names: %s %s" % (self.out(), self.err()))
        got = names(self.out())
        self.pty, self.tcp = got.get("pty"), got.get("tcp")

    def connect(self, timeout=5.0):
        """A TCP connection of one's own: another host of the adapter."""
        host, port = self.tcp.rsplit(":", 1)
        return socket.create_connection((host, int(port)), timeout=timeout)

    def host_lines(self):
        """What the hosts sent, as (connection, line)."""
        return [(int(m.group(1)), m.group(2)) for m in map(_HOST_LINE.match, self.out()) if m]

    def texts(self):
        """What the hosts sent, the lines only."""
        return _texts(self.out())

    def wait_texts(self, pred, timeout=10.0):
        """Waits until pred(texts) holds; False after timeout."""
        return self.wait_out(lambda out: pred(_texts(out)), timeout)

    def wait_text(self, text, count=1, timeout=10.0):
        """Waits until the hosts have sent the line text count times."""
        return self.wait_texts(lambda texts: texts.count(text) >= count, timeout)
