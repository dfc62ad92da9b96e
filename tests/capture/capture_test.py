#!/usr/bin/python3
"""Capture files, live capture, the sniffer view and bus load, against tavro-sim.

Usage: capture_test.py --bin DIR [GROUP...]   (GROUP: a test class, e.g. Files)

Capture files are checked by Debian's tshark; live capture runs tshark with
an extcap folder of the test's own (WIRESHARK_EXTCAP_DIR, which tshark
ignores for root: as root tshark runs as nobody); the sniffer runs in a
tmux server of the test's own.  Every wait is bounded; every process started
here is ended here, by its PID.
"""
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import tools_test as tt  # noqa: E402  (the tools' test helpers: Sim, Background, SimCase)
from tools_test import Background, Sim, SimCase, run, tool, wait_until  # noqa: E402

# Frames of every kind: tavro-send's syntax; data lengths 0-8, standard,
# extended and remote.
FRAMES = ["000#", "123#11", "7FF#1122", "5A1#112233", "100#11223344", "200#1122334455",
          "300#112233445566", "400#11223344556677", "7FF#1122334455667788", "00000000#",
          "1FFFFFFF#0102030405060708", "12345678#AB", "123#R", "456#R8", "1ABCDEF0#R3", "00000001#R0"]

FIELDS = ["can.id", "can.len", "can.flags.xtd", "can.flags.rtr", "data.data"]


def expected(frame):
    """(id, len, extended, remote, data hex) as tshark shows the frame."""
    ident, rest = frame.split("#")
    remote = rest.startswith("R")
    data = "" if remote else rest.lower()
    length = int(rest[1:] or 0) if remote else len(data) // 2
    return (int(ident, 16), length, len(ident) == 8, remote, data)


def truth(text):
    return text in ("1", "True")


def tshark(*args, timeout=120):
    r = subprocess.run(["tshark", *args], capture_output=True, text=True, timeout=timeout)
    return r


def read_capture(test, path, fields=FIELDS, partial_last=False):
    """The packets of a capture file as tshark reads them, one list of fields each.

    partial_last: the file may end inside its last packet (a classic pcap
    copied during a write); the whole packets before it count.
    """
    r = tshark("-r", path, "-T", "fields", "-E", "separator=\t", *sum((["-e", f] for f in fields), []))
    err = r.stderr
    cut = "appears to have been cut short in the middle of a packet."
    if partial_last and r.returncode != 0 and cut in err:
        err = err.replace(cut, "")
    else:
        test.assertEqual(r.returncode, 0, r.stderr)
    test.assertNotRegex(err, r"cut short|appears to be damaged|corrupt", path)
    return [line.split("\t") for line in r.stdout.splitlines()]


def seen(rows):
    """tshark rows of FIELDS as expected() tuples; a remote frame's data is not compared."""
    out = []
    for ident, length, xtd, rtr, data in rows:
        remote = truth(rtr)
        out.append((int(ident), int(length), truth(xtd), remote, "" if remote else data))
    return out


def pcapng_blocks_within_pages(test, path):
    """Every block of a pcapng file (of this host's byte order) lies within a
    4 KiB page of the file, and the file ends with a whole block."""
    with open(path, "rb") as f:
        data = f.read()
    at = 0
    while at + 8 <= len(data):
        length = struct.unpack_from("=I", data, at + 4)[0]
        test.assertEqual(at // 4096, (at + length - 1) // 4096, "%s: the block at %d crosses a page" % (path, at))
        at += length
    test.assertEqual(at, len(data), path)


def file_type(test, path):
    r = subprocess.run(["capinfos", "-t", "-E", "-T", "-M", path], capture_output=True, text=True, timeout=60)
    test.assertEqual(r.returncode, 0, r.stderr)
    return r.stdout.splitlines()[-1].split("\t")[1:]


class Files(SimCase):
    """tavro-dump -w: pcapng and pcap that tshark reads back frame for frame."""

    def capture(self, name, *args):
        path = self.path(name)
        d = self.dump(*args, "-n", str(len(FRAMES)), "-w", path)
        r = run(tool("tavro-send"), self.sim.pty, *FRAMES)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.finish_dump(d)
        return path, d

    def test_every_kind_of_frame_in_both_formats(self):
        t0 = time.time()
        for name, kind in (("frames.pcapng", "pcapng"), ("frames.pcap", "pcap")):
            path, d = self.capture(name, "-Z")
            self.assertEqual(file_type(self, path), [kind, "socketcan"])
            rows = read_capture(self, path, FIELDS + ["frame.time_epoch", "frame.comment"])
            self.assertEqual(seen([r[:5] for r in rows]), [expected(f) for f in FRAMES], name)
            for r in rows:
                stamp = r[5]
                self.assertLess(abs(float(stamp) - t0), 60, stamp)
                if kind == "pcap":
                    self.assertTrue(stamp.endswith("000"), "pcap holds microseconds: %s" % stamp)
                    self.assertEqual(r[6], "")
                else:
                    self.assertRegex(r[6], r"^adapter timestamp \d{1,5} ms$")
            # The dump layout still goes to standard output beside the file.
            self.assertEqual(len(d.out()), len(FRAMES))
        # The interface is named after the device.
        rows = read_capture(self, self.path("frames.pcapng"), ["frame.interface_name"])
        self.assertEqual({r[0] for r in rows}, {self.sim.tcp})

    def test_standard_output_into_a_live_tshark(self):
        # tavro-dump -w - DEVICE | tshark -i -, as for wireshark -k -i -.
        opens = lambda: self.sim.texts().count("O")
        before = opens()
        d = subprocess.Popen([tool("tavro-dump"), "-w", "-", self.sim.tcp], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        t = subprocess.Popen(["tshark", "-i", "-", "-c", str(len(FRAMES)), "-T", "fields",
                              *sum((["-e", f] for f in FIELDS), [])], stdin=d.stdout, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        d.stdout.close()
        try:
            self.assertTrue(wait_until(lambda: opens() > before))
            time.sleep(0.1)
            self.assertEqual(run(tool("tavro-send"), self.sim.pty, *FRAMES).returncode, 0)
            out, err = t.communicate(timeout=60)
            self.assertEqual(t.returncode, 0, err)
            self.assertEqual(seen([l.split("\t") for l in out.splitlines()]), [expected(f) for f in FRAMES])
            # The reader has gone: the next frame ends the dump, quietly.
            self.assertEqual(run(tool("tavro-send"), self.sim.pty, "123#").returncode, 0)
            self.assertEqual(d.wait(timeout=20), 0)
            self.assertRegex(d.stderr.read().decode(), r"^tavro-dump: \d+ frames in ")
        finally:
            for p in (t, d):
                if p.poll() is None:
                    p.kill()
                    p.wait(timeout=10)
            d.stderr.close()

    def test_bad_capture_names_and_stdout_twice(self):
        r = run(tool("tavro-dump"), "-w", self.path("no/such/dir.pcapng"), self.sim.tcp)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("cannot write", r.stderr)
        r = run(tool("tavro-dump"), "-w", "-", "-L", self.sim.tcp)
        self.assertEqual(r.returncode, 2, r.stderr)
        time.sleep(0.2)
        self.assertEqual(self.sim.host_lines(), [], "a refused dump opened the device")


class BigFile(SimCase):
    sim_args = ("-g", "12345678#00000000", "-r", "50000", "-c")

    def test_a_hundred_thousand_frames(self):
        path = self.path("big.pcapng")
        d = self.dump("-n", "100000", "-w", path)
        self.finish_dump(d, timeout=120)
        rows = read_capture(self, path, ["can.id", "data.data"])
        self.assertEqual(len(rows), 100000)
        pcapng_blocks_within_pages(self, path)
        self.assertEqual({r[0] for r in rows}, {str(0x12345678)})
        counts = [int.from_bytes(bytes.fromhex(r[1]), "little") for r in rows]
        # Every frame the dump received is in the file, in order.  The dump's
        # open closes and reopens the adapter's channel once (it sets the
        # empty filter list), and frames the bus carries meanwhile never reach
        # the adapter: the numbering may jump once, near the start.  A
        # machine too slow for the rate (a sanitizer build on two cores) may
        # also lose frames to the library's full receive ring, which the
        # dump's summary then names; nothing else may go missing.
        steps = [b - a for a, b in zip(counts, counts[1:])]
        self.assertTrue(all(step > 0 for step in steps), "frames out of order or repeated")
        jumps = [i for i, step in enumerate(steps) if step != 1]
        if len(jumps) > 1 or (jumps and jumps[0] > 25000):
            self.assertIn("frames lost to a full receive ring", "\n".join(d.err()), jumps[:10])


class Running(SimCase):
    """A capture copied while it is written opens; Ctrl-C closes it properly."""

    sim_args = ("-g", "123#00000000", "-r", "2000", "-c")

    def test_copies_of_a_running_capture_open(self):
        for name in ("running.pcapng", "running.pcap"):
            path = self.path(name)
            d = self.dump("-w", path)
            copies = []
            for i in range(4):
                time.sleep(0.4)
                copy = self.path("copy%d-%s" % (i, name))
                shutil.copyfile(path, copy)
                copies.append(copy)
            d.signal(signal.SIGINT)
            self.finish_dump(d)
            counts = []
            for copy in copies + [path]:
                # A pcapng copy always ends between blocks; a pcap copy taken
                # during a write may end inside its last packet.
                if name.endswith(".pcapng"):
                    pcapng_blocks_within_pages(self, copy)
                rows = read_capture(self, copy, ["data.data"], partial_last=name.endswith(".pcap") and copy != path)
                values = [int.from_bytes(bytes.fromhex(r[0]), "little") for r in rows]
                self.assertEqual(values, list(range(values[0], values[0] + len(values))) if values else [], copy)
                counts.append(len(values))
            # Written at least once a second, and the whole capture at the end.
            self.assertGreater(counts[2], 0, "nothing written after 1.2 s")
            self.assertEqual(counts, sorted(counts))
            summary = re.search(r"tavro-dump: (\d+) frames", d.err()[-1])
            self.assertEqual(counts[-1], int(summary.group(1)))


def pcap(packets, big=False, nsec=False, link=227):
    e = ">" if big else "<"
    out = struct.pack(e + "IHHiIII", 0xA1B23C4D if nsec else 0xA1B2C3D4, 2, 4, 0, 0, 65535, link)
    for t, raw in packets:
        frac = round((t % 1) * (1e9 if nsec else 1e6))
        out += struct.pack(e + "IIII", int(t), frac, len(raw), len(raw)) + raw
    return out


def pcapng(packets, big=False, links=(227,), tsresol=6, name=b"can7"):
    e = ">" if big else "<"

    def block(kind, body):
        body += b"\0" * (-len(body) % 4)
        return struct.pack(e + "II", kind, len(body) + 12) + body + struct.pack(e + "I", len(body) + 12)

    def option(code, value):
        return struct.pack(e + "HH", code, len(value)) + value + b"\0" * (-len(value) % 4)

    out = block(0x0A0D0D0A, struct.pack(e + "IHHq", 0x1A2B3C4D, 1, 0, -1))
    for link in links:
        out += block(1, struct.pack(e + "HHI", link, 0, 0) + option(2, name) + option(9, bytes([tsresol]))
                     + option(0, b""))
    for iface, t, raw in packets:
        ticks = round(t * 10 ** tsresol)
        out += block(6, struct.pack(e + "IIIII", iface, ticks >> 32, ticks & 0xFFFFFFFF, len(raw), len(raw)) + raw)
    return out


def can(ident, data=b"", ext=False, rtr=False, dlc=None, err=False):
    word = ident | (0x80000000 if ext else 0) | (0x40000000 if rtr else 0) | (0x20000000 if err else 0)
    return struct.pack(">IB3x", word, len(data) if dlc is None else dlc) + data.ljust(8, b"\0")


class Play(SimCase):
    """tavro-play replays captures: its own and others' (byte orders, resolutions)."""

    def replay(self, paths, per_file, *args):
        """Plays each capture in turn into the pty; what a dump on TCP saw."""
        d = self.dump("-L", "-n", str(per_file * len(paths)))
        for path in paths:
            r = run(tool("tavro-play"), *args, path, self.sim.pty)
            self.assertEqual(r.returncode, 0, (path, r.stderr))
            self.assertIn("tavro-play: %d frames sent" % per_file, r.stderr)
        out = self.finish_dump(d)
        return [l.split()[-1] for l in out], out

    def test_own_captures_replay_with_their_timing(self):
        sent = ["123#11", "12345678#R2", "7FF#0102030405060708"]
        paths = [self.path("own.pcapng"), self.path("own.pcap")]
        dumps = [self.dump("-n", "3", "-w", p) for p in paths]
        for f in sent:
            self.assertEqual(run(tool("tavro-send"), self.sim.pty, f).returncode, 0)
            time.sleep(0.3)
        for d, path in zip(dumps, paths):
            self.finish_dump(d)
            self.assertEqual(seen(read_capture(self, path)), [expected(f) for f in sent])
        frames, lines = self.replay(paths, 3)
        self.assertEqual(frames, sent * 2)
        for half in (lines[:3], lines[3:]):
            stamps = [float(l[1:18]) for l in half]
            self.assertGreater(stamps[-1] - stamps[0], 0.3, "the capture's timing was not kept")

    def test_captures_of_other_writers(self):
        packets = [(1700000000.25, can(0x123, b"\x11\x22")), (1700000000.5, can(0x1ABCDEF0, b"\xAB", ext=True)),
                   (1700000000.75, can(0x7FF, rtr=True, dlc=3)), (1700000000.8, can(0x001, err=True, dlc=8)),
                   (1700000001.0, can(0x456, b""))]
        want = ["123#1122", "1ABCDEF0#AB", "7FF#R3", "456#"]  # the error frame is skipped
        files = {
            "le-usec.pcap": pcap(packets),
            "be-nsec.pcap": pcap(packets, big=True, nsec=True),
            "le-usec.pcapng": pcapng([(0, t, raw) for t, raw in packets]),
            "be-nsec.pcapng": pcapng([(0, t, raw) for t, raw in packets], big=True, tsresol=9),
        }
        paths = []
        for name, data in files.items():
            paths.append(self.path(name))
            with open(paths[-1], "wb") as f:
                f.write(data)
        frames, _ = self.replay(paths, len(want), "-x")
        self.assertEqual(frames, want * len(files))

    def test_bad_captures_are_refused_before_the_open(self):
        good = can(0x123, b"\x11")
        cases = [
            ("ethernet.pcap", pcap([(1.0, good)], link=1), "link type 1, not CAN"),
            ("short.pcap", pcap([(1.0, good)])[:-3], "packet 1: cut short"),
            ("fd.pcap", pcap([(1.0, good), (2.0, can(0x123, b"\x11" * 8, dlc=12))]), "packet 2: a CAN FD frame"),
            ("bigid.pcap", pcap([(1.0, can(0x800, b"\x11"))]), "packet 1: standard identifier above 7FF"),
            ("tiny.pcap", pcap([(1.0, good[:6])]), "packet 1: shorter than a SocketCAN frame"),
            ("ethernet.pcapng", pcapng([(1, 1.0, good)], links=(227, 1)), "packet 1: link type 1, not CAN"),
            ("noif.pcapng", pcapng([(3, 1.0, good)]), "packet 1: no interface block"),
            ("cut.pcapng", pcapng([(0, 1.0, good)])[:-8], "bad block length"),
        ]
        for name, data, message in cases:
            path = self.path(name)
            with open(path, "wb") as f:
                f.write(data)
            r = run(tool("tavro-play"), path, self.sim.pty)
            self.assertEqual(r.returncode, 1, (name, r.stderr))
            self.assertIn("tavro-play: %s: %s" % (path, message), r.stderr)
        time.sleep(0.2)
        self.assertEqual(self.sim.host_lines(), [], "a refused capture opened the device")


class Extcap(SimCase):
    """tavro-extcap as tshark runs it, from an extcap folder of the test's own."""

    def setUp(self):
        super().setUp()
        os.chmod(self.tmp.name, 0o755)
        self.extcap_dir = self.path("extcap")
        os.mkdir(self.extcap_dir)
        shutil.copy(tool("tavro-extcap"), self.extcap_dir)
        self.home = self.path("home")
        os.mkdir(self.home)
        os.chmod(self.home, 0o777)

    def tshark_args(self, *args):
        # tshark ignores WIRESHARK_EXTCAP_DIR when started as root: run it as nobody then.
        drop = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.geteuid() == 0 else []
        return drop + ["env", "WIRESHARK_EXTCAP_DIR=" + self.extcap_dir, "HOME=" + self.home, "tshark", *args]

    def test_interface_dlts_and_config(self):
        x = os.path.join(self.extcap_dir, "tavro-extcap")
        r = run(x, "--extcap-interfaces", "--extcap-version=4.0")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"(?m)^extcap \{version=1\.8\.0\}")
        self.assertRegex(r.stdout, r"(?m)^interface \{value=tavro\}\{display=[^}]+\}$")
        # Asked alone, the extcap version is that list's first line.
        r = run(x, "--extcap-version=4.0")
        self.assertEqual((r.returncode, r.stdout), (0, "extcap {version=1.8.0}{display=tavro_api CAN adapter}\n"))
        self.assertEqual(run(x, "--version").stdout, "tavro-extcap (tavro_api) 1.8.0\n")
        r = run(x, "--extcap-interface", "tavro", "--extcap-dlts")
        self.assertRegex(r.stdout, r"^dlt \{number=227\}\{name=CAN_SOCKETCAN\}")
        r = run(x, "--extcap-interface", "tavro", "--extcap-config")
        calls = re.findall(r"(?m)^arg \{number=\d\}\{call=([^}]+)\}", r.stdout)
        self.assertEqual(calls, ["--device", "--bitrate", "--listen-only", "--adapter-timestamps"])
        self.assertEqual(len(re.findall(r"(?m)^value \{arg=1\}", r.stdout)), 10)
        for args in (("--extcap-interface", "can0", "--extcap-dlts"), ("--capture",), ("--bitrate", "9")):
            self.assertEqual(run(x, *args).returncode, 2, args)
        # tshark lists the interface and its link type from this folder.
        r = run(*self.tshark_args("-D"))
        self.assertRegex(r.stdout, r"(?m)^\d+\. tavro \(")
        r = run(*self.tshark_args("-i", "tavro", "-L"))
        self.assertIn("CAN_SOCKETCAN", r.stdout)

    def live(self, requests, *prefs):
        """A live capture of FRAMES through tshark, stopped with Ctrl-C: its rows
        and the seconds from the stop to the close of the device."""
        opens = lambda: self.sim.texts().count("O") + self.sim.texts().count("L")
        before = opens()
        t = Background(*self.tshark_args(
            "-i", "tavro", "-o", "extcap.tavro.device:" + self.sim.tcp, *sum((["-o", p] for p in prefs), []),
            "-l", "-T", "fields", "-E", "separator=\t", *sum((["-e", f] for f in FIELDS + ["frame.comment"]), [])))
        try:
            # Every configuration request reopens the channel; the (empty)
            # filter list is one of them.
            self.assertTrue(wait_until(lambda: opens() >= before + 2 + requests, timeout=30),
                            "the extcap program did not open the device: %s" % t.err())
            self.assertTrue(wait_until(lambda: any("Capturing on" in l for l in t.err()), timeout=30), t.err())
            time.sleep(0.3)
            self.assertEqual(run(tool("tavro-send"), self.sim.pty, *FRAMES).returncode, 0)
            self.assertTrue(t.wait_out(lambda out: len(out) >= len(FRAMES), timeout=30), t.err())
            rows = [l.split("\t") for l in t.out()]
            self.assertEqual(seen([r[:5] for r in rows]), [expected(f) for f in FRAMES])
            closes = self.sim.texts().count("C")
            t0 = time.monotonic()
            t.signal(signal.SIGINT)
            self.assertEqual(t.finish(timeout=20), 0, t.err())
            self.assertTrue(wait_until(lambda: self.sim.texts()[-1:] == ["C"]
                                       and self.sim.texts().count("C") > closes, timeout=10),
                            "the device was not closed")
            return rows, time.monotonic() - t0
        finally:
            t.stop()

    def test_live_capture_and_stop(self):
        rows, took = self.live(1, "extcap.tavro.bitrate:4", "extcap.tavro.listenonly:true")
        print("\nlive capture: device closed %.3f s after tshark's stop" % took, file=sys.stderr)
        self.assertLess(took, 3)
        self.assertEqual([r[5] for r in rows], [""] * len(FRAMES))
        self.assertIn("S4", self.sim.texts())
        texts = self.sim.texts()
        self.assertIn("f0,0", texts, "the filter list was not set")
        self.assertEqual(texts[texts.index("S4") + 1], "L", "not reopened listen-only")
        # The adapter's time stamps go into the packets' comments, and are
        # switched off again at the end.
        rows, took = self.live(1, "extcap.tavro.adaptertimestamps:true")
        print("live capture with adapter time stamps: closed %.3f s after the stop" % took, file=sys.stderr)
        self.assertTrue(all(re.match(r"^adapter timestamp \d+ ms$", r[5]) for r in rows), rows)
        texts = self.sim.texts()
        self.assertIn("Z1", texts)
        self.assertIn("Z0", texts[texts.index("Z1"):])

    def test_the_reader_closing_the_fifo_ends_the_capture(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        closes = self.sim.texts().count("C")
        fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        x = self.start(os.path.join(self.extcap_dir, "tavro-extcap"), "--extcap-interface", "tavro", "--capture",
                       "--fifo", fifo, "--device", self.sim.tcp)
        got = bytearray()

        def header():
            try:
                got.extend(os.read(fd, 4096))
            except BlockingIOError:
                pass
            return len(got) >= 4
        try:
            self.assertTrue(wait_until(header, timeout=30), x.err())
            self.assertEqual(bytes(got[:4]), b"\x0a\x0d\x0d\x0a")  # a pcapng section header
        finally:
            os.close(fd)
        t0 = time.monotonic()
        self.assertEqual(x.finish(timeout=20), 0, x.err())
        self.assertTrue(wait_until(lambda: self.sim.texts().count("C") > closes), "the device was not closed")
        self.assertLess(time.monotonic() - t0, 5)

    def test_a_lost_link_ends_the_capture(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        sim = Sim("--no-pty")
        fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            x = self.start(os.path.join(self.extcap_dir, "tavro-extcap"), "--extcap-interface", "tavro", "--capture",
                           "--fifo", fifo, "--device", sim.tcp)
            self.assertTrue(sim.wait_text("O", 2), x.err())  # the open and the filter list
            time.sleep(0.3)
        finally:
            sim.kill()
        t0 = time.monotonic()
        try:
            # The reader keeps the fifo open: the status query notices.
            self.assertEqual(x.finish(timeout=10), 1, x.err())
            self.assertLess(time.monotonic() - t0, 5)
            self.assertIn("tavro-extcap: lost the link to %s" % sim.tcp, "\n".join(x.err()))
        finally:
            os.close(fd)

    def test_a_device_that_does_not_open_reaches_tshark(self):
        r = run(*self.tshark_args("-i", "tavro", "-o", "extcap.tavro.device:/dev/ttyUSB9:", "-c", "1"), timeout=60)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn('tavro-extcap: cannot open "/dev/ttyUSB9:": no such file', r.stderr)
        r = run(os.path.join(self.extcap_dir, "tavro-extcap"), "--extcap-interface", "tavro", "--capture",
                "--fifo", self.path("fifo"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("no device given", r.stderr)


class Tmux:
    """A tmux server of its own, one window of the given size running a command."""

    def __init__(self, directory, command, width=100, height=24):
        self.socket = os.path.join(directory, "tmux.sock")
        subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null", "new-session", "-d", "-x", str(width),
                        "-y", str(height), command], check=True, timeout=20)
        self.server = int(self.tmux("display-message", "-p", "#{pid}").strip())
        self.pane = int(self.tmux("display-message", "-p", "#{pane_pid}").strip())

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, *args], capture_output=True, text=True, timeout=20,
                              check=True).stdout

    def screen(self, escapes=False):
        return self.tmux("capture-pane", "-p", *(["-e"] if escapes else []), "-t", "0").splitlines()

    def wait_screen(self, pred, timeout=10.0, escapes=False):
        got = []

        def check():
            got[:] = self.screen(escapes)
            return pred(got)
        ok = wait_until(check, timeout, step=0.05)
        return ok, got

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "0", *keys)

    def close(self):
        try:
            os.kill(self.server, signal.SIGTERM)
        except ProcessLookupError:
            pass
        wait_until(lambda: not os.path.exists("/proc/%d" % self.server), 10)


def row(screen, ident):
    for line in screen:
        if re.match(r"^(\x1b\[[0-9;]*m)* %s " % ident, line):
            return line
    return None


class Sniff(SimCase):
    def setUp(self):
        super().setUp()
        self.term = None

    def tearDown(self):
        if self.term:
            self.term.close()
        super().tearDown()

    def sniff(self, *args, term="xterm", width=100, height=24):
        cmd = "TERM=%s %s %s %s; echo sniff-exit $?; stty -a | grep icanon; sleep 120" % (
            term, tool("tavro-sniff"), " ".join(args), self.sim.tcp)
        self.term = Tmux(self.tmp.name, cmd, width, height)
        ok, screen = self.term.wait_screen(lambda s: any("cycle ms" in l for l in s), timeout=30)
        self.assertTrue(ok, screen)
        time.sleep(0.3)  # the library's receive thread starts behind the last reply

    def send(self, *frames):
        r = run(tool("tavro-send"), self.sim.tcp, *frames)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_rows_marks_fading_and_quit(self):
        # A live row (every 100 ms, from the pty) beside rows that stop.
        live = self.start(tool("tavro-send"), "-r", "200", "-i", "100", self.sim.pty, "7FF#41424344")
        self.sniff("-c", "on", "-t", "3000", "-b", "500k")
        self.send("12345678#41424344", "123#1122334455667788")
        ok, screen = self.term.wait_screen(lambda s: row(s, "123") and row(s, "12345678") and row(s, "7FF"))
        self.assertTrue(ok, screen)
        ids = [l.split()[0] for l in screen if re.match(r"^ [0-9A-F]{3,8} ", l)]
        self.assertEqual(ids, ["123", "7FF", "12345678"])
        self.assertRegex(row(screen, "12345678"), r"41 42 43 44\s+ABCD$")
        self.assertRegex(row(screen, "7FF"), r"^ 7FF\s+\d+\.\d  41 42 43 44 ")
        self.assertRegex(screen[0], r"3 ids  \d+ frames/s  load \d+\.\d % of 500000 bit/s")

        # A changed byte is marked (and only that one).
        self.send("123#1199334455667788")
        ok, screen = self.term.wait_screen(lambda s: "99" in (row(s, "123") or ""), escapes=True)
        self.assertTrue(ok, screen)
        r123 = row(screen, "123")
        self.assertRegex(r123, r"\x1b\[[0-9;]*31m99")
        self.assertRegex(r123, r"\d  11 ")
        self.assertNotRegex(r123, r"m(11|33|44) ")

        # Silent ids fade (dim) after half of -t, then go; the live one stays.
        ok, screen = self.term.wait_screen(lambda s: re.match(r"^\x1b\[[0-9;]*2m", row(s, "12345678") or ""),
                                           timeout=10, escapes=True)
        self.assertTrue(ok, screen)
        ok, screen = self.term.wait_screen(lambda s: row(s, "12345678") is None and row(s, "123") is None,
                                           timeout=10)
        self.assertTrue(ok, screen)
        self.assertIsNotNone(row(screen, "7FF"), screen)
        self.assertRegex(screen[0], r" 1 ids ")

        # q quits; the terminal is back as it was (normal screen, echo and canonical input).
        closes = self.sim.texts().count("C")
        self.term.keys("q")
        ok, screen = self.term.wait_screen(lambda s: any("sniff-exit" in l for l in s) and any("echo" in l for l in s))
        self.assertTrue(ok, screen)
        self.assertIn("sniff-exit 0", screen)
        flags = " ".join(screen).split()
        self.assertIn("icanon", flags)
        self.assertIn("echo", flags)
        self.assertFalse(any("cycle ms" in l for l in screen), "the alternate screen was left")
        self.assertTrue(wait_until(lambda: self.sim.texts().count("C") > closes), "the device was not closed")
        live.stop()

    def test_plain_terminal_keys_and_size(self):
        # TERM=dumb: no colours, no cursor movement, the screen written anew
        # once a second; a changed byte is followed by *.
        self.sniff("-t", "60000", "-b", "500k", term="dumb", width=90, height=30)
        last = lambda s: s[max(i for i, l in enumerate(s) if " ids " in l):] if any(" ids " in l for l in s) else []
        self.send("123#1122334455667788", "12345678#01")
        ok, screen = self.term.wait_screen(lambda s: row(last(s), "12345678") is not None)
        self.assertTrue(ok, screen)
        self.send("123#1199334455667788")
        ok, screen = self.term.wait_screen(lambda s: re.search(r"11 99\*33 ", row(last(s), "123") or ""))
        self.assertTrue(ok, screen)
        self.assertNotIn("\x1b", "".join(self.term.screen(escapes=True)).replace("\x1b[0m", ""))

        # 2 stops watching byte 2: its next change is not marked.
        self.term.keys("2")
        ok, screen = self.term.wait_screen(lambda s: "unwatched: 2" in "".join(last(s)[:1]))
        self.assertTrue(ok, screen)
        time.sleep(2.2)  # the last mark has gone
        self.send("123#11AA334455667788")
        ok, screen = self.term.wait_screen(lambda s: "AA" in (row(last(s), "123") or ""))
        self.assertTrue(ok, screen)
        self.assertRegex(row(last(screen), "123"), r"11 AA 33 ")

        # c clears the rows; space pauses and resumes.
        self.term.keys("c")
        ok, screen = self.term.wait_screen(lambda s: " 0 ids " in "".join(last(s)[:1]))
        self.assertTrue(ok, screen)
        self.term.keys("Space")
        ok, screen = self.term.wait_screen(lambda s: "PAUSED" in "".join(last(s)[:1]))
        self.assertTrue(ok, screen)
        self.send("456#01")
        time.sleep(2.2)
        self.assertIsNone(row(last(self.term.screen()), "456"), "a paused view took a frame")
        self.term.keys("Space")

        # A smaller terminal: lines cut at its width, rows at its height.
        self.term.tmux("resize-window", "-t", "0", "-x", "40", "-y", "12")
        self.send(*["%03X#0102030405060708" % i for i in range(0x100, 0x114)])
        ok, screen = self.term.wait_screen(lambda s: any(re.match(r"^ \.\.\. \d+ more$", l) for l in last(s)))
        self.assertTrue(ok, screen)
        shown = [l for l in last(screen) if l]
        self.assertLessEqual(len(shown), 11, shown)  # and the cursor's line
        self.assertRegex(shown[-1], r"^ \.\.\. 1[0-9] more$")
        joined = self.term.tmux("capture-pane", "-p", "-J", "-t", "0").splitlines()
        self.assertTrue(all(len(l) <= 40 for l in last(joined)), last(joined))
        self.term.keys("q")
        ok, screen = self.term.wait_screen(lambda s: "sniff-exit 0" in s)
        self.assertTrue(ok, screen)


class SniffLoad(SimCase):
    """The sniffer at the serial line rate: CPU share and the load in its status line."""

    sim_args = ("-g", "123#0000", "-r", "13636", "-c")

    def test_line_rate(self):
        cmd = "exec env TERM=xterm %s -b 1M %s" % (tool("tavro-sniff"), self.sim.pty)
        term = Tmux(self.tmp.name, cmd, 100, 24)
        try:
            ok, screen = term.wait_screen(lambda s: re.search(r"1\d{4} frames/s", s[0] if s else ""), timeout=30)
            self.assertTrue(ok, screen)

            def cpu():
                with open("/proc/%d/stat" % term.pane) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                return int(fields[11]) + int(fields[12])  # utime + stime, in ticks
            t0, c0 = time.monotonic(), cpu()
            time.sleep(3)
            t1, c1 = time.monotonic(), cpu()
            share = (c1 - c0) / os.sysconf("SC_CLK_TCK") / (t1 - t0) * 100
            print("\ntavro-sniff at 13,636 frames/s: %.1f %% of one core (library thread included)" % share,
                  file=sys.stderr)
            self.assertLess(share, 50)  # a generous bound; the figure is the measurement
            # 123#0000 takes 75 bits: the status line's load is frames/s * 75 of 1 Mbit/s.
            line = term.screen()[0]
            m = re.search(r"(\d+) frames/s  load (\d+\.\d) % of 1000000 bit/s", line)
            self.assertTrue(m, line)
            self.assertAlmostEqual(float(m.group(2)), int(m.group(1)) * 75 / 1e6 * 100, delta=0.2)
        finally:
            term.close()


class Busload(unittest.TestCase):
    """Bus load against hand-computed bit counts (worst-case stuffing)."""

    CASES = [
        # generated frame, its bits: stuffed part, stuff bits, tail
        ("123#11223344", ("-b", "500k"), 500000, 34 + 32 + (33 + 32) // 4 + 13),      # 95
        ("1FFFFFFF#R3", ("-s", "4"), 125000, 54 + 53 // 4 + 13),                      # 80
        ("7FF#1122334455667788", ("-b", "1000000"), 1000000, 34 + 64 + 97 // 4 + 13),  # 135
        ("12345678#0102030405060708", (), 0, 54 + 64 + 117 // 4 + 13),                # 160
    ]

    def test_fixed_traffic(self):
        # The cases side by side: a simulator and a tavro-busload each.
        sims, loads = [], []
        try:
            for frame, args, _, _ in self.CASES:
                sims.append(Sim("-g", frame, "-r", "400", "--no-pty"))
                loads.append(Background(tool("tavro-busload"), *args, "-n", "2", sims[-1].tcp))
            for (frame, args, rate, bits), sim, load in zip(self.CASES, sims, loads):
                self.assertEqual(load.finish(timeout=60), 0, load.err())
                lines = load.out()
                self.assertEqual(len(lines), 2, lines)
                label = sim.tcp + ("@%d" % rate if rate else "")
                for i, line in enumerate(lines):
                    m = re.match(r"^(\S+)  frames (\d+)  bits (\d+)  load (\S+)( %)?$", line)
                    self.assertTrue(m, line)
                    self.assertEqual(m.group(1), label)
                    frames, total = int(m.group(2)), int(m.group(3))
                    self.assertEqual(total, frames * bits, (frame, line))
                    if rate:
                        self.assertEqual(m.group(4), "%.1f" % (100.0 * total / rate), line)
                    else:
                        self.assertEqual(m.group(4), "-")
                    if i > 0:  # whole seconds of 400 frames/s
                        self.assertTrue(200 <= frames <= 600, line)
                self.assertRegex(load.err()[-1], r"^tavro-busload: \d+ frames, \d+ bits in \d+\.\d{3} s, load ")
                if "-s" in args:
                    self.assertIn("S4", sim.texts())
        finally:
            for load in loads:
                load.stop()
            for sim in sims:
                self.assertEqual(sim.stop(), 0)

    def test_usage(self):
        for args in (("-b", "0", "a:"), ("-b", "2M", "a:"), ("-s", "9", "a:"), ("-n", "0", "a:"), ()):
            r = run(tool("tavro-busload"), *args)
            self.assertEqual(r.returncode, 2, (args, r.stderr))
        for name in ("tavro-busload", "tavro-sniff", "tavro-extcap"):
            r = run(tool(name), "--help")
            self.assertEqual(r.returncode, 0)
            self.assertTrue(r.stdout.startswith("Usage: %s " % name), r.stdout)
        for args in (("-c", "blue", "a:"), ("-r", "10", "a:"), ("-t", "0", "a:")):
            self.assertEqual(run(tool("tavro-sniff"), *args).returncode, 2, args)
        r = run(tool("tavro-busload"), "-n", "1", "/dev/ttyUSB9:")
        self.assertEqual(r.returncode, 1)
        self.assertIn('cannot open "/dev/ttyUSB9:"', r.stderr)


if __name__ == "__main__":
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    known, rest = parser.parse_known_args()
    tt.BIN = known.bin
    unittest.main(argv=[sys.argv[0], "-v", *rest])
