/*
 * Keeps at most one current TCP connection and lets several threads connect, read, send and close
 * it. Each read or send first takes its own shared pointer to the socket through Current(), so the
 * blocking work runs without mutex_ and the socket outlives a concurrent close. Connection
 * attempts also run unlocked, on a copy of host and port, and are compared with the live settings
 * before their socket is installed. Opened, closed, received and sent traffic is passed to Report.
 */
#include "zqSocket.h"

#include <algorithm>
#include <chrono>

#include "StopAwareSleep.h"

namespace halden {
namespace {

using Clock = std::chrono::steady_clock;

// A controller connection that stays silent this long while data waits for
// its acknowledgement (or keep-alive probes go unanswered) is ended.
constexpr std::chrono::milliseconds kSilentPeerLimit{3000};

}  // namespace

TZqTcpClient::~TZqTcpClient() { Close(); }

void TZqTcpClient::SetRemoteHost(const std::string& host) {
  std::unique_lock lock(mutex_);
  if (host == host_) return;
  // An attempt already under way is not interrupted; it finds the changed host when it finishes
  // and discards its socket.
  host_ = host;
  DropSocket(lock);
}

void TZqTcpClient::SetRemotePort(std::uint16_t port) {
  std::unique_lock lock(mutex_);
  if (port == port_) return;
  port_ = port;
  DropSocket(lock);
}

std::string TZqTcpClient::LastConnectError() const {
  std::lock_guard lock(mutex_);
  return connectError_;
}

bool TZqTcpClient::Connected() const { return Current() != nullptr; }

std::shared_ptr<net::TcpSocket> TZqTcpClient::Current() const {
  std::lock_guard lock(mutex_);
  return socket_;
}

bool TZqTcpClient::ConnectTimeout(int timeoutMs, std::stop_token stop) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // An existing connection also uses up the full time, so a loop calling this keeps its pace
  // without a sleep of its own.
  if (Connected()) {
    SleepUntil(deadline, stop);
    return true;
  }
  std::string host;
  std::uint16_t port = 0;
  std::uint64_t closes = 0;
  {
    std::lock_guard lock(mutex_);
    host = host_;
    port = port_;
    // Close() raises this count even when no socket is installed yet. If it is 3 here and 4 after
    // the attempt, a close came in between and the new socket must not be installed.
    closes = closes_;
  }
  std::string error;
  std::shared_ptr<net::TcpSocket> attempt = net::StartConnect(host, port, error);
  if (attempt && !attempt->WaitConnected(deadline, error)) attempt.reset();
  if (attempt) attempt->LimitSilentPeer(kSilentPeerLimit);
  // The attempt always lasts its full time, like the controller link expects.
  SleepUntil(deadline, stop);
  std::lock_guard lock(mutex_);
  connectError_ = error;
  if (!attempt) return false;
  // A host or port change during the attempt makes this connection stale.
  if (host != host_ || port != port_) return false;
  // Closed while connecting: the drop stands and this connection is void.
  if (closes != closes_) {
    connectError_ = "closed while connecting";
    attempt->Shutdown();
    return false;
  }
  socket_ = std::move(attempt);
  Report(TTrafficEvent::Opened, *socket_);
  return true;
}

void TZqTcpClient::Close() {
  std::unique_lock lock(mutex_);
  ++closes_;
  DropSocket(lock);
}

void TZqTcpClient::DropSocket(std::unique_lock<std::mutex>& lock) {
  // Moving the pointer out leaves socket_ null, so a second drop finds nothing and Closed is
  // reported once per connection. The lock goes before the shutdown, so callers must not touch
  // guarded fields after this returns.
  std::shared_ptr<net::TcpSocket> dropped = std::move(socket_);
  lock.unlock();
  // Whoever still holds the socket (a reader in its wait) wakes up; the
  // handle is closed when the last holder lets go.
  if (dropped) {
    dropped->Shutdown();
    Report(TTrafficEvent::Closed, *dropped);
  }
}

bool TZqTcpClient::SelectForRead(int timeoutMs) {
  const auto socket = Current();
  if (!socket) return false;
  // End of stream and errors count as readable too, so the caller goes on to read and learns of
  // them there.
  return socket->WaitReadable(timeoutMs) != net::WaitResult::Timeout;
}

int TZqTcpClient::PeekBuf(void* buf, int n) {
  const auto socket = Current();
  if (!socket || n < 0) return -1;
  // Peeked bytes stay queued and are not reported; ReceiveBuf reports them once when they are
  // really taken.
  return static_cast<int>(socket->Peek(buf, static_cast<std::size_t>(n)));
}

int TZqTcpClient::ReceiveBuf(void* buf, int n) {
  const auto socket = Current();
  if (!socket || n < 0) return -1;
  const int got = static_cast<int>(socket->Receive(buf, static_cast<std::size_t>(n)));
  if (got > 0) Report(TTrafficEvent::Received, *socket, buf, got);
  return got;
}

int TZqTcpClient::SendBuf(const void* buf, int n) {
  const auto socket = Current();
  if (!socket || n < 0) return -1;
  // Held until the outcome is settled, so packets from two threads cannot mix. Where both locks
  // are needed, sendMutex_ is taken before mutex_; the reverse order could deadlock.
  std::lock_guard lock(sendMutex_);
  if (socket->SendAll(buf, static_cast<std::size_t>(n), std::chrono::milliseconds(0)) == n) {
    Report(TTrafficEvent::Sent, *socket, buf, n);
    return n;
  }
  std::unique_lock state(mutex_);
  // Part of the packet may already be out, so the stream cannot be continued. Only the socket that
  // failed is dropped: another thread may have installed a new connection meanwhile.
  if (socket_ == socket) DropSocket(state);
  return -1;
}

// Unlike ConnectTimeout, this returns as soon as the attempt is decided and takes no stop request.
bool TZqTcpClient::ConnectWithin(int timeoutMs) {
  if (Connected()) return true;
  std::string host;
  std::uint16_t port = 0;
  {
    std::lock_guard lock(mutex_);
    host = host_;
    port = port_;
  }
  std::string error;
  std::shared_ptr<net::TcpSocket> attempt = net::StartConnect(host, port, error);
  if (attempt && !attempt->WaitConnected(Clock::now() + std::chrono::milliseconds(timeoutMs), error))
    attempt.reset();
  std::lock_guard lock(mutex_);
  connectError_ = error;
  if (!attempt || host != host_ || port != port_) return false;
  socket_ = std::move(attempt);
  Report(TTrafficEvent::Opened, *socket_);
  return true;
}

bool TZqTcpClient::SendAllWithin(const void* buf, int n, int timeoutMs) {
  const auto socket = Current();
  if (!socket || n < 0) return false;
  std::lock_guard lock(sendMutex_);
  // A negative limit becomes 24 hours. Unlike SendBuf, a failed send here leaves the connection
  // installed.
  const std::chrono::milliseconds limit =
      timeoutMs < 0 ? std::chrono::hours(24) : std::chrono::milliseconds(timeoutMs);
  if (socket->SendAll(buf, static_cast<std::size_t>(n), limit) != n) return false;
  Report(TTrafficEvent::Sent, *socket, buf, n);
  return true;
}

int TZqTcpClient::SendSome(const void* buf, int n) {
  const auto socket = Current();
  if (!socket || n < 0) return -1;
  std::lock_guard lock(sendMutex_);
  const long sent = socket->SendSome(buf, static_cast<std::size_t>(n));
  if (sent > 0) Report(TTrafficEvent::Sent, *socket, buf, static_cast<int>(sent));
  // A full send buffer gives -2 and other negative results become -1, while a partial count is
  // returned as it is, so the caller must send the rest itself.
  return sent == net::kWouldBlock ? -2 : static_cast<int>(std::max(sent, -1L));
}

void TZqTcpClient::ShutdownSend() {
  if (const auto socket = Current()) socket->ShutdownSend();
}

void TZqTcpClient::LimitReceiveBuffer(std::size_t bytes) {
  if (const auto socket = Current()) socket->LimitReceiveBuffer(bytes);
}

std::uint16_t TZqTcpClient::LocalPort() const {
  const auto socket = Current();
  return socket ? socket->Addresses().localPort : 0;
}

}  // namespace halden
