// What every outside reader of the height (the shared State block, the
// LinuxCNC component, MQTT, Modbus) is told about the link in one value:
// whether the height is current, the height itself and when the controller
// last gave a whole register reply.
#pragma once

#include <chrono>
#include <cstdint>

namespace halden {

// Live: register replies keep arriving. NoReply: the polling connection is
// up (or being made again after a silence) but no whole reply came for 1 s
// or more. NotConnected: no polling connection.
enum class THeightLinkState : std::int32_t { Live = 0, NoReply = 1, NotConnected = 2 };

struct TLinkSnapshot {
  THeightLinkState state = THeightLinkState::NotConnected;
  float heightMm = 0.0f;                 // the value HaldParams holds
  std::uint64_t lastReplyUnixMs = 0;     // last whole register reply, ms since the Unix epoch; 0 = none yet
  std::chrono::steady_clock::time_point since{};  // when `state` began

  bool operator==(const TLinkSnapshot&) const = default;
};

}  // namespace halden
