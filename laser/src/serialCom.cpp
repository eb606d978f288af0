// Port enumeration, opening, line settings and closing.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "messages.h"
#include "serial_port.h"
#include "vexoLaserControl.h"

using vexo_detail::ReportFailure;

bool TSerialComClass::ENumPortNew(std::vector<std::string>& ports) {
  // Give a port that was just plugged in a moment to appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ports = vexo_detail::ListSerialPorts();
  return true;
}

int TSerialComClass::initPara() {
  CurPortInfo.clear();
  if (!ENumPortNew(CurPortInfo)) return -2;
  if (CurPortInfo.empty()) return -1;
  deviceInited = true;
  return 1;
}

bool TSerialComClass::isExistPort(std::string aPortName) {
  if (CurPortInfo.empty()) {
    ReportFailure("当前不存在串口！API: isExistPort, Check: CurPortInfo.size() < 1");
    return false;
  }
  for (const auto& port : CurPortInfo) {
    if (port == aPortName) return true;
  }
  // Another name of a listed port (a by-path name, a socat link) opens it.
  const std::string identity = vexo_detail::PortIdentity(aPortName);
  for (const auto& port : CurPortInfo) {
    if (!identity.empty() && vexo_detail::PortIdentity(port) == identity) return true;
  }
  ReportFailure("当前不存在该串口！API: isExistPort, Check: CurPortInfo[i] == PortInfo");
  return false;
}

bool TSerialComClass::Open_Com(std::string aPortName) {
  std::string whyNot;
  auto port = vexo_detail::SerialPort::Open(aPortName, whyNot);
  const bool opened = port != nullptr;
  hCom.Set(std::move(port));
  if (!opened) {
    ReportFailure("打开串口失败！API: Open_Com, Check: hCom == INVALID_HANDLE_VALUE " + aPortName);
    return false;
  }
  vexo_detail::ReportWithDefaultColor("打开" + aPortName + "成功！");
  return true;
}

bool TSerialComClass::Config_Com() {
  // Failures here go unnoticed on purpose: the first exchange shows them.
  if (const auto port = hCom.Get()) {
    port->ApplyLineSettings();
    port->Purge(vexo_detail::kPurgeBuffers);
  }
  return true;
}

bool TSerialComClass::OpenPort(std::string aPortName) {
  if (!Open_Com(aPortName)) {
    ReportFailure("当前不存在" + aPortName + "串口！API: OpenPort, Check : !Open_Com(Port)");
    return false;
  }
  Config_Com();
  return true;
}

bool TSerialComClass::Close_Com() {
  const auto port = hCom.Get();
  if (!port) return true;
  // Transfers still running on it hold their own reference: they fail on
  // the closed port, and the object goes when the last of them lets go.
  if (!port->Close()) {
    ReportFailure("串口关闭错误！API: Close_Com, Check: !CloseHandle(hCom)");
    return false;
  }
  hCom.ClearIf(port);
  return true;
}

// Probes the first ten conventional serial devices (COM1..COM10 of other
// systems). It uses a handle of its own so that an open port is never lost.
bool TSerialComClass::GetCom() {
  std::printf("正在搜寻当前可用端口...\n");
  int found = 0;
  for (int n = 1; n <= 10; ++n) {
    std::string whyNot;
    auto probe = vexo_detail::SerialPort::Open("/dev/ttyS" + std::to_string(n - 1), whyNot);
    if (!probe) continue;
    ++found;
    std::printf("端口 COM %d 可用\n", n);
    if (!probe->Close()) std::printf("关闭串口失败!!");
  }
  if (found == 0) {
    std::printf("无可用端口!!\n");
    return false;
  }
  return true;
}
