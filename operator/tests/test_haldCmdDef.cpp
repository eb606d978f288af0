/*
 * Checks the exact bytes of the command packets meant for the controller, with no connection
 * opened. Builder results are either cut to their used size and compared with literal bytes, or
 * read back at fixed offsets through ReadU16 and ReadI32. The packets are little-endian: total
 * length at offset 0, packet number at 2, item length at 8, command id at 10, payload from 12.
 */
#include <gtest/gtest.h>

#include <vector>

#include "haldCmdDef.h"

using namespace halden;
using Bytes = std::vector<std::uint8_t>;

// The byte array has a fixed capacity, so only its first size bytes belong to the packet.
static Bytes ToBytes(const TPacket& p) { return Bytes(p.bytes.begin(), p.bytes.begin() + p.size); }

TEST(CommandPackets, MatchTheWireExamples) {
  struct Case {
    const char* name;
    TPacket packet;
    Bytes expected;
  } cases[] = {
      {"StopMonitor", MakeStopMonitor(), {0x0C, 0, 1, 0, 0, 0, 0, 0, 4, 0, 0x84, 0}},
      {"StartMonitor(10)", MakeStartMonitor(10), {0x10, 0, 1, 0, 0, 0, 0, 0, 8, 0, 0x83, 0, 0x0A, 0, 0, 0}},
      {"QueryLcd", MakeQueryLcd(),
       {0x14, 0, 0, 0, 1, 0, 0, 0, 0x0C, 0, 0x62, 0, 0, 0x0A, 0, 0, 0, 0x06, 0, 0}},
      {"Key 5 pressed", MakeKeyCmd(5, 1), {0x10, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0x94, 0, 5, 0, 1, 0}},
      {"QueryCaliCap", MakeQueryCaliCap(), {0x10, 0, 1, 0, 1, 0, 0, 0, 8, 0, 0x67, 0, 0, 0, 0, 0}},
      {"QueryCaliPos", MakeQueryCaliPos(), {0x10, 0, 1, 0, 1, 0, 0, 0, 8, 0, 0x68, 0, 0, 0, 0, 0}},
      {"QueryCapSelf", MakeQueryCapSelf(), {0x10, 0, 1, 0, 1, 0, 0, 0, 8, 0, 0x69, 0, 0, 0, 0, 0}},
      {"MoveTo(12.5)", *MakeMoveTo(12.5), {0x10, 0, 0, 0, 3, 0, 0, 0, 8, 0, 1, 0, 0xD4, 0x30, 0, 0}},
  };
  // MoveTo(12.5) carries 12500 um, which is 0x30D4, so its payload starts D4 30.
  for (const auto& c : cases) EXPECT_EQ(ToBytes(c.packet), c.expected) << c.name;
}

TEST(CommandPackets, RegisterQueryCarriesTheNineteenSpecifiers) {
  const Bytes bytes = ToBytes(MakeQueryRegs(1));
  // Twelve bytes up to the command id plus 19 specifiers of 4 bytes make 88, or 0x58.
  ASSERT_EQ(bytes.size(), 88u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 12), (Bytes{0x58, 0, 1, 0, 1, 0, 0, 0, 0x50, 0, 0x61, 0}));
  EXPECT_EQ(Bytes(bytes.begin() + 12, bytes.begin() + 20), (Bytes{0, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(Bytes(bytes.end() - 4, bytes.end()), (Bytes{0x01, 0x0B, 0, 0}));
  EXPECT_EQ(ReadU16(&MakeQueryRegs(32767).bytes[2]), 32767);
}

TEST(CommandPackets, MoveToRoundsHalvesToEvenAndRefusesOutOfRange) {
  // Dereferences the optional result, so it may be used only with targets that MakeMoveTo accepts.
  auto um = [](double mm) { return ReadI32(&MakeMoveTo(mm)->bytes[12]); };
  EXPECT_EQ(um(0.0), 0);
  EXPECT_EQ(um(-1.5), -1500);
  EXPECT_EQ(um(0.0005), 0);   // 0.5 um goes to the even neighbour
  EXPECT_EQ(um(0.0015), 2);   // 1.5 um likewise
  EXPECT_EQ(um(2147483.647), 2147483647);
  EXPECT_EQ(um(-2147483.648), -2147483647 - 1);
  EXPECT_FALSE(MakeMoveTo(2147483.648));
  EXPECT_FALSE(MakeMoveTo(-2147483.649));
  EXPECT_FALSE(MakeMoveTo(1e300));
  EXPECT_FALSE(MakeMoveTo(std::numeric_limits<double>::quiet_NaN()));
}

TEST(CommandPackets, ItemLengthIsClampedToTheItem) {
  struct Case {
    std::uint16_t itemLength;
    std::size_t packetSize;
  } cases[] = {{0, 12}, {3, 12}, {4, 12}, {8, 16}, {0xFFFF, sizeof(TPacket::bytes)}};
  // The item length counts from offset 8, so a packet is 8 bytes longer: 8 gives 16. Lengths below
  // 4 are raised to 4, and 0xFFFF is cut to what the buffer holds.
  for (const auto& c : cases) {
    TCmdItem item{};
    item.itemLength = c.itemLength;
    item.cmdId = 0x84;
    const TPacket p = BuildItemPacket(0, item);
    EXPECT_EQ(p.size, c.packetSize) << c.itemLength;
    EXPECT_EQ(ReadU16(&p.bytes[0]), c.packetSize) << c.itemLength;
    EXPECT_EQ(ReadU16(&p.bytes[8]), c.packetSize - 8) << c.itemLength;
    EXPECT_EQ(p.bytes[10], 0x84);
  }
}
