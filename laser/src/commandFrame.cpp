// Frame CRC and device error codes.
#include <cstring>

#include "frame.h"
#include "messages.h"
#include "transfer.h"
#include "vexoLaserControl.h"

namespace {

constexpr const char* kCrcMessage =
    "收到的控制命令数据帧校验码错误！API: calcReadDataVaild, Check: readData[12]== (BYTE)(crc >> 8) && "
    "readData[13] == (BYTE)(crc)";

}  // namespace

bool TSerialComClass::calcReadDataVaild(unsigned char* readData) {
  if (vexo_detail::FrameCrcMatches(readData)) return true;
  vexo_detail::ReportFailure(kCrcMessage);
  return false;
}

bool vexo_detail::ReplyFrameIntact(const unsigned char* frame) {
  const bool marked = frame[0] == 0x10 && frame[1] == 0x01 && frame[kCommandFrameLength - 2] == 0x10 &&
                      frame[kCommandFrameLength - 1] == 0x02;
  if (!marked) {
    ReportFailure(
        "收到的控制命令数据帧起止标志错误！API: ComWriteAndRead(), Check: readData[0..1] != 10 01 || "
        "readData[14..15] != 10 02");
    return false;
  }
  if (FrameCrcMatches(frame)) return true;
  ReportFailure(kCrcMessage);
  return false;
}

void vexo_detail::ReportDeviceError(unsigned char flag, unsigned char code) {
  static constexpr const char* kDeviceErrors[] = {
      "接收指令错误",    // 1: the sensor received a faulty command
      "接收到未知指令",  // 2: an unknown command
      "接收文件错误",    // 3: a faulty file
      "文件类型未知",    // 4: a file type it does not know
  };
  if (flag != 0 || code < 1 || code > 4) return;
  ReportFailure(kDeviceErrors[code - 1]);
}

