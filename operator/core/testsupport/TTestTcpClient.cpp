/*
 * Wraps one platform socket for test code, with blocking and partial operations and plain int
 * results. Each operation takes its own shared reference through Socket, so a Close from another
 * thread cannot destroy the socket in the middle of a wait. The state lock is held only to read or
 * swap the members, while sends are serialised by a lock of their own.
 */
#include "TTestTcpClient.h"

#include <algorithm>
#include <chrono>

#include "sockets.h"

namespace halden::test {
namespace {

// Folds result and count into one int: Data with 5 bytes gives 5, and got is ignored for the other
// results.
int CountOrCode(TReadResult result, std::size_t got) {
  switch (result) {
    case TReadResult::Data:
      return static_cast<int>(got);
    case TReadResult::EndOfStream:
      return 0;
    case TReadResult::WouldBlock:
      return -2;
    case TReadResult::Error:
      break;
  }
  return -1;
}

}  // namespace

TTestTcpClient::TTestTcpClient() = default;

TTestTcpClient::~TTestTcpClient() { Close(); }

std::shared_ptr<net::TTcpSocket> TTestTcpClient::Socket() const {
  std::lock_guard lock(mutex_);
  return socket_;
}

bool TTestTcpClient::Connect(const std::string& host, std::uint16_t port, int timeoutMs,
                             std::size_t receiveBuffer) {
  if (Connected()) return true;
  std::string error;
  std::shared_ptr<net::TTcpSocket> attempt = net::StartConnect(host, port, error, receiveBuffer);
  if (attempt &&
      !attempt->WaitConnected(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs), error))
    attempt.reset();
  // Locked only after the wait, so Connected and LastError do not block during an attempt. A
  // failed attempt stores null here along with its reason.
  std::lock_guard lock(mutex_);
  error_ = error;
  socket_ = std::move(attempt);
  return socket_ != nullptr;
}

std::string TTestTcpClient::LastError() const {
  std::lock_guard lock(mutex_);
  return error_;
}

bool TTestTcpClient::Connected() const { return Socket() != nullptr; }

void TTestTcpClient::Close() {
  std::shared_ptr<net::TTcpSocket> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped = std::move(socket_);
  }
  // Shut down after the lock is released; a reader still waiting holds its own reference, so the
  // socket outlives this call until that reader lets go.
  if (dropped) dropped->Shutdown();
}

bool TTestTcpClient::SelectForRead(int timeoutMs) {
  const auto socket = Socket();
  return socket && socket->WaitReadable(timeoutMs) != net::TWaitResult::Timeout;
}

int TTestTcpClient::PeekBuf(void* buf, int n) {
  const auto socket = Socket();
  if (!socket || n < 0) return -1;
  std::size_t got = 0;
  const TReadResult result = socket->Peek(buf, static_cast<std::size_t>(n), got);
  return CountOrCode(result, got);
}

int TTestTcpClient::ReceiveBuf(void* buf, int n) {
  const auto socket = Socket();
  if (!socket || n < 0) return -1;
  std::size_t got = 0;
  const TReadResult result = socket->Receive(buf, static_cast<std::size_t>(n), got);
  return CountOrCode(result, got);
}

bool TTestTcpClient::SendAllWithin(const void* buf, int n, int timeoutMs) {
  const auto socket = Socket();
  if (!socket || n < 0) return false;
  // Time spent waiting for another sender is not counted in timeoutMs, which starts to run in
  // SendAll.
  std::lock_guard lock(sendMutex_);
  const std::chrono::milliseconds limit =
      timeoutMs < 0 ? std::chrono::hours(24) : std::chrono::milliseconds(timeoutMs);
  return socket->SendAll(buf, static_cast<std::size_t>(n), limit) == n;
}

int TTestTcpClient::SendSome(const void* buf, int n) {
  const auto socket = Socket();
  if (!socket || n < 0) return -1;
  std::lock_guard lock(sendMutex_);
  const long sent = socket->SendSome(buf, static_cast<std::size_t>(n));
  // Would-block is tested before the clamp so that it stays distinct from failure; other results
  // below -1 become -1, for example max(-7, -1).
  return sent == net::kWouldBlock ? -2 : static_cast<int>(std::max(sent, -1L));
}

void TTestTcpClient::ShutdownSend() {
  if (const auto socket = Socket()) socket->ShutdownSend();
}

std::uint16_t TTestTcpClient::LocalPort() const {
  const auto socket = Socket();
  return socket ? socket->Addresses().localPort : 0;
}

}  // namespace halden::test
