// What the tests of the vision port on a real driver share: the driver's
// configuration on loopback and one request with its reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "THaldenDrvConfig.h"
#include "loopback_client.h"
#include "shared_block_reader.h"

namespace halden::test {

// A driver for the controller on 127.0.0.1:controllerPort, its vision port
// on an ephemeral port of 127.0.0.1 and a shared block of its own.
inline THaldenDrvConfig VisionDriverConfig(std::uint16_t controllerPort, const std::string& blockPrefix) {
  THaldenDrvConfig config;
  config.tcpHost = "127.0.0.1";
  config.tcpPort = controllerPort;
  config.visionListenAddr = "127.0.0.1";
  config.visionPort = 0;
  config.shmName = UniqueBlockName(blockPrefix);
  return config;
}

// One vision request and the reply to it, parsed; null when none came.
inline nlohmann::json VisionExchange(TLoopbackClient& client, const nlohmann::json& request,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  if (!client.Send(request.dump() + "#Height")) return nullptr;
  const auto line = client.ReadLine(limit);
  if (!line || line->size() < 2) return nullptr;
  return nlohmann::json::parse(line->substr(0, line->size() - 2), nullptr, false);
}

}  // namespace halden::test
