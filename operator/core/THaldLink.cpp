/*
 * Keeps one TCP connection to the controller and turns its fate into the channel's status.
 * CheckConnection follows the resolver's address, connects, drains what is waiting and paces the
 * attempts. Sends, peeks and receives that find the connection gone pass through ConnectionEnded,
 * which decides whether the trouble clock restarts or runs on; ReportTrouble picks Reconnecting or
 * Unreachable from that clock. Depending on FAliveWhen, the link turns Connected at the connect or
 * only with a whole reply.
 */
#include "THaldLink.h"

#include <thread>

#include "StopAwareSleep.h"

namespace halden {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnectAttemptMs = 100;
constexpr int kDrainAfterConnectMs = 1000;
constexpr int kDrainQuietMs = 20;
constexpr int kNoAddressPauseMs = 5;
// With a connect attempt of up to 100 ms before it, this gives about one try a second.
constexpr int kUnreachablePauseMs = 900;
// A connection that lasted this long was a connection, not a failed attempt.
constexpr std::chrono::seconds kProvenAfter{1};

std::int64_t NowNs() { return Clock::now().time_since_epoch().count(); }

void PauseFor(std::chrono::milliseconds pause, std::stop_token stop) {
  SleepUntil(Clock::now() + pause, stop);
}

}  // namespace

TLinkStatusCell::TLinkStatusCell() : since_(Clock::now()) {}

// Copied under the mutex so that state, start time and reason belong together.
TChannelStatus TLinkStatusCell::Get() const {
  std::lock_guard lock(mutex_);
  return {state_.load(), since_, detail_};
}

// A new reason within the same state keeps since_, so the time shown is that of the whole state.
void TLinkStatusCell::Set(TLinkState state, std::string detail) {
  std::lock_guard lock(mutex_);
  if (state != state_.load()) {
    since_ = Clock::now();
    state_.store(state, std::memory_order_release);
  }
  detail_ = std::move(detail);
}

std::string SilenceReason() { return "no reply for " + std::to_string(kSilenceLimit.count() / 1000) + " s"; }

THaldLink::THaldLink(const TLinkEndpoint& endpoint, TAliveWhen aliveWhen)
    : FResolver(endpoint.resolver), FPort(endpoint.port), FAliveWhen(aliveWhen), FTroubleSinceNs(NowNs()) {
  FTcpClient.SetRemotePort(FPort);
  FTcpClient.SetTrafficTap(&endpoint.trafficTap, aliveWhen == TAliveWhen::ReplyArrives
                                                     ? TTrafficChannel::Polling
                                                     : TTrafficChannel::Command);
  FStatus.Set(TLinkState::Reconnecting, "not connected yet");
}

// holdBack is later called with FHoldBackMutex held, so it must not call this method itself.
void THaldLink::HoldBackConnectedWhile(std::function<bool()> holdBack, std::string why) {
  std::lock_guard lock(FHoldBackMutex);
  FHoldBack = std::move(holdBack);
  FHoldBackWhy = std::move(why);
}

bool THaldLink::CheckConnection(std::stop_token stop) {
  // The usual case takes neither lock below.
  if (FResolver.Generation() == FHostGeneration.load() && FTcpClient.Connected()) return true;

  std::lock_guard check(FCheckMutex);
  auto recv = ReceiveLock();
  const THostResolver::TResult target = FResolver.Current();
  if (target.generation != FHostGeneration.load()) {
    FTcpClient.Disconnect();
    // Cleared before the check further down, so that dropping the old address does not count as a
    // failed attempt and bring on a pause.
    FConnectionOpen = false;
    FHostGeneration = target.generation;
    FTroubleSinceNs = NowNs();  // a new address gets its own time to connect
    // Until the new controller proves itself, nothing of the old one counts.
    if (State() == TLinkState::Connected) ReportTrouble("the controller address changed");
  }
  // Asked again under the locks: another thread may have connected while this one waited for them.
  if (FTcpClient.Connected()) return true;
  if (FConnectionOpen.load()) ConnectionEnded("the connection ended");
  // A controller that accepts and closes at once is tried no more often than
  // one that refuses.
  if (FEndedWithoutReply.exchange(false) && State() == TLinkState::Unreachable)
    PauseFor(std::chrono::milliseconds(kUnreachablePauseMs), stop);
  FPackNum = 0;
  if (target.host.empty()) {
    // Only at start, until the driver sets its address right after.
    ReportTrouble("no controller address yet");
    PauseFor(std::chrono::milliseconds(kNoAddressPauseMs), stop);
    return false;
  }
  if (target.address.empty()) {
    // An error means the lookup is over and failed, which shows Unreachable at once; without one
    // it is still running and the normal time limit applies.
    const bool failed = !target.error.empty();
    ReportTrouble(failed ? target.host + " does not resolve: " + target.error : "looking up " + target.host,
                  failed);
    PauseFor(std::chrono::milliseconds(kConnectAttemptMs), stop);
    return false;
  }
  FTcpClient.SetRemoteHost(target.address);
  FTcpClient.SetRemotePort(FPort);
  if (!FTcpClient.ConnectTimeout(kConnectAttemptMs, stop)) {
    ReportTrouble("cannot connect to " + target.host + ": " + FTcpClient.LastConnectError());
    // A controller away for a while is tried less often: the attempts are
    // most of what the program does then.
    if (State() == TLinkState::Unreachable) {
      FResolver.AddressFailing(target.generation, TroubleLasted());
      PauseFor(std::chrono::milliseconds(kUnreachablePauseMs), stop);
    }
    return false;
  }
  // The times are reset before FConnectionOpen is set, because SinceLastReply tests that flag
  // first and would otherwise measure from the previous connection.
  FConnectedAtNs = NowNs();
  FLastReplyNs = 0;
  FReportedConnected = false;
  FConnectionOpen = true;
  ClearResponse(kDrainAfterConnectMs);
  // The drain itself may find the connection closed; such a connection is not counted in
  // FConnections.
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
  // True even when held back: the connection can be used, only its status is not Connected.
  return true;
}

int THaldLink::SendCmdBuf(const void* buf, int size) {
  const bool wasConnected = FTcpClient.Connected();
  const int sent = FTcpClient.SendBuf(buf, size);
  if (sent < 0 && wasConnected && !FTcpClient.Connected())
    ConnectionEnded("the controller stopped taking data; reconnecting");
  return sent;
}

// Discards input until 20 ms pass quietly. The budget is charged 20 ms per read, not by the clock,
// so 1000 ms allows at most 50 reads.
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

// Leaves the bytes queued for Receive. At the deadline it returns what is there, which may be less
// than need, so the caller must compare; -1 means the connection is lost.
int THaldLink::PeekAtLeast(void* buf, int capacity, int need, int waitMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    std::size_t peeked = 0;
    const TReadResult result =
        capacity < 0 ? TReadResult::Error : FTcpClient.Peek(buf, static_cast<std::size_t>(capacity), peeked);
    if (result == TReadResult::WouldBlock) return 0;  // woken for nothing
    if (CloseOnLoss(result)) return -1;
    const int got = static_cast<int>(peeked);
    if (got >= need || Clock::now() >= deadline) return got;
    // Waiting for readability would return at once, since the bytes already peeked keep the socket
    // readable.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int THaldLink::Receive(void* buf, int n) {
  std::size_t got = 0;
  const TReadResult result =
      n < 0 ? TReadResult::Error : FTcpClient.Receive(buf, static_cast<std::size_t>(n), got);
  if (CloseOnLoss(result)) return -1;
  return static_cast<int>(got);  // 0 when nothing was waiting
}

// True whenever the result means loss, but the end is reported only by a call that found the
// socket still connected.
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
  FTcpClient.Close();
  ConnectionEnded(why);
}

void THaldLink::ConnectionEnded(std::string why) {
  // The exchange lets one caller account for the end of a connection; later ones only update the
  // reason.
  if (FConnectionOpen.exchange(false)) {
    const std::int64_t now = NowNs();
    // Proven: it gave a whole reply, or it was reported Connected and held
    // for a silence limit. The back-off then counts from this loss; else the
    // connection was one more failed attempt within the trouble that runs.
    const bool proven =
        FLastReplyNs.load() != 0 ||
        (FReportedConnected.load() && std::chrono::nanoseconds(now - FConnectedAtNs.load()) >= kProvenAfter);
    // After a proven connection the three seconds start anew. An unproven one leaves the clock
    // running, so a controller that accepts and closes each time still becomes Unreachable.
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

// Before the first reply the time counts from the connect, so a new connection is not judged by
// the old one's silence. Without a connection the result is the maximum, longer than any limit.
std::chrono::nanoseconds THaldLink::SinceLastReply() const {
  if (!FConnectionOpen.load() || !FTcpClient.Connected()) return std::chrono::nanoseconds::max();
  const std::int64_t last = FLastReplyNs.load();
  return std::chrono::nanoseconds(NowNs() - (last != 0 ? last : FConnectedAtNs.load()));
}

std::chrono::nanoseconds THaldLink::TroubleLasted() const {
  return std::chrono::nanoseconds(NowNs() - FTroubleSinceNs.load());
}

// The clock can only raise the flag: at 2.9 s of trouble the state is Reconnecting unless the
// caller asks for Unreachable, from 3 s it is Unreachable either way.
void THaldLink::ReportTrouble(std::string why, bool unreachable) {
  if (TroubleLasted() >= kUnreachableAfter) unreachable = true;
  FStatus.Set(unreachable ? TLinkState::Unreachable : TLinkState::Reconnecting, std::move(why));
}

}  // namespace halden
