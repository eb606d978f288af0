// A height controller as far as the harnesses need one: a loopback listener
// that takes the driver's two connections, tells the polling channel from
// the command channel by its register queries, keeps reading both, and lets
// the harness write whatever bytes it likes to either of them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "haldCmdDef.h"

namespace halden::fuzz {

// Length of the polling channel's register query.
inline constexpr std::size_t kRegQuerySize = 88;

class FakeController {
 public:
  // With answerPolling, every register query gets a reply carrying
  // `height` in register 1 (the command and vision harnesses); without it
  // the harness alone writes to the polling connection.
  explicit FakeController(bool answerPolling) : answerPolling_(answerPolling) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listenFd_, 8) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("fake controller: cannot listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~FakeController() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
  }
  FakeController(const FakeController&) = delete;
  FakeController& operator=(const FakeController&) = delete;

  std::uint16_t Port() const { return port_; }
  std::atomic<std::int32_t> height{0};  // micrometres, for the polling replies

  enum class Channel { Command, Polling };

  // Waits until both channels are connected; false when the limit passed.
  bool WaitForChannels(std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(mutex_);
        if (Find(Channel::Command) && Find(Channel::Polling)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Writes all bytes to the channel's current connection; false when it has none.
  bool Send(Channel channel, std::span<const std::uint8_t> bytes) {
    std::shared_ptr<Conn> conn;
    {
      std::lock_guard lock(mutex_);
      conn = Find(channel);
    }
    if (!conn) return false;
    std::lock_guard send(conn->sendMutex);
    return SendAll(conn->fd, bytes);
  }

 private:
  struct Conn {
    explicit Conn(int f) : fd(f) {}
    ~Conn() { ::close(fd); }
    int fd;
    bool classified = false;
    bool polling = false;
    std::vector<std::uint8_t> head;  // first bytes, until classified
    std::size_t queryBytes = 0;      // register query bytes not yet answered
    std::mutex sendMutex;
  };

  static bool SendAll(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The newest connection of that channel; a connection that has said
  // nothing yet counts as the command channel (it never speaks first).
  std::shared_ptr<Conn> Find(Channel channel) const {
    for (auto it = conns_.rbegin(); it != conns_.rend(); ++it) {
      const bool polling = (*it)->classified && (*it)->polling;
      if (polling == (channel == Channel::Polling)) return *it;
    }
    return nullptr;
  }

  void Serve(std::stop_token stop) {
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<Conn>> polled;
    while (!stop.stop_requested()) {
      {
        std::lock_guard lock(mutex_);
        polled = conns_;
      }
      fds.assign(1, pollfd{listenFd_, POLLIN, 0});
      for (const auto& c : polled) fds.push_back(pollfd{c->fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          std::lock_guard lock(mutex_);
          conns_.push_back(std::make_shared<Conn>(fd));
        }
      }
      for (std::size_t i = 0; i < polled.size(); ++i)
        if (fds[i + 1].revents) Read(polled[i]);
    }
  }

  void Read(const std::shared_ptr<Conn>& c) {
    std::array<std::uint8_t, 4096> buf;
    const ssize_t n = ::recv(c->fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      std::lock_guard lock(mutex_);
      std::erase(conns_, c);
      return;
    }
    if (n < 0) return;
    std::size_t got = static_cast<std::size_t>(n);
    if (!c->classified) {
      c->head.insert(c->head.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
      if (c->head.size() >= 12) {
        // A register query: length 88, kind 1, command 0x61.
        const std::uint8_t* h = c->head.data();
        std::lock_guard lock(mutex_);
        c->polling = ReadU16(h) == kRegQuerySize && h[4] == kind::Query && h[10] == cmd::QueryRegs;
        c->classified = true;
        got = c->head.size();
      } else {
        return;
      }
    }
    if (c->polling && answerPolling_) Answer(*c, got);
  }

  void Answer(Conn& c, std::size_t bytes) {
    c.queryBytes += bytes;
    std::array<std::uint8_t, RegReplySize> reply{};
    WriteU16(reply.data(), static_cast<std::uint16_t>(reply.size()));
    reply[4] = kind::Query;
    reply[5] = 1;
    for (std::size_t pair = 1; pair < reply.size() / 8; ++pair) {
      WriteU32(reply.data() + 8 * pair, static_cast<std::uint32_t>(pair == 1 ? 1 : 0x0202));
      WriteU32(reply.data() + 8 * pair + 4, static_cast<std::uint32_t>(height.load()));
    }
    for (; c.queryBytes >= kRegQuerySize; c.queryBytes -= kRegQuerySize) {
      std::lock_guard send(c.sendMutex);
      SendAll(c.fd, reply);
    }
  }

  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  const bool answerPolling_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::jthread thread_;  // last: starts when everything above exists
};

}  // namespace halden::fuzz
