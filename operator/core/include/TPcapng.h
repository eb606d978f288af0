// TPcapng: the few blocks of a pcapng capture file that a recording of the
// controller link needs (section header, one raw-IPv4 interface, enhanced
// packet blocks), and the IPv4/TCP packets that carry the recorded bytes so
// that capture tools follow them as TCP streams. Also reads such a file back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halden::pcapng {

// Link type of the one interface: packets begin with their IPv4 header.
inline constexpr std::uint16_t kLinkTypeRaw = 101;
inline constexpr std::uint16_t kLinkTypeIPv4 = 228;
inline constexpr std::uint16_t kLinkTypeEthernet = 1;
inline constexpr std::uint16_t kLinkTypeNull = 0;        // BSD loopback
inline constexpr std::uint16_t kLinkTypeLinuxSll = 113;  // dumpcap -i any
inline constexpr std::uint16_t kLinkTypeLinuxSll2 = 276;

namespace tcp {
inline constexpr std::uint8_t Fin = 0x01, Syn = 0x02, Psh = 0x08, Ack = 0x10;
}
// One IPv4 packet carries at most this much TCP payload.
inline constexpr std::size_t kMaxSegment = 65535 - 40;

// The section header block and the interface description block: what a
// file starts with. A non-empty interface name goes in the interface's
// if_name option.
void AppendFileHeader(std::vector<std::uint8_t>& out, std::string_view application,
                      std::string_view interfaceName = {});
// One enhanced packet block holding `packet` whole, stamped with `time`
// (microseconds since 1970, the format's default resolution).
void AppendPacket(std::vector<std::uint8_t>& out, std::chrono::system_clock::time_point time,
                  std::span<const std::uint8_t> packet);

struct TSegment {
  std::uint32_t srcAddr = 0, dstAddr = 0;  // host byte order
  std::uint16_t srcPort = 0, dstPort = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
};
// An IPv4/TCP packet with correct checksums; payload at most kMaxSegment.
void AppendIPv4Tcp(std::vector<std::uint8_t>& out, const TSegment& segment, std::uint16_t ipId,
                   std::span<const std::uint8_t> payload);

// A packet read back: its time and, when it is IPv4/TCP, the segment and payload.
struct TReadPacket {
  std::int64_t timeUs = 0;  // microseconds since 1970, whatever unit the interface stamps in
  bool isTcp = false;
  TSegment segment;
  std::vector<std::uint8_t> payload;
  std::uint64_t payloadAt = 0;  // where the payload starts in the file (or the bytes parsed)
};
// Reads a little-endian pcapng file, or a classic pcap file, of raw IPv4,
// Ethernet, loopback or Linux "any" interfaces; a last block cut short (a
// writer that was killed) ends the file. Nullopt, with the reason in error,
// when it is no such file or a block is damaged.
std::optional<std::vector<TReadPacket>> ReadFile(const std::string& path, std::string& error);
// The same for a file's bytes; `name` starts the reasons.
std::optional<std::vector<TReadPacket>> Parse(std::span<const std::uint8_t> data, const std::string& name,
                                              std::string& error);
// The same one packet at a time, in file order, without holding them all;
// false, with the reason in error, where the others give nullopt.
using TPacketVisitor = std::function<void(TReadPacket&&)>;
bool ForEachPacketInFile(const std::string& path, std::string& error, const TPacketVisitor& each);
bool ForEachPacket(std::span<const std::uint8_t> data, const std::string& name, std::string& error,
                   const TPacketVisitor& each);

}  // namespace halden::pcapng
