// THaldLink: what the command channel and the polling channel share — one
// connection to the controller at the address the driver's resolver gives, the connection check
// that follows address changes, the drain after connecting, the receive
// primitives that notice a connection the controller closed or reset, and the
// channel's status as readers see it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "TChannelStatus.h"
#include "THaldTrafficTap.h"
#include "TLinkTimes.h"
#include "THostResolver.h"
#include "zqSocket.h"

namespace halden {

// Where a channel connects and what it reports its traffic to; the driver
// owns all three and outlives its channels.
struct TLinkEndpoint {
  THostResolver& resolver;  // the controller's address, looked up off the channel's thread
  std::uint16_t port;
  TTrafficTap& trafficTap;
  TLinkTimes times{};
};

// What both channels say while the controller is silent: "no reply for 1 s".
std::string SilenceReason(std::chrono::milliseconds silenceLimit = kSilenceLimit);

// A channel's status: the state is one atomic, so a reader that only needs
// the state never waits; the detail is copied under a lock that is only
// ever held for that copy.
class TLinkStatusCell {
 public:
  TLinkStatusCell();
  TLinkState State() const { return state_.load(std::memory_order_acquire); }
  TChannelStatus Get() const;
  // `since` moves only when the state changes.
  void Set(TLinkState state, std::string detail);

 private:
  std::atomic<TLinkState> state_{TLinkState::Reconnecting};
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point since_;
  std::string detail_;
};

class THaldLink {
 public:
  // A link whose proof of life is the connection itself (the command
  // channel) is Connected as soon as it connects; one that expects replies
  // (the polling channel) only once ReportAlive() says a reply came.
  enum class TAliveWhen { Connected, ReplyArrives };

  THaldLink(const TLinkEndpoint& endpoint, TAliveWhen aliveWhen);

  // Follows a change of the resolver's address with a disconnect; while not
  // connected makes one attempt of about 100 ms and drains stale input after
  // a success. Never looks a name up itself (the resolver does).
  bool EnsureConnected(std::stop_token stop = {});
  bool Connected() const { return FTcpClient.Connected(); }
  // -1 when there is no connection or the packet could not be queued; the
  // latter closes the connection (see TZqTcpClient::SendBuf).
  int SendCmdBuf(const void* buf, int size);
  // Sent bytes the controller has not acknowledged yet.
  std::size_t UnacknowledgedBytes() const { return FTcpClient.UnacknowledgedBytes(); }
  const TLinkTimes& Times() const { return FTimes; }

  // Everything below reads the connection: only the channel's own thread
  // calls it, the same one that reconnects (EnsureConnected).

  // Discards waiting input until 20 ms pass without any, at most
  // ceil(timeout / 20) reads of up to 2048 bytes.
  void ClearResponse(int timeoutMs);
  bool WaitReadable(int timeoutMs) { return FTcpClient.SelectForRead(timeoutMs); }
  // Takes everything that waits now (never waiting itself) into `into`,
  // replacing its content: false when the connection turned out to be
  // closed or broken (it is then closed); what came before that is kept.
  bool ReadAvailable(std::vector<std::uint8_t>& into);

  // Gives the connection up as lost (it reconnects at the next check), with
  // a reset, so that nothing still queued on it reaches the controller
  // later. Safe from any thread, also while a connection attempt runs: the
  // attempt then comes to nothing (see TZqTcpClient::Close).
  void Lose(const std::string& why);
  // The controller answered: the link is Connected.
  void ReportAlive();
  // A whole reply was taken on this connection: the only sign of life that
  // counts (bytes of a reply that never completes are silence).
  void ReportWholeReply();
  // The check stays Reconnecting with this reason after connecting, instead
  // of reporting the link Connected, while `holdBack` says so (the
  // controller as a whole is judged hung); a whole reply still counts.
  void HoldBackConnectedWhile(std::function<bool()> holdBack, std::string why);
  TChannelStatus Status() const { return FStatus.Get(); }
  TLinkState State() const { return FStatus.State(); }
  // Counts successful connections, so a caller can tell a new one.
  std::uint64_t ConnectionSerial() const { return FConnections.load(); }

  // Set to 0 at every connection attempt.
  std::atomic<std::int32_t> FPackNum{0};

 private:
  // Reading end of stream or an error means the controller dropped us:
  // close so that the next check reconnects. True when it did.
  bool CloseOnLoss(TReadResult result);
  // A connection ended: one that never gave a whole reply and lasted less
  // than a silence limit was a failed attempt, not a loss, so the back-off
  // of failed attempts follows a controller that accepts and closes at once.
  void ConnectionEnded(std::string why);
  std::chrono::nanoseconds TroubleLasted() const;
  // Not Connected: Reconnecting, or Unreachable once the trouble has lasted
  // kUnreachableAfter (or at once when `unreachable`).
  void ReportTrouble(std::string why, bool unreachable = false);

  THostResolver& FResolver;
  const std::uint16_t FPort;
  const TAliveWhen FAliveWhen;
  const TLinkTimes FTimes;
  std::atomic<std::uint64_t> FHostGeneration{0};  // of the address the client follows
  TZqTcpClient FTcpClient;
  std::array<std::uint8_t, 2048> FScratch{};
  TLinkStatusCell FStatus;
  // Steady clock, ns. FTroubleSinceNs: when the current trouble began (the
  // last loss of a proven connection, or the start of trying).
  std::atomic<std::int64_t> FTroubleSinceNs;
  std::atomic<std::int64_t> FConnectedAtNs{0};
  std::atomic<std::int64_t> FLastReplyNs{0};    // of this connection, 0 before its first
  std::atomic<bool> FConnectionOpen{false};     // installed by a check and not yet ended
  std::atomic<bool> FReportedConnected{false};  // on this connection
  std::atomic<bool> FEndedWithoutReply{false};  // the last connection was a failed attempt
  std::mutex FHoldBackMutex;
  std::function<bool()> FHoldBack;
  std::string FHoldBackWhy;
  std::atomic<std::uint64_t> FConnections{0};
};

}  // namespace halden
