/*
 * Turns link states, readings and move answers into JSON text, and the text of a move command into
 * a TMoveCommand. The functions keep no state between calls. A command's id passes from
 * ParseMoveCommand() to ResultPayload(), so the sender can match the answer to its command.
 */
#include "TMqttPayloads.h"

#include <charconv>
#include <cmath>

namespace halden::plant {

std::string LinkPayload(TPlantLinkState state, std::uint64_t sinceUnixMs) {
  return nlohmann::json{{"state", LinkStateName(state)}, {"since", sinceUnixMs}}.dump();
}

std::string HeightPayload(float heightMm, std::uint64_t replyUnixMs) {
  // The float the shared block holds, written with the digits it has (no 0.1 as 0.100000001).
  char digits[32];
  // Widened directly, 0.1f would print as 0.10000000149011612; its shortest digits "0.1", read
  // back as a double, print as 0.1.
  const auto end = std::to_chars(digits, digits + sizeof digits, heightMm).ptr;
  double mm = 0;
  std::from_chars(digits, end, mm);
  return nlohmann::json{{"z", mm}, {"t", replyUnixMs}}.dump();
}

std::string StatsPayload(const TPlantReading& reading) {
  // Rounded to one decimal: 49.96 becomes 499.6, then 500, then 50.0.
  return nlohmann::json{{"refreshRate", std::round(reading.refreshRate * 10) / 10},
                        {"visionClients", reading.visionClients},
                        {"reconnects", reading.reconnects},
                        {"link", LinkStateName(reading.state)}}
      .dump();
}

TMoveCommand ParseMoveCommand(const std::string& payload) {
  TMoveCommand command;
  // With exceptions off, malformed text yields a discarded value instead of a throw.
  const nlohmann::json message = nlohmann::json::parse(payload, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    command.error = "not a JSON object";
    return command;
  }
  // Taken before z is checked so that a rejected command keeps its id: {"z":"12","id":7} fails,
  // but with id 7.
  if (message.contains("id")) command.id = message["id"];
  if (!message.contains("z") || !message["z"].is_number()) {
    command.error = "\"z\" must be a number of millimetres";
    return command;
  }
  const double z = message["z"].get<double>();
  if (!std::isfinite(z)) {
    command.error = "\"z\" must be finite";
    return command;
  }
  command.zMm = z;
  return command;
}

std::string ResultPayload(const nlohmann::json& id, const TMoveAnswer& answer) {
  const char* result = answer.result == TMoveResult::Sent           ? "sent"
                       : answer.result == TMoveResult::NotConnected ? "not-connected"
                                                                    : "refused";
  nlohmann::json reply{{"id", id}, {"result", result}};
  reply["reason"] = answer.reason.empty() ? nlohmann::json(nullptr) : nlohmann::json(answer.reason);
  return reply.dump();
}

}  // namespace halden::plant
