"""python-can's API on the tavro interface, against tavro-sim over a pty and
over TCP."""

import asyncio
import copy
import os
import resource
import select
import tempfile
import threading
import time
import unittest
from unittest import mock

import can
import can_tavro

from simulator import Simulator, require_environment

TRAFFIC = ("-g", "123#1122", "-r", "500")


def setUpModule():
    require_environment()


def frame_lines(lines):
    return [l for l in lines if l[:1] in ("t", "T", "r", "R")]


def recv_error(bus, timeout):
    """The exception recv() raises, or None."""
    try:
        bus.recv(timeout=timeout)
    except Exception as e:  # noqa: BLE001 - the test looks at the kind
        return e
    return None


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

    def peer(self, sim):
        """Another node on the simulator's bus: a TCP connection of our own
        with its CAN channel open; the frames it sends reach the bus."""
        opens = sim.texts().count("O")
        s = sim.connect()
        self.addCleanup(s.close)
        s.sendall(b"O\r")
        self.assertTrue(sim.wait_texts(lambda lines: lines.count("O") > opens))
        return s

    def stop_traffic(self, sim):
        """Closes the adapter's CAN channel from a connection of our own, so
        that the simulator stops sending; the bus's own link stays up."""
        closes = sim.texts().count("C")
        with sim.connect() as s:
            s.sendall(b"C\r")
            self.assertTrue(sim.wait_texts(lambda lines: lines.count("C") > closes))

    def test_send_and_receive(self):
        sim = self.start(*TRAFFIC)
        bus = self.open(sim, bitrate=500000)
        self.assertTrue(sim.wait_text("S6"))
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
        self.assertTrue(sim.wait_texts(lambda lines: len(frame_lines(lines)) >= len(expected)))
        self.assertEqual(frame_lines(sim.texts()), expected)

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
        self.assertTrue(sim.wait_texts(lambda lines: lines[-1:] == ["C"]))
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
        self.assertEqual([l for l in sim.texts() if l.startswith("f")], expected)

    def test_configuration_reaches_the_adapter(self):
        sim = self.start()
        cases = [
            (dict(bitrate=10000), ["S0"], "O"),
            (dict(bitrate=800000), ["S7"], "O"),
            (dict(bitrate=1000000), ["S8"], "O"),
            (dict(btr="031C"), ["s031C"], "O"),
            (dict(btr=0x0014), ["s0014"], "O"),
            (dict(bitrate=83300), ["S9"], "O"),
            (dict(timing=can.BitTiming(btr0=0x03, btr1=0x1C)), ["s031C"], "O"),
            (dict(timing=can.BitTiming(bitrate=500000, f_clock=8000000, tseg1=13, tseg2=2, sjw=1)), ["s001C"], "O"),
            (dict(timing=can.BitTiming(btr0=0x00, btr1=0x14), bitrate=250000), ["s0014"], "O"),
            # python-can makes a timing of these (as from a config file), beside the bitrate
            (dict(bitrate=500000, btr0=0x00, btr1=0x1C), ["s001C"], "O"),
            (dict(adapter_timestamps=True), ["Z1"], "O"),
            (dict(listen_only=True), [], "L"),
            (dict(listen_only=True, bitrate=250000), ["S5"], "L"),
        ]
        # Each request costs about a second over TCP: the commands are the
        # same on both, so TCP runs the last two only.
        for kwargs, commands, mode in cases if self.transport == "pty" else cases[-2:]:
            with self.subTest(**kwargs):
                mark = len(sim.texts())
                bus = can.Bus(interface="tavro", channel=self.channel(sim), **kwargs)
                try:
                    def configured(lines):
                        lines = lines[mark:]
                        return [l for l in lines if l[:1] in ("S", "s", "Z")] == commands and lines[-1:] == [mode]
                    self.assertTrue(sim.wait_texts(configured), sim.texts()[mark:])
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

    def test_a_received_frame_names_its_channel_and_copies_whole(self):
        sim = self.start()
        bus = self.open(sim, adapter_timestamps=True)
        peer = self.peer(sim)
        for line in (b"t1232AABB", b"T1ABCDEF01CC", b"r7FF3"):
            with self.subTest(frame=line):
                before = time.time()
                peer.sendall(line + b"\r")
                msg = bus.recv(timeout=10)
                after = time.time()
                self.assertIsNotNone(msg)
                self.assertEqual(msg.channel, self.channel(sim))
                self.assertLessEqual(before - 0.001, msg.timestamp)
                self.assertLessEqual(msg.timestamp, after)
                self.assertIsNotNone(msg.adapter_timestamp)
                for dup in (copy.copy(msg), copy.deepcopy(msg)):
                    self.assertIsInstance(dup, can_tavro.TavroMessage)
                    self.assertTrue(dup.equals(msg, timestamp_delta=0))
                    self.assertEqual(dup.adapter_timestamp, msg.adapter_timestamp)
                self.assertIsNot(copy.deepcopy(msg).data, msg.data)

    # Frames that wait in the ring keep the time they arrived, not the time
    # of the read that takes them.
    def test_frames_that_wait_keep_their_reception_times(self):
        sim = self.start()
        bus = self.open(sim)
        peer = self.peer(sim)
        sent = []
        for i in range(3):
            sent.append(time.time())
            peer.sendall(b"t12310%X\r" % i)
            time.sleep(0.1)
        time.sleep(0.2)  # the application is busy; the frames wait
        for at in sent:
            msg = bus.recv(timeout=10)
            self.assertIsNotNone(msg)
            self.assertLessEqual(at - 0.001, msg.timestamp)
            self.assertLess(msg.timestamp, at + 0.05)

    def test_filters_end_with_their_session(self):
        sim = self.start(*TRAFFIC)
        only_124 = [{"can_id": 0x124, "can_mask": 0x7FF, "extended": False}]
        with can.Bus(interface="tavro", channel=self.channel(sim), can_filters=only_124) as bus:
            self.assertIsNone(bus.recv(timeout=0.5))
        with can.Bus(interface="tavro", channel=self.channel(sim)) as bus:
            msg = bus.recv(timeout=10)
            self.assertIsNotNone(msg, "a plain session after a filtered one receives nothing")
            self.assertEqual(msg.arbitration_id, 0x123)
        # Each session sets its list at open and clears what it set at the end.
        self.assertEqual([l for l in sim.texts() if l.startswith("f")],
                         ["f0,0", "f00000124,000007FF,s", "f0,0", "f0,0"])

    def test_frames_received_before_a_lost_link_come_first(self):
        sim = self.start(*TRAFFIC)
        bus = self.open(sim)
        self.assertIsNotNone(bus.recv(timeout=10))
        time.sleep(0.3)  # some frames gather in the library
        sim.kill()
        got = 0
        deadline = time.monotonic() + 20
        with self.assertRaisesRegex(can.CanOperationError, "lost"):
            while time.monotonic() < deadline:
                if bus.recv(timeout=5) is not None:
                    got += 1
        self.assertGreater(got, 10)

    def test_a_lost_link_ends_a_blocking_recv(self):
        sim = self.start()
        bus = self.open(sim)
        self.assertEqual(bus.state, can.BusState.ACTIVE)
        outcome = []
        waiter = threading.Thread(target=lambda: outcome.append(recv_error(bus, None)), daemon=True)
        waiter.start()
        time.sleep(0.3)  # recv(None) is waiting
        sim.kill()
        waiter.join(10)
        self.assertFalse(waiter.is_alive(), "recv(None) still waits on a lost link")
        self.assertIsInstance(outcome[0], can.CanOperationError)
        self.assertIn("lost", str(outcome[0]))
        for name, call in (("recv", lambda: bus.recv(0)), ("send", lambda: bus.send(can.Message(arbitration_id=1)))):
            with self.subTest(call=name), self.assertRaisesRegex(can.CanOperationError, "lost"):
                call()
        self.assertEqual(bus.state, can.BusState.ERROR)
        self.assertTrue(bus.get_status() & can_tavro.STATUS_LINK_LOST)


class PtyTest(Transport, unittest.TestCase):
    transport = "pty"

    def test_link_checks_keep_the_status_for_get_status(self):
        # recv() asks for the status word while it waits, to see whether the
        # link is still there; what that query takes (here: frames lost to a
        # full ring) still reaches get_status().
        sim = self.start("-g", "123#1122", "-r", "100000")
        bus = self.open(sim)
        time.sleep(1.0)  # more frames than the library's ring holds
        self.stop_traffic(sim)
        for _ in range(100000):
            if bus.recv(0) is None:
                break
        queries = sim.texts().count("F")
        self.assertIsNone(bus.recv(1.2))
        self.assertTrue(sim.wait_texts(lambda lines: lines.count("F") > queries), "recv() did not check the link")
        self.assertTrue(bus.get_status() & can_tavro.STATUS_OVERRUN)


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
            dict(channel="127.0.0.1:1", bitrate=True),
            dict(channel="127.0.0.1:1", timing="031C"),
            dict(channel="127.0.0.1:1", timing=can.BitTiming(tseg1=13, tseg2=2, sjw=1)),  # no prescaler
            dict(channel="127.0.0.1:1", timing=can.BitTiming(btr0=0, btr1=0x14), btr="0014"),
            dict(channel=""),
            dict(channel=5),
            dict(channel="/dev/ttyUSB0:\udcff"),
        ]
        for kwargs in cases:
            with self.subTest(**kwargs), self.assertRaises(ValueError) as cm:
                can.Bus(interface="tavro", **kwargs)
            self.assertTrue(str(cm.exception))
        with self.assertRaisesRegex(ValueError, "500000, 800000, 1000000.*S7 is 800000"):
            can.Bus(interface="tavro", channel="127.0.0.1:1", bitrate=750000)
        with self.assertRaisesRegex(can.CanInterfaceNotImplementedError, "CAN FD"):
            can.Bus(interface="tavro", channel="127.0.0.1:1", fd=True)

    def test_timing_for_another_clock_warns(self):
        with Simulator("--no-tcp") as sim:
            timing = can.BitTiming(f_clock=16000000, brp=2, tseg1=13, tseg2=2, sjw=1)
            with self.assertWarnsRegex(UserWarning, "8000000 Hz"):
                bus = can.Bus(interface="tavro", channel=sim.pty, timing=timing)
            bus.shutdown()
            self.assertIn("s011C", sim.texts())

    def test_a_channel_with_a_nul_opens_nothing(self):
        with Simulator() as sim:
            for channel in (sim.pty + "\0", sim.pty[:-1] + "\0:", sim.tcp + "\0x"):
                with self.subTest(channel=channel), self.assertRaisesRegex(ValueError, "device name"):
                    can.Bus(interface="tavro", channel=channel)
            self.assertFalse(sim.wait_texts(lambda lines: lines, timeout=0.5), sim.texts())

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
            t = threading.Thread(target=lambda: waiting.append(recv_error(bus, 30)))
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

    def test_frames_the_adapter_cannot_send_are_refused_here(self):
        with Simulator() as sim, can.Bus(interface="tavro", channel=sim.tcp) as bus:
            cases = [
                (dict(arbitration_id=-1), ValueError),
                (dict(arbitration_id=2**32), ValueError),
                (dict(arbitration_id=0x20000000), ValueError),
                (dict(arbitration_id=0x800, is_extended_id=False), ValueError),
                (dict(arbitration_id=0x1000, is_extended_id=False), ValueError),
                (dict(arbitration_id=1, dlc=9), ValueError),
                (dict(arbitration_id=1, is_fd=True, data=bytes(12)), ValueError),
                (dict(arbitration_id=1, is_error_frame=True), ValueError),
                (dict(arbitration_id=1.5), TypeError),
            ]
            for kwargs, exc in cases:
                with self.subTest(**kwargs), self.assertRaises(exc):
                    bus.send(can.Message(**kwargs))
            bus.send(can.Message(arbitration_id=0x1FFFFFFF))
            bus.send(can.Message(arbitration_id=0x7FF, is_extended_id=False))
            self.assertTrue(sim.wait_texts(lambda lines: len(frame_lines(lines)) >= 2))
            self.assertEqual(frame_lines(sim.texts()), ["T1FFFFFFF0", "t7FF0"])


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


class DetectTest(unittest.TestCase):
    """detect_available_configs() on device trees made in a temporary folder
    that stands in for / (TAVRO_DEVICE_ROOT)."""

    def tree(self, sysfs=(), links=()):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        root = tmp.name
        os.makedirs(os.path.join(root, "dev", "serial", "by-id"))
        os.makedirs(os.path.join(root, "sys", "class", "tty"))
        for name in sysfs:
            os.makedirs(os.path.join(root, "sys", "class", "tty", name))
        for name, target in links:
            os.symlink(target, os.path.join(root, "dev", "serial", "by-id", name))
        return root

    def detect(self, root):
        with mock.patch.dict(os.environ, {can_tavro.DEVICE_ROOT_ENV: root}):
            return can.detect_available_configs("tavro")

    def test_listed_devices(self):
        root = self.tree(
            sysfs=("ttyUSB0", "ttyUSB10", "ttyUSB2", "ttyACM3", "ttyS0", "ttyUSBx", "ttyACM"),
            links=(("usb-Maker_Adapter_B2-if00-port0", "../../ttyUSB1"),
                   ("usb-Maker_Adapter_A1-if00", "../../ttyACM0"),
                   ("usb-Maker_Serial_C3-if00-port0", "../../ttyUSB0"),
                   ("usb-Maker_Other_D4-if00-port0", "../../ttyUSB0")),
        )
        # ttyUSB0 sits on a USB device whose attributes are two folders up.
        usb = os.path.join(root, "sys", "devices", "usb1", "1-1")
        os.makedirs(os.path.join(usb, "1-1:1.0", "ttyUSB0"))
        for attr, value in (("idVendor", "0403"), ("idProduct", "6001"), ("manufacturer", "Maker"),
                            ("product", "Serial Cable"), ("serial", "C3")):
            with open(os.path.join(usb, attr), "w") as f:
                f.write(value + "\n")
        os.symlink(os.path.join("..", "..", "..", "devices", "usb1", "1-1", "1-1:1.0"),
                   os.path.join(root, "sys", "class", "tty", "ttyUSB0", "device"))

        by_id = os.path.join(root, "dev", "serial", "by-id")
        devices = can_tavro.serial_devices(root)
        # Sysfs names and link targets, in name order with numbers as numbers.
        self.assertEqual([d.name for d in devices], ["ttyACM0", "ttyACM3", "ttyUSB0", "ttyUSB1", "ttyUSB2", "ttyUSB10"])
        self.assertEqual([d.device for d in devices], [os.path.join(root, "dev", d.name) for d in devices])
        usb0 = devices[2]
        self.assertEqual(usb0.by_id, tuple(os.path.join(by_id, n) for n in ("usb-Maker_Other_D4-if00-port0",
                                                                            "usb-Maker_Serial_C3-if00-port0")))
        self.assertEqual(usb0[3:], ("0403", "6001", "Maker", "Serial Cable", "C3"))
        self.assertEqual(devices[0].by_id, (os.path.join(by_id, "usb-Maker_Adapter_A1-if00"),))
        self.assertEqual(devices[1][2:], ((), "", "", "", "", ""))
        self.assertEqual(self.detect(root), [{"interface": "tavro", "channel": d.device + ":"} for d in devices])

    def test_no_adapters(self):
        for root in (self.tree(), self.tree(sysfs=("ttyS0", "ttyS1", "tty1"))):
            with self.subTest(root=root):
                self.assertEqual(self.detect(root), [])

    def test_a_detected_adapter_opens_as_listed(self):
        require_environment()
        with Simulator("--no-tcp") as sim:
            root = self.tree(links=(("usb-Emulated_Adapter_1-if00-port0", "../../ttySIM0"),))
            os.symlink(sim.pty[:-1], os.path.join(root, "dev", "ttySIM0"))
            configs = self.detect(root)
            self.assertEqual(configs, [{"interface": "tavro", "channel": os.path.join(root, "dev", "ttySIM0:")}])
            self.assertFalse(sim.wait_texts(lambda lines: lines, timeout=0.3), "detection wrote to the device")
            with can.Bus(**configs[0]) as bus:
                self.assertEqual(bus.serial_number, 12345678)


if __name__ == "__main__":
    unittest.main()
