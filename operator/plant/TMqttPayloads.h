// The MQTT topics' payloads (UTF-8 JSON) and the move command's reading.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "TPlantSource.h"

namespace halden::plant {

// {"state":"live","since":<unix ms>}
std::string LinkPayload(TPlantLinkState state, std::uint64_t sinceUnixMs);
// {"z":<mm>,"t":<unix ms of the reply>}
std::string HeightPayload(float heightMm, std::uint64_t replyUnixMs);
// {"refreshRate":..,"visionClients":..,"reconnects":..,"link":..}
std::string StatsPayload(const TPlantReading& reading);

struct TMoveCommand {
  nlohmann::json id;          // echoed as given; null when absent or unreadable
  std::optional<double> zMm;  // set when the command can be carried out
  std::string error;          // why not, when zMm is unset
};

// {"z":<mm>,"id":<any>}: z a finite number, nothing else required.
TMoveCommand ParseMoveCommand(const std::string& payload);
// {"id":..,"result":"sent"|"not-connected"|"refused","reason":..}
std::string ResultPayload(const nlohmann::json& id, const TMoveAnswer& answer);

}  // namespace halden::plant
