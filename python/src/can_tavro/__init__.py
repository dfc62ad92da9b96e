"""python-can interface ``tavro``: CAN adapters reached through the tavro_api
library (libtavro_api.so.1), loaded with ctypes.

    import can
    with can.Bus(interface="tavro", channel="/dev/ttyUSB0:", bitrate=500000) as bus:
        bus.send(can.Message(arbitration_id=0x123, data=b"\\x11\\x22", is_extended_id=False))
        print(bus.recv(timeout=1.0))
"""

from ._native import LIBRARY_ENV, STATUS_LINK_LOST, STATUS_OVERRUN, STATUS_TX_DROPPED, STATUS_TX_REFUSED, LibraryError
from .bus import STATUS_BUS_ERROR, STATUS_ERROR_PASSIVE, TavroBus, TavroMessage
from .devices import DEVICE_ROOT_ENV, SerialDevice, serial_devices

__all__ = [
    "DEVICE_ROOT_ENV",
    "LIBRARY_ENV",
    "STATUS_BUS_ERROR",
    "STATUS_ERROR_PASSIVE",
    "STATUS_LINK_LOST",
    "STATUS_OVERRUN",
    "STATUS_TX_DROPPED",
    "STATUS_TX_REFUSED",
    "LibraryError",
    "SerialDevice",
    "TavroBus",
    "TavroMessage",
    "serial_devices",
]
