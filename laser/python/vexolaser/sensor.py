"""The sensor: one handle of the C interface."""

from __future__ import annotations

import ctypes
import os
import threading
from contextlib import contextmanager
from dataclasses import dataclass
from types import TracebackType
from typing import Callable, Iterator, List, Optional, Type, Union

import numpy as np
import numpy.typing as npt

from . import _native
from ._errors import NoReply, PermissionDenied, PortBusy, PortNotFound, VexoError

#: Receives each message as the library reports it: the text (UTF-8) and its
#: colour (1 for a failure). Runs on the calling thread, inside the call,
#: once the call has let the port go; it must not call the sensor itself but
#: may wait for other threads that do.
MessageHandler = Callable[[str, int], None]

#: Receives an update's progress: bytes of the image sent so far, and all.
ProgressHandler = Callable[[int, int], None]

#: A port name: text, or a path such as ``pathlib.Path("/dev/ttyUSB0")``.
PortName = Union[str, "os.PathLike[str]"]

# Why an open failed (TPortOpenFailure), as the exception that says so.
_OPEN_FAILURES = {
    1: PortNotFound,
    _native.OPEN_MISSING: PortNotFound,
    _native.OPEN_PERMISSION_DENIED: PermissionDenied,
    _native.OPEN_BUSY: PortBusy,
}
# The library's messages for a sensor that sent nothing back.
_NO_REPLY = ("串口状态错误！API: ComWriteAndRead(), Check: ComStat",)

#: Duty values that ``laser(True)`` uses unless told otherwise.
DEFAULT_DUTY_WORD = 1000
DEFAULT_DUTY_BYTE = 50


@dataclass(frozen=True)
class Status:
    """The sensor's status. Temperature and humidity are the sensor's raw
    values, without scaling or unit."""

    ready: bool
    temperature: int
    humidity: int
    data_valid: bool


def _port_name(port: PortName) -> str:
    name = os.fspath(port)
    return os.fsdecode(name) if isinstance(name, bytes) else name


def _port_bytes(port: str) -> bytes:
    if "\0" in port:
        raise ValueError("a port name cannot contain a zero character")
    return port.encode("mbcs") if os.name == "nt" else os.fsencode(port)


def _port_text(name: bytes) -> str:
    return name.decode("mbcs") if os.name == "nt" else os.fsdecode(name)


def _check(code: int, handle: Optional[int]) -> int:
    if code < 0:
        raise VexoError(code, _native.result_name(code), _native.message(handle))
    return code


def ports() -> List[str]:
    """The serial ports the library sees, in its order (sends nothing)."""
    with Sensor() as sensor:
        return sensor.ports()


class Sensor:
    """One sensor on one serial port.

    ``Sensor(port)`` only remembers the port; ``open()`` or ``with`` opens
    it, and ``close()`` or the end of the ``with`` block switches a laser
    this object switched on off and closes the port. Every failure raises
    :class:`VexoError` with the library's message.

    One object may be used from several threads, as the library allows; open
    and close it from one thread at a time.

    ``fast=True`` ends each exchange as soon as the whole reply is in
    (:meth:`set_fast_exchange`); ``trace=False`` keeps the library's write
    trace off standard output (default: on unless ``VEXO_TRACE=0``).
    """

    def __init__(
        self,
        port: Optional[PortName] = None,
        on_message: Optional[MessageHandler] = None,
        *,
        fast: bool = False,
        trace: Optional[bool] = None,
    ) -> None:
        self.port = None if port is None else _port_name(port)
        # Calls running on the handle; destroy() waits for them, and message
        # callbacks that were replaced live until none runs any more.
        self._idle = threading.Condition()
        self._calls = 0
        self._retired: List[object] = []
        self._inside = threading.local()
        self._callback = None  # keeps the ctypes function alive
        handle = _native.lib().vexo_sensor_create()
        if not handle:
            raise MemoryError("vexo_sensor_create")
        self._handle: Optional[int] = handle
        if on_message is not None:
            self.set_message_handler(on_message)
        if fast:
            self.set_fast_exchange(True)
        if trace is not None:
            self.set_trace(trace)

    # ---- life cycle -------------------------------------------------------

    def __enter__(self) -> "Sensor":
        if self.port is not None:
            self.open()
        return self

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        try:
            if self._handle is not None and self.is_open:
                # A failure to close must not hide the exception that ended the block.
                try:
                    self.close()
                except VexoError:
                    if kind is None:
                        raise
        finally:
            self.destroy()

    def __del__(self) -> None:
        try:
            self.destroy()
        except Exception:  # interpreter shutdown: the module may be gone
            pass

    def destroy(self) -> None:
        """Releases the handle; sends nothing (call close() first).

        Waits for calls running on other threads to end. Raises RuntimeError
        when called from inside a call on this sensor (a message handler)."""
        idle = getattr(self, "_idle", None)
        if idle is None:  # the constructor did not get that far
            return
        if getattr(self._inside, "depth", 0) > 0:
            raise RuntimeError("destroy() inside a call on this sensor (from a message or progress handler)")
        with idle:
            while self._calls > 0:
                idle.wait()
            handle, self._handle = getattr(self, "_handle", None), None
        if handle is not None:
            _native.lib().vexo_sensor_destroy(handle)

    def _h(self) -> int:
        if self._handle is None:
            raise ValueError("the sensor's handle was released")
        return self._handle

    @contextmanager
    def _using(self) -> Iterator[int]:
        """The handle, counted as in use until the block ends."""
        with self._idle:
            handle = self._h()
            self._calls += 1
        depth = getattr(self._inside, "depth", 0)
        self._inside.depth = depth + 1
        try:
            yield handle
        finally:
            self._inside.depth = depth
            with self._idle:
                self._calls -= 1
                if self._calls == 0:
                    self._retired.clear()
                    self._idle.notify_all()

    def _failure(self, name: str, code: int, handle: int) -> VexoError:
        message = _native.message(handle)
        kind: Type[VexoError] = VexoError
        if name in ("vexo_sensor_open", "vexo_sensor_laser_on"):
            kind = _OPEN_FAILURES.get(_native.lib().vexo_sensor_open_failure(handle), VexoError)
        if kind is VexoError and code == _native.E_FAILED and any(text in message for text in _NO_REPLY):
            kind = NoReply
        return kind(code, _native.result_name(code), message)

    def _call(self, name: str, *args: object) -> int:
        with self._using() as handle:
            code = getattr(_native.lib(), name)(handle, *args)
            if code < 0:
                raise self._failure(name, code, handle)
            return code

    @property
    def last_message(self) -> str:
        """The messages of this sensor's latest call, one per line."""
        return _native.message(self._h())

    def set_message_handler(self, handler: Optional[MessageHandler]) -> None:
        """Passes every message to ``handler`` as it happens (None: stop)."""
        if handler is None:
            callback = _native.MessageCallback()
        else:

            def forward(_user: Optional[int], text: bytes, color: int) -> None:
                handler(text.decode("utf-8", errors="replace"), color)

            callback = _native.MessageCallback(forward)
        with self._using():
            self._call("vexo_sensor_set_message_callback", callback, None)
            # A call that started before may still hold the old one.
            with self._idle:
                if self._callback is not None:
                    self._retired.append(self._callback)
                self._callback = callback

    def set_fast_exchange(self, on: bool) -> None:
        """Ends each exchange as soon as the whole reply is in (off by default)."""
        self._call("vexo_sensor_set_fast_exchange", 1 if on else 0)

    def set_trace(self, on: bool) -> None:
        """Switches the library's write trace on standard output on or off."""
        self._call("vexo_sensor_set_trace", 1 if on else 0)

    def ports(self) -> List[str]:
        """The serial ports the library sees (sends nothing)."""
        needed = ctypes.c_size_t(0)
        with self._using() as handle:
            while True:
                buffer = ctypes.create_string_buffer(max(needed.value, 1024))
                code = _native.lib().vexo_sensor_ports(handle, buffer, len(buffer), ctypes.byref(needed))
                if code != _native.E_BUFFER_TOO_SMALL:
                    break
            _check(code, handle)
        names = buffer.raw[: needed.value].split(b"\0")
        return [_port_text(name) for name in names if name]

    def open(self, port: Optional[PortName] = None) -> None:
        """Opens the port (this one, or the one given at construction).

        Raises PortNotFound, PortBusy or PermissionDenied (all VexoError)
        when the system says why the port cannot be opened."""
        if port is not None:
            self.port = _port_name(port)
        if self.port is None:
            raise ValueError("no port to open")
        self._call("vexo_sensor_open", _port_bytes(self.port))

    def close(self) -> None:
        """Switches off a laser this object switched on, waits 200 ms and
        closes the port; the port counts as closed even when this raises."""
        self._call("vexo_sensor_close")

    @property
    def is_open(self) -> bool:
        return self._call("vexo_sensor_is_open") == 1

    @property
    def is_laser_on(self) -> bool:
        return self._call("vexo_sensor_is_laser_on") == 1

    # ---- operations ---------------------------------------------------------

    def status(self) -> Status:
        """Reads the status with temperature and humidity (one exchange)."""
        raw = _native.Status()
        self._call("vexo_sensor_status", ctypes.byref(raw))
        return Status(
            ready=bool(raw.sensor_status),
            temperature=int(raw.temperature),
            humidity=int(raw.humidity),
            data_valid=bool(raw.data_valid),
        )

    def laser(self, on: bool, word: int = DEFAULT_DUTY_WORD, byte: int = DEFAULT_DUTY_BYTE) -> None:
        """Switches the line laser on with the duty values (opening the port
        if needed), or off."""
        if on:
            if self.port is None:
                raise ValueError("no port to open")
            self._call("vexo_sensor_laser_on", _port_bytes(self.port), int(word), int(byte))
        else:
            self._call("vexo_sensor_laser_off")

    def set_duty(self, word: int, byte: int) -> None:
        """Sets the duty values of a laser this object switched on."""
        self._call("vexo_sensor_set_duty", int(word), int(byte))

    def camera(self, on: bool) -> None:
        """Switches the camera on or off."""
        self._call("vexo_sensor_set_camera", 1 if on else 0)

    def reset(self) -> None:
        """Resets the sensor; the port stays open."""
        self._call("vexo_sensor_reset")

    def _read_text(self, function: str) -> str:
        buffer = ctypes.create_string_buffer(_native.INFO_BUFFER_SIZE)
        self._call(function, buffer, len(buffer), None)
        return buffer.value.decode("utf-8", errors="replace")

    def device_info(self) -> str:
        """The device information text in the sensor's flash."""
        return self._read_text("vexo_sensor_device_info")

    def program_info(self) -> str:
        """The program information text in the sensor's flash."""
        return self._read_text("vexo_sensor_program_info")

    def set_device_info(self, text: str) -> None:
        """Stores the device information text (UTF-8, at most 474 bytes)."""
        if "\0" in text:
            raise ValueError("device information cannot contain a zero character")
        self._call("vexo_sensor_set_device_info", text.encode("utf-8"))

    def matrix(self) -> npt.NDArray[np.float64]:
        """The 4 x 3 calibration matrix from the sensor's flash."""
        values = (ctypes.c_double * _native.MATRIX_ELEMENTS)()
        self._call("vexo_sensor_load_matrix", values, _native.MATRIX_ELEMENTS)
        return np.array(values, dtype=np.float64).reshape(4, 3)

    def save_matrix(self, matrix: npt.ArrayLike) -> None:
        """Stores a 4 x 3 matrix of float64 in the sensor's flash.

        Raises TypeError for another element type (as the library refuses
        anything but doubles) and ValueError for another shape."""
        array = np.asarray(matrix)
        if array.dtype.kind == "f" and array.dtype.itemsize == 8 and array.dtype.byteorder == ">":
            raise TypeError(f"the calibration matrix must be little-endian float64, not {array.dtype}")
        if array.dtype != np.float64:
            raise TypeError(f"the calibration matrix must be float64, not {array.dtype}")
        if array.shape != (4, 3):
            raise ValueError(f"the calibration matrix must be 4 x 3, not {' x '.join(map(str, array.shape))}")
        values = np.ascontiguousarray(array)
        pointer = values.ctypes.data_as(ctypes.POINTER(ctypes.c_double))
        self._call("vexo_sensor_save_matrix", pointer, _native.MATRIX_ELEMENTS)

    def update(self, image: Union[bytes, bytearray, memoryview], progress: Optional[ProgressHandler] = None) -> None:
        """Writes a firmware image and waits for the sensor's verdict
        (the transfer plus about 10 s).

        ``progress(sent, total)`` is called after each piece of the image has
        gone to the port, the last time with ``sent == total``; an exception
        it raises is raised again once the update has ended."""
        data = bytes(image)
        if progress is None:
            self._call("vexo_sensor_update", data, len(data))
            return
        raised: List[BaseException] = []

        def forward(sent: int, total: int, _context: Optional[int]) -> None:
            if raised:
                return
            try:
                progress(int(sent), int(total))
            except BaseException as error:  # cannot cross the C library
                raised.append(error)

        callback = _native.ProgressCallback(forward)
        self._call("vexo_sensor_update_with_progress", data, len(data), callback, None)
        if raised:
            raise raised[0]
