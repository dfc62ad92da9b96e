#!/usr/bin/python3
"""The command-line tools through their command lines, against tavro-sim.

Usage: tools_test.py --bin DIR [GROUP...]   (GROUP: a test class, e.g. Dump)

Every wait is bounded; every process started here is ended here, by its PID.
"""
import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BIN = ""
TIMEOUT = 20  # seconds for any one tool run


def tool(name):
    return os.path.join(BIN, name)


def run(*args, timeout=TIMEOUT, stdin=None):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, stdin=stdin)


def wait_until(pred, timeout=10.0, step=0.02):
    end = time.monotonic() + timeout
    while True:
        if pred():
            return True
        if time.monotonic() >= end:
            return False
        time.sleep(step)


class Background:
    """A tool running in the background, its output collected line by line."""

    def __init__(self, *args):
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, bufsize=1)
        self._out, self._err = [], []
        self._lock = threading.Lock()
        self._readers = [threading.Thread(target=self._read, args=(s, l), daemon=True)
                         for s, l in ((self.proc.stdout, self._out), (self.proc.stderr, self._err))]
        for r in self._readers:
            r.start()

    def _read(self, stream, into):
        for line in stream:
            with self._lock:
                into.append(line.rstrip("\n"))

    def out(self):
        with self._lock:
            return list(self._out)

    def err(self):
        with self._lock:
            return list(self._err)

    def wait_out(self, pred, timeout=10.0):
        return wait_until(lambda: pred(self.out()), timeout)

    def signal(self, sig):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)

    def finish(self, timeout=TIMEOUT):
        """Waits for the end (killing it past the time-out); the exit status."""
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
        for r in self._readers:
            r.join(timeout=5)
        return self.proc.returncode

    def stop(self, timeout=10):
        self.signal(signal.SIGTERM)
        return self.finish(timeout)


class Sim(Background):
    """tavro-sim, with the names it prints."""

    def __init__(self, *args):
        super().__init__(tool("tavro-sim"), *args)
        wanted = [k for k, off in (("pty", "--no-pty"), ("tcp", "--no-tcp")) if off not in args]
        names = lambda: dict(l.split(": ", 1) for l in self.out() if l[:5] in ("pty: ", "tcp: "))
        if not wait_until(lambda: all(k in names() for k in wanted)):
            self.stop()
            raise RuntimeError("tavro-sim printed no names: %s" % self.err())
        self.pty, self.tcp = names().get("pty"), names().get("tcp")

    def host_lines(self):
        """What the hosts sent, as (connection, line)."""
        got = []
        for l in self.out():
            m = re.match(r"^\[(\d+)\] (.*)$", l)
            if m:
                got.append((int(m.group(1)), m.group(2)))
        return got

    def texts(self):
        return [t for _, t in self.host_lines()]

    def wait_text(self, text, count=1, timeout=10.0):
        return wait_until(lambda: self.texts().count(text) >= count, timeout)


class SimCase(unittest.TestCase):
    sim_args = ()

    def setUp(self):
        self.sim = Sim(*self.sim_args)
        self.tmp = tempfile.TemporaryDirectory()
        self.bg = []

    def tearDown(self):
        for b in self.bg:
            b.stop()
        self.assertEqual(self.sim.stop(), 0, "tavro-sim did not end cleanly")
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def start(self, *args):
        b = Background(*args)
        self.bg.append(b)
        return b

    def dump(self, *args, device=None, filters=""):
        """tavro-dump in the background, once its channel is open.

        Every configuration request closes and reopens the adapter's channel:
        the dump is ready once the last of its O (or L) lines has arrived.
        """
        requests = sum(a in args for a in ("-s", "-b", "-a", "-Z"))
        if filters and "~" not in filters and ",j" not in filters:
            requests += 1
        opens = lambda: sum(t in ("O", "L") for t in self.sim.texts())
        before = opens()
        b = self.start(tool("tavro-dump"), *args, (device or self.sim.tcp) + filters)
        self.assertTrue(wait_until(lambda: opens() >= before + 1 + requests),
                        "tavro-dump did not open: %s" % b.err())
        time.sleep(0.1)  # the library's receive thread starts behind the last reply
        return b

    def finish_dump(self, b, timeout=TIMEOUT):
        rc = b.finish(timeout)
        self.assertEqual(rc, 0, b.err())
        return b.out()


FRAMES = [  # tavro-send's syntax, the adapter's line, the dump's line behind the device name
    ("123#1122", "t12321122", "123   [2]  11 22"),
    ("5A1#11.22.33", "t5A13112233", "5A1   [3]  11 22 33"),
    ("7FF#", "t7FF0", "7FF   [0] "),
    ("12345678#0102030405060708", "T1234567880102030405060708", "12345678   [8]  01 02 03 04 05 06 07 08"),
    ("123#R", "r1230", "123   [0]  remote request"),
    ("1FFFFFFF#R3", "R1FFFFFFF3", "1FFFFFFF   [3]  remote request"),
]

BAD_FRAMES = [
    "", "123", "#11", "12#11", "0123#11", "1234567#11", "123456789#11", "800#11", "FFFFFFFF#11",
    "20000000#11", "12G#11", "123#1", "123#112", "123#1G", "123#11..22", "123#112233445566778899",
    "123#R9", "123#RR", "123#r", "123##11", "123#11 ", " 123#11", "-1#11",
]


class Help(unittest.TestCase):
    TOOLS = ["tavro-dump", "tavro-send", "tavro-play", "tavro-info", "tavro-demo", "tavro-sim"]

    def test_help_and_usage_errors(self):
        for name in self.TOOLS:
            for flag in ("-h", "--help"):
                r = run(tool(name), flag)
                self.assertEqual(r.returncode, 0, (name, flag, r.stderr))
                self.assertTrue(r.stdout.startswith("Usage: %s " % name), (name, r.stdout))
                self.assertIn("-h, --help", r.stdout)
                self.assertEqual(r.stderr, "")
            r = run(tool(name), "--no-such-option")
            self.assertEqual(r.returncode, 2, (name, r.stderr))
            self.assertIn("Usage: %s " % name, r.stderr)
            self.assertEqual(r.stdout, "")

    def test_missing_and_malformed_arguments(self):
        cases = [
            ("tavro-dump",), ("tavro-dump", "a:", "b:"), ("tavro-dump", "-t", "x", "a:"),
            ("tavro-dump", "-s", "9", "a:"), ("tavro-dump", "-b", "31C", "a:"),
            ("tavro-dump", "-b", "0x1C", "a:"), ("tavro-dump", "-n", "+5", "a:"), ("tavro-dump", "-T", " 5", "a:"), ("tavro-dump", "-n", "0", "a:"),
            ("tavro-dump", "-a", "00000000", "a:"), ("tavro-dump", "a:,123"), ("tavro-dump", "a:,123:7FF,"),
            ("tavro-send",), ("tavro-send", "a:"), ("tavro-send", "-r", "0", "a:", "123#"),
            ("tavro-play", "x.log"), ("tavro-info",), ("tavro-info", "a:", "b:"),
            ("tavro-demo", "-s", "x"), ("tavro-sim", "extra"), ("tavro-sim", "-r", "0"), ("tavro-sim", "-g", "0123#"),
        ]
        for args in cases:
            r = run(tool(args[0]), *args[1:])
            self.assertEqual(r.returncode, 2, (args, r.stderr))
            self.assertIn("Usage: ", r.stderr, args)


class Devices(unittest.TestCase):
    """A name that opens nothing: the error once, with its hint, exit 1."""

    def check_failure(self, r, name, program):
        self.assertEqual(r.returncode, 1, (name, r.stderr))
        self.assertIn('%s: cannot open "%s": No device was found. (-2)' % (program, name), r.stderr)
        self.assertIn("%s: hint: " % program, r.stderr)
        self.assertIn("host:port", r.stderr)
        self.assertNotIn("::", r.stderr.replace(name, ""))
        # Nothing on standard output but the demo's announcement.
        self.assertEqual([l for l in r.stdout.splitlines() if not l.startswith("opening ")], [])

    def test_bad_names_fail_with_a_hint(self):
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, "one.log")
            with open(log, "w") as f:
                f.write("(1.000000) can0 123#11\n")
            # A refused port: a listener closed again leaves its port free.
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            refused = "127.0.0.1:%d" % s.getsockname()[1]
            s.close()
            names = ["/dev/ttyUSB9:", os.path.join(d, "ttyMISSING") + ":", "/dev/null:", "ttyUSB0", refused]
            for name in names:
                for args in (("tavro-dump", name), ("tavro-send", name, "123#11"), ("tavro-play", log, name),
                             ("tavro-info", name), ("tavro-demo", name)):
                    self.check_failure(run(tool(args[0]), *args[1:]), name, args[0])

    def test_trace_shows_why(self):
        r = run(tool("tavro-info"), "-v", "/dev/ttyUSB9:")
        self.check_failure(r, "/dev/ttyUSB9:", "tavro-info")
        self.assertRegex(r.stderr, r"CreateFile \(2\)")
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        name = "127.0.0.1:%d" % s.getsockname()[1]
        s.close()
        r = run(tool("tavro-info"), "-v", name)
        self.check_failure(r, name, "tavro-info")
        self.assertRegex(r.stderr, r"connect \(111\)")


class Send(SimCase):
    def test_frames_reach_the_adapter_and_are_printed(self):
        for device, conn in ((self.sim.pty, 0), (self.sim.tcp, None)):
            start = len(self.sim.host_lines())
            r = run(tool("tavro-send"), device, *[f[0] for f in FRAMES])
            self.assertEqual(r.returncode, 0, r.stderr)
            short = "ttySIM0" if conn == 0 else self.sim.tcp
            self.assertEqual(r.stdout.splitlines(), ["  %s  %s" % (short, f[2]) for f in FRAMES])
            self.assertTrue(self.sim.wait_text(FRAMES[-1][1], count=1 if conn == 0 else 2))
            sent = [t for c, t in self.sim.host_lines()[start:] if t[:1] in "tTrR"]
            self.assertEqual(sent, [f[1] for f in FRAMES])

    def test_bad_frames_are_refused_before_the_open(self):
        for text in BAD_FRAMES:
            r = run(tool("tavro-send"), self.sim.pty, "123#11", text)
            self.assertEqual(r.returncode, 2, (text, r.stderr))
            self.assertIn("wrong CAN frame format: '%s'" % text, r.stderr)
        time.sleep(0.2)
        self.assertEqual(self.sim.host_lines(), [], "a refused frame opened the device")

    def test_repeats_with_an_interval(self):
        r = run(tool("tavro-send"), "-r", "3", "-i", "20", self.sim.pty, "123#11", "456#")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout.splitlines()), 6)
        self.assertTrue(self.sim.wait_text("t4560", 3))
        self.assertEqual([t for t in self.sim.texts() if t[:1] == "t"], ["t123111", "t4560"] * 3)


class Dump(SimCase):
    def test_standard_extended_remote_and_options(self):
        for device, short in ((self.sim.pty, "ttySIM0"), (self.sim.tcp, self.sim.tcp)):
            other = self.sim.tcp if device == self.sim.pty else self.sim.pty
            d = self.dump("-n", str(len(FRAMES)), device=device)
            r = run(tool("tavro-send"), other, *[f[0] for f in FRAMES])
            self.assertEqual(r.returncode, 0, r.stderr)
            out = self.finish_dump(d)
            # Standard ids line up with extended ones once one has been seen.
            expected = []
            indent = False
            for f in FRAMES:
                indent = indent or len(f[0].split("#")[0]) == 8
                line = f[2] if len(f[0].split("#")[0]) == 8 or not indent else "     " + f[2]
                expected.append("  %s  %s" % (short, line))
            self.assertEqual(out, expected)
            self.assertRegex(d.err()[-1], r"^tavro-dump: 6 frames in \d+\.\d{3} s \(\d+\.\d frames/s\), status 00000000$")

    def test_timestamps(self):
        d = self.dump("-Z", "-t", "a", "-n", "2")
        self.assertTrue(self.sim.wait_text("Z1"))
        run(tool("tavro-send"), self.sim.pty, "123#11", "12345678#R")
        out = self.finish_dump(d)
        self.assertEqual(len(out), 2, out)
        self.assertRegex(out[0], r"^ \(\d{10}\.\d{6}\)  127\.0\.0\.1:\d+  123   \[1\]  11   \(ts \d+\)$")
        self.assertRegex(out[1], r"^ \(\d{10}\.\d{6}\)  127\.0\.0\.1:\d+  12345678   \[0\]  remote request   \(ts \d+\)$")
        self.assertLess(abs(float(out[0][2:19]) - time.time()), 60)
        self.assertTrue(self.sim.wait_text("Z0"), "the adapter's time stamps were left on")
        for mode in ("d", "z"):
            d = self.dump("-t", mode, "-n", "2")
            run(tool("tavro-send"), self.sim.pty, "123#11")
            run(tool("tavro-send"), self.sim.pty, "124#")
            out = self.finish_dump(d)
            self.assertRegex(out[0], r"^ \(000\.000000\)  127\.0\.0\.1:\d+  123   \[1\]  11$")
            self.assertRegex(out[1], r"^ \(\d{3}\.\d{6}\)  127\.0\.0\.1:\d+  124   \[0\] $")
            self.assertGreater(float(out[1][2:12]), 0.0)

    def test_configuration_options_reach_the_adapter(self):
        cases = [
            (("-s", "6"), ["S6"]),
            (("-b", "031C"), ["s031C"]),
            (("-a", "12345678:9ABCDEF0"), ["M12345678", "m9ABCDEF0"]),
            (("-l",), ["L"]),
            (("-l", "-s", "4"), ["L", "S4", "L"]),
            ((), []),
        ]
        config = set("SsMmfLZ")
        for args, lines in cases:
            start = len(self.sim.texts())
            d = self.dump(*args, "-T", "300")
            self.finish_dump(d)
            self.assertTrue(self.sim.wait_text("C", self.sim.texts()[:start].count("C") + 2))
            seen = [t for t in self.sim.texts()[start:] if t[:1] in config]
            self.assertEqual(seen, lines, args)

    def test_idle_time_out_ends_the_dump(self):
        d = self.dump("-T", "400")
        t0 = time.monotonic()
        out = self.finish_dump(d, timeout=10)
        self.assertEqual(out, [])
        self.assertLess(time.monotonic() - t0, 8)
        self.assertRegex(d.err()[-1], r"^tavro-dump: 0 frames in ")

    def test_filters_pass_only_what_they_should(self):
        frames = ["123#01", "124#02", "00000123#03", "123#R", "456#04", "12345678#05", "1234567F#06"]
        cases = [
            (",123:7FF", ["123#01", "00000123#03", "123#R"]),
            (",123:C00007FF", ["123#01"]),
            (",12345678:DFFFFFFF", ["12345678#05"]),
            (",12345670:1FFFFFF0", ["12345678#05", "1234567F#06"]),
            (",400:700,124:7FF", ["124#02", "456#04"]),
            (",123~7FF", ["124#02", "456#04", "12345678#05", "1234567F#06"]),
            (",100:100,j,003:003", ["123#01", "00000123#03", "123#R"]),
        ]
        for filters, passed in cases:
            start = len(self.sim.texts())
            d = self.dump("-L", "-", "-T", "1000", filters=filters)
            r = run(tool("tavro-send"), self.sim.pty, *frames)
            self.assertEqual(r.returncode, 0, r.stderr)
            out = self.finish_dump(d)
            self.assertEqual([l.split()[-1] for l in out],
                             [run_syntax(p) for p in passed], filters)
            sent = [t for t in self.sim.texts()[start:] if t.startswith("f")]
            if filters == ",123:7FF":
                self.assertEqual(sent, ["f0,0", "f00000123,000007FF,s", "f00000123,000007FF,e"])
            if "~" in filters or ",j," in filters:
                self.assertEqual(sent, [], "filters the adapter cannot apply reached it")


def run_syntax(frame):
    """A frame as the log writes it: upper case, no dots."""
    ident, data = frame.split("#")
    return ident.upper() + "#" + data.replace(".", "").upper()


class Bus(SimCase):
    sim_args = ("-g", "12345678#0000", "-r", "200", "-c")

    def test_generated_counting_traffic_reaches_every_open_channel(self):
        a = self.dump("-L", "-", "-n", "20", device=self.sim.pty)
        b = self.dump("-L", "-", "-n", "20", "-Z", device=self.sim.tcp)
        for d in (a, b):
            out = self.finish_dump(d)
            self.assertEqual(len(out), 20)
            counts = [int.from_bytes(bytes.fromhex(l.split("#")[1]), "little") for l in out]
            self.assertTrue(all(l.split()[-1].startswith("12345678#") for l in out), out)
            self.assertEqual(counts, list(range(counts[0], counts[0] + 20)), out)
        self.assertTrue(all("(ts " not in l for l in a.out()))


class Play(SimCase):
    def test_a_log_replays_identically_with_its_timing(self):
        log = self.path("capture.log")
        d = self.dump("-L", log, "-n", str(len(FRAMES)), device=self.sim.tcp)
        for f in FRAMES:
            self.assertEqual(run(tool("tavro-send"), self.sim.pty, f[0]).returncode, 0)
            time.sleep(0.1)
        self.finish_dump(d)
        with open(log) as f:
            logged = f.read().splitlines()
        self.assertEqual([l.split()[-1] for l in logged], [run_syntax(f[0]) for f in FRAMES])
        stamps = [float(l[1:18]) for l in logged]
        span = stamps[-1] - stamps[0]
        self.assertGreater(span, 0.4)

        for fast in (False, True):
            again = self.path("again%d.log" % fast)
            d = self.dump("-L", again, "-n", str(len(FRAMES)), device=self.sim.tcp)
            args = ["-x"] if fast else []
            r = run(tool("tavro-play"), *args, log, self.sim.pty)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("tavro-play: %d frames sent" % len(FRAMES), r.stderr)
            self.finish_dump(d)
            with open(again) as f:
                replayed = f.read().splitlines()
            self.assertEqual([l.split(" ", 1)[1] for l in replayed], [l.split(" ", 1)[1] for l in logged])
            rs = [float(l[1:18]) for l in replayed]
            if not fast:
                self.assertGreater(rs[-1] - rs[0], span * 0.5)

    def test_bad_log_lines_are_refused_before_the_open(self):
        for line in ["123#11", "(1.000000) can0", "(1.000000) can0 0123#11", "(x.000000) can0 123#11",
                     "(1.000000 can0 123#11"]:
            log = self.path("bad.log")
            with open(log, "w") as f:
                f.write("(1.000000) can0 123#11\n%s\n" % line)
            r = run(tool("tavro-play"), log, self.sim.pty)
            self.assertEqual(r.returncode, 1, (line, r.stderr))
            self.assertIn("bad.log:2: not a log line", r.stderr)
        self.assertEqual(self.sim.host_lines(), [])

    def test_standard_input_and_loops(self):
        log = "(1.000000) can0 123#11\n\n# comment\n(1.001000) vcan1 12345678#R2 R\n"
        d = self.dump("-L", "-", "-n", "4", device=self.sim.tcp)
        r = subprocess.run([tool("tavro-play"), "-l", "2", "-", self.sim.pty], input=log, capture_output=True,
                           text=True, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = self.finish_dump(d)
        self.assertEqual([l.split()[-1] for l in out], ["123#11", "12345678#R2"] * 2)


class Logs(SimCase):
    """A log written with -L, read by can-utils' log2asc and python-can.

    (canplayer parses with the same code as log2asc, but needs a CAN socket
    even to print.)
    """

    def test_other_readers_read_the_log(self):
        log = self.path("capture.log")
        d = self.dump("-L", log, "-n", str(len(FRAMES)), device=self.sim.pty)
        self.assertEqual(run(tool("tavro-send"), self.sim.tcp, *[f[0] for f in FRAMES]).returncode, 0)
        self.finish_dump(d)

        import can  # python-can as Debian ships it
        msgs = list(can.CanutilsLogReader(log))
        self.assertEqual(len(msgs), len(FRAMES))
        for m, f in zip(msgs, FRAMES):
            ident = f[0].split("#")[0]
            self.assertEqual(m.arbitration_id, int(ident, 16))
            self.assertEqual(m.is_extended_id, len(ident) == 8)
            self.assertEqual(m.is_remote_frame, "#R" in f[0])
            self.assertEqual(m.channel, "ttySIM0")
            if not m.is_remote_frame:
                self.assertEqual(bytes(m.data), bytes.fromhex(f[0].split("#")[1].replace(".", "")))

        asc = self.path("capture.asc")
        r = run("log2asc", "-I", log, "-O", asc, "ttySIM0")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(asc) as f:
            rows = [l.split() for l in f if re.match(r"^\s+\d+\.\d+ 1 ", l)]
        self.assertEqual([row[2] for row in rows], ["123", "5A1", "7FF", "12345678x", "123", "1FFFFFFFx"])



class Info(unittest.TestCase):
    def test_identity_and_status_without_configuring(self):
        sim = Sim("-s", "424242", "-v", "2A5C", "-F", "05")
        try:
            for device, link in ((sim.pty, "2 (serial)"), (sim.tcp, "3 (network)")):
                start = len(sim.texts())
                r = run(tool("tavro-info"), device)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.splitlines(), [
                    "device:            " + device,
                    "serial number:     424242",
                    "hardware version:  2A",
                    "software version:  5C",
                    "link:              " + link,
                    "interface version: 1.8.0",
                    "status:            00000005",
                ])
                self.assertTrue(wait_until(lambda: sim.texts()[start:].count("C") >= 2))
                self.assertEqual(sorted(set(sim.texts()[start:])), ["C", "F", "N", "O", "V"])
            # The dump's summary shows the same status word.
            r = run(tool("tavro-dump"), "-T", "200", sim.pty)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertRegex(r.stderr, r"tavro-dump: 0 frames in \d+\.\d{3} s \(0\.0 frames/s\), status 00000005\n$")
        finally:
            self.assertEqual(sim.stop(), 0)


class Demo(unittest.TestCase):
    def test_own_adapter(self):
        r = run(tool("tavro-demo"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("received 3 frame(s)", r.stdout)
        self.assertRegex(r.stdout, r"the adapter saw: C N V O C S6 O t12321122 T01ABCDEF1AB F C")

    def test_bit_rate_only_when_asked(self):
        sim = Sim("--no-tcp")
        try:
            r = run(tool("tavro-demo"), sim.pty, "123#11")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("sent 1 frame(s)", r.stdout)
            self.assertTrue(sim.wait_text("t123111"))
            self.assertFalse(any(t.startswith("S") for t in sim.texts()))
            r = run(tool("tavro-demo"), "-s", "4", sim.pty)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(sim.wait_text("S4"))
        finally:
            self.assertEqual(sim.stop(), 0)


class Signals(SimCase):
    def closes_on(self, sig, b, closes_before):
        b.signal(sig)
        self.assertEqual(b.finish(timeout=10), 0, b.err())
        self.assertTrue(self.sim.wait_text("C", closes_before + 1), "the device was not closed")

    def test_ctrl_c_closes_the_device(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            d = self.dump(device=self.sim.pty)
            self.closes_on(sig, d, self.sim.texts().count("C"))
            self.assertRegex(d.err()[-1], r"^tavro-dump: 0 frames in ")

        s = self.start(tool("tavro-send"), "-r", "1000", "-i", "50", self.sim.pty, "123#")
        self.assertTrue(self.sim.wait_text("t1230", 2))
        self.closes_on(signal.SIGINT, s, self.sim.texts().count("C"))

        log = self.path("slow.log")
        with open(log, "w") as f:
            f.write("(1.000000) can0 123#\n(100.000000) can0 124#\n")
        p = self.start(tool("tavro-play"), log, self.sim.pty)
        self.assertTrue(self.sim.wait_text("t1230", 3))
        self.closes_on(signal.SIGINT, p, self.sim.texts().count("C"))

    def test_a_reader_that_goes_away_ends_the_dump_cleanly(self):
        closes = self.sim.texts().count("C")
        before = sum(t == "O" for t in self.sim.texts())
        d = subprocess.Popen([tool("tavro-dump"), self.sim.tcp], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertTrue(wait_until(lambda: sum(t == "O" for t in self.sim.texts()) > before))
            time.sleep(0.1)
            run(tool("tavro-send"), self.sim.pty, "123#11")
            self.assertTrue(d.stdout.readline().startswith(b"  127.0.0.1:"))
            d.stdout.close()  # as head(1) does once it has its line
            for _ in range(3):
                run(tool("tavro-send"), self.sim.pty, "124#22")
                if d.poll() is not None:
                    break
            self.assertEqual(d.wait(timeout=10), 0)
            self.assertRegex(d.stderr.read().decode(), r"tavro-dump: \d+ frames in ")
        finally:
            if d.poll() is None:
                d.kill()
                d.wait(timeout=10)
            d.stderr.close()
        self.assertTrue(self.sim.wait_text("C", closes + 1), "the device was not closed")

    def test_ctrl_c_while_the_open_waits(self):
        # An adapter that accepts the connection and never answers; a fresh
        # one for each tool, so that no connection is left from the last.
        for program in ("tavro-dump", "tavro-info", "tavro-send"):
            with socket.socket() as listener:
                listener.bind(("127.0.0.1", 0))
                listener.listen(4)
                listener.settimeout(10)
                name = "127.0.0.1:%d" % listener.getsockname()[1]
                args = [tool(program), name] + (["123#"] if program == "tavro-send" else [])
                b = self.start(*args)
                conn, _ = listener.accept()
                with conn:
                    t0 = time.monotonic()
                    b.signal(signal.SIGINT)
                    self.assertEqual(b.finish(timeout=15), 1, b.err())
                    self.assertLess(time.monotonic() - t0, 10)
                    self.assertIn("%s: interrupted while opening %s" % (program, name), b.err())


def main():
    global BIN
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("groups", nargs="*")
    args = parser.parse_args()
    BIN = args.bin
    loader = unittest.TestLoader()
    module = sys.modules[__name__]
    suite = (unittest.TestSuite(loader.loadTestsFromName(g, module) for g in args.groups)
             if args.groups else loader.loadTestsFromModule(module))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
