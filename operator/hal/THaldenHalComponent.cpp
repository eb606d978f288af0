#include "THaldenHalComponent.h"

#include <chrono>
#include <cstdio>

namespace halden::hal {

THaldenHalComponent::THaldenHalComponent(THaldenDrvConfig config) : config_(std::move(config)) {}

THaldenHalComponent::~THaldenHalComponent() = default;

THalLinkState LinkStateOf(const THaldenDrv* drv) {
  if (!drv) return THalLinkState::Disabled;
  if (drv->IsConnected()) return THalLinkState::Connected;
  const bool unreachable = drv->CommandStatus().state == TLinkState::Unreachable ||
                           drv->PollingStatus().state == TLinkState::Unreachable;
  return unreachable ? THalLinkState::Unreachable : THalLinkState::Reconnecting;
}

void THaldenHalComponent::Cycle(const THalInputs& in, THalOutputs& out) {
  // Disabling destroys the driver, which closes both connections; enabling
  // makes a fresh one, as at load.
  if (!in.enable && drv_) {
    drv_.reset();
    pressSent_.fill(false);
  }
  if (in.enable && !drv_) drv_ = std::make_unique<THaldenDrv>(config_);

  const bool connected = drv_ && drv_->IsConnected();
  // A lost link drops `connected` and leaves the height as it was; a height
  // is only written while the link is up, and before `connected` rises.
  if (connected) out.zHeight = drv_->GetCurZ();
  if (wasConnected_ && !connected && drv_) ++out.errorCount;
  wasConnected_ = connected;
  out.connected = connected;
  out.state = LinkStateOf(drv_.get());
  out.registerRate = drv_ ? drv_->RegisterRefreshRate() : 0.0;
  const TLinkSnapshot snapshot = drv_ ? drv_->LinkSnapshot() : TLinkSnapshot{};
  out.heightState = snapshot.state;
  if (snapshot.lastReplyUnixMs == 0) {
    out.replyAge = -1.0;
  } else {
    const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    out.replyAge = static_cast<double>(nowMs - static_cast<std::int64_t>(snapshot.lastReplyUnixMs)) / 1000.0;
  }

  SendEdges(in);
  previous_ = in;
}

void THaldenHalComponent::SendEdges(const THalInputs& in) {
  // Edges while disabled are lost, as a key pressed on a controller that
  // is not connected is; so is the release of a press that was lost.
  if (!drv_) return;
  for (std::size_t i = 0; i < HalKeys.size(); ++i) {
    if (in.keys[i] == previous_.keys[i]) continue;
    if (in.keys[i]) {
      drv_->SendKeyCmd(HalKeys[i].code, 1);
      pressSent_[i] = true;
    } else if (pressSent_[i]) {
      drv_->SendKeyCmd(HalKeys[i].code, 0);
      pressSent_[i] = false;
    }
  }
  if (in.move && !previous_.move && !drv_->MoveTo(in.moveTo)) {
    ++refusedMoves_;
    std::fprintf(stderr, "halden: move to %g mm not sent: out of the controller's range\n", in.moveTo);
  }
}

}  // namespace halden::hal
