// Helpers for the controller-link tests: a driver pointed at a simulator on
// loopback, waiting for a condition, a negative check that lasts until a
// witness event, a watch on what a channel reads, and the process's CPU time.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "THaldTrafficTap.h"
#include "TZqTcpServer.h"
#include "uHaldenDrv.h"
#include "wait_until.h"

namespace halden::test {

// A loopback port that nobody listens on (bound, then released).
inline std::uint16_t ClosedLoopbackPort() {
  TZqTcpServer probe("127.0.0.1", 0);
  return probe.Port();
}

// A negative check with a positive witness: `invariant` holds at every look
// (every 2 ms) until `witness` happens. False when the invariant breaks
// first, or the witness does not come within `limit` (a hang).
template <class Invariant, class Witness>
bool HoldsUntil(Invariant invariant, Witness witness, std::chrono::milliseconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!invariant()) return false;
    if (witness()) return invariant();
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// What one channel of the link reads, seen from its own thread: the bytes
// so far and when the last of them came. `beforeRead` runs at each read
// after the first `armAfter` bytes, before that read is framed, so what it
// sees filed comes from the reads before it.
class TReadWatch final : public TTrafficObserver {
 public:
  explicit TReadWatch(TTrafficChannel channel, std::size_t armAfter = 0, std::function<void()> beforeRead = {})
      : channel_(channel), armAfter_(armAfter), beforeRead_(std::move(beforeRead)) {}
  void OnTraffic(const TTrafficRecord& record) noexcept override {
    if (record.event != TTrafficEvent::Received || record.channel != channel_) return;
    if (beforeRead_ && received_ >= armAfter_) {
      beforeRead_();
      ++checks_;
    }
    lastReadAt_ = std::chrono::steady_clock::now().time_since_epoch().count();
    received_ += record.bytes.size();
  }
  std::size_t Received() const { return received_; }
  int Checks() const { return checks_; }
  std::chrono::steady_clock::time_point LastReadAt() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastReadAt_.load()));
  }

 private:
  const TTrafficChannel channel_;
  const std::size_t armAfter_;
  const std::function<void()> beforeRead_;
  std::atomic<std::size_t> received_{0};
  std::atomic<int> checks_{0};
  std::atomic<std::chrono::steady_clock::rep> lastReadAt_{0};
};

// Counts the connections each channel opens, as the link reports them.
class TOpenedConnections final : public TTrafficObserver {
 public:
  void OnTraffic(const TTrafficRecord& record) noexcept override {
    if (record.event != TTrafficEvent::Opened) return;
    ++(record.channel == TTrafficChannel::Command ? command_ : polling_);
  }
  int Command() const { return command_; }
  int Polling() const { return polling_; }

 private:
  std::atomic<int> command_{0}, polling_{0};
};

inline double ProcessCpuSeconds() {
#ifdef _WIN32
  FILETIME created{}, exited{}, kernel{}, user{};
  ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
  auto seconds = [](const FILETIME& t) {
    return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) /
           1e7;
  };
  return seconds(kernel) + seconds(user);
#else
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
#endif
}

}  // namespace halden::test
