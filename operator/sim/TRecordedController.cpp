#include "TRecordedController.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "TPcapng.h"
#include "haldCmdDef.h"

namespace halden::sim {
namespace {

using Endpoint = std::pair<std::uint32_t, std::uint16_t>;

// The controller's replies on one connection, cut at the length fields.
class TReplyStream {
 public:
  explicit TReplyStream(TRecordedController& into) : into_(into) {}

  void Add(std::uint32_t seq, const std::vector<std::uint8_t>& payload, std::int64_t timeUs) {
    if (payload.empty()) return;
    std::size_t skip = 0;
    if (started_) {
      const auto ahead = static_cast<std::int32_t>(seq - next_);
      if (ahead > 0) {  // bytes missing from the recording: start again at this packet
        buffer_.clear();
      } else {
        const std::uint32_t behind = next_ - seq;  // up to 2^31, so kept unsigned
        if (behind >= payload.size()) return;      // seen already
        skip = behind;
      }
    }
    started_ = true;
    next_ = seq + static_cast<std::uint32_t>(payload.size());
    buffer_.insert(buffer_.end(), payload.begin() + static_cast<std::ptrdiff_t>(skip), payload.end());
    Cut(timeUs);
  }

 private:
  void Cut(std::int64_t timeUs) {
    std::size_t pos = 0;
    while (buffer_.size() - pos >= 8) {
      const std::size_t length = ReadU16(&buffer_[pos]);
      if (length < 8) {  // lost track (garbage on the line): drop what is here
        pos = buffer_.size();
        break;
      }
      if (buffer_.size() - pos < length) break;
      File({timeUs,
            {buffer_.begin() + static_cast<std::ptrdiff_t>(pos),
             buffer_.begin() + static_cast<std::ptrdiff_t>(pos + length)}});
      pos += length;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
  }

  void File(TRecordedReply reply) {
    const std::uint8_t* p = reply.bytes.data();
    const std::size_t length = reply.bytes.size();
    const std::uint8_t kindByte = p[4], flag = p[5], sub = p[6];
    if (length == 16 && kindByte == kind::Query && sub == 3)  // before the marker: a value may read 514
      into_.capSelf.push_back(std::move(reply));
    else if (length == 16 && ReadU32(p + 8) == VersionReportMarker)
      into_.versions.push_back(std::move(reply));
    else if (kindByte == kind::Monitor && length == MonitorFrameSize)
      into_.monitorFrames.push_back(std::move(reply));
    else if (length == LcdFrameSize && ReadU32(p + 8) == LcdParam1 && ReadU32(p + 12) == LcdParam2)
      into_.displays.push_back(std::move(reply));
    else if (length == CaliTableSize && kindByte == kind::Query && sub == 1)
      into_.capTables.push_back(std::move(reply));
    else if (length == CaliTableSize && kindByte == kind::Query && sub == 2)
      into_.posTables.push_back(std::move(reply));
    else if (kindByte == kind::Query && flag == 1 && sub == 0 && length > 8 && length % 8 == 0)
      into_.registers.push_back(std::move(reply));
  }

  TRecordedController& into_;
  std::vector<std::uint8_t> buffer_;
  std::uint32_t next_ = 0;
  bool started_ = false;
};

// The controller is the end that answered a connection attempt, or else the
// end that most connections share (every channel connects to its one port).
std::set<Endpoint> ControllerEnds(const std::vector<pcapng::TReadPacket>& packets) {
  std::set<Endpoint> answered;
  std::map<Endpoint, std::set<Endpoint>> partners;
  for (const auto& p : packets) {
    if (!p.isTcp) continue;
    const auto& s = p.segment;
    const Endpoint src{s.srcAddr, s.srcPort}, dst{s.dstAddr, s.dstPort};
    if ((s.flags & pcapng::tcp::Syn) && (s.flags & pcapng::tcp::Ack)) answered.insert(src);
    partners[src].insert(dst);
    partners[dst].insert(src);
  }
  std::set<Endpoint> controllers = answered;
  for (const auto& p : packets) {
    if (!p.isTcp) continue;
    const Endpoint src{p.segment.srcAddr, p.segment.srcPort}, dst{p.segment.dstAddr, p.segment.dstPort};
    if (answered.count(src) || answered.count(dst)) continue;
    const std::size_t a = partners[src].size(), b = partners[dst].size();
    controllers.insert(a > b || (a == b && src.second < dst.second) ? src : dst);
  }
  return controllers;
}

}  // namespace

namespace {

// Times since the recording's first packet, kept between 0 and about 30
// years: a damaged or hand-made file may carry any 64-bit time, and the
// replay subtracts these times from each other.
std::int64_t SinceFirstUs(std::int64_t timeUs, std::int64_t firstUs) {
  constexpr std::int64_t LongestUs = 1'000'000'000'000'000;
  std::int64_t since = 0;
  if (__builtin_sub_overflow(timeUs, firstUs, &since)) return timeUs < firstUs ? 0 : LongestUs;
  return std::clamp<std::int64_t>(since, 0, LongestUs);
}

std::optional<TRecordedController> FromPackets(const std::optional<std::vector<pcapng::TReadPacket>>& packets,
                                               const std::string& path, std::string& error);

}  // namespace

std::optional<TRecordedController> TRecordedController::Load(const std::string& path, std::string& error) {
  return FromPackets(pcapng::ReadFile(path, error), path, error);
}

std::optional<TRecordedController> TRecordedController::FromBytes(std::span<const std::uint8_t> data,
                                                                  const std::string& name,
                                                                  std::string& error) {
  return FromPackets(pcapng::Parse(data, name, error), name, error);
}

namespace {

std::optional<TRecordedController> FromPackets(const std::optional<std::vector<pcapng::TReadPacket>>& packets,
                                               const std::string& path, std::string& error) {
  if (!packets) return std::nullopt;
  TRecordedController c;
  if (packets->empty()) {
    error = path + ": the recording holds no packets";
    return std::nullopt;
  }
  const std::int64_t firstUs = packets->front().timeUs;
  c.durationUs = SinceFirstUs(packets->back().timeUs, firstUs);
  const std::set<Endpoint> controllers = ControllerEnds(*packets);
  // One stream per connection, keyed by the controller's end and the client's.
  std::map<std::tuple<std::uint32_t, std::uint16_t, std::uint32_t, std::uint16_t>, TReplyStream> streams;
  for (const auto& p : *packets) {
    if (!p.isTcp) continue;
    const auto& s = p.segment;
    // The program sends each command in one piece: a monitor start says the
    // period the frames were recorded at.
    if (controllers.count({s.dstAddr, s.dstPort}) && p.payload.size() >= 16 && ReadU16(p.payload.data()) == 16 &&
        p.payload[10] == cmd::StartMonitor)
      c.monitorPeriodMs = ReadI32(p.payload.data() + 12);
    if (!controllers.count({s.srcAddr, s.srcPort})) continue;
    if (s.flags & pcapng::tcp::Syn) streams.erase({s.srcAddr, s.srcPort, s.dstAddr, s.dstPort});
    auto it = streams.try_emplace({s.srcAddr, s.srcPort, s.dstAddr, s.dstPort}, c).first;
    it->second.Add(s.seq, p.payload, SinceFirstUs(p.timeUs, firstUs));
  }
  // The two channels' reports reach the recorder from two threads: put each
  // list in time order.
  for (auto* list :
       {&c.registers, &c.displays, &c.monitorFrames, &c.capTables, &c.posTables, &c.capSelf, &c.versions})
    std::stable_sort(list->begin(), list->end(),
                     [](const auto& a, const auto& b) { return a.timeUs < b.timeUs; });
  if (c.registers.empty() && c.displays.empty() && c.monitorFrames.empty() && c.capTables.empty() &&
      c.posTables.empty() && c.capSelf.empty() && c.versions.empty()) {
    error = path + ": the recording holds no reply of a controller";
    return std::nullopt;
  }
  return c;
}

}  // namespace

const TRecordedReply* TRecordedController::At(const std::vector<TRecordedReply>& replies,
                                              std::int64_t timeUs) {
  if (replies.empty()) return nullptr;
  auto it = std::upper_bound(replies.begin(), replies.end(), timeUs,
                             [](std::int64_t t, const TRecordedReply& r) { return t < r.timeUs; });
  return it == replies.begin() ? &replies.front() : &*(it - 1);
}

std::vector<std::pair<std::uint32_t, std::int32_t>> TRecordedController::RegisterPairs(
    const TRecordedReply& reply) {
  std::vector<std::pair<std::uint32_t, std::int32_t>> pairs;
  for (std::size_t at = 8; at + 8 <= reply.bytes.size(); at += 8)
    pairs.emplace_back(ReadU32(&reply.bytes[at]), ReadI32(&reply.bytes[at + 4]));
  return pairs;
}

}  // namespace halden::sim
