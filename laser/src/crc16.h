// CRC-16/MODBUS: reflected polynomial 0xA001, initial 0xFFFF, no final XOR.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexo_detail {

std::uint16_t Crc16Modbus(const std::uint8_t* data, std::size_t size);

}  // namespace vexo_detail
