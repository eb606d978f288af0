// What the operator program shows about each channel to the controller.
// Every reader (status bar, headless log, vision server) gets these from
// atomics: reading never waits on a connection attempt.
#pragma once

#include <chrono>
#include <string>

namespace halden {

// Connected: for the command channel, the connection is up; for the polling
// channel, register replies keep arriving (none missing for 1 s).
// Reconnecting: the link was lost (or never made) less than
// kUnreachableAfter ago and attempts go on.
// Unreachable: no success for kUnreachableAfter, or the address is a name that
// does not resolve (at once). Attempts go on in both non-connected states.
enum class TLinkState { Connected, Reconnecting, Unreachable };

struct TChannelStatus {
  TLinkState state = TLinkState::Reconnecting;
  std::chrono::steady_clock::time_point since{};  // when this state began
  std::string detail;  // why it is not Connected, e.g. "no reply for 1 s"; empty when Connected

  bool operator==(const TChannelStatus&) const = default;
};

// How long a channel tries before it calls the controller unreachable.
inline constexpr std::chrono::seconds kUnreachableAfter{3};

}  // namespace halden
