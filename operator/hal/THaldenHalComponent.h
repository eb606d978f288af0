// THaldenHalComponent: what the LinuxCNC component does with its pins, kept
// apart from HAL itself so that it can be exercised without a HAL session.
// Each cycle takes the input pins' values, acts on their edges through the
// driver and fills in the output pins' values.
#pragma once

#include <array>
#include <cstdint>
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
};

// The `state` pin for a driver (null when disabled).
THalLinkState LinkStateOf(const THaldenDrv* drv);

}  // namespace halden::hal
