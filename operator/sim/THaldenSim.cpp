#include "THaldenSim.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "SimSocketRead.h"
#include "SocketPlatform.h"

namespace halden::sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMinPacket = 8;
// Nothing the operator program sends is longer; a longer length field is garbage.
constexpr std::size_t kMaxPacket = 512;
constexpr int kMaxFramesBehind = 8;
constexpr int kIdlePollMs = 1000;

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

void PutI32s(std::uint8_t* at, std::span<const std::int32_t> values) {
  for (std::size_t i = 0; i < values.size(); ++i) WriteU32(at + 4 * i, static_cast<std::uint32_t>(values[i]));
}

struct Chunk {
  Clock::time_point due;
  std::vector<std::uint8_t> bytes;
};

struct Conn {
  std::unique_ptr<net::TcpSocket> socket;
  std::size_t info = 0;  // index into the connection log
  std::vector<std::uint8_t> in;
  std::deque<Chunk> pending;  // replies waiting for their time
  std::vector<std::uint8_t> out;
  std::size_t outPos = 0;
  int replies = 0;
  bool closeWhenFlushed = false;
  bool dead = false;
  bool monitoring = false;
  bool stalled = false;  // sent part of a reply and answers nothing more
  int periodMs = 1;
  std::int64_t nextSampleMs = 0;  // time of the first sample of the next frame
  Clock::time_point nextVersion;
};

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
  auto p = ReplyHead(8 + 8 * pairs.size(), packNum, kind::Query, 0);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    WriteU32(p.data() + 8 + 8 * i, pairs[i].first);
    WriteU32(p.data() + 12 + 8 * i, static_cast<std::uint32_t>(pairs[i].second));
  }
  return p;
}

struct THaldenSim::Impl {
  Impl(THaldenSimOptions o)
      : options(std::move(o)),
        model(options.speedMmPerS, options.seed),
        listener(options.listenAddr, options.port),
        rng(options.seed ^ 0x5a5a5a5au),
        start(Clock::now()) {}

  std::int64_t NowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  }

  // ---- everything below runs with `mutex` held ----

  void Accept() {
    while (auto socket = listener.Accept()) {
      auto conn = std::make_unique<Conn>();
      conn->socket = std::move(socket);
      conn->info = log.size();
      log.push_back({});
      log.back().acceptedAt = Clock::now();
      ++stats.accepted;
      if (options.acceptAndClose) {
        conn->dead = true;
        conns.push_back(std::move(conn));
        continue;
      }
      // A controller greets with its version report: input that a fresh
      // connection finds waiting and must cope with.
      if (options.versionReportPeriodMs > 0) {
        conn->pending.push_back({Clock::now(), MakeVersionReport(THaldSimModel::kVersion)});
        conn->nextVersion = Clock::now() + std::chrono::milliseconds(options.versionReportPeriodMs);
      }
      conns.push_back(std::move(conn));
    }
  }

  void Read(Conn& c) {
    if (!ReadWhatArrived(*c.socket, c.in)) {
      c.dead = true;
      return;
    }
    Parse(c);
  }

  void Parse(Conn& c) {
    std::size_t pos = 0;
    while (c.in.size() - pos >= kMinPacket) {
      const std::size_t length = ReadU16(&c.in[pos]);
      if (length < kMinPacket || length > kMaxPacket) {
        ++stats.badInput;  // lost track of the packets: drop what is buffered
        pos = c.in.size();
        break;
      }
      if (c.in.size() - pos < length) break;
      Handle(c, &c.in[pos], length);
      pos += length;
    }
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(pos));
  }

  void Handle(Conn& c, const std::uint8_t* p, std::size_t length) {
    ++stats.packets;
    if (length < 12) return;
    const std::size_t itemLength = ReadU16(p + 8);
    if (itemLength < 4 || 8 + itemLength > length) {
      ++stats.badInput;
      return;
    }
    const std::uint8_t* params = p + 12;
    const std::size_t paramBytes = itemLength - 4;
    const std::int64_t now = NowMs();
    switch (p[10]) {
      case cmd::QueryRegs: return RegisterQuery(c, ReadU16(p + 2), params, paramBytes / 4);
      case cmd::QueryLcd:
        ++stats.lcdQueries;
        if (log[c.info].firstLcdQueryAt == Clock::time_point{}) log[c.info].firstLcdQueryAt = Clock::now();
        return Reply(c, MakeLcdReply(model.RenderLcd(now)));
      case cmd::QueryCaliCap: return Reply(c, MakeTableReply(1, model.CapTable()));
      case cmd::QueryCaliPos: return Reply(c, MakeTableReply(2, model.PosTable()));
      case cmd::QueryCapSelf: return Reply(c, MakeCapSelfReply(THaldSimModel::kCapSelf, model.CapRange()));
      case cmd::StartMonitor:
        if (paramBytes < 4) return;
        c.monitoring = true;
        c.periodMs = std::max<std::int32_t>(1, ReadI32(params));
        c.nextSampleMs = now + c.periodMs;
        stats.monitorPeriodMs = c.periodMs;
        return;
      case cmd::StopMonitor:
        c.monitoring = false;
        stats.monitorPeriodMs = 0;
        return;
      case cmd::Key:
        if (paramBytes < 4) return;
        stats.lastKey = ReadU16(params);
        stats.lastKeyEvent = ReadU16(params + 2);
        model.Key(stats.lastKey, stats.lastKeyEvent, now);
        if (options.onCommand) options.onCommand({TSimCommand::Kind::Key, stats.lastKey, stats.lastKeyEvent, 0});
        return;
      case cmd::MoveTo:
        if (p[4] != kind::Motion || paramBytes < 4) return;
        stats.lastMoveToUm = ReadI32(params);
        ++stats.moveToCount;
        model.MoveTo(ReadI32(params), now);
        if (options.onCommand) options.onCommand({TSimCommand::Kind::MoveTo, 0, 0, ReadI32(params)});
        return;
      default:
        return;  // unknown commands are ignored, as the controller does
    }
  }

  void RegisterQuery(Conn& c, std::uint16_t packNum, const std::uint8_t* specifiers, std::size_t count) {
    TSimConnectionInfo& info = log[c.info];
    info.role = TSimRole::Polling;
    if (info.firstPackNum < 0) info.firstPackNum = packNum;
    info.lastPackNum = packNum;
    ++info.registerQueries;
    ++stats.registerQueries;
    if (!options.answerRegisterQueries) return;
    std::vector<std::pair<std::uint32_t, std::int32_t>> pairs;
    const std::int64_t now = NowMs();
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t spec = ReadU32(specifiers + 4 * i);
      pairs.emplace_back(spec, model.Register(spec, now));
    }
    Reply(c, MakeRegisterReply(packNum, pairs));
  }

  // Queues a reply with the delay, splitting and garbage that are set.
  void Reply(Conn& c, std::vector<std::uint8_t> bytes) {
    if (c.stalled) return;
    const auto role = static_cast<TSimRole>(options.stallRole);
    if (options.stallMidReplyBytes > 0 && (role == TSimRole::Any || role == log[c.info].role) &&
        static_cast<std::size_t>(options.stallMidReplyBytes) < bytes.size()) {
      bytes.resize(static_cast<std::size_t>(options.stallMidReplyBytes));
      c.stalled = true;
      ++stats.stalledMidReply;
    }
    auto due = Clock::now() + std::chrono::milliseconds(options.replyDelayMs);
    if (!c.pending.empty()) due = std::max(due, c.pending.back().due);
    const std::size_t piece = options.splitPieceBytes > 0 ? static_cast<std::size_t>(options.splitPieceBytes) : bytes.size();
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      const auto end = bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + piece));
      c.pending.push_back({due, std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at), end)});
      due += std::chrono::microseconds(options.splitGapUs);
    }
    ++c.replies;
    if (options.garbageEveryReplies > 0 && c.replies % options.garbageEveryReplies == 0) {
      std::vector<std::uint8_t> junk(1 + rng() % 40);
      for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
      c.pending.push_back({due, std::move(junk)});
    }
    if (options.closeAfterReplies > 0 && c.replies >= options.closeAfterReplies) c.closeWhenFlushed = true;
  }

  void Monitor(Conn& c) {
    if (!c.monitoring) return;
    const std::int64_t now = NowMs();
    const std::int64_t span = static_cast<std::int64_t>(MonitorSamples - 1) * c.periodMs;
    if (now - c.nextSampleMs > kMaxFramesBehind * (span + c.periodMs)) c.nextSampleMs = now - span;  // was stalled
    while (c.nextSampleMs + span <= now) {
      std::array<std::int32_t, MonitorSamples> times{}, caps{};
      std::int64_t sum = 0;
      for (std::size_t i = 0; i < MonitorSamples; ++i) {
        const std::int64_t t = c.nextSampleMs + static_cast<std::int64_t>(i) * c.periodMs;
        times[i] = static_cast<std::int32_t>(t);
        caps[i] = model.NoisyCapacitanceAt(model.ZUm(t));
        sum += caps[i];
      }
      const auto mean = static_cast<std::int32_t>(sum / static_cast<std::int64_t>(MonitorSamples));
      auto frame = MakeMonitorFrame(mean - THaldSimModel::CapacitanceAt(model.TargetUm()), times, caps);
      WriteU32(frame.data() + 8, static_cast<std::uint32_t>(c.periodMs));
      Reply(c, std::move(frame));
      ++stats.monitorFramesSent;
      c.nextSampleMs += span + c.periodMs;
    }
  }

  void VersionReport(Conn& c) {
    if (options.versionReportPeriodMs <= 0 || log[c.info].role != TSimRole::Command) return;
    if (Clock::now() < c.nextVersion) return;
    Reply(c, MakeVersionReport(THaldSimModel::kVersion));
    c.nextVersion = Clock::now() + std::chrono::milliseconds(options.versionReportPeriodMs);
  }

  void Write(Conn& c) {
    const auto now = Clock::now();
    while (!c.pending.empty() && c.pending.front().due <= now) {
      auto& bytes = c.pending.front().bytes;
      c.out.insert(c.out.end(), bytes.begin(), bytes.end());
      c.pending.pop_front();
    }
    while (c.outPos < c.out.size()) {
      const long n = c.socket->SendSome(c.out.data() + c.outPos, c.out.size() - c.outPos);
      if (n == net::kWouldBlock) break;
      if (n <= 0) {
        c.dead = true;
        return;
      }
      c.outPos += static_cast<std::size_t>(n);
    }
    if (c.out.size() - c.outPos > options.maxUnreadBytes) {
      ++stats.droppedSlowReaders;
      c.dead = true;
      return;
    }
    if (c.outPos == c.out.size()) {
      c.out.clear();
      c.outPos = 0;
      if (c.closeWhenFlushed && c.pending.empty()) c.dead = true;
    }
  }

  void RemoveDead() {
    for (auto& c : conns)
      if (c->dead) log[c->info].open = false;
    std::erase_if(conns, [](const auto& c) { return c->dead; });
  }

  // How long the loop may sleep: until the next reply, frame or report is due.
  bool Hung() const { return hung || (options.hangAfterMs > 0 && NowMs() >= options.hangAfterMs); }

  std::chrono::microseconds PollTimeout() const {
    auto next = Clock::now() + std::chrono::milliseconds(kIdlePollMs);
    if (options.hangAfterMs > 0) next = std::min(next, start + std::chrono::milliseconds(options.hangAfterMs));
    for (const auto& c : conns) {
      if (!c->pending.empty()) next = std::min(next, c->pending.front().due);
      if (options.versionReportPeriodMs > 0 && log[c->info].role == TSimRole::Command)
        next = std::min(next, c->nextVersion);
      if (c->monitoring) {
        const std::int64_t dueMs = c->nextSampleMs + static_cast<std::int64_t>(MonitorSamples - 1) * c->periodMs;
        next = std::min(next, start + std::chrono::milliseconds(dueMs));
      }
    }
    const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(next - Clock::now());
    return std::max(wait + std::chrono::microseconds(1), std::chrono::microseconds(0));
  }

  THaldenSimOptions options;
  THaldSimModel model;
  net::TcpListener listener;
  net::WakeEvent wake;
  std::mt19937 rng;
  const Clock::time_point start;
  mutable std::mutex mutex;
  std::vector<std::unique_ptr<Conn>> conns;  // changed by the simulator's thread only
  std::vector<TSimConnectionInfo> log;
  TSimStats stats;
  bool closeAll = false;
  bool hung = false;
};

THaldenSim::THaldenSim(THaldenSimOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  port_ = impl_->listener.Port();
  thread_ = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

THaldenSim::~THaldenSim() {
  thread_.request_stop();
  impl_->wake.Signal();
  if (thread_.joinable()) thread_.join();
}

void THaldenSim::Execute(std::stop_token stop) {
  net::WaitSet waitSet;  // the wake-up, the listener, then the connections in order
  while (!stop.stop_requested()) {
    std::chrono::microseconds timeout{0};
    bool hung = false;
    {
      std::lock_guard lock(impl_->mutex);
      hung = impl_->Hung();
      waitSet.Clear();
      waitSet.Add(impl_->wake);
      if (!hung) {
        waitSet.Add(impl_->listener);
        for (const auto& c : impl_->conns) waitSet.Add(*c->socket, !c->out.empty());
      }
      timeout = hung ? std::chrono::milliseconds(kIdlePollMs) : impl_->PollTimeout();
    }
    if (waitSet.Wait(timeout) < 0) break;
    std::lock_guard lock(impl_->mutex);
    if (waitSet.Ready(0)) impl_->wake.Drain();
    if (hung) continue;  // nothing read, written or accepted until released
    // Connections waited on are the first Size() - 2 of the list: only this
    // thread adds or removes connections.
    for (std::size_t i = 2; i < waitSet.Size(); ++i)
      if (waitSet.Ready(i)) impl_->Read(*impl_->conns[i - 2]);
    if (impl_->closeAll) {
      for (auto& c : impl_->conns) c->dead = true;
      impl_->closeAll = false;
    }
    impl_->RemoveDead();
    if (waitSet.Ready(1)) impl_->Accept();
    for (auto& c : impl_->conns) {
      impl_->Monitor(*c);
      impl_->VersionReport(*c);
      impl_->Write(*c);
    }
    impl_->RemoveDead();
  }
}

void THaldenSim::SetReplyDelay(int ms) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.replyDelayMs = std::max(0, ms);
}

void THaldenSim::SetSplitReplies(int pieceBytes, std::chrono::microseconds gap) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.splitPieceBytes = std::max(0, pieceBytes);
  impl_->options.splitGapUs = static_cast<int>(std::max<std::int64_t>(0, gap.count()));
}

void THaldenSim::SetAnswerRegisterQueries(bool answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.answerRegisterQueries = answer;
}

void THaldenSim::SetGarbageEvery(int replies) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.garbageEveryReplies = std::max(0, replies);
}

void THaldenSim::SetCloseAfterReplies(int replies) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.closeAfterReplies = std::max(0, replies);
}

void THaldenSim::SetStallMidReply(int bytes, TSimRole role) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.stallMidReplyBytes = std::max(0, bytes);
  impl_->options.stallRole = static_cast<int>(role);
}

void THaldenSim::SetAcceptAndClose(bool close) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.acceptAndClose = close;
}

void THaldenSim::SetHung(bool hung) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->hung = hung;
    if (!hung) impl_->options.hangAfterMs = 0;
  }
  impl_->wake.Signal();
}

void THaldenSim::Inject(std::span<const std::uint8_t> bytes, TSimRole role) {
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& c : impl_->conns) {
      if (role != TSimRole::Any && impl_->log[c->info].role != role) continue;
      auto due = Clock::now();
      if (!c->pending.empty()) due = std::max(due, c->pending.back().due);
      c->pending.push_back({due, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
    }
  }
  impl_->wake.Signal();
}

void THaldenSim::CloseConnections() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->closeAll = true;
  }
  impl_->wake.Signal();
}

TSimStats THaldenSim::Stats() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stats;
}

std::vector<TSimConnectionInfo> THaldenSim::Connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::size_t THaldenSim::OpenConnections(TSimRole role) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(impl_->log.begin(), impl_->log.end(), [role](const auto& info) {
    return info.open && (role == TSimRole::Any || info.role == role);
  }));
}

double THaldenSim::ZMm() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->model.ZUm(impl_->NowMs()) / 1000.0;
}

std::array<std::uint8_t, kLcdBytes> THaldenSim::Lcd() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->model.RenderLcd(impl_->NowMs());
}

}  // namespace halden::sim
