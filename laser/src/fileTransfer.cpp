// Moving one flash file between host and sensor as a 512-byte file block.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "digest.h"
#include "fileBlock.h"
#include "frame.h"
#include "messages.h"
#include "serial_port.h"
#include "timing.h"
#include "trace.h"
#include "transfer.h"
#include "vexoLaserControl.h"

using namespace vexo_detail;

namespace {

constexpr unsigned char kCmdFile = 0x03;
constexpr unsigned char kFileRead = 0x00;
constexpr unsigned char kFileWrite = 0x01;
constexpr unsigned char kWriteConfirmation = 0x83;
constexpr int kReadReplySize = kCommandFrameLength + kFileBlockSize;

// The host writes "devi", "prog" and "cali"; the backup copy is the sensor's own.
std::optional<FileTypeCode> WritableTypeCode(const std::string& fileType) {
  if (fileType == "back") return std::nullopt;
  return FileTypeCodeOf(fileType);
}

bool IsWriteConfirmed(const unsigned char* reply) {
  return reply[2] == kWriteConfirmation && reply[3] == kFileWrite && reply[6] != 0;
}

// The sensor keeps its backup copy of the matrix as a copy of the matrix
// file, so a block read for "back" may name either.
bool CarriesFile(const unsigned char* block, const std::string& requested) {
  const auto carried = FileTypeOfCode(block + kFileTypeOffset);
  // A head that names no file cannot be another file's answer.
  if (!carried) return true;
  return *carried == requested || (requested == "back" && *carried == "cali");
}

}  // namespace

bool TSerialComClass::writeFile2Device(std::string aFileType, unsigned char* data, int aExtralInfoLen) {
  // A longer payload would overwrite the block's closing CRC. Refused before
  // anything is sent: after an announcement the sensor would take the next
  // command's bytes as the file block.
  if (aExtralInfoLen > kMaxFilePayload) {
    ReportFailure("数据长度出错！API: writeFile2Device, Check: aExtralInfoLen > 474");
    return false;
  }
  // The block's trace goes out once the transfer is over and its line let
  // go, never between its steps.
  TraceBatch trace;
  // The transfer belongs to the port, so that copies of this instance,
  // which use the same port, keep out of it too.
  const auto session = hCom.Get();
  if (!session || !session->port) {
    ReportFailure("串口未打开！API: writeFile2Device, Check: !hCom");
    return false;
  }
  // Announcement, block and confirmation belong together: status queries on
  // this port are refused until all three are done.
  TransferScope transfer(*session);
  const auto options = OptionsOf(this);

  // A late answer is waited for: a sensor that took the announcement waits
  // for the block and would take the next commands' bytes as block bytes.
  unsigned char command[kCommandFrameLength];
  unsigned char reply[kCommandFrameLength] = {};
  BuildCommandFrame(command, kCmdFile, kFileWrite);
  if (!ExchangeFrame(session.get(), command, reply, kCommandFrameLength, kCommandFrameLength,
                     {.fast = options.fastExchange, .lateAnswerWait = timing::kLateAnswerWait}))
    return false;
  if (reply[4] == 0) {
    ReportFailure("寻缝器拒绝写入文件！API: writeFile2Device, Check: CMD_Get[4] == 0x00");
    return false;
  }

  unsigned char block[kFileBlockSize] = {};
  if (const auto code = WritableTypeCode(aFileType)) WriteFileHead(block, *code);
  calcFileHeadCRC(block);
  if (aExtralInfoLen > 0) {
    WritePayloadLength(block, aExtralInfoLen);
    std::memcpy(block + kPayloadOffset, data, static_cast<std::size_t>(aExtralInfoLen));
  }
  calcExtralInfoCRC(block);

  const bool sent = WriteToSensor(session.get(), block, kFileBlockSize, options.trace);
  // The confirmation is read after its pause, or as soon as it is in; a
  // late one is waited for.
  if (options.fastExchange) {
    WaitForBytes(session->port.get(), kCommandFrameLength, timing::kConfirmationPause);
  } else {
    std::this_thread::sleep_for(timing::kConfirmationPause);
  }
  if (session->port->BytesWaiting().value_or(0) == 0)
    WaitForBytes(session->port.get(), kCommandFrameLength, timing::kLateAnswerWait);
  unsigned char confirmation[kCommandFrameLength] = {};
  ReadFromSensor(session.get(), confirmation, kCommandFrameLength);
  if (!sent) return false;
  if (!ReplyFrameIntact(confirmation) || !IsWriteConfirmed(confirmation)) {
    ReportFailure(
        "寻缝器未确认写入的文件！API: writeFile2Device, Check: CMD_Get[2] != 0x83 || CMD_Get[6] == 0x00");
    return false;
  }
  return true;
}

bool TSerialComClass::readFileFromDevice(std::string aFileType, unsigned char* data, int& aDataLen) {
  const auto code = FileTypeCodeOf(aFileType);
  if (!code) {
    ReportFailure("读取文件类型错误！API: readFileFromDevice(), Check: aFileType");
    return false;
  }
  unsigned char command[kCommandFrameLength];
  unsigned char reply[kReadReplySize] = {};
  BuildCommandFrame(command, kCmdFile, kFileRead, {(*code)[0], (*code)[1], (*code)[2], (*code)[3]});
  const unsigned char* CMD_Get = reply;
  if (ExchangeFrame(hCom.Get().get(), command, reply, kCommandFrameLength, kReadReplySize,
                    {.fast = OptionsOf(this).fastExchange}) &&
      CMD_Get[4] != 0 &&
      CMD_Get[5] != 0) {
    unsigned char* block = reply + kCommandFrameLength;
    if (!checkExtralInfoCRC(block)) return false;
    // A late answer to an earlier read of another file is no answer to this one.
    if (!CarriesFile(block, aFileType)) {
      ReportFailure(
          "收到的文件类型与所读文件不符！API: readFileFromDevice(), Check: aFileData[4..7] != aFileType");
      return false;
    }
    aDataLen = PayloadLengthOf(block);
    // A stored length that passes the byte 509 would run into the CRC and
    // past the block, and past the caller's buffer.
    if (aDataLen > kMaxFilePayload) {
      ReportFailure("数据长度出错！API: readFileFromDevice(), Check: aDataLen > 474");
      return false;
    }
    if (aDataLen < 0) {
      ReportFailure("数据长度出错！API: readFileFromDevice(), Check: aDataLen < 0");
      return false;
    }
    if (aDataLen > 0) std::memcpy(data, block + kPayloadOffset, static_cast<std::size_t>(aDataLen));
    return true;
  }
  if (CMD_Get[4] == 0 && aFileType != "devi")
    ReportFailure(
        "文件信息校验附出错，请检查flash, API: readFileFromDevice(), Check: CMD_Get[4] == 0x00 && aFileType != "
        "\"devi\"");
  return false;
}

bool TSerialComClass::calcFileHeadCRC(unsigned char* aFileData) {
  WriteFileHeadCrc(aFileData);
  return true;
}

bool TSerialComClass::calcExtralInfoCRC(unsigned char* aFileData) {
  WriteExtraInfoCrc(aFileData);
  return true;
}

bool TSerialComClass::checkExtralInfoCRC(unsigned char* aFileData) {
  if (ExtraInfoCrcMatches(aFileData)) return true;
  ReportFailure(
      "收到的附加信息数据帧校验码错误！API: checkExtralInfoCRC, Check: aFileData[510] != (BYTE)(crc >> 8) || "
      "aFileData[511] != (BYTE)(crc)");
  return false;
}

