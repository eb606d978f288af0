/*
 * Checks the CRC-16 routine against the standard Modbus check value, the empty input and two
 * complete command frames.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "crc16.h"

using vexo_detail::Crc16Modbus;

TEST(Crc16Modbus, StandardCheckValue) {
  const char* check = "123456789";
  EXPECT_EQ(Crc16Modbus(reinterpret_cast<const std::uint8_t*>(check), std::strlen(check)), 0x4B37);
}

TEST(Crc16Modbus, EmptyInputIsTheInitialValue) { EXPECT_EQ(Crc16Modbus(nullptr, 0), 0xFFFF); }

TEST(Crc16Modbus, FrameExamplesCarryTheirCrcHighByteFirst) {
  struct Case {
    std::uint8_t frame[16];
  } cases[] = {
      {{0x10, 0x01, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0xC2, 0x21, 0x10, 0x02}},  // reset
      {{0x10, 0x01, 0x06, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x9D, 0x10, 0x02}},  // status query
  };
  for (const auto& c : cases) {
    // The CRC covers bytes 2 to 11, after the 0x10 0x01 head and before the CRC's own two bytes.
    const std::uint16_t crc = Crc16Modbus(c.frame + 2, 10);
    EXPECT_EQ(crc >> 8, c.frame[12]);
    EXPECT_EQ(crc & 0xFF, c.frame[13]);
  }
}
