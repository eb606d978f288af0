"""The package's exceptions."""

from __future__ import annotations


class VexoError(Exception):
    """A failed call: the library's result code and its message (UTF-8)."""

    def __init__(self, code: int, name: str, message: str) -> None:
        super().__init__(f"{name}: {message}" if message else name)
        self.code = code
        self.name = name
        self.message = message


class PortNotFound(VexoError):
    """The port is not there (no such device, not a listed serial port)."""


class PortBusy(VexoError):
    """Another program (or another handle) holds the port."""


class PermissionDenied(VexoError):
    """The user may not use the port (on Linux: not in the group dialout)."""


class NoReply(VexoError):
    """The sensor answered nothing within the exchange's time."""
