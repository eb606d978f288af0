/*
 * Cuts a Modbus TCP byte stream into frames, decides what each request gets, and lays plant
 * readings out as 16-bit registers. Received bytes go into FreeSpace, Filled counts them, and Next
 * then hands out one whole frame per call. Decide picks an exception, a close, the library or a
 * move, and ExceptionForMove turns the move's result into a reply code.
 */
#include "TModbusRequest.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace halden::plant {

namespace {

std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

void PutU32(std::array<std::uint16_t, kInputRegisterCount>& regs, int at, std::uint32_t value) {
  regs[at] = static_cast<std::uint16_t>(value >> 16);
  regs[at + 1] = static_cast<std::uint16_t>(value & 0xFFFF);
}

std::int32_t MicrometresOf(float mm) {
  // Rounded and clamped while still a double, because converting an out-of-range or NaN double to
  // an integer is undefined.
  const double um = std::round(static_cast<double>(mm) * 1000.0);
  if (!std::isfinite(um)) return 0;
  return static_cast<std::int32_t>(std::clamp(um, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                              static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

std::uint16_t SaturatedU16(double value) {
  // Phrased as a negation so that NaN, which fails the comparison, gives 0 too.
  if (!(value > 0)) return 0;
  return static_cast<std::uint16_t>(std::min(std::round(value), 65535.0));
}

bool IsWrite(std::uint8_t function) {
  switch (function) {
    case 5: case 6: case 15: case 16: case 22: case 23:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::array<std::uint16_t, kInputRegisterCount> InputRegisters(const TPlantReading& reading) {
  std::array<std::uint16_t, kInputRegisterCount> regs{};
  PutU32(regs, 0, static_cast<std::uint32_t>(MicrometresOf(reading.heightMm)));
  std::uint32_t floatBits = 0;
  std::memcpy(&floatBits, &reading.heightMm, sizeof floatBits);
  PutU32(regs, 2, floatBits);
  regs[4] = static_cast<std::uint16_t>(reading.state);
  regs[5] = SaturatedU16(reading.refreshRate);
  std::uint64_t age = std::numeric_limits<std::uint32_t>::max();  // no reply yet
  // A reply stamped later than now, as after the clock steps back, has age 0; the unsigned
  // subtraction would wrap to a huge age.
  if (reading.lastReplyUnixMs != 0)
    age = reading.nowUnixMs > reading.lastReplyUnixMs ? reading.nowUnixMs - reading.lastReplyUnixMs : 0;
  PutU32(regs, 6, static_cast<std::uint32_t>(std::min<std::uint64_t>(age, std::numeric_limits<std::uint32_t>::max())));
  regs[8] = static_cast<std::uint16_t>(std::min<std::size_t>(reading.visionClients, 65535));
  regs[9] = kLayoutVersion;
  return regs;
}

std::span<std::uint8_t> TModbusFramer::FreeSpace() {
  return std::span<std::uint8_t>(buffer_).subspan(used_);
}

void TModbusFramer::Filled(std::size_t bytes) { used_ = std::min(kCapacity, used_ + bytes); }

std::optional<std::vector<std::uint8_t>> TModbusFramer::Next() {
  // Once broken_ is set no further frame comes out, since the start of the next one cannot be
  // found.
  if (!broken_.empty() || used_ < kMbapBytes) return std::nullopt;
  const std::uint16_t protocol = Be16(&buffer_[2]);
  const std::uint16_t length = Be16(&buffer_[4]);  // unit id and PDU
  if (protocol != 0) {
    broken_ = "not Modbus TCP (protocol id " + std::to_string(protocol) + ")";
    return std::nullopt;
  }
  if (length < 2 || length > kMaxAduBytes - 6) {
    broken_ = "frame length " + std::to_string(length) + " out of range";
    return std::nullopt;
  }
  // The length field leaves out the six bytes that end with it: length 6 makes a frame of 12
  // bytes.
  const std::size_t whole = 6 + std::size_t{length};
  if (used_ < whole) return std::nullopt;
  std::vector<std::uint8_t> frame(buffer_.begin(), buffer_.begin() + whole);
  // Bytes of the following frame move to the front, where the next call expects its header; the
  // regions may overlap, hence memmove.
  std::memmove(buffer_.data(), buffer_.data() + whole, used_ - whole);
  used_ -= whole;
  return frame;
}

TModbusDecision Decide(std::span<const std::uint8_t> frame, bool writesAllowed) {
  TModbusDecision exception{TModbusAction::Exception, kIllegalFunction, 0};
  if (frame.size() < kMbapBytes + 1) return exception;
  const std::span<const std::uint8_t> pdu = frame.subspan(kMbapBytes);
  const std::uint8_t function = pdu[0];
  // An exception reply sets the top bit; for such a code it would read as
  // the reply to another function.
  if (function & 0x80) return {TModbusAction::Close, 0, 0};
  if (function == 3 || function == 4) {
    // Address and count, nothing more: libmodbus reads them without looking at the length.
    if (pdu.size() != 5) return {TModbusAction::Exception, kIllegalDataValue, 0};
    return {TModbusAction::Library, 0, 0};
  }
  if (!IsWrite(function) || !writesAllowed || function != 16) return exception;
  if (pdu.size() < 6) return {TModbusAction::Exception, kIllegalDataValue, 0};
  const std::uint16_t address = Be16(&pdu[1]);
  const std::uint16_t count = Be16(&pdu[3]);
  const std::uint8_t bytes = pdu[5];
  // The count, the byte count and the real size must agree before data is read: two registers mean
  // 4 bytes and a PDU of 10.
  if (count < 1 || count > 123 || bytes != 2 * count || pdu.size() != 6 + std::size_t{bytes})
    return {TModbusAction::Exception, kIllegalDataValue, 0};
  // Both halves of the target must come in one request, so a move never starts from half a value.
  if (address != kMoveTargetAddress || count != 2) return {TModbusAction::Exception, kIllegalDataAddress, 0};
  // High word first, then read as two's complement: 0x0000 and 0x09C4 give 2500, 0xFFFF and 0xFC18
  // give -1000.
  const std::uint32_t raw = (std::uint32_t{Be16(&pdu[6])} << 16) | Be16(&pdu[8]);
  return {TModbusAction::Move, 0, static_cast<std::int32_t>(raw)};
}

std::uint8_t ExceptionForMove(TMoveResult result) {
  switch (result) {
    case TMoveResult::Sent:
      return 0;
    case TMoveResult::NotConnected:
      return kGatewayTargetFailed;
    case TMoveResult::Refused:
      break;
  }
  return kIllegalDataValue;
}

}  // namespace halden::plant
