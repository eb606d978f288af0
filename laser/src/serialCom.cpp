// Port enumeration, opening, line settings and closing.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "messages.h"
#include "serial_port.h"
#include "timing.h"
#include "vexoLaserControl.h"

using vexo_detail::OpenFailure;
using vexo_detail::PortSession;
using vexo_detail::ReportFailure;

namespace {

bool NamesListedPort(const std::vector<std::string>& listed, const std::string& name) {
  for (const auto& port : listed) {
    if (vexo_detail::PortNamesEqual(port, name)) return true;
  }
  // Another name of a listed port (a by-path name, a socat link) opens it.
  const std::string identity = vexo_detail::PortIdentity(name);
  if (identity.empty()) return false;
  for (const auto& port : listed) {
    if (vexo_detail::PortIdentity(port) == identity) return true;
  }
  return false;
}

}  // namespace

bool TSerialComClass::ENumPortNew(std::vector<std::string>& ports) {
  // Give a port that was just plugged in a moment to appear.
  std::this_thread::sleep_for(vexo_detail::timing::kPortListPause);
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
  // The list was read when the instance first opened a port; an adapter
  // plugged in since (perhaps under a new name) is only in a fresh one.
  if (!NamesListedPort(CurPortInfo, aPortName)) ENumPortNew(CurPortInfo);
  if (CurPortInfo.empty()) {
    hCom.Set(std::make_shared<PortSession>(OpenFailure{TPortOpenFailure::missing, "no serial ports"}));
    ReportFailure("当前不存在串口！API: isExistPort, Check: CurPortInfo.size() < 1");
    return false;
  }
  if (NamesListedPort(CurPortInfo, aPortName)) return true;
  // A name that names something, but no serial port the system lists.
  const bool exists = !vexo_detail::PortIdentity(aPortName).empty();
  hCom.Set(std::make_shared<PortSession>(
      exists ? OpenFailure{TPortOpenFailure::notListed, "not a listed serial port"}
             : OpenFailure{TPortOpenFailure::missing, "no such port"}));
  ReportFailure("当前不存在该串口！API: isExistPort, Check: CurPortInfo[i] == PortInfo");
  return false;
}

bool TSerialComClass::Open_Com(std::string aPortName) {
  const std::string path = vexo_detail::DevicePath(aPortName);
  OpenFailure whyNot;
  auto port = vexo_detail::SerialPort::Open(path, whyNot);
  if (!port) {
    hCom.Set(std::make_shared<PortSession>(std::move(whyNot)));
    ReportFailure("打开串口失败！API: Open_Com, Check: hCom == INVALID_HANDLE_VALUE " + path);
    return false;
  }
  hCom.Set(std::make_shared<PortSession>(std::move(port), aPortName));
  vexo_detail::ReportWithDefaultColor("打开" + path + "成功！");
  return true;
}

bool TSerialComClass::Config_Com() {
  // Failures here go unnoticed on purpose: the first exchange shows them.
  if (const auto session = hCom.Get(); session && session->port) {
    session->port->ApplyLineSettings();
    session->port->Purge(vexo_detail::kPurgeBuffers);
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
  const auto session = hCom.Get();
  if (!session || !session->port) return true;
  // Transfers still running on it hold their own reference: they fail on
  // the closed port, and the object goes when the last of them lets go.
  if (!session->port->Close()) {
    ReportFailure("串口关闭错误！API: Close_Com, Check: !CloseHandle(hCom)");
    return false;
  }
  hCom.ClearIf(session);
  return true;
}

TPortOpenFailure TSerialComClass::getPortOpenFailure() {
  const auto session = hCom.Get();
  return session ? session->LastFailure().kind : TPortOpenFailure::none;
}

std::string TSerialComClass::getPortOpenFailureText() {
  const auto session = hCom.Get();
  return session ? session->LastFailure().text : std::string();
}

