/*
 * Recognises packets by their header bytes, gives the framer rules for their lengths and files
 * complete command replies. The command rule and the filing share one classifier, so both judge a
 * packet by the same tests. That classifier depends on the current monitor header, which is
 * fetched afresh for each decision. The polling rule stands apart and needs no such state.
 */
#include "TChannelFraming.h"

#include "haldCmdDef.h"

namespace halden {

TCommandReply ClassifyCommandReply(std::span<const std::uint8_t> head, const TMonitorHead& monitorHead) {
  // The tests below read up to byte 15, so a shorter span is turned away before any field is read.
  if (head.size() < kCommandHeadSize) return TCommandReply::None;
  const std::uint8_t* h = head.data();
  const std::uint16_t length = ReadU16(h);
  const std::uint8_t kindByte = h[4];
  const std::uint8_t subKind = h[6];
  // A self-capacitance reply says what it is in its header; its value may be
  // anything, 514 included, so the header is tested before the version marker.
  const bool capSelf = length == 16 && kindByte == kind::Query && subKind == 3;
  if (capSelf) return TCommandReply::CapSelf;
  if (length == 16 && ReadU32(h + 8) == VersionReportMarker) return TCommandReply::Version;
  // The packet number is compared too: a frame filed with another number
  // would become the header that every later frame is matched against, and
  // no monitor frame would be filed again.
  if (ReadU32(h) == ReadU32(monitorHead.data()) && ReadU16(h + 4) == ReadU16(monitorHead.data() + 4) &&
      length == MonitorFrameSize)
    return TCommandReply::Monitor;
  if (length == CaliTableSize && kindByte == kind::Query && subKind == 1) return TCommandReply::CaliCap;
  if (length == CaliTableSize && kindByte == kind::Query && subKind == 2) return TCommandReply::CaliPos;
  if (length == LcdFrameSize && ReadU32(h + 8) == LcdParam1 && ReadU32(h + 12) == LcdParam2)
    return TCommandReply::Lcd;
  return TCommandReply::None;
}

TPacketFramer::TRule CommandFramerRule(std::function<TMonitorHead()> monitorHead) {
  // The rule yields the packet's own 16-bit length for a recognised head and 0 for any other. The
  // header is asked for on each call, so a changed monitor header applies from the next head on.
  return {kCommandHeadSize, [monitorHead = std::move(monitorHead)](std::span<const std::uint8_t> head) {
            return ClassifyCommandReply(head, monitorHead()) == TCommandReply::None
                       ? std::size_t{0}
                       : std::size_t{ReadU16(head.data())};
          }};
}

void FileCommandReply(TCommandReplySink& sink, std::span<const std::uint8_t> packet, std::uint64_t connection) {
  TReceiveBuffers& buffers = sink.Buffers();
  const std::uint8_t* p = packet.data();
  // Classified again with the header in force now, which may differ from the one used when the
  // packet was framed.
  switch (ClassifyCommandReply(packet, buffers.MonitorHeader())) {
    case TCommandReply::Version:
      sink.SetSvnversion(ReadI32(p + 12));
      break;
    case TCommandReply::Monitor:
      buffers.StoreMonitorFrame(p, connection);
      // Released only after the frame is stored, so that whoever waits on it finds the new frame
      // in place; the LCD case keeps the same order.
      buffers.MonitorFrameReady.Release();
      break;
    case TCommandReply::CaliCap:
      buffers.StoreCaliCapTable(p);
      break;
    case TCommandReply::CaliPos:
      buffers.StoreCaliPosTable(p);
      break;
    case TCommandReply::CapSelf:
      sink.SetCapSelf(ReadI32(p + 8));
      sink.SetCapRange(ReadI32(p + 12));
      break;
    case TCommandReply::Lcd:
      buffers.StoreLcdFrame(p);
      buffers.LcdFrameReady.Release();
      sink.LcdFiled();
      break;
    case TCommandReply::None:
      break;
  }
}

TPacketFramer::TRule PollingFramerRule() {
  return {kPollingHeadSize, [](std::span<const std::uint8_t> h) {
            const std::size_t length = ReadU16(h.data());
            // The first byte is tested by itself, besides the 16-bit length read from the same
            // place; a length above kPollingMaxPacket gives 0, like a foreign head.
            const bool registerHead = h[0] > kPollingHeadSize && h[4] == kind::Query && h[5] == 1 && h[6] == 0 &&
                                      h[7] == 0;
            return registerHead && length <= kPollingMaxPacket ? length : std::size_t{0};
          }};
}

}  // namespace halden
