"""The python-can bus of the tavro interface."""

import collections
import copy
import ctypes
import logging
import math
import operator
import os
import select
import struct
import threading
import time
import warnings
from typing import Any, List, Optional, Tuple

import can
from can import BusState, CanInitializationError, CanInterfaceNotImplementedError, CanOperationError

from . import _native as native
from .devices import serial_devices

log = logging.getLogger("can.tavro")

# Bits of the adapter's status byte that tell the bus state.
STATUS_ERROR_PASSIVE = 0x20
STATUS_BUS_ERROR = 0x80

# One CanMessage as struct sees it: Id, Size, Data, Flags, Timestamp.
_RECORD = struct.Struct("<IB8sBH")
_BATCH = 512  # records taken from the library per read
# Longest wait in recv() between looks at the link; the link is asked about
# once neither a frame nor a status query has shown it for this long.
_LINK_CHECK = 0.5
# The CAN clock that the adapter's bit-timing registers are counted in.
_BTR_CLOCK = 8_000_000


class TavroMessage(can.Message):
    """A received frame: a can.Message whose ``timestamp`` is the host's time
    of reception, with the adapter's own timestamp (milliseconds, as the
    adapter counts them) in ``adapter_timestamp`` when the adapter sent one,
    else None."""

    __slots__ = ("adapter_timestamp",)

    def __copy__(self) -> "TavroMessage":
        copied = TavroMessage.__new__(TavroMessage)
        for name in _MESSAGE_FIELDS:
            setattr(copied, name, getattr(self, name))
        return copied

    def __deepcopy__(self, memo: dict) -> "TavroMessage":
        copied = TavroMessage.__new__(TavroMessage)
        memo[id(self)] = copied
        for name in _MESSAGE_FIELDS:
            setattr(copied, name, copy.deepcopy(getattr(self, name), memo))
        return copied


# Every field of a received message, python-can's and ours.
_MESSAGE_FIELDS = tuple(
    name for cls in TavroMessage.__mro__ for name in getattr(cls, "__slots__", ()) if name != "__weakref__"
)


class TavroBus(can.BusABC):
    """A CAN adapter reached through the tavro_api library.

    :param channel: a device name as the library takes it, e.g.
        ``"/dev/ttyUSB0:"`` or ``"192.168.1.20:10001"``.
    :param bitrate: one of the rates in BITRATES (sent as ``S0`` to ``S9``).
    :param btr: the bit-timing registers BTR0/BTR1, as a 16-bit number (BTR0
        in the high byte) or four hexadecimal digits; not with ``bitrate``.
    :param timing: a ``can.BitTiming``, sent as its BTR0/BTR1 (for a CAN
        clock of 8 MHz); it takes the place of ``bitrate``, and not with ``btr``.
    :param listen_only: open the adapter in listen-only mode; send() then fails.
    :param adapter_timestamps: ask the adapter to timestamp received frames.
    :param hardware_filters: hand filters to the adapter where its filter
        list can express them (they are checked in Python in any case).
    :param library: path of the library to load; by default
        ``$TAVRO_API_LIBRARY``, else the installed ``libtavro_api.so.1``.
    """

    #: bit rate in bit/s -> value of the adapter's S command. python-can's
    #: slcan interface takes the same rates but 750000, which it sends as S7:
    #: S7 is 800000 here. S9 (83300) is a rate only some adapters know.
    BITRATES = {
        10000: 0,
        20000: 1,
        50000: 2,
        83300: 9,
        100000: 3,
        125000: 4,
        250000: 5,
        500000: 6,
        800000: 7,
        1000000: 8,
    }

    def __init__(
        self,
        channel: Any,
        can_filters: Optional[can.typechecking.CanFilters] = None,
        bitrate: Optional[int] = None,
        btr: Any = None,
        timing: Any = None,
        listen_only: bool = False,
        receive_own_messages: bool = False,
        adapter_timestamps: bool = False,
        hardware_filters: bool = True,
        fd: bool = False,
        library: Optional[str] = None,
        **kwargs: Any,
    ) -> None:
        if not isinstance(channel, str) or not channel or "\0" in channel:
            raise ValueError(f"channel must be a device name such as '/dev/ttyUSB0:', not {channel!r}")
        try:
            name = channel.encode()
        except UnicodeError:
            raise ValueError(f"channel {channel!r} cannot be encoded as a device name") from None
        if fd:
            raise CanInterfaceNotImplementedError("the adapter speaks classic CAN only: CAN FD is not available")
        if receive_own_messages:
            raise ValueError("receive_own_messages is not supported: the adapter does not report the frames it sends")
        if btr is not None and (bitrate is not None or timing is not None):
            raise ValueError("give btr alone, not with bitrate or timing")
        speed = registers = None
        if timing is not None:
            registers = _timing_registers(timing)  # in the place of bitrate, as python-can's interfaces take it
        elif btr is not None:
            registers = _bit_timing(btr)
        elif bitrate is not None:
            speed = self.BITRATES.get(bitrate) if isinstance(bitrate, int) and not isinstance(bitrate, bool) else None
            if speed is None:
                rates = ", ".join(str(r) for r in sorted(self.BITRATES))
                raise ValueError(
                    f"unsupported bitrate {bitrate!r}: choose one of {rates} "
                    "(750000 is not one: the adapter's S7 is 800000)"
                )

        try:
            self._lib = native.load(library)
        except native.LibraryError as e:
            raise CanInterfaceNotImplementedError(str(e)) from None
        self.channel = channel
        self.channel_info = f"tavro {channel}"
        self._lock = threading.Lock()  # the handle, between use and close
        self._closed = False
        self._pending = collections.deque()
        self._batch = (native.CanMessage * _BATCH)()
        self._times = (ctypes.c_uint64 * _BATCH)() if self._lib.has_TAVRO_ReadTimed else None
        self._count = ctypes.c_uint32()
        self._timestamps = bool(adapter_timestamps)
        self._hardware_filters = bool(hardware_filters)
        self._adapter_filters = None  # the list the adapter holds; None: not known yet
        self._status = 0  # status bits our own link checks took, kept for get_status()
        self._link_checked = self._heard = time.monotonic()  # last status query, last frame
        self._link_lost = False
        self._event = -1

        self._handle = self._lib.TAVRO_Open(name, native.MODE_LISTEN_ONLY if listen_only else native.MODE_NORMAL)
        if self._handle < 0:
            raise CanInitializationError(
                f"cannot open '{channel}': {native.error_text(self._lib, self._handle)}",
                error_code=self._handle,
            )
        try:
            if speed is not None:
                self._configure(native.REQ_SET_SPEED, speed, f"bit rate {bitrate}", CanInitializationError)
            if registers is not None:
                self._configure(
                    native.REQ_SET_BTR, ctypes.addressof(registers),
                    f"BTR {registers.Btr0:02X}{registers.Btr1:02X}", CanInitializationError,
                )
            self._event = os.eventfd(0, os.EFD_NONBLOCK | os.EFD_CLOEXEC)
            self._check(self._lib.TAVRO_SetRcvEvent(self._handle, self._event), "receive event",
                        CanInitializationError)
            os.eventfd_write(self._event, 1)  # for frames stored before the event was set
            self._poll = select.poll()
            self._poll.register(self._event, select.POLLIN)
            info = native.HardwareInfo()
            self._check(self._lib.TAVRO_Ioctl(self._handle, native.REQ_GET_HWINFO, ctypes.addressof(info)),
                        "hardware information", CanInitializationError)
            #: the adapter's serial number and versions, read when it was opened
            self.serial_number = info.SerialNumber
            self.hardware_version = info.HwVersion
            self.software_version = info.SwVersion
            #: 2 serial device, 3 network, 4 CAN device
            self.link_type = info.LinkType
            self.channel_info = f"tavro {channel} (serial number {info.SerialNumber})"

            # Sets the adapter's filter list, an empty one when there are no
            # filters: a list an earlier session left would hold back frames.
            super().__init__(channel, can_filters=can_filters, **kwargs)

            if self._timestamps:
                self._configure(native.REQ_SET_TIMESTAMP, int(self._timestamps), "timestamps",
                                CanInitializationError)
        except BaseException:
            self._close()
            raise

    # ---- receiving ----

    def _recv_internal(self, timeout: Optional[float]) -> Tuple[Optional[can.Message], bool]:
        pending = self._pending
        if pending:
            return pending.popleft(), False
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            self._take()
            if pending:
                return pending.popleft(), False
            # Everything received before a loss of the link has been taken.
            self._check_link()
            wait = _LINK_CHECK
            if deadline is not None:
                wait = min(wait, deadline - time.monotonic())
                if wait <= 0:
                    return None, False
            self._poll.poll(math.ceil(wait * 1000))  # a closed bus: readable or invalid, and _take says so

    def _take(self) -> None:
        """Moves what the library has received into the pending queue."""
        timed = self._times is not None
        with self._lock:
            if self._closed:
                raise CanOperationError("the bus is shut down")
            # Taken before the read: a frame stored after it sets it again.
            try:
                os.eventfd_read(self._event)
            except BlockingIOError:
                pass
            if timed:
                r = self._lib.TAVRO_ReadTimed(self._handle, self._batch, self._times, _BATCH, ctypes.byref(self._count))
            else:
                r = self._lib.TAVRO_Read(self._handle, self._batch, _BATCH, ctypes.byref(self._count))
            n = self._count.value
        if r not in (native.ERR_OK, native.ERR_NO_ELEMENT) and n == 0:
            self._check_link(now=True)
            raise CanOperationError(f"receive failed: {native.error_text(self._lib, r)}", error_code=r)
        if n == 0:
            return
        self._heard = time.monotonic()
        now = time.time()
        times = self._times[:n] if timed else (0,) * n
        pending = self._pending
        channel = self.channel
        records = _RECORD.iter_unpack(memoryview(self._batch).cast("B")[: n * 16])
        for (ident, size, data, flags, stamp), at in zip(records, times):
            remote = bool(flags & native.FLAG_REMOTE)
            msg = TavroMessage(
                timestamp=at / 1e9 if at else now,
                arbitration_id=ident,
                is_extended_id=bool(flags & native.FLAG_EXTENDED),
                is_remote_frame=remote,
                channel=channel,
                dlc=size,
                data=None if remote else data[:size],
            )
            msg.adapter_timestamp = stamp if flags & native.FLAG_TIMESTAMP else None
            pending.append(msg)
        if n > 1:
            # Keeps the descriptor readable while frames wait here, for
            # callers that select() on fileno() and take one per wake-up.
            os.eventfd_write(self._event, 1)

    def fileno(self) -> int:
        """A descriptor that is readable while received frames wait."""
        if self._closed:
            raise CanOperationError("the bus is shut down")
        return self._event

    # ---- sending ----

    def send(self, msg: can.Message, timeout: Optional[float] = None) -> None:
        """Queues the frame; it leaves within about a millisecond. The
        timeout is not used: queuing never waits."""
        rec = _record(msg)
        self._check_link()
        written = ctypes.c_uint32()
        with self._lock:
            if self._closed:
                raise CanOperationError("the bus is shut down")
            r = self._lib.TAVRO_Write(self._handle, ctypes.byref(rec), 1, ctypes.byref(written))
        if r != native.ERR_OK or written.value != 1:
            if r != native.ERR_LISTEN_ONLY:
                self._check_link(now=True)
            raise CanOperationError(f"cannot send {msg}: {native.error_text(self._lib, r)}", error_code=r)

    # ---- filters ----

    def _apply_filters(self, filters: Optional[can.typechecking.CanFilters]) -> None:
        if self._closed:
            raise CanOperationError("the bus is shut down")
        entries = (_filter_entries(filters) if self._hardware_filters else None) or []
        if entries == self._adapter_filters:
            return  # the adapter holds this list already (python-can checks the filters in any case)
        try:
            self._set_adapter_filters(entries)
        except CanOperationError as e:
            # A refused list leaves the adapter's CAN channel closed, and the
            # entries before the refused one in force: clear them, or, if the
            # adapter knows no filters at all, reopen the channel with a
            # request every adapter knows. From then on filter here alone.
            if entries:
                log.warning("%s; filtering in software only", e)
            else:
                log.info("%s; the adapter takes no filter list, filtering in software only", e)
            self._hardware_filters = False
            self._adapter_filters = []
            if entries:
                try:
                    self._set_adapter_filters([])
                    return
                except CanOperationError:
                    pass
            self._configure(native.REQ_SET_TIMESTAMP, int(self._timestamps), "timestamps", CanOperationError)

    def _set_adapter_filters(self, entries: list) -> None:
        flist = native.FilterList()
        for i, (ident, mask, extended) in enumerate(entries):
            flist.Entries[i].Id, flist.Entries[i].Mask, flist.Entries[i].Extended = ident, mask, extended
        flist.Count = len(entries)
        self._configure(native.REQ_SET_FILTERS, ctypes.addressof(flist), "filters", CanOperationError)
        self._adapter_filters = entries

    # ---- status ----

    def get_status(self) -> int:
        """The status word: the adapter's status byte (bits 0-7, ORed over its
        replies since the last query), STATUS_OVERRUN when received frames
        were lost because they were not taken in time, and STATUS_TX_DROPPED
        when queued frames were dropped by a failed write, and
        STATUS_LINK_LOST (for good) once the link to the adapter is lost.
        Each query starts it afresh."""
        r, word = self._query_status(take=True)
        if r != native.ERR_OK and not word & native.STATUS_LINK_LOST:
            self._check(r, "status", CanOperationError)
        return word

    def _query_status(self, take: bool) -> Tuple[int, int]:
        """The library's result and status word. take: with the bits that
        our own link checks took since the last take; else those bits are
        kept for it."""
        word = ctypes.c_uint32()
        with self._lock:
            if self._closed:
                raise CanOperationError("the bus is shut down")
            r = self._lib.TAVRO_Ioctl(self._handle, native.REQ_GET_STATUS, ctypes.addressof(word))
            self._link_checked = time.monotonic()
            value = word.value
            if value & native.STATUS_LINK_LOST:
                self._link_lost = True
            if r == native.ERR_OK or self._link_lost:
                if take:
                    value |= self._status
                    self._status = 0
                else:
                    self._status |= value
        return r, value

    def _check_link(self, now: bool = False) -> None:
        """Raises CanOperationError once the link to the adapter is lost.
        Unless now, asks the library only when neither a frame nor a status
        query has shown the link for _LINK_CHECK seconds."""
        if self._closed:
            raise CanOperationError("the bus is shut down")
        if not self._link_lost and (now or time.monotonic() - max(self._link_checked, self._heard) >= _LINK_CHECK):
            self._query_status(take=False)
        if self._link_lost:
            raise CanOperationError(f"{self.channel}: the link to the adapter is lost")

    @property
    def state(self) -> BusState:
        """The bus state from the adapter's status: ERROR after a bus error
        or once the link to the adapter is lost, PASSIVE when error passive,
        else ACTIVE."""
        word = self.get_status()
        if word & (STATUS_BUS_ERROR | native.STATUS_LINK_LOST):
            return BusState.ERROR
        if word & STATUS_ERROR_PASSIVE:
            return BusState.PASSIVE
        return BusState.ACTIVE

    @state.setter
    def state(self, new_state: BusState) -> None:
        raise NotImplementedError("the bus state follows the adapter; open with listen_only=True for a passive bus")

    # ---- closing ----

    def shutdown(self) -> None:
        super().shutdown()
        if self._adapter_filters and not self._closed and not self._link_lost:
            # The next session on the adapter starts from an empty list.
            try:
                self._set_adapter_filters([])
            except CanOperationError as e:
                log.warning("%s", e)
        self._close()

    def _close(self) -> None:
        with self._lock:
            if self._closed:
                return
            self._closed = True
            if self._handle > 0:
                self._lib.TAVRO_Close(self._handle)
            self._pending.clear()
        if self._event >= 0:
            os.eventfd_write(self._event, 1)  # wakes a recv() waiting in another thread
            os.close(self._event)

    @staticmethod
    def _detect_available_configs() -> List[can.typechecking.AutoDetectedConfig]:
        """The serial devices that can hold an adapter, as serial_devices()
        lists them (those of ``tavro-info --list``); none of them is opened."""
        return [{"interface": "tavro", "channel": d.device + ":"} for d in serial_devices()]

    # ---- helpers ----

    def _configure(self, request: int, arg: int, what: str, exc: type) -> None:
        with self._lock:
            if self._closed:
                raise CanOperationError("the bus is shut down")
            r = self._lib.TAVRO_Ioctl(self._handle, request, arg)
        self._check(r, what, exc)

    def _check(self, r: int, what: str, exc: type) -> None:
        if r != native.ERR_OK:
            raise exc(f"{self.channel}: {what} failed: {native.error_text(self._lib, r)}", error_code=r)


def _record(msg: can.Message) -> native.CanMessage:
    """The library's record of a frame to send; ValueError (TypeError for a
    field of the wrong type) for one the adapter cannot send."""
    if msg.is_fd or msg.is_error_frame:
        raise ValueError("the adapter sends classic data and remote frames only")
    ident, dlc = operator.index(msg.arbitration_id), operator.index(msg.dlc)
    top = 0x1FFFFFFF if msg.is_extended_id else 0x7FF
    if not 0 <= ident <= top:
        kind = "an extended" if msg.is_extended_id else "a standard"
        raise ValueError(f"arbitration_id {ident:#x} is out of range for {kind} frame (0 to {top:#x})")
    if not 0 <= dlc <= 8:
        raise ValueError(f"data length {dlc} is not 0 to 8")
    flags = (native.FLAG_EXTENDED if msg.is_extended_id else 0) | (native.FLAG_REMOTE if msg.is_remote_frame else 0)
    return native.CanMessage.from_buffer_copy(_RECORD.pack(ident, dlc, bytes(msg.data[:8]), flags, 0))


def _timing_registers(timing: Any) -> native.BitTiming:
    """BTR0/BTR1 of a can.BitTiming."""
    if not isinstance(timing, can.BitTiming):
        fd_timing = getattr(can, "BitTimingFd", None)  # python-can 4.3 and later
        if fd_timing is not None and isinstance(timing, fd_timing):
            raise CanInterfaceNotImplementedError("the adapter speaks classic CAN only: CAN FD timing is not available")
        raise ValueError(f"timing must be a can.BitTiming, not {timing!r}")
    try:
        clock = timing.f_clock
    except ValueError:
        clock = None  # not given: the registers are taken as they are
    if clock is not None and clock != _BTR_CLOCK:
        warnings.warn(f"timing's f_clock {clock} is not the adapter's CAN clock of {_BTR_CLOCK} Hz", stacklevel=3)
    try:
        return native.BitTiming(timing.btr0, timing.btr1)
    except ValueError as e:
        raise ValueError(f"timing {timing!r} gives no BTR0/BTR1: {e}") from None


def _bit_timing(btr: Any) -> native.BitTiming:
    """BTR0/BTR1 from a 16-bit number or four hexadecimal digits."""
    value = None
    if isinstance(btr, int) and not isinstance(btr, bool):
        value = btr
    elif isinstance(btr, str):
        try:
            value = int(btr, 16)
        except ValueError:
            pass
    if value is None or not 0 <= value <= 0xFFFF:
        raise ValueError(f"btr must be BTR0/BTR1 as a 16-bit number or four hex digits, not {btr!r}")
    return native.BitTiming(value >> 8, value & 0xFF)


def _filter_entries(filters: Optional[can.typechecking.CanFilters]) -> Optional[list]:
    """The adapter's filter list for python-can's filters, or None when the
    list cannot say it: no filters, more than 64 entries, or a filter that
    asks for identifier bits above the 29th. An entry passes a frame of its
    kind whose identifier matches the entry's in every bit of its mask."""
    if not filters:
        return None
    entries = []
    for f in filters:
        can_id, can_mask = f["can_id"], f["can_mask"]
        if can_id & can_mask & ~0x1FFFFFFF or can_mask < 0:
            return None
        kinds = (bool(f["extended"]),) if "extended" in f else (False, True)
        for extended in kinds:
            mask = can_mask & (0x1FFFFFFF if extended else 0x7FF)
            entries.append((can_id & mask, mask, int(extended)))
    return entries if len(entries) <= native.TAVRO_MAX_FILTERS else None
