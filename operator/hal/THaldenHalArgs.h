// Load-time arguments of the halden HAL component.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "haldCmdDef.h"

namespace halden::hal {

struct THalArgs {
  std::string host = DefaultTcpHost;
  std::uint16_t port = DefaultTcpPort;
  std::string name = "halden";           // component name and pin prefix
  std::chrono::milliseconds period{10};  // how often the pins are read and written
  // Tell HAL "ready" only once the link is up; give up after this long.
  std::optional<std::chrono::seconds> waitConnected;
  bool help = false;
};

// Nullopt (with the reason in `error`) for arguments it cannot use.
std::optional<THalArgs> ParseHalArgs(const std::vector<std::string>& args, std::string& error);

extern const char* const HalUsage;

}  // namespace halden::hal
