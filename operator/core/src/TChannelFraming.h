// What each channel to the controller takes from its stream: the rule its
// framer cuts by, and for the command channel which reply a packet is and
// where it is filed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

#include "TCommandReplySink.h"
#include "TPacketFramer.h"

namespace halden {

enum class TCommandReply { None, Version, Monitor, CaliCap, CaliPos, CapSelf, Lcd };

// The first six bytes a monitor frame must match (see TReceiveBuffers::MonitorHeader).
using TMonitorHead = std::array<std::uint8_t, 6>;

// Which reply a packet is, decided from its first 16 bytes. Every length
// accepted is the exact size of the reply's target, so a length from the
// wire never reaches past a buffer.
TCommandReply ClassifyCommandReply(std::span<const std::uint8_t> head, const TMonitorHead& monitorHead);
inline constexpr std::size_t kCommandHeadSize = 16;

// The command channel's framer rule; the monitor head is read at each packet.
TPacketFramer::TRule CommandFramerRule(std::function<TMonitorHead()> monitorHead);
// Files a whole packet of a known kind into the sink.
void FileCommandReply(TCommandReplySink& sink, std::span<const std::uint8_t> packet, std::uint64_t connection);

// The polling channel's: a register reply head (kind 1 with the reply flag,
// sub-kind 0) and a length up to kPollingMaxPacket; other lengths than a
// register reply's are taken and ignored.
inline constexpr std::size_t kPollingHeadSize = 8;
inline constexpr std::size_t kPollingMaxPacket = 2048;
TPacketFramer::TRule PollingFramerRule();

}  // namespace halden
