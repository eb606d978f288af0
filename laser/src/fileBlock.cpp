/*
 * Translates file names to type codes and fills or checks the fields of a file block in place.
 * Each function touches only its own bytes, so a caller building a block starts from a zeroed one.
 * Two separate CRCs guard the head and the rest, and each must be written after the bytes it
 * covers.
 */
#include "fileBlock.h"

#include <algorithm>

#include "crc16.h"
#include "frame.h"

namespace vexo_detail {
namespace {

constexpr std::array<std::uint8_t, 4> kFileMagic = {'S', 'S', 'H', 'F'};

struct KnownFileType {
  std::string_view name;
  FileTypeCode code;
};

constexpr KnownFileType kKnownFileTypes[] = {
    {"devi", {'i', 'v', 'e', 'd'}},
    {"prog", {'g', 'o', 'r', 'p'}},
    {"cali", {'i', 'l', 'a', 'c'}},
    {"back", {'k', 'c', 'a', 'b'}},
};

// Covers bytes 0 to 29, including those WriteFileHead leaves alone.
std::uint16_t FileHeadCrc(const std::uint8_t* block) { return Crc16Modbus(block, kFileHeadCrcOffset); }

// Covers 510 - 32 = 478 bytes: the length, the payload and the unused space behind it, so stray
// bytes after a short payload count too.
std::uint16_t ExtraInfoCrc(const std::uint8_t* block) {
  return Crc16Modbus(block + kPayloadLengthOffset, kExtraInfoCrcOffset - kPayloadLengthOffset);
}

}  // namespace

std::optional<FileTypeCode> FileTypeCodeOf(std::string_view fileType) {
  for (const auto& known : kKnownFileTypes)
    if (known.name == fileType) return known.code;
  return std::nullopt;
}

// Reads four bytes at code; an unknown code gives nullopt.
std::optional<std::string_view> FileTypeOfCode(const std::uint8_t* code) {
  for (const auto& known : kKnownFileTypes)
    if (std::equal(known.code.begin(), known.code.end(), code)) return known.name;
  return std::nullopt;
}

void WriteFileHead(std::uint8_t* block, const FileTypeCode& code) {
  std::copy(kFileMagic.begin(), kFileMagic.end(), block);
  std::copy(code.begin(), code.end(), block + kFileTypeOffset);
  block[8] = 0x01;
  block[9] = 0x00;
}

void WriteFileHeadCrc(std::uint8_t* block) { StoreCrcHighFirst(block + kFileHeadCrcOffset, FileHeadCrc(block)); }

bool FileHeadCrcMatches(const std::uint8_t* block) { return CrcHighFirstMatches(block + kFileHeadCrcOffset, FileHeadCrc(block)); }

void WriteExtraInfoCrc(std::uint8_t* block) {
  StoreCrcHighFirst(block + kExtraInfoCrcOffset, ExtraInfoCrc(block));
}

bool ExtraInfoCrcMatches(const std::uint8_t* block) {
  return CrcHighFirstMatches(block + kExtraInfoCrcOffset, ExtraInfoCrc(block));
}

// High byte first at bytes 32 to 35: 96 is stored as 00 00 00 60.
void WritePayloadLength(std::uint8_t* block, std::int32_t length) {
  const auto bits = static_cast<std::uint32_t>(length);
  for (int i = 0; i < 4; ++i) block[kPayloadLengthOffset + i] = static_cast<std::uint8_t>(bits >> (24 - 8 * i));
}

// Returns the stored value unchecked, so FF FF FF FF comes back as -1; callers compare it with the
// payload limit.
std::int32_t PayloadLengthOf(const std::uint8_t* block) {
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits = (bits << 8) | block[kPayloadLengthOffset + i];
  return static_cast<std::int32_t>(bits);
}

}  // namespace vexo_detail
