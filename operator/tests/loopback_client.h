// A blocking TCP client on 127.0.0.1 for tests of the servers, with every
// read bounded in time so a missing reply fails the test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "wait_until.h"

namespace halden::test {

class LoopbackClient {
 public:
  // receiveBuffer > 0 shrinks this side's receive buffer (a slow reader
  // fills it sooner).
  explicit LoopbackClient(std::uint16_t port, int receiveBuffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect to 127.0.0.1 failed");
    }
  }
  ~LoopbackClient() { Close(); }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Ends this side's sending; the server sees end of stream, replies still arrive.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The port this client connected from, as the server sees its peer.
  std::uint16_t LocalPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }

  // Text up to and including the next "\r\n", or nothing when none came
  // within the limit (or the server closed the connection first).
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto pos = pending_.find("\r\n"); pos != std::string::npos) {
        std::string line = pending_.substr(0, pos + 2);
        pending_.erase(0, pos + 2);
        return line;
      }
      if (!ReadMore(deadline)) return std::nullopt;
    }
  }

  // True when the server closed the connection within the limit; anything
  // it sent before is kept for ReadLine.
  bool WaitForClose(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (ReadMore(deadline)) {
    }
    return closed_;
  }

  // What has arrived but was not taken by ReadLine.
  const std::string& Unread() const { return pending_; }

  // True when nothing arrives (and the connection stays open) for the period.
  bool StaysSilent(std::chrono::milliseconds period) {
    const auto before = pending_.size();
    const auto deadline = std::chrono::steady_clock::now() + period;
    while (ReadMore(deadline)) {
    }
    return pending_.size() == before && !closed_;
  }

 private:
  // One read; false on time-out or end of stream.
  bool ReadMore(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string pending_;
  bool closed_ = false;
};

}  // namespace halden::test
