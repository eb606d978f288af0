"""The package's exception."""

from __future__ import annotations


class VexoError(Exception):
    """A failed call: the library's result code and its message (UTF-8)."""

    def __init__(self, code: int, name: str, message: str) -> None:
        super().__init__(f"{name}: {message}" if message else name)
        self.code = code
        self.name = name
        self.message = message
