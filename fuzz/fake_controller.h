// A height controller as far as the harnesses need one: the controller
// engine and its server on loopback, configured to answer nothing but
// (when asked to) the register queries, and to let the harness write
// whatever bytes it likes to either channel. The engine tells the polling
// channel from the command channel by its register queries.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>

#include "TControllerServer.h"
#include "wait_until.h"

namespace halden::fuzz {

class TFakeController {
 public:
  // With answerPolling, every register query gets a reply carrying
  // the height in register 1 (the command and vision harnesses); without it
  // the harness alone writes to the polling connection.
  explicit TFakeController(bool answerPolling)
      : engine_(*this, answerPolling), server_(engine_, "127.0.0.1", 0) {}

  std::uint16_t Port() const { return server_.Port(); }
  // Micrometres, for the polling replies.
  void SetHeight(std::int32_t um) { height_ = um; }

  enum class Channel { Command, Polling };

  // Waits until both channels are connected; false when the limit passed.
  bool WaitForChannels(std::chrono::milliseconds limit) const {
    return test::WaitUntil(
        [&] { return Has(Channel::Command) && Has(Channel::Polling); }, limit);
  }

  // Queues the bytes, as one piece, for the channel's connection; false when
  // it has none.
  bool Send(Channel channel, std::span<const std::uint8_t> bytes) {
    if (!Has(channel)) return false;
    engine_.Inject(bytes, RoleOf(channel));
    return true;
  }

 private:
  static sim::TSimRole RoleOf(Channel channel) {
    return channel == Channel::Polling ? sim::TSimRole::Polling : sim::TSimRole::Command;
  }
  // A connection that has said nothing yet counts as the command channel
  // (it never speaks first).
  bool Has(Channel channel) const { return engine_.OpenConnections(RoleOf(channel)) > 0; }

  struct TEngine : sim::TControllerEngine {
    TEngine(const TFakeController& owner, bool answerPolling)
        : TControllerEngine(Faults(answerPolling), 1), owner(owner) {}
    static sim::TSimFaults Faults(bool answerPolling) {
      sim::TSimFaults faults;
      faults.answerRegisterQueries = answerPolling;
      return faults;
    }
    std::int32_t RegisterValue(std::uint32_t specifier) override {
      return specifier == 1 ? owner.height_.load() : 0;
    }
    const TFakeController& owner;
  };

  std::atomic<std::int32_t> height_{0};
  TEngine engine_;
  sim::TControllerServer server_;  // after the engine it serves
};

}  // namespace halden::fuzz
