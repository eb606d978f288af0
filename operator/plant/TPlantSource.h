// What the plant services (MQTT, Modbus TCP) see of the operator program:
// one reading of the link and the height, and a move. They never hold the
// driver itself, so that nothing they do can wait on the controller link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace halden::plant {

enum class TPlantLinkState : std::int32_t { Live = 0, NoReply = 1, NotConnected = 2 };

// "live", "no-reply", "not-connected".
const char* LinkStateName(TPlantLinkState state);

struct TPlantReading {
  TPlantLinkState state = TPlantLinkState::NotConnected;
  float heightMm = 0.0f;              // the height the shared block holds
  std::uint64_t lastReplyUnixMs = 0;  // last whole register reply; 0 = none yet
  std::uint64_t sinceUnixMs = 0;      // when `state` began
  std::uint64_t nowUnixMs = 0;        // when the reading was taken
  double refreshRate = 0;             // register replies per second
  std::size_t visionClients = 0;
  std::uint64_t reconnects = 0;  // new command connections after the first
};

enum class TMoveResult { Sent, NotConnected, Refused };

struct TMoveAnswer {
  TMoveResult result = TMoveResult::Refused;
  std::string reason;  // why it was not sent; empty when sent
};

// Called from the services' own threads, several at once.
class TPlantSource {
 public:
  virtual ~TPlantSource() = default;
  virtual TPlantReading Read() const = 0;
  // Checks the target against the move bounds and hands it to the controller.
  virtual TMoveAnswer Move(double mm) = 0;
};

}  // namespace halden::plant
