#include "TPcapng.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "haldCmdDef.h"

namespace halden::pcapng {
namespace {

constexpr std::uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr std::uint32_t kInterfaceDescription = 1;
constexpr std::uint32_t kEnhancedPacket = 6;
constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr std::uint16_t kOptEnd = 0, kOptUserAppl = 4, kOptIfName = 2;
constexpr std::uint16_t kOptIfTsResol = 9, kOptIfTsOffset = 14;

void PutU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void PutBE16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void PutBE32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::uint16_t BE16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t BE32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void Pad4(std::vector<std::uint8_t>& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}
// A block's total length sits at its start (after the type) and at its end.
void CloseBlock(std::vector<std::uint8_t>& out, std::size_t start) {
  const auto length = static_cast<std::uint32_t>(out.size() - start + 4);
  WriteU32(out.data() + start + 4, length);
  PutU32(out, length);
}

// The Internet checksum's running sum over big-endian 16-bit words.
std::uint32_t SumWords(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += BE16(p + i);
  if (n % 2 != 0) sum += static_cast<std::uint32_t>(p[n - 1]) << 8;
  return sum;
}
std::uint16_t Fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// How an interface's packets are stamped: its link type and its time unit
// (the default is microseconds; dumpcap writes nanoseconds).
struct TInterface {
  std::uint16_t linkType = 0;
  bool binary = false;      // units of 2^-exponent seconds rather than 10^-exponent
  std::uint8_t exponent = 6;
  std::int64_t offsetS = 0;  // seconds added to every time
};

// An interface description block's body (after type and length) of `n`
// bytes: the link type and the time options.
TInterface ReadInterface(const std::uint8_t* body, std::size_t n) {
  TInterface i;
  i.linkType = ReadU16(body);
  for (std::size_t at = 8; at + 4 <= n;) {
    const std::uint16_t code = ReadU16(body + at), size = ReadU16(body + at + 2);
    at += 4;
    if (code == kOptEnd || size > n - at) break;
    if (code == kOptIfTsResol && size >= 1) {
      i.binary = (body[at] & 0x80) != 0;
      i.exponent = body[at] & 0x7F;
    } else if (code == kOptIfTsOffset && size >= 8) {
      i.offsetS = static_cast<std::int64_t>(static_cast<std::uint64_t>(ReadU32(body + at + 4)) << 32 |
                                            ReadU32(body + at));
    }
    at += (size + 3u) & ~3u;
  }
  return i;
}

// A packet's time in microseconds since 1970, saturating: a unit finer
// than a microsecond is divided down, a coarser one multiplied up.
std::int64_t ToMicroseconds(std::uint64_t ticks, const TInterface& i) {
  __extension__ typedef unsigned __int128 Wide;
  Wide us = 0;
  if (i.binary) {
    us = (static_cast<Wide>(ticks) * 1'000'000u) >> i.exponent;  // exponent < 128
  } else if (i.exponent >= 6) {
    Wide divisor = 1;
    for (int e = 6; e < i.exponent && divisor <= ticks; ++e) divisor *= 10;
    us = static_cast<Wide>(ticks) / divisor;
  } else {
    us = ticks;
    for (int e = i.exponent; e < 6; ++e) us *= 10;
  }
  constexpr Wide kMax = static_cast<Wide>(INT64_MAX);
  std::int64_t result = us > kMax ? INT64_MAX : static_cast<std::int64_t>(us);
  const std::int64_t offsetUs =
      std::clamp<std::int64_t>(i.offsetS, -INT64_MAX / 1'000'000, INT64_MAX / 1'000'000) * 1'000'000;
  if (__builtin_add_overflow(result, offsetUs, &result)) result = offsetUs > 0 ? INT64_MAX : 0;
  return result;
}

// Where the IPv4 packet starts in a frame of a link type, or nullopt when
// the frame holds none.
std::optional<std::size_t> IPv4Offset(std::uint16_t linkType, const std::uint8_t* p, std::size_t n) {
  switch (linkType) {
    case kLinkTypeRaw:
    case kLinkTypeIPv4:
      return 0;
    case kLinkTypeEthernet:
      if (n >= 14 && BE16(p + 12) == 0x0800) return 14;
      return std::nullopt;
    case kLinkTypeNull:  // the address family in the capturing host's order
      if (n >= 4 && (ReadU32(p) == 2 || BE32(p) == 2)) return 4;
      return std::nullopt;
    case kLinkTypeLinuxSll:
      if (n >= 16 && BE16(p + 14) == 0x0800) return 16;
      return std::nullopt;
    case kLinkTypeLinuxSll2:
      if (n >= 20 && BE16(p) == 0x0800) return 20;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

TReadPacket DecodePacket(std::uint16_t linkType, const std::uint8_t* frame, std::size_t captured) {
  TReadPacket packet;
  const auto offset = IPv4Offset(linkType, frame, captured);
  if (!offset) return packet;
  const std::uint8_t* p = frame + *offset;
  const std::size_t n = captured - *offset;
  if (n >= 20 && (p[0] >> 4) == 4 && p[9] == 6) {
    const std::size_t ihl = 4u * (p[0] & 0x0F);
    const std::size_t total = std::min<std::size_t>(BE16(p + 2), n);
    if (ihl >= 20 && total >= ihl + 20) {
      const std::uint8_t* t = p + ihl;
      const std::size_t thl = 4u * (t[12] >> 4);
      if (thl >= 20 && ihl + thl <= total) {
        packet.isTcp = true;
        packet.segment = {BE32(p + 12), BE32(p + 16), BE16(t), BE16(t + 2), BE32(t + 4), BE32(t + 8), t[13]};
        packet.payload.assign(t + thl, p + total);
        packet.payloadAt = *offset + ihl + thl;  // in the frame, until its caller knows the frame's place
      }
    }
  }
  return packet;
}

// A classic pcap file (what tcpdump and older tools write): one link type,
// times in micro- or nanoseconds, in the writer's byte order.
constexpr std::uint32_t kPcapMicro = 0xA1B2C3D4, kPcapNano = 0xA1B23C4D;

bool IsPcap(std::span<const std::uint8_t> data) {
  if (data.size() < 4) return false;
  for (const std::uint32_t magic : {ReadU32(data.data()), BE32(data.data())})
    if (magic == kPcapMicro || magic == kPcapNano) return true;
  return false;
}

bool ParsePcap(std::span<const std::uint8_t> data, const std::string& path, std::string& error,
               const TPacketVisitor& each) {
  if (data.size() < 24) {
    error = path + ": the pcap file header is cut short";
    return false;
  }
  const bool swapped = BE32(data.data()) == kPcapMicro || BE32(data.data()) == kPcapNano;
  const auto u32 = [swapped](const std::uint8_t* p) { return swapped ? BE32(p) : ReadU32(p); };
  const std::uint32_t magic = u32(data.data());
  const TInterface time{0, false, static_cast<std::uint8_t>(magic == kPcapNano ? 9 : 6), 0};
  const auto linkType = static_cast<std::uint16_t>(u32(data.data() + 20) & 0xFFFF);
  // A last record cut short (a writer that was killed) ends the file.
  for (std::size_t pos = 24; data.size() - pos >= 16;) {
    const std::uint8_t* record = &data[pos];
    const std::uint32_t captured = u32(record + 8);
    if (captured > data.size() - pos - 16) break;
    const std::uint64_t fraction = u32(record + 4);
    const std::uint64_t ticks = static_cast<std::uint64_t>(u32(record)) * (magic == kPcapNano ? 1'000'000'000u : 1'000'000u) + fraction;
    TReadPacket packet = DecodePacket(linkType, record + 16, captured);
    packet.timeUs = ToMicroseconds(ticks, time);
    packet.payloadAt += pos + 16;
    each(std::move(packet));
    pos += 16 + captured;
  }
  return true;
}

// The blocks of a pcapng file of fileBytes, fed in pieces of any size.
class TPcapngBlocks {
 public:
  TPcapngBlocks(const std::string& path, std::string& error, const TPacketVisitor& each, std::uint64_t fileBytes)
      : path_(path), error_(error), each_(each), fileBytes_(fileBytes) {}

  // Takes the whole blocks at the start of data (offset: where data starts
  // in the file); the count of bytes taken, nullopt when the file is
  // damaged. done_ once the rest is not to be read.
  std::optional<std::size_t> Take(std::span<const std::uint8_t> data, std::size_t offset) {
    std::size_t pos = 0;
    while (!done_ && data.size() - pos >= 12) {
      const std::uint32_t type = ReadU32(&data[pos]);
      const std::uint32_t length = ReadU32(&data[pos + 4]);
      if (offset + pos == 0 && type != kSectionHeader) return Fail(": neither a pcapng nor a pcap file");
      if (length < 12 || length % 4 != 0)
        return Fail(": the block at byte " + std::to_string(offset + pos) + " is damaged");
      // A recording whose writer was killed ends in a block cut short: keep
      // what came before it.
      if (length > fileBytes_ - (offset + pos)) {
        done_ = true;
        break;
      }
      if (length > data.size() - pos) break;  // the rest of it is in the next piece
      const std::uint8_t* body = &data[pos + 8];
      if (type == kSectionHeader) {
        if (ReadU32(body) != kByteOrderMagic) return Fail(": not a little-endian pcapng file");
        sawSection_ = true;
        interfaceOf_.clear();
        interfaces_ = 0;
      } else if (!sawSection_) {
        done_ = true;
        break;
      } else if (type == kInterfaceDescription && length >= 20) {
        interfaceOf_[interfaces_++] = ReadInterface(body, length - 12);
      } else if (type == kEnhancedPacket && length >= 32) {
        const std::uint32_t captured = ReadU32(body + 12);
        if (captured > length - 32)
          return Fail(": the packet at byte " + std::to_string(offset + pos) + " is longer than its block");
        const auto link = interfaceOf_.find(ReadU32(body));
        const TInterface& i = link != interfaceOf_.end() ? link->second : TInterface{0xFFFF};
        const std::uint64_t ticks = static_cast<std::uint64_t>(ReadU32(body + 4)) << 32 | ReadU32(body + 8);
        TReadPacket packet = DecodePacket(i.linkType, body + 20, captured);
        packet.timeUs = ToMicroseconds(ticks, i);
        packet.payloadAt += offset + pos + 28;  // the frame follows the block's head and 20 bytes of fields
        each_(std::move(packet));
      }
      pos += length;
    }
    return pos;
  }
  // At the end of the file; false when it was no pcapng file.
  bool Finish() {
    if (!sawSection_) error_ = path_ + ": neither a pcapng nor a pcap file";
    return sawSection_;
  }
  bool Done() const { return done_; }

 private:
  std::nullopt_t Fail(const std::string& why) {
    error_ = path_ + why;
    return std::nullopt;
  }

  const std::string& path_;
  std::string& error_;
  const TPacketVisitor& each_;
  const std::uint64_t fileBytes_;
  std::map<std::uint32_t, TInterface> interfaceOf_;  // by interface index
  std::uint32_t interfaces_ = 0;
  bool sawSection_ = false;
  bool done_ = false;
};

}  // namespace

namespace {

// One text option followed by the end of the options.
void PutLastTextOption(std::vector<std::uint8_t>& out, std::uint16_t code, std::string_view text) {
  PutU16(out, code);
  PutU16(out, static_cast<std::uint16_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  Pad4(out);
  PutU16(out, kOptEnd);
  PutU16(out, 0);
}

}  // namespace

void AppendFileHeader(std::vector<std::uint8_t>& out, std::string_view application,
                      std::string_view interfaceName) {
  std::size_t start = out.size();
  PutU32(out, kSectionHeader);
  PutU32(out, 0);
  PutU32(out, kByteOrderMagic);
  PutU16(out, 1);  // version 1.0
  PutU16(out, 0);
  PutU32(out, 0xFFFFFFFF);  // section length not given
  PutU32(out, 0xFFFFFFFF);
  PutLastTextOption(out, kOptUserAppl, application);
  CloseBlock(out, start);

  start = out.size();
  PutU32(out, kInterfaceDescription);
  PutU32(out, 0);
  PutU16(out, kLinkTypeRaw);
  PutU16(out, 0);
  PutU32(out, 0);  // no snapshot limit
  if (!interfaceName.empty()) PutLastTextOption(out, kOptIfName, interfaceName);
  CloseBlock(out, start);
}

void AppendPacket(std::vector<std::uint8_t>& out, std::chrono::system_clock::time_point time,
                  std::span<const std::uint8_t> packet) {
  const auto us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count());
  const std::size_t start = out.size();
  PutU32(out, kEnhancedPacket);
  PutU32(out, 0);
  PutU32(out, 0);  // interface 0
  PutU32(out, static_cast<std::uint32_t>(us >> 32));
  PutU32(out, static_cast<std::uint32_t>(us));
  PutU32(out, static_cast<std::uint32_t>(packet.size()));
  PutU32(out, static_cast<std::uint32_t>(packet.size()));
  out.insert(out.end(), packet.begin(), packet.end());
  Pad4(out);
  CloseBlock(out, start);
}

void AppendIPv4Tcp(std::vector<std::uint8_t>& out, const TSegment& s, std::uint16_t ipId,
                   std::span<const std::uint8_t> payload) {
  const std::size_t n = std::min(payload.size(), kMaxSegment);
  const std::size_t start = out.size();
  out.resize(start + 40 + n, 0);
  std::uint8_t* ip = out.data() + start;
  ip[0] = 0x45;
  PutBE16(ip + 2, static_cast<std::uint16_t>(40 + n));
  PutBE16(ip + 4, ipId);
  PutBE16(ip + 6, 0x4000);  // don't fragment
  ip[8] = 64;
  ip[9] = 6;  // TCP
  PutBE32(ip + 12, s.srcAddr);
  PutBE32(ip + 16, s.dstAddr);
  PutBE16(ip + 10, Fold(SumWords(ip, 20)));

  std::uint8_t* t = ip + 20;
  PutBE16(t, s.srcPort);
  PutBE16(t + 2, s.dstPort);
  PutBE32(t + 4, s.seq);
  PutBE32(t + 8, s.ack);
  t[12] = 5 << 4;
  t[13] = s.flags;
  PutBE16(t + 14, 65535);
  if (n > 0) std::memcpy(t + 20, payload.data(), n);
  // Pseudo header: addresses, protocol and the TCP length.
  std::uint32_t sum = SumWords(ip + 12, 8);
  sum += 6 + static_cast<std::uint32_t>(20 + n);
  PutBE16(t + 16, Fold(SumWords(t, 20 + n, sum)));
}

std::optional<std::vector<TReadPacket>> ReadFile(const std::string& path, std::string& error) {
  std::vector<TReadPacket> packets;
  if (!ForEachPacketInFile(path, error, [&](TReadPacket&& p) { packets.push_back(std::move(p)); }))
    return std::nullopt;
  return packets;
}

std::optional<std::vector<TReadPacket>> Parse(std::span<const std::uint8_t> data, const std::string& path,
                                              std::string& error) {
  std::vector<TReadPacket> packets;
  if (!ForEachPacket(data, path, error, [&](TReadPacket&& p) { packets.push_back(std::move(p)); }))
    return std::nullopt;
  return packets;
}

bool ForEachPacket(std::span<const std::uint8_t> data, const std::string& path, std::string& error,
                   const TPacketVisitor& each) {
  if (IsPcap(data)) return ParsePcap(data, path, error, each);
  if (data.size() < 12) {
    error = path + ": neither a pcapng nor a pcap file";
    return false;
  }
  TPcapngBlocks blocks(path, error, each, data.size());
  return blocks.Take(data, 0) && blocks.Finish();
}

// A pcapng file is read a piece at a time, so that what is held is one
// block and the visitor's own; a classic pcap file is read whole.
bool ForEachPacketInFile(const std::string& path, std::string& error, const TPacketVisitor& each) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::error_code sizeError;
  const std::uint64_t fileBytes = std::filesystem::file_size(path, sizeError);
  constexpr std::size_t kPiece = 1 << 20;
  std::vector<std::uint8_t> data;
  std::size_t offset = 0;  // of data's first byte in the file
  std::optional<TPcapngBlocks> blocks;
  for (;;) {
    const std::size_t held = data.size();
    data.resize(held + kPiece);
    const std::size_t n = std::fread(data.data() + held, 1, kPiece, file.get());
    data.resize(held + n);
    const bool atEnd = n < kPiece;
    if (offset == 0 && !blocks && (IsPcap(data) || (atEnd && data.size() < 12))) {
      std::uint8_t chunk[65536];
      for (std::size_t more; !atEnd && (more = std::fread(chunk, 1, sizeof chunk, file.get())) > 0;)
        data.insert(data.end(), chunk, chunk + more);
      return ForEachPacket(data, path, error, each);
    }
    if (!blocks) blocks.emplace(path, error, each, sizeError ? UINT64_MAX : fileBytes);
    const auto taken = blocks->Take(data, offset);
    if (!taken) return false;
    data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(*taken));
    offset += *taken;
    if (atEnd || blocks->Done()) return blocks->Finish();
  }
}

}  // namespace halden::pcapng
