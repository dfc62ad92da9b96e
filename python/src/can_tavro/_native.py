"""ctypes view of libtavro_api: its records, constants and functions."""

import ctypes
import os
import threading

DEFAULT_LIBRARY = "libtavro_api.so.1"
LIBRARY_ENV = "TAVRO_API_LIBRARY"

# Error codes.
ERR_OK = 0
ERR_GENERIC = -1
ERR_NO_DEVICE = -2
ERR_SYSTEM = -3
ERR_NO_MEMORY = -4
ERR_NO_ELEMENT = -5
ERR_BAD_HANDLE = -6
ERR_IOCTL = -7
ERR_MUTEX = -8
ERR_COMMAND = -9
ERR_LISTEN_ONLY = -10
ERR_NOT_IMPLEMENTED = -11

# Open modes.
MODE_NORMAL = 0
MODE_LISTEN_ONLY = 1

# CanMessage.Flags.
FLAG_STANDARD = 0x01
FLAG_EXTENDED = 0x02
FLAG_REMOTE = 0x04
FLAG_TIMESTAMP = 0x08

# Status word: the adapter's status byte in bits 0-7, plus these: received
# frames lost to a full receive ring; queued frames dropped by a failed write;
# the link to the adapter lost; frames the adapter refused (BEL for z / Z).
STATUS_OVERRUN = 0x10000
STATUS_TX_DROPPED = 0x20000
STATUS_LINK_LOST = 0x40000
STATUS_TX_REFUSED = 0x80000

# HardwareInfo.LinkType.
LINK_SERIAL = 2
LINK_NETWORK = 3
LINK_CAN = 4

# Control requests.
REQ_GET_HWINFO = 2
REQ_SET_SPEED = 3
REQ_SET_BTR = 4
REQ_GET_STATUS = 5
REQ_SET_TIMESTAMP = 7
REQ_GET_API_VERSION = 11
REQ_SET_FILTERS = 12

TAVRO_MAX_FILTERS = 64


class CanMessage(ctypes.Structure):
    _fields_ = [
        ("Id", ctypes.c_uint32),
        ("Size", ctypes.c_uint8),
        ("Data", ctypes.c_uint8 * 8),
        ("Flags", ctypes.c_uint8),
        ("Timestamp", ctypes.c_uint16),
    ]


class HardwareInfo(ctypes.Structure):
    _fields_ = [
        ("SerialNumber", ctypes.c_uint32),
        ("HwVersion", ctypes.c_uint8),
        ("SwVersion", ctypes.c_uint8),
        ("LinkType", ctypes.c_uint8),
    ]


class ApiVersion(ctypes.Structure):
    _fields_ = [
        ("Major", ctypes.c_uint8),
        ("Minor", ctypes.c_uint8),
        ("Patch", ctypes.c_uint8),
    ]


class CodeMask(ctypes.Structure):
    _fields_ = [
        ("Code", ctypes.c_uint32),
        ("Mask", ctypes.c_uint32),
    ]


class BitTiming(ctypes.Structure):
    _fields_ = [
        ("Btr0", ctypes.c_uint8),
        ("Btr1", ctypes.c_uint8),
    ]


class FilterEntry(ctypes.Structure):
    _fields_ = [
        ("Id", ctypes.c_uint32),
        ("Mask", ctypes.c_uint32),
        ("Extended", ctypes.c_uint8),
        ("Reserved", ctypes.c_uint8 * 7),
    ]


class FilterList(ctypes.Structure):
    _fields_ = [
        ("Count", ctypes.c_uint8),
        ("Reserved", ctypes.c_uint8 * 3),
        ("Entries", FilterEntry * TAVRO_MAX_FILTERS),
    ]


# Every public record, for the layout check against the C header.
RECORDS = (CanMessage, HardwareInfo, ApiVersion, CodeMask, BitTiming, FilterEntry, FilterList)

_u32p = ctypes.POINTER(ctypes.c_uint32)
_PROTOTYPES = {
    "TAVRO_Open": (ctypes.c_int32, [ctypes.c_char_p, ctypes.c_int32]),
    "TAVRO_Close": (ctypes.c_int32, [ctypes.c_int32]),
    "TAVRO_Read": (ctypes.c_int32, [ctypes.c_int32, ctypes.c_void_p, ctypes.c_uint32, _u32p]),
    "TAVRO_Write": (ctypes.c_int32, [ctypes.c_int32, ctypes.c_void_p, ctypes.c_uint32, _u32p]),
    "TAVRO_Flush": (ctypes.c_int32, [ctypes.c_int32]),
    "TAVRO_SetRcvEvent": (ctypes.c_int32, [ctypes.c_int32, ctypes.c_ssize_t]),
    "TAVRO_Ioctl": (ctypes.c_int32, [ctypes.c_int32, ctypes.c_uint32, ctypes.c_size_t]),
    "TAVRO_GetErrorString": (ctypes.c_int32, [ctypes.c_int32, ctypes.c_char_p, ctypes.c_uint32]),
}
# Functions that older libraries lack: lib.has_<name> tells whether it has them.
_OPTIONAL = {
    "TAVRO_ReadTimed": (ctypes.c_int32, [ctypes.c_int32, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint32, _u32p]),
}

_loaded = {}
_load_lock = threading.Lock()


class LibraryError(OSError):
    """The library cannot be loaded, or is not one this package can drive."""


def library_path(path=None):
    """The library to load: the argument, else $TAVRO_API_LIBRARY, else the
    installed libtavro_api.so.1 found by the dynamic loader."""
    return path or os.environ.get(LIBRARY_ENV) or DEFAULT_LIBRARY


def load(path=None):
    """Loads the library (once per path) and checks its interface version."""
    name = library_path(path)
    with _load_lock:
        lib = _loaded.get(name)
        if lib is not None:
            return lib
        try:
            lib = ctypes.CDLL(name)
        except OSError as e:
            raise LibraryError(
                f"cannot load the tavro_api library '{name}': {e} "
                f"(install it, or set {LIBRARY_ENV} or library= to its path)"
            ) from None
        try:
            for fname, (restype, argtypes) in _PROTOTYPES.items():
                f = getattr(lib, fname)
                f.restype = restype
                f.argtypes = argtypes
        except AttributeError as e:
            raise LibraryError(f"'{name}' is not the tavro_api library: {e}") from None
        for fname, (restype, argtypes) in _OPTIONAL.items():
            f = getattr(lib, fname, None)
            if f is not None:
                f.restype = restype
                f.argtypes = argtypes
            setattr(lib, "has_" + fname, f is not None)
        ver = ApiVersion()
        lib.TAVRO_Ioctl(0, REQ_GET_API_VERSION, ctypes.addressof(ver))
        if ver.Major != 1:
            raise LibraryError(
                f"'{name}' has interface version {ver.Major}.{ver.Minor}.{ver.Patch}; "
                "this package drives version 1"
            )
        _loaded[name] = lib
        return lib


def error_text(lib, code):
    """The library's message for an error code."""
    buf = ctypes.create_string_buffer(128)
    lib.TAVRO_GetErrorString(code, buf, len(buf) - 1)
    return buf.value.decode("ascii", "replace")
