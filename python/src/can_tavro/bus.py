"""The python-can bus of the tavro interface."""

import collections
import ctypes
import logging
import math
import os
import select
import struct
import threading
import time
from typing import Any, List, Optional, Tuple

import can
from can import BusState, CanInitializationError, CanInterfaceNotImplementedError, CanOperationError

from . import _native as native

log = logging.getLogger("can.tavro")

# Bits of the adapter's status byte that tell the bus state.
STATUS_ERROR_PASSIVE = 0x20
STATUS_BUS_ERROR = 0x80

# One CanMessage as struct sees it: Id, Size, Data, Flags, Timestamp.
_RECORD = struct.Struct("<IB8sBH")
_BATCH = 512  # records taken from the library per read


class TavroMessage(can.Message):
    """A received frame: a can.Message whose ``timestamp`` is the host's time
    of reception, with the adapter's own timestamp (milliseconds, as the
    adapter counts them) in ``adapter_timestamp`` when the adapter sent one,
    else None."""

    __slots__ = ("adapter_timestamp",)


class TavroBus(can.BusABC):
    """A CAN adapter reached through the tavro_api library.

    :param channel: a device name as the library takes it, e.g.
        ``"/dev/ttyUSB0:"`` or ``"192.168.1.20:10001"``.
    :param bitrate: one of the standard rates in BITRATES (sent as ``S0`` to
        ``S8``).
    :param btr: the bit-timing registers BTR0/BTR1, as a 16-bit number (BTR0
        in the high byte) or four hexadecimal digits; not with ``bitrate``.
    :param listen_only: open the adapter in listen-only mode; send() then fails.
    :param adapter_timestamps: ask the adapter to timestamp received frames.
    :param hardware_filters: hand filters to the adapter where its filter
        list can express them (they are checked in Python in any case).
    :param library: path of the library to load; by default
        ``$TAVRO_API_LIBRARY``, else the installed ``libtavro_api.so.1``.
    """

    #: bit rate in bit/s -> value of the adapter's S command
    BITRATES = {
        10000: 0,
        20000: 1,
        50000: 2,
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
        listen_only: bool = False,
        receive_own_messages: bool = False,
        adapter_timestamps: bool = False,
        hardware_filters: bool = True,
        library: Optional[str] = None,
        **kwargs: Any,
    ) -> None:
        if not isinstance(channel, str) or not channel:
            raise ValueError(f"channel must be a device name such as '/dev/ttyUSB0:', not {channel!r}")
        if receive_own_messages:
            raise ValueError("receive_own_messages is not supported: the adapter does not report the frames it sends")
        if bitrate is not None and btr is not None:
            raise ValueError("give either bitrate or btr, not both")
        speed = None
        if bitrate is not None:
            speed = self.BITRATES.get(bitrate) if isinstance(bitrate, int) else None
            if speed is None:
                rates = ", ".join(str(r) for r in self.BITRATES)
                raise ValueError(f"unsupported bitrate {bitrate!r}: choose one of {rates}")
        timing = _bit_timing(btr) if btr is not None else None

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
        self._count = ctypes.c_uint32()
        self._timestamps = bool(adapter_timestamps)
        self._hardware_filters = bool(hardware_filters)
        self._hw_filters_set = False
        self._event = -1

        self._handle = self._lib.TAVRO_Open(
            channel.encode(), native.MODE_LISTEN_ONLY if listen_only else native.MODE_NORMAL
        )
        if self._handle < 0:
            raise CanInitializationError(
                f"cannot open '{channel}': {native.error_text(self._lib, self._handle)}",
                error_code=self._handle,
            )
        try:
            if speed is not None:
                self._configure(native.REQ_SET_SPEED, speed, f"bit rate {bitrate}", CanInitializationError)
            if timing is not None:
                self._configure(
                    native.REQ_SET_BTR, ctypes.addressof(timing), f"BTR {timing.Btr0:02X}{timing.Btr1:02X}",
                    CanInitializationError,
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
            if deadline is None:
                wait = None
            else:
                wait = deadline - time.monotonic()
                if wait <= 0:
                    return None, False
                wait = math.ceil(wait * 1000)
            self._poll.poll(wait)  # a closed bus: readable or invalid, and _take says so

    def _take(self) -> None:
        """Moves what the library has received into the pending queue."""
        with self._lock:
            if self._closed:
                raise CanOperationError("the bus is shut down")
            # Taken before the read: a frame stored after it sets it again.
            try:
                os.eventfd_read(self._event)
            except BlockingIOError:
                pass
            r = self._lib.TAVRO_Read(self._handle, self._batch, _BATCH, ctypes.byref(self._count))
            n = self._count.value
        if r not in (native.ERR_OK, native.ERR_NO_ELEMENT) and n == 0:
            raise CanOperationError(f"receive failed: {native.error_text(self._lib, r)}", error_code=r)
        if n == 0:
            return
        now = time.time()
        pending = self._pending
        for ident, size, data, flags, stamp in _RECORD.iter_unpack(memoryview(self._batch).cast("B")[: n * 16]):
            remote = bool(flags & native.FLAG_REMOTE)
            msg = TavroMessage(
                timestamp=now,
                arbitration_id=ident,
                is_extended_id=bool(flags & native.FLAG_EXTENDED),
                is_remote_frame=remote,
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
        if msg.is_fd or msg.is_error_frame:
            raise ValueError("the adapter sends classic data and remote frames only")
        if msg.dlc > 8:
            raise ValueError(f"data length {msg.dlc} is above 8")
        flags = (native.FLAG_EXTENDED if msg.is_extended_id else 0) | (
            native.FLAG_REMOTE if msg.is_remote_frame else 0
        )
        rec = native.CanMessage.from_buffer_copy(
            _RECORD.pack(msg.arbitration_id, msg.dlc, bytes(msg.data[:8]), flags, 0)
        )
        written = ctypes.c_uint32()
        with self._lock:
            if self._closed:
                raise CanOperationError("the bus is shut down")
            r = self._lib.TAVRO_Write(self._handle, ctypes.byref(rec), 1, ctypes.byref(written))
        if r != native.ERR_OK or written.value != 1:
            raise CanOperationError(f"cannot send {msg}: {native.error_text(self._lib, r)}", error_code=r)

    # ---- filters ----

    def _apply_filters(self, filters: Optional[can.typechecking.CanFilters]) -> None:
        if self._closed:
            raise CanOperationError("the bus is shut down")
        entries = _filter_entries(filters) if self._hardware_filters else None
        if entries is None and not self._hw_filters_set:
            return  # python-can filters in software; the adapter's list is clear
        flist = native.FilterList()
        for i, (ident, mask, extended) in enumerate(entries or ()):
            flist.Entries[i].Id, flist.Entries[i].Mask, flist.Entries[i].Extended = ident, mask, extended
        flist.Count = len(entries or ())
        try:
            self._configure(native.REQ_SET_FILTERS, ctypes.addressof(flist), "filters", CanOperationError)
            self._hw_filters_set = bool(entries)
        except CanOperationError as e:
            # A refused list leaves the adapter's CAN channel closed, and the
            # entries before the refused one in force: clear them, or, if the
            # adapter knows no filters at all, reopen the channel with a
            # request every adapter knows. From then on filter here alone.
            log.warning("%s; filtering in software only", e)
            self._hardware_filters = self._hw_filters_set = False
            try:
                self._configure(native.REQ_SET_FILTERS, ctypes.addressof(native.FilterList()), "filters",
                                CanOperationError)
            except CanOperationError:
                self._configure(native.REQ_SET_TIMESTAMP, int(self._timestamps), "timestamps",
                                CanOperationError)

    # ---- status ----

    def get_status(self) -> int:
        """The status word: the adapter's status byte (bits 0-7, ORed over its
        replies since the last query), STATUS_OVERRUN when received frames
        were lost because they were not taken in time, and STATUS_TX_DROPPED
        when queued frames were dropped by a failed write, and
        STATUS_LINK_LOST (for good) once the link to the adapter is lost.
        Each query starts it afresh."""
        word = ctypes.c_uint32()
        with self._lock:
            if self._closed:
                raise CanOperationError("the bus is shut down")
            r = self._lib.TAVRO_Ioctl(self._handle, native.REQ_GET_STATUS, ctypes.addressof(word))
        # A lost link gives no reply (-1), with what is known in the word.
        if r == -1 and word.value & native.STATUS_LINK_LOST:
            return word.value
        self._check(r, "status", CanOperationError)
        return word.value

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
        return []  # the library enumerates no adapters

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
