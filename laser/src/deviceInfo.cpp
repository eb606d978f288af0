// Device and program information texts, and the firmware update.
#include "deviceInfo.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <thread>

#include "fileBlock.h"
#include "frame.h"
#include "messages.h"
#include "serial_port.h"
#include "timing.h"
#include "trace.h"
#include "transfer.h"
#include "vexoLaserControl.h"

using vexo_detail::BuildCommandFrame;
using vexo_detail::kCommandFrameLength;
using vexo_detail::ReportFailure;

namespace vexo_detail {
namespace {

std::atomic<std::chrono::milliseconds::rep> updateResultWaitMs{timing::kUpdateResultWait.count()};

}  // namespace

std::chrono::milliseconds UpdateResultWait() { return std::chrono::milliseconds(updateResultWaitMs.load()); }

void SetUpdateResultWait(std::chrono::milliseconds wait) { updateResultWaitMs = wait.count(); }

}  // namespace vexo_detail

namespace {

constexpr unsigned char kCmdUpdate = 0x07;
constexpr unsigned char kUpdateResult = 0x81;
// Larger than any payload, so the text read back always ends in a zero byte.
constexpr int kInfoBufferSize = 512;
static_assert(kInfoBufferSize > vexo_detail::kMaxFilePayload);

// Reads one information file with `read` into a zero-filled buffer larger than
// any payload and takes the text up to its first zero byte; the stored length
// is not used. `text` is left alone when the read fails.
template <typename ReadFile>
bool ReadInfoText(ReadFile read, std::string& text) {
  unsigned char buffer[kInfoBufferSize] = {};
  int length = 0;
  if (!read(buffer, length)) return false;
  text = reinterpret_cast<const char*>(buffer);
  return true;
}

// The sensor may send one 0xFF before the result frame; a damaged frame
// says nothing (and no frame at all has been reported already).
bool IsUpdateSucceeded(const unsigned char* result) {
  const unsigned char* frame = result[0] == 0xFF ? result + 1 : result;
  const bool nothing = std::all_of(frame, frame + kCommandFrameLength, [](unsigned char b) { return b == 0; });
  return !nothing && vexo_detail::ReplyFrameIntact(frame) && frame[2] == kUpdateResult && frame[3] == 0x00 &&
         frame[5] == 0x01;
}

}  // namespace

bool TSerialComClass::setDeviceInfo(std::string aDeviceInfo) {
  if (!isPortOpended) {
    ReportFailure("串口未打开！API: setDeviceInfo, Check: !isPortOpended");
    return false;
  }
  // A text too long for an int must still be refused as too long.
  const int length = static_cast<int>(std::min<std::size_t>(aDeviceInfo.size(), INT_MAX));
  return writeFile2Device("devi", reinterpret_cast<unsigned char*>(aDeviceInfo.data()), length);
}

bool TSerialComClass::getDeviceInfo(std::string& aDeviceInfo) {
  if (!isPortOpended) {
    ReportFailure("串口未打开！API: getDeviceInfo, Check: !isPortOpended");
    return false;
  }
  return ReadInfoText([this](unsigned char* buffer, int& length) { return readFileFromDevice("devi", buffer, length); },
                      aDeviceInfo);
}

bool TSerialComClass::getProgramInfo(std::string& aProgramInfo) {
  if (!isPortOpended) {
    ReportFailure("串口未打开！API: getProgramInfo, Check: !isPortOpended");
    return false;
  }
  return ReadInfoText([this](unsigned char* buffer, int& length) { return readFileFromDevice("prog", buffer, length); },
                      aProgramInfo);
}

bool TSerialComClass::updateDevice(unsigned char* data, int len) {
  if (!isPortOpended) {
    ReportFailure("串口未打开！API: updateDevice, Check: !isPortOpended");
    return false;
  }
  if (data == nullptr || len < 0) {
    ReportFailure("升级文件数据错误！API: updateDevice, Check: data == nullptr || len < 0");
    return false;
  }
  // Announced, an empty image would leave the sensor waiting for one.
  if (len == 0) {
    ReportFailure("升级文件数据错误！API: updateDevice, Check: len == 0");
    return false;
  }
  vexo_detail::TraceBatch trace;
  const auto session = hCom.Get();
  if (!session || !session->port) {
    ReportFailure("串口未打开！API: updateDevice, Check: !hCom");
    return false;
  }
  {
    // Until the whole image has gone out, this is a transfer like a file
    // write: a status query in the middle would purge the rest of the image
    // or be flashed with it, and closePort waits for it.
    vexo_detail::TransferScope transfer(*session);

    unsigned char command[kCommandFrameLength];
    unsigned char reply[kCommandFrameLength] = {};
    BuildCommandFrame(command, kCmdUpdate, 0x00);
    if (!vexo_detail::ExchangeFrame(session.get(), command, reply, kCommandFrameLength, kCommandFrameLength))
      return false;
    if (reply[4] == 0) {
      ReportFailure("寻缝器拒绝升级！API: updateDevice, Check: CMD_Get[4] == 0x00");
      return false;
    }
    if (!vexo_detail::WriteToSensor(session.get(), data, len)) return false;
    // A long image is still going out after ComWrite's second; the sensor
    // starts flashing only once it has all of it.
    if (!session->port->WaitUntilWritten(vexo_detail::TimeToSend(len))) {
      ReportFailure("向寻缝器写入数据失败！API: updateDevice, Check: !WaitUntilWritten");
      return false;
    }
  }
  // No lock is held while the sensor flashes the image; the image's trace
  // is written meanwhile, within the same wait.
  const auto resultDue = std::chrono::steady_clock::now() + vexo_detail::UpdateResultWait();
  trace.Flush();
  std::this_thread::sleep_until(resultDue);
  // Room for the 0xFF the sensor may send first.
  unsigned char result[kCommandFrameLength + 1] = {};
  vexo_detail::ReadFromSensor(session.get(), result, kCommandFrameLength + 1);
  if (IsUpdateSucceeded(result)) return true;
  ReportFailure("写入升级文件错误！API: updateDevice, Check: SourceCode");
  return false;
}
