/*
 * Plays the sensor's end of a serial protocol and drives it from one worker thread. Feed runs each
 * byte through a state machine that collects a 16-byte command, a 512-byte file block or a
 * firmware image. A complete command goes through HandleFrame and Answer to a handler, and Finish
 * may damage the reply on request. Tick supplies what no byte triggers: held-back answers and the
 * end of a transfer. Run waits on the line, feeds what it read, ticks, queues the answers with a
 * due time and writes them. mutex_ guards the protocol object; the output queue belongs to the
 * worker.
 */
#include "sensor_sim.h"

#include <algorithm>

#include "frame.h"

namespace sensor_sim {
namespace {

constexpr std::size_t kFrameSize = 16;
constexpr std::size_t kFileBlockSize = 512;
// A file block or firmware image ends when the host stays quiet this long.
constexpr auto kQuietEnd = std::chrono::milliseconds(300);
// An announced transfer that never starts is given up after this.
constexpr auto kTransferStartLimit = std::chrono::seconds(5);

constexpr std::uint8_t kDeviceErrorFaultyCommand = 1;
constexpr std::uint8_t kDeviceErrorUnknownCommand = 2;

bool IsWellFormed(const Bytes& frame) {
  // The size test comes first so that bytes 14 and 15 exist when the end mark 10 02 is compared.
  return frame.size() == kFrameSize && frame[14] == 0x10 && frame[15] == 0x02 &&
         vexo_detail::FrameCrcMatches(frame.data());
}

}  // namespace

Bytes MakeFrame(std::uint8_t code, std::uint8_t subCode, std::initializer_list<std::uint8_t> data) {
  Bytes frame(kFrameSize);
  vexo_detail::BuildCommandFrame(frame.data(), code, subCode, data);
  return frame;
}

Bytes MakeErrorFrame(std::uint8_t errorCode) { return MakeFrame(0x80, 0x00, {0x00, errorCode}); }

SensorProtocol::SensorProtocol() : files(DefaultFiles()) {}

namespace {

// Drops the oldest entries once there are twice `keep`, down to `keep`:
// bounded, and cheap on average however much arrives.
template <typename T>
void KeepLatest(std::vector<T>& history, std::size_t keep) {
  // With keep = 4096, nothing happens up to 8192 entries; the 8193rd cuts the history back to the
  // latest 4096.
  if (history.size() <= 2 * keep) return;
  history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(keep));
}

}  // namespace

std::vector<Bytes> SensorProtocol::Feed(const std::uint8_t* data, std::size_t size, Clock::time_point now) {
  std::vector<Bytes> out;
  receivedBytes.insert(receivedBytes.end(), data, data + size);
  bytesReceivedTotal += size;
  KeepLatest(receivedBytes, kKeptBytes);
  // Set before any byte is handled, because a file read that is held back computes its due time
  // from now_.
  now_ = now;
  for (std::size_t i = 0; i < size; ++i) FeedByte(data[i], now, out);
  // Replaces the time an announcement handler stored during the loop, so deadlines count from the
  // caller's time. An empty call leaves the quiet period running.
  if (size > 0) lastInput_ = now;
  return out;
}

void SensorProtocol::FeedByte(std::uint8_t byte, Clock::time_point, std::vector<Bytes>& out) {
  // The mode is looked up per byte: when an announcement ends in the middle of a chunk, the rest
  // of that chunk already counts as block or image.
  switch (input_) {
    case Input::kFileBlock:
      pending_.push_back(byte);
      if (pending_.size() == kFileBlockSize) {
        // The mode and pending_ are reset before the block is handled, so the next byte starts a
        // new frame whatever the outcome. When silent, the block is dropped without being stored.
        input_ = Input::kFrames;
        Bytes block;
        block.swap(pending_);
        if (!behaviour.silent) out.push_back(Finish(OnFileBlock(block)));
      }
      return;
    case Input::kFirmware:
      // An image carries no length here, so its end is found by Tick once the input goes quiet.
      ++firmwareBytes_;
      return;
    case Input::kFrames:
      break;
  }
  // Frames start with 10 01; anything before that is line noise.
  if (pending_.empty() && byte != 0x10) return;
  if (pending_.size() == 1 && byte != 0x01) {
    pending_.clear();
    // A repeated 10 may itself be the start of a frame: 10 10 01 drops the first 10 and goes on
    // with 10 01.
    if (byte == 0x10) pending_.push_back(byte);
    return;
  }
  pending_.push_back(byte);
  // A frame is complete by length alone; its end mark and CRC are checked later in Answer, so
  // damaged frames are recorded and counted too.
  if (pending_.size() < kFrameSize) return;
  Bytes frame;
  frame.swap(pending_);
  HandleFrame(frame, out);
}

void SensorProtocol::HandleFrame(const Bytes& frame, std::vector<Bytes>& out) {
  receivedFrames.push_back(frame);
  // Under SensorSimulator this runs with mutex_ held, and that mutex is not recursive, so the
  // callback must not call With.
  if (onFrame) onFrame(frame);
  ++framesReceivedTotal;
  KeepLatest(receivedFrames, kKeptFrames);
  // A scripted reply takes precedence over silent and errorCode. It skips the handler and Finish,
  // so the command changes no state and starts no transfer.
  if (!scriptedReplies.empty()) {
    out.push_back(std::move(scriptedReplies.front()));
    scriptedReplies.pop_front();
    return;
  }
  if (behaviour.silent) return;
  if (behaviour.errorCode != 0) {
    out.push_back(Finish(MakeErrorFrame(static_cast<std::uint8_t>(behaviour.errorCode))));
    return;
  }
  Bytes answer = Answer(frame);
  // Empty: held back to be sent later (see Tick).
  if (!answer.empty()) out.push_back(Finish(std::move(answer)));
}

Bytes SensorProtocol::Answer(const Bytes& frame) {
  // Checked before dispatch, so the handlers can index all 16 bytes without testing the size.
  if (!IsWellFormed(frame)) return MakeErrorFrame(kDeviceErrorFaultyCommand);
  using Handler = Bytes (SensorProtocol::*)(const Bytes&);
  static const std::map<std::uint8_t, Handler> kHandlers = {
      {0x01, &SensorProtocol::OnReset},  {0x03, &SensorProtocol::OnFile},   {0x04, &SensorProtocol::OnLaser},
      {0x05, &SensorProtocol::OnCamera}, {0x06, &SensorProtocol::OnStatus}, {0x07, &SensorProtocol::OnUpdate},
  };
  const auto handler = kHandlers.find(frame[2]);
  if (handler == kHandlers.end()) return MakeErrorFrame(kDeviceErrorUnknownCommand);
  return (this->*handler->second)(frame);
}

// The corrupted CRC stays in the frame part only; a file block keeps its own.
Bytes SensorProtocol::Finish(Bytes reply) const {
  // XOR with a nonzero value guarantees a different byte. The size test lets replies shorter than
  // a frame pass unchanged.
  if (behaviour.corruptCrc && reply.size() >= kFrameSize) reply[13] ^= 0x5A;
  if (behaviour.badEndMark && reply.size() >= kFrameSize) reply[15] = 0x03;
  return reply;
}

Bytes SensorProtocol::OnReset(const Bytes& frame) {
  if (frame[3] != 0x00) return MakeErrorFrame(kDeviceErrorFaultyCommand);
  // Laser, camera and duty values fall back to their defaults, while the readings, their validity
  // flags and the counters survive the reset.
  const SensorState kept = state;
  state = SensorState{};
  state.temperature = kept.temperature;
  state.humidity = kept.humidity;
  state.sensorOk = kept.sensorOk;
  state.dataValid = kept.dataValid;
  state.resets = kept.resets + 1;
  state.lastFirmwareSize = kept.lastFirmwareSize;
  state.firmwareUpdates = kept.firmwareUpdates;
  return MakeFrame(0x81, 0x00);
}

Bytes SensorProtocol::OnFile(const Bytes& frame) {
  switch (frame[3]) {
    case 0x00:
      return OnFileRead(frame);
    case 0x01:
      return OnFileWriteAnnounced(frame);
    default:
      return MakeErrorFrame(kDeviceErrorUnknownCommand);
  }
}

Bytes SensorProtocol::OnLaser(const Bytes& frame) {
  if (frame[3] != 0x00) return MakeErrorFrame(kDeviceErrorFaultyCommand);
  switch (frame[4]) {
    case 0x01:
      state.laserOn = frame[5] != 0;
      break;
    case 0x06:
      state.dutyByte = frame[6];
      // High byte first: 0x01 and 0x2C give 300.
      state.dutyWord = (frame[7] << 8) | frame[8];
      break;
    default:
      return MakeErrorFrame(kDeviceErrorFaultyCommand);
  }
  return MakeFrame(0x84, 0x00, {frame[4], frame[5], frame[6], frame[7], frame[8]});
}

Bytes SensorProtocol::OnCamera(const Bytes& frame) {
  if (frame[3] != 0x00 || frame[4] != 0x01) return MakeErrorFrame(kDeviceErrorFaultyCommand);
  state.cameraOn = frame[5] != 0;
  return MakeFrame(0x85, 0x00, {frame[4], frame[5]});
}

Bytes SensorProtocol::OnStatus(const Bytes& frame) {
  if (frame[3] != 0x01) return MakeErrorFrame(kDeviceErrorFaultyCommand);
  // Going through unsigned keeps the two's complement bits for the shift: 235 is sent as 00 EB, -5
  // as FF FB.
  const auto raw = static_cast<std::uint16_t>(state.temperature);
  return MakeFrame(0x86, 0x01,
                   {static_cast<std::uint8_t>(state.sensorOk ? 1 : 0), static_cast<std::uint8_t>(state.dataValid ? 1 : 0),
                    static_cast<std::uint8_t>(raw >> 8), static_cast<std::uint8_t>(raw & 0xFF), state.humidity});
}

Bytes SensorProtocol::OnUpdate(const Bytes& frame) {
  if (frame[3] != 0x00) return MakeErrorFrame(kDeviceErrorFaultyCommand);
  return UpdateAnnouncementReply();
}

std::vector<Bytes> SensorProtocol::Tick(Clock::time_point now) {
  std::vector<Bytes> out;
  while (!late_.empty() && late_.front().first <= now) {
    out.push_back(Finish(std::move(late_.front().second)));
    late_.pop_front();
  }
  if (input_ == Input::kFrames) return out;
  // Selects the limit: 300 ms after the last byte once the transfer has begun, 5 s after the
  // announcement while nothing has come.
  const bool started = input_ == Input::kFirmware ? firmwareBytes_ > 0 : !pending_.empty();
  const auto deadline =
      lastInput_ + (started ? std::chrono::duration_cast<Clock::duration>(kQuietEnd)
                            : std::chrono::duration_cast<Clock::duration>(kTransferStartLimit));
  if (now < deadline) return out;
  if (input_ == Input::kFirmware && firmwareBytes_ > 0) {
    // Recorded before silent is considered, so the update counts even when no result frame is
    // sent.
    state.lastFirmwareSize = firmwareBytes_;
    ++state.firmwareUpdates;
    Bytes result = UpdateResultReply();
    if (!behaviour.silent && !result.empty()) out.push_back(Finish(std::move(result)));
  }
  // An unfinished file block or an image that never came: back to frames.
  input_ = Input::kFrames;
  pending_.clear();
  firmwareBytes_ = 0;
  return out;
}

// Must compute the same deadline as Tick. A later one would delay the worker's wake-up, an earlier
// one would wake it with nothing to do.
std::optional<Clock::time_point> SensorProtocol::NextDeadline() const {
  std::optional<Clock::time_point> next;
  if (!late_.empty()) next = late_.front().first;
  if (input_ == Input::kFrames) return next;
  const bool started = input_ == Input::kFirmware ? firmwareBytes_ > 0 : !pending_.empty();
  const auto transfer =
      lastInput_ + (started ? std::chrono::duration_cast<Clock::duration>(kQuietEnd)
                            : std::chrono::duration_cast<Clock::duration>(kTransferStartLimit));
  return next && *next < transfer ? *next : transfer;
}

// ---------------------------------------------------------------------------

SensorSimulator::SensorSimulator(std::unique_ptr<SimLine> line, Behaviour behaviour)
    : line_(std::move(line)), path_(line_->Name()) {
  // No lock is needed yet, as the worker starts on the next line.
  protocol_.behaviour = behaviour;
  worker_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

SensorSimulator::~SensorSimulator() { Vanish(); }

void SensorSimulator::Vanish() {
  if (worker_.joinable()) {
    // The stop is requested before the wake-up, so the worker finds it set when Wait returns. The
    // join comes before the line is released because the worker still uses it. A second call does
    // nothing.
    worker_.request_stop();
    line_->Wake();
    worker_.join();
  }
  line_.reset();
}

void SensorSimulator::Send(Bytes bytes, Clock::time_point due) {
  // Answers keep their order even when the delay changes in between.
  if (!outgoing_.empty()) due = std::max(due, outgoing_.back().first);
  outgoing_.emplace_back(due, std::move(bytes));
}

std::chrono::milliseconds SensorSimulator::WaitLimit(Clock::time_point now) {
  using std::chrono::milliseconds;
  std::optional<Clock::time_point> next;
  if (!outgoing_.empty()) next = outgoing_.front().first;
  {
    std::lock_guard lock(mutex_);
    const auto tick = protocol_.NextDeadline();
    if (tick && (!next || *tick < *next)) next = tick;
  }
  if (!writing_.empty()) return milliseconds(50);  // waiting for room on the line
  if (!next) return milliseconds(1000);
  // Rounding up avoids waking just before the deadline: 0.4 ms left becomes 1 ms, not 0. Overdue
  // work gives 0, and the 1 s cap bounds how long a change made through With goes unnoticed.
  return std::clamp(std::chrono::ceil<milliseconds>(*next - now), milliseconds(0), milliseconds(1000));
}

void SensorSimulator::WriteDue(Clock::time_point now) {
  // The next answer is taken up once the previous one is fully written, so partial writes cannot
  // interleave two answers.
  while (writing_.empty() && !outgoing_.empty() && outgoing_.front().first <= now) {
    writing_ = std::move(outgoing_.front().second);
    outgoing_.pop_front();
  }
  if (writing_.empty()) return;
  const std::size_t n = line_->Write(writing_.data(), writing_.size());
  if (n > 0) {
    writing_.erase(writing_.begin(), writing_.begin() + static_cast<std::ptrdiff_t>(n));
    std::lock_guard lock(mutex_);
    protocol_.bytesSentTotal += static_cast<std::uint64_t>(n);
  }
}

void SensorSimulator::Run(std::stop_token stop) {
  std::uint8_t buffer[4096];
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    bool reading = true;
    {
      // The lock is released before Wait, so With is not blocked while the line is idle.
      std::lock_guard lock(mutex_);
      const auto limit = protocol_.behaviour.stopReadingAfter;
      reading = limit == 0 || protocol_.bytesReceivedTotal < limit;
    }
    // A stalled sensor takes no more input: the host's writes back up.
    const LineEvents ready = line_->Wait(reading, !writing_.empty(), WaitLimit(now));
    if (ready.failed) break;
    if (ready.hungUp && !ready.readable) {
      // No slave side to talk to: wait instead of polling a dead line.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    const auto after = Clock::now();
    std::vector<Bytes> answers;
    std::chrono::milliseconds delay{0};
    bool lineRate = false;
    std::size_t received = 0;
    if (!ready.readable && !ready.writable && !reading) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ready.readable) {
      std::size_t room = sizeof buffer;
      {
        std::lock_guard lock(mutex_);
        const auto limit = protocol_.behaviour.stopReadingAfter;
        // With a limit of 100 and 90 bytes received, 10 more are read. The inner min keeps the
        // unsigned subtraction from wrapping if the limit was lowered below the total.
        if (limit != 0) room = std::min<std::size_t>(room, limit - std::min<std::size_t>(limit, protocol_.bytesReceivedTotal));
      }
      received = line_->Read(buffer, room);
      if (received > 0) {
        std::lock_guard lock(mutex_);
        answers = protocol_.Feed(buffer, received, after);
      }
    }
    {
      std::lock_guard lock(mutex_);
      // Ticking after Feed lets fresh input push back the quiet deadline before it is tested.
      auto due = protocol_.Tick(after);
      answers.insert(answers.end(), std::make_move_iterator(due.begin()), std::make_move_iterator(due.end()));
      delay = protocol_.behaviour.replyDelay;
      lineRate = protocol_.behaviour.lineRate;
    }
    // At 115200 baud a byte takes 10 bits, about 86.8 us: an answer is
    // whole only once the command that came and the answer itself have
    // crossed the line.
    for (auto& answer : answers) {
      // A 16-byte command with a 16-byte answer makes 32 bytes, about 2777 us.
      const auto wire = lineRate ? std::chrono::microseconds((received + answer.size()) * 10'000'000 / 115'200)
                                 : std::chrono::microseconds(0);
      // The command's own travel time is charged to the first answer of this pass and not again.
      received = 0;
      Send(std::move(answer), after + delay + wire);
    }
    WriteDue(after);
  }
}

}  // namespace sensor_sim
