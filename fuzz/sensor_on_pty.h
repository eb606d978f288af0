// The sensor side of a pseudo-terminal, for harnesses that drive the real
// library through its real serial layer.
//
// The library pauses (sleeps) wherever it gives the sensor time to answer:
// after each frame it sends, after a file block, after a firmware image.
// While an operation runs, this file stands in for the sensor at exactly
// those moments: instead of sleeping, the pause takes what the library wrote
// and puts the next scripted answer into the port's input queue, then
// returns. The library reads the answer as it would after a real pause, so
// thousands of exchanges run per second and each input is answered the same
// way every time. Sleeps outside an operation, and on other threads, are
// real.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_check.h"
#include "vexoFunctions.h"
#include "vexoLaserControl.h"

namespace halden::fuzz {

// What the sensor answers at each pause of one operation, in order; a pause
// with no answer left gets none.
struct SensorScript {
  std::vector<std::vector<std::uint8_t>> answers;
  std::size_t next = 0;
};

class SensorOnPty {
 public:
  SensorOnPty() {
    std::freopen("/dev/null", "w", stdout);  // the library traces every write there
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    FUZZ_CHECK(master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0, "no pseudo-terminal");
    path_ = ::ptsname(master_);
    // Our own descriptor of the port, opened before the library takes it
    // exclusively: it tells how many bytes wait in the port's input queue.
    slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    FUZZ_CHECK(slave_ >= 0, "cannot open %s", path_.c_str());
    termios raw{};
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
    vexo::APPsetMessageHandler([this](const std::string& text, int) { messages_.push_back(text); });
    FUZZ_CHECK(sensor_.openPort(path_), "the library cannot open %s", path_.c_str());
    Current() = this;
  }

  TSerialComClass& Sensor() { return sensor_; }
  const std::vector<std::string>& Messages() const { return messages_; }
  // Everything the library wrote during the latest operation.
  const std::vector<std::uint8_t>& Written() const { return written_; }

  // Runs one operation with the script answering its pauses.
  template <class Operation>
  auto Run(SensorScript script, Operation operation) {
    ::tcflush(slave_, TCIFLUSH);
    Drain();
    written_.clear();
    messages_.clear();
    script_ = std::move(script);
    InOperation() = true;
    auto result = operation(sensor_);
    InOperation() = false;
    Drain();
    return result;
  }

  // Called instead of a sleep of the library while an operation runs.
  static bool AnswerInsteadOfSleeping() {
    SensorOnPty* self = Current();
    if (!self || !InOperation()) return false;
    self->Answer();
    return true;
  }

 private:
  static SensorOnPty*& Current() {
    static SensorOnPty* current = nullptr;
    return current;
  }
  static bool& InOperation() {
    thread_local bool inOperation = false;
    return inOperation;
  }

  void Drain() {
    std::uint8_t buf[4096];
    for (;;) {
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return;
      written_.insert(written_.end(), buf, buf + n);
    }
  }

  int Waiting() const {
    int n = 0;
    ::ioctl(slave_, FIONREAD, &n);
    return n;
  }

  void Answer() {
    Drain();
    if (script_.next >= script_.answers.size()) return;
    const auto& answer = script_.answers[script_.next++];
    const int before = Waiting();
    std::span<const std::uint8_t> rest(answer);
    const auto limit = std::chrono::steady_clock::now() + kHangLimit;
    while (!rest.empty()) {
      const ssize_t n = ::write(master_, rest.data(), rest.size());
      if (n > 0) rest = rest.subspan(static_cast<std::size_t>(n));
      FUZZ_CHECK(n > 0 || errno == EAGAIN, "writing to the pseudo-terminal failed");
      FUZZ_CHECK(std::chrono::steady_clock::now() < limit, "the port took no input");
    }
    // The terminal layer hands input on asynchronously: wait until the
    // whole answer waits in the queue, as it would after a real pause.
    while (Waiting() < before + static_cast<int>(answer.size())) {
      FUZZ_CHECK(std::chrono::steady_clock::now() < limit, "the answer never reached the port's queue");
      const timespec tick{0, 50'000};
      ::clock_nanosleep(CLOCK_MONOTONIC, 0, &tick, nullptr);
    }
  }

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  TSerialComClass sensor_;
  SensorScript script_;
  std::vector<std::uint8_t> written_;
  std::vector<std::string> messages_;
};

// The longest answer a script may give at one pause: more than the longest
// reply the library reads (528 bytes), less than the terminal's input queue.
inline constexpr std::size_t kMaxAnswer = 1100;

// Splits bytes into answers: each is a 2-byte big-endian length (capped at
// kMaxAnswer) followed by that many bytes, the last one what remains.
inline SensorScript ScriptFrom(std::span<const std::uint8_t> bytes) {
  SensorScript script;
  while (bytes.size() >= 2) {
    const std::size_t want =
        std::min<std::size_t>((bytes[0] << 8 | bytes[1]) % (kMaxAnswer + 1), bytes.size() - 2);
    script.answers.emplace_back(bytes.begin() + 2, bytes.begin() + 2 + static_cast<std::ptrdiff_t>(want));
    bytes = bytes.subspan(2 + want);
  }
  return script;
}

}  // namespace halden::fuzz
