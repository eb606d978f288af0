// A blocking TCP client on 127.0.0.1 for tests of the servers, built on the
// tests' TCP client, with every read bounded in time so a missing reply fails
// the test instead of hanging it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "wait_until.h"
#include "TTestTcpClient.h"

namespace halden::test {

class TLoopbackClient {
 public:
  // receiveBuffer > 0 shrinks this side's receive buffer (a slow reader
  // fills it sooner).
  explicit TLoopbackClient(std::uint16_t port, int receiveBuffer = 0) {
    if (!client_.Connect("127.0.0.1", port, 10000, static_cast<std::size_t>(std::max(receiveBuffer, 0))))
      throw std::runtime_error("connect to 127.0.0.1 failed");
    localPort_ = client_.LocalPort();
  }
  TLoopbackClient(const TLoopbackClient&) = delete;
  TLoopbackClient& operator=(const TLoopbackClient&) = delete;

  void Close() { client_.Close(); }

  // Ends this side's sending; the server sees end of stream, replies still arrive.
  void ShutdownWrite() { client_.ShutdownSend(); }

  // Blocks until the server has taken everything or the connection failed.
  bool Send(std::string_view data) {
    return client_.SendAllWithin(data.data(), static_cast<int>(data.size()), -1);
  }

  // The port this client connected from, as the server sees its peer.
  std::uint16_t LocalPort() const { return localPort_; }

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

  // The next n bytes, or nothing when they did not all come within the limit.
  std::optional<std::string> ReadBytes(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pending_.size() < n)
      if (!ReadMore(deadline)) return std::nullopt;
    std::string bytes = pending_.substr(0, n);
    pending_.erase(0, n);
    return bytes;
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
    if (!client_.SelectForRead(static_cast<int>(left.count()))) return false;
    char buf[4096];
    const int n = client_.ReceiveBuf(buf, sizeof buf);
    if (n == -2) return true;  // woken without data: wait again
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  TTestTcpClient client_;
  std::uint16_t localPort_ = 0;
  std::string pending_;
  bool closed_ = false;
};

}  // namespace halden::test
