#include "TDriverPlantSource.h"

#include <cmath>

namespace halden::plant {

namespace {

std::uint64_t UnixMsNow() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

TPlantReading TDriverPlantSource::Read() const {
  const TLinkSnapshot snapshot = driver_.LinkSnapshot();
  TPlantReading reading;
  reading.state = static_cast<TPlantLinkState>(snapshot.state);
  reading.heightMm = snapshot.heightMm;
  reading.lastReplyUnixMs = snapshot.lastReplyUnixMs;
  reading.nowUnixMs = UnixMsNow();
  // The steady clock's moment as wall-clock time, for readers elsewhere.
  const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - snapshot.since);
  reading.sinceUnixMs = snapshot.since == std::chrono::steady_clock::time_point{}
                            ? 0
                            : reading.nowUnixMs - static_cast<std::uint64_t>(std::max<std::int64_t>(0, age.count()));
  reading.refreshRate = driver_.RegisterRefreshRate();
  if (const auto vision = driver_.VisionStatus()) reading.visionClients = vision->clients;
  const std::uint64_t connections = driver_.CommandConnection();
  reading.reconnects = connections > 1 ? connections - 1 : 0;
  return reading;
}

TMoveAnswer TDriverPlantSource::Move(double mm) {
  if (!limits_.Allows(mm)) return {TMoveResult::Refused, "outside the move bounds " + limits_.Describe()};
  // The controller takes whole micrometres in a signed 32-bit field.
  if (std::abs(mm) * 1000.0 >= 2147483647.0) return {TMoveResult::Refused, "beyond the controller's range"};
  // MoveTo says whether a live connection took the packet; the first check
  // keeps a move from being called sent while no connection stands at all.
  if (!driver_.IsCommandConnected() || !driver_.MoveTo(mm)) return {TMoveResult::NotConnected, "the controller is not connected"};
  return {TMoveResult::Sent, {}};
}

}  // namespace halden::plant
