// sensor-sim: a simulated laser sensor behind a serial line.
//
// SensorProtocol is the sensor's side of the serial protocol without any
// I/O: bytes go in, answers come out. SensorSimulator puts it on a line
// (sensor_sim_line.h) with a worker thread: on POSIX a pseudo-terminal whose
// slave's path the host opens, on Windows one end of a null-modem pair.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sensor_sim_line.h"

namespace sensor_sim {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Ways to misbehave, for tests of the host.
struct Behaviour {
  std::chrono::milliseconds replyDelay{0};  // answer this much later
  bool corruptCrc = false;                  // answer frames with a wrong CRC
  bool badEndMark = false;                  // answer frames with a wrong end mark (the CRC still right)
  std::size_t stopReadingAfter = 0;         // stop reading input once this many bytes came (0: never)
  bool lineRate = false;                    // answers take the time the bytes need at 115200 baud, 8N1
  int errorCode = 0;                        // answer every frame with this device error code
  bool silent = false;                      // take everything, answer nothing

  // Flash files and firmware update (sensor_sim_files.cpp).
  enum class UpdateResult { kSuccess, kFailure, kLeadingFf, kNone };
  std::string failCheckType;                 // this file fails the sensor's check: reads and writes of it fail
  std::string storedLengthType;              // reads of this file carry storedLength in the length field
  std::int32_t storedLength = 0;
  std::string badExtraCrcType;               // reads of this file carry a wrong extra-information CRC
  bool refuseFileWrite = false;              // answer the write announcement with byte 4 zero
  bool refuseUpdate = false;                 // answer the update announcement with byte 4 zero
  UpdateResult updateResult = UpdateResult::kSuccess;
  std::string lateFileType;  // reads of this file are answered lateFileDelay late
  std::chrono::milliseconds lateFileDelay{0};
  std::string answerFileType;  // reads of this file are answered with answerFileWith's block
  std::string answerFileWith;
  std::optional<std::vector<std::uint8_t>> updateResultBytes;  // sent as the update result instead
};

// What the sensor shows and what the host set.
struct SensorState {
  bool sensorOk = true;
  bool dataValid = true;
  std::int16_t temperature = 235;  // raw sensor units
  std::uint8_t humidity = 41;      // raw sensor units
  bool laserOn = false;
  bool cameraOn = false;
  int dutyWord = 0;
  int dutyByte = 0;
  int resets = 0;
  std::size_t lastFirmwareSize = 0;
  int firmwareUpdates = 0;
};

class SensorProtocol {
 public:
  SensorProtocol();

  // Takes bytes from the host; returns the answers to send, in order.
  std::vector<Bytes> Feed(const std::uint8_t* data, std::size_t size, Clock::time_point now);
  // Answers that fall due because the input went quiet (end of a firmware
  // image, an abandoned file block).
  std::vector<Bytes> Tick(Clock::time_point now);
  // When Tick next has something to do.
  std::optional<Clock::time_point> NextDeadline() const;

  Behaviour behaviour;
  SensorState state;
  // Answers sent instead of the regular one, one per received frame.
  std::deque<Bytes> scriptedReplies;
  // The complete frames received, in order: the latest kKeptFrames at
  // least (at most twice that), so a long run does not grow without limit.
  static constexpr std::size_t kKeptFrames = 4096;
  std::vector<Bytes> receivedFrames;
  std::uint64_t framesReceivedTotal = 0;
  // The bytes received, frames, file blocks and images alike: the latest
  // kKeptBytes at least (at most twice that).
  static constexpr std::size_t kKeptBytes = 1 << 20;
  Bytes receivedBytes;
  std::uint64_t bytesReceivedTotal = 0;
  std::uint64_t bytesSentTotal = 0;  // written to the port, late answers included
  // The flash files by type: "devi", "prog", "cali", "back".
  std::map<std::string, Bytes> files;
  // Called after a file block has been stored, with the files as they are now.
  std::function<void(const std::map<std::string, Bytes>&)> onFilesChanged;
  // Called with every complete frame received, for observers outside the
  // process.
  std::function<void(const Bytes&)> onFrame;

 private:
  enum class Input { kFrames, kFileBlock, kFirmware };

  void FeedByte(std::uint8_t byte, Clock::time_point now, std::vector<Bytes>& out);
  void HandleFrame(const Bytes& frame, std::vector<Bytes>& out);
  Bytes Answer(const Bytes& frame);

  // One handler per command code.
  Bytes OnReset(const Bytes& frame);
  Bytes OnFile(const Bytes& frame);
  Bytes OnLaser(const Bytes& frame);
  Bytes OnCamera(const Bytes& frame);
  Bytes OnStatus(const Bytes& frame);
  Bytes OnUpdate(const Bytes& frame);

  // File commands (sensor_sim_files.cpp).
  Bytes OnFileRead(const Bytes& frame);
  Bytes OnFileWriteAnnounced(const Bytes& frame);
  Bytes OnFileBlock(const Bytes& block);
  Bytes UpdateAnnouncementReply();
  Bytes UpdateResultReply() const;

  Bytes Finish(Bytes reply) const;

  Input input_ = Input::kFrames;
  Clock::time_point now_{};  // of the input being handled
  // Answers held back by lateFileType, in the order they fall due.
  std::deque<std::pair<Clock::time_point, Bytes>> late_;
  Bytes pending_;  // the frame or block being received
  std::size_t firmwareBytes_ = 0;  // of the image being received; only its size matters
  Clock::time_point lastInput_{};
};

// Reply frame helpers shared by the handlers.
Bytes MakeFrame(std::uint8_t code, std::uint8_t subCode, std::initializer_list<std::uint8_t> data = {});
Bytes MakeErrorFrame(std::uint8_t errorCode);
// The default flash content of a fresh sensor.
std::map<std::string, Bytes> DefaultFiles();
// The 512-byte file block that carries `payload` under `type`.
Bytes MakeFileBlock(const std::string& type, const Bytes& payload);
// The four type letters carried reversed in `code`, when they name a file.
std::optional<std::string> FileTypeOfCode(const std::uint8_t* code);

class SensorSimulator {
 public:
  // Answers on `line` from now on.
  explicit SensorSimulator(std::unique_ptr<SimLine> line, Behaviour behaviour = {});
#ifndef _WIN32
  // Answers on a pseudo-terminal of its own (sensor_sim_line_posix.cpp).
  explicit SensorSimulator(Behaviour behaviour = {});
#endif
  ~SensorSimulator();
  SensorSimulator(const SensorSimulator&) = delete;
  SensorSimulator& operator=(const SensorSimulator&) = delete;

  // What the host opens: the slave's device path, or the port's name.
  const std::string& DevicePath() const { return path_; }

  // Runs `change` on the protocol under the simulator's lock.
  template <typename F>
  auto With(F&& change) {
    std::lock_guard lock(mutex_);
    return change(protocol_);
  }

  // Closes the line under the host, as an unplugged adapter.
  void Vanish();

 private:
  void Run(std::stop_token stop);
  void Send(Bytes bytes, Clock::time_point due);
  std::chrono::milliseconds WaitLimit(Clock::time_point now);
  void WriteDue(Clock::time_point now);

  std::unique_ptr<SimLine> line_;
  const std::string path_;

  std::mutex mutex_;
  SensorProtocol protocol_;
  std::deque<std::pair<Clock::time_point, Bytes>> outgoing_;  // worker only
  Bytes writing_;                                               // worker only

  std::jthread worker_;
};

}  // namespace sensor_sim
