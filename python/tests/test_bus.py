"""python-can's API on the tavro interface, against tavro-sim over a pty and
over TCP."""

import asyncio
import os
import resource
import select
import socket
import tempfile
import threading
import time
import unittest

import can
import can_tavro

from simulator import Simulator, require_environment

TRAFFIC = ("-g", "123#1122", "-r", "500")


def setUpModule():
    require_environment()


def frame_lines(lines):
    return [l for l in lines if l[:1] in ("t", "T", "r", "R")]


class Transport:
    """Tests run over one transport; the subclasses pick it."""

    transport = None

    def start(self, *options):
        sim = Simulator(*options)
        self.addCleanup(sim.stop)
        return sim

    def channel(self, sim):
        return sim.pty if self.transport == "pty" else sim.tcp

    def open(self, sim, **kwargs):
        bus = can.Bus(interface="tavro", channel=self.channel(sim), **kwargs)
        self.addCleanup(bus.shutdown)
        return bus

    def stop_traffic(self, sim):
        """Closes the adapter's CAN channel from a connection of our own, so
        that the simulator stops sending; the bus's own link stays up."""
        closes = sim.host_lines().count("C")
        host, port = sim.tcp.rsplit(":", 1)
        with socket.create_connection((host, int(port)), timeout=5) as s:
            s.sendall(b"C\r")
            self.assertTrue(sim.wait_host(lambda lines: lines.count("C") > closes))

    def test_send_and_receive(self):
        sim = self.start(*TRAFFIC)
        bus = self.open(sim, bitrate=500000)
        self.assertTrue(sim.wait_line("S6"))
        before = time.time()
        msg = bus.recv(timeout=10)
        self.assertIsNotNone(msg)
        self.assertIsInstance(msg, can.Message)
        self.assertEqual(
            (msg.arbitration_id, msg.is_extended_id, msg.is_remote_frame, msg.dlc, bytes(msg.data)),
            (0x123, False, False, 2, b"\x11\x22"),
        )
        self.assertLessEqual(before - 1, msg.timestamp)
        self.assertLessEqual(msg.timestamp, time.time())
        self.assertIsNone(msg.adapter_timestamp)

        sent = [
            (can.Message(arbitration_id=0x7FF, data=b"\x01\x02", is_extended_id=False), "t7FF20102"),
            (can.Message(arbitration_id=0x1ABCDEF0, data=bytes(range(0, 0x88, 0x11))),
             "T1ABCDEF080011223344556677"),
            (can.Message(arbitration_id=0x123, is_remote_frame=True, dlc=3, is_extended_id=False), "r1233"),
            (can.Message(arbitration_id=0x1, is_remote_frame=True, dlc=0), "R000000010"),
            (can.Message(arbitration_id=0x0, data=b"", is_extended_id=False), "t0000"),
        ]
        for msg, _ in sent:
            bus.send(msg)
        expected = [line for _, line in sent]
        self.assertTrue(sim.wait_host(lambda lines: len(frame_lines(lines)) >= len(expected)))
        self.assertEqual(frame_lines(sim.host_lines()), expected)

    def test_notifier_buffered_reader_and_logger_files(self):
        sim = self.start(*TRAFFIC)
        bus = self.open(sim)
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        for suffix in (".asc", ".log"):
            with self.subTest(file=suffix):
                path = os.path.join(tmp.name, "rx" + suffix)
                reader = can.BufferedReader()
                notifier = can.Notifier(bus, [reader, can.Logger(path)], timeout=0.1)
                try:
                    got = [reader.get_message(timeout=10) for _ in range(20)]
                finally:
                    notifier.stop()  # stops the logger too, which closes the file
                self.assertNotIn(None, got)
                with can.LogReader(path) as log:
                    logged = list(log)
                self.assertGreaterEqual(len(logged), 20)
                for m in logged:
                    self.assertEqual((m.arbitration_id, m.is_extended_id, m.dlc, bytes(m.data)),
                                     (0x123, False, 2, b"\x11\x22"))

    def test_iteration_in_a_with_block(self):
        sim = self.start(*TRAFFIC)
        with can.Bus(interface="tavro", channel=self.channel(sim)) as bus:
            watchdog = threading.Timer(20, bus.shutdown)  # ends the loop if no frame comes
            watchdog.start()
            try:
                got = []
                for msg in bus:
                    got.append(msg.arbitration_id)
                    if len(got) == 5:
                        break
            finally:
                watchdog.cancel()
        self.assertEqual(got, [0x123] * 5)
        self.assertTrue(sim.wait_host(lambda lines: lines[-1:] == ["C"]))
        with self.assertRaises(can.CanOperationError):
            bus.send(can.Message(arbitration_id=1))

    def test_recv_timeout_returns_none_on_time(self):
        sim = self.start()
        bus = self.open(sim)
        for timeout in (0.3, 0.0):
            with self.subTest(timeout=timeout):
                t = time.monotonic()
                self.assertIsNone(bus.recv(timeout=timeout))
                elapsed = time.monotonic() - t
                self.assertGreaterEqual(elapsed, timeout * 0.95)
                self.assertLess(elapsed, timeout + 5)

    def test_fileno_stays_readable_while_frames_wait(self):
        sim = self.start(*TRAFFIC)
        bus = self.open(sim)
        fd = bus.fileno()
        self.assertTrue(select.select([fd], [], [], 10)[0])
        time.sleep(0.5)  # let a few hundred frames gather in the library
        self.stop_traffic(sim)
        time.sleep(0.2)

        async def take_all():
            reader = can.AsyncBufferedReader()
            notifier = can.Notifier(bus, [reader], loop=asyncio.get_running_loop())
            n = 0
            try:
                while True:
                    await asyncio.wait_for(reader.get_message(), 1.0)
                    n += 1
            except asyncio.TimeoutError:
                return n
            finally:
                notifier.stop()

        # The event loop reads one frame per wake-up of the descriptor; it
        # must get them all, though nothing new arrives to wake it.
        self.assertGreaterEqual(asyncio.run(take_all()), 100)
        self.assertIsNone(bus.recv(0))
        self.assertEqual(select.select([fd], [], [], 0.2)[0], [])

    def test_filters_go_to_the_adapter_when_they_fit(self):
        sim = self.start(*TRAFFIC)
        bus = self.open(sim, can_filters=[{"can_id": 0x123, "can_mask": 0x7FF, "extended": False}])
        self.assertIsNotNone(bus.recv(timeout=10))

        bus.set_filters([{"can_id": 0x200, "can_mask": 0x700}])  # both kinds of frame
        self.assertIsNone(bus.recv(timeout=0.5))

        # 68 entries: more than the adapter's list holds, so python-can
        # filters alone and the adapter's list is cleared.
        many = [{"can_id": i, "can_mask": 0x7FF} for i in range(0x400, 0x421)] + [{"can_id": 0x123, "can_mask": 0x7FF}]
        bus.set_filters(many)
        self.assertEqual(bus.recv(timeout=10).arbitration_id, 0x123)
        bus.set_filters([{"can_id": 0x124, "can_mask": 0x7FF}])
        bus.set_filters([{"can_id": 0x20000123, "can_mask": 0x3FFFFFFF}])  # wider than 29 bits
        self.assertIsNone(bus.recv(timeout=0.5))
        bus.set_filters(None)
        self.assertEqual(bus.recv(timeout=10).arbitration_id, 0x123)

        expected = [
            "f0,0", "f00000123,000007FF,s",
            "f0,0", "f00000200,00000700,s", "f00000200,00000700,e",
            "f0,0",
            "f0,0", "f00000124,000007FF,s", "f00000124,000007FF,e",
            "f0,0",
        ]
        self.assertEqual([l for l in sim.host_lines() if l.startswith("f")], expected)

    def test_configuration_reaches_the_adapter(self):
        sim = self.start()
        cases = [
            (dict(bitrate=10000), ["S0"], "O"),
            (dict(bitrate=800000), ["S7"], "O"),
            (dict(bitrate=1000000), ["S8"], "O"),
            (dict(btr="031C"), ["s031C"], "O"),
            (dict(btr=0x0014), ["s0014"], "O"),
            (dict(adapter_timestamps=True), ["Z1"], "O"),
            (dict(listen_only=True), [], "L"),
            (dict(listen_only=True, bitrate=250000), ["S5"], "L"),
        ]
        # Each request costs about a second over TCP: the commands are the
        # same on both, so TCP runs the last two only.
        for kwargs, commands, mode in cases if self.transport == "pty" else cases[-2:]:
            with self.subTest(**kwargs):
                mark = len(sim.host_lines())
                bus = can.Bus(interface="tavro", channel=self.channel(sim), **kwargs)
                try:
                    def configured(lines):
                        lines = lines[mark:]
                        return [l for l in lines if l[:1] in ("S", "s", "Z")] == commands and lines[-1:] == [mode]
                    self.assertTrue(sim.wait_host(configured), sim.host_lines()[mark:])
                    if kwargs.get("listen_only"):
                        with self.assertRaisesRegex(can.CanOperationError, "listen only"):
                            bus.send(can.Message(arbitration_id=1))
                finally:
                    bus.shutdown()

    def test_adapter_identity_and_state(self):
        for status, state in (("00", can.BusState.ACTIVE), ("20", can.BusState.PASSIVE),
                              ("80", can.BusState.ERROR), ("A4", can.BusState.ERROR)):
            with self.subTest(status=status):
                sim = self.start("-s", "4242", "-v", "1A2B", "-F", status)
                bus = self.open(sim)
                self.assertEqual((bus.serial_number, bus.hardware_version, bus.software_version),
                                 (4242, 0x1A, 0x2B))
                self.assertEqual(bus.link_type, 2 if self.transport == "pty" else 3)
                self.assertEqual(bus.state, state)
                self.assertEqual(bus.get_status(), int(status, 16))
                bus.shutdown()
                sim.stop()

    def test_a_lost_link_is_an_error_state(self):
        sim = self.start()
        bus = self.open(sim)
        self.assertEqual(bus.state, can.BusState.ACTIVE)
        sim.stop()
        deadline = time.monotonic() + 10
        while not bus.get_status() & can_tavro.STATUS_LINK_LOST:
            self.assertLess(time.monotonic(), deadline, "the lost link is not reported")
            time.sleep(0.05)
        self.assertEqual(bus.state, can.BusState.ERROR)


class PtyTest(Transport, unittest.TestCase):
    transport = "pty"


class TcpTest(Transport, unittest.TestCase):
    transport = "tcp"


class ErrorTest(unittest.TestCase):
    def test_bad_arguments_are_value_errors(self):
        cases = [
            dict(channel="127.0.0.1:1", bitrate=123456),
            dict(channel="127.0.0.1:1", bitrate=750000),
            dict(channel="127.0.0.1:1", bitrate=500000, btr="031C"),
            dict(channel="127.0.0.1:1", btr="xyz"),
            dict(channel="127.0.0.1:1", btr=0x10000),
            dict(channel="127.0.0.1:1", receive_own_messages=True),
            dict(channel=""),
        ]
        for kwargs in cases:
            with self.subTest(**kwargs), self.assertRaises(ValueError) as cm:
                can.Bus(interface="tavro", **kwargs)
            self.assertTrue(str(cm.exception))
        with self.assertRaisesRegex(ValueError, "500000, 800000, 1000000"):
            can.Bus(interface="tavro", channel="127.0.0.1:1", bitrate=750000)

    def test_devices_that_cannot_be_opened(self):
        missing = os.path.join(tempfile.gettempdir(), "no-such-dir", "ttyUSB9:")
        for channel in (missing, "127.0.0.1:1", "nothing-here"):
            with self.subTest(channel=channel):
                with self.assertRaisesRegex(can.CanInitializationError, "No device was found") as cm:
                    can.Bus(interface="tavro", channel=channel)
                self.assertEqual(cm.exception.error_code, -2)

    def test_missing_library(self):
        with self.assertRaisesRegex(can.CanInterfaceNotImplementedError, "cannot load"):
            can.Bus(interface="tavro", channel="127.0.0.1:1", library="/no/such/libtavro_api.so.1")

    def test_closed_bus(self):
        with Simulator() as sim:
            bus = can.Bus(interface="tavro", channel=sim.tcp)
            waiting = []
            t = threading.Thread(target=lambda: waiting.append(self._recv_error(bus)))
            t.start()
            time.sleep(0.2)
            bus.shutdown()
            t.join(10)
            self.assertFalse(t.is_alive())
            self.assertIsInstance(waiting[0], can.CanOperationError)
            calls = {
                "send": lambda: bus.send(can.Message(arbitration_id=1)),
                "recv": lambda: bus.recv(0),
                "get_status": bus.get_status,
                "fileno": bus.fileno,
                "set_filters": lambda: bus.set_filters([{"can_id": 1, "can_mask": 0x7FF}]),
            }
            for name, call in calls.items():
                with self.subTest(call=name), self.assertRaisesRegex(can.CanOperationError, "shut down"):
                    call()
            bus.shutdown()  # a second time does nothing

    @staticmethod
    def _recv_error(bus):
        try:
            bus.recv(timeout=30)
        except Exception as e:  # noqa: BLE001 - the test looks at the kind
            return e
        return None

    def test_send_refused_by_the_library(self):
        with Simulator() as sim, can.Bus(interface="tavro", channel=sim.tcp) as bus:
            with self.assertRaisesRegex(can.CanOperationError, "Generic error"):
                bus.send(can.Message(arbitration_id=0x1000, is_extended_id=False))
            with self.assertRaises(ValueError):
                bus.send(can.Message(arbitration_id=1, is_fd=True, data=bytes(12)))

    def test_no_configurations_to_detect(self):
        self.assertEqual(can.detect_available_configs("tavro"), [])


class DescriptorTest(unittest.TestCase):
    def test_descriptor_numbers_above_1024(self):
        # A process with many files open gets a receive event numbered above
        # what select() takes.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = 1200
        if soft < want:
            if hard != resource.RLIM_INFINITY and hard < want:
                self.skipTest(f"only {hard} descriptors may be opened")
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        fillers = []
        self.addCleanup(lambda: [os.close(fd) for fd in fillers])
        null = os.open(os.devnull, os.O_RDONLY)
        fillers.append(null)
        while len(fillers) < 1100:
            fillers.append(os.dup(null))
        with Simulator(*TRAFFIC) as sim, can.Bus(interface="tavro", channel=sim.tcp) as bus:
            self.assertGreater(bus.fileno(), 1024)
            self.assertIsNotNone(bus.recv(timeout=10))


if __name__ == "__main__":
    unittest.main()
