/*
 * Judges from reported events whether a polling and a command connection still live. Callers pass
 * in the time, and the state sits in atomics, where a reply or stuck time of 0 means none.
 * PollingSilent raises the hung flag and the next RegisterReply lowers it. While it is up,
 * CommandTakesMoves refuses and CheckCommand also counts the command connection's own silence
 * against it.
 */
#include "TLinkLiveness.h"

#include <algorithm>

namespace halden {

void TLinkLiveness::PollingConnected(TimePoint now) {
  // Cleared before the flag opens, so that PollingLastLife falls back to the connect time.
  FLastReplyNs.store(0);
  FPollingConnectedNs.store(Ns(now));
  FPollingOpen.store(true, std::memory_order_release);
}

void TLinkLiveness::RegisterReply(TimePoint now, std::uint64_t unixMs) {
  // Must be read before the new reply time is stored. With a limit of 1000 ms, a reply 400 ms
  // after the last keeps the live period's start; one 1000 ms after begins a new period.
  const bool wasLive = FPollingOpen.load() && FLastReplyNs.load() != 0 && now - PollingLastLife() < FTimes.silenceLimit;
  if (!wasLive) FLiveSinceNs.store(Ns(now));
  FLastReplyNs.store(Ns(now));
  FLastReplyUnixMs.store(unixMs, std::memory_order_release);
  FHung.store(false, std::memory_order_release);
}

void TLinkLiveness::PollingEnded(TimePoint now) {
  // The exchange lets a repeated call pass without moving the end time.
  if (FPollingOpen.exchange(false)) FPollingEndedNs.store(Ns(now));
}

TLinkLiveness::TimePoint TLinkLiveness::PollingLastLife() const {
  const std::int64_t last = FLastReplyNs.load();
  return TimePoint(Clock::duration(last != 0 ? last : FPollingConnectedNs.load()));
}

bool TLinkLiveness::PollingSilent(TimePoint now) {
  if (!FPollingOpen.load() || now - PollingLastLife() < FTimes.silenceLimit) return false;
  FHung.store(true, std::memory_order_release);
  return true;
}

void TLinkLiveness::CommandConnected(TimePoint now) {
  FCmdLastReplyNs.store(0);
  FCmdUnacked.store(0);
  FCmdStuckSinceNs.store(0);
  FCmdAllAckedNs.store(Ns(now));
  FCmdConnectedNs.store(Ns(now));
  FCmdOpen.store(true, std::memory_order_release);
}

void TLinkLiveness::CommandReply(TimePoint now) { FCmdLastReplyNs.store(Ns(now)); }

void TLinkLiveness::CommandEnded(TimePoint) { FCmdOpen.store(false, std::memory_order_release); }

void TLinkLiveness::CommandUnacknowledged(std::size_t bytes, TimePoint now) {
  const std::uint64_t before = FCmdUnacked.exchange(bytes);
  if (bytes == 0) {
    FCmdAllAckedNs.store(Ns(now));
    // A count that stays or grows without shrinking keeps the older mark: 500 then 700 waits on,
    // 700 then 300 starts the wait again.
    FCmdStuckSinceNs.store(0);
  } else if (before == 0 || bytes < before || FCmdStuckSinceNs.load() == 0) {
    // Acknowledgements came (or this is new data): waiting counts from here.
    FCmdStuckSinceNs.store(Ns(now));
  }
}

TLinkLiveness::TCommandVerdict TLinkLiveness::CheckCommand(TimePoint now) const {
  if (!FCmdOpen.load()) return TCommandVerdict::Keep;
  const std::int64_t stuck = FCmdStuckSinceNs.load();
  if (stuck != 0 && now - TimePoint(Clock::duration(stuck)) >= FTimes.silenceLimit)
    return TCommandVerdict::LoseUnacknowledged;
  // Silence here counts only while polling hangs too; unacknowledged bytes above count regardless.
  if (FHung.load()) {
    // After a connect the reply time is 0, so the connect time gives the new connection a full
    // limit.
    const std::int64_t last = std::max(FCmdLastReplyNs.load(), FCmdConnectedNs.load());
    if (now - TimePoint(Clock::duration(last)) >= FTimes.silenceLimit) return TCommandVerdict::LoseSilent;
  }
  return TCommandVerdict::Keep;
}

bool TLinkLiveness::CommandTakesMoves(TimePoint now) const {
  return FCmdOpen.load() && !FHung.load() && CheckCommand(now) == TCommandVerdict::Keep;
}

TPollingLiveness TLinkLiveness::PollingState(TimePoint now) const {
  if (!FPollingOpen.load(std::memory_order_acquire)) return TPollingLiveness::NotConnected;
  if (FLastReplyNs.load() == 0 || now - PollingLastLife() >= FTimes.silenceLimit) return TPollingLiveness::NoReply;
  return TPollingLiveness::Live;
}

TLinkLiveness::TimePoint TLinkLiveness::PollingStateSince(TimePoint now) const {
  switch (PollingState(now)) {
    case TPollingLiveness::NotConnected:
      return At(FPollingEndedNs);
    case TPollingLiveness::NoReply:
      // Once a reply has come, this state begins when the limit runs out: last reply at 5 s, limit
      // 2 s, gives 7 s.
      return FLastReplyNs.load() == 0 ? At(FPollingConnectedNs) : PollingLastLife() + FTimes.silenceLimit;
    case TPollingLiveness::Live:
      break;
  }
  return At(FLiveSinceNs);
}

}  // namespace halden
