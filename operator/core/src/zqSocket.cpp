/*
 * Keeps one TCP connection behind a shared pointer, so one thread can wait on the socket while
 * another replaces or drops it. A connect attempt copies its target under the state lock, runs
 * without that lock, and is installed by Adopt only if target and close count still match. Reads
 * take their own reference through Current and then work unlocked; sends hold a second lock that
 * keeps packets whole. An installed connection ends in DropSocket, which empties the member first
 * and shuts down or resets the socket outside the lock.
 */
#include "zqSocket.h"

#include <chrono>

#include "StopAwareSleep.h"
#include "sockets.h"

namespace halden {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

TZqTcpClient::~TZqTcpClient() { Close(); }

// With no active tap this costs one check. Events without data pass a null buffer and 0; n must
// not be negative, as it is converted to an unsigned size.
void TZqTcpClient::Report(TTrafficEvent event, const net::TTcpSocket& socket, const void* buf, int n) const {
  if (FTap && FTap->Active())
    FTap->Report(event, FChannel, socket.Addresses(),
                 {static_cast<const std::uint8_t*>(buf), std::size_t(n)});
}

void TZqTcpClient::SetRemoteHost(const std::string& host) {
  std::unique_lock lock(FMutex);
  // Setting the same host again must not break a live connection.
  if (host == FHost) return;
  FHost = host;
  DropSocket(lock);
}

void TZqTcpClient::SetRemotePort(std::uint16_t port) {
  std::unique_lock lock(FMutex);
  if (port == FPort) return;
  FPort = port;
  DropSocket(lock);
}

std::string TZqTcpClient::LastConnectError() const {
  std::lock_guard lock(FMutex);
  return FConnectError;
}

bool TZqTcpClient::Connected() const { return Current() != nullptr; }

std::shared_ptr<net::TTcpSocket> TZqTcpClient::Current() const {
  std::lock_guard lock(FMutex);
  return FSocket;
}

TZqTcpClient::TConnectTarget TZqTcpClient::Target() const {
  std::lock_guard lock(FMutex);
  return {FHost, FPort, FCloses};
}

bool TZqTcpClient::Adopt(std::shared_ptr<net::TTcpSocket> attempt, const TConnectTarget& target,
                         const std::string& error) {
  std::lock_guard lock(FMutex);
  FConnectError = error;
  if (!attempt) return false;
  // A host or port change during the attempt makes this connection stale.
  if (target.host != FHost || target.port != FPort) return false;
  // Closed while connecting: the drop stands and this connection is void.
  if (target.closes != FCloses) {
    // Example: the attempt started at close count 4 and a Close made it 5, so the new connection
    // is shut down and this text replaces the attempt's own error.
    FConnectError = "closed while connecting";
    attempt->Shutdown();
    return false;
  }
  FSocket = std::move(attempt);
  // Reported under FMutex, so Opened comes before the Closed of the same connection. The tap must
  // not call back into this client from here.
  Report(TTrafficEvent::Opened, *FSocket);
  return true;
}

bool TZqTcpClient::ConnectTimeout(int timeoutMs, std::stop_token stop) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (Connected()) {
    // Also waits when already connected, so a caller that loops on this method does not spin.
    SleepUntil(deadline, stop);
    return true;
  }
  const TConnectTarget target = Target();
  std::string error;
  std::shared_ptr<net::TTcpSocket> attempt = net::StartConnect(target.host, target.port, error);
  if (attempt && !attempt->WaitConnected(deadline, error)) attempt.reset();
  if (attempt) attempt->LimitSilentPeer(FSilentPeerLimit);
  // The attempt always lasts its full time, like the controller link expects.
  SleepUntil(deadline, stop);
  return Adopt(std::move(attempt), target, error);
}

void TZqTcpClient::Close() {
  std::unique_lock lock(FMutex);
  // Counted under the same lock as the drop: a finishing attempt is either installed before and
  // dropped here, or sees the new count in Adopt.
  ++FCloses;
  DropSocket(lock);
}

void TZqTcpClient::Abort() {
  std::unique_lock lock(FMutex);
  ++FCloses;
  DropSocket(lock, /*abort=*/true);
}

std::size_t TZqTcpClient::UnacknowledgedBytes() const {
  const auto socket = Current();
  return socket ? socket->UnacknowledgedBytes() : 0;
}

void TZqTcpClient::DropSocket(std::unique_lock<std::mutex>& lock, bool abort) {
  // Expects the lock held and returns with it released. The move leaves FSocket null, so a second
  // drop finds nothing to report.
  std::shared_ptr<net::TTcpSocket> dropped = std::move(FSocket);
  lock.unlock();
  // Whoever still holds the socket (a reader in its wait) wakes up; the
  // handle is closed when the last holder lets go.
  if (dropped) {
    if (abort)
      dropped->Abort();
    else
      dropped->Shutdown();
    Report(TTrafficEvent::Closed, *dropped);
  }
}

bool TZqTcpClient::SelectForRead(int timeoutMs) {
  const auto socket = Current();
  if (!socket) return false;
  return socket->WaitReadable(timeoutMs) != net::TWaitResult::Timeout;
}

TReadResult TZqTcpClient::Peek(void* buf, std::size_t n, std::size_t& got) {
  got = 0;
  const auto socket = Current();
  if (!socket) return TReadResult::Error;
  const TReadResult result = socket->Peek(buf, n, got);
  // The end is only reported; the connection stays installed until someone closes it.
  if (result == TReadResult::EndOfStream) Report(TTrafficEvent::PeerClosed, *socket);
  return result;
}

TReadResult TZqTcpClient::Receive(void* buf, std::size_t n, std::size_t& got) {
  got = 0;
  const auto socket = Current();
  if (!socket) return TReadResult::Error;
  const TReadResult result = socket->Receive(buf, n, got);
  if (result == TReadResult::Data) Report(TTrafficEvent::Received, *socket, buf, static_cast<int>(got));
  if (result == TReadResult::EndOfStream) Report(TTrafficEvent::PeerClosed, *socket);
  return result;
}

int TZqTcpClient::SendBuf(const void* buf, int n) {
  const auto socket = Current();
  if (!socket || n < 0) return -1;
  std::lock_guard lock(FSendMutex);
  if (socket->SendAll(buf, static_cast<std::size_t>(n), std::chrono::milliseconds(0)) == n) {
    Report(TTrafficEvent::Sent, *socket, buf, n);
    return n;
  }
  // Aborted: the part of a packet already queued must never reach the peer.
  std::unique_lock state(FMutex);
  // The comparison keeps a late failure on an old socket from dropping a newer connection. FMutex
  // is taken inside FSendMutex here, and no method takes them the other way round.
  if (FSocket == socket) DropSocket(state, /*abort=*/true);
  return -1;
}

}  // namespace halden
