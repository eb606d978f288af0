"""The laser seam-tracking sensor from Python, over the C interface of the
vexoLaserControl library (ctypes; no compiled parts).

>>> import vexolaser
>>> with vexolaser.Sensor("/dev/ttyUSB0") as sensor:   # doctest: +SKIP
...     print(sensor.status())
"""

from ._errors import NoReply, PermissionDenied, PortBusy, PortNotFound, VexoError
from .sensor import DEFAULT_DUTY_BYTE, DEFAULT_DUTY_WORD, MessageHandler, Sensor, Status, ports

__all__ = [
    "DEFAULT_DUTY_BYTE",
    "DEFAULT_DUTY_WORD",
    "MessageHandler",
    "NoReply",
    "PermissionDenied",
    "PortBusy",
    "PortNotFound",
    "Sensor",
    "Status",
    "VexoError",
    "ports",
]
__version__ = "1.0.0"
