#!/usr/bin/python3
"""Receive throughput through python-can: the tavro interface (this
project's library, through can_tavro) against python-can's own slcan
interface, on the same tavro-sim stream.

    /usr/bin/python3 bench/python_recv.py [--rate N] [--seconds S] [--transport tcp|pty] [-v]

One run: a fresh tavro-sim sends 123#0000 with counting data
(-c) at the offered rate while a CAN channel is open, and the bus receives
with recv() for S seconds. A counting connection of its own (a separate
process) opens its channel once the bus is open and sees every frame the
simulator sends from then on; the frames the bus got before it (told by
their counting data) are left out of the comparison. At the end it closes
the CAN channel, which stops the stream, and the bus takes what is still on
its way (at most 3 s more).
Each interface runs at rising offered rates until it loses a frame.

Prints one row per interface, for its fastest run without loss: frames
received, frames/s, process CPU time per frame (the library's receive
thread included), frames lost (sent but not received) and, for tavro,
whether the library's receive ring overran. With --rate, the run at that
rate.

Needs python-can (Debian's python3-can) and a build of the library and of
tavro-sim (build/plain by default). can_tavro is taken from python/src when
it is not installed.
"""

import argparse
import os
import select
import socket
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The simulator wrapper of the Python tests.
sys.path.insert(0, os.path.join(ROOT, "python", "tests"))
from simulator import Simulator  # noqa: E402
# Every line of it starts with 't', and no other byte is one; -c makes its
# two data bytes a little-endian count, modulo COUNT_MODULO.
FRAME = "123#0000"
COUNT_MODULO = 1 << 16
DRAIN = 3.0


def count_frames(address):
    """Child process: on "open" from stdin opens the CAN channel of its own
    connection (the simulator sends frames to open channels only) and counts
    the frame lines it gets until told to stop, then closes the channel,
    counts what was still coming, and prints the total and the count carried
    by the first frame."""
    host, port = address.rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=10)
    s.setblocking(False)
    print("connected", flush=True)
    sys.stdin.readline()
    s.sendall(b"O\r")
    frames = 0
    first = None
    head = b""
    stopping = None
    while True:
        r, _, _ = select.select([s, sys.stdin], [], [], 0.2)
        if sys.stdin in r and stopping is None:
            sys.stdin.readline()
            s.sendall(b"C\r")
            stopping = time.monotonic()
        if s in r:
            data = s.recv(1 << 20)
            if not data:
                break
            frames += data.count(b"t")
            if first is None:
                head += data
                at = head.find(b"t")
                if at >= 0 and len(head) >= at + 9:
                    first = int.from_bytes(bytes.fromhex(head[at + 5:at + 9].decode()), "little")
            if stopping is not None:
                stopping = time.monotonic()
        elif stopping is not None and time.monotonic() - stopping > 0.5:
            break
    print(frames, first if first is not None else -1, flush=True)


def open_bus(can, interface, sim, transport, library):
    if interface == "tavro":
        import can_tavro

        return can_tavro.TavroBus(getattr(sim, transport), library=library)
    channel = "socket://" + sim.tcp if transport == "tcp" else sim.pty.rstrip(":")
    return can.Bus(interface="slcan", channel=channel, sleep_after_open=0)


def measure(can, interface, rate, args):
    """One run at one rate; the row, and whether the bus kept up."""
    try:
        sim = Simulator("-g", FRAME, "-c", "-r", str(rate), program=args.sim)
    except RuntimeError as e:
        sys.exit(str(e))
    counter = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--count", sim.tcp],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    stalled = threading.Event()
    try:
        if counter.stdout.readline().strip() != "connected":
            sys.exit("the counting connection failed")
        bus = open_bus(can, interface, sim, args.transport, args.library)

        # A recv() that cannot keep up may never return (python-can's slcan
        # reads while bytes are waiting): closing the bus ends it.
        def stall():
            stalled.set()
            bus.shutdown()

        watchdog = threading.Timer(args.seconds + DRAIN + 5, stall)
        watchdog.start()
        n = 0
        first = None
        overrun = "-"
        counter.stdin.write("open\n")
        counter.stdin.flush()
        cpu0, t0 = time.process_time(), time.monotonic()
        last = t0
        try:
            end = t0 + args.seconds
            while time.monotonic() < end:
                msg = bus.recv(0.5)
                if msg is not None:
                    if first is None:
                        first = int.from_bytes(msg.data, "little")
                    n += 1
            counter.stdin.write("stop\n")
            counter.stdin.flush()
            last = time.monotonic()
            drain_end = last + DRAIN
            while time.monotonic() < drain_end:
                if bus.recv(0.5) is None:
                    break
                n += 1
                last = time.monotonic()
            if interface == "tavro":
                import can_tavro

                overrun = "yes" if bus.get_status() & can_tavro.STATUS_OVERRUN else "no"
        except Exception:  # noqa: BLE001 - the stalled bus was closed under recv()
            if not stalled.is_set():
                raise
        finally:
            cpu = time.process_time() - cpu0
            watchdog.cancel()
            if not stalled.is_set():
                bus.shutdown()
        if stalled.is_set():
            counter.stdin.write("stop\n")
            counter.stdin.flush()
        counted = (counter.communicate(timeout=30)[0].split() + ["0", "-1"])[:2]
        sent = int(counted[0])
        # Frames the bus got before the counting channel was open (a few
        # milliseconds' worth: far fewer than the count's modulo).
        if first is not None and int(counted[1]) >= 0:
            sent += (int(counted[1]) - first) % COUNT_MODULO
    finally:
        if counter.poll() is None:
            counter.kill()
            counter.wait(10)
        sim.stop()
    elapsed = last - t0
    received_rate = n / elapsed if elapsed > 0 else 0
    row = {
        "interface": interface,
        "transport": args.transport,
        "offered/s": rate,
        "frames": n,
        "frames/s": round(received_rate),
        "CPU us/frame": f"{cpu / n * 1e6:.1f}" if n else "-",
        "lost": sent - n,
        "overrun": overrun,
    }
    return row, not stalled.is_set() and sent - n == 0 and n > 0


# Offered rates tried in turn, until the bus falls behind.
LADDER = (1000, 2000, 3000, 5000, 7000, 10000, 15000, 20000, 25000, 30000, 40000, 50000, 70000, 100000,
          150000, 200000, 300000, 500000, 700000, 1000000)


def best_row(can, interface, args):
    """The run at the highest offered rate the bus takes without losing a
    frame (with --rate: the run at that rate)."""
    if args.rate:
        return measure(can, interface, args.rate, args)[0]
    best = None
    for rate in LADDER:
        row, kept_up = measure(can, interface, rate, args)
        if args.verbose:
            print("  ", row, "kept up" if kept_up else "fell behind", file=sys.stderr)
        if not kept_up:
            break
        best = row
    return best or row


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--sim", default=os.path.join(ROOT, "build/plain/tools/tavro-sim"))
    p.add_argument("--library", default=os.environ.get("TAVRO_API_LIBRARY")
                   or os.path.join(ROOT, "build/plain/libtavro_api.so.1"))
    p.add_argument("--rate", type=int, help="one run at this rate (frames/s) in place of the ladder")
    p.add_argument("--seconds", type=float, default=3.0, help="receiving time of one run")
    p.add_argument("-v", "--verbose", action="store_true", help="print every run on stderr")
    p.add_argument("--transport", choices=("tcp", "pty"), default="tcp")
    p.add_argument("--interfaces", default="tavro,slcan")
    p.add_argument("--count", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.count:
        return count_frames(args.count)

    import can

    try:
        import can_tavro  # noqa: F401
    except ImportError:
        sys.path.insert(0, os.path.join(ROOT, "python", "src"))
    rows = [best_row(can, i, args) for i in args.interfaces.split(",")]
    cols = list(rows[0])
    width = {c: max(len(c), *(len(str(r[c])) for r in rows)) for c in cols}
    print("  ".join(c.ljust(width[c]) for c in cols))
    for r in rows:
        print("  ".join(str(r[c]).ljust(width[c]) for c in cols))


if __name__ == "__main__":
    main()
