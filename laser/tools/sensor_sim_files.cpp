// The sensor's flash files: read requests, write announcements and the
// 512-byte file blocks that follow them.
#include <algorithm>
#include <array>

#include "crc16.h"
#include "frame.h"
#include "sensor_sim.h"

namespace sensor_sim {
namespace {

// Layout of a block: the head in bytes 0-29 with its CRC at 30, then the length at 32, the payload
// from 36 and the second CRC at 510. That second CRC covers bytes 32-509, so length and payload
// are checked together.
constexpr std::size_t kFileBlockSize = 512;
constexpr std::size_t kHeadCrcOffset = 30;
constexpr std::size_t kLengthOffset = 32;
constexpr std::size_t kPayloadOffset = 36;
constexpr std::size_t kExtraCrcOffset = 510;
// 510 - 36 = 474 bytes; the 96 bytes of a calibration matrix fit well within it.
constexpr std::size_t kMaxPayload = kExtraCrcOffset - kPayloadOffset;

constexpr std::uint8_t kDeviceErrorFaultyFile = 3;
constexpr std::uint8_t kDeviceErrorUnknownFileType = 4;

constexpr std::array<const char*, 4> kFileTypes = {"devi", "prog", "cali", "back"};

// The CRC covers the bytes from `from` up to but not including `to`, and is stored at `at`.
// CrcMatches takes the same ranges, so both must be called with the same offsets.
void StoreCrc(std::uint8_t* block, std::size_t from, std::size_t to, std::size_t at) {
  vexo_detail::StoreCrcHighFirst(block + at, vexo_detail::Crc16Modbus(block + from, to - from));
}

bool CrcMatches(const std::uint8_t* block, std::size_t from, std::size_t to, std::size_t at) {
  return vexo_detail::CrcHighFirstMatches(block + at, vexo_detail::Crc16Modbus(block + from, to - from));
}

Bytes TextBytes(const char* text) { return Bytes(text, text + std::char_traits<char>::length(text)); }

Bytes IdentityMatrix() {
  // 4 x 3 doubles, row-major, little-endian: 1.0 on the diagonal.
  Bytes matrix(96, 0);
  // A row is 3 x 8 = 24 bytes and the next diagonal element lies one double further on, hence
  // steps of 32. The double 1.0 is 0x3FF0000000000000, so only its last two bytes in little-endian
  // order are not zero. The fourth row stays zero.
  for (std::size_t i : {0u, 32u, 64u}) {
    matrix[i + 6] = 0xF0;
    matrix[i + 7] = 0x3F;
  }
  return matrix;
}

}  // namespace

std::map<std::string, Bytes> DefaultFiles() {
  return {
      {"devi", TextBytes("sensor-sim laser sensor, serial 0001")},
      {"prog", TextBytes("sensor-sim firmware 1.0")},
      {"cali", IdentityMatrix()},
      {"back", IdentityMatrix()},
  };
}

// The code holds the name backwards: the bytes 'i', 'v', 'e', 'd' give "devi". Four readable bytes
// are required at `code`; a name outside kFileTypes gives nothing.
std::optional<std::string> FileTypeOfCode(const std::uint8_t* code) {
  const std::string type{static_cast<char>(code[3]), static_cast<char>(code[2]), static_cast<char>(code[1]),
                         static_cast<char>(code[0])};
  if (std::find(kFileTypes.begin(), kFileTypes.end(), type) == kFileTypes.end()) return std::nullopt;
  return type;
}

Bytes MakeFileBlock(const std::string& type, const Bytes& payload) {
  Bytes block(kFileBlockSize, 0);
  const std::uint8_t head[] = {'S', 'S', 'H', 'F'};
  std::copy(std::begin(head), std::end(head), block.begin());
  // Writes the name backwards, as FileTypeOfCode expects to read it.
  for (std::size_t i = 0; i < 4 && i < type.size(); ++i) block[4 + i] = static_cast<std::uint8_t>(type[3 - i]);
  block[8] = 0x01;
  StoreCrc(block.data(), 0, kHeadCrcOffset, kHeadCrcOffset);
  // A payload of more than 474 bytes is cut to fit, and the stored length is that of the cut
  // payload.
  const std::size_t length = std::min(payload.size(), kMaxPayload);
  // Highest byte first: a length of 96 is stored as 00 00 00 60.
  for (int i = 0; i < 4; ++i) block[kLengthOffset + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  std::copy_n(payload.begin(), length, block.begin() + kPayloadOffset);
  // Has to come after the length and the payload, since it covers both.
  StoreCrc(block.data(), kLengthOffset, kExtraCrcOffset, kExtraCrcOffset);
  return block;
}

// Answer: a frame (byte 4 = the stored file checks out, byte 5 = it exists),
// then the file block when there is one.
Bytes SensorProtocol::OnFileRead(const Bytes& frame) {
  const auto type = FileTypeOfCode(frame.data() + 4);
  if (!type) return MakeErrorFrame(kDeviceErrorUnknownFileType);
  const auto file = files.find(*type);
  if (file == files.end()) return MakeFrame(0x83, 0x00, {0x00, 0x00});
  Bytes reply = MakeFrame(0x83, 0x00, {0x01, 0x01});
  const Bytes block = MakeFileBlock(*type, file->second);
  reply.insert(reply.end(), block.begin(), block.end());
  return reply;
}

// The announced type is not looked at here, because the block carries its own. Clearing the
// pending bytes makes the block start with the next byte that arrives.
Bytes SensorProtocol::OnFileWriteAnnounced(const Bytes&) {
  input_ = Input::kFileBlock;
  pending_.clear();
  lastInput_ = Clock::now();
  return MakeFrame(0x83, 0x01, {0x01});
}

// Confirmation: 83 01 with byte 6 set when the file was stored.
Bytes SensorProtocol::OnFileBlock(const Bytes& block) {
  // Both CRCs are checked before the type or the length is used, so a damaged block changes no
  // stored file.
  if (!CrcMatches(block.data(), 0, kHeadCrcOffset, kHeadCrcOffset) ||
      !CrcMatches(block.data(), kLengthOffset, kExtraCrcOffset, kExtraCrcOffset)) {
    return MakeErrorFrame(kDeviceErrorFaultyFile);
  }
  const auto type = FileTypeOfCode(block.data() + 4);
  // The backup copy is the sensor's own; the host cannot write it.
  if (!type || *type == "back") return MakeErrorFrame(kDeviceErrorUnknownFileType);
  std::int32_t length = 0;
  for (int i = 0; i < 4; ++i) length = static_cast<std::int32_t>((static_cast<std::uint32_t>(length) << 8) | block[kLengthOffset + i]);
  // A length with its top bit set turns negative in the signed value (FF FF FF FF reads as -1) and
  // is refused before the payload is copied.
  if (length < 0 || static_cast<std::size_t>(length) > kMaxPayload) return MakeErrorFrame(kDeviceErrorFaultyFile);
  const Bytes payload(block.begin() + kPayloadOffset, block.begin() + kPayloadOffset + length);
  files[*type] = payload;
  // The backup follows each calibration that is stored, so the two stay equal after a write.
  if (*type == "cali") files["back"] = payload;
  return MakeFrame(0x83, 0x01, {0x01, 0x00, 0x01});
}

}  // namespace sensor_sim
