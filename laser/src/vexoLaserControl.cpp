// The class's life cycle and the library-wide objects.
#include "vexoLaserControlInternal.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "serial_port.h"
#include "transfer.h"

namespace vexo_detail {
namespace {

// The choices of each instance, kept beside it so that the class keeps its
// layout. Built in static storage and never destroyed, since an instance may
// be destroyed after any other static object; once the instances are gone it
// holds no memory.
struct OptionsTable {
  std::mutex mutex;
  std::map<const TSerialComClass*, InstanceOptions> byInstance;
};

OptionsTable& Table() {
  alignas(OptionsTable) static unsigned char storage[sizeof(OptionsTable)];
  static OptionsTable* const table = new (storage) OptionsTable;
  return *table;
}

}  // namespace

InstanceOptions DefaultOptions() {
  InstanceOptions options;
  const char* trace = std::getenv("VEXO_TRACE");
  options.trace = !(trace && std::strcmp(trace, "0") == 0);
  return options;
}

InstanceOptions OptionsOf(const TSerialComClass* instance) {
  auto& table = Table();
  std::lock_guard lock(table.mutex);
  const auto found = table.byInstance.find(instance);
  return found == table.byInstance.end() ? DefaultOptions() : found->second;
}

void SetOptions(const TSerialComClass* instance, const InstanceOptions& options) {
  auto& table = Table();
  std::lock_guard lock(table.mutex);
  table.byInstance[instance] = options;
}

void ForgetOptions(const TSerialComClass* instance) {
  auto& table = Table();
  std::lock_guard lock(table.mutex);
  table.byInstance.erase(instance);
}

}  // namespace vexo_detail

// The port's status gate and line live in its PortSession; the members
// enableGetDeviceStatus and fileTransferGuard stay only for the class's layout.

TSerialComClass G_serialCom;

TSerialComClass* SerialCom() { return &G_serialCom; }

TSerialComClass* SerialComClass() { return nullptr; }

TSerialComClass::TSerialComClass() { vexo_detail::SetOptions(this, vexo_detail::DefaultOptions()); }

TSerialComClass::TSerialComClass(const TSerialComClass& other)
    : intrinsicMatLoaded(other.intrinsicMatLoaded.load()),
      isPortOpended(other.isPortOpended.load()),
      isLaserOpended(other.isLaserOpended.load()),
      deviceInited(other.deviceInited.load()),
      CurPortInfo(other.CurPortInfo),
      hCom(other.hCom),
      enableGetDeviceStatus(other.enableGetDeviceStatus.load()) {
  vexo_detail::SetOptions(this, vexo_detail::OptionsOf(&other));
}

TSerialComClass::~TSerialComClass() { vexo_detail::ForgetOptions(this); }

TSerialComClass& TSerialComClass::operator=(const TSerialComClass& other) {
  if (this == &other) return *this;
  intrinsicMatLoaded = other.intrinsicMatLoaded.load();
  isPortOpended = other.isPortOpended.load();
  isLaserOpended = other.isLaserOpended.load();
  deviceInited = other.deviceInited.load();
  CurPortInfo = other.CurPortInfo;
  hCom = other.hCom;
  enableGetDeviceStatus = other.enableGetDeviceStatus.load();
  vexo_detail::SetOptions(this, vexo_detail::OptionsOf(&other));
  return *this;
}

void TSerialComClass::setFastExchange(bool on) {
  auto options = vexo_detail::OptionsOf(this);
  options.fastExchange = on;
  vexo_detail::SetOptions(this, options);
}

bool TSerialComClass::isFastExchange() { return vexo_detail::OptionsOf(this).fastExchange; }

void TSerialComClass::setTrace(bool on) {
  auto options = vexo_detail::OptionsOf(this);
  options.trace = on;
  vexo_detail::SetOptions(this, options);
}

bool TSerialComClass::isLaserOn() { return isLaserOpended; }

bool TSerialComClass::isPortOn() {
  if (!isPortOpended) return false;
  const auto session = hCom.Get();
  return session && session->port && !session->port->HungUp();
}

bool TSerialComClass::isDeviceInited() { return deviceInited; }

bool TSerialComClass::isIntrinsicMatLoaded() { return intrinsicMatLoaded; }
