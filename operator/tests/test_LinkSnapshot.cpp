// What outside readers are told about the height: current while register
// replies arrive, "no reply" through a silent controller's reconnections,
// "not connected" once nothing connects, with the time of the last reply.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "THaldenSim.h"
#include "link_test_support.h"
#include "uHaldenDrv.h"

namespace halden {
namespace {

using namespace std::chrono_literals;
using sim::THaldenSim;
using sim::THaldenSimOptions;
using test::WaitUntil;
using Clock = std::chrono::steady_clock;

// Counts the polling channel's new connections.
class TPollingOpens : public TTrafficObserver {
 public:
  void OnTraffic(const TTrafficRecord& record) noexcept override {
    if (record.channel == TTrafficChannel::Polling && record.event == TTrafficEvent::Opened) ++opened;
  }
  std::atomic<int> opened{0};
};

std::uint64_t UnixMsNow() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

TEST(LinkSnapshot, WithoutControllerIsNotConnectedAndHasNoReplyTime) {
  THaldenDrv drv(LinkOnlyDriverConfig("127.0.0.1", test::ClosedLoopbackPort()));
  // A few connection attempts fail meanwhile.
  ASSERT_TRUE(WaitUntil([&] { return drv.PollingStatus().detail.starts_with("cannot connect"); }));
  const TLinkSnapshot s = drv.LinkSnapshot();
  EXPECT_EQ(s.state, THeightLinkState::NotConnected);
  EXPECT_EQ(s.lastReplyUnixMs, 0u);
  EXPECT_EQ(s.heightMm, 0.0f);
  EXPECT_LE(s.since, Clock::now());
}

TEST(LinkSnapshot, FollowsTheControllerFromLiveThroughSilenceToGone) {
  THaldenSimOptions options;
  options.port = 0;
  options.versionReportPeriodMs = 0;
  auto sim = std::make_unique<THaldenSim>(options);
  THaldenDrv drv(LinkOnlyDriverConfig("127.0.0.1", sim->Port()));
  ASSERT_TRUE(WaitUntil([&] { return drv.IsConnected(); }));

  // Live, with the height the cache holds and a reply time of just now.
  ASSERT_TRUE(drv.MoveTo(2.5));
  ASSERT_TRUE(WaitUntil([&] {
    const TLinkSnapshot s = drv.LinkSnapshot();
    return s.state == THeightLinkState::Live && s.heightMm == 2.5f;
  }));
  const std::uint64_t before = UnixMsNow();
  ASSERT_TRUE(WaitUntil([&] { return drv.LinkSnapshot().lastReplyUnixMs >= before; }))
      << "the reply time should follow the replies";
  EXPECT_LE(drv.LinkSnapshot().lastReplyUnixMs, UnixMsNow());

  // Silent: "no reply" within the silence limit (with room for a loaded
  // machine), and through the reconnections that follow, never "not
  // connected" while the controller still takes connections.
  sim->SetHung(true);
  const auto hungAt = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return drv.LinkSnapshot().state == THeightLinkState::NoReply; }));
  EXPECT_LT(Clock::now() - hungAt, 5s);
  const TLinkSnapshot silent = drv.LinkSnapshot();
  EXPECT_GE(silent.since, hungAt);
  EXPECT_EQ(silent.heightMm, 2.5f) << "the last height stays, only marked stale";
  // The hung controller's system still completes connections.
  auto opens = std::make_shared<TPollingOpens>();
  drv.TrafficTap().Attach(opens);
  bool alwaysNoReply = true;
  ASSERT_TRUE(WaitUntil([&] {
    const TLinkSnapshot s = drv.LinkSnapshot();
    alwaysNoReply = alwaysNoReply && s.state == THeightLinkState::NoReply && s.since == silent.since &&
                    s.lastReplyUnixMs == silent.lastReplyUnixMs;
    return opens->opened >= 2;
  })) << "the silent controller's connection should be made again, more than once";
  EXPECT_TRUE(alwaysNoReply) << "a reconnection showed through, or the reply time moved without a reply";

  // Gone: nothing takes the connection any more.
  sim.reset();
  ASSERT_TRUE(WaitUntil([&] { return drv.LinkSnapshot().state == THeightLinkState::NotConnected; }));
  const TLinkSnapshot gone = drv.LinkSnapshot();
  EXPECT_GT(gone.since, silent.since);
  EXPECT_EQ(gone.lastReplyUnixMs, silent.lastReplyUnixMs);
}

}  // namespace
}  // namespace halden
