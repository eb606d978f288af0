#include "TRecordedController.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "TPcapng.h"
#include "haldCmdDef.h"

namespace halden::sim {
namespace {

using Endpoint = std::pair<std::uint32_t, std::uint16_t>;

// Puts each reply in its list, where it is in the file when it came in one
// piece (fileAt), else kept. A reply the same as the one before it in its
// list says nothing new at any time of the replay: only changes are filed,
// but for register replies and frames, which are counted and sent one for one.
class TReplyFiler {
 public:
  explicit TReplyFiler(TRecordedController& into) : into_(into) {}

  void File(std::span<const std::uint8_t> reply, std::int64_t timeUs, std::optional<std::uint64_t> fileAt) {
    const std::uint8_t* p = reply.data();
    const std::size_t length = reply.size();
    const std::uint8_t kindByte = p[4], flag = p[5], sub = p[6];
    if (length == 16 && kindByte == kind::Query && sub == 3)  // before the marker: a value may read 514
      Put(into_.capSelf, reply, timeUs, fileAt, true);
    else if (length == 16 && ReadU32(p + 8) == VersionReportMarker)
      Put(into_.versions, reply, timeUs, fileAt, false);
    else if (kindByte == kind::Monitor && length == MonitorFrameSize)
      Put(into_.monitorFrames, reply, timeUs, fileAt, false);
    else if (length == LcdFrameSize && ReadU32(p + 8) == LcdParam1 && ReadU32(p + 12) == LcdParam2)
      Put(into_.displays, reply, timeUs, fileAt, true);
    else if (length == CaliTableSize && kindByte == kind::Query && sub == 1)
      Put(into_.capTables, reply, timeUs, fileAt, true);
    else if (length == CaliTableSize && kindByte == kind::Query && sub == 2)
      Put(into_.posTables, reply, timeUs, fileAt, true);
    else if (kindByte == kind::Query && flag == 1 && sub == 0 && length > 8 && length % 8 == 0)
      Put(into_.registers, reply, timeUs, fileAt, false);
  }

 private:
  void Put(std::vector<TRecordedReply>& list, std::span<const std::uint8_t> reply, std::int64_t timeUs,
           std::optional<std::uint64_t> fileAt, bool changesOnly) {
    if (changesOnly) {
      std::vector<std::uint8_t>& last = last_[&list];
      if (!list.empty() && std::equal(last.begin(), last.end(), reply.begin(), reply.end())) return;
      last.assign(reply.begin(), reply.end());
    }
    list.push_back(fileAt && into_.store->HasFile() ? TRecordedBytes::InFile(timeUs, *fileAt, reply.size())
                                                    : into_.store->Keep(timeUs, reply));
  }

  TRecordedController& into_;
  std::map<const std::vector<TRecordedReply>*, std::vector<std::uint8_t>> last_;
};

// The controller's replies on one connection, cut at the length fields.
class TReplyStream {
 public:
  explicit TReplyStream(TReplyFiler& filer) : filer_(filer) {}

  // payloadAt: where the payload is in the file.
  void Add(std::uint32_t seq, const std::vector<std::uint8_t>& payload, std::int64_t timeUs,
           std::uint64_t payloadAt) {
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
    const std::size_t packetStart = buffer_.size();
    buffer_.insert(buffer_.end(), payload.begin() + static_cast<std::ptrdiff_t>(skip), payload.end());
    Cut(timeUs, packetStart, payloadAt + skip);
  }

 private:
  // The bytes from packetStart on are this packet's, at packetAt in the file.
  void Cut(std::int64_t timeUs, std::size_t packetStart, std::uint64_t packetAt) {
    std::size_t pos = 0;
    while (buffer_.size() - pos >= 8) {
      const std::size_t length = ReadU16(&buffer_[pos]);
      if (length < 8) {  // lost track (garbage on the line): drop what is here
        pos = buffer_.size();
        break;
      }
      if (buffer_.size() - pos < length) break;
      std::optional<std::uint64_t> fileAt;
      if (pos >= packetStart) fileAt = packetAt + (pos - packetStart);
      filer_.File(std::span(buffer_).subspan(pos, length), timeUs, fileAt);
      pos += length;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
  }

  TReplyFiler& filer_;
  std::vector<std::uint8_t> buffer_;
  std::uint32_t next_ = 0;
  bool started_ = false;
};

// The controller is the end that answered a connection attempt, or else the
// end that most connections share (every channel connects to its one port).
// Also the recording's first and last times. Fed the packets one by one.
class TControllerFinder {
 public:
  void Add(const pcapng::TReadPacket& p) {
    if (packets_++ == 0) firstUs_ = p.timeUs;
    lastUs_ = p.timeUs;
    if (!p.isTcp) return;
    const auto& s = p.segment;
    const Endpoint src{s.srcAddr, s.srcPort}, dst{s.dstAddr, s.dstPort};
    if ((s.flags & pcapng::tcp::Syn) && (s.flags & pcapng::tcp::Ack)) answered_.insert(src);
    partners_[src].insert(dst);
    partners_[dst].insert(src);
    pairs_.insert({src, dst});
  }
  std::set<Endpoint> Controllers() {
    std::set<Endpoint> controllers = answered_;
    for (const auto& [src, dst] : pairs_) {
      if (answered_.count(src) || answered_.count(dst)) continue;
      const std::size_t a = partners_[src].size(), b = partners_[dst].size();
      controllers.insert(a > b || (a == b && src.second < dst.second) ? src : dst);
    }
    return controllers;
  }
  std::uint64_t Packets() const { return packets_; }
  std::int64_t FirstUs() const { return firstUs_; }
  std::int64_t LastUs() const { return lastUs_; }

 private:
  std::set<Endpoint> answered_;
  std::map<Endpoint, std::set<Endpoint>> partners_;
  std::set<std::pair<Endpoint, Endpoint>> pairs_;  // each direction of each connection
  std::uint64_t packets_ = 0;
  std::int64_t firstUs_ = 0, lastUs_ = 0;
};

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

// The start of the outage before connections[next], whose last connection
// ended at lastEndUs (see OutagesOf).
std::int64_t WentOffAt(const std::vector<TRecordedConnection>& connections, std::size_t next,
                       std::int64_t lastEndUs) {
  const std::int64_t lastStartUs = connections[next - 1].startUs;
  std::int64_t firstCloseUs = lastEndUs;
  for (std::size_t i = 0; i < next; ++i) {
    const auto& c = connections[i];
    if (c.endUs <= lastStartUs) continue;
    if (!c.closedByController) return lastEndUs;
    firstCloseUs = std::min(firstCloseUs, c.endUs);
  }
  return firstCloseUs;
}

// The times no connection was open, between the end of one and the start of
// the next. When the controller closed every connection that ended since the
// last one began, it went off with the first of those closes: the program's
// attempts from then on found it gone.
std::vector<TRecordedOutage> OutagesOf(std::vector<TRecordedConnection>& connections) {
  std::stable_sort(connections.begin(), connections.end(),
                   [](const auto& a, const auto& b) { return a.startUs < b.startUs; });
  std::vector<TRecordedOutage> outages;
  std::optional<std::int64_t> onUntil;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    const auto& c = connections[i];
    if (onUntil && c.startUs > *onUntil) outages.push_back({WentOffAt(connections, i, *onUntil), c.startUs});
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
  // The subtraction can overflow only when the two times have opposite signs, so comparing them
  // tells which limit applies.
  if (__builtin_sub_overflow(timeUs, firstUs, &since)) return timeUs < firstUs ? 0 : LongestUs;
  return std::clamp<std::int64_t>(since, 0, LongestUs);
}

// Reads a recording's packets, in file order, once per call.
using TPacketSource = std::function<bool(const pcapng::TPacketVisitor&)>;

std::optional<TRecordedController> FromPackets(const TPacketSource& read, const std::string& path,
                                               std::string& error, std::shared_ptr<TRecordedBytes> store);

}  // namespace

TRecordedBytes::TRecordedBytes(const std::string& path) {
  if (!path.empty()) file_.open(path, std::ios::binary);
}

TRecordedReply TRecordedBytes::Keep(std::int64_t timeUs, std::span<const std::uint8_t> bytes) {
  TRecordedReply reply{timeUs, kept_.size(), static_cast<std::uint32_t>(bytes.size()), false};
  kept_.insert(kept_.end(), bytes.begin(), bytes.end());
  return reply;
}

TRecordedReply TRecordedBytes::InFile(std::int64_t timeUs, std::uint64_t at, std::size_t length) {
  return {timeUs, at, static_cast<std::uint32_t>(length), true};
}

std::vector<std::uint8_t> TRecordedBytes::Read(const TRecordedReply& reply) const {
  std::vector<std::uint8_t> bytes(reply.length);
  if (!reply.inFile) {
    if (reply.at > kept_.size() || kept_.size() - reply.at < reply.length) return {};
    std::copy_n(kept_.begin() + static_cast<std::ptrdiff_t>(reply.at), reply.length, bytes.begin());
    return bytes;
  }
  std::lock_guard lock(mutex_);
  file_.clear();
  file_.seekg(static_cast<std::streamoff>(reply.at));
  file_.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!file_ || (bytes.size() >= 2 && ReadU16(bytes.data()) != bytes.size())) return {};  // changed since
  return bytes;
}

std::optional<TRecordedController> TRecordedController::Load(const std::string& path, std::string& error) {
  return FromPackets(
      [&](const pcapng::TPacketVisitor& each) { return pcapng::ForEachPacketInFile(path, error, each); }, path,
      error, std::make_shared<TRecordedBytes>(path));
}

std::optional<TRecordedController> TRecordedController::FromBytes(std::span<const std::uint8_t> data,
                                                                  const std::string& name,
                                                                  std::string& error) {
  return FromPackets(
      [&](const pcapng::TPacketVisitor& each) { return pcapng::ForEachPacket(data, name, error, each); }, name,
      error, std::make_shared<TRecordedBytes>());
}

namespace {

std::optional<TRecordedController> FromPackets(const TPacketSource& read, const std::string& path,
                                               std::string& error, std::shared_ptr<TRecordedBytes> store) {
  TControllerFinder finder;
  if (!read([&](pcapng::TReadPacket&& p) { finder.Add(p); })) return std::nullopt;
  TRecordedController c;
  c.store = std::move(store);
  TReplyFiler filer(c);
  if (finder.Packets() == 0) {
    error = path + ": the recording holds no packets";
    return std::nullopt;
  }
  const std::int64_t firstUs = finder.FirstUs();
  c.durationUs = SinceFirstUs(finder.LastUs(), firstUs);
  const std::set<Endpoint> controllers = finder.Controllers();
  // One stream per connection, keyed by the controller's end and the client's.
  std::map<std::tuple<std::uint32_t, std::uint16_t, std::uint32_t, std::uint16_t>, TReplyStream> streams;
  TConnectionLog connections(c.connections);
  const bool again = read([&](pcapng::TReadPacket&& p) {
    if (!p.isTcp) return;
    const auto& s = p.segment;
    const bool fromController = controllers.count({s.srcAddr, s.srcPort}) > 0;
    if (fromController || controllers.count({s.dstAddr, s.dstPort}))
      connections.Add(p, fromController, SinceFirstUs(p.timeUs, firstUs));
    // The program sends each command in one piece: a monitor start says the
    // period the frames were recorded at.
    if (controllers.count({s.dstAddr, s.dstPort}) && p.payload.size() >= 16 && ReadU16(p.payload.data()) == 16 &&
        p.payload[10] == cmd::StartMonitor)
      c.monitorPeriodMs = ReadI32(p.payload.data() + 12);
    if (!fromController) return;
    if (s.flags & pcapng::tcp::Syn) streams.erase({s.srcAddr, s.srcPort, s.dstAddr, s.dstPort});
    auto it = streams.try_emplace({s.srcAddr, s.srcPort, s.dstAddr, s.dstPort}, filer).first;
    it->second.Add(s.seq, p.payload, SinceFirstUs(p.timeUs, firstUs), p.payloadAt);
  });
  if (!again) return std::nullopt;
  c.outages = OutagesOf(c.connections);
  // The two channels' reports reach the recorder from two threads: put each
  // list in time order.
  for (auto* list :
       {&c.registers, &c.displays, &c.monitorFrames, &c.capTables, &c.posTables, &c.capSelf, &c.versions})
    std::stable_sort(list->begin(), list->end(),
                     [](const auto& a, const auto& b) { return a.timeUs < b.timeUs; });
  for (auto* list :
       {&c.registers, &c.displays, &c.monitorFrames, &c.capTables, &c.posTables, &c.capSelf, &c.versions})
    list->shrink_to_fit();
  c.store->Shrink();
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
  // Finds the first reply later than timeUs and steps back one. With replies at 100, 200, 200 and
  // 300, time 200 gives the second one at 200, and time 50 gives the one at 100.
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
    const TRecordedReply& reply) const {
  const std::vector<std::uint8_t> bytes = Bytes(reply);
  std::vector<std::pair<std::uint32_t, std::int32_t>> pairs;
  for (std::size_t at = 8; at + 8 <= bytes.size(); at += 8)
    pairs.emplace_back(ReadU32(&bytes[at]), ReadI32(&bytes[at + 4]));
  return pairs;
}

}  // namespace halden::sim
