/*
 * Cuts the bytes of simulated clients into requests and queues the answers as timed chunks,
 * without touching a socket. Receive buffers a client's bytes, Cut and Decode turn them into
 * requests, and OnRequest sorts these to the hooks. Hooks answer through Reply, which applies the
 * faults, or Send, which does not; both append to the connection's pending queue, from which
 * TakeDue hands over what has come due. One mutex guards this state: Find, Cut and Decode expect
 * it held, while Wake must be called without it.
 */
#include "TControllerEngine.h"

#include <algorithm>
#include <cstring>

namespace halden::sim {
namespace {

// The fixed packet header. As a lower limit it also keeps Cut moving: a length of 0 would
// otherwise never advance the position.
constexpr std::size_t kMinPacket = 8;
// Nothing the operator program sends is longer; a longer length field is garbage.
constexpr std::size_t kMaxPacket = 512;
constexpr std::size_t kItemHeader = 12;  // packet header and the item's length, id and spare

std::vector<std::uint8_t> ReplyHead(std::size_t length, std::uint16_t packNum, std::uint8_t kindByte,
                                    std::uint8_t subKind) {
  std::vector<std::uint8_t> p(length, 0);
  WriteU16(p.data(), static_cast<std::uint16_t>(length));
  WriteU16(p.data() + 2, packNum);
  p[4] = kindByte;
  p[5] = 1;  // reply flag
  p[6] = subKind;
  return p;
}

// Checks no bounds, so the caller cuts values to the room behind at. Negative values keep their
// bit pattern: -1 becomes 0xFFFFFFFF.
void PutI32s(std::uint8_t* at, std::span<const std::int32_t> values) {
  for (std::size_t i = 0; i < values.size(); ++i) WriteU32(at + 4 * i, static_cast<std::uint32_t>(values[i]));
}

}  // namespace

std::vector<std::uint8_t> MakeVersionReport(std::int32_t version) {
  auto p = ReplyHead(16, 0, kind::Query, 0);
  WriteU32(p.data() + 8, VersionReportMarker);
  WriteU32(p.data() + 12, static_cast<std::uint32_t>(version));
  return p;
}

std::vector<std::uint8_t> MakeCapSelfReply(std::int32_t capSelf, std::int32_t capRange) {
  auto p = ReplyHead(16, 1, kind::Query, 3);
  WriteU32(p.data() + 8, static_cast<std::uint32_t>(capSelf));
  WriteU32(p.data() + 12, static_cast<std::uint32_t>(capRange));
  return p;
}

std::vector<std::uint8_t> MakeTableReply(std::uint8_t subKind, std::span<const std::int32_t> entries) {
  auto p = ReplyHead(CaliTableSize, 1, kind::Query, subKind);
  // The packet has its full size whatever is passed: surplus entries are cut off and missing ones
  // stay 0.
  PutI32s(p.data() + 8, entries.first(std::min(entries.size(), CaliTableEntries)));
  return p;
}

std::vector<std::uint8_t> MakeLcdReply(std::span<const std::uint8_t> pixels) {
  auto p = ReplyHead(LcdFrameSize, 0, kind::Query, 0);
  WriteU32(p.data() + 8, LcdParam1);
  WriteU32(p.data() + 12, LcdParam2);
  std::memcpy(p.data() + LcdPixelOffset, pixels.data(), std::min(pixels.size(), LcdFrameSize - LcdPixelOffset));
  return p;
}

std::vector<std::uint8_t> MakeMonitorFrame(std::int32_t diff, std::span<const std::int32_t> timesMs,
                                           std::span<const std::int32_t> samples) {
  auto p = ReplyHead(MonitorFrameSize, 0, kind::Monitor, 0);
  WriteU32(p.data() + MonitorDiffOffset, static_cast<std::uint32_t>(diff));
  PutI32s(p.data() + MonitorTimeOffset, timesMs.first(std::min(timesMs.size(), MonitorSamples)));
  PutI32s(p.data() + MonitorCapOffset, samples.first(std::min(samples.size(), MonitorSamples)));
  return p;
}

std::vector<std::uint8_t> MakeRegisterReply(std::uint16_t packNum,
                                            std::span<const std::pair<std::uint32_t, std::int32_t>> pairs) {
  // Two pairs make 24 bytes, with specifiers at 8 and 16 and values at 12 and 20. A request of 512
  // bytes holds at most 125 specifiers, so its reply needs 1008 bytes and fits the u16 length.
  auto p = ReplyHead(8 + 8 * pairs.size(), packNum, kind::Query, 0);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    WriteU32(p.data() + 8 + 8 * i, pairs[i].first);
    WriteU32(p.data() + 12 + 8 * i, static_cast<std::uint32_t>(pairs[i].second));
  }
  return p;
}

// ---- TControllerEngine ----

TControllerEngine::TControllerEngine(TSimFaults faults, std::uint32_t seed)
    : faults_(faults), rng_(seed ^ 0x5a5a5a5au), start_(TSimClock::now()) {}

std::int64_t TControllerEngine::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TSimClock::now() - start_).count();
}

// The pointer holds only under the lock and until conns_ changes. Refused and closed connections
// give null, although the log knows them.
TControllerEngine::TConn* TControllerEngine::Find(TConnId id) {
  for (auto& c : conns_)
    if (c.id == id) return &c;
  return nullptr;
}

void TControllerEngine::SetWake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

// Calls a copy after unlocking, so the callback may take locks of its own or call the engine. The
// mutex is not recursive, so callers release it first.
void TControllerEngine::Wake() const {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    wake = wake_;
  }
  if (wake) wake();
}

bool TControllerEngine::Accept(TConnId& id) {
  std::lock_guard lock(mutex_);
  // Log entries are never removed, so no id is used twice. A refused connection takes one too: if
  // the second of three is refused, the third still gets id 2.
  id = log_.size();
  log_.push_back({});
  log_.back().acceptedAt = TSimClock::now();
  ++stats_.accepted;
  if (faults_.acceptAndClose || SwitchedOff()) {
    log_.back().open = false;
    return false;
  }
  conns_.push_back({});
  conns_.back().id = id;
  OnAccepted(conns_.back());
  return true;
}

void TControllerEngine::Receive(TConnId id, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  TConn* c = Find(id);
  if (!c || SwitchedOff()) return;  // what reaches a controller that is off is lost
  c->in.insert(c->in.end(), bytes.begin(), bytes.end());
  Cut(*c);
}

// Packets are delimited by their u16 length; a length no request can have
// means the stream lost its step, and what is buffered is dropped.
void TControllerEngine::Cut(TConn& c) {
  // Example: 20 bytes are buffered and the first length is 12. That packet is decoded and pos
  // becomes 12; if the next length is 16, only 8 bytes are there, and they wait for the next
  // Receive.
  std::size_t pos = 0;
  while (c.in.size() - pos >= kMinPacket) {
    const std::size_t length = ReadU16(&c.in[pos]);
    if (length < kMinPacket || length > kMaxPacket) {
      ++stats_.badInput;
      pos = c.in.size();
      break;
    }
    if (c.in.size() - pos < length) break;
    // The request's spans point into c.in, so hooks must not keep them or change c.in; the bytes
    // are erased after the loop.
    Decode(c, &c.in[pos], length);
    pos += length;
  }
  c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(pos));
}

void TControllerEngine::Decode(TConn& c, const std::uint8_t* p, std::size_t length) {
  ++stats_.packets;
  if (length < kItemHeader) return;
  const std::size_t itemLength = ReadU16(p + 8);
  // The item length includes its own 4 header bytes. With one i32 parameter it is 8, the packet
  // needs 8 + 8 = 16 bytes and params holds 4.
  if (itemLength < 4 || 8 + itemLength > length) {
    ++stats_.badInput;
    return;
  }
  TControllerRequest request;
  request.packet = {p, length};
  request.packNum = ReadU16(p + 2);
  request.kindByte = p[4];
  request.cmdId = p[10];
  request.params = {p + kItemHeader, itemLength - 4};
  OnRequest(c, request);
}

void TControllerEngine::OnRequest(TConn& c, const TControllerRequest& r) {
  const bool hasI32 = r.params.size() >= 4;
  switch (r.cmdId) {
    case cmd::QueryRegs: {
      // Every engine's connections are told apart by this, whatever answers them.
      TSimConnectionInfo& info = Info(c);
      // Connections start as Command, so faults set for Polling do not apply before the first
      // register query. Set before the hook runs, so its reply already counts as Polling.
      info.role = TSimRole::Polling;
      if (info.firstPackNum < 0) info.firstPackNum = r.packNum;
      info.lastPackNum = r.packNum;
      ++info.registerQueries;
      ++stats_.registerQueries;
      return OnRegisterQuery(c, r);
    }
    case cmd::QueryLcd:
      ++stats_.lcdQueries;
      if (Info(c).firstLcdQueryAt == TSimClock::time_point{}) Info(c).firstLcdQueryAt = TSimClock::now();
      return OnDisplayQuery(c, r);
    case cmd::QueryCaliCap: return OnTableQuery(c, r, 1);
    case cmd::QueryCaliPos: return OnTableQuery(c, r, 2);
    case cmd::QueryCapSelf: return OnCapSelfQuery(c, r);
    case cmd::StartMonitor:
      if (!hasI32) return;
      // At least 1, because 0 in the statistics means stopped and the hook is to get a positive
      // period.
      stats_.monitorPeriodMs = std::max<std::int32_t>(1, ReadI32(r.params.data()));
      return OnStartMonitor(c, stats_.monitorPeriodMs);
    case cmd::StopMonitor:
      stats_.monitorPeriodMs = 0;
      return OnStopMonitor(c);
    case cmd::Key:
      if (!hasI32) return;
      stats_.lastKey = ReadU16(r.params.data());
      stats_.lastKeyEvent = ReadU16(r.params.data() + 2);
      return OnKey(c, stats_.lastKey, stats_.lastKeyEvent);
    case cmd::MoveTo:
      if (r.kindByte != kind::Motion || !hasI32) return;
      stats_.lastMoveToUm = ReadI32(r.params.data());
      ++stats_.moveToCount;
      return OnMoveTo(c, ReadI32(r.params.data()));
    default:
      return;  // unknown commands are ignored, as the controller does
  }
}

void TControllerEngine::OnRegisterQuery(TConn& c, const TControllerRequest& r) {
  const TSimConnectionInfo& info = Info(c);
  if (!faults_.answerRegisterQueries) return;
  std::vector<std::pair<std::uint32_t, std::int32_t>> pairs;
  for (std::size_t at = 0; at + 4 <= r.params.size(); at += 4) {
    const std::uint32_t spec = ReadU32(r.params.data() + at);
    pairs.emplace_back(spec, RegisterValue(spec));
  }
  Reply(c, MakeRegisterReply(r.packNum, pairs));
  // OnRequest has already counted this query, so with answerTwiceEvery 3 the queries 3, 6 and 9
  // get a second copy. The copy counts as a reply of its own for the garbage and close faults.
  if (faults_.answerTwiceEvery > 0 && info.registerQueries % static_cast<std::uint64_t>(faults_.answerTwiceEvery) == 0)
    Reply(c, MakeRegisterReply(r.packNum, pairs));
}

bool TControllerEngine::ReadsFrom(TConnId id) const {
  std::lock_guard lock(mutex_);
  if (!faults_.stopReading || id >= log_.size()) return true;
  return faults_.stopReadingRole != TSimRole::Any && log_[id].role != faults_.stopReadingRole;
}

void TControllerEngine::Reply(TConn& c, std::vector<std::uint8_t> bytes) {
  if (c.stalled || bytes.empty()) return;
  const TSimRole role = faults_.stallRole;
  // A reply within the limit leaves whole and does not stall the connection: with a limit of 10, 8
  // bytes pass and 16 are cut to 10.
  if (faults_.stallMidReplyBytes > 0 && (role == TSimRole::Any || role == Info(c).role) &&
      static_cast<std::size_t>(faults_.stallMidReplyBytes) < bytes.size()) {
    bytes.resize(static_cast<std::size_t>(faults_.stallMidReplyBytes));
    c.stalled = true;
    ++stats_.stalledMidReply;
  }
  auto due = TSimClock::now() + std::chrono::milliseconds(faults_.replyDelayMs);
  // TakeDue looks only at the front of the queue, so due times must not decrease along it, even
  // when replyDelayMs was lowered meanwhile.
  if (!c.pending.empty()) due = std::max(due, c.pending.back().due);
  std::size_t piece =
      faults_.splitPieceBytes > 0 ? static_cast<std::size_t>(faults_.splitPieceBytes) : bytes.size();
  const TSimRole headRole = faults_.headSplitRole;
  // With headSplitBytes 8 and a gap of 40 ms, a 24-byte reply leaves as 8 bytes and, 40 ms later,
  // 16 bytes in one piece, whatever splitPieceBytes says. The alone mark keeps the two apart even
  // when both are overdue.
  if (faults_.headSplitBytes > 0 && (headRole == TSimRole::Any || headRole == Info(c).role) &&
      static_cast<std::size_t>(faults_.headSplitBytes) < bytes.size()) {
    const auto cut = bytes.begin() + faults_.headSplitBytes;
    c.pending.push_back({due, std::vector<std::uint8_t>(bytes.begin(), cut), /*alone=*/true});
    due += std::chrono::milliseconds(faults_.headSplitGapMs);
    bytes.erase(bytes.begin(), cut);
    piece = bytes.size();
  }
  // In pieces of 10, a 24-byte reply gives 10, 10 and 4 bytes. Afterwards due lies one gap past
  // the last piece, where any garbage is queued.
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const auto end = bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + piece));
    c.pending.push_back({due, std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at), end)});
    due += std::chrono::microseconds(faults_.splitGapUs);
  }
  ++c.replies;
  if (faults_.garbageEveryReplies > 0 && c.replies % faults_.garbageEveryReplies == 0) {
    std::vector<std::uint8_t> junk(1 + rng_() % 40);
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng_());
    c.pending.push_back({due, std::move(junk)});
  }
  // Only marks the connection: TakeDue asks for the close once the queue is empty, so this reply
  // still leaves.
  if (faults_.closeAfterReplies > 0 && c.replies >= faults_.closeAfterReplies) c.closeWhenFlushed = true;
}

bool TControllerEngine::TakeDue(TConnId id, std::vector<std::vector<std::uint8_t>>& out) {
  std::lock_guard lock(mutex_);
  TConn* c = Find(id);
  if (!c) return true;
  const auto now = TSimClock::now();
  // Comes before the queue is looked at, so that a frame made now can leave in this call.
  OnTick(*c, now);
  if (SwitchedOff()) {  // replies that had not left when it went off never do
    c->pending.clear();
    return c->closeWhenFlushed;
  }
  bool joinable = false;  // the last send holds replies only
  // Chunks due together share a send unless one is marked alone: 16, 16, an alone 5 and then 8
  // bytes give sends of 32, 5 and 8. What out held before the call is never extended.
  while (!c->pending.empty() && c->pending.front().due <= now) {
    TSimChunk& chunk = c->pending.front();
    if (joinable && !chunk.alone)
      out.back().insert(out.back().end(), chunk.bytes.begin(), chunk.bytes.end());
    else
      out.push_back(std::move(chunk.bytes));
    joinable = !chunk.alone;
    c->pending.pop_front();
  }
  return c->closeWhenFlushed && c->pending.empty();
}

void TControllerEngine::Closed(TConnId id, bool slowReader) {
  std::lock_guard lock(mutex_);
  if (id < log_.size()) log_[id].open = false;
  if (slowReader) ++stats_.droppedSlowReaders;
  // The hook still sees the connection, which is erased only after it.
  if (TConn* c = Find(id)) OnClosed(*c);
  std::erase_if(conns_, [id](const TConn& c) { return c.id == id; });
}

TSimClock::time_point TControllerEngine::NextDue() const {
  std::lock_guard lock(mutex_);
  // The front chunk stands for its whole queue, since due times do not decrease along it. The hang
  // time is included so that the I/O wakes up to notice it.
  auto next = NextSwitch();
  if (faults_.hangAfterMs > 0) next = std::min(next, start_ + std::chrono::milliseconds(faults_.hangAfterMs));
  for (const auto& c : conns_) {
    if (!c.pending.empty()) next = std::min(next, c.pending.front().due);
    next = std::min(next, NextTick(c));
  }
  return next;
}

bool TControllerEngine::Hung() const {
  std::lock_guard lock(mutex_);
  return hung_ || (faults_.hangAfterMs > 0 && NowMs() >= faults_.hangAfterMs);
}

bool TControllerEngine::Off() const {
  std::lock_guard lock(mutex_);
  return SwitchedOff();
}

bool TControllerEngine::TakeCloseAll() {
  std::lock_guard lock(mutex_);
  return std::exchange(closeAll_, false);
}

std::size_t TControllerEngine::MaxUnreadBytes() const {
  std::lock_guard lock(mutex_);
  return faults_.maxUnreadBytes;
}

TSimFaults TControllerEngine::Faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

void TControllerEngine::SetFaults(const TSimFaults& faults) {
  {
    std::lock_guard lock(mutex_);
    faults_ = faults;
  }
  Wake();
}

void TControllerEngine::ChangeFaults(const std::function<void(TSimFaults&)>& change) {
  {
    std::lock_guard lock(mutex_);
    // The function must not call the engine's public operations, which would lock the mutex again.
    change(faults_);
  }
  Wake();
}

void TControllerEngine::SetHung(bool hung) {
  {
    std::lock_guard lock(mutex_);
    hung_ = hung;
    // Otherwise a hang time that has already passed would keep Hung true.
    if (!hung) faults_.hangAfterMs = 0;
  }
  Wake();
}

void TControllerEngine::Send(TConn& c, std::vector<std::uint8_t> bytes, bool alone) {
  if (bytes.empty()) return;
  auto due = TSimClock::now();
  if (!c.pending.empty()) due = std::max(due, c.pending.back().due);
  c.pending.push_back({due, std::move(bytes), alone});
}

void TControllerEngine::Inject(std::span<const std::uint8_t> bytes, TSimRole role) {
  {
    std::lock_guard lock(mutex_);
    // Each connection gets its own copy, and one without a register query so far counts as
    // Command.
    for (auto& c : conns_)
      if (role == TSimRole::Any || Info(c).role == role) Send(c, {bytes.begin(), bytes.end()}, true);
  }
  Wake();
}

void TControllerEngine::CloseConnections() {
  {
    std::lock_guard lock(mutex_);
    // Connections stay open until the I/O fetches this flag with TakeCloseAll and closes them
    // itself.
    closeAll_ = true;
  }
  Wake();
}

TSimStats TControllerEngine::Stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

std::vector<TSimConnectionInfo> TControllerEngine::Connections() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t TControllerEngine::OpenConnections(TSimRole role) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [role](const auto& info) {
    return info.open && (role == TSimRole::Any || info.role == role);
  }));
}

}  // namespace halden::sim
