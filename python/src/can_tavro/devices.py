"""The serial devices that can hold an adapter, found from the names under
/dev and /sys alone: nothing is opened, and nothing is sent to any of them."""

import os
import re
from typing import List, NamedTuple, Optional

#: Environment variable naming another root for /dev and /sys (for tests).
DEVICE_ROOT_ENV = "TAVRO_DEVICE_ROOT"

_KERNEL_NAME = re.compile(r"^tty(USB|ACM)(\d+)$")


class SerialDevice(NamedTuple):
    #: the name listed: a /dev/serial/by-id link, or the device itself
    path: str
    #: the device node it names (what the link points to), which is the name
    #: to open: the library takes serial device names that contain "tty"
    device: str


def _names(path: str) -> List[str]:
    try:
        return os.listdir(path)
    except OSError:
        return []


def serial_devices(root: Optional[str] = None) -> List[SerialDevice]:
    """The serial devices an adapter may sit on: the links in
    /dev/serial/by-id first (sorted by name), then the ttyUSB* and ttyACM*
    devices (in that order, by number) that no such link names. A device is
    listed when its node exists in /dev; the kernel names come from /dev and
    from /sys/class/tty. root (default: $TAVRO_DEVICE_ROOT, else /) is the
    folder that holds dev/ and sys/."""
    root = root or os.environ.get(DEVICE_ROOT_ENV) or "/"
    dev = os.path.join(root, "dev")
    found, named = [], set()
    by_id = os.path.join(dev, "serial", "by-id")
    for name in sorted(_names(by_id)):
        path = os.path.join(by_id, name)
        try:
            device = os.path.normpath(os.path.join(by_id, os.readlink(path)))
        except OSError:
            device = path  # not a link
        if os.path.exists(path):  # not a link to a device that has gone
            found.append(SerialDevice(path, device))
            named.update((device, os.path.realpath(path)))
    kernel = set()
    for name in _names(dev) + _names(os.path.join(root, "sys", "class", "tty")):
        m = _KERNEL_NAME.match(name)
        if m:
            kernel.add((m.group(1) != "USB", int(m.group(2)), name))
    for _, _, name in sorted(kernel):
        path = os.path.join(dev, name)
        if os.path.exists(path) and path not in named and os.path.realpath(path) not in named:
            found.append(SerialDevice(path, path))
    return found
