#include "THaldenHalComponent.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

namespace halden::hal {

namespace {

// Milliseconds since a reply stamped in Unix milliseconds; -1 for none.
std::int32_t ReplyAgeMs(std::uint64_t lastReplyUnixMs) {
  if (lastReplyUnixMs == 0) return -1;
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // A clock set back leaves a reply "from the future": age 0, not negative.
  const auto age = std::max<std::int64_t>(0, nowMs - static_cast<std::int64_t>(lastReplyUnixMs));
  return static_cast<std::int32_t>(std::min<std::int64_t>(age, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

THaldenHalComponent::THaldenHalComponent(THaldenDrvConfig config) : config_(std::move(config)) {}

THaldenHalComponent::~THaldenHalComponent() = default;

double TReplyRateWindow::Sample(Clock::time_point now, std::uint64_t count) {
  samples_.push_back({now, count});
  // The oldest sample kept is the last one at least a span old.
  while (samples_.size() > 2 && now - samples_[1].at >= Span) samples_.pop_front();
  const TSample& oldest = samples_.front();
  const double seconds = std::chrono::duration<double>(now - oldest.at).count();
  if (seconds <= 0.0 || count < oldest.count) return 0.0;
  return static_cast<double>(count - oldest.count) / seconds;
}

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
  // No rate without a link: a window carried over a loss would count the
  // replies from before it.
  if (connected) {
    out.registerRate = rate_.Sample(TReplyRateWindow::Clock::now(), drv_->RegistersUpdateCount());
  } else {
    rate_.Reset();
    out.registerRate = 0.0;
  }
  const TLinkSnapshot snapshot = drv_ ? drv_->LinkSnapshot() : TLinkSnapshot{};
  out.heightState = snapshot.state;
  out.zAgeMs = ReplyAgeMs(snapshot.lastReplyUnixMs);
  out.replyAge = out.zAgeMs < 0 ? -1.0 : out.zAgeMs / 1000.0;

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
