// The sensor's 16-byte command frame: 10 01, code, sub-code, eight data
// bytes, CRC-16/MODBUS of bytes 2..11 stored high byte first, 10 02.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace vexo_detail {

inline constexpr int kCommandFrameLength = 16;
inline constexpr int kFrameDataOffset = 4;
inline constexpr int kFrameDataLength = 8;
inline constexpr int kFrameCrcOffset = 12;

// CRC-16/MODBUS of frame bytes 2..11.
std::uint16_t FrameCrc(const unsigned char* frame);

// Writes the CRC of bytes 2..11 into bytes 12 (high) and 13 (low).
void StoreFrameCrc(unsigned char* frame);

// True when bytes 12 and 13 hold the CRC of bytes 2..11.
bool FrameCrcMatches(const unsigned char* frame);

// Fills a whole 16-byte frame: zeroes, start and end marks, code, sub-code,
// up to eight data bytes from byte 4 on (more are ignored), then the CRC.
void BuildCommandFrame(unsigned char* frame, unsigned char code, unsigned char subCode,
                       std::initializer_list<unsigned char> data = {});

// Stores a CRC high byte first at `at`, and checks one stored so.
void StoreCrcHighFirst(unsigned char* at, std::uint16_t crc);
bool CrcHighFirstMatches(const unsigned char* at, std::uint16_t crc);

}  // namespace vexo_detail
