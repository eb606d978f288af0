#include "THaldenReplay.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "SimSocketRead.h"
#include "SocketPlatform.h"
#include "haldCmdDef.h"

namespace halden::sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMinPacket = 8;
constexpr std::size_t kMaxPacket = 512;  // nothing the operator program sends is longer
constexpr std::size_t kMaxUnreadBytes = 4 * 1024 * 1024;
constexpr auto kIdleWait = std::chrono::milliseconds(1000);
// Between the last frame and the first when the frames start over, if the
// recording has a single frame.
constexpr std::int64_t kSingleFrameGapUs = 100000;

struct Conn {
  std::unique_ptr<net::TcpSocket> socket;
  std::vector<std::uint8_t> in;
  std::vector<std::uint8_t> out;
  std::size_t outPos = 0;
  bool dead = false;
  bool monitoring = false;
  std::size_t nextFrame = 0;
  Clock::time_point frameDue;
};

}  // namespace

struct THaldenReplay::Impl {
  Impl(TRecordedController r, THaldenReplayOptions o)
      : recording(std::move(r)),
        options(std::move(o)),
        listener(options.listenAddr, options.port),
        start(Clock::now()) {}

  // Where the replay is on the recording's time line.
  std::int64_t RecordingTimeUs() const {
    const std::int64_t us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    if (!options.loop) return std::min(us, recording.durationUs);
    return us % (recording.durationUs + 1);
  }

  void Send(Conn& c, const std::vector<std::uint8_t>& bytes) {
    c.out.insert(c.out.end(), bytes.begin(), bytes.end());
  }

  void Accept() {
    while (auto socket = listener.Accept()) {
      auto c = std::make_unique<Conn>();
      c->socket = std::move(socket);
      if (!recording.versions.empty()) Send(*c, recording.versions.front().bytes);
      conns.push_back(std::move(c));
      ++stats.accepted;
    }
  }

  void Read(Conn& c) {
    if (!ReadWhatArrived(*c.socket, c.in)) {
      c.dead = true;
      return;
    }
    std::size_t pos = 0;
    while (c.in.size() - pos >= kMinPacket) {
      const std::size_t length = ReadU16(&c.in[pos]);
      if (length < kMinPacket || length > kMaxPacket) {
        pos = c.in.size();  // lost track of the packets: drop what is buffered
        break;
      }
      if (c.in.size() - pos < length) break;
      Handle(c, &c.in[pos], length);
      pos += length;
    }
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(pos));
  }

  void Handle(Conn& c, const std::uint8_t* p, std::size_t length) {
    if (length < 12) return;
    const std::int64_t now = RecordingTimeUs();
    auto replyFrom = [&](const std::vector<TRecordedReply>& list) {
      if (const TRecordedReply* r = TRecordedController::At(list, now)) Send(c, r->bytes);
    };
    switch (p[10]) {
      case cmd::QueryRegs:
        if (const TRecordedReply* r = TRecordedController::At(recording.registers, now)) {
          std::vector<std::uint8_t> reply = r->bytes;
          WriteU16(reply.data() + 2, ReadU16(p + 2));  // answers carry the query's number
          Send(c, reply);
          ++stats.registerReplies;
        }
        return;
      case cmd::QueryLcd:
        if (!recording.displays.empty()) ++stats.displayReplies;
        return replyFrom(recording.displays);
      case cmd::QueryCaliCap:
        return replyFrom(recording.capTables);
      case cmd::QueryCaliPos:
        return replyFrom(recording.posTables);
      case cmd::QueryCapSelf:
        return replyFrom(recording.capSelf);
      case cmd::StartMonitor:
        c.monitoring = !recording.monitorFrames.empty();
        c.nextFrame = 0;
        c.frameDue = Clock::now();
        return;
      case cmd::StopMonitor:
        c.monitoring = false;
        return;
      default:
        return;  // keys and moves change nothing in a recording
    }
  }

  // Sends the frames that are due, each after the recorded gap to the one before.
  void Monitor(Conn& c) {
    const auto& frames = recording.monitorFrames;
    while (c.monitoring && c.frameDue <= Clock::now()) {
      Send(c, frames[c.nextFrame].bytes);
      ++stats.monitorFramesSent;
      std::int64_t gapUs = 0;
      if (c.nextFrame + 1 < frames.size()) {
        gapUs = frames[c.nextFrame + 1].timeUs - frames[c.nextFrame].timeUs;
        ++c.nextFrame;
      } else if (options.loop) {
        gapUs = frames.size() > 1 ? (frames.back().timeUs - frames.front().timeUs) /
                                        static_cast<std::int64_t>(frames.size() - 1)
                                  : kSingleFrameGapUs;
        c.nextFrame = 0;
      } else {
        c.monitoring = false;
      }
      c.frameDue += std::chrono::microseconds(std::max<std::int64_t>(gapUs, 0));
    }
  }

  void Write(Conn& c) {
    while (c.outPos < c.out.size()) {
      const long n = c.socket->SendSome(c.out.data() + c.outPos, c.out.size() - c.outPos);
      if (n == net::kWouldBlock) break;
      if (n <= 0) {
        c.dead = true;
        return;
      }
      c.outPos += static_cast<std::size_t>(n);
    }
    if (c.out.size() - c.outPos > kMaxUnreadBytes) c.dead = true;  // a client that never reads
    if (c.outPos == c.out.size()) {
      c.out.clear();
      c.outPos = 0;
    }
  }

  std::chrono::microseconds WaitTime() const {
    auto next = Clock::now() + kIdleWait;
    for (const auto& c : conns)
      if (c->monitoring) next = std::min(next, c->frameDue);
    return std::max(std::chrono::duration_cast<std::chrono::microseconds>(next - Clock::now()) +
                        std::chrono::microseconds(1),
                    std::chrono::microseconds(0));
  }

  const TRecordedController recording;
  const THaldenReplayOptions options;
  net::TcpListener listener;
  net::WakeEvent wake;
  const Clock::time_point start;
  mutable std::mutex mutex;                  // guards stats
  std::vector<std::unique_ptr<Conn>> conns;  // the replay's thread only
  TReplayStats stats;
};

THaldenReplay::THaldenReplay(TRecordedController recording, THaldenReplayOptions options)
    : impl_(std::make_unique<Impl>(std::move(recording), std::move(options))) {
  port_ = impl_->listener.Port();
  thread_ = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

THaldenReplay::~THaldenReplay() {
  thread_.request_stop();
  impl_->wake.Signal();
  if (thread_.joinable()) thread_.join();
}

TReplayStats THaldenReplay::Stats() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stats;
}

void THaldenReplay::Execute(std::stop_token stop) {
  net::WaitSet waitSet;  // the wake-up, the listener, then the connections in order
  Impl& r = *impl_;
  while (!stop.stop_requested()) {
    waitSet.Clear();
    waitSet.Add(r.wake);
    waitSet.Add(r.listener);
    for (const auto& c : r.conns) waitSet.Add(*c->socket, !c->out.empty());
    if (waitSet.Wait(r.WaitTime()) < 0) break;
    std::lock_guard lock(r.mutex);
    if (waitSet.Ready(0)) r.wake.Drain();
    for (std::size_t i = 2; i < waitSet.Size(); ++i)
      if (waitSet.Ready(i)) r.Read(*r.conns[i - 2]);
    if (waitSet.Ready(1)) r.Accept();
    for (auto& c : r.conns) {
      r.Monitor(*c);
      if (!c->dead) r.Write(*c);
    }
    std::erase_if(r.conns, [](const auto& c) { return c->dead; });
  }
}

}  // namespace halden::sim
