// A height controller on 127.0.0.1 for the front panel and main window tests:
// it accepts the driver's connections, answers register queries, records
// every key packet with the connection it came on, and answers each display
// request with the picture the test sets.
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

inline constexpr std::size_t LcdPixelBytes = LcdFrameSize - LcdPixelOffset;
using TLcdPixels = std::array<std::uint8_t, LcdPixelBytes>;

struct TKeyEvent {
  int key;
  int event;
  int connection;  // index in order of acceptance
  bool operator==(const TKeyEvent&) const = default;
};

class TGuiTestController {
 public:
  TGuiTestController() : listener_("127.0.0.1", 0) {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }

  ~TGuiTestController() {
    thread_.request_stop();
    thread_.join();
  }
  TGuiTestController(const TGuiTestController&) = delete;
  TGuiTestController& operator=(const TGuiTestController&) = delete;

  std::uint16_t Port() const { return listener_.Port(); }

  void SetLcdPixels(const TLcdPixels& pixels) {
    std::lock_guard lock(mutex_);
    lcdPixels_ = pixels;
  }

  // Off: display requests go unanswered, as from a controller that is busy.
  void SetAnswerLcd(bool answer) {
    std::lock_guard lock(mutex_);
    answerLcd_ = answer;
  }

  std::vector<TKeyEvent> Keys() const {
    std::lock_guard lock(mutex_);
    return keys_;
  }
  int LcdQueries() const {
    std::lock_guard lock(mutex_);
    return lcdQueries_;
  }
  int Accepted() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(conns_.size());
  }
  // Connections the peer has closed, in order of acceptance.
  std::vector<int> Closed() const {
    std::lock_guard lock(mutex_);
    std::vector<int> closed;
    for (std::size_t i = 0; i < conns_.size(); ++i)
      if (!conns_[i].socket) closed.push_back(static_cast<int>(i));
    return closed;
  }
  // The connection that last asked for the display: the command channel.
  int LcdConnection() const {
    std::lock_guard lock(mutex_);
    return lastLcdConnection_;
  }

  // Waits until the predicate (on the public accessors) holds or time is up.
  template <class Pred>
  bool WaitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred(*this)) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
    return true;
  }
  bool WaitForKeys(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return WaitUntil([count](const TGuiTestController& c) { return c.Keys().size() >= count; }, limit);
  }

 private:
  struct TConnection {
    std::unique_ptr<net::TcpSocket> socket;  // null once the peer closed it
    std::vector<std::uint8_t> input;
  };

  void Run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::vector<pollfd> fds{{listener_.Handle(), POLLIN, 0}};
      std::vector<std::size_t> owners{0};
      {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < conns_.size(); ++i)
          if (conns_[i].socket) {
            fds.push_back({conns_[i].socket->Handle(), POLLIN, 0});
            owners.push_back(i);
          }
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        if (auto socket = listener_.Accept()) {
          std::lock_guard lock(mutex_);
          conns_.push_back({std::move(socket), {}});
        }
        changed_.notify_all();
      }
      for (std::size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) ReadFrom(owners[i]);
    }
  }

  void ReadFrom(std::size_t index) {
    std::uint8_t buf[4096];
    std::unique_lock lock(mutex_);
    TConnection& conn = conns_[index];
    const long n = conn.socket->Receive(buf, sizeof buf);
    if (n == net::kEndOfStream || n == net::kError) {
      conn.socket.reset();
    } else if (n > 0) {
      conn.input.insert(conn.input.end(), buf, buf + n);
      HandlePackets(conn, static_cast<int>(index));
    }
    lock.unlock();
    changed_.notify_all();
  }

  // Packets are delimited by their u16 length; anything that cannot be a
  // packet ends the buffered input.
  void HandlePackets(TConnection& conn, int index) {
    std::size_t pos = 0;
    while (conn.input.size() - pos >= 2) {
      const std::uint16_t length = ReadU16(&conn.input[pos]);
      if (length < 8) {
        pos = conn.input.size();
        break;
      }
      if (conn.input.size() - pos < length) break;
      const std::uint8_t* packet = &conn.input[pos];
      if (length >= 16 && packet[10] == cmd::Key)
        keys_.push_back({ReadU16(packet + 12), ReadU16(packet + 14), index});
      if (length >= 12 && packet[10] == cmd::QueryRegs) {
        // Answered (every register 0) as a live controller does: a silent one
        // gets its connections dropped by the driver.
        std::vector<std::pair<std::uint32_t, std::int32_t>> registers;
        for (std::size_t at = 12; at + 4 <= length; at += 4) registers.emplace_back(ReadU32(packet + at), 0);
        const auto reply = sim::MakeRegisterReply(ReadU16(packet + 2), registers);
        conn.socket->SendAll(reply.data(), reply.size(), std::chrono::seconds(5));
      }
      if (length >= 12 && packet[10] == cmd::QueryLcd) {
        ++lcdQueries_;
        lastLcdConnection_ = index;
        if (answerLcd_) SendLcdReply(*conn.socket);
      }
      pos += length;
    }
    conn.input.erase(conn.input.begin(), conn.input.begin() + static_cast<std::ptrdiff_t>(pos));
  }

  void SendLcdReply(net::TcpSocket& socket) {
    std::array<std::uint8_t, LcdFrameSize> reply{};
    WriteU16(reply.data(), static_cast<std::uint16_t>(LcdFrameSize));
    WriteU32(reply.data() + 8, LcdParam1);
    WriteU32(reply.data() + 12, LcdParam2);
    std::copy(lcdPixels_.begin(), lcdPixels_.end(), reply.begin() + LcdPixelOffset);
    socket.SendAll(reply.data(), reply.size(), std::chrono::seconds(5));
  }

  net::TcpListener listener_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<TConnection> conns_;
  std::vector<TKeyEvent> keys_;
  TLcdPixels lcdPixels_{};
  bool answerLcd_ = true;
  int lcdQueries_ = 0;
  int lastLcdConnection_ = -1;
  std::jthread thread_;  // last: starts after everything above exists
};

}  // namespace halden::test
