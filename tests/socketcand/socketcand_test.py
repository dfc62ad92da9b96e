#!/usr/bin/python3
"""tavro-socketcand against tavro-sim: python-can's socketcand interface and
the protocol's own tests.

Usage: socketcand_test.py --bin DIR [GROUP...]   (GROUP: a test class)

The bus's other nodes are TCP hosts of tavro-sim ("nodes"), which the
emulated adapter relays to the server's adapter and back.  Every wait is
bounded; every process started here is ended here, by its PID.
"""
import argparse
import collections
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import tools_test  # noqa: E402  (Background, Sim, wait_until: the tools' own)
from tools_test import Background, wait_until  # noqa: E402

PY = "/usr/bin/python3"
WAIT = 10.0


def tool(name):
    return tools_test.tool(name)


def have_python_can():
    return subprocess.run([PY, "-c", "import can.interfaces.socketcand"],
                          capture_output=True).returncode == 0


class Node:
    """A host of tavro-sim with its channel open: another node on the bus."""

    def __init__(self, sim):
        host, port = sim.tcp.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=WAIT)
        self.buf = b""
        self.sock.sendall(b"O\r")
        self.sock.settimeout(WAIT)
        self.expect_line()  # the CR of the O

    def expect_line(self, timeout=WAIT):
        end = time.monotonic() + timeout
        while b"\r" not in self.buf and b"\x07" not in self.buf:
            self.sock.settimeout(max(0.01, end - time.monotonic()))
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("tavro-sim closed")
            self.buf += chunk
        i = min(x for x in (self.buf.find(b"\r"), self.buf.find(b"\x07")) if x >= 0)
        line, self.buf = self.buf[:i], self.buf[i + 1:]
        return line.decode()

    def send(self, *lines):
        self.sock.sendall(b"".join(l.encode() + b"\r" for l in lines))

    def frames(self, count, timeout=WAIT):
        """The next count frame lines the node receives (acks skipped)."""
        got = []
        end = time.monotonic() + timeout
        while len(got) < count and time.monotonic() < end:
            try:
                line = self.expect_line(end - time.monotonic())
            except (socket.timeout, TimeoutError):
                break
            if line[:1] in ("t", "T", "r", "R"):
                got.append(line)
        return got

    def close(self):
        self.sock.close()


def sanitized():
    """Whether the server is a sanitizer build, whose quarantine of freed
    memory makes resident memory no measure of what it keeps."""
    with open(tool("tavro-socketcand"), "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__tsan_init" in data


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def std_line(ident, data):
    return "t%03X%d%s" % (ident, len(data), data.hex().upper())


class Client:
    """A socketcand client of our own, reading elements."""

    def __init__(self, port, bus=None, mode=None, rcvbuf=None, family=socket.AF_INET, host="127.0.0.1"):
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(WAIT)
        self.sock.connect((host, port))
        self.buf = b""
        self.ready = collections.deque()
        self.closed = False
        if bus is not None:
            assert self.element() == "< hi >"
            self.cmd("< open %s >" % bus, "< ok >")
            if mode:
                self.cmd("< %s >" % mode, "< ok >")

    def send(self, text):
        self.sock.sendall(text.encode() if isinstance(text, str) else text)

    def cmd(self, text, want):
        self.send(text)
        got = self.element()
        assert got == want, (text, got, want)

    def element(self, timeout=WAIT):
        """The next element, or None at the time limit or the end."""
        end = time.monotonic() + timeout
        while True:
            if self.ready:
                return self.ready.popleft()
            left = end - time.monotonic()
            if left <= 0 or self.closed:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except (socket.timeout, TimeoutError):
                return None
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                self.closed = True
                return None
            self.buf += chunk
            i = self.buf.rfind(b">")
            if i >= 0:
                self.ready.extend(e.decode() + ">" for e in
                                  re.findall(rb"<[^>]*", self.buf[:i + 1]))
                self.buf = self.buf[i + 1:]

    def elements(self, count, timeout=WAIT, pred=lambda e: True):
        got = []
        end = time.monotonic() + timeout
        while len(got) < count:
            e = self.element(max(0.0, end - time.monotonic()))
            if e is None:
                break
            if pred(e):
                got.append(e)
        return got

    def quiet(self, secs):
        """The elements that arrive within secs."""
        return self.elements(10 ** 9, timeout=secs)

    def close(self):
        self.sock.close()


def frame_of(el):
    """(id, data hex, raw?) of a frame element, None for anything else."""
    m = re.fullmatch(r"< frame ([0-9A-F]+) (\d+)\.(\d{6}) ((?:[0-9A-F]{2} )*|[0-9A-F]* )>", el)
    if not m:
        return None
    data = m.group(4)
    return m.group(1), data.replace(" ", ""), " " not in data.strip()


class ServerCase(unittest.TestCase):
    """tavro-sim and a server with bus can0 on it."""

    server_args = ()
    bus_on = "tcp"

    def setUp(self):
        self.sim = tools_test.Sim()
        self.bg = [self.sim]
        self.socks = []
        self.tmp = tempfile.TemporaryDirectory()
        self.server = self.start_server(*self.server_args)

    def tearDown(self):
        for s in self.socks:
            s.close()
        for b in reversed(self.bg):
            rc = b.stop()
            if getattr(b, "port", None) is not None:
                # The server ends cleanly on SIGTERM (sanitizer reports too).
                self.assertEqual(rc, 0, b.err()[-20:])
                self.assertFalse([l for l in b.err() if "Sanitizer" in l or "runtime error" in l], b.err()[-40:])
        self.tmp.cleanup()

    def start_server(self, *args, buses=None):
        device = self.sim.tcp if self.bus_on == "tcp" else self.sim.pty
        b = Background(tool("tavro-socketcand"), "-p", "0", *args, *(buses or ["can0=" + device]))
        self.bg.append(b)
        ok = b.wait_out(lambda out: any(l.startswith("bus: ") for l in out)
                        and sum(l.startswith("bus: ") for l in out) == len(buses or [1]), WAIT)
        self.assertTrue(ok, "no bus lines: %s %s" % (b.out(), b.err()))
        tcp = [l for l in b.out() if l.startswith("tcp: ")]
        self.assertEqual(len(tcp), 1, b.out())
        b.port = int(tcp[0].rsplit(":", 1)[1])
        return b

    def client(self, *args, **kw):
        c = Client(self.server.port, *args, **kw)
        self.socks.append(c)
        return c

    def node(self):
        n = Node(self.sim)
        self.socks.append(n)
        return n

    def log_has(self, text, timeout=WAIT):
        return wait_until(lambda: any(text in l for l in self.server.err()), timeout)


# ---------------------------------------------------------------- python-can

PYCAN_SCRIPT = r"""
import can, sys, time, json
port, count, buses, mode = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
bs = [can.Bus(interface="socketcand", channel="can0", host="127.0.0.1", port=port) for _ in range(buses)]
print("ready", flush=True)
got = [[] for _ in bs]
if mode == "notifier":
    listeners = [can.BufferedReader() for _ in bs]
    notifiers = [can.Notifier(b, [l], timeout=0.05) for b, l in zip(bs, listeners)]
    end = time.monotonic() + 15
    while time.monotonic() < end and any(len(g) < count for g in got):
        for l, g in zip(listeners, got):
            m = l.get_message(0.01)
            while m is not None:
                g.append((m.arbitration_id, m.data.hex()))
                m = l.get_message(0)
    for n in notifiers:
        n.stop()
else:
    end = time.monotonic() + 15
    while time.monotonic() < end and any(len(g) < count for g in got):
        for b, g in zip(bs, got):
            m = b.recv(0.01)
            while m is not None and len(g) < count:
                g.append((m.arbitration_id, m.data.hex()))
                m = b.recv(0)
if mode == "send":
    bs[0].send(can.Message(arbitration_id=0x1ABCDE, data=bytes([1, 2, 3]), is_extended_id=True))
    bs[0].send(can.Message(arbitration_id=0x7F, data=b"", is_extended_id=False))
    time.sleep(0.5)
    for b, g in zip(bs[1:], got[1:]):
        for _ in range(2):
            m = b.recv(5)
            if m is not None:
                g.append((m.arbitration_id, m.data.hex()))
    m = bs[0].recv(0.5)
    got[0].append(None if m is None else (m.arbitration_id, m.data.hex()))
for b in bs:
    b.shutdown()
print(json.dumps(got), flush=True)
"""


SENDER_SCRIPT = r"""
import can, sys, time
with can.Bus(interface="socketcand", channel="can0", host="127.0.0.1", port=int(sys.argv[1])) as bus:
    for i in range(20):
        bus.send(can.Message(arbitration_id=0x321, data=bytes([i]), is_extended_id=False))
    time.sleep(0.5)
"""


@unittest.skipUnless(have_python_can(), "python-can (python3-can) is not installed for /usr/bin/python3")
class PythonCan(ServerCase):
    bus_on = "pty"  # a serial adapter, shared

    def run_clients(self, buses, count, mode="recv", frames=None):
        import json
        p = Background(PY, "-c", PYCAN_SCRIPT, str(self.server.port), str(count), str(buses), mode)
        self.bg.append(p)
        self.assertTrue(p.wait_out(lambda o: "ready" in o, 20), p.err())
        node = self.node()
        frames = frames or [(0x100 + i % 0x600, bytes([i & 0xFF, i >> 8])) for i in range(count)]
        for i in range(0, len(frames), 50):
            node.send(*(std_line(f, d) for f, d in frames[i:i + 50]))
            time.sleep(0.002)
        self.assertEqual(p.finish(30), 0, p.err())
        out = [l for l in p.out() if l.startswith("[")]
        self.assertEqual(len(out), 1, p.out())
        return json.loads(out[0]), frames, node

    def test_every_bus_sees_every_frame_in_order(self):
        for buses in (2, 8):
            with self.subTest(buses=buses):
                got, frames, _ = self.run_clients(buses, 300)
                want = [[f, d.hex()] for f, d in frames]
                for g in got:
                    self.assertEqual(g, want)

    def test_notifier(self):
        got, frames, _ = self.run_clients(2, 200, mode="notifier")
        for g in got:
            self.assertEqual(g, [[f, d.hex()] for f, d in frames])

    def test_frames_sent_reach_adapter_and_other_clients_not_the_sender(self):
        got, frames, node = self.run_clients(3, 5, mode="send")
        self.assertEqual(node.frames(2), ["T001ABCDE3010203", "t07F0"])
        for g in got[1:]:
            self.assertEqual(g[5:], [[0x1ABCDE, "010203"], [0x7F, ""]])
        self.assertIsNone(got[0][5], "the sender got its own frame back")

    def test_two_programs_share_the_adapter_can_logger_writes_a_log(self):
        log = os.path.join(self.tmp.name, "rx.log")
        p = Background(PY, "-m", "can.logger", "-i", "socketcand", "-c", "can0",
                       "--host=127.0.0.1", "--port=%d" % self.server.port, "-f", log)
        self.bg.append(p)
        self.assertTrue(self.log_has("opened can0"), self.server.err())
        time.sleep(0.2)
        node = self.node()
        # A second program sends through the server: the adapter and the
        # logger get its frames.
        r = subprocess.run([PY, "-c", SENDER_SCRIPT, str(self.server.port)], capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(node.frames(20), ["t3211%02X" % i for i in range(20)])
        time.sleep(0.5)
        p.signal(signal.SIGINT)  # the logger writes its file on Ctrl-C
        self.assertEqual(p.finish(15), 0, p.err())
        with open(log) as f:
            lines = [l for l in f.read().splitlines() if "321#" in l]
        self.assertEqual([l.split()[2].split("#")[1] for l in lines], ["%02X" % i for i in range(20)])


# ------------------------------------------------------------------ protocol

class Protocol(ServerCase):
    def test_greeting_open_and_errors(self):
        c = self.client()
        self.assertEqual(c.element(), "< hi >")
        for text, want in [("< echo >", "< error unknown command >"),
                           ("< rawmode >", "< error unknown command >"),
                           ("<>", "< error unknown command >"),
                           ("< can9 B 500000 0 0 0 0 0 0 0 >", "< error unknown command >")]:
            c.cmd(text, want)
        c.cmd("< open can0 >", "< ok >")
        for text, want in [("< echo >", "< echo >"), ("< isotpmode >", "< error isotp mode is not supported >"),
                           ("< open can0 >", "< error unknown command >"), ("< statistics 100 >", "< error unknown command >"),
                           ("< controlmode >", "< ok >"), ("< send 123 0 >", "< error unknown command >"),
                           ("< rawmode >", "< ok >"), ("< subscribe 0 0 123 >", "< error unknown command >"),
                           ("< bcmmode >", "< ok >")]:
            c.cmd(text, want)
        # An unknown bus: the error, then the end of the connection.
        d = self.client()
        self.assertEqual(d.element(), "< hi >")
        d.cmd("< open /dev/ttyS0 >", "< error could not open bus >")
        self.assertIsNone(d.element(2))
        self.assertTrue(d.closed)

    def test_frame_formats(self):
        raw, bcm = self.client("can0", "rawmode"), self.client("can0")
        bcm.send("< subscribe 0 0 123 >< subscribe 0 0 12345678 >< subscribe 0 0 7FF >")
        time.sleep(0.1)
        self.node().send("t1232AABB", "T123456780", "t7FF0", "r1232")
        got = raw.elements(3)
        self.assertEqual([re.sub(r" \d+\.\d{6} ", " T ", e) for e in got],
                         ["< frame 123 T AABB >", "< frame 12345678 T  >", "< frame 7FF T  >"])
        got = bcm.elements(3)
        self.assertEqual([re.sub(r" \d+\.\d{6} ", " T ", e) for e in got],
                         ["< frame 123 T AA BB >", "< frame 12345678 T >", "< frame 7FF T >"])
        now = time.time()
        self.assertLess(abs(float(got[0].split()[3]) - now), 5)
        self.assertEqual(raw.quiet(0.3), [], "a remote frame has no RAW form")

    def test_send_forms(self):
        c = self.client("can0", "rawmode")
        node = self.node()
        good = [("< send 123 2 11 22 >", "t12321122"), ("< send 1 1 f >", "t00110F"),
                ("< send 7ff 0 >", "t7FF0"), ("< send 000007FF 0 >", "T000007FF0"),
                ("< send 800 1 1 >", "T00000800101"),  # above 7FF, fewer than 8 digits: extended
                ("< send 1ABCDE 8 1 2 3 4 5 6 7 8 >", "T001ABCDE80102030405060708"),
                ("< send   123  1  aa  >", "t1231AA")]
        for text, _ in good:
            c.send(text)
        self.assertEqual(node.frames(len(good)), [l for _, l in good])
        bad = [("< send 123 9 1 2 3 4 5 6 7 8 9 >", "data length"), ("< send 123 2 11 >", "do not match"),
               ("< send 123 1 11 22 >", "do not match"), ("< send 20000000 0 >", "bad identifier"),
               ("< send 123456789 0 >", "bad identifier"), ("< send 12G 0 >", "bad identifier"),
               ("< send 123 1 123 >", "bad data byte"), ("< send 123 a 1 >", "data length"),
               ("< send 123 >", "lacks"), ("< send -1 0 >", "bad identifier")]
        for text, why in bad:
            c.send(text)
            e = c.element()
            self.assertTrue(e.startswith("< error ") and why in e, (text, e))
        self.assertEqual(node.frames(1, timeout=0.3), [], "a bad send reached the bus")

    def test_split_and_joined_segments_and_garbage(self):
        c = self.client()
        self.assertEqual(c.element(), "< hi >")
        text = b"garbage< open can0 >\r\n< rawmode >xx< echo >"
        for b in text:  # one byte per segment
            c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            c.send(bytes([b]))
            time.sleep(0.002)
        self.assertEqual(c.elements(3), ["< ok >", "< ok >", "< echo >"])
        node = self.node()
        c.send(b"< send 1 0 >< send 2 0 >< echo >< send 3 1 ff ><")
        self.assertEqual(c.element(), "< echo >")
        self.assertEqual(node.frames(3), ["t0010", "t0020", "t0031FF"])
        c.send(b" send 4 0 >")  # completes the element the "<" began
        self.assertEqual(node.frames(1), ["t0040"])
        c.send(b"< send 5 0 < echo >")
        self.assertEqual(c.elements(2), ["< error element not closed >", "< echo >"])
        c.send(b"< " + b"x" * 5000 + b" >< echo >")
        self.assertEqual(c.elements(2), ["< error element too long >", "< echo >"])
        c.send(b"< send 6 0 >")
        self.assertEqual(node.frames(1), ["t0060"])

    def test_disconnect_mid_element_and_mid_send(self):
        keep = self.client("can0", "rawmode")
        node = self.node()
        for part in (b"< send 12", b"< open", b"< open can0 >< rawmode >< send 123 2 11 22 >< send 12"):
            c = self.client()
            c.send(part)
            c.close()
        got = node.frames(2, timeout=1)
        self.assertEqual(got, ["t12321122"])
        keep.send("< echo >")
        self.assertEqual(keep.elements(1, pred=lambda e: "frame" not in e), ["< echo >"])
        node.send("t0011AA")
        self.assertEqual([frame_of(e)[:2] for e in keep.elements(1, pred=lambda e: "frame" in e)], [("001", "AA")])


# ------------------------------------------------------------------------ BCM

class Bcm(ServerCase):
    def test_cyclic_job_timing_update_delete(self):
        c = self.client("can0")
        node = self.node()
        c.send("< add 0 20000 123 2 11 22 >")
        t0 = time.monotonic()
        got = node.frames(25, timeout=5)
        secs = time.monotonic() - t0
        self.assertEqual(got, ["t12321122"] * 25)
        self.assertGreater(secs, 25 * 0.020 * 0.7, "the job sends faster than its interval")
        self.assertLess(secs, 25 * 0.020 * 3, "the job sends far slower than its interval")
        c.send("< update 123 1 33 >")
        self.assertTrue(wait_until(lambda: "t1231" + "33" in node.frames(1, timeout=1), 3))
        c.send("< delete 123 >")
        time.sleep(0.1)
        node.frames(5, timeout=0.1)
        self.assertEqual(node.frames(1, timeout=0.3), [], "the job goes on after its delete")
        for text, why in [("< delete 123 >", "no such job"), ("< update 5 0 >", "no such job"),
                          ("< add 0 0 123 0 >", "not be zero"), ("< add 1 123 0 >", "lacks"), ("< add 1 >", "add takes"),
                          ("< add 0 1000 123 2 11 >", "do not match")]:
            c.send(text)
            e = c.element()
            self.assertIn(why, e, text)
        # Jobs end with their connection.
        c.send("< add 0 10000 456 0 >")
        self.assertEqual(node.frames(2), ["t4560"] * 2)
        c.close()
        time.sleep(0.2)
        node.frames(10, timeout=0.1)
        self.assertEqual(node.frames(1, timeout=0.3), [])

    def test_jobs_added_and_deleted_in_a_loop(self):
        c = self.client("can0")
        node = self.node()
        pid = self.server.proc.pid

        def rss():
            return resident_kib(pid)
        before = rss()
        chunk = "".join("< add 100 0 %X 0 >< delete %X >" % (i, i) for i in range(50000))
        for _ in range(12):
            c.send(chunk)
        c.send("< add 0 10000 7 0 >< echo >")
        self.assertEqual(c.element(30), "< echo >")
        self.assertEqual(node.frames(2), ["t0070"] * 2)
        if not sanitized():
            self.assertLess(rss() - before, 8192, "stale timers kept: resident memory grew by more than 8 MiB")

    def test_subscribe_throttle_unsubscribe(self):
        c = self.client("can0")
        node = self.node()
        c.send("< subscribe 0 0 100 >< subscribe 0 500000 200 >")
        time.sleep(0.1)
        node.send(*[std_line(0x100, bytes([i])) for i in range(5)] + [std_line(0x200, bytes([i])) for i in range(5)]
                  + [std_line(0x300, b"")])
        got = [frame_of(e)[:2] for e in c.elements(7, timeout=2)]
        # 100 every frame; 200 the first at once and the latest after the interval; 300 none.
        self.assertEqual(sorted(got), sorted([("100", "%02X" % i) for i in range(5)] + [("200", "00"), ("200", "04")]))
        self.assertEqual(c.quiet(0.7), [])
        c.send("< unsubscribe 100 >")
        time.sleep(0.1)
        node.send(std_line(0x100, b"\x09"))
        self.assertEqual(c.quiet(0.3), [])
        c.send("< unsubscribe 100 >")
        self.assertIn("no such subscription", c.element())

    def test_content_and_mux_filters(self):
        c = self.client("can0")
        node = self.node()
        c.send("< filter 0 0 123 2 FF 00 >")
        c.send("< muxfilter 0 0 321 3 FF 00 00 00 00 00 00 00 01 FF 00 00 00 00 00 00 02 00 FF 00 00 00 00 00 >")
        time.sleep(0.1)
        seq = ["t12321100", "t12321101", "t12321200", "t123312FF00", "t123312FF00",  # 123: byte 0 or length
               "t3213010000", "t3213010000", "t3213010100", "t3213020000", "t3213020001", "t3213020101",
               "t3213030000"]
        node.send(*seq)
        got = [(f[0], f[1]) for f in map(frame_of, c.elements(8, timeout=3))]
        self.assertEqual(got, [("123", "1100"), ("123", "1200"), ("123", "12FF00"),
                               ("321", "010000"), ("321", "010100"), ("321", "020000"), ("321", "020001")])
        for text in ("< filter 0 0 123 9 >", "< filter 0 0 123 2 FF >", "< muxfilter 0 0 1 1 FF 00 00 00 00 00 00 00 >",
                     "< muxfilter 0 0 1 2 FF >", "< subscribe 0 0 >", "< subscribe 0 0 123 4 >"):
            c.send(text)
            self.assertTrue(c.element().startswith("< error "), text)


# -------------------------------------------------------------------- CONTROL

class Control(ServerCase):
    def test_statistics(self):
        c = self.client("can0", "controlmode")
        raw = self.client("can0", "rawmode")
        node = self.node()
        node.send(*[std_line(0x10, b"\x01\x02")] * 10)
        self.assertEqual(len(raw.elements(10)), 10)
        raw.send("< send 20 3 1 2 3 >")
        self.assertEqual(node.frames(1), ["t020" + "3010203"])
        time.sleep(0.1)
        c.send("< statistics 100 >")
        t0 = time.monotonic()
        stats = c.elements(3, timeout=3)
        self.assertGreater(time.monotonic() - t0, 0.2)
        for s in stats:
            self.assertRegex(s, r"^< stat \d+ \d+ \d+ \d+ \d+ >$")
        self.assertEqual(stats[-1].split()[2:7], ["20", "10", "3", "1", "0"])
        c.send("< statistics 0 >")
        time.sleep(0.15)
        c.quiet(0.1)
        self.assertEqual(c.quiet(0.4), [])
        c.send("< statistics x >")
        self.assertIn("milliseconds", c.element())


# -------------------------------------------------------------- configuration

class Config(ServerCase):
    def opens(self):
        return [t for t in self.sim.texts() if t[:1] in ("O", "L", "S", "s")]

    def test_bit_timing_and_listen_only(self):
        c = self.client()
        self.assertEqual(c.element(), "< hi >")
        before = len(self.sim.texts())
        c.cmd("< can0 B 500000 0 0 0 0 0 0 0 >", "< ok >")
        self.assertIn("S6", self.sim.texts()[before:])
        before = len(self.sim.texts())
        # 125 kbit/s: brp 4, tseg1 13, tseg2 2, sjw 1 -> BTR0 03, BTR1 1C.
        c.cmd("< can0 B 125000 875 500 6 7 2 1 4 >", "< ok >")
        self.assertIn("s031C", self.sim.texts()[before:])
        before = len(self.sim.texts())
        c.cmd("< can0 C 0 0 1 >", "< ok >")
        self.assertIn("s039C", self.sim.texts()[before:])
        for text, why in [("< can0 B 33333 0 0 0 0 0 0 0 >", "no code"),
                          ("< can0 B 125000 0 0 10 10 2 1 4 >", "registers"),
                          ("< can0 B 125000 0 400 6 7 2 1 4 >", "tq"),
                          ("< can0 B 250000 0 0 6 7 2 1 4 >", "bit rate"),
                          ("< can0 B 1 2 3 >", "8 numbers"), ("< can0 C 0 1 0 >", "loopback"),
                          ("< can0 C 2 0 0 >", "0 or 1")]:
            c.send(text)
            e = c.element()
            self.assertTrue(e.startswith("< error ") and why in e, (text, e))
        before = len(self.sim.texts())
        c.cmd("< can0 C 1 0 0 >", "< ok >")
        self.assertTrue(wait_until(lambda: "L" in self.sim.texts()[before:]), self.sim.texts()[before:])
        c.cmd("< open can0 >", "< ok >")
        c.send("< send 123 0 >")
        self.assertIn("listen-only", c.element())
        # In use: another client's configuration is refused.
        d = self.client()
        self.assertEqual(d.element(), "< hi >")
        d.cmd("< can0 C 0 0 0 >", "< error bus is in use >")

    def test_bus_options_and_adapter_time(self):
        self.server.stop()
        self.server = self.start_server(buses=["can0=%s,s=6,b=031C,Z" % self.sim.tcp])
        for text in ("S6", "s031C", "Z1"):
            self.assertIn(text, self.sim.texts())
        raw = self.client("can0", "rawmode")
        node = self.node()
        for i in range(5):
            node.send(std_line(0x100 + i, b""))
            time.sleep(0.05)
        got = raw.elements(5)
        self.assertEqual([frame_of(e)[0] for e in got], ["%03X" % (0x100 + i) for i in range(5)])
        times = [float(e.split()[3]) for e in got]
        self.assertEqual(times, sorted(times))
        self.assertLess(abs(times[-1] - time.time()), 5)
        self.assertGreater(times[-1] - times[0], 0.1, "adapter time stamps do not advance")

    def test_configuration_allowed_while_in_use(self):
        self.server.stop()
        self.server = self.start_server("--config=always")
        user = self.client("can0", "rawmode")
        c = self.client()
        self.assertEqual(c.element(), "< hi >")
        c.cmd("< can0 B 250000 0 0 0 0 0 0 0 >", "< ok >")
        self.assertIn("S5", self.sim.texts())
        node = self.node()
        node.send("t1230")
        self.assertEqual([frame_of(e)[:2] for e in user.elements(1, pred=lambda e: "frame" in e)], [("123", "")])
        self.server.stop()
        self.server = self.start_server("--config=never")
        c = self.client()
        self.assertEqual(c.element(), "< hi >")
        c.cmd("< can0 B 250000 0 0 0 0 0 0 0 >", "< error configuration is not allowed >")


# ------------------------------------------------------------------ isolation

class Isolation(ServerCase):
    server_args = ("-m", "120")

    def test_slow_client_loses_frames_others_lose_nothing(self):
        self.server.stop()
        self.server = self.start_server("-q", "262144")
        slow = self.client("can0", "rawmode", rcvbuf=4096)
        fast = self.client("can0", "rawmode")
        ctl = self.client("can0", "controlmode")
        node = self.node()
        n = 40000
        got = []

        def reader():
            got.extend(fast.elements(n, timeout=30, pred=lambda e: e.startswith("< frame")))
        t = threading.Thread(target=reader)
        t.start()
        for i in range(0, n, 1000):
            node.send(*("T%08X2%04X" % (i + k, (i + k) & 0xFFFF) for k in range(1000)))
            time.sleep(0.02)
        t.join(40)
        self.assertEqual(len(got), n)
        self.assertEqual([int(frame_of(e)[0], 16) for e in got], list(range(n)))
        self.assertTrue(self.log_has("frames dropped (slow reader)"), self.server.err())
        ctl.send("< statistics 50 >")
        self.assertEqual(ctl.elements(1)[0].split()[6], "0")
        # The slow one: what it got is in order, the rest counted.
        slow.send("< controlmode >< statistics 50 >")
        ids, stat = [], None
        end = time.monotonic() + 20
        while stat is None and time.monotonic() < end:
            e = slow.element()
            if e is None:
                break
            if e.startswith("< frame"):
                ids.append(int(frame_of(e)[0], 16))
            elif e.startswith("< stat"):
                stat = e
        self.assertIsNotNone(stat)
        self.assertEqual(ids, sorted(ids))
        dropped = int(stat.split()[6])
        self.assertGreater(dropped, 0)
        self.assertEqual(len(ids) + dropped, n)

    def test_flood_and_garbage_do_not_disturb_others(self):
        quiet = self.client("can0", "rawmode")
        flood = self.client("can0", "rawmode")
        junk = self.client("can0", "rawmode")
        node = self.node()
        n = 5000
        sent = threading.Thread(target=lambda: flood.send("".join("< send %X 2 %x %x >" % (0x100 + i % 0x100, i & 0xFF, i >> 8)
                                                                for i in range(n))))
        sent.start()
        junk.send(b"\x00\xff<<<>>>< send 123 99 >< send >" * 200 + b"< " + b"\x01" * 4000)
        node.send(*(std_line(0x7F0, bytes([i])) for i in range(200)))
        got = node.frames(n, timeout=30)
        sent.join(10)
        self.assertEqual(got, ["t%03X2%02X%02X" % (0x100 + i % 0x100, i & 0xFF, i >> 8) for i in range(n)])
        frames = quiet.elements(n + 200, timeout=30, pred=lambda e: e.startswith("< frame"))
        ours = [frame_of(e)[1] for e in frames if frame_of(e)[0] == "7F0"]
        self.assertEqual(ours, ["%02X" % i for i in range(200)])
        self.assertEqual(len(frames), n + 200, "the quiet client missed frames of the flood")

    def test_hundred_clients_come_and_go(self):
        pid = self.server.proc.pid

        def fds():
            return len(os.listdir("/proc/%d/fd" % pid))

        def rss():
            return resident_kib(pid)

        def round_():
            cs = [Client(self.server.port, "can0", "rawmode" if i % 2 else None) for i in range(100)]
            node.send("t1110")
            for c in cs[1::2]:
                assert c.elements(1, pred=lambda e: e.startswith("< frame")), "a client got no frame"
            for c in cs:
                c.close()
            self.assertTrue(wait_until(lambda: fds() <= base_fds, WAIT), (fds(), base_fds))
        node = self.node()
        base_fds = fds()
        round_()
        base_rss = rss()
        for _ in range(3):
            round_()
        self.assertEqual(fds(), base_fds)
        if not sanitized():
            self.assertLess(rss() - base_rss, 4096, "resident memory grew by more than 4 MiB")
        # Past the limit: refused with an error, the others unaffected.
        cs = [self.client() for _ in range(120)]
        for c in cs:
            self.assertEqual(c.element(), "< hi >")
        extra = self.client()
        self.assertEqual(extra.element(), "< error too many clients >")
        self.assertIsNone(extra.element(2))


# ------------------------------------------------------------------ link loss

class Link(unittest.TestCase):
    def test_adapter_lost_and_back(self):
        tmp = tempfile.TemporaryDirectory()
        link = os.path.join(tmp.name, "ttyLINK")
        sim = tools_test.Sim("--no-tcp")
        procs = [sim]
        try:
            os.symlink(sim.pty[:-1], link)
            other = tools_test.Sim()
            procs.append(other)
            srv = Background(tool("tavro-socketcand"), "-p", "0", "can0=" + link + ":", "can1=" + other.tcp)
            procs.append(srv)
            self.assertTrue(srv.wait_out(lambda o: sum(l.startswith("bus: ") for l in o) == 2, WAIT), srv.err())
            self.assertIn("bus: can0 %s: up" % link, srv.out())
            port = int([l for l in srv.out() if l.startswith("tcp: ")][0].rsplit(":", 1)[1])
            c0 = Client(port, "can0", "rawmode")
            c1 = Client(port, "can1", "rawmode")
            sim.stop()
            self.assertEqual(c0.element(8), "< error bus can0 is down >")
            os.unlink(link)
            c0.send("< send 123 0 >")
            self.assertEqual(c0.element(), "< error bus is down >")
            # The other bus goes on.
            n1 = Node(other)
            n1.send("t5550")
            self.assertEqual([frame_of(e)[:2] for e in c1.elements(1)], [("555", "")])
            back = tools_test.Sim("--no-tcp")
            procs.append(back)
            os.symlink(back.pty[:-1], link)
            self.assertTrue(wait_until(lambda: sum("can0: up" in l for l in srv.err()) >= 2, 20), srv.err())
            self.assertTrue(any("can0: down" in l for l in srv.err()))
            c0.send("< send 321 1 5 >")
            self.assertTrue(back.wait_text("t321105"), back.texts())
            c0.close()
            c1.close()
            n1.close()
            self.assertEqual(srv.stop(), 0, srv.err()[-20:])
        finally:
            for p in reversed(procs):
                p.stop()
            tmp.cleanup()


# ------------------------------------------------------ listening and security

class Listening(unittest.TestCase):
    def test_usage_errors(self):
        for args in ([], ["-p", "70000", "a:"], ["-A", "1.2.3.4/40", "a:"], ["--config=sometimes", "a:"],
                     ["a=b:", "a=c:"], ["x y=a:"], ["a:,s=9"], ["a:,q"], ["-q", "10", "a:"], ["-m", "0", "a:"]):
            r = subprocess.run([tool("tavro-socketcand")] + args, capture_output=True, text=True, timeout=10)
            self.assertEqual(r.returncode, 2, (args, r.stderr))
            self.assertIn("Usage: tavro-socketcand", r.stderr)
        r = subprocess.run([tool("tavro-socketcand"), "-h"], capture_output=True, text=True, timeout=10)
        self.assertEqual(r.returncode, 0)

    def test_address_allow_list_beacon(self):
        sim = tools_test.Sim()
        beacon = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        beacon.bind(("127.0.0.1", 0))
        beacon.settimeout(WAIT)
        procs = [sim]
        try:
            has_v6 = socket.has_ipv6
            try:
                socket.socket(socket.AF_INET6).bind(("::1", 0))
            except OSError:
                has_v6 = False
            for listen, allow, family, host, admitted in (
                    ["127.0.0.1", "10.0.0.0/8", socket.AF_INET, "127.0.0.1", False],
                    ["127.0.0.1", "127.0.0.0/8", socket.AF_INET, "127.0.0.1", True],
                    ["::1", "::1/128", socket.AF_INET6, "::1", True]):
                if family == socket.AF_INET6 and not has_v6:
                    continue
                srv = Background(tool("tavro-socketcand"), "-p", "0", "-l", listen, "-A", allow,
                                 "-B", "127.0.0.1:%d" % beacon.getsockname()[1], "can0=" + sim.tcp)
                procs.append(srv)
                self.assertTrue(srv.wait_out(lambda o: any(l.startswith("bus: ") for l in o), WAIT), srv.err())
                tcp = [l for l in srv.out() if l.startswith("tcp: ")][0][5:]
                self.assertEqual(tcp, ("[::1]" if family == socket.AF_INET6 else "127.0.0.1") + tcp[tcp.rfind(":"):])
                port = int(tcp.rsplit(":", 1)[1])
                c = Client(port, family=family, host=host)
                if admitted:
                    self.assertEqual(c.element(), "< hi >")
                else:
                    self.assertIsNone(c.element(2))
                    self.assertTrue(c.closed)
                c.close()
                text = beacon.recv(2000).decode()
                self.assertRegex(text, r'^<CANBeacon name="[^"]+" type="adapter" description="[^"]*">'
                                       r'<URL>can://%s</URL><Bus name="can0"/></CANBeacon>$' % re.escape(tcp))
                self.assertEqual(srv.stop(), 0, srv.err()[-20:])
                # Beacons sent before the stop are still waiting.
                beacon.settimeout(0.2)
                try:
                    while beacon.recv(2000):
                        pass
                except (socket.timeout, TimeoutError):
                    pass
                beacon.settimeout(WAIT)
            # The default: loopback, port 29536 when free, and no beacon.
            srv = Background(tool("tavro-socketcand"), "can0=" + sim.tcp)
            procs.append(srv)
            self.assertTrue(srv.wait_out(lambda o: any(l.startswith("bus: ") for l in o), WAIT)
                            or "Address already in use" in "".join(srv.err()), srv.err())
            if srv.out():
                self.assertIn("tcp: 127.0.0.1:29536", srv.out())
        finally:
            beacon.close()
            for p in reversed(procs):
                p.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    args, groups = parser.parse_known_args()
    tools_test.BIN = args.bin
    # The pipes of the processes left to the garbage collector are no fault.
    unittest.main(argv=[sys.argv[0], "-v"] + groups, warnings="ignore")


if __name__ == "__main__":
    main()
