// The Modbus TCP request path without sockets: cutting a client's byte
// stream into frames, the input registers of a reading, and what to answer
// to each request. The server thread (TModbusServer) carries it out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "TPlantSource.h"

namespace halden::plant {

inline constexpr std::size_t kMbapBytes = 7;      // transaction, protocol, length, unit
inline constexpr std::size_t kMaxAduBytes = 260;  // MBAP + the longest PDU (253)
inline constexpr int kInputRegisterCount = 10;
inline constexpr int kMoveTargetAddress = 100;  // holding registers 100-101
inline constexpr std::uint16_t kLayoutVersion = 1;

// Input registers 0-9 for a reading, 32-bit values high word first.
std::array<std::uint16_t, kInputRegisterCount> InputRegisters(const TPlantReading& reading);

// One client's bytes, cut into whole frames (MBAP header and PDU). A frame
// whose header cannot be Modbus TCP (another protocol id, a length of 0, 1
// or more than a PDU holds) makes the stream unusable: nothing after it can
// be found again.
class TModbusFramer {
 public:
  static constexpr std::size_t kCapacity = 4 * kMaxAduBytes;

  // Where the next bytes go; at most FreeSpace() of them.
  std::span<std::uint8_t> FreeSpace();
  void Filled(std::size_t bytes);
  // The next whole frame, or nothing while it is incomplete or after Broken().
  std::optional<std::vector<std::uint8_t>> Next();
  // Why the stream cannot be used; empty while it can.
  const std::string& Broken() const { return broken_; }
  bool HoldsPartialFrame() const { return used_ > 0; }

 private:
  std::array<std::uint8_t, kCapacity> buffer_{};
  std::size_t used_ = 0;
  std::string broken_;
};

enum class TModbusAction {
  Library,    // libmodbus answers from the register map
  Exception,  // an exception response with `exception`
  Move,       // write 100-101: move to `targetUm`, then answer
  Close,      // a function code with the top bit set: no reply can name it
};

struct TModbusDecision {
  TModbusAction action = TModbusAction::Exception;
  std::uint8_t exception = 0;
  std::int32_t targetUm = 0;
};

// Exception codes used.
inline constexpr std::uint8_t kIllegalFunction = 0x01;
inline constexpr std::uint8_t kIllegalDataAddress = 0x02;
inline constexpr std::uint8_t kIllegalDataValue = 0x03;
inline constexpr std::uint8_t kGatewayTargetFailed = 0x0B;

// What to do with one whole frame (as Next() returns it). Reads of input
// (4) and holding (3) registers go to the library, which checks their range
// against the map; every write is refused unless writes are allowed, and
// then only function 16 on both move registers at once is taken.
TModbusDecision Decide(std::span<const std::uint8_t> frame, bool writesAllowed);

// The exception a move answer gets; 0 when it was sent.
std::uint8_t ExceptionForMove(TMoveResult result);

}  // namespace halden::plant
