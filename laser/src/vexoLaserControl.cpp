// The class's life cycle and the library-wide objects.
#include "vexoLaserControlInternal.h"

#include "serial_port.h"

// The port's status gate and line live in its PortSession; the members
// enableGetDeviceStatus and fileTransferGuard stay only for the class's layout.

TSerialComClass G_serialCom;

TSerialComClass* SerialCom() { return &G_serialCom; }

TSerialComClass* SerialComClass() { return nullptr; }

TSerialComClass::TSerialComClass() = default;

TSerialComClass::TSerialComClass(const TSerialComClass& other)
    : intrinsicMatLoaded(other.intrinsicMatLoaded.load()),
      isPortOpended(other.isPortOpended.load()),
      isLaserOpended(other.isLaserOpended.load()),
      deviceInited(other.deviceInited.load()),
      CurPortInfo(other.CurPortInfo),
      hCom(other.hCom),
      enableGetDeviceStatus(other.enableGetDeviceStatus.load()) {}

TSerialComClass::~TSerialComClass() = default;

TSerialComClass& TSerialComClass::operator=(const TSerialComClass& other) {
  if (this == &other) return *this;
  intrinsicMatLoaded = other.intrinsicMatLoaded.load();
  isPortOpended = other.isPortOpended.load();
  isLaserOpended = other.isLaserOpended.load();
  deviceInited = other.deviceInited.load();
  CurPortInfo = other.CurPortInfo;
  hCom = other.hCom;
  enableGetDeviceStatus = other.enableGetDeviceStatus.load();
  return *this;
}

bool TSerialComClass::isLaserOn() { return isLaserOpended; }

bool TSerialComClass::isPortOn() {
  if (!isPortOpended) return false;
  const auto session = hCom.Get();
  return session && session->port && !session->port->HungUp();
}

bool TSerialComClass::isDeviceInited() { return deviceInited; }

bool TSerialComClass::isIntrinsicMatLoaded() { return intrinsicMatLoaded; }
