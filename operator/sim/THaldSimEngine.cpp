/*
 * Answers queries from the model's state at the current engine time and passes keys and moves to
 * that same model. Monitor frames and version reports are paced per connection through state_: a
 * handler notes when the next one is due, NextTick reports that time, and OnTick sends what has
 * come due. The public getters take the lock themselves, while the overrides rely on their caller
 * holding it.
 */
#include "THaldSimEngine.h"

#include <algorithm>

namespace halden::sim {
namespace {

// How many frame lengths a monitor may lag before the backlog is dropped rather than sent in a
// burst.
constexpr int kMaxFramesBehind = 8;

}  // namespace

// The base takes the seed before options is moved from. The model reads options_, which must stay
// declared ahead of model_ so that it is built first.
THaldSimEngine::THaldSimEngine(THaldSimEngineOptions options, TSimFaults faults)
    : TControllerEngine(faults, options.seed),
      options_(std::move(options)),
      model_(options_.speedMmPerS, options_.seed) {}

double THaldSimEngine::ZMm() const {
  auto lock = Lock();
  return model_.ZUm(NowMs()) / 1000.0;
}

std::array<std::uint8_t, kLcdBytes> THaldSimEngine::Lcd() const {
  auto lock = Lock();
  return model_.RenderLcd(NowMs());
}

std::int32_t THaldSimEngine::RegisterValue(std::uint32_t specifier) { return model_.Register(specifier, NowMs()); }

void THaldSimEngine::OnDisplayQuery(TConn& c, const TControllerRequest&) {
  Reply(c, MakeLcdReply(model_.RenderLcd(NowMs())));
}

void THaldSimEngine::OnTableQuery(TConn& c, const TControllerRequest&, std::uint8_t table) {
  Reply(c, MakeTableReply(table, table == 1 ? model_.CapTable() : model_.PosTable()));
}

void THaldSimEngine::OnCapSelfQuery(TConn& c, const TControllerRequest&) {
  Reply(c, MakeCapSelfReply(THaldSimModel::kCapSelf, model_.CapRange()));
}

void THaldSimEngine::OnStartMonitor(TConn& c, int periodMs) {
  TMonitor& m = state_[c.id];
  m.on = true;
  m.periodMs = periodMs;
  // The first sample lies one period ahead, so the first full frame is due MonitorSamples periods
  // after the start.
  m.nextSampleMs = NowMs() + periodMs;
}

void THaldSimEngine::OnStopMonitor(TConn& c) { state_[c.id].on = false; }

void THaldSimEngine::OnKey(TConn&, int key, int event) {
  model_.Key(key, event, NowMs());
  // Releases are reported as well, although the model acts only on presses.
  if (options_.onCommand) options_.onCommand({TSimCommand::Kind::Key, key, event, 0});
}

void THaldSimEngine::OnMoveTo(TConn&, std::int32_t targetUm) {
  model_.MoveTo(targetUm, NowMs());
  if (options_.onCommand) options_.onCommand({TSimCommand::Kind::MoveTo, 0, 0, targetUm});
}

// A controller greets with its version report: input that a fresh
// connection finds waiting and must cope with.
void THaldSimEngine::OnAccepted(TConn& c) {
  TMonitor& m = state_[c.id];
  if (options_.versionReportPeriodMs <= 0) return;
  Send(c, MakeVersionReport(THaldSimModel::kVersion));
  m.nextVersion = TSimClock::now() + std::chrono::milliseconds(options_.versionReportPeriodMs);
}

void THaldSimEngine::OnTick(TConn& c, TSimClock::time_point now) {
  TMonitor& m = state_[c.id];
  Monitor(c, m);
  VersionReport(c, m, now);
}

void THaldSimEngine::Monitor(TConn& c, TMonitor& m) {
  if (!m.on) return;
  const std::int64_t now = NowMs();
  // Time from the first to the last sample of a frame. Ten samples at 2 ms would span 18 ms, and
  // the next frame would begin 20 ms after this one. The period must be positive, or the loop
  // below would not advance.
  const std::int64_t span = static_cast<std::int64_t>(MonitorSamples - 1) * m.periodMs;
  // Restarting at now - span leaves exactly one frame due, ending at the present moment.
  if (now - m.nextSampleMs > kMaxFramesBehind * (span + m.periodMs)) m.nextSampleMs = now - span;  // was stalled
  while (m.nextSampleMs + span <= now) {
    std::array<std::int32_t, MonitorSamples> times{}, caps{};
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < MonitorSamples; ++i) {
      const std::int64_t t = m.nextSampleMs + static_cast<std::int64_t>(i) * m.periodMs;
      times[i] = static_cast<std::int32_t>(t);
      // The height is worked out for the sample's own time, not for now; samples from before the
      // latest move read that move's starting height.
      caps[i] = model_.NoisyCapacitanceAt(model_.ZUm(t));
      sum += caps[i];
    }
    const auto mean = static_cast<std::int32_t>(sum / static_cast<std::int64_t>(MonitorSamples));
    // The first argument is the deviation from the target. Capacitance falls with height, so,
    // noise aside, a positive value means the axis is below its target.
    auto frame = MakeMonitorFrame(mean - THaldSimModel::CapacitanceAt(model_.TargetUm()), times, caps);
    WriteU32(frame.data() + 8, static_cast<std::uint32_t>(m.periodMs));
    Reply(c, std::move(frame));
    ++MutableStats().monitorFramesSent;
    m.nextSampleMs += span + m.periodMs;
  }
}

void THaldSimEngine::VersionReport(TConn& c, TMonitor& m, TSimClock::time_point now) {
  if (options_.versionReportPeriodMs <= 0 || Info(c).role != TSimRole::Command) return;
  if (now < m.nextVersion) return;
  Reply(c, MakeVersionReport(THaldSimModel::kVersion));
  // Counted from now rather than from the missed due time, so a stall leads to one late report and
  // not a series.
  m.nextVersion = TSimClock::now() + std::chrono::milliseconds(options_.versionReportPeriodMs);
}

// The conditions here must match those in VersionReport and Monitor; a time reported for something
// OnTick does not send would stay due and keep waking the caller.
TSimClock::time_point THaldSimEngine::NextTick(const TConn& c) const {
  auto next = TSimClock::time_point::max();
  const auto it = state_.find(c.id);
  if (it == state_.end()) return next;
  const TMonitor& m = it->second;
  if (options_.versionReportPeriodMs > 0 && Info(c).role == TSimRole::Command) next = m.nextVersion;
  if (m.on) {
    const std::int64_t dueMs = m.nextSampleMs + static_cast<std::int64_t>(MonitorSamples - 1) * m.periodMs;
    // Sample times are milliseconds since Start(), and a frame is due when its last sample is.
    next = std::min(next, Start() + std::chrono::milliseconds(dueMs));
  }
  return next;
}

}  // namespace halden::sim
