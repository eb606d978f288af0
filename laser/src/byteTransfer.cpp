// Raw byte transfers and the one-frame exchange, and the turns on a port's
// line that keep transfers of different threads from interleaving.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "frame.h"
#include "messages.h"
#include "serial_port.h"
#include "timing.h"
#include "trace.h"
#include "transfer.h"
#include "vexoLaserControlInternal.h"

using vexo_detail::ReportFailure;

namespace {

using namespace vexo_detail::timing;

constexpr int kReadBufferSize = 1024;

struct ReadMessages {
  const char* nothingWaiting;
  const char* nothingToRead;
  const char* readFailed;
};

constexpr ReadMessages kComReadMessages{
    "串口状态错误！API: ComRead(), Check: !ComStat.cbInQue",
    "数据长度错误！API: ComRead(), Check: !dwBytesRead",
    "从寻缝器读取数据失败！API: ComRead(), Check: GetLastError() == ERROR_IO_PENDIN",
};

constexpr ReadMessages kExchangeMessages{
    "串口状态错误！API: ComWriteAndRead(), Check: ComStat",
    "数据长度错误！API: ComWriteAndRead(), Check: dwBytesRead",
    "从寻缝器读取数据失败！API: ComWriteAndRead(), Check: bReadStatus",
};

enum class ReadStep { kFailed, kCompletedAtOnce, kAfterWaiting };

// Where in `bytes` a whole, intact frame that answers `command` starts (its
// code's low nibble and its sub-code), `length` bytes from there being in;
// none when no such frame is there.
std::optional<std::size_t> FindAnswer(const unsigned char* bytes, std::size_t got, const unsigned char* command,
                                      std::size_t length) {
  using vexo_detail::kCommandFrameLength;
  if (length < static_cast<std::size_t>(kCommandFrameLength)) return std::nullopt;
  for (std::size_t at = 0; at + length <= got; ++at) {
    const unsigned char* frame = bytes + at;
    if (frame[0] != 0x10 || frame[1] != 0x01 || frame[14] != 0x10 || frame[15] != 0x02) continue;
    if ((frame[2] & 0x0F) != (command[2] & 0x0F) || frame[3] != command[3]) continue;
    if (!vexo_detail::FrameCrcMatches(frame) || std::equal(frame, frame + kCommandFrameLength, command)) continue;
    return at;
  }
  return std::nullopt;
}

// Reads what already waits in the input queue, at most `length` bytes and
// never more than the internal buffer holds, then purges the rest. Only the
// bytes received are copied into `buffer`; the positions after them keep
// what the caller put there. Caller holds the port's line. With `answering`
// (the command sent) everything waiting is read, and a frame that answers
// it is taken even when an earlier reply (one that came late) lies before
// it; without one, the reply is what came first.
ReadStep ReadWaiting(vexo_detail::SerialPort* port, unsigned char* buffer, int length, const ReadMessages& text,
                     const unsigned char* answering = nullptr) {
  const std::size_t waiting = port ? port->BytesWaiting().value_or(0) : 0;
  if (waiting == 0) {
    ReportFailure(text.nothingWaiting);
    return ReadStep::kFailed;
  }
  const std::size_t count = std::min<std::size_t>({static_cast<std::size_t>(std::max(length, 0)), waiting,
                                                   static_cast<std::size_t>(kReadBufferSize)});
  if (count == 0) {
    ReportFailure(text.nothingToRead);
    return ReadStep::kFailed;
  }
  std::array<unsigned char, kReadBufferSize> received;
  std::size_t got = 0;
  const std::size_t asked = answering ? std::min<std::size_t>(waiting, kReadBufferSize) : count;
  const auto outcome = port->Read(received.data(), asked, kReadWait, got);
  if (outcome == vexo_detail::ReadOutcome::kFailed) {
    port->Purge(vexo_detail::kPurgeAll);
    ReportFailure(text.readFailed);
    return ReadStep::kFailed;
  }
  port->Purge(vexo_detail::kPurgeAll);
  std::size_t from = 0;
  if (answering) from = FindAnswer(received.data(), got, answering, count).value_or(0);
  got = std::min(got - from, count);
  std::memcpy(buffer, received.data() + from, got);
  return outcome == vexo_detail::ReadOutcome::kCompleted ? ReadStep::kCompletedAtOnce : ReadStep::kAfterWaiting;
}

// Hands bytes to the port; a write that outlives its wait counts as written.
bool WriteBytes(vexo_detail::SerialPort* port, const unsigned char* data, int length) {
  if (!port || length < 0 || (length > 0 && !data)) return false;
  return port->Write(data, static_cast<std::size_t>(length), kWriteWait) != vexo_detail::WriteOutcome::kFailed;
}

// Output still queued from an earlier write is dropped, and so is input
// left from an earlier exchange (a reply that came after its window): what
// is read next can only answer what is written now.
void PrepareForCommand(vexo_detail::SerialPort* port) {
  if (port) port->Purge(vexo_detail::kPurgeTransmit | vexo_detail::kPurgeRxClear);
}

constexpr const char* kExchangeWriteFailed = "向寻缝器写入数据失败！API: ComWriteAndRead(), Check: bWriteStat";
constexpr const char* kWriteFailed = "向寻缝器写入数据失败！API: ComWrite(), Check: !bWriteStat";

vexo_detail::SerialPort* PortOf(vexo_detail::PortSession* session) { return session ? session->port.get() : nullptr; }

}  // namespace

namespace vexo_detail {

LineTurn::LineTurn(PortSession& session, bool evenWhenClosing) : session_(session) {
  const bool held = session.line.HeldHere();
  session.line.lock();
  granted_ = held || evenWhenClosing || !session.closing.load();
  if (!granted_) session.line.unlock();
}

LineTurn::~LineTurn() {
  if (granted_) session_.line.unlock();
}

TransferScope::GateClosed::GateClosed(PortSession& s, TransferKind kind) : session(s) {
  ++session.transfersPending;
  if (kind == TransferKind::kClose) session.closing = true;
}

TransferScope::GateClosed::~GateClosed() { --session.transfersPending; }

TransferScope::TransferScope(PortSession& session, TransferKind kind)
    : gate_(session, kind), turn_(session, kind == TransferKind::kClose) {}

TransferScope::~TransferScope() = default;

// A port closed by another thread meanwhile fails the transfer's next step
// with its message instead of vanishing under it: the session keeps its
// port object alive.
bool WaitForBytes(SerialPort* port, std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto waiting = port ? port->BytesWaiting() : std::nullopt;
    if (!waiting) return false;
    if (*waiting >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kWaitStep);
  }
}

bool WriteToSensor(PortSession* session, const unsigned char* data, int length, bool trace) {
  // Formatted here, written once the line is let go.
  TraceBatch batch;
  if (trace) TraceWrite(data, data ? length : 0);
  std::unique_ptr<LineTurn> turn;
  if (session) turn = std::make_unique<LineTurn>(*session);
  if (!turn || !*turn) {
    ReportFailure(kWriteFailed);
    return false;
  }
  PrepareForCommand(PortOf(session));
  if (!WriteBytes(PortOf(session), data, length)) {
    ReportFailure(kWriteFailed);
    return false;
  }
  return true;
}

bool ReadFromSensor(PortSession* session, unsigned char* buffer, int length) {
  std::unique_ptr<LineTurn> turn;
  if (session) turn = std::make_unique<LineTurn>(*session);
  if (!turn || !*turn) {
    ReportFailure(kComReadMessages.nothingWaiting);
    return false;
  }
  return ReadWaiting(PortOf(session), buffer, length, kComReadMessages) == ReadStep::kCompletedAtOnce;
}

bool ExchangeFrame(PortSession* session, const unsigned char* command, unsigned char* reply, int writeLength,
                   int readLength, const ExchangeOptions& options) {
  std::unique_ptr<LineTurn> turn;
  if (session) turn = std::make_unique<LineTurn>(*session);
  if (!turn || !*turn) {
    ReportFailure(kExchangeWriteFailed);
    return false;
  }
  SerialPort* port = PortOf(session);
  PrepareForCommand(port);
  if (!WriteBytes(port, command, writeLength)) {
    ReportFailure(kExchangeWriteFailed);
    return false;
  }
  const auto expected = static_cast<std::size_t>(std::clamp(readLength, 0, kReadBufferSize));
  if (options.fast) {
    WaitForBytes(port, expected, kReplyPause);
  } else {
    std::this_thread::sleep_for(kReplyPause);
  }
  if (options.lateAnswerWait.count() > 0 && port && port->BytesWaiting().value_or(0) == 0)
    WaitForBytes(port, expected, options.lateAnswerWait);
  if (ReadWaiting(port, reply, readLength, kExchangeMessages, command) == ReadStep::kFailed) return false;

  // The echo check looks at bytes 2 and 3, the error report also at 4 and 5;
  // buffers too short for them are never read past their end.
  if (readLength < 4 || writeLength < 4) return false;
  // Only a whole reply says anything; one cut short keeps zeros where its
  // marks should be.
  if (readLength >= kCommandFrameLength && !ReplyFrameIntact(reply)) return false;
  // A line that echoes (a loopback, a sensor mirroring its input) hands
  // back the command itself: that answers nothing.
  const bool echoed = readLength >= kCommandFrameLength && writeLength >= kCommandFrameLength &&
                      std::equal(reply, reply + kCommandFrameLength, command);
  const bool answered = !echoed && (reply[2] & 0x0F) == (command[2] & 0x0F) && reply[3] == command[3];
  const bool deviceError = readLength >= 6 && reply[2] == 0x80 && reply[3] == 0x00;
  if (deviceError) ReportDeviceError(reply[4], reply[5]);
  const bool errorShown = deviceError && reply[4] == 0 && reply[5] >= 1 && reply[5] <= 4;
  if (!answered && !errorShown)
    ReportFailure(
        "寻缝器应答与所发指令不符！API: ComWriteAndRead(), Check: reply[2] != command[2] || reply[3] != "
        "command[3]");
  return answered;
}

}  // namespace vexo_detail

// The members resolve the port once and run on that session.
bool TSerialComClass::ComWrite(unsigned char* data, int length) {
  return vexo_detail::WriteToSensor(hCom.Get().get(), data, length, vexo_detail::OptionsOf(this).trace);
}

bool TSerialComClass::ComRead(unsigned char* buffer, int length) {
  return vexo_detail::ReadFromSensor(hCom.Get().get(), buffer, length);
}

bool TSerialComClass::ComWriteAndRead(unsigned char* command, unsigned char* reply, int writeLength,
                                      int readLength) {
  return vexo_detail::ExchangeFrame(hCom.Get().get(), command, reply, writeLength, readLength,
                                    {.fast = vexo_detail::OptionsOf(this).fastExchange});
}
