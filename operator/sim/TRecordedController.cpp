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

// The connections of a recording, keyed by the controller's end and the
// client's, as the packets tell them one by one.
class TConnectionLog {
 public:
  using Key = std::tuple<std::uint32_t, std::uint16_t, std::uint32_t, std::uint16_t>;
  explicit TConnectionLog(std::vector<TRecordedConnection>& into) : into_(into) {}

  void Add(const pcapng::TReadPacket& p, bool fromController, std::int64_t timeUs) {
    const auto& s = p.segment;
    const Key key = fromController ? Key{s.srcAddr, s.srcPort, s.dstAddr, s.dstPort}
                                   : Key{s.dstAddr, s.dstPort, s.srcAddr, s.srcPort};
    const bool syn = s.flags & pcapng::tcp::Syn, ack = s.flags & pcapng::tcp::Ack;
    if (syn && !fromController) {  // an attempt: a connection once the controller answers it
      open_.erase(key);
      attempts_.insert(key);
      return;
    }
    auto it = open_.find(key);
    if (syn && ack) {
      attempts_.erase(key);
      it = open_.insert_or_assign(key, Start(timeUs)).first;
    } else if (it == open_.end()) {
      if (attempts_.count(key)) return;  // refused or never answered
      it = open_.emplace(key, Start(0)).first;  // open before the recording began
    }
    TRecordedConnection& c = into_[it->second];
    if ((s.flags & (pcapng::tcp::Fin | kRst)) && c.endUs < 0) {
      c.endUs = timeUs;
      c.closedByController = fromController;
    }
    if (!fromController && p.payload.size() >= 12 && p.payload[10] == cmd::QueryRegs) c.polling = true;
  }

 private:
  static constexpr std::uint8_t kRst = 0x04;
  std::size_t Start(std::int64_t timeUs) {
    into_.push_back({timeUs});
    return into_.size() - 1;
  }

  std::vector<TRecordedConnection>& into_;
  std::map<Key, std::size_t> open_;  // the latest connection of each pair of ends
  std::set<Key> attempts_;           // attempts not answered yet
};

// The times no connection was open, between the end of one and the start of
// the next.
std::vector<TRecordedOutage> OutagesOf(std::vector<TRecordedConnection>& connections) {
  std::stable_sort(connections.begin(), connections.end(),
                   [](const auto& a, const auto& b) { return a.startUs < b.startUs; });
  std::vector<TRecordedOutage> outages;
  std::optional<std::int64_t> onUntil;
  for (const auto& c : connections) {
    if (onUntil && c.startUs > *onUntil) outages.push_back({*onUntil, c.startUs});
    const std::int64_t end = c.endUs < 0 ? INT64_MAX : c.endUs;
    onUntil = std::max(onUntil.value_or(end), end);
  }
  return outages;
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
  TConnectionLog connections(c.connections);
  for (const auto& p : *packets) {
    if (!p.isTcp) continue;
    const auto& s = p.segment;
    const bool fromController = controllers.count({s.srcAddr, s.srcPort}) > 0;
    if (fromController || controllers.count({s.dstAddr, s.dstPort}))
      connections.Add(p, fromController, SinceFirstUs(p.timeUs, firstUs));
    // The program sends each command in one piece: a monitor start says the
    // period the frames were recorded at.
    if (controllers.count({s.dstAddr, s.dstPort}) && p.payload.size() >= 16 && ReadU16(p.payload.data()) == 16 &&
        p.payload[10] == cmd::StartMonitor)
      c.monitorPeriodMs = ReadI32(p.payload.data() + 12);
    if (!fromController) continue;
    if (s.flags & pcapng::tcp::Syn) streams.erase({s.srcAddr, s.srcPort, s.dstAddr, s.dstPort});
    auto it = streams.try_emplace({s.srcAddr, s.srcPort, s.dstAddr, s.dstPort}, c).first;
    it->second.Add(s.seq, p.payload, SinceFirstUs(p.timeUs, firstUs));
  }
  c.outages = OutagesOf(c.connections);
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

const TRecordedOutage* TRecordedController::OutageAt(std::int64_t timeUs) const {
  auto it = std::upper_bound(outages.begin(), outages.end(), timeUs,
                             [](std::int64_t t, const TRecordedOutage& o) { return t < o.fromUs; });
  if (it == outages.begin()) return nullptr;
  --it;
  return timeUs < it->toUs ? &*it : nullptr;
}

std::vector<std::pair<std::uint32_t, std::int32_t>> TRecordedController::RegisterPairs(
    const TRecordedReply& reply) {
  std::vector<std::pair<std::uint32_t, std::int32_t>> pairs;
  for (std::size_t at = 8; at + 8 <= reply.bytes.size(); at += 8)
    pairs.emplace_back(ReadU32(&reply.bytes[at]), ReadI32(&reply.bytes[at + 4]));
  return pairs;
}

}  // namespace halden::sim
