// The HAL component's pin logic against the simulated controller on
// loopback, without a HAL session: edges become commands, the height and
// the link's state reach the output values.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "THaldenHalArgs.h"
#include "THaldenHalComponent.h"
#include "THaldenSim.h"
#include "wait_until.h"

namespace halden::hal {
namespace {

using namespace std::chrono_literals;
using sim::TSimCommand;

std::size_t KeyIndex(std::string_view name) {
  for (std::size_t i = 0; i < HalKeys.size(); ++i)
    if (HalKeys[i].name == name) return i;
  ADD_FAILURE() << "no key " << name;
  return 0;
}

// A simulated controller that records every key and move it receives, and
// the component cycled the way the HAL program cycles it.
class HalComponentTest : public ::testing::Test {
 protected:
  HalComponentTest() : sim_(SimOptions()), component_(LinkOnlyDriverConfig("127.0.0.1", sim_.Port())) {}

  sim::THaldenSimOptions SimOptions() {
    sim::THaldenSimOptions o;
    o.port = 0;
    o.versionReportPeriodMs = 0;
    o.onCommand = [this](const TSimCommand& c) {
      std::lock_guard lock(mutex_);
      commands_.push_back(c);
    };
    return o;
  }

  // Cycles every 2 ms until the outputs satisfy the predicate.
  template <class Pred>
  bool CycleUntil(Pred pred, std::chrono::milliseconds limit = test::kPatience) {
    return test::WaitUntil(
        [&] {
          component_.Cycle(in_, out_);
          return pred(out_);
        },
        limit);
  }
  void CycleFor(std::chrono::milliseconds span) {
    CycleUntil([](const THalOutputs&) { return false; }, span);
  }

  std::vector<TSimCommand> Commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  std::size_t CommandCount() { return Commands().size(); }

  std::mutex mutex_;
  std::vector<TSimCommand> commands_;
  sim::THaldenSim sim_;
  THaldenHalComponent component_;
  THalInputs in_;
  THalOutputs out_;
};

bool IsConnected(const THalOutputs& o) { return o.connected && o.state == THalLinkState::Connected; }

TEST_F(HalComponentTest, HeightFollowsAMoveSentOnTheRisingEdgeOnly) {
  // The rate counts replies over about the last second.
  ASSERT_TRUE(CycleUntil([](const THalOutputs& o) { return IsConnected(o) && o.registerRate > 20.0; }));
  in_.moveTo = 2.5;
  in_.move = true;
  ASSERT_TRUE(CycleUntil([](const THalOutputs& o) { return std::abs(o.zHeight - 2.5) < 1e-9; }));
  EXPECT_NEAR(sim_.ZMm(), 2.5, 1e-9);
  // Held high and a new target: nothing more is sent until the next rise.
  in_.moveTo = -1;
  CycleFor(100ms);
  EXPECT_EQ(sim_.Stats().moveToCount, 1u);
  in_.move = false;
  component_.Cycle(in_, out_);
  in_.move = true;
  ASSERT_TRUE(CycleUntil([](const THalOutputs& o) { return std::abs(o.zHeight + 1) < 1e-9; }));
  EXPECT_EQ(sim_.Stats().lastMoveToUm, -1000);
}

TEST_F(HalComponentTest, MovesOutOfTheControllersRangeAreNotSent) {
  ASSERT_TRUE(CycleUntil(IsConnected));
  for (const double target : {2147484.0, -2147484.0, 1e300, std::nan("")}) {
    in_.moveTo = target;
    in_.move = true;
    component_.Cycle(in_, out_);
    in_.move = false;
    component_.Cycle(in_, out_);
  }
  EXPECT_EQ(component_.RefusedMoves(), 4u);
  in_.moveTo = 2147483.0;  // the largest whole millimetre that fits
  in_.move = true;
  ASSERT_TRUE(test::WaitUntil([&] {
    component_.Cycle(in_, out_);
    return sim_.Stats().moveToCount > 0;
  }));
  EXPECT_EQ(sim_.Stats().moveToCount, 1u);
  EXPECT_EQ(sim_.Stats().lastMoveToUm, 2147483000);
}

TEST_F(HalComponentTest, KeyEdgesArrivePressAndReleaseInOrder) {
  ASSERT_TRUE(CycleUntil(IsConnected));
  const std::size_t stop = KeyIndex("stop"), seven = KeyIndex("7");
  // Two keys overlap: stop down, 7 down, stop up, 7 up.
  for (auto [key, down] : {std::pair{stop, true}, {seven, true}, {stop, false}, {seven, false}}) {
    in_.keys[key] = down;
    component_.Cycle(in_, out_);
  }
  ASSERT_TRUE(test::WaitUntil([&] { return CommandCount() >= 4; }));
  CycleFor(100ms);  // nothing more comes
  const auto got = Commands();
  ASSERT_EQ(got.size(), 4u);
  const int expected[4][2] = {{36, 1}, {15, 1}, {36, 0}, {15, 0}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i].kind, TSimCommand::Kind::Key);
    EXPECT_EQ(got[i].key, expected[i][0]) << i;
    EXPECT_EQ(got[i].event, expected[i][1]) << i;
  }
}

TEST_F(HalComponentTest, SilentControllerDropsConnectedFirstAndHoldsTheHeight) {
  ASSERT_TRUE(CycleUntil(IsConnected));
  in_.moveTo = 30;  // 3 s at 10 mm/s: still moving when the controller hangs
  in_.move = true;
  ASSERT_TRUE(CycleUntil([](const THalOutputs& o) { return o.zHeight > 1; }));
  sim_.SetHung(true);
  const auto hungAt = std::chrono::steady_clock::now();
  double last = out_.zHeight;
  // Until `connected` falls the height may move on; after that it must not.
  ASSERT_TRUE(CycleUntil([&](const THalOutputs& o) {
    if (o.connected) last = o.zHeight;
    return !o.connected;
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - hungAt, 2s);
  EXPECT_NE(out_.state, THalLinkState::Connected);
  EXPECT_EQ(out_.zHeight, last);
  EXPECT_EQ(out_.errorCount, 1u);
  // No rate is shown for a link that is down, from the cycle it fell on.
  EXPECT_EQ(out_.registerRate, 0.0);
  CycleFor(300ms);
  EXPECT_EQ(out_.registerRate, 0.0);
  EXPECT_EQ(out_.zHeight, last);
  sim_.SetHung(false);
  ASSERT_TRUE(CycleUntil(IsConnected));
  ASSERT_TRUE(CycleUntil([](const THalOutputs& o) { return std::abs(o.zHeight - 30) < 1e-9; }));
  EXPECT_EQ(out_.errorCount, 1u);
}

// The pins say what the shared State block says: live, no reply (with the
// reply's age past a second), live again; not connected when disabled.
// Both ages are the same figure, in seconds and in whole milliseconds.
void ExpectAgesAgree(const THalOutputs& o) { EXPECT_EQ(o.replyAge, o.zAgeMs < 0 ? -1.0 : o.zAgeMs / 1000.0); }

TEST_F(HalComponentTest, HeightStateAndReplyAgeFollowTheLink) {
  EXPECT_EQ(out_.replyAge, -1.0);
  EXPECT_EQ(out_.zAgeMs, -1);
  ASSERT_TRUE(CycleUntil([](const THalOutputs& o) { return o.heightState == THeightLinkState::Live; }));
  EXPECT_GE(out_.zAgeMs, 0);
  EXPECT_LT(out_.zAgeMs, 1000);
  ExpectAgesAgree(out_);
  sim_.SetHung(true);
  ASSERT_TRUE(CycleUntil([](const THalOutputs& o) { return o.heightState == THeightLinkState::NoReply; }));
  EXPECT_GE(out_.zAgeMs, 1000);
  ExpectAgesAgree(out_);
  // It goes on growing while the controller says nothing.
  const std::int32_t stale = out_.zAgeMs;
  ASSERT_TRUE(CycleUntil([stale](const THalOutputs& o) { return o.zAgeMs > stale; }));
  ExpectAgesAgree(out_);
  sim_.SetHung(false);
  ASSERT_TRUE(CycleUntil([](const THalOutputs& o) { return o.heightState == THeightLinkState::Live; }));
  in_.enable = false;
  component_.Cycle(in_, out_);
  EXPECT_EQ(out_.heightState, THeightLinkState::NotConnected);
}

TEST_F(HalComponentTest, DisabledClosesBothConnectionsAndDropsEdges) {
  ASSERT_TRUE(CycleUntil(IsConnected));
  in_.enable = false;
  component_.Cycle(in_, out_);
  EXPECT_FALSE(out_.connected);
  EXPECT_EQ(out_.state, THalLinkState::Disabled);
  EXPECT_TRUE(
      sim_.WaitUntil([](const sim::THaldenSim& s) { return s.OpenConnections() == 0; }, test::kPatience));
  in_.keys[KeyIndex("home")] = true;
  in_.move = true;
  CycleFor(50ms);
  in_.enable = true;
  ASSERT_TRUE(CycleUntil(IsConnected));
  CycleFor(100ms);
  EXPECT_TRUE(Commands().empty());  // the edges made while disabled are gone
  EXPECT_EQ(out_.errorCount, 0u);   // switching off is no lost connection
  // Nor does the release of a press the controller never got reach it.
  in_.keys[KeyIndex("home")] = false;
  CycleFor(100ms);
  EXPECT_TRUE(Commands().empty());
}

// The rate follows the count at every sample (here ten a second), over the
// last second, rather than once a second.
TEST(ReplyRateWindow, FollowsTheCountAtEverySample) {
  using namespace std::chrono;
  const auto t0 = TReplyRateWindow::Clock::time_point{} + 1h;
  struct Step {
    int tenthsOfASecond;
    std::uint64_t count;
    double rate;
  };
  // 100 replies every tenth of a second up to 1.1 s, then none, then 50.
  const Step steps[] = {
      {0, 0, 0.0},        {1, 100, 1000.0},   {2, 200, 1000.0},   {3, 300, 1000.0},
      {4, 400, 1000.0},   {5, 500, 1000.0},   {6, 600, 1000.0},   {7, 700, 1000.0},
      {8, 800, 1000.0},   {9, 900, 1000.0},   {10, 1000, 1000.0},
      {11, 1100, 1000.0},  // a whole second kept: from the sample at 0.1 s
      {12, 1100, 900.0},   // the replies stop: the rate falls at the next sample
      {13, 1100, 800.0},  {14, 1150, 750.0},
  };
  TReplyRateWindow window;
  for (const auto& s : steps)
    EXPECT_NEAR(window.Sample(t0 + milliseconds(100 * s.tenthsOfASecond), s.count), s.rate, 1e-6)
        << "at " << s.tenthsOfASecond << "/10 s";
  window.Reset();
  EXPECT_EQ(window.Sample(t0 + 2s, 2000), 0.0);  // nothing to count from
  EXPECT_EQ(window.Sample(t0 + 2100ms, 10), 0.0);  // a count that went back (a new driver)
}

TEST(HalArgs, WaitConnected) {
  const std::pair<std::vector<std::string>, std::optional<int>> cases[] = {
      {{}, std::nullopt},
      {{"--wait-connected", "5"}, 5},
      {{"--wait-connected=3600"}, 3600},
  };
  for (const auto& [args, seconds] : cases) {
    std::string error;
    const auto got = ParseHalArgs(args, error);
    ASSERT_TRUE(got) << error;
    ASSERT_EQ(got->waitConnected.has_value(), seconds.has_value());
    if (seconds) {
      EXPECT_EQ(got->waitConnected->count(), *seconds);
    }
  }
  for (const char* bad : {"0", "3601", "-1", "2.5", "x", ""}) {
    std::string error;
    EXPECT_FALSE(ParseHalArgs({"--wait-connected", bad}, error)) << bad;
    EXPECT_NE(error.find("--wait-connected"), std::string::npos) << error;
  }
  std::string error;
  EXPECT_FALSE(ParseHalArgs({"--wait-connected"}, error));
}

TEST(HalArgs, Table) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string host, name;
    int port, periodMs;
  };
  const Case cases[] = {
      {{}, true, DefaultTcpHost, "halden", DefaultTcpPort, 10},
      {{"--host", "127.0.0.1", "--port", "4000", "--name", "z2", "--period", "1"},
       true,
       "127.0.0.1",
       "z2",
       4000,
       1},
      {{"--port=4001", "-n", "a.b_c-d"}, true, DefaultTcpHost, "a.b_c-d", 4001, 10},
      {{"--port", "0"}, false, "", "", 0, 0},
      {{"--port", "65536"}, false, "", "", 0, 0},
      {{"--period", "1001"}, false, "", "", 0, 0},
      {{"--period", "5x"}, false, "", "", 0, 0},
      {{"--name", "has space"}, false, "", "", 0, 0},
      {{"--name", std::string(32, 'a')}, false, "", "", 0, 0},
      {{"--host"}, false, "", "", 0, 0},
      {{"--host", ""}, false, "", "", 0, 0},
      {{"host=1.2.3.4"}, false, "", "", 0, 0},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto got = ParseHalArgs(c.args, error);
    ASSERT_EQ(got.has_value(), c.ok) << (c.args.empty() ? "" : c.args[0]) << " " << error;
    if (!got) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->period.count(), c.periodMs);
  }
}

}  // namespace
}  // namespace halden::hal
