// THaldenHalComponent: what the LinuxCNC component does with its pins, kept
// apart from HAL itself so that it can be exercised without a HAL session.
// Each cycle takes the input pins' values, acts on their edges through the
// driver and fills in the output pins' values.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

#include "THaldenHalKeys.h"
#include "uHaldenDrv.h"

namespace halden::hal {

// Values of the `state` pin.
enum class THalLinkState : std::int32_t { Connected = 0, Reconnecting = 1, Unreachable = 2, Disabled = 3 };

struct THalInputs {
  bool enable = true;
  bool move = false;
  double moveTo = 0.0;  // mm
  std::array<bool, HalKeys.size()> keys{};
};

struct THalOutputs {
  bool connected = false;
  THalLinkState state = THalLinkState::Reconnecting;
  double zHeight = 0.0;  // mm; holds its last value while not connected
  double registerRate = 0.0;
  std::uint32_t errorCount = 0;  // connections lost since load
  // What the shared State block says: THeightLinkState (0 live, 1 no reply
  // for 1 s or more, 2 not connected), and the seconds since the last whole
  // register reply (-1 before the first).
  THeightLinkState heightState = THeightLinkState::NotConnected;
  double replyAge = -1.0;
  // The same age in whole milliseconds (-1 before the first reply), for a
  // HAL watchdog that compares it with a limit in one servo period.
  std::int32_t zAgeMs = -1;
};

// Replies per second over about the last second, from a count sampled every
// cycle, so that the figure follows the link at the cycle's pace rather than
// once a second.
class TReplyRateWindow {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds Span{1};

  double Sample(Clock::time_point now, std::uint64_t count);
  void Reset() { samples_.clear(); }

 private:
  struct TSample {
    Clock::time_point at;
    std::uint64_t count;
  };
  std::deque<TSample> samples_;
};

class THaldenHalComponent {
 public:
  // The driver is made from `config` whenever `enable` is true.
  explicit THaldenHalComponent(THaldenDrvConfig config);
  ~THaldenHalComponent();  // closes both connections

  void Cycle(const THalInputs& in, THalOutputs& out);

  // How many move edges were refused because the target does not fit.
  std::uint64_t RefusedMoves() const { return refusedMoves_; }

 private:
  void SendEdges(const THalInputs& in);

  THaldenDrvConfig config_;
  std::unique_ptr<THaldenDrv> drv_;
  THalInputs previous_;  // pins start false, so a pin that is true at load sends its press
  std::array<bool, HalKeys.size()> pressSent_{};  // the controller got the key's press
  bool wasConnected_ = false;
  std::uint64_t refusedMoves_ = 0;
  TReplyRateWindow rate_;
};

// The `state` pin for a driver (null when disabled).
THalLinkState LinkStateOf(const THaldenDrv* drv);

}  // namespace halden::hal
