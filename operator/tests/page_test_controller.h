// A scripted height controller on 127.0.0.1 for the GUI page tests: it
// accepts the driver's two connections, records every command the command
// channel sends, answers the three calibration queries from tables the test
// sets, and sends monitor blocks when the test asks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "haldCmdDef.h"

namespace halden::test {

struct TReceivedCommand {
  std::uint8_t cmdId;
  std::int32_t param;  // i32 at packet offset 12, 0 when the packet is shorter
};

class TPageTestController {
 public:
  TPageTestController() : listenFd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (listenFd_ < 0) throw std::runtime_error("socket failed");
    const int on = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listenFd_, 8) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(listenFd_);
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }

  ~TPageTestController() {
    thread_.request_stop();
    thread_.join();
    for (auto& c : conns_) ::close(c.fd);
    ::close(listenFd_);
  }
  TPageTestController(const TPageTestController&) = delete;
  TPageTestController& operator=(const TPageTestController&) = delete;

  std::uint16_t Port() const { return port_; }

  // Tables and values the calibration queries are answered with.
  void SetCalibration(const std::vector<std::int32_t>& positionsUm,
                      const std::vector<std::int32_t>& capacitances, int capSelf, int capRange) {
    std::lock_guard lock(mutex_);
    positions_ = positionsUm;
    capacitances_ = capacitances;
    capSelf_ = capSelf;
    capRange_ = capRange;
  }

  // Sends one monitor block on the command connection.
  void SendMonitorBlock(const std::array<std::int32_t, MonitorSamples>& timesMs,
                        const std::array<std::int32_t, MonitorSamples>& values, std::int32_t diff) {
    std::vector<std::uint8_t> frame(MonitorFrameSize, 0);
    WriteU16(frame.data(), static_cast<std::uint16_t>(MonitorFrameSize));
    frame[4] = kind::Monitor;
    frame[5] = 1;
    WriteU32(frame.data() + MonitorDiffOffset, static_cast<std::uint32_t>(diff));
    for (std::size_t i = 0; i < MonitorSamples; ++i) {
      WriteU32(frame.data() + MonitorTimeOffset + 4 * i, static_cast<std::uint32_t>(timesMs[i]));
      WriteU32(frame.data() + MonitorCapOffset + 4 * i, static_cast<std::uint32_t>(values[i]));
    }
    std::lock_guard lock(mutex_);
    SendToCommandConnections(frame);
  }

  int CountOf(std::uint8_t cmdId) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& c : commands_) n += c.cmdId == cmdId;
    return n;
  }

  // Waits until at least `count` commands with this id have arrived.
  bool WaitForCount(std::uint8_t cmdId, int count,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return received_.wait_for(lock, limit, [&] {
      int n = 0;
      for (const auto& c : commands_) n += c.cmdId == cmdId;
      return n >= count;
    });
  }

  std::vector<TReceivedCommand> Commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  struct TConnection {
    int fd;
    std::vector<std::uint8_t> input;
    bool polling = false;  // the register-polling channel; never sent monitor blocks
  };

  void Run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
      {
        std::lock_guard lock(mutex_);
        for (const auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(mutex_);
        if (fd >= 0) conns_.push_back({fd, {}});
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) ReadFrom(fds[i].fd);
      }
    }
  }

  void ReadFrom(int fd) {
    std::uint8_t buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    std::lock_guard lock(mutex_);
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if (it->fd != fd) continue;
      if (n <= 0) {
        ::close(fd);
        conns_.erase(it);
        return;
      }
      it->input.insert(it->input.end(), buf, buf + n);
      TakePackets(*it);
      return;
    }
  }

  void TakePackets(TConnection& conn) {
    auto& in = conn.input;
    while (in.size() >= 8) {
      const std::size_t length = ReadU16(in.data());
      if (length < 12 || length > 128) {  // nothing the driver sends looks like this
        in.clear();
        return;
      }
      if (in.size() < length) return;
      const TReceivedCommand command{in[10], length >= 16 ? ReadI32(in.data() + 12) : 0};
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(length));
      if (command.cmdId == cmd::QueryRegs) {
        conn.polling = true;
        continue;
      }
      commands_.push_back(command);
      received_.notify_all();
      Answer(conn.fd, command.cmdId);
    }
  }

  void Answer(int fd, std::uint8_t cmdId) {
    if (cmdId == cmd::QueryCaliCap || cmdId == cmd::QueryCaliPos) {
      std::vector<std::uint8_t> reply(CaliTableSize, 0);
      WriteU16(reply.data(), static_cast<std::uint16_t>(CaliTableSize));
      reply[4] = 1;
      reply[5] = 1;
      reply[6] = cmdId == cmd::QueryCaliCap ? 1 : 2;
      const auto& entries = cmdId == cmd::QueryCaliCap ? capacitances_ : positions_;
      for (std::size_t i = 0; i < entries.size() && i < CaliTableEntries; ++i)
        WriteU32(reply.data() + 8 + 4 * i, static_cast<std::uint32_t>(entries[i]));
      SendAll(fd, reply);
    } else if (cmdId == cmd::QueryCapSelf) {
      std::vector<std::uint8_t> reply(16, 0);
      WriteU16(reply.data(), 16);
      reply[4] = 1;
      reply[5] = 1;
      reply[6] = 3;
      WriteU32(reply.data() + 8, static_cast<std::uint32_t>(capSelf_));
      WriteU32(reply.data() + 12, static_cast<std::uint32_t>(capRange_));
      SendAll(fd, reply);
    }
  }

  void SendToCommandConnections(const std::vector<std::uint8_t>& bytes) {
    for (const auto& c : conns_)
      if (!c.polling) SendAll(c.fd, bytes);
  }

  static void SendAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  int listenFd_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable received_;
  std::vector<TConnection> conns_;
  std::vector<TReceivedCommand> commands_;
  std::vector<std::int32_t> positions_;
  std::vector<std::int32_t> capacitances_;
  int capSelf_ = 0;
  int capRange_ = 0;
  std::jthread thread_;  // last: starts once the fields above are set
};

}  // namespace halden::test
