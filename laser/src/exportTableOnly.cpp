// Members of TSerialComClass that the library itself no longer calls. They
// stay because they are in the export table (TSerialComClass::* of
// vexoLaserControl.map, the DLL's exports): a host linked against an earlier
// build may still look them up. Nothing new should call them; the library's
// own code uses what they wrap (frame.h, transfer.h, digest.h, serial_port.h).
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>

#include "digest.h"
#include "frame.h"
#include "serial_port.h"
#include "transfer.h"
#include "vexoLaserControl.h"

using vexo_detail::OpenFailure;

// Probes the first ten conventional serial ports. It uses a handle of its
// own so that an open port is never lost.
bool TSerialComClass::GetCom() {
  std::printf("正在搜寻当前可用端口...\n");
  int found = 0;
  for (int n = 1; n <= 10; ++n) {
    OpenFailure whyNot;
    auto probe = vexo_detail::SerialPort::Open(vexo_detail::DevicePath(vexo_detail::ConventionalPortName(n)), whyNot);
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

bool TSerialComClass::calcCmdCRC(unsigned char* frame) {
  vexo_detail::StoreFrameCrc(frame);
  return true;
}

void TSerialComClass::showErrorCode(unsigned char flag, unsigned char code) {
  vexo_detail::ReportDeviceError(flag, code);
}

int TSerialComClass::getHeight4(unsigned char b) { return (b & 0xF0) >> 4; }

int TSerialComClass::getLow4(unsigned char b) { return b & 0x0F; }

void TSerialComClass::Float2Byte(unsigned char* out, float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(bits >> (24 - 8 * i));
}

float TSerialComClass::Byte2Float(unsigned char* in) {
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits = (bits << 8) | in[i];
  return std::bit_cast<float>(bits);
}

std::string TSerialComClass::byteToHexStr(unsigned char* const data, int length) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  if (!data || length <= 0) return hex;
  hex.reserve(static_cast<std::size_t>(length) * 2);
  for (int i = 0; i < length; ++i) {
    hex.push_back(kDigits[data[i] >> 4]);
    hex.push_back(kDigits[data[i] & 0x0F]);
  }
  return hex;
}

void TSerialComClass::calcDataMD5(unsigned char* data, int length, unsigned char* digest) {
  // Nothing here carries the digest on; a failure leaves it all zeros.
  vexo_detail::Md5(data, static_cast<std::size_t>(std::max(length, 0)), digest);
}
