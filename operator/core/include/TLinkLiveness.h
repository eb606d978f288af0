// TLinkLiveness: whether the controller is alive, decided in one place and
// without sockets. The channels report what happened to them, with the time
// (connected, a whole reply, the connection ended, how much of what was sent
// still waits for the controller's acknowledgement); the unit says what
// follows: a polling connection silent too long goes and the controller is
// judged hung; a command connection goes when the controller is judged hung
// and its own replies stopped too, or when what was sent on it waits for
// acknowledgement too long; moves are taken only by a command connection
// that the controller keeps acknowledging.
//
// Each event comes from one channel's thread; every reader may ask from any
// thread at any time: the state lives in atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "TLinkTimes.h"

namespace halden {

// The height as the register polling delivers it.
// The values are those of the link snapshot's state, which follows it.
enum class TPollingLiveness : std::int32_t {
  Live = 0,          // whole register replies arrive
  NoReply = 1,       // connected, but no whole reply yet or none for a silence limit
  NotConnected = 2,  // no polling connection
};

class TLinkLiveness {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  explicit TLinkLiveness(TLinkTimes times = {}) : FTimes(times) {}
  const TLinkTimes& Times() const { return FTimes; }

  // ---- polling channel ----
  void PollingConnected(TimePoint now);
  // A whole register reply; unixMs is the system clock at that moment.
  void RegisterReply(TimePoint now, std::uint64_t unixMs);
  void PollingEnded(TimePoint now);
  // True when the polling connection has been silent for the limit: it is to
  // be closed, and the controller is judged hung until a whole reply comes.
  bool PollingSilent(TimePoint now);

  // ---- command channel ----
  void CommandConnected(TimePoint now);
  void CommandReply(TimePoint now);
  void CommandEnded(TimePoint now);
  // Bytes sent on the command connection and not yet acknowledged, as seen at now.
  void CommandUnacknowledged(std::size_t bytes, TimePoint now);
  enum class TCommandVerdict { Keep, LoseSilent, LoseUnacknowledged };
  TCommandVerdict CheckCommand(TimePoint now) const;
  // Connected, the controller not judged hung, and nothing sent waiting for
  // acknowledgement for the silence limit.
  bool CommandTakesMoves(TimePoint now) const;
  // Since when everything sent on the command connection has been
  // acknowledged (what was sent after it may be lost with the connection).
  TimePoint CommandAllAcknowledgedAt() const { return At(FCmdAllAckedNs); }

  bool ControllerJudgedHung() const { return FHung.load(std::memory_order_acquire); }

  // ---- readers of the height's state ----
  TPollingLiveness PollingState(TimePoint now) const;
  // When that state began.
  TimePoint PollingStateSince(TimePoint now) const;
  // The system clock (ms since the Unix epoch) of the last whole register
  // reply; 0 while none came.
  std::uint64_t LastReplyUnixMs() const { return FLastReplyUnixMs.load(std::memory_order_acquire); }

 private:
  static std::int64_t Ns(TimePoint t) { return t.time_since_epoch().count(); }
  static TimePoint At(const std::atomic<std::int64_t>& ns) {
    return TimePoint(Clock::duration(ns.load(std::memory_order_acquire)));
  }
  // The last sign of life of the polling connection: its last whole reply,
  // or its connect while none came.
  TimePoint PollingLastLife() const;

  const TLinkTimes FTimes;
  std::atomic<bool> FPollingOpen{false};
  std::atomic<std::int64_t> FPollingConnectedNs{0};
  std::atomic<std::int64_t> FPollingEndedNs{0};
  std::atomic<std::int64_t> FLastReplyNs{0};  // of the current polling connection, 0 before its first
  std::atomic<std::int64_t> FLiveSinceNs{0};  // the first reply after silence
  std::atomic<std::uint64_t> FLastReplyUnixMs{0};
  std::atomic<bool> FHung{false};

  std::atomic<bool> FCmdOpen{false};
  std::atomic<std::int64_t> FCmdConnectedNs{0};
  std::atomic<std::int64_t> FCmdLastReplyNs{0};
  std::atomic<std::uint64_t> FCmdUnacked{0};
  std::atomic<std::int64_t> FCmdAllAckedNs{0};  // the last look that found nothing waiting
  std::atomic<std::int64_t> FCmdStuckSinceNs{0};  // since when the waiting bytes have not gone down
};

}  // namespace halden
