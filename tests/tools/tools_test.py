#!/usr/bin/python3
"""The command-line tools through their command lines, against tavro-sim.

Usage: tools_test.py --bin DIR [GROUP...]   (GROUP: a test class, e.g. Dump)

Every wait is bounded; every process started here is ended here, by its PID.
"""
import argparse
import fcntl
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

# The simulator wrapper the Python tests share; Background and wait_until
# are exported from here as well, for the suites that build on this one.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python", "tests"))
from simulator import Process as Background, Simulator, wait_until  # noqa: E402,F401

BIN = ""
TIMEOUT = 20  # seconds for any one tool run


def tool(name):
    return os.path.join(BIN, name)


def run(*args, timeout=TIMEOUT, stdin=None):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, stdin=stdin)


class Sim(Simulator):
    """tavro-sim of the build under test, with the names it prints."""

    def __init__(self, *args):
        super().__init__(*args, program=tool("tavro-sim"))


def own_sim(case, *args):
    """A tavro-sim of the test's own; it must end cleanly when the test does."""
    sim = Sim(*args)
    case.addCleanup(lambda: case.assertEqual(sim.stop(), 0, "tavro-sim did not end cleanly"))
    return sim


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

    def start(self, *args, **popen):
        b = Background(*args, **popen)
        self.bg.append(b)
        return b

    def dump(self, *args, device=None, filters=""):
        """tavro-dump in the background, once its channel is open.

        Every configuration request closes and reopens the adapter's channel:
        the dump is ready once the last of its O (or L) lines has arrived.
        """
        # The filter list is always set, an empty one when none is given.
        requests = 1 + sum(a.split("=")[0] in ("--speed", "--btr", "-b", "--code-mask", "-Z") for a in args)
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
    TOOLS = ["tavro-dump", "tavro-send", "tavro-play", "tavro-info", "tavro-demo", "tavro-sim", "tavro-gen",
             "tavro-sniff", "tavro-busload", "tavro-extcap", "tavro-socketcand"]

    def test_help_version_and_usage_errors(self):
        for name in self.TOOLS:
            for flag in ("-h", "--help"):
                r = run(tool(name), flag)
                self.assertEqual(r.returncode, 0, (name, flag, r.stderr))
                self.assertTrue(r.stdout.startswith("Usage: %s " % name), (name, r.stdout))
                self.assertIn("-h, --help", r.stdout)
                self.assertIn("--version", r.stdout)
                self.assertEqual(r.stderr, "")
            r = run(tool(name), "--version")
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "%s (tavro_api) 1.8.0\n" % name, ""))
            # A usage error names the option and gives the short usage only.
            for bad, problem in (("--no-such-option", "unknown option --no-such-option"),
                                 ("-j", "unknown option -j"), ("--help=x", "--help takes no value")):
                r = run(tool(name), bad)
                self.assertEqual(r.returncode, 2, (name, r.stderr))
                lines = r.stderr.splitlines()
                self.assertEqual(lines[0], "%s: %s" % (name, problem), (name, bad))
                self.assertTrue(lines[1].startswith("Usage: %s " % name), lines)
                self.assertEqual(lines[-1], "Try '%s --help' for more." % name)
                self.assertLessEqual(len(lines), 4, lines)
                self.assertEqual(r.stdout, "")

    def test_bash_completion(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "bash-completion",
                              "tavro")
        for words, want in ((["tavro-dump", "--sp"], "--speed"), (["tavro-dump", "-t", ""], "a A d z"),
                            (["tavro-gen", "-I", ""], "r i"), (["tavro-info", "--l"], "--list"),
                            (["tavro-play", "-l", ""], "i"), (["tavro-sniff", "-c", ""], "on off auto"),
                            (["tavro-busload", "--tr"], "--trace"), (["tavro-socketcand", "--con"], "--config"),
                            (["tavro-extcap", "--extcap-d"], "--extcap-dlts"), (["tavro-dump", "-w", "/dev/nu"],
                                                                             "/dev/null")):
            r = run("bash", "-c", 'source "$0"; COMP_WORDS=("${@}"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); '
                    '_tavro "$1"; echo "${COMPREPLY[*]}"', script, *words)
            self.assertEqual(r.stdout.strip(), want, (words, r.stderr))

    def test_missing_and_malformed_arguments(self):
        cases = [
            (("tavro-dump",), "no DEVICE given"), (("tavro-dump", "-t", "x", "a:"), "-t takes"),
            (("tavro-dump", "-s", "9", "a:"), "-s takes the silent level"),
            (("tavro-dump", "--speed", "9", "a:"), "--speed takes"), (("tavro-dump", "-b", "31C", "a:"), "--btr takes"),
            (("tavro-dump", "--btr", "0x1C", "a:"), "--btr takes"), (("tavro-dump", "-n", "+5", "a:"), "-n takes"),
            (("tavro-dump", "-T", " 5", "a:"), "-T takes"), (("tavro-dump", "-n", "0", "a:"), "-n takes"),
            (("tavro-dump", "-n"), "-n lacks its value"), (("tavro-dump", "a:", "--speed"), "--speed lacks its value"),
            (("tavro-dump", "--code-mask", "00000000", "a:"), "--code-mask takes"),
            (("tavro-dump", "-a", "12345678:9ABCDEF0", "a:"), "--code-mask CODE:MASK"),
            (("tavro-dump", "-L", "-", "a:"), "-f FILE"), (("tavro-dump", "a:,123"), "a filter is"),
            (("tavro-dump", "a:,123:7FF,"), "a filter is"), (("tavro-dump", "-l", "-f", "x", "a:"), "two log files"),
            (("tavro-send",), "no DEVICE given"), (("tavro-send", "a:"), "no FRAME given"),
            (("tavro-send", "-r", "0", "a:", "123#"), "-r takes"),
            (("tavro-play",), "no DEVICE given"), (("tavro-play", "-l", "x", "a:"), "-l takes"),
            (("tavro-play", "-I", "x.log", "=can0"), "DEVICE=INTERFACE"),
            (("tavro-play", "-I", "x.log", "a:=can0", "b:=can0"), "two devices for interface can0"),
            (("tavro-info",), "no DEVICE given"), (("tavro-info", "a:", "b:"), "one DEVICE only"),
            (("tavro-info", "--list", "a:"), "--list takes no DEVICE"),
            (("tavro-demo", "-s", "x"), "-s takes"), (("tavro-sim", "extra"), "no arguments"),
            (("tavro-sim", "-r", "0"), "-r takes"), (("tavro-sim", "-g", "0123#"), "bad frame"),
            (("tavro-sim", "-v", "123"), "-v takes four hex digits"), (("tavro-sim", "-v", "12345"), "-v takes"),
            (("tavro-sim", "-F", "5"), "-F takes two hex digits"), (("tavro-sim", "-p", "0"), "-p takes"),
            (("tavro-sim", "-p", "65536"), "-p takes"),
            (("tavro-gen", "-I", "800", "a:"), "-I takes"), (("tavro-gen", "-L", "9", "a:"), "-L takes"),
            (("tavro-gen", "-D", "123", "a:"), "-D takes"), (("tavro-gen",), "no DEVICE given"),
            (("tavro-sniff",), "no DEVICE given"), (("tavro-sniff", "a:", "b:"), "one DEVICE only"),
            (("tavro-sniff", "-c", "blue", "a:"), "-c takes on, off or auto"), (("tavro-sniff", "-r"), "-r lacks"),
            (("tavro-sniff", "-r", "10", "a:"), "-r takes"), (("tavro-sniff", "-t", "0", "a:"), "-t takes"),
            (("tavro-busload",), "no DEVICE given"), (("tavro-busload", "-b", "2M", "a:"), "-b takes"),
            (("tavro-busload", "-s", "9", "a:"), "-s takes"), (("tavro-busload", "a:", "-n"), "-n lacks its value"),
            (("tavro-extcap", "--extcap-dlts"), "unknown interface"), (("tavro-extcap", "--fifo"), "--fifo lacks"),
            (("tavro-extcap", "--extcap-interface", "tavro", "--bitrate", "9"), "--bitrate takes"),
            (("tavro-extcap", "--extcap-interface", "tavro", "--capture"), "--capture needs --fifo"),
            (("tavro-extcap", "x"), "no arguments"),
            (("tavro-socketcand",), "no DEVICE given"), (("tavro-socketcand", "-p", "65536", "a:"), "-p takes"),
            (("tavro-socketcand", "--config=x", "a:"), "--config takes"), (("tavro-socketcand", "-m"), "-m lacks"),
            (("tavro-socketcand", "a:,q"), "bad bus option"),
        ]
        for args, problem in cases:
            r = run(tool(args[0]), *args[1:])
            self.assertEqual(r.returncode, 2, (args, r.stderr))
            self.assertIn(problem, r.stderr.splitlines()[0], args)
            self.assertIn("Usage: ", r.stderr, args)


def free_port():
    """A port nothing listens on: a listener closed again leaves it free."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return "127.0.0.1:%d" % port


class Devices(unittest.TestCase):
    """A name that opens nothing: the reason in words once, exit 1."""

    def check_failure(self, r, name, program, reason):
        self.assertEqual(r.returncode, 1, (name, r.stderr))
        self.assertIn('%s: cannot open "%s": %s' % (program, name, reason), r.stderr)
        self.assertNotIn("::", r.stderr.replace(name, ""))
        # Nothing on standard output but the demo's announcement.
        self.assertEqual([l for l in r.stdout.splitlines() if not l.startswith("opening ")], [])

    def test_each_failure_says_why(self):
        hint = "No device was found. (-2)\n%s: hint: a serial device is its path"
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, "one.log")
            with open(log, "w") as f:
                f.write("(1.000000) can0 123#11\n")
            plain = os.path.join(d, "ttyPLAIN")
            open(plain, "w").close()
            names = [("/dev/ttyUSB9:", "no such file"), (os.path.join(d, "ttyMISSING") + ":", "no such file"),
                     ("/dev/null:", hint), ("ttyUSB0", hint), (free_port(), "connection refused"),
                     ("no-such-host.invalid:10001", "unknown host"), (plain + ":", "not a serial device")]
            for name, reason in names:
                for args in (("tavro-dump", name), ("tavro-send", name, "123#11"), ("tavro-play", log, name),
                             ("tavro-info", name), ("tavro-demo", name), ("tavro-gen", "-n", "1", name)):
                    r = run(tool(args[0]), *args[1:])
                    self.check_failure(r, name, args[0], reason.replace("%s", args[0]))
                    if "hint" not in reason:
                        self.assertNotIn("hint", r.stderr)

    def test_busy_silent_and_forbidden(self):
        sim = own_sim(self, "--no-tcp")
        # The library locks a serial device with flock; so does this.
        with open(sim.pty[:-1], "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            self.check_failure(run(tool("tavro-info"), sim.pty), sim.pty, "tavro-info",
                               "in use by another process")
        with socket.socket() as listener:  # accepts, and never answers
            listener.bind(("127.0.0.1", 0))
            listener.listen(8)
            name = "127.0.0.1:%d" % listener.getsockname()[1]
            self.check_failure(run(tool("tavro-info"), name), name, "tavro-info", "no answer from the adapter within ")
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "ttyLOCKED")
            open(path, "w").close()
            os.chmod(path, 0o600)
            args = [tool("tavro-info"), path + ":"]
            if os.geteuid() == 0:  # root opens anything: run as nobody
                if not shutil.which("setpriv"):
                    self.skipTest("no setpriv to leave root")
                os.chmod(d, 0o755)
                args = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + args
            self.check_failure(run(*args), path + ":", "tavro-info",
                               "permission denied: add yourself to the dialout group")

    def test_trace_maps_the_labels_to_linux_calls(self):
        r = run(tool("tavro-info"), "-v", "/dev/ttyUSB9:")
        self.check_failure(r, "/dev/ttyUSB9:", "tavro-info", "no such file")
        self.assertRegex(r.stderr, r"CreateFile \(2\)\n")
        self.assertIn("tavro-info: CreateFile (2) is open(2) of the serial device", r.stderr)
        name = free_port()
        r = run(tool("tavro-info"), "-v", name)
        self.check_failure(r, name, "tavro-info", "connection refused")
        self.assertRegex(r.stderr, r"connect \(111\)\n")
        self.assertIn("tavro-info: connect (111) is connect(2): Connection refused", r.stderr)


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
            self.assertRegex(d.err()[-1], r"^tavro-dump: 6 frames in \d+\.\d{3} s \(\d+\.\d frames/s from the first "
                                          r"to the last\), status 00000000 \(no errors\)$")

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
        # The long options for the adapter's settings, and -b, the older
        # form of --btr; every session sets the filter list, an empty one
        # here, at the start.
        cases = [
            (("--speed", "6"), ["S6"], "O"),
            (("--speed=6",), ["S6"], "O"),
            (("--btr", "031C"), ["s031C"], "O"),
            (("-b", "031C"), ["s031C"], "O"),
            (("--code-mask", "12345678:9ABCDEF0"), ["M12345678", "m9ABCDEF0"], "O"),
            (("--listen-only",), [], "L"),
            (("--listen-only", "--speed", "4"), ["S4"], "L"),
            ((), [], "O"),
        ]
        for args, lines, opened in cases:
            start = len(self.sim.texts())
            d = self.dump(*args, "-T", "300")
            self.finish_dump(d)
            self.assertTrue(self.sim.wait_text("C", self.sim.texts()[:start].count("C") + 2))
            texts = self.sim.texts()[start:]
            self.assertEqual([t for t in texts if t[:1] in "SsMmZ"], lines, args)
            self.assertEqual([t for t in texts if t[:1] == "f"], ["f0,0"], args)
            self.assertEqual(set(t for t in texts if t in ("O", "L")), {opened}, args)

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
            d = self.dump("-L", "-T", "1000", filters=filters)
            r = run(tool("tavro-send"), self.sim.pty, *frames)
            self.assertEqual(r.returncode, 0, r.stderr)
            out = self.finish_dump(d)
            self.assertEqual([l.split()[-1] for l in out],
                             [run_syntax(p) for p in passed], filters)
            # A list the adapter applies is emptied again at the end.
            if "~" not in filters and ",j," not in filters:
                self.assertTrue(self.sim.wait_text("f0,0", self.sim.texts()[:start].count("f0,0") + 2))
            sent = [t for t in self.sim.texts()[start:] if t.startswith("f")]
            if filters == ",123:7FF":
                self.assertEqual(sent, ["f0,0", "f00000123,000007FF,s", "f00000123,000007FF,e", "f0,0"])
            if "~" in filters or ",j," in filters:
                self.assertEqual(sent, ["f0,0"], "filters the adapter cannot apply reached it")


def run_syntax(frame):
    """A frame as the log writes it: upper case, no dots."""
    ident, data = frame.split("#")
    return ident.upper() + "#" + data.replace(".", "").upper()


class Bus(SimCase):
    sim_args = ("-g", "12345678#0000", "-r", "200", "-c")

    def test_generated_counting_traffic_reaches_every_open_channel(self):
        a = self.dump("-L", "-n", "20", device=self.sim.pty)
        b = self.dump("-L", "-n", "20", "-Z", device=self.sim.tcp)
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
        d = self.dump("-f", log, "-n", str(len(FRAMES)), device=self.sim.tcp)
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
            d = self.dump("-f", again, "-n", str(len(FRAMES)), device=self.sim.tcp)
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
        d = self.dump("-L", "-n", "4", device=self.sim.tcp)
        r = subprocess.run([tool("tavro-play"), "-l", "2", "-", self.sim.pty], input=log, capture_output=True,
                           text=True, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = self.finish_dump(d)
        self.assertEqual([l.split()[-1] for l in out], ["123#11", "12345678#R2"] * 2)


class Replay(SimCase):
    def test_unsendable_lines_are_skipped_and_counted(self):
        log = self.path("mixed.log")
        with open(log, "w") as f:
            f.write("(1.000000) can0 123#11\n(1.001000) can0 123##1AABB\n(1.002000) can0 20000080#0000000000000000\n"
                    "(1.003000) can1 456#22\n(1.004000) can0 12345678##0\n(1.005000) can2 789#33\n")
        d = self.dump("-L", "-n", "3")
        r = run(tool("tavro-play"), "-v", "-I", log, self.sim.pty)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines(), ["  ttySIM0  123   [1]  11", "  ttySIM0  456   [1]  22",
                                                 "  ttySIM0  789   [1]  33"])
        self.assertRegex(r.stderr, r"^tavro-play: 3 frames sent, 3 skipped \(2 CAN FD, 1 error frames, 0 of "
                                   r"interfaces no device takes\), in \d+\.\d{3} s\n$")
        self.assertEqual([l.split()[-1] for l in self.finish_dump(d)], ["123#11", "456#22", "789#33"])

        # DEVICE=INTERFACE: can1 to the adapter; the rest has no device.
        d = self.dump("-L", "-T", "2500")
        r = run(tool("tavro-play"), "-t", "-I", log, self.sim.pty + "=can1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("1 frames sent, 5 skipped (2 CAN FD, 1 error frames, 2 of interfaces no device takes)",
                      r.stderr)
        self.assertEqual([l.split()[-1] for l in self.finish_dump(d)], ["456#22"])

    def test_gaps_loops_and_standard_input(self):
        # -s 1 cuts the hour between the frames; -g 100 spaces them anew.
        log = "(1.000000) can0 123#11\n(3601.000000) can0 124#22\n"
        for args in (("-s", "1"), ("-g", "100")):
            d = self.dump("-L", "-t", "z", "-n", "2")
            r = subprocess.run([tool("tavro-play"), *args, self.sim.pty], input=log, capture_output=True, text=True,
                               timeout=TIMEOUT)
            self.assertEqual(r.returncode, 0, (args, r.stderr))
            out = self.finish_dump(d)
            self.assertEqual([l.split()[-1] for l in out], ["123#11", "124#22"])
        # -l i: for ever, until a signal.
        path = self.path("loop.log")
        with open(path, "w") as f:
            f.write("(1.000000) can0 321#\n(1.050000) can0 322#\n")
        d = self.dump("-L", "-n", "6")
        p = self.start(tool("tavro-play"), "-l", "i", "-I", path, self.sim.pty)
        out = self.finish_dump(d)
        self.assertEqual([l.split()[-1] for l in out], ["321#", "322#"] * 3)
        p.signal(signal.SIGINT)
        self.assertEqual(p.finish(), 0, p.err())
        self.assertRegex(p.err()[-1], r"^tavro-play: \d+ frames sent, 0 skipped")


class Logs(SimCase):
    """A log written with -L, read by can-utils' log2asc and python-can.

    (canplayer parses with the same code as log2asc, but needs a CAN socket
    even to print.)
    """

    def test_other_readers_read_the_log(self):
        log = self.path("capture.log")
        d = self.dump("-f", log, "-n", str(len(FRAMES)), device=self.sim.pty)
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
        sim = own_sim(self, "-s", "424242", "-v", "2A5C", "-F", "05")
        for device, link in ((sim.pty, "2 (serial)"), (sim.tcp, "3 (network)")):
            start = len(sim.texts())
            r = run(tool("tavro-info"), device)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.splitlines(), [
                "device:            " + device,
                "serial number:     424242",
                "hardware version:  0x2A",
                "software version:  0x5C",
                "link:              " + link,
                "interface version: 1.8.0",
                "status:            00000005 (receive queue full, error warning)",
            ])
            self.assertTrue(wait_until(lambda: sim.texts()[start:].count("C") >= 2))
            self.assertEqual(sorted(set(sim.texts()[start:])), ["C", "F", "N", "O", "V"])
        # The dump's summary shows the same status word.
        r = run(tool("tavro-dump"), "-T", "200", sim.pty)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stderr, r"tavro-dump: 0 frames in \d+\.\d{3} s \(0\.0 frames/s from the first to the "
                                   r"last\), status 00000005 \(receive queue full, error warning\)\n$")


class Demo(unittest.TestCase):
    def test_own_adapter(self):
        r = run(tool("tavro-demo"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("received 3 frame(s)", r.stdout)
        self.assertRegex(r.stdout, r"the adapter saw: C N V O C S6 O t12321122 T01ABCDEF1AB F C")

    def test_bit_rate_only_when_asked(self):
        sim = own_sim(self, "--no-tcp")
        r = run(tool("tavro-demo"), sim.pty, "123#11")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("sent 1 frame(s)", r.stdout)
        self.assertTrue(sim.wait_text("t123111"))
        self.assertFalse(any(t.startswith("S") for t in sim.texts()))
        r = run(tool("tavro-demo"), "-s", "4", sim.pty)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(sim.wait_text("S4"))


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
            # Open, then the filter list set: two O lines.
            self.assertTrue(wait_until(lambda: sum(t == "O" for t in self.sim.texts()) >= before + 2))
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


class Sessions(SimCase):
    def test_filters_of_one_session_do_not_narrow_the_next(self):
        # The pty's adapter keeps its filter list between sessions.
        frames = ["123#01", "124#02"]
        for filters, passed in ((",123:7FF", ["123#01"]), ("", ["123#01", "124#02"]),
                                (",123~7FF", ["124#02"]), ("", ["123#01", "124#02"])):
            # (a send over TCP takes about a second to open)
            d = self.dump("-L", "-T", "2500", device=self.sim.pty, filters=filters)
            self.assertEqual(run(tool("tavro-send"), self.sim.tcp, *frames).returncode, 0)
            self.assertEqual([l.split()[-1] for l in self.finish_dump(d)], passed, filters)

    def test_a_list_left_behind_narrows_no_receiving_tool(self):
        # A dump killed outright leaves its list in the pty's adapter; the
        # tools that receive every frame set the empty list at their open.
        d = self.dump("-L", device=self.sim.pty, filters=",123:7FF")
        d.kill()
        self.assertEqual(self.sim.texts().count("f00000123,000007FF,s"), 1)
        start = len(self.sim.texts())
        gen = self.start(tool("tavro-gen"), "-g", "20", "-I", "124", "-D", "01", self.sim.tcp)
        plain = dict(os.environ, TERM="dumb")
        sniff = self.start(tool("tavro-sniff"), self.sim.pty, stdin=subprocess.DEVNULL, env=plain)
        self.assertTrue(sniff.wait_out(lambda out: any(l.startswith(" 124 ") for l in out), timeout=15),
                        sniff.err())
        sniff.signal(signal.SIGINT)
        self.assertEqual(sniff.finish(), 0, sniff.err())
        r = run(tool("tavro-busload"), "-n", "2", self.sim.pty)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout.splitlines()[-1], r"^ttySIM0  frames [1-9]\d*  ")
        server = self.start(tool("tavro-socketcand"), "-p", "0", self.sim.pty)
        self.assertTrue(server.wait_out(lambda out: any(l.startswith("bus: ") for l in out), timeout=15),
                        server.err())
        self.assertRegex(server.out()[-1], r"^bus: ttySIM0 .* up$")
        self.assertEqual(server.stop(), 0, server.err())
        gen.signal(signal.SIGINT)
        self.assertEqual(gen.finish(), 0, gen.err())
        # One empty list from each of the three; none of them sets another.
        self.assertEqual([t for t in self.sim.texts()[start:] if t[:1] == "f"], ["f0,0"] * 3)

    def test_several_devices_in_time_order(self):
        other = own_sim(self)
        d = self.dump("-t", "a", "-L", "-n", "6", device=self.sim.pty)
        # The second device of the same dump: its own open and filters.
        d.stop()
        opens = lambda s: sum(t == "O" for t in s.texts())
        before = (opens(self.sim), opens(other))
        d = self.start(tool("tavro-dump"), "-t", "a", "-n", "6", self.sim.pty, other.tcp + ",100:700")
        self.assertTrue(wait_until(lambda: opens(self.sim) >= before[0] + 2 and opens(other) >= before[1] + 2),
                        d.err())
        time.sleep(0.2)
        sends = [(self.sim.tcp, "101#01"), (other.pty, "102#02"), (other.pty, "200#FF"), (self.sim.tcp, "103#03"),
                 (other.pty, "104#04"), (self.sim.tcp, "205#05"), (other.pty, "106#06")]
        for dev, frame in sends:
            self.assertEqual(run(tool("tavro-send"), dev, frame).returncode, 0)
            time.sleep(0.05)
        out = self.finish_dump(d)
        width = max(len("ttySIM0"), len(other.tcp))
        want = [("ttySIM0", "101", "01"), (other.tcp, "102", "02"), ("ttySIM0", "103", "03"),
                (other.tcp, "104", "04"), ("ttySIM0", "205", "05"), (other.tcp, "106", "06")]
        self.assertEqual([l[20:] for l in out],
                         ["  %s  %s   [1]  %s" % (n.ljust(width), i, b) for n, i, b in want])
        stamps = [float(l[2:19]) for l in out]
        self.assertEqual(stamps, sorted(stamps))
        self.assertLess(abs(stamps[0] - time.time()), 60)
        err = d.err()
        self.assertRegex(err[-2], r"^tavro-dump: ttySIM0: 3 frames in ")
        self.assertRegex(err[-1], r"^tavro-dump: %s: 3 frames in " % re.escape(other.tcp))

    def test_candump_letters(self):
        # -a ASCII, -x extra details, -c a colour per device, -t A the date.
        d = self.dump("-a", "-x", "-c", "-t", "A", "-n", "2")
        run(tool("tavro-send"), self.sim.pty, "123#414243", "12345678#R")
        out = self.finish_dump(d)
        date = r"\033\[31m \(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\)"
        self.assertRegex(out[0], "^%s  %s  RX std  123   \\[3\\]  41 42 43                  'ABC'\033\\[0m$"
                         % (date, re.escape(self.sim.tcp)))
        self.assertRegex(out[1], "^%s  %s  RX ext  12345678   \\[0\\]  remote request\033\\[0m$"
                         % (date, re.escape(self.sim.tcp)))
        self.assertEqual(out[0][7:17], time.strftime("%Y-%m-%d"))
        # -l: a log named by the time, and silence on standard output.
        cwd = os.getcwd()
        os.chdir(self.tmp.name)
        try:
            d = self.dump("-l", "-n", "1")
            run(tool("tavro-send"), self.sim.pty, "123#11")
            self.assertEqual(self.finish_dump(d), [])
        finally:
            os.chdir(cwd)
        logs = [f for f in os.listdir(self.tmp.name) if re.match(r"^tavro-dump-\d{4}-\d\d-\d\d_\d{6}\.log$", f)]
        self.assertEqual(len(logs), 1, os.listdir(self.tmp.name))
        self.assertIn("tavro-dump: logging to '%s'" % logs[0], d.err())
        with open(os.path.join(self.tmp.name, logs[0])) as f:
            self.assertRegex(f.read(), r"^\(\d{10}\.\d{6}\) 127\.0\.0\.1:\d+ 123#11\n$")

    def test_rate_counts_from_the_first_to_the_last_frame(self):
        d = self.dump("-n", "3")
        time.sleep(1.0)  # idle time before the first frame is not counted
        for frame in ("123#", "124#", "125#"):
            run(tool("tavro-send"), self.sim.pty, frame)
            time.sleep(0.25)
        self.finish_dump(d)
        m = re.match(r"^tavro-dump: 3 frames in (\d+\.\d+) s \((\d+\.\d) frames/s from", d.err()[-1])
        self.assertTrue(m, d.err())
        self.assertGreater(float(m.group(1)), 1.0)
        self.assertGreater(float(m.group(2)), 2.0)  # 2 gaps in about 0.5 s; counted from the start: < 2


class StatusBits(unittest.TestCase):
    def test_error_states_in_words(self):
        sim = own_sim(self, "-F", "A4")
        d = Background(tool("tavro-dump"), "-e", "-T", "700", sim.tcp)
        self.assertEqual(d.finish(), 0, d.err())
        self.assertEqual(d.out(), ["  %s  status error warning, error passive, bus error" % sim.tcp])
        self.assertRegex(d.err()[-1], r"status 000000A4 \(error warning, error passive, bus error\)$")
        r = run(tool("tavro-info"), sim.pty)
        self.assertIn("status:            000000A4 (error warning, error passive, bus error)", r.stdout)


    def test_fixed_port(self):
        port = free_port().split(":")[1]
        sim = own_sim(self, "--no-pty", "-p", port)
        self.assertEqual(sim.tcp, "127.0.0.1:" + port)
        r = run(tool("tavro-info"), sim.tcp)
        self.assertEqual(r.returncode, 0, r.stderr)
        taken = run(tool("tavro-sim"), "--no-pty", "-p", port, timeout=10)
        self.assertEqual(taken.returncode, 1, taken.stderr)
        self.assertIn("Address already in use", taken.stderr)


class Links(unittest.TestCase):
    """The adapter killed under a tool that stays on it."""

    def test_a_lost_link_ends_the_tool(self):
        log = tempfile.NamedTemporaryFile("w", suffix=".log")
        self.addCleanup(log.close)
        log.write("(1.000000) can0 123#\n(1.100000) can0 124#\n")
        log.flush()
        for kind in ("pty", "tcp"):
            for program in ("tavro-dump", "tavro-gen", "tavro-send", "tavro-play", "tavro-sniff", "tavro-busload"):
                sim = Sim()
                try:
                    dev = getattr(sim, kind)
                    args = [tool(program)] + {"tavro-gen": ["-g", "100", dev], "tavro-dump": [dev],
                                              "tavro-send": ["-r", "1000", "-i", "100", dev, "123#"],
                                              "tavro-play": ["-l", "i", "-I", log.name, dev],
                                              "tavro-sniff": [dev], "tavro-busload": [dev]}[program]
                    # The sniffer on a plain terminal that gives no keys.
                    b = Background(*args, stdin=subprocess.DEVNULL, env=dict(os.environ, TERM="dumb"))
                    # Those that receive set the (empty) filter list: a second open.
                    receives = program in ("tavro-dump", "tavro-sniff", "tavro-busload")
                    self.assertTrue(sim.wait_text("O", 2 if receives else 1), b.err())
                    time.sleep(0.3)
                finally:
                    sim.kill()
                t0 = time.monotonic()
                rc = b.finish(timeout=10)
                elapsed = time.monotonic() - t0
                self.assertEqual(rc, 1, (kind, program, b.err()))
                self.assertLess(elapsed, 5, (kind, program))
                self.assertIn("%s: lost the link to %s" % (program, dev), "\n".join(b.err()))


class Gen(SimCase):
    def generated(self, *args, count):
        d = self.dump("-L", "-n", str(count))
        r = run(tool("tavro-gen"), "-n", str(count), *args, self.sim.pty)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stderr, r"^tavro-gen: %d frames sent in \d+\.\d{3} s\n$" % count)
        return [l.split()[-1] for l in self.finish_dump(d)], r.stdout.splitlines()

    def test_patterns(self):
        frames, echo = self.generated("-g", "0", "-I", "123", "-L", "2", "-D", "i", "-v", count=4)
        self.assertEqual(frames, ["123#0000", "123#0100", "123#0200", "123#0300"])
        self.assertEqual(echo, ["  ttySIM0  123   [2]  00 00", "  ttySIM0  123   [2]  01 00",
                                "  ttySIM0  123   [2]  02 00", "  ttySIM0  123   [2]  03 00"])
        frames, _ = self.generated("-g", "1", "-e", "-I", "i", "-L", "i", "-D", "11223344", count=9)
        self.assertEqual(frames, ["%08X#%s" % (i, ("1122334400000000"[:2 * i])) for i in range(9)])
        frames, _ = self.generated("-g", "0", "-R", "-I", "7FF", "-L", "3", count=2)
        self.assertEqual(frames, ["7FF#R3"] * 2)
        frames, _ = self.generated("-g", "0", "-D", "AABB", count=3)
        self.assertTrue(all(re.match(r"^[0-7][0-9A-F]{2}#AABB$", f) for f in frames), frames)
        frames, _ = self.generated("-g", "0", "-m", count=60)
        ids = [f.split("#")[0] for f in frames]
        self.assertTrue(any(len(i) == 3 for i in ids) and any(len(i) == 8 for i in ids), frames)
        self.assertTrue(any("#R" in f for f in frames) and any("#R" not in f for f in frames), frames)
        self.assertTrue(all(int(i, 16) <= (0x7FF if len(i) == 3 else 0x1FFFFFFF) for i in ids))

    def test_gap_and_for_ever(self):
        d = self.dump("-L", "-t", "z", "-n", "5")
        g = self.start(tool("tavro-gen"), "-g", "100", "-I", "321", self.sim.pty)
        out = self.finish_dump(d)
        g.signal(signal.SIGINT)
        self.assertEqual(g.finish(), 0, g.err())
        stamps = [float(l[1:18]) for l in out]
        self.assertGreater(stamps[-1] - stamps[0], 0.3)
        self.assertTrue(all(l.split()[-1].startswith("321#") for l in out))


class List(unittest.TestCase):
    def lister(self, root, *args):
        env = dict(os.environ)
        if root is not None:
            env["TAVRO_DEVICE_ROOT"] = root
        return subprocess.run([tool("tavro-info"), "--list", *args], capture_output=True, text=True,
                              timeout=TIMEOUT, env=env)

    def test_nothing_to_list(self):
        with tempfile.TemporaryDirectory() as d:
            r = self.lister(d)
            self.assertEqual((r.returncode, r.stdout), (0, ""))
            self.assertIn("tavro-info: no serial device that could hold an adapter", r.stderr)
        r = self.lister(None)  # this machine: whatever it has, nothing is opened
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_a_fake_tree(self):
        sim = own_sim(self, "--no-tcp", "-s", "777", "-v", "2A5C")
        with tempfile.TemporaryDirectory() as root:
            def mk(path, attrs=None):
                os.makedirs(os.path.join(root, path), exist_ok=True)
                for k, v in (attrs or {}).items():
                    with open(os.path.join(root, path, k), "w") as f:
                        f.write(v + "\n")

            def ln(target, path):
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                os.symlink(target, os.path.join(root, path))

            mk("sys/devices/pci0/usb1/1-1", {"idVendor": "0403", "idProduct": "6001", "manufacturer": "FTDI",
                                             "product": "FT232R USB UART", "serial": "A1B2C3"})
            mk("sys/devices/pci0/usb1/1-1/1-1:1.0/ttyUSB0")
            mk("sys/devices/pci0/usb2/2-1", {"idVendor": "1d50", "idProduct": "606f"})
            mk("sys/devices/pci0/usb2/2-1/2-1:1.0")
            for name, dev in (("ttyUSB0", "../../../devices/pci0/usb1/1-1/1-1:1.0/ttyUSB0"),
                              ("ttyACM1", "../../../devices/pci0/usb2/2-1/2-1:1.0"), ("ttyUSB10", None),
                              ("ttyUSB2", None), ("ttyS0", None), ("ttyUSBX", None), ("console", None)):
                mk("sys/class/tty/" + name)
                if dev:
                    ln(dev, "sys/class/tty/%s/device" % name)
            ln("../../ttyUSB0", "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0")
            ln(sim.pty[:-1], "dev/ttyUSB0")  # the emulated adapter stands in for the FTDI one
            r = self.lister(root)
            self.assertEqual(r.returncode, 0, r.stderr)
            listed = [
                "%s/dev/ttyACM1:  usb 1d50:606f" % root,
                "%s/dev/ttyUSB0:  usb 0403:6001  FTDI  FT232R USB UART  serial A1B2C3" % root,
                "  %s/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0:" % root,
                "%s/dev/ttyUSB2:" % root,
                "%s/dev/ttyUSB10:" % root,
            ]
            self.assertEqual(r.stdout.splitlines(), listed)
            time.sleep(0.2)
            self.assertEqual(sim.host_lines(), [], "the list sent something")
            r = self.lister(root, "--probe")
            self.assertEqual(r.returncode, 0, r.stderr)
            out = r.stdout.splitlines()
            self.assertEqual(out[0:2], [listed[0], "  no adapter"])
            self.assertEqual(out[2:5], listed[1:3] + [
                "  adapter: serial number 777, hardware version 0x2A, software version 0x5C"])
            self.assertIn('cannot open "%s/dev/ttyUSB2:": no such file' % root, r.stderr)
            self.assertTrue(sim.wait_text("N"))


def main():
    global BIN
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("groups", nargs="*")
    args = parser.parse_args()
    BIN = os.path.abspath(args.bin)
    loader = unittest.TestLoader()
    module = sys.modules[__name__]
    suite = (unittest.TestSuite(loader.loadTestsFromName(g, module) for g in args.groups)
             if args.groups else loader.loadTestsFromModule(module))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
