"""The serial devices that can hold an adapter, found in sysfs and
/dev/serial/by-id without opening any of them (nothing is sent to any).

The rules are those of ``tavro-info --list``:

- ROOT is $TAVRO_DEVICE_ROOT, or empty; it stands in for / everywhere.
- Candidates are the entries of ROOT/sys/class/tty named ttyUSB<n> or
  ttyACM<n>, and every tty that a link in ROOT/dev/serial/by-id points to
  (by the last part of the link's target).
- A candidate's USB details come from the first directory, going up from the
  real path of ROOT/sys/class/tty/<name>/device, that holds an idVendor
  file: idVendor, idProduct, manufacturer, product, serial.
- The device is ROOT/dev/<name>; the names are sorted by their text with
  numbers in numeric order (ttyUSB2 before ttyUSB10).
"""

import os
import re
from typing import List, NamedTuple, Optional, Tuple

#: Environment variable naming a folder that stands in for / (for tests).
DEVICE_ROOT_ENV = "TAVRO_DEVICE_ROOT"

_CANDIDATE = re.compile(r"^tty(USB|ACM)\d+$")
_DIGITS = re.compile(r"(\d+)")


class SerialDevice(NamedTuple):
    name: str  #: ttyUSB0
    device: str  #: ROOT/dev/ttyUSB0, the name to open (with a colon after it)
    by_id: Tuple[str, ...] = ()  #: the ROOT/dev/serial/by-id links to it
    vendor_id: str = ""  #: "0403"; empty when not a USB device
    product_id: str = ""
    manufacturer: str = ""
    product: str = ""
    serial: str = ""


def device_root() -> str:
    """$TAVRO_DEVICE_ROOT without trailing slashes, or ""."""
    return os.environ.get(DEVICE_ROOT_ENV, "").rstrip("/")


def _entries(path: str) -> List[str]:
    try:
        return os.listdir(path)
    except OSError:
        return []


def _attribute(folder: str, name: str) -> str:
    """The first line of a sysfs attribute, without its line end; "" if none."""
    try:
        with open(os.path.join(folder, name), errors="replace") as f:
            return f.readline().rstrip()
    except OSError:
        return ""


def _usb_details(root: str, name: str) -> Tuple[str, ...]:
    link = f"{root}/sys/class/tty/{name}/device"
    if not os.path.exists(link):
        return ()
    folder, top = os.path.realpath(link), os.path.realpath(f"{root}/sys")
    while len(folder) > len(top):
        if os.access(os.path.join(folder, "idVendor"), os.R_OK):
            return tuple(_attribute(folder, a) for a in ("idVendor", "idProduct", "manufacturer", "product", "serial"))
        folder = os.path.dirname(folder)
    return ()


def _natural(name: str) -> list:
    return [int(part) if part.isdigit() else part for part in _DIGITS.split(name)]


def serial_devices(root: Optional[str] = None) -> List[SerialDevice]:
    """The serial devices that can hold an adapter, by the rules above; root
    (default: device_root()) stands in for /."""
    root = device_root() if root is None else root.rstrip("/")
    links = {name: [] for name in _entries(f"{root}/sys/class/tty") if _CANDIDATE.match(name)}
    by_id = f"{root}/dev/serial/by-id"
    for link in sorted(_entries(by_id)):
        try:
            name = os.path.basename(os.readlink(os.path.join(by_id, link)))
        except OSError:
            continue
        if name:
            links.setdefault(name, []).append(os.path.join(by_id, link))
    return [
        SerialDevice(name, f"{root}/dev/{name}", tuple(links[name]), *_usb_details(root, name))
        for name in sorted(links, key=_natural)
    ]
