/*
 * Builds command frames and stores or checks their CRC. The two high-byte-first helpers also serve
 * the file block's CRCs, so a change to them alters both formats.
 */
#include "frame.h"

#include <algorithm>
#include <cstring>

#include "crc16.h"

namespace vexo_detail {

std::uint16_t FrameCrc(const unsigned char* frame) { return Crc16Modbus(frame + 2, 10); }

void StoreCrcHighFirst(unsigned char* at, std::uint16_t crc) {
  at[0] = static_cast<unsigned char>(crc >> 8);
  at[1] = static_cast<unsigned char>(crc & 0xFF);
}

bool CrcHighFirstMatches(const unsigned char* at, std::uint16_t crc) {
  return at[0] == static_cast<unsigned char>(crc >> 8) && at[1] == static_cast<unsigned char>(crc & 0xFF);
}

void StoreFrameCrc(unsigned char* frame) { StoreCrcHighFirst(frame + kFrameCrcOffset, FrameCrc(frame)); }

bool FrameCrcMatches(const unsigned char* frame) {
  return CrcHighFirstMatches(frame + kFrameCrcOffset, FrameCrc(frame));
}

void BuildCommandFrame(unsigned char* frame, unsigned char code, unsigned char subCode,
                       std::initializer_list<unsigned char> data) {
  // Data bytes that are not given must be zero, since the CRC covers all eight.
  std::memset(frame, 0, kCommandFrameLength);
  frame[0] = 0x10;
  frame[1] = 0x01;
  frame[2] = code;
  frame[3] = subCode;
  // The limit of eight keeps a longer list from running into the CRC at byte 12.
  std::copy_n(data.begin(), std::min<std::size_t>(data.size(), kFrameDataLength), frame + kFrameDataOffset);
  frame[14] = 0x10;
  frame[15] = 0x02;
  // Comes after code, sub-code and data are in place, because the CRC is taken over them.
  StoreFrameCrc(frame);
}

}  // namespace vexo_detail
