#include "THaldenReplay.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <map>
#include <vector>

#include "TControllerEngine.h"
#include "haldCmdDef.h"

namespace halden::sim {
namespace {

// Between the last frame and the first when the frames start over, if the
// recording has a single frame.
constexpr std::int64_t kSingleFrameGapUs = 100000;

}  // namespace

// The recording's answers as an engine: what the I/O around it does is the
// simulator's own.
class THaldenReplay::TReplayEngine : public TControllerEngine {
 public:
  TReplayEngine(TRecordedController recording, bool loop, std::function<void(const std::string&)> onNotice)
      : TControllerEngine(TSimFaults{}, 1),
        recording_(std::move(recording)),
        loop_(loop),
        onNotice_(onNotice ? std::move(onNotice)
                           : [](const std::string& text) { std::fprintf(stderr, "halden-sim: %s\n", text.c_str()); }) {}

  TReplayStats ReplayStats() const {
    auto lock = Lock();
    return stats_;
  }

 protected:
  void OnAccepted(TConn& c) override {
    if (!firstConnection_) firstConnection_ = TSimClock::now();
    if (!recording_.versions.empty()) {
      Send(c, recording_.versions.front().bytes);
      ++stats_.versionReports;
    }
    // Later reports go out as they were recorded, from the time line's now on.
    const auto& v = recording_.versions;
    versionsSent_[c.id] = static_cast<std::size_t>(
        std::upper_bound(v.begin(), v.end(), RecordingTimeUs(),
                         [](std::int64_t t, const TRecordedReply& r) { return t < r.timeUs; }) -
        v.begin());
    ++stats_.accepted;
  }
  void OnClosed(TConn& c) override {
    monitors_.erase(c.id);
    versionsSent_.erase(c.id);
  }

  void OnRequest(TConn& c, const TControllerRequest& r) override {
    if (r.cmdId != cmd::StartMonitor) return TControllerEngine::OnRequest(c, r);
    const int recorded = recording_.monitorPeriodMs;
    if (r.params.size() >= 4 && recorded > 0 && ReadI32(r.params.data()) != recorded)
      onNotice_("monitor asked for every " + std::to_string(ReadI32(r.params.data())) +
                " ms; the recording has it every " + std::to_string(recorded) + " ms, and so it is replayed");
    TMonitor& m = monitors_[c.id];
    m.on = !recording_.monitorFrames.empty();
    m.nextFrame = 0;
    m.frameDue = TSimClock::now();
  }

  void OnRegisterQuery(TConn& c, const TControllerRequest& r) override {
    if (const TRecordedReply* reply = TRecordedController::At(recording_.registers, RecordingTimeUs())) {
      std::vector<std::uint8_t> bytes = reply->bytes;
      WriteU16(bytes.data() + 2, r.packNum);  // answers carry the query's number
      Reply(c, std::move(bytes));
      ++stats_.registerReplies;
    }
  }
  void OnDisplayQuery(TConn& c, const TControllerRequest&) override {
    if (!recording_.displays.empty()) ++stats_.displayReplies;
    ReplyFrom(c, recording_.displays);
  }
  void OnTableQuery(TConn& c, const TControllerRequest&, std::uint8_t table) override {
    ReplyFrom(c, table == 1 ? recording_.capTables : recording_.posTables);
  }
  void OnCapSelfQuery(TConn& c, const TControllerRequest&) override { ReplyFrom(c, recording_.capSelf); }
  void OnStopMonitor(TConn& c) override { monitors_[c.id].on = false; }
  // Keys and moves change nothing in a recording.

  // Sends the version reports and the frames that are due, each frame after
  // the recorded gap to the one before.
  void OnTick(TConn& c, TSimClock::time_point now) override {
    SendDueVersions(c);
    TMonitor& m = monitors_[c.id];
    const auto& frames = recording_.monitorFrames;
    while (m.on && m.frameDue <= now) {
      Reply(c, frames[m.nextFrame].bytes);
      ++stats_.monitorFramesSent;
      std::int64_t gapUs = 0;
      if (m.nextFrame + 1 < frames.size()) {
        gapUs = frames[m.nextFrame + 1].timeUs - frames[m.nextFrame].timeUs;
        ++m.nextFrame;
      } else if (loop_) {
        gapUs = frames.size() > 1 ? (frames.back().timeUs - frames.front().timeUs) /
                                        static_cast<std::int64_t>(frames.size() - 1)
                                  : kSingleFrameGapUs;
        m.nextFrame = 0;
      } else {
        m.on = false;
      }
      m.frameDue += std::chrono::microseconds(std::max<std::int64_t>(gapUs, 0));
    }
  }
  TSimClock::time_point NextTick(const TConn& c) const override {
    const auto it = monitors_.find(c.id);
    const auto frame = it != monitors_.end() && it->second.on ? it->second.frameDue : TSimClock::time_point::max();
    return std::min(frame, NextVersionDue(c));
  }

 private:
  struct TMonitor {
    bool on = false;
    std::size_t nextFrame = 0;
    TSimClock::time_point frameDue;
  };

  // The controller sends its version reports to the connection that does
  // not poll registers, as the recording has them.
  void SendDueVersions(TConn& c) {
    if (Info(c).role != TSimRole::Command) return;
    const auto it = versionsSent_.find(c.id);
    if (it == versionsSent_.end()) return;
    const auto& v = recording_.versions;
    const std::int64_t nowUs = RecordingTimeUs();
    if (it->second > 0 && it->second <= v.size() && nowUs < v[it->second - 1].timeUs) it->second = 0;  // looped
    for (; it->second < v.size() && v[it->second].timeUs <= nowUs; ++it->second) {
      Reply(c, v[it->second].bytes);
      ++stats_.versionReports;
    }
  }
  TSimClock::time_point NextVersionDue(const TConn& c) const {
    const auto it = versionsSent_.find(c.id);
    if (!firstConnection_ || it == versionsSent_.end() || it->second >= recording_.versions.size() ||
        Info(c).role != TSimRole::Command)
      return TSimClock::time_point::max();
    const std::int64_t dueUs = recording_.versions[it->second].timeUs;
    const std::int64_t nowUs = RecordingTimeUs();
    return TSimClock::now() + std::chrono::microseconds(std::max<std::int64_t>(dueUs - nowUs, 0));
  }

  // Where the replay is on the recording's time line.
  std::int64_t RecordingTimeUs() const {
    const std::int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                                TSimClock::now() - firstConnection_.value_or(TSimClock::now()))
                                .count();
    if (!loop_) return std::min(us, recording_.durationUs);
    return us % (recording_.durationUs + 1);
  }

  void ReplyFrom(TConn& c, const std::vector<TRecordedReply>& list) {
    if (const TRecordedReply* r = TRecordedController::At(list, RecordingTimeUs())) Reply(c, r->bytes);
  }

  const TRecordedController recording_;
  const bool loop_;
  const std::function<void(const std::string&)> onNotice_;
  std::optional<TSimClock::time_point> firstConnection_;
  std::map<TConnId, TMonitor> monitors_;
  std::map<TConnId, std::size_t> versionsSent_;  // the next recorded report to send
  TReplayStats stats_;
};

THaldenReplay::THaldenReplay(TRecordedController recording, THaldenReplayOptions options)
    : engine_(std::make_unique<TReplayEngine>(std::move(recording), options.loop, std::move(options.onNotice))),
      server_(std::make_unique<TControllerServer>(*engine_, options.listenAddr, options.port)) {}

THaldenReplay::~THaldenReplay() = default;

TReplayStats THaldenReplay::Stats() const { return engine_->ReplayStats(); }

}  // namespace halden::sim
