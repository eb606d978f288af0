// THaldLink: what the command channel and the polling channel share — one
// connection to the controller at the driver's address, the connection check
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

#include "THaldLinkStatus.h"
#include "zqSocket.h"

namespace halden {

class THaldenDrv;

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

  THaldLink(THaldenDrv& owner, TAliveWhen aliveWhen);

  // Follows a change of the driver's address with a disconnect; while not
  // connected makes one attempt of about 100 ms and drains stale input after
  // a success. Never looks a name up itself (the driver's resolver does).
  bool CheckConnection(std::stop_token stop = {});
  bool Connected() const { return FTcpClient.Connected(); }
  // -1 when there is no connection or the packet could not be queued; the
  // latter closes the connection (see TZqTcpClient::SendBuf).
  int SendCmdBuf(const void* buf, int size);

  // Everything below reads the connection; hold ReceiveLock() around it so a
  // reconnection from another thread never interleaves with a read.
  std::unique_lock<std::mutex> ReceiveLock() { return std::unique_lock(recvMutex_); }

  // Discards waiting input until 20 ms pass without any, at most
  // ceil(timeout / 20) reads of up to 2048 bytes.
  void ClearResponse(int timeoutMs);
  bool WaitReadable(int timeoutMs) { return FTcpClient.SelectForRead(timeoutMs); }
  // Peeks at up to capacity waiting bytes, giving a packet that is still
  // arriving up to waitMs (in 1 ms sleeps) until at least `need` are there.
  // Returns the count peeked (which may be more or fewer than need), 0 when
  // nothing waits, or -1 when the connection turned out to be closed or
  // broken (it is then closed).
  int PeekAtLeast(void* buf, int capacity, int need, int waitMs);
  // Consumes n bytes that a peek has shown; -1 when the connection broke.
  int Receive(void* buf, int n);

  // Closes the connection as lost (it reconnects at the next check). Safe
  // from any thread, also while a connection attempt runs: the attempt then
  // comes to nothing (see TZqTcpClient::Close).
  void Lose(const std::string& why);
  // The controller answered: the link is Connected.
  void ReportAlive();
  // A whole reply was taken on this connection: the only sign of life that
  // counts (bytes of a reply that never completes are silence).
  void ReportWholeReply();
  // How long ago the current connection's last whole reply arrived; a
  // connection without one yet counts from its connect. Huge while closed.
  std::chrono::nanoseconds SinceLastReply() const;
  // The check stays Reconnecting with this reason after connecting, instead
  // of reporting the link Connected, while `holdBack` says so (the
  // controller as a whole is judged hung); a whole reply still counts.
  void HoldBackConnectedWhile(std::function<bool()> holdBack, std::string why);
  TChannelStatus Status() const { return status_.Get(); }
  TLinkState State() const { return status_.State(); }
  // Counts successful connections, so a caller can tell a new one.
  std::uint64_t ConnectionSerial() const { return connections_.load(); }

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
  // UnreachableAfter (or at once when `unreachable`).
  void ReportTrouble(std::string why, bool unreachable = false);

  THaldenDrv& FOwner;
  const TAliveWhen aliveWhen_;
  std::mutex checkMutex_;                         // one connection check at a time
  std::mutex recvMutex_;                          // one reader at a time
  std::atomic<std::uint64_t> hostGeneration_{0};  // of the address the client follows
  TZqTcpClient FTcpClient;
  std::array<std::uint8_t, 2048> scratch_{};
  TLinkStatusCell status_;
  // Steady clock, ns. troubleSinceNs_: when the current trouble began (the
  // last loss of a proven connection, or the start of trying).
  std::atomic<std::int64_t> troubleSinceNs_;
  std::atomic<std::int64_t> connectedAtNs_{0};
  std::atomic<std::int64_t> lastReplyNs_{0};    // of this connection, 0 before its first
  std::atomic<bool> connectionOpen_{false};     // installed by a check and not yet ended
  std::atomic<bool> reportedConnected_{false};  // on this connection
  std::atomic<bool> endedWithoutReply_{false};  // the last connection was a failed attempt
  std::mutex holdBackMutex_;
  std::function<bool()> holdBack_;
  std::string holdBackWhy_;
  std::atomic<std::uint64_t> connections_{0};
};

}  // namespace halden
