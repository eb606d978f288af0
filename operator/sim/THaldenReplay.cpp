#include "THaldenReplay.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <map>
#include <utility>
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
        closes_(ClosesOf(recording_)),
        loop_(loop),
        onNotice_(onNotice ? std::move(onNotice)
                           : [](const std::string& text) { std::fprintf(stderr, "halden-sim: %s\n", text.c_str()); }) {}

  // The counters change on the server's thread, so they are copied out under the lock.
  TReplayStats ReplayStats() const {
    auto lock = Lock();
    return stats_;
  }

 protected:
  void OnAccepted(TConn& c) override {
    if (!firstConnection_) firstConnection_ = TSimClock::now();
    const std::int64_t nowUs = RecordingTimeUs();
    // The greeting is the latest report, or the first one recorded since the
    // controller last came on when that is still ahead (a connection a
    // moment earlier than the recorded one); the later ones go out as they
    // were recorded.
    const auto& v = recording_.versions;
    std::size_t next = UpperBound(v, nowUs);
    if (!v.empty()) {
      std::size_t greeting = next > 0 ? next - 1 : 0;
      const std::size_t first = FirstReportSinceOn(nowUs);
      if (first < v.size() && v[first].timeUs > nowUs && v[first].timeUs < NextOutageFrom(nowUs)) greeting = first;
      Send(c, recording_.Bytes(v[greeting]));
      next = std::max(next, greeting + 1);
      ++stats_.versionReports;
    }
    versionsSent_[c.id] = next;
    lastSeenUs_[c.id] = nowUs;
    ++stats_.accepted;
  }
  void OnClosed(TConn& c) override {
    monitors_.erase(c.id);
    versionsSent_.erase(c.id);
    lastSeenUs_.erase(c.id);
  }

  bool SwitchedOff() const override {
    return firstConnection_ && recording_.OutageAt(RecordingTimeUs()) != nullptr;
  }
  TSimClock::time_point NextSwitch() const override {
    if (!firstConnection_ || recording_.outages.empty()) return TSimClock::time_point::max();
    const std::int64_t nowUs = RecordingTimeUs();
    if (const TRecordedOutage* o = recording_.OutageAt(nowUs)) return InUs(o->toUs - nowUs);
    const std::int64_t fromUs = NextOutageFrom(nowUs);
    if (fromUs != INT64_MAX) return InUs(fromUs - nowUs);
    return loop_ ? InUs(recording_.durationUs + 1 - nowUs + recording_.outages.front().fromUs)
                 : TSimClock::time_point::max();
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
      std::vector<std::uint8_t> bytes = recording_.Bytes(*reply);
      if (bytes.size() < 8) return;  // the file cannot be read there any more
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
    if (CloseAsRecorded(c)) return;
    SendDueVersions(c);
    TMonitor& m = monitors_[c.id];
    const auto& frames = recording_.monitorFrames;
    while (m.on && m.frameDue <= now) {
      Reply(c, recording_.Bytes(frames[m.nextFrame]));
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
    return std::min({frame, NextVersionDue(c), NextRecordedClose()});
  }

 private:
  struct TMonitor {
    bool on = false;
    std::size_t nextFrame = 0;
    TSimClock::time_point frameDue;
  };

  // A connection the recorded controller closed, between the last look at
  // this connection and now, closes this one if it was of the same kind.
  bool CloseAsRecorded(TConn& c) {
    const auto seen = lastSeenUs_.find(c.id);
    if (seen == lastSeenUs_.end() || c.closeWhenFlushed) return false;
    const std::int64_t nowUs = RecordingTimeUs(), lastUs = std::exchange(seen->second, nowUs);
    const bool polling = Info(c).role == TSimRole::Polling;
    const auto closedIn = [&](std::int64_t afterUs, std::int64_t untilUs) {
      for (auto it = ClosesAfter(afterUs); it != closes_.end() && it->first <= untilUs; ++it)
        if (it->second == polling) return true;
      return false;
    };
    // Looped, the time line may have started over since.
    if (lastUs <= nowUs ? !closedIn(lastUs, nowUs) : !closedIn(lastUs, INT64_MAX) && !closedIn(-1, nowUs))
      return false;
    c.closeWhenFlushed = true;
    ++stats_.closedAsRecorded;
    return true;
  }
  // The next close by the recorded controller on the time line.
  TSimClock::time_point NextRecordedClose() const {
    if (!firstConnection_ || closes_.empty()) return TSimClock::time_point::max();
    const std::int64_t nowUs = RecordingTimeUs();
    if (const auto it = ClosesAfter(nowUs); it != closes_.end()) return InUs(it->first - nowUs);
    return loop_ ? InUs(recording_.durationUs + 1 - nowUs) : TSimClock::time_point::max();
  }
  std::vector<std::pair<std::int64_t, bool>>::const_iterator ClosesAfter(std::int64_t timeUs) const {
    return std::upper_bound(closes_.begin(), closes_.end(), timeUs,
                            [](std::int64_t t, const auto& close) { return t < close.first; });
  }
  // When the recorded controller closed connections, and whether each polled;
  // the closes as it went off all at the outage's start.
  static std::vector<std::pair<std::int64_t, bool>> ClosesOf(const TRecordedController& recording) {
    std::vector<std::pair<std::int64_t, bool>> closes;
    for (const auto& rc : recording.connections) {
      if (!rc.closedByController) continue;
      const TRecordedOutage* off = recording.OutageAt(rc.endUs);
      closes.emplace_back(off ? off->fromUs : rc.endUs, rc.polling);
    }
    std::sort(closes.begin(), closes.end());
    return closes;
  }

  static std::size_t UpperBound(const std::vector<TRecordedReply>& list, std::int64_t timeUs) {
    return static_cast<std::size_t>(
        std::upper_bound(list.begin(), list.end(), timeUs,
                         [](std::int64_t t, const TRecordedReply& r) { return t < r.timeUs; }) -
        list.begin());
  }
  // The first version report since the end of the last outage before a time
  // (the recording's start when none was).
  std::size_t FirstReportSinceOn(std::int64_t timeUs) const {
    const auto& o = recording_.outages;  // in order, none overlapping: their ends are in order too
    const auto after = std::upper_bound(o.begin(), o.end(), timeUs,
                                        [](std::int64_t t, const TRecordedOutage& x) { return t < x.toUs; });
    const std::int64_t onSinceUs = after == o.begin() ? 0 : (after - 1)->toUs;
    const auto& v = recording_.versions;
    return static_cast<std::size_t>(
        std::lower_bound(v.begin(), v.end(), onSinceUs,
                         [](const TRecordedReply& r, std::int64_t t) { return r.timeUs < t; }) -
        v.begin());
  }
  std::int64_t NextOutageFrom(std::int64_t timeUs) const {
    const auto& o = recording_.outages;
    const auto it = std::upper_bound(o.begin(), o.end(), timeUs,
                                     [](std::int64_t t, const TRecordedOutage& x) { return t < x.fromUs; });
    return it == o.end() ? INT64_MAX : it->fromUs;
  }
  static TSimClock::time_point InUs(std::int64_t us) {
    return TSimClock::now() + std::chrono::microseconds(std::max<std::int64_t>(us, 0));
  }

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
      Reply(c, recording_.Bytes(v[it->second]));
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
    if (const TRecordedReply* r = TRecordedController::At(list, RecordingTimeUs())) Reply(c, recording_.Bytes(*r));
  }

  const TRecordedController recording_;
  const std::vector<std::pair<std::int64_t, bool>> closes_;  // see ClosesOf
  const bool loop_;
  const std::function<void(const std::string&)> onNotice_;
  std::optional<TSimClock::time_point> firstConnection_;
  std::map<TConnId, TMonitor> monitors_;
  std::map<TConnId, std::size_t> versionsSent_;  // the next recorded report to send
  std::map<TConnId, std::int64_t> lastSeenUs_;   // the time line when OnTick last looked
  TReplayStats stats_;
};

THaldenReplay::THaldenReplay(TRecordedController recording, THaldenReplayOptions options)
    : engine_(std::make_unique<TReplayEngine>(std::move(recording), options.loop, std::move(options.onNotice))),
      server_(std::make_unique<TControllerServer>(*engine_, options.listenAddr, options.port)) {}

// Defined here, where TReplayEngine is complete, as unique_ptr needs that to delete it. Members go
// in reverse order, so the server's thread has ended before the engine is destroyed.
THaldenReplay::~THaldenReplay() = default;

TReplayStats THaldenReplay::Stats() const { return engine_->ReplayStats(); }

}  // namespace halden::sim
