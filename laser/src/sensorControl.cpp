// Opening and closing the port, laser, camera, status and reset.
#include <chrono>
#include <initializer_list>
#include <memory>
#include <thread>

#include "frame.h"
#include "messages.h"
#include "serial_port.h"
#include "timing.h"
#include "transfer.h"
#include "vexoLaserControl.h"

using vexo_detail::BuildCommandFrame;
using vexo_detail::ExchangeFrame;
using vexo_detail::PortSession;
using vexo_detail::kCommandFrameLength;
using vexo_detail::ReportFailure;

namespace {

constexpr unsigned char kCmdReset = 0x01;
constexpr unsigned char kCmdLaser = 0x04;
constexpr unsigned char kCmdCamera = 0x05;
constexpr unsigned char kCmdStatus = 0x06;
constexpr unsigned char kLaserSwitch = 0x01;
constexpr unsigned char kLaserDuty = 0x06;
constexpr unsigned char kCameraSwitch = 0x01;

unsigned char LowByte(int value) { return static_cast<unsigned char>(value & 0xFF); }

// One command frame exchanged on `session` the way `instance` chose, its
// reply in `reply`.
bool SendCommand(const TSerialComClass* instance, PortSession* session, unsigned char code, unsigned char subCode,
                 std::initializer_list<unsigned char> data, unsigned char* reply) {
  unsigned char command[kCommandFrameLength];
  BuildCommandFrame(command, code, subCode, data);
  return ExchangeFrame(session, command, reply, kCommandFrameLength, kCommandFrameLength,
                       {.fast = vexo_detail::OptionsOf(instance).fastExchange});
}

bool SendCommand(const TSerialComClass* instance, PortSession* session, unsigned char code, unsigned char subCode,
                 std::initializer_list<unsigned char> data = {}) {
  unsigned char reply[kCommandFrameLength] = {};
  return SendCommand(instance, session, code, subCode, data, reply);
}

bool SamePort(const std::string& a, const std::string& b) {
  if (vexo_detail::PortNamesEqual(a, b)) return true;
  const std::string identity = vexo_detail::PortIdentity(a);
  return !identity.empty() && identity == vexo_detail::PortIdentity(b);
}

}  // namespace

bool TSerialComClass::openPort(std::string aPortName) {
  if (!deviceInited && initPara() < 0) {
    ReportFailure("枚举串口失败！API: openPort, Check: initPara() < 0");
    return false;
  }
  if (isPortOpended) {
    const auto session = hCom.Get();
    if (session && session->port && session->port->HungUp()) {
      // The adapter went away: let go of it, so that it can be opened again
      // under whatever name it comes back with.
      Close_Com();
      isPortOpended = false;
      isLaserOpended = false;
    } else if (!session || !session->port || SamePort(session->name, aPortName)) {
      return true;
    } else {
      if (session) session->SetLastFailure({TPortOpenFailure::anotherPortOpen, session->name});
      ReportFailure("已打开另一个串口，请先关闭！API: openPort, Check: isPortOpended && aPortName != " +
                    session->name);
      return false;
    }
  }
  if (!isExistPort(aPortName)) {
    ReportFailure("不存在此串口: " + aPortName);
    if (aPortName.empty()) ReportFailure("当前串口名为空");
    return false;
  }
  if (!OpenPort(aPortName)) {
    ReportFailure("打开串口失败！API: openPort, Check: !openPort(aPortName)");
    return false;
  }
  isPortOpended = true;
  return true;
}

int TSerialComClass::closePort() {
  // closePort is a transfer: a file write or update running on the port ends
  // first (a sensor left between an announcement and its block would take
  // the next session's commands as file bytes), operations still waiting for
  // the line give up, and status queries are refused until the port is gone.
  // So it waits for the one exchange running at most, whatever other
  // threads keep asking.
  const auto session = hCom.Get();
  std::unique_ptr<vexo_detail::TransferScope> closing;
  if (session && session->port)
    closing = std::make_unique<vexo_detail::TransferScope>(*session, vexo_detail::TransferKind::kClose);
  int result = 1;
  if (isLaserOpended && !closeDeviceLaser()) result = -1;
  std::this_thread::sleep_for(vexo_detail::timing::kClosePause);
  if (isPortOpended) {
    if (!Close_Com()) result = result == -1 ? -3 : -2;
    isPortOpended = false;
  }
  return result;
}

bool TSerialComClass::openDeviceLaser(std::string aPortName, int wordArg, int byteArg) {
  if (!openPort(aPortName)) return false;
  if (!setPwmEnable(true)) {
    ReportFailure("打开激光器失败！API: openDeviceLaser, Check: !setPwmEnable(true)");
    return false;
  }
  isLaserOpended = true;
  return setDutyCycle(wordArg, byteArg);
}

bool TSerialComClass::closeDeviceLaser() {
  if (!isLaserOpended) return true;
  if (!setPwmEnable(false)) {
    ReportFailure("关闭激光器失败！API: closeDeviceLaser, Check: !setPwmEnable(false)");
    return false;
  }
  isLaserOpended = false;
  return true;
}

bool TSerialComClass::setPwmEnable(bool enable) {
  return SendCommand(this, hCom.Get().get(), kCmdLaser, 0x00, {kLaserSwitch, static_cast<unsigned char>(enable ? 1 : 0)});
}

bool TSerialComClass::setDutyCycle(int wordArg, int byteArg) {
  if (!isLaserOpended) {
    ReportFailure("激光器未打开！API: setDutyCycle(), Check: !isLaserOpended");
    return false;
  }
  return SendCommand(this, hCom.Get().get(), kCmdLaser, 0x00,
                     {kLaserDuty, 0x00, LowByte(byteArg), LowByte(wordArg >> 8), LowByte(wordArg)});
}

bool TSerialComClass::setDeviceCameraStatus(bool on) {
  if (!isPortOpended) {
    ReportFailure("串口未打开！API: setDeviceCameraStatus, Check: !isPortOpended");
    return false;
  }
  return SendCommand(this, hCom.Get().get(), kCmdCamera, 0x00, {kCameraSwitch, static_cast<unsigned char>(on ? 1 : 0)});
}

bool TSerialComClass::getDeviceSensorStatus(TDeviceSensorStatus& status) {
  if (!isPortOpended) {
    ReportFailure("串口未打开！API: getDeviceSensorStatus, Check: !isPortOpended");
    return false;
  }
  // A transfer closes the gate before it waits for the line, so a query
  // never waits behind one; checked again once the line is ours, since a
  // transfer may have begun meanwhile. A port being closed counts as closed.
  const auto session = hCom.Get();
  const auto refused = [&session] {
    if (!session || !session->port || session->closing.load()) {
      ReportFailure("串口未打开！API: getDeviceSensorStatus, Check: !isPortOpended");
      return true;
    }
    if (!session->TransferPending()) return false;
    ReportFailure(
        "当前正在写入数据，读取温湿度数据失败！API: getDeviceSensorStatus, Check: !enableGetDeviceStatus");
    return true;
  };
  if (refused()) return false;
  vexo_detail::LineTurn turn(*session);
  if (refused() || !turn) return false;
  unsigned char reply[kCommandFrameLength] = {};
  if (!SendCommand(this, session.get(), kCmdStatus, 0x01, {}, reply)) return false;
  if (!calcReadDataVaild(reply)) return false;
  status.sensorStatus = reply[4] != 0;
  if (reply[5] == 0) {
    status.isDataValid = false;
    ReportFailure("传回温湿度数据无效！API: getDeviceSensorStatus, Check: CMD_Get[5] == 0x00");
    return false;
  }
  status.isDataValid = true;
  status.temperature = static_cast<std::int16_t>((reply[6] << 8) | reply[7]);
  status.humidity = reply[8];
  return true;
}

bool TSerialComClass::resetDevice() {
  if (!isPortOpended) {
    ReportFailure("串口未打开！API: resetDevice, Check: !isPortOpended");
    return false;
  }
  return SendCommand(this, hCom.Get().get(), kCmdReset, 0x00);
}
