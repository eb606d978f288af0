#include "THaldLink.h"

#include <thread>

#include "StopAwareSleep.h"

namespace halden {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDrainQuietMs = 20;
constexpr int kNoAddressPauseMs = 5;
// One read of what waits; a pass reads on while it fills the whole piece.
constexpr std::size_t kReadPiece = 16384;
// What one pass takes at most, so that a flood cannot hold a channel in its read.
constexpr std::size_t kReadPass = 16 * kReadPiece;

std::int64_t NowNs() { return Clock::now().time_since_epoch().count(); }

void PauseFor(std::chrono::milliseconds pause, std::stop_token stop) {
  SleepUntil(Clock::now() + pause, stop);
}

}  // namespace

TLinkStatusCell::TLinkStatusCell() : since_(Clock::now()) {}

TChannelStatus TLinkStatusCell::Get() const {
  std::lock_guard lock(mutex_);
  return {state_.load(), since_, detail_};
}

void TLinkStatusCell::Set(TLinkState state, std::string detail) {
  std::lock_guard lock(mutex_);
  if (state != state_.load()) {
    since_ = Clock::now();
    state_.store(state, std::memory_order_release);
  }
  detail_ = std::move(detail);
}

std::string SilenceReason(std::chrono::milliseconds silenceLimit) {
  return "no reply for " + std::to_string(silenceLimit.count() / 1000) + " s";
}

THaldLink::THaldLink(const TLinkEndpoint& endpoint, TAliveWhen aliveWhen)
    : FResolver(endpoint.resolver),
      FPort(endpoint.port),
      FAliveWhen(aliveWhen),
      FTimes(endpoint.times),
      FTroubleSinceNs(NowNs()) {
  FTcpClient.SetRemotePort(FPort);
  // The command connection has no query of its own to notice silence by:
  // the system gives it up once what it sent waits unacknowledged for about
  // the silence limit. The polling channel notices silence itself first.
  FTcpClient.SetSilentPeerLimit(aliveWhen == TAliveWhen::Connected ? FTimes.silenceLimit + FTimes.silenceLimit / 2
                                                                   : 3 * FTimes.silenceLimit);
  FTcpClient.SetTrafficTap(&endpoint.trafficTap, aliveWhen == TAliveWhen::ReplyArrives
                                                     ? TTrafficChannel::Polling
                                                     : TTrafficChannel::Command);
  FStatus.Set(TLinkState::Reconnecting, "not connected yet");
}

void THaldLink::HoldBackConnectedWhile(std::function<bool()> holdBack, std::string why) {
  std::lock_guard lock(FHoldBackMutex);
  FHoldBack = std::move(holdBack);
  FHoldBackWhy = std::move(why);
}

bool THaldLink::EnsureConnected(std::stop_token stop) {
  if (FResolver.Generation() == FHostGeneration.load() && FTcpClient.Connected()) return true;

  const THostResolver::TResult target = FResolver.PollResult();
  if (target.generation != FHostGeneration.load()) {
    FTcpClient.Disconnect();
    FConnectionOpen = false;
    FHostGeneration = target.generation;
    FTroubleSinceNs = NowNs();  // a new address gets its own time to connect
    // Until the new controller proves itself, nothing of the old one counts.
    if (State() == TLinkState::Connected) ReportTrouble("the controller address changed");
  }
  if (FTcpClient.Connected()) return true;
  if (FConnectionOpen.load()) ConnectionEnded("the connection ended");
  // A controller that accepts and closes at once is tried no more often than
  // one that refuses.
  if (FEndedWithoutReply.exchange(false) && State() == TLinkState::Unreachable)
    PauseFor(FTimes.unreachablePause, stop);
  FPackNum = 0;
  if (target.host.empty()) {
    // Only at start, until the driver sets its address right after.
    ReportTrouble("no controller address yet");
    PauseFor(std::chrono::milliseconds(kNoAddressPauseMs), stop);
    return false;
  }
  if (target.address.empty()) {
    const bool failed = !target.error.empty();
    ReportTrouble(failed ? target.host + " does not resolve: " + target.error : "looking up " + target.host,
                  failed);
    PauseFor(FTimes.connectAttempt, stop);
    return false;
  }
  FTcpClient.SetRemoteHost(target.address);
  FTcpClient.SetRemotePort(FPort);
  if (!FTcpClient.ConnectTimeout(static_cast<int>(FTimes.connectAttempt.count()), stop)) {
    ReportTrouble("cannot connect to " + target.host + ": " + FTcpClient.LastConnectError());
    // A controller away for a while is tried less often: the attempts are
    // most of what the program does then.
    if (State() == TLinkState::Unreachable) {
      FResolver.AddressFailing(target.generation, TroubleLasted());
      PauseFor(FTimes.unreachablePause, stop);
    }
    return false;
  }
  FConnectedAtNs = NowNs();
  FLastReplyNs = 0;
  FReportedConnected = false;
  FConnectionOpen = true;
  ClearResponse(static_cast<int>(FTimes.drainAfterConnect.count()));
  if (!FTcpClient.Connected()) return false;
  ++FConnections;
  if (FAliveWhen == TAliveWhen::Connected) {
    std::string heldBack;
    {
      std::lock_guard lock(FHoldBackMutex);
      if (FHoldBack && FHoldBack()) heldBack = FHoldBackWhy;
    }
    if (heldBack.empty())
      ReportAlive();
    else
      ReportTrouble(heldBack);
  }
  return true;
}

int THaldLink::SendCmdBuf(const void* buf, int size) {
  const bool wasConnected = FTcpClient.Connected();
  const int sent = FTcpClient.SendBuf(buf, size);
  if (sent < 0 && wasConnected && !FTcpClient.Connected())
    ConnectionEnded("the controller stopped taking data; reconnecting");
  return sent;
}

void THaldLink::ClearResponse(int timeoutMs) {
  int budget = timeoutMs;
  while (budget > 0 && FTcpClient.SelectForRead(kDrainQuietMs)) {
    FScratch.fill(0);
    std::size_t got = 0;
    const TReadResult result = FTcpClient.Receive(FScratch.data(), FScratch.size(), got);
    if (result != TReadResult::Data) {
      CloseOnLoss(result);
      return;
    }
    budget -= kDrainQuietMs;
  }
}

bool THaldLink::ReadAvailable(std::vector<std::uint8_t>& into) {
  into.clear();
  for (;;) {
    const std::size_t at = into.size();
    into.resize(at + kReadPiece);
    std::size_t got = 0;
    const TReadResult result = FTcpClient.Receive(into.data() + at, kReadPiece, got);
    into.resize(at + got);
    if (result == TReadResult::WouldBlock) return true;
    if (CloseOnLoss(result)) return false;
    if (got < kReadPiece || into.size() >= kReadPass) return true;  // all there was, or enough for a pass
  }
}

bool THaldLink::CloseOnLoss(TReadResult result) {
  if (result != TReadResult::EndOfStream && result != TReadResult::Error) return false;
  const bool wasConnected = FTcpClient.Connected();
  FTcpClient.Close();
  if (wasConnected)
    ConnectionEnded(result == TReadResult::EndOfStream ? "the controller closed the connection"
                                                       : "the connection broke");
  return true;
}

void THaldLink::Lose(const std::string& why) {
  FTcpClient.Abort();
  ConnectionEnded(why);
}

void THaldLink::ConnectionEnded(std::string why) {
  if (FConnectionOpen.exchange(false)) {
    const std::int64_t now = NowNs();
    // Proven: it gave a whole reply, or it was reported Connected and held
    // for a silence limit. The back-off then counts from this loss; else the
    // connection was one more failed attempt within the trouble that runs.
    const bool proven =
        FLastReplyNs.load() != 0 ||
        (FReportedConnected.load() && std::chrono::nanoseconds(now - FConnectedAtNs.load()) >= FTimes.provenAfter);
    if (proven)
      FTroubleSinceNs = now;
    else
      FEndedWithoutReply = true;
  }
  ReportTrouble(std::move(why));
}

void THaldLink::ReportAlive() {
  FReportedConnected = true;
  if (FStatus.State() != TLinkState::Connected) FStatus.Set(TLinkState::Connected, {});
}

void THaldLink::ReportWholeReply() {
  FLastReplyNs.store(NowNs(), std::memory_order_relaxed);
  ReportAlive();
}

std::chrono::nanoseconds THaldLink::TroubleLasted() const {
  return std::chrono::nanoseconds(NowNs() - FTroubleSinceNs.load());
}

void THaldLink::ReportTrouble(std::string why, bool unreachable) {
  if (TroubleLasted() >= FTimes.unreachableAfter) unreachable = true;
  FStatus.Set(unreachable ? TLinkState::Unreachable : TLinkState::Reconnecting, std::move(why));
}

}  // namespace halden
