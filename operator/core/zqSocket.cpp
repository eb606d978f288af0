#include "zqSocket.h"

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
  return socket->WaitReadable(timeoutMs) != net::WaitResult::Timeout;
}

int TZqTcpClient::PeekBuf(void* buf, int n) {
  const auto socket = Current();
  if (!socket || n < 0) return -1;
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
  std::lock_guard lock(sendMutex_);
  if (socket->SendAll(buf, static_cast<std::size_t>(n), std::chrono::milliseconds(0)) == n) {
    Report(TTrafficEvent::Sent, *socket, buf, n);
    return n;
  }
  std::unique_lock state(mutex_);
  if (socket_ == socket) DropSocket(state);
  return -1;
}

}  // namespace halden
