// Packet layouts of the height controller's TCP protocol (port 10070).
// Every field is little-endian; a packet is delimited only by the u16 length
// at its start, which counts the whole packet, header included.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace halden {

inline const std::string DefaultTcpHost = "10.1.1.188";
inline constexpr std::uint16_t DefaultTcpPort = 10070;

#pragma pack(push, 1)
struct TPacketHead {
  std::uint16_t length;   // whole packet, header included
  std::uint16_t packNum;  // 1 from the item builder, 0 in fixed packets
  std::uint8_t kind;      // sent: 0 monitor/key, 1 query, 3 motion; received: 1 answer, 10 monitor frame
  std::uint8_t replyFlag;
  std::uint8_t subKind;   // replies to table queries: 1 cap table, 2 pos table, 3 self-capacitance
  std::uint8_t reserved;
};

struct TCmdItem {
  std::uint16_t itemLength;  // these four bytes included
  std::uint8_t cmdId;
  std::uint8_t reserved;
  std::uint8_t params[124];
};
#pragma pack(pop)
static_assert(sizeof(TPacketHead) == 8);

namespace cmd {
inline constexpr std::uint8_t StartMonitor = 0x83;
inline constexpr std::uint8_t StopMonitor = 0x84;
inline constexpr std::uint8_t QueryCaliCap = 0x67;
inline constexpr std::uint8_t QueryCaliPos = 0x68;
inline constexpr std::uint8_t QueryCapSelf = 0x69;
inline constexpr std::uint8_t QueryLcd = 0x62;
inline constexpr std::uint8_t Key = 0x94;
inline constexpr std::uint8_t MoveTo = 0x01;
inline constexpr std::uint8_t QueryRegs = 0x61;
}  // namespace cmd

namespace kind {
inline constexpr std::uint8_t Control = 0;
inline constexpr std::uint8_t Query = 1;
inline constexpr std::uint8_t Motion = 3;
inline constexpr std::uint8_t Monitor = 10;
}  // namespace kind

// Sizes of the replies the program recognises.
inline constexpr std::size_t MonitorFrameSize = 1552;
inline constexpr std::size_t LcdFrameSize = 1552;
inline constexpr std::size_t CaliTableSize = 2056;
inline constexpr std::size_t CaliTableEntries = 512;
inline constexpr std::size_t RegReplySize = 160;
inline constexpr std::size_t RegisterCount = 64;
inline constexpr std::size_t HeightRegister = 1;  // Z in micrometres
inline constexpr std::uint32_t VersionReportMarker = 514;  // u32 at offset 8 of a version report
inline constexpr std::uint32_t LcdParam1 = 2560;            // 0x0A00
inline constexpr std::uint32_t LcdParam2 = 1536;            // 0x0600

// Monitor frame: 192 sample times (ms) at 16, 192 capacitance samples at 784.
inline constexpr std::size_t MonitorSamples = 192;
inline constexpr std::size_t MonitorDiffOffset = 12;
inline constexpr std::size_t MonitorTimeOffset = 16;
inline constexpr std::size_t MonitorCapOffset = 784;

// LCD image: 192 columns x 64 rows, 8 pages of 192 bytes from offset 16;
// bit k of byte 16 + 192*p + c is the pixel at column c, row 8*p + k.
inline constexpr int LcdWidth = 192;
inline constexpr int LcdHeight = 64;
inline constexpr std::size_t LcdPixelOffset = 16;

inline constexpr std::array<std::uint32_t, 19> PolledRegisters = {
    0, 1, 2, 3, 4, 5, 6, 11, 12, 16, 0x0202, 0x020A, 0x0217, 0x0209, 15, 13, 9, 14, 0x0B01};

// A packet ready to send: the bytes and their count.
struct TPacket {
  std::array<std::uint8_t, 128> bytes{};
  std::size_t size = 0;
  std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};

// The item builder: header (length 8, packet number 1) plus one item. An item
// length below 4 (the item's own head) is taken as 4; one beyond the item
// as the item's size.
TPacket BuildItemPacket(std::uint8_t kind, const TCmdItem& item);

TPacket MakeStartMonitor(std::int32_t periodMs);
TPacket MakeStopMonitor();
TPacket MakeQueryCaliCap();
TPacket MakeQueryCaliPos();
TPacket MakeQueryCapSelf();
TPacket MakeQueryLcd();
TPacket MakeKeyCmd(int key, int event);
// Nullopt when the target in micrometres does not fit the signed 32-bit field.
std::optional<TPacket> MakeMoveTo(double zPosMm);
TPacket MakeQueryRegs(std::uint16_t packNum);

// Little-endian field access on raw buffers; callers check the bounds.
inline std::uint16_t ReadU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t ReadU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::int32_t ReadI32(const std::uint8_t* p) { return static_cast<std::int32_t>(ReadU32(p)); }
inline void WriteU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void WriteU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace halden
