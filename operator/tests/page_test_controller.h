// A scripted height controller on 127.0.0.1 for the GUI page tests: it
// accepts the driver's two connections, answers the register queries, records
// every command the command channel sends, answers the three calibration
// queries from tables the test sets, and sends monitor blocks when the test asks.
#pragma once

#include <poll.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "SocketPlatform.h"
#include "THaldenSim.h"
#include "haldCmdDef.h"

namespace halden::test {

struct TReceivedCommand {
  std::uint8_t cmdId;
  std::int32_t param;  // i32 at packet offset 12, 0 when the packet is shorter
};

class TPageTestController {
 public:
  TPageTestController() : listener_("127.0.0.1", 0) {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }

  ~TPageTestController() {
    thread_.request_stop();
    thread_.join();
  }
  TPageTestController(const TPageTestController&) = delete;
  TPageTestController& operator=(const TPageTestController&) = delete;

  std::uint16_t Port() const { return listener_.Port(); }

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
    const auto frame = sim::MakeMonitorFrame(diff, timesMs, values);
    std::lock_guard lock(mutex_);
    for (const auto& c : conns_)
      if (!c.polling) Send(*c.socket, frame);
  }

  int CountOf(std::uint8_t cmdId) const {
    std::lock_guard lock(mutex_);
    return CountLocked(cmdId);
  }

  // Waits until at least `count` commands with this id have arrived.
  bool WaitForCount(std::uint8_t cmdId, int count,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return received_.wait_for(lock, limit, [&] { return CountLocked(cmdId) >= count; });
  }

  std::vector<TReceivedCommand> Commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  struct TConnection {
    std::unique_ptr<net::TcpSocket> socket;
    std::vector<std::uint8_t> input;
    bool polling = false;  // the register-polling channel; never sent monitor blocks
  };

  int CountLocked(std::uint8_t cmdId) const {
    int n = 0;
    for (const auto& c : commands_) n += c.cmdId == cmdId;
    return n;
  }

  void Run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::vector<pollfd> fds{{listener_.Handle(), POLLIN, 0}};
      {
        std::lock_guard lock(mutex_);
        for (const auto& c : conns_) fds.push_back({c.socket->Handle(), POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::lock_guard lock(mutex_);
      if (fds[0].revents & POLLIN) {
        if (auto socket = listener_.Accept()) conns_.push_back({std::move(socket), {}});
      }
      for (std::size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) ReadFrom(fds[i].fd);
    }
  }

  void ReadFrom(int handle) {
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if (it->socket->Handle() != handle) continue;
      std::uint8_t buf[4096];
      const long n = it->socket->Receive(buf, sizeof buf);
      if (n == net::kWouldBlock) return;
      if (n <= 0) {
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
      if (command.cmdId == cmd::QueryRegs) {
        // Answered (every register 0) as a live controller does: a silent one
        // gets its connections dropped by the driver.
        std::vector<std::pair<std::uint32_t, std::int32_t>> registers;
        for (std::size_t at = 12; at + 4 <= length; at += 4) registers.emplace_back(ReadU32(in.data() + at), 0);
        Send(*conn.socket, sim::MakeRegisterReply(ReadU16(in.data() + 2), registers));
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(length));
        conn.polling = true;
        continue;
      }
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(length));
      commands_.push_back(command);
      received_.notify_all();
      Answer(*conn.socket, command.cmdId);
    }
  }

  void Answer(net::TcpSocket& socket, std::uint8_t cmdId) {
    if (cmdId == cmd::QueryCaliCap || cmdId == cmd::QueryCaliPos) {
      const bool cap = cmdId == cmd::QueryCaliCap;
      Send(socket, sim::MakeTableReply(cap ? 1 : 2, cap ? capacitances_ : positions_));
    } else if (cmdId == cmd::QueryCapSelf) {
      Send(socket, sim::MakeCapSelfReply(capSelf_, capRange_));
    }
  }

  static void Send(net::TcpSocket& socket, const std::vector<std::uint8_t>& bytes) {
    socket.SendAll(bytes.data(), bytes.size(), std::chrono::seconds(5));
  }

  net::TcpListener listener_;
  mutable std::mutex mutex_;
  mutable std::condition_variable received_;
  std::vector<TConnection> conns_;
  std::vector<TReceivedCommand> commands_;
  std::vector<std::int32_t> positions_;
  std::vector<std::int32_t> capacitances_;
  int capSelf_ = 0;
  int capRange_ = 0;
  std::jthread thread_;  // started in the constructor body, after every field
};

}  // namespace halden::test
