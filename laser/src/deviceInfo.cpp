// Device and program information texts, and the firmware update.
#include "deviceInfo.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <optional>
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

bool TSerialComClass::updateDevice(unsigned char* data, int len) { return updateDevice(data, len, {}); }

namespace {

constexpr const char* kEndedByClose =
    "关闭串口中止了升级，未发送的升级数据已丢弃！API: updateDevice, Check: closePort";

// Sends the image in pieces on the line the update holds: the same bytes in
// the same order as one write. Each piece is waited for until it has gone
// out; a closePort meanwhile lets the image go on for a grace period, then
// discards the rest. False with a message when the image did not go out.
bool SendImage(vexo_detail::PortSession& session, const unsigned char* data, std::size_t size,
               const TUpdateProgress& progress) {
  using namespace vexo_detail;
  using Clock = std::chrono::steady_clock;
  SerialPort& port = *session.port;
  std::optional<Clock::time_point> closeDeadline;
  const auto closed = [&] {
    if (!closeDeadline && session.closing.load()) closeDeadline = Clock::now() + timing::kUpdateCloseGrace;
    return closeDeadline && Clock::now() >= *closeDeadline;
  };
  const auto endedByClose = [&] {
    port.Purge(kPurgeTransmit);
    ReportFailure(kEndedByClose);
    return false;
  };
  port.Purge(kPurgeTransmit | kPurgeRxClear);
  for (std::size_t sent = 0; sent < size;) {
    if (closed()) return endedByClose();
    const std::size_t piece = std::min(timing::kUpdateChunk, size - sent);
    if (port.Write(data + sent, piece, timing::kWaitStep) == WriteOutcome::kFailed) {
      ReportFailure("向寻缝器写入数据失败！API: ComWrite(), Check: !bWriteStat");
      return false;
    }
    const auto due = Clock::now() + TimeToSend(piece);
    while (!port.WaitUntilWritten(timing::kReplyPause)) {
      if (closed()) return endedByClose();
      if (Clock::now() >= due) {
        if (closeDeadline) return endedByClose();
        ReportFailure("向寻缝器写入数据失败！API: updateDevice, Check: !WaitUntilWritten");
        return false;
      }
    }
    sent += piece;
    if (progress) progress(sent, size);
  }
  return true;
}

// Waits for the sensor to flash the image until `due`, or until its result
// is in when `early`. A closePort meanwhile waits for the result for the
// grace period at most (a result left to come would land in the next
// session's first exchange), and the update fails when none came.
bool AwaitResult(vexo_detail::PortSession& session, std::chrono::steady_clock::time_point due, bool early) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> closeDeadline;
  while (true) {
    if (!closeDeadline && session.closing.load()) closeDeadline = Clock::now() + vexo_detail::timing::kUpdateCloseGrace;
    const auto now = Clock::now();
    const bool in = session.port->BytesWaiting().value_or(0) >= kCommandFrameLength;
    if ((early || closeDeadline) && in) {
      // The result may come after one 0xFF.
      vexo_detail::WaitForBytes(session.port.get(), kCommandFrameLength + 1, vexo_detail::timing::kReplyPause);
      return true;
    }
    if (closeDeadline && now >= std::min(*closeDeadline, due)) {
      vexo_detail::ReportFailure(kEndedByClose);
      return false;
    }
    if (now >= due) return true;
    std::this_thread::sleep_for(vexo_detail::timing::kWaitStep);
  }
}

}  // namespace

bool TSerialComClass::updateDevice(unsigned char* data, int len,
                                   const TUpdateProgress& progress) {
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
  const auto options = vexo_detail::OptionsOf(this);
  // The whole update, up to its result, is one transfer: a status query in
  // the middle would purge the rest of the image or the result, or be
  // flashed with the image.
  vexo_detail::TransferScope transfer(*session);
  if (!transfer) {
    ReportFailure("向寻缝器写入数据失败！API: ComWriteAndRead(), Check: bWriteStat");
    return false;
  }
  unsigned char command[kCommandFrameLength];
  unsigned char reply[kCommandFrameLength] = {};
  BuildCommandFrame(command, kCmdUpdate, 0x00);
  if (!vexo_detail::ExchangeFrame(session.get(), command, reply, kCommandFrameLength, kCommandFrameLength,
                                  {.fast = options.fastExchange, .lateAnswerWait = vexo_detail::timing::kLateAnswerWait}))
    return false;
  if (reply[4] == 0) {
    ReportFailure("寻缝器拒绝升级！API: updateDevice, Check: CMD_Get[4] == 0x00");
    return false;
  }
  if (options.trace) vexo_detail::TraceWrite(data, len);
  if (!SendImage(*session, data, static_cast<std::size_t>(len), progress)) return false;
  // The image's trace is written while the sensor flashes it, within the
  // same wait.
  const auto resultDue = std::chrono::steady_clock::now() + vexo_detail::UpdateResultWait();
  trace.Flush();
  if (!AwaitResult(*session, resultDue, options.fastExchange)) return false;
  // Room for the 0xFF the sensor may send first.
  unsigned char result[kCommandFrameLength + 1] = {};
  vexo_detail::ReadFromSensor(session.get(), result, kCommandFrameLength + 1);
  if (IsUpdateSucceeded(result)) return true;
  ReportFailure("写入升级文件错误！API: updateDevice, Check: SourceCode");
  return false;
}
