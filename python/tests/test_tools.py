"""python-can's command-line logger and player on the tavro interface, run
as a user runs them."""

import os
import signal
import sys
import tempfile
import time
import unittest

import can

from simulator import Process, Simulator, require_environment


def setUpModule():
    require_environment()


class ToolTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name

    def run_tool(self, *args):
        """`python -m ARGS` with this interpreter (the virtual environment's),
        unbuffered, in the test's folder."""
        proc = Process(sys.executable, "-m", *args, cwd=self.dir, env=dict(os.environ, PYTHONUNBUFFERED="1"))
        self.addCleanup(proc.kill)
        return proc

    @staticmethod
    def output(proc, timeout):
        """The exit status, and what it wrote (both streams), once it has ended."""
        rc = proc.finish(timeout)
        return rc, "\n".join(proc.out() + proc.err())

    def test_logger_records_what_the_adapter_sends(self):
        sim = Simulator("--no-tcp", "-g", "123#1122", "-r", "200")
        self.addCleanup(sim.stop)
        path = os.path.join(self.dir, "rx.log")
        proc = self.run_tool("can.logger", "-i", "tavro", "-c", sim.pty, "-b", "250000", "-f", path)
        # The logger runs until interrupted: stop it once the adapter has
        # been configured and open for a while.
        configured = ["S5", "O", "C", "f0,0", "O"]  # the bit rate, then an empty filter list
        self.assertTrue(sim.wait_texts(lambda lines: "S5" in lines and lines[lines.index("S5"):][:5] == configured),
                        sim.out())
        time.sleep(1.0)
        proc.signal(signal.SIGINT)
        rc, out = self.output(proc, 20)
        self.assertEqual(rc, 0, out)
        self.assertIn("Connected to TavroBus", out)
        with can.LogReader(path) as log:
            logged = list(log)
        self.assertGreaterEqual(len(logged), 20, out)
        for m in logged:
            self.assertEqual((m.arbitration_id, m.is_extended_id, m.dlc, bytes(m.data), m.channel),
                             (0x123, False, 2, b"\x11\x22", sim.pty))

    def test_player_sends_every_frame_in_order(self):
        sim = Simulator("--no-pty")
        self.addCleanup(sim.stop)
        frames = [
            ("123#1122", "t12321122"),
            ("1ABCDEF0#00112233445566", "T1ABCDEF0700112233445566"),
            ("7FF#R", "r7FF0"),
            ("123#R3", "r1233"),
            ("00000001#R", "R000000010"),
            ("000#", "t0000"),
        ] * 10
        frames += [(f"{i:03X}#{i:02X}", f"t{i:03X}1{i:02X}") for i in range(100)]
        path = os.path.join(self.dir, "tx.log")
        with open(path, "w") as f:
            for i, (frame, _) in enumerate(frames):
                f.write(f"({1000 + i * 0.0005:.6f}) vcan0 {frame}\n")
        proc = self.run_tool("can.player", "-i", "tavro", "-c", sim.tcp, path)
        rc, out = self.output(proc, 60)
        self.assertEqual(rc, 0, out)
        expected = [line for _, line in frames]
        got = lambda lines: [l for l in lines if l[:1] in ("t", "T", "r", "R")]
        self.assertTrue(sim.wait_texts(lambda lines: len(got(lines)) >= len(expected)), sim.out())
        self.assertEqual(got(sim.texts()), expected)
        self.assertTrue(sim.wait_texts(lambda lines: lines[-1:] == ["C"]))  # the bus was closed


if __name__ == "__main__":
    unittest.main()
