// Layout of the 512-byte file block that carries one flash file of the
// sensor, shared by the library and by sensor-sim.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vexo_detail {

inline constexpr int kFileBlockSize = 512;
inline constexpr int kFileTypeOffset = 4;
inline constexpr int kFileHeadCrcOffset = 30;
inline constexpr int kPayloadLengthOffset = 32;
inline constexpr int kPayloadOffset = 36;
inline constexpr int kExtraInfoCrcOffset = 510;
// The payload must end before the extra-information CRC.
inline constexpr int kMaxFilePayload = kExtraInfoCrcOffset - kPayloadOffset;


using FileTypeCode = std::array<std::uint8_t, 4>;

// The four letters in reverse order; only "devi", "prog", "cali" and "back"
// are known (case-sensitive).
std::optional<FileTypeCode> FileTypeCodeOf(std::string_view fileType);
// The inverse, for the sensor side.
std::optional<std::string_view> FileTypeOfCode(const std::uint8_t* code);

// Magic, type code and the two fixed bytes; does not touch the head CRC.
void WriteFileHead(std::uint8_t* block, const FileTypeCode& code);
void WriteFileHeadCrc(std::uint8_t* block);
bool FileHeadCrcMatches(const std::uint8_t* block);
void WriteExtraInfoCrc(std::uint8_t* block);
bool ExtraInfoCrcMatches(const std::uint8_t* block);

void WritePayloadLength(std::uint8_t* block, std::int32_t length);
std::int32_t PayloadLengthOf(const std::uint8_t* block);

}  // namespace vexo_detail
