"""The C interface of vexoLaserControl (vexoLaserControl_c.h) through ctypes."""

from __future__ import annotations

import ctypes
import os
import sys
import threading
from pathlib import Path
from typing import Optional

MATRIX_ELEMENTS = 12
INFO_BUFFER_SIZE = 512

# vexo_result
OK = 0
E_FAILED = -1
E_NULL_HANDLE = -2
E_ARGUMENT = -3
E_BUFFER_TOO_SMALL = -4
E_NO_MEMORY = -5
E_INTERNAL = -6
E_LASER_OFF = -7
E_PORT_CLOSE = -8
E_LASER_OFF_AND_PORT_CLOSE = -9


class Status(ctypes.Structure):
    """vexo_status."""

    _fields_ = [
        ("sensor_status", ctypes.c_int),
        ("temperature", ctypes.c_int32),
        ("humidity", ctypes.c_int32),
        ("data_valid", ctypes.c_int),
    ]


MessageCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int)
ProgressCallback = ctypes.CFUNCTYPE(None, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_void_p)

# TPortOpenFailure
OPEN_MISSING = 2
OPEN_PERMISSION_DENIED = 3
OPEN_BUSY = 4


def _library_path() -> str:
    named = os.environ.get("VEXOLASER_LIBRARY")
    if named:
        if sys.platform == "win32" and os.path.dirname(named):
            # The DLLs it imports lie beside it; Windows does not look on PATH.
            os.add_dll_directory(os.path.dirname(os.path.abspath(named)))
        return named
    if sys.platform == "win32":
        # In the Windows zip this package lies in python\vexolaser, the DLLs
        # in bin\; the library needs its neighbours there too.
        bin_dir = Path(__file__).resolve().parent.parent.parent / "bin"
        if (bin_dir / "vexoLaserControl.dll").is_file():
            os.add_dll_directory(str(bin_dir))
            return str(bin_dir / "vexoLaserControl.dll")
        return "vexoLaserControl.dll"
    return "libvexoLaserControl.so.1"


def _declare(lib: ctypes.CDLL) -> None:
    handle = ctypes.c_void_p
    size_t = ctypes.c_size_t
    size_p = ctypes.POINTER(ctypes.c_size_t)
    double_p = ctypes.POINTER(ctypes.c_double)
    signatures = {
        "vexo_result_name": (ctypes.c_char_p, [ctypes.c_int]),
        "vexo_sensor_create": (handle, []),
        "vexo_sensor_destroy": (None, [handle]),
        "vexo_sensor_message": (size_t, [handle, ctypes.c_char_p, size_t]),
        "vexo_sensor_set_message_callback": (ctypes.c_int, [handle, MessageCallback, ctypes.c_void_p]),
        "vexo_sensor_ports": (ctypes.c_int, [handle, ctypes.c_char_p, size_t, size_p]),
        "vexo_sensor_open": (ctypes.c_int, [handle, ctypes.c_char_p]),
        "vexo_sensor_close": (ctypes.c_int, [handle]),
        "vexo_sensor_is_open": (ctypes.c_int, [handle]),
        "vexo_sensor_is_laser_on": (ctypes.c_int, [handle]),
        "vexo_sensor_laser_on": (ctypes.c_int, [handle, ctypes.c_char_p, ctypes.c_int, ctypes.c_int]),
        "vexo_sensor_laser_off": (ctypes.c_int, [handle]),
        "vexo_sensor_set_duty": (ctypes.c_int, [handle, ctypes.c_int, ctypes.c_int]),
        "vexo_sensor_set_camera": (ctypes.c_int, [handle, ctypes.c_int]),
        "vexo_sensor_status": (ctypes.c_int, [handle, ctypes.POINTER(Status)]),
        "vexo_sensor_reset": (ctypes.c_int, [handle]),
        "vexo_sensor_device_info": (ctypes.c_int, [handle, ctypes.c_char_p, size_t, size_p]),
        "vexo_sensor_set_device_info": (ctypes.c_int, [handle, ctypes.c_char_p]),
        "vexo_sensor_program_info": (ctypes.c_int, [handle, ctypes.c_char_p, size_t, size_p]),
        "vexo_sensor_load_matrix": (ctypes.c_int, [handle, double_p, size_t]),
        "vexo_sensor_save_matrix": (ctypes.c_int, [handle, double_p, size_t]),
        "vexo_sensor_update": (ctypes.c_int, [handle, ctypes.c_char_p, size_t]),
        "vexo_sensor_update_with_progress": (
            ctypes.c_int,
            [handle, ctypes.c_char_p, size_t, ProgressCallback, ctypes.c_void_p],
        ),
        "vexo_sensor_set_fast_exchange": (ctypes.c_int, [handle, ctypes.c_int]),
        "vexo_sensor_set_trace": (ctypes.c_int, [handle, ctypes.c_int]),
        "vexo_sensor_open_failure": (ctypes.c_int, [handle]),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes


_lib: Optional[ctypes.CDLL] = None
_lib_lock = threading.Lock()


def lib() -> ctypes.CDLL:
    """The library, loaded and declared on first use."""
    global _lib
    with _lib_lock:
        if _lib is None:
            loaded = ctypes.CDLL(_library_path())
            _declare(loaded)
            _lib = loaded
        return _lib


def result_name(code: int) -> str:
    return lib().vexo_result_name(code).decode("ascii")


def message(handle: Optional[int]) -> str:
    """The messages of the handle's latest call (null: this thread's).

    Another thread's call on the handle may change the text between sizing
    the buffer and copying it; the copy is made again until the whole text
    fitted, so the text is never cut."""
    buffer = ctypes.create_string_buffer(lib().vexo_sensor_message(handle, None, 0) + 1)
    while True:
        size = lib().vexo_sensor_message(handle, buffer, len(buffer))
        if size < len(buffer):
            return buffer.raw[:size].decode("utf-8", errors="replace")
        buffer = ctypes.create_string_buffer(size + 1)
