/*
 * Builds the command packets sent to the controller: an 8-byte packet head, then one item with a
 * 4-byte head and its parameters. Some builders fill a TCmdItem and pass it through
 * BuildItemPacket, which derives the lengths; the others write fixed lengths and offsets straight
 * into the buffer. In both, the packet length is the item length plus 8.
 */
#include "haldCmdDef.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace halden {
namespace {

constexpr std::size_t kItemHeadSize = 4;  // length, command, reserved

// The length includes the item's own head, so 8 means one 4-byte parameter, left zero unless the
// caller fills it.
TCmdItem MakeItem(std::uint8_t cmdId, std::uint16_t itemLength) {
  TCmdItem item{};
  item.itemLength = itemLength;
  item.cmdId = cmdId;
  return item;
}

// Header fields written straight into the zeroed packet buffer.
void PutHead(TPacket& p, std::uint16_t length, std::uint16_t packNum, std::uint8_t kind) {
  WriteU16(&p.bytes[0], length);
  WriteU16(&p.bytes[2], packNum);
  p.bytes[4] = kind;
  p.size = length;
}

void PutItemHead(TPacket& p, std::uint16_t itemLength, std::uint8_t cmdId) {
  WriteU16(&p.bytes[8], itemLength);
  p.bytes[10] = cmdId;
}

}  // namespace

TPacket BuildItemPacket(std::uint8_t kind, const TCmdItem& item) {
  TPacket p;
  // Sets packet number 1; length and kind are placeholders, overwritten below once the item's
  // length is settled.
  PutHead(p, 8, 1, 0);
  // An item is at least its own 4-byte head; a shorter length would leave
  // a negative parameter count.
  std::size_t itemLength = std::clamp<std::size_t>(item.itemLength, kItemHeadSize, sizeof(TCmdItem));
  // The item must also fit behind the packet head, or the copy below would run past the buffer.
  itemLength = std::min(itemLength, p.bytes.size() - 8);
  WriteU16(&p.bytes[8], static_cast<std::uint16_t>(itemLength));
  p.bytes[10] = item.cmdId;
  p.bytes[11] = item.reserved;
  // An item length of 8 copies 4 parameter bytes and makes a packet of 16.
  std::memcpy(&p.bytes[12], item.params, itemLength - 4);
  p.size = 8 + itemLength;
  WriteU16(&p.bytes[0], static_cast<std::uint16_t>(p.size));
  p.bytes[4] = kind;
  return p;
}

TPacket MakeStartMonitor(std::int32_t periodMs) {
  TCmdItem item = MakeItem(cmd::StartMonitor, 8);
  WriteU32(item.params, static_cast<std::uint32_t>(periodMs));
  return BuildItemPacket(kind::Control, item);
}

TPacket MakeStopMonitor() { return BuildItemPacket(kind::Control, MakeItem(cmd::StopMonitor, 4)); }
TPacket MakeQueryCaliCap() { return BuildItemPacket(kind::Query, MakeItem(cmd::QueryCaliCap, 8)); }
TPacket MakeQueryCaliPos() { return BuildItemPacket(kind::Query, MakeItem(cmd::QueryCaliPos, 8)); }
TPacket MakeQueryCapSelf() { return BuildItemPacket(kind::Query, MakeItem(cmd::QueryCapSelf, 8)); }

TPacket MakeQueryLcd() {
  TPacket p;
  PutHead(p, 20, 0, kind::Query);
  PutItemHead(p, 12, cmd::QueryLcd);
  WriteU32(&p.bytes[12], LcdParam1);
  WriteU32(&p.bytes[16], LcdParam2);
  return p;
}

TPacket MakeKeyCmd(int key, int event) {
  TPacket p;
  PutHead(p, 16, 0, kind::Control);
  PutItemHead(p, 8, cmd::Key);
  WriteU16(&p.bytes[12], static_cast<std::uint16_t>(key));
  WriteU16(&p.bytes[14], static_cast<std::uint16_t>(event));
  return p;
}

std::optional<TPacket> MakeMoveTo(double zPosMm) {
  // Nearest integer with halves to even, as the controller's firmware expects.
  const double um = std::nearbyint(zPosMm * 1000.0);
  // Written so that NaN, for which both comparisons are false, is refused too. The check must
  // precede the cast, which is undefined for a value outside the range.
  if (!(um >= std::numeric_limits<std::int32_t>::min() && um <= std::numeric_limits<std::int32_t>::max()))
    return std::nullopt;  // out of range or NaN: nothing is sent
  TPacket p;
  PutHead(p, 16, 0, kind::Motion);
  PutItemHead(p, 8, cmd::MoveTo);
  // Whole micrometres: 12.345 mm is sent as 12345. A negative target keeps its two's complement
  // bits through the unsigned cast.
  WriteU32(&p.bytes[12], static_cast<std::uint32_t>(static_cast<std::int32_t>(um)));
  return p;
}

TPacket MakeQueryRegs(std::uint16_t packNum) {
  TPacket p;
  PutHead(p, 88, packNum, kind::Query);
  // 80 bytes are the 4-byte head and 19 entries of 4 bytes, so both lengths must change together
  // with PolledRegisters.
  PutItemHead(p, 80, cmd::QueryRegs);
  for (std::size_t i = 0; i < PolledRegisters.size(); ++i) WriteU32(&p.bytes[12 + 4 * i], PolledRegisters[i]);
  return p;
}

}  // namespace halden
