// The sensor's flash files and firmware update: read requests, write
// announcements, the 512-byte file blocks that follow them, the update
// announcement and the result frame after an image.
#include <algorithm>

#include "fileBlock.h"
#include "frame.h"
#include "sensor_sim.h"

namespace sensor_sim {
namespace {

constexpr std::uint8_t kDeviceErrorFaultyFile = 3;
constexpr std::uint8_t kDeviceErrorUnknownFileType = 4;
constexpr std::uint8_t kFileReply = 0x83;
constexpr std::uint8_t kUpdateReply = 0x87;
constexpr std::uint8_t kUpdateResult = 0x81;

Bytes TextBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes IdentityMatrix() {
  // 4 x 3 doubles, row-major, little-endian: 1.0 on the diagonal.
  Bytes matrix(96, 0);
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

std::optional<std::string> FileTypeOfCode(const std::uint8_t* code) {
  const auto type = vexo_detail::FileTypeOfCode(code);
  if (!type) return std::nullopt;
  return std::string(*type);
}

Bytes MakeFileBlock(const std::string& type, const Bytes& payload) {
  Bytes block(vexo_detail::kFileBlockSize, 0);
  if (const auto code = vexo_detail::FileTypeCodeOf(type)) vexo_detail::WriteFileHead(block.data(), *code);
  vexo_detail::WriteFileHeadCrc(block.data());
  const std::size_t length = std::min<std::size_t>(payload.size(), vexo_detail::kMaxFilePayload);
  vexo_detail::WritePayloadLength(block.data(), static_cast<std::int32_t>(length));
  std::copy_n(payload.begin(), length, block.begin() + vexo_detail::kPayloadOffset);
  vexo_detail::WriteExtraInfoCrc(block.data());
  return block;
}

// Answer: a frame (byte 4 = the stored file passes the sensor's check,
// byte 5 = it exists), then the file block when there is one.
Bytes SensorProtocol::OnFileRead(const Bytes& frame) {
  const auto type = FileTypeOfCode(frame.data() + vexo_detail::kFrameDataOffset);
  if (!type) return MakeErrorFrame(kDeviceErrorUnknownFileType);
  // A sensor that mixes up its files answers with another one's block.
  const std::string answered = *type == behaviour.answerFileType ? behaviour.answerFileWith : *type;
  const auto file = files.find(answered);
  if (file == files.end()) return MakeFrame(kFileReply, 0x00, {0x00, 0x00});
  if (*type == behaviour.failCheckType) return MakeFrame(kFileReply, 0x00, {0x00, 0x01});
  Bytes block = MakeFileBlock(answered, file->second);
  if (*type == behaviour.storedLengthType) {
    vexo_detail::WritePayloadLength(block.data(), behaviour.storedLength);
    vexo_detail::WriteExtraInfoCrc(block.data());
  }
  if (*type == behaviour.badExtraCrcType) block[vexo_detail::kExtraInfoCrcOffset + 1] ^= 0xFF;
  Bytes reply = MakeFrame(kFileReply, 0x00, {0x01, 0x01});
  reply.insert(reply.end(), block.begin(), block.end());
  if (*type == behaviour.lateFileType) {
    // Sent by Tick once due, after the host's window for it has closed.
    late_.emplace_back(now_ + behaviour.lateFileDelay, std::move(reply));
    return {};
  }
  return reply;
}

Bytes SensorProtocol::OnFileWriteAnnounced(const Bytes&) {
  if (behaviour.refuseFileWrite) return MakeFrame(kFileReply, 0x01, {0x00});
  input_ = Input::kFileBlock;
  pending_.clear();
  lastInput_ = Clock::now();
  return MakeFrame(kFileReply, 0x01, {0x01});
}

// Confirmation: 83 01 with byte 6 set when the file was stored and verified.
Bytes SensorProtocol::OnFileBlock(const Bytes& block) {
  if (!vexo_detail::FileHeadCrcMatches(block.data()) || !vexo_detail::ExtraInfoCrcMatches(block.data()))
    return MakeErrorFrame(kDeviceErrorFaultyFile);
  const auto type = FileTypeOfCode(block.data() + vexo_detail::kFileTypeOffset);
  // The backup copy is the sensor's own; the host cannot write it.
  if (!type || *type == "back") return MakeErrorFrame(kDeviceErrorUnknownFileType);
  const std::int32_t length = vexo_detail::PayloadLengthOf(block.data());
  if (length < 0 || length > vexo_detail::kMaxFilePayload) return MakeErrorFrame(kDeviceErrorFaultyFile);
  if (*type == behaviour.failCheckType) return MakeFrame(kFileReply, 0x01, {0x01, 0x00, 0x00});
  const auto payloadStart = block.begin() + vexo_detail::kPayloadOffset;
  const Bytes payload(payloadStart, payloadStart + length);
  files[*type] = payload;
  if (*type == "cali") files["back"] = payload;
  if (onFilesChanged) onFilesChanged(files);
  return MakeFrame(kFileReply, 0x01, {0x01, 0x00, 0x01});
}

Bytes SensorProtocol::UpdateAnnouncementReply() {
  if (behaviour.refuseUpdate) return MakeFrame(kUpdateReply, 0x00, {0x00});
  input_ = Input::kFirmware;
  pending_.clear();
  firmwareBytes_ = 0;
  lastInput_ = Clock::now();
  return MakeFrame(kUpdateReply, 0x00, {0x01});
}

// Empty when the sensor is to stay silent after the image.
Bytes SensorProtocol::UpdateResultReply() const {
  if (behaviour.updateResultBytes) return *behaviour.updateResultBytes;
  switch (behaviour.updateResult) {
    case Behaviour::UpdateResult::kSuccess:
      return MakeFrame(kUpdateResult, 0x00, {0x00, 0x01});
    case Behaviour::UpdateResult::kFailure:
      return MakeFrame(kUpdateResult, 0x00, {0x00, 0x00});
    case Behaviour::UpdateResult::kLeadingFf: {
      Bytes result{0xFF};
      const Bytes frame = MakeFrame(kUpdateResult, 0x00, {0x00, 0x01});
      result.insert(result.end(), frame.begin(), frame.end());
      return result;
    }
    case Behaviour::UpdateResult::kNone:
      break;
  }
  return {};
}

}  // namespace sensor_sim
