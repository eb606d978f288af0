// What both command-channel harnesses check and send: a version report that
// marks a point in the stream, and the receive buffers, each of which must
// hold nothing or one whole reply of its own kind, never a mixture.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "TReceiveBuffers.h"
#include "fuzz_check.h"
#include "haldCmdDef.h"

namespace halden::fuzz {

template <std::size_t N>
bool AllZero(const std::array<std::uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

inline std::array<std::uint8_t, 16> VersionReport(std::int32_t version) {
  std::array<std::uint8_t, 16> report{};
  WriteU16(report.data(), static_cast<std::uint16_t>(report.size()));
  report[4] = kind::Query;
  report[5] = 1;
  WriteU32(report.data() + 8, VersionReportMarker);
  WriteU32(report.data() + 12, static_cast<std::uint32_t>(version));
  return report;
}

inline void CheckBuffers(const TReceiveBuffers& buffers) {
  const auto monitor = buffers.MonitorFrame();
  FUZZ_CHECK(
      ReadU32(monitor.data()) == MonitorFrameSize && ReadU16(monitor.data() + 4) == (kind::Monitor | 0x100),
      "monitor buffer header changed: %08x %04x", ReadU32(monitor.data()), ReadU16(monitor.data() + 4));
  const auto lcd = buffers.LcdFrame();
  FUZZ_CHECK(AllZero(lcd) || (ReadU16(lcd.data()) == LcdFrameSize && ReadU32(lcd.data() + 8) == LcdParam1 &&
                              ReadU32(lcd.data() + 12) == LcdParam2),
             "LCD buffer holds something that is not an LCD image");
  const auto cap = buffers.CaliCapTable();
  FUZZ_CHECK(AllZero(cap) || (ReadU16(cap.data()) == CaliTableSize && cap[4] == kind::Query && cap[6] == 1),
             "capacitance table buffer holds something else");
  const auto pos = buffers.CaliPosTable();
  FUZZ_CHECK(AllZero(pos) || (ReadU16(pos.data()) == CaliTableSize && pos[4] == kind::Query && pos[6] == 2),
             "position table buffer holds something else");
}


}  // namespace halden::fuzz
