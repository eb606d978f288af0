// The driver and its two channels against the simulated controller on
// loopback: reply filing, register polling, reconnection and recovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <set>

#include "THaldenQueryThread.h"
#include "THaldenSim.h"
#include "THaldenSimProcess.h"
#include "link_test_support.h"
#include "uHaldenDrv.h"

namespace halden {
namespace {

using namespace std::chrono_literals;
using sim::THaldenSim;
using sim::THaldenSimOptions;
using sim::THaldSimModel;
using sim::TSimRole;
using test::kPatience;
using test::WaitUntil;
using Bytes = std::vector<std::uint8_t>;

// Without periodic version reports, Svnversion() changes only through reports a test injects,
// which lets tests use it as a marker.
THaldenSimOptions QuietSim() {
  THaldenSimOptions o;
  o.port = 0;
  o.versionReportPeriodMs = 0;
  return o;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The bytes wrap at 256, and images made with different seeds differ at every pixel byte, so a
// mixed or stale image cannot compare equal.
Bytes LcdPattern(std::uint8_t seed) {
  Bytes pixels(LcdFrameSize - LcdPixelOffset);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return sim::MakeLcdReply(pixels);
}

// The base makes frames distinguishable: 1000 gives times from 1000 and capacitances from 10000,
// 2000 gives times from 2000 and capacitances from 20000.
Bytes MonitorPattern(std::int32_t base) {
  std::array<std::int32_t, MonitorSamples> times{}, caps{};
  for (std::size_t i = 0; i < MonitorSamples; ++i) {
    times[i] = base + static_cast<std::int32_t>(i);
    caps[i] = base * 10 + static_cast<std::int32_t>(i);
  }
  return sim::MakeMonitorFrame(base, times, caps);
}

template <std::size_t N>
Bytes ToBytes(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// Runs a simulator inside the test process with a driver linked to it over loopback. A test calls
// Start first and normally WaitUntilReady next, because commands sent without a connection are
// lost. Bytes can also be injected straight into the connection of one channel, to bring replies
// the simulator would not send by itself.
class DriverOnSim : public ::testing::Test {
 protected:
  // The simulator comes first because the driver needs its port. A test that calls this a second
  // time must reset drv_ beforehand, so that the old driver does not outlive its simulator.
  void Start(THaldenSimOptions options = QuietSim()) {
    sim_ = std::make_unique<THaldenSim>(options);
    drv_ = std::make_unique<THaldenDrv>(LinkOnlyDriverConfig("127.0.0.1", sim_->Port()));
  }

  // Both channels connected and past their drain: the simulator has seen
  // register queries on one connection, and a display query on the other
  // was answered and filed.
  void WaitUntilReady(THaldenSim& sim) {
    ASSERT_TRUE(WaitUntil([&] {
      return sim.OpenConnections(TSimRole::Polling) == 1 && sim.OpenConnections(TSimRole::Command) == 1;
    })) << "both channels should connect";
    // Each round sends a new query, since a reply that falls into the drain is discarded. Several
    // replies may therefore arrive, and a display signal can be left over when this returns.
    ASSERT_TRUE(WaitUntil([&] {
      drv_->QueryLcd();
      return drv_->Buffers().LcdFrameReady.WaitFor(200ms);
    })) << "the command channel should file a display image";
  }

  void InjectCommand(const Bytes& bytes) { sim_->Inject(bytes, TSimRole::Command); }

  // Sends a version report until it is filed: proves that everything
  // injected before it has been dealt with.
  void ProbeWithVersion(std::int32_t version) {
    // The version must differ from the one filed last, or the wait would succeed before the report
    // has arrived. The report is repeated because it may be discarded together with bad input
    // waiting in front of it.
    ASSERT_TRUE(WaitUntil([&] {
      InjectCommand(sim::MakeVersionReport(version));
      return WaitUntil([&] { return drv_->Svnversion() == version; }, 150ms);
    }));
  }

  std::string LcdRow(int row) {
    drv_->QueryLcd();
    // Returns an empty string when no image comes in time. Callers that poll on the text simply
    // ask again.
    if (!drv_->Buffers().LcdFrameReady.WaitFor(500ms)) return {};
    return sim::ReadTextRow(drv_->Buffers().LcdFrame().data() + LcdPixelOffset, row);
  }

  std::unique_ptr<THaldenSim> sim_;
  std::unique_ptr<THaldenDrv> drv_;  // destroyed before the simulator
};

TEST_F(DriverOnSim, PollsZWhileTheAxisMovesAtFiniteSpeed) {
  auto options = QuietSim();
  // At 5 mm/s the 1.5 mm move takes 300 ms, long enough for polling to catch heights in between.
  options.speedMmPerS = 5.0;
  Start(options);
  EXPECT_EQ(drv_->GetCurZ(), 0.0);
  WaitUntilReady(*sim_);

  ASSERT_TRUE(drv_->MoveTo(1.5));
  std::set<int> seen;
  ASSERT_TRUE(WaitUntil([&] {
    seen.insert(drv_->GetRegs(1));
    return drv_->GetCurZ() == 1.5;
  }));
  EXPECT_EQ(drv_->GetRegs(1), 1500);
  // Both end points are left out: 0 could be the state before the move and 1500 the arrival, so
  // only a value between them proves that the motion was followed.
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](int um) { return um > 0 && um < 1500; }))
      << "the axis should be seen on its way";

  ASSERT_TRUE(drv_->MoveTo(-0.5));
  ASSERT_TRUE(WaitUntil([&] { return drv_->GetRegs(1) == -500; }));
  EXPECT_DOUBLE_EQ(drv_->GetCurZ(), -0.5);
  EXPECT_EQ(sim_->Stats().lastMoveToUm, -500);
}

// The listener hears every new height and nothing else: not the hundreds of
// replies a second that repeat it, and nothing once it is removed.
TEST_F(DriverOnSim, HeightListenerHearsOnlyChanges) {
  auto options = QuietSim();
  options.speedMmPerS = 5.0;
  Start(options);
  WaitUntilReady(*sim_);
  std::mutex mutex;
  std::vector<double> heard;
  // The listener runs on a thread of the driver while the test reads the list, hence the mutex on
  // both sides. It reads the height through GetCurZ(), so the cache must already hold the new
  // value when it is called.
  drv_->SetHeightListener([&] {
    std::lock_guard lock(mutex);
    heard.push_back(drv_->GetCurZ());
  });
  auto heardCopy = [&] {
    std::lock_guard lock(mutex);
    return heard;
  };

  ASSERT_TRUE(drv_->MoveTo(0.5));
  ASSERT_TRUE(WaitUntil([&] { return !heardCopy().empty() && heardCopy().back() == 0.5; }));
  const std::uint64_t repliesAtArrival = drv_->RegistersUpdateCount();
  // Waits for more than 50 further replies with an unchanged height. If repeats were reported,
  // they would now show as equal neighbours at the end of the list.
  ASSERT_TRUE(WaitUntil([&] { return drv_->RegistersUpdateCount() > repliesAtArrival + 50; }));
  const std::vector<double> moving = heardCopy();
  EXPECT_GT(moving.size(), 2u) << "the axis should be heard on its way";
  EXPECT_EQ(moving.back(), 0.5) << "replies that repeat the height are not heard";
  EXPECT_TRUE(std::adjacent_find(moving.begin(), moving.end()) == moving.end()) << "one call per new height";

  // The listener refers to local variables, and the driver lives on after the test body, so it has
  // to be removed before they go out of scope.
  drv_->SetHeightListener({});
  ASSERT_TRUE(drv_->MoveTo(0.0));
  ASSERT_TRUE(WaitUntil([&] { return drv_->GetCurZ() == 0.0; }));
  EXPECT_EQ(heardCopy().size(), moving.size()) << "a removed listener is not called";
}

TEST_F(DriverOnSim, RefusesMoveTargetsOutsideTheMicrometreField) {
  Start();
  WaitUntilReady(*sim_);
  // 2147483.648 mm is 2147483648 um, one more than a signed 32-bit field can hold. NaN and
  // infinity have no value in micrometres and are refused as well.
  for (double mm : {2147483.648, -2147483.649, 1e300, std::numeric_limits<double>::quiet_NaN(),
                    std::numeric_limits<double>::infinity()})
    EXPECT_FALSE(drv_->MoveTo(mm)) << mm;
  // The largest valid target goes last on the same connection: once it is counted, a refused one
  // sent earlier would have been counted too, and the total would exceed 1.
  ASSERT_TRUE(drv_->MoveTo(2147483.647));
  ASSERT_TRUE(WaitUntil([&] { return sim_->Stats().moveToCount >= 1; }));
  EXPECT_EQ(sim_->Stats().moveToCount, 1u) << "nothing may be sent for a refused target";
  EXPECT_EQ(sim_->Stats().lastMoveToUm, std::numeric_limits<std::int32_t>::max());
}

TEST_F(DriverOnSim, FilesCalibrationTablesAndSelfCapacitance) {
  Start();
  for (int idx : {0, 511}) EXPECT_EQ(drv_->GetCaliCapByIdx(idx), 0) << "before any reply";
  WaitUntilReady(*sim_);
  // A separate model supplies the expected tables, so they are compared entry by entry without
  // asking the simulator.
  const THaldSimModel model(10.0, 1);
  // Each of the three replies is recognised by a value that cannot be there beforehand: the last
  // calibrated position of 20000 at index 400, a first capacitance other than 0, and a range other
  // than 0. Unanswered queries are repeated after 300 ms.
  ASSERT_TRUE(WaitUntil([&] {
    drv_->QueryCaliCap();
    drv_->QueryCaliPos();
    drv_->QueryCapSelf();
    return WaitUntil([&] { return drv_->GetCaliPosByIdx(400) == 20000 && drv_->GetCaliCapByIdx(0) != 0 &&
                                drv_->CapRange() != 0; },
                   300ms);
  }));
  for (int i = 0; i < static_cast<int>(CaliTableEntries); ++i) {
    ASSERT_EQ(drv_->GetCaliCapByIdx(i), model.CapTable()[static_cast<std::size_t>(i)]) << i;
    ASSERT_EQ(drv_->GetCaliPosByIdx(i), model.PosTable()[static_cast<std::size_t>(i)]) << i;
  }
  EXPECT_EQ(drv_->GetCaliCapByIdx(511), 0);
  // An index outside the table reads as 0 instead of touching memory beyond it, also at the
  // extremes of int.
  for (int idx : {-1, 512, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}) {
    EXPECT_EQ(drv_->GetCaliCapByIdx(idx), 0) << idx;
    EXPECT_EQ(drv_->GetCaliPosByIdx(idx), 0) << idx;
  }
  EXPECT_EQ(drv_->CapSelf(), THaldSimModel::kCapSelf);
  EXPECT_EQ(drv_->CapRange(), model.CapRange());
}

TEST_F(DriverOnSim, FrontPanelKeysReachTheControllerDisplay) {
  Start();
  WaitUntilReady(*sim_);
  EXPECT_EQ(LcdRow(0).substr(0, 10), "HALDEN SIM");
  // Down moves the menu to the jog entry and Enter opens it. The key row shows the latest event,
  // so waiting for "ENTER DOWN" proves that the earlier events were handled as well.
  drv_->SendKeyCmd(sim::key::Down, 1);
  drv_->SendKeyCmd(sim::key::Down, 0);
  drv_->SendKeyCmd(sim::key::Enter, 1);
  ASSERT_TRUE(WaitUntil([&] { return LcdRow(3) == "KEY  ENTER DOWN"; })) << LcdRow(3);
  EXPECT_EQ(LcdRow(4), "JOG: UP/DOWN");
  drv_->SendKeyCmd(sim::key::Enter, 0);
  ASSERT_TRUE(WaitUntil([&] { return LcdRow(3) == "KEY  ENTER UP"; }));
  EXPECT_EQ(sim_->Stats().lastKey, sim::key::Enter);
  EXPECT_EQ(sim_->Stats().lastKeyEvent, 0);
}

TEST_F(DriverOnSim, MonitorFramesCarrySamplesAtTheRequestedPeriod) {
  Start();
  WaitUntilReady(*sim_);
  drv_->StopMonitor();  // allowed without a start
  drv_->StartMonitor(2);
  ASSERT_TRUE(drv_->Buffers().MonitorFrameReady.WaitFor(kPatience));
  const auto frame = drv_->Buffers().MonitorFrame();
  EXPECT_EQ(ReadU16(frame.data()), MonitorFrameSize);
  EXPECT_EQ(ReadU16(frame.data() + 4), 266);
  // The axis is never moved here, so all samples lie around the capacitance at height 0; the
  // tolerance of 400 allows for noise.
  const std::int32_t expected = THaldSimModel::CapacitanceAt(0.0);
  for (std::size_t i = 0; i < MonitorSamples; ++i) {
    if (i > 0) {
      // Neighbouring time stamps must differ by exactly the 2 ms asked for in StartMonitor.
      ASSERT_EQ(ReadI32(frame.data() + MonitorTimeOffset + 4 * i) - ReadI32(frame.data() + MonitorTimeOffset + 4 * (i - 1)),
                2);
    }
    ASSERT_NEAR(ReadI32(frame.data() + MonitorCapOffset + 4 * i), expected, 400) << i;
  }
  drv_->StopMonitor();
  ASSERT_TRUE(WaitUntil([&] { return sim_->Stats().monitorPeriodMs == 0; }));
}

// A self-capacitance of 514 is a value like any other: its header says it is
// a self-capacitance reply, not a version report; a real version report
// still counts.
TEST_F(DriverOnSim, SelfCapacitanceOf514IsNotAVersionReport) {
  Start();
  WaitUntilReady(*sim_);
  InjectCommand(sim::MakeCapSelfReply(static_cast<std::int32_t>(VersionReportMarker), 777));
  ASSERT_TRUE(WaitUntil([&] { return drv_->CapRange() == 777; }));
  EXPECT_EQ(drv_->CapSelf(), 514);
  EXPECT_EQ(drv_->Svnversion(), 0) << "the reply was filed, and not as a version";
  ProbeWithVersion(4242);  // after the reply above: the version filed is this one only
  EXPECT_EQ(drv_->CapSelf(), 514);
  EXPECT_EQ(drv_->CapRange(), 777);
}

// Each of these is followed in the same write by a valid self-capacitance
// reply: the whole input is discarded, so that reply must not be filed.
TEST_F(DriverOnSim, UnrecognisedInputIsDiscardedWithWhatWaitsBehindIt) {
  Start();
  WaitUntilReady(*sim_);
  Bytes unknownKind = sim::MakeCapSelfReply(1, 2);
  unknownKind[4] = 7;
  Bytes tableWithSubKind3 = sim::MakeTableReply(3, std::array<std::int32_t, 1>{5});
  Bytes monitorBeyondItsBuffer = MonitorPattern(1);
  // The header announces 4000 bytes while only 16 are sent. Trusting the length would mean waiting
  // for the rest, or writing past the monitor buffer.
  WriteU16(monitorBeyondItsBuffer.data(), 4000);
  monitorBeyondItsBuffer.resize(16);  // the length field lies
  Bytes lcdShorterThanAHeader = LcdPattern(1);
  // A length of 4 is less than the header itself, so it cannot be used to find the next packet.
  WriteU16(lcdShorterThanAHeader.data(), 4);
  lcdShorterThanAHeader.resize(16);
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {{"unknown kind", unknownKind},
               {"table with sub-kind 3", tableWithSubKind3},
               {"monitor frame longer than its buffer", monitorBeyondItsBuffer},
               {"length shorter than a header", lcdShorterThanAHeader},
               {"fewer than 16 bytes", Bytes{9, 0, 1, 1}}};
  std::int32_t probe = 100;
  for (const auto& c : cases) {
    // Both parts go out in one write, so the valid reply is already waiting when the bad input is
    // recognised.
    InjectCommand(Concat({c.bytes, sim::MakeCapSelfReply(4321, 8765)}));
    // Counts up from 101, so every case waits for a version not seen before.
    ProbeWithVersion(++probe);
    EXPECT_EQ(drv_->CapSelf(), 0) << c.name;
    EXPECT_EQ(drv_->Buffers().MonitorFrameReady.Count(), 0) << c.name;
  }
  // The channel still files what comes on its own.
  InjectCommand(sim::MakeCapSelfReply(4321, 8765));
  EXPECT_TRUE(WaitUntil([&] { return drv_->CapSelf() == 4321 && drv_->CapRange() == 8765; }));
}

TEST_F(DriverOnSim, PacketWhoseBodyArrivesLaterIsFiledWhole) {
  Start();
  WaitUntilReady(*sim_);
  while (drv_->Buffers().LcdFrameReady.TryAcquire()) {
  }
  const Bytes before = ToBytes(drv_->Buffers().LcdFrame());
  const Bytes image = LcdPattern(3);
  // When the rest arrives, the first part has been read and framed: nothing
  // of it may have been filed by then.
  std::atomic<bool> filedEarly{false};
  auto watch = std::make_shared<test::TReadWatch>(TTrafficChannel::Command, 700, [&] {
    if (drv_->Buffers().LcdFrameReady.Count() != 0 || ToBytes(drv_->Buffers().LcdFrame()) != before) filedEarly = true;
  });
  drv_->TrafficTap().Attach(watch);
  InjectCommand(Bytes(image.begin(), image.begin() + 700));
  ASSERT_TRUE(WaitUntil([&] { return watch->Received() >= 700; }));
  InjectCommand(Bytes(image.begin() + 700, image.end()));
  EXPECT_TRUE(WaitUntil([&] { return ToBytes(drv_->Buffers().LcdFrame()) == image; }));
  drv_->TrafficTap().Attach(nullptr);
  EXPECT_GE(watch->Checks(), 1);
  EXPECT_FALSE(filedEarly) << "a partial packet must not be filed";
}

TEST_F(DriverOnSim, BackToBackRepliesAreFiledInOrderWithCappedSignals) {
  Start();
  WaitUntilReady(*sim_);
  // Takes the signals left over from WaitUntilReady, so that the one acquired at the end belongs
  // to the image injected here.
  while (drv_->Buffers().LcdFrameReady.TryAcquire()) {
  }
  const Bytes first = MonitorPattern(1000), second = MonitorPattern(2000), image = LcdPattern(9);
  InjectCommand(Concat({first, second, image}));
  // The image is the last of the three packets, so once it is filed both monitor frames have been
  // handled too.
  ASSERT_TRUE(WaitUntil([&] { return ToBytes(drv_->Buffers().LcdFrame()) == image; }));
  // The second frame replaces the first in the single buffer, and two frames still leave a signal
  // count of 1: a reader that falls behind finds the newest frame once, not a backlog.
  EXPECT_EQ(ToBytes(drv_->Buffers().MonitorFrame()), second);
  EXPECT_EQ(drv_->Buffers().MonitorFrameReady.Count(), 1);
  EXPECT_TRUE(drv_->Buffers().MonitorFrameReady.TryAcquire());
  EXPECT_FALSE(drv_->Buffers().MonitorFrameReady.TryAcquire());
  EXPECT_TRUE(drv_->Buffers().LcdFrameReady.TryAcquire());
}

TEST_F(DriverOnSim, InputWaitingRightAfterConnectingIsDrained) {
  auto options = QuietSim();
  // A period of one hour leaves just the report sent on accepting a connection. It arrives during
  // the drain, so the version must still be 0 once the channel is ready.
  options.versionReportPeriodMs = 3600000;  // one report, at accept
  Start(options);
  WaitUntilReady(*sim_);
  EXPECT_EQ(drv_->Svnversion(), 0) << "the greeting came before the drain ended";
  InjectCommand(sim::MakeVersionReport(31337));
  EXPECT_TRUE(WaitUntil([&] { return drv_->Svnversion() == 31337; }));
}

TEST_F(DriverOnSim, RegisterRepliesFillTheCacheByTheirSpecifiers) {
  Start();
  WaitUntilReady(*sim_);
  sim_->SetAnswerRegisterQueries(false);
  auto injectRegs = [&](Bytes reply) { sim_->Inject(reply, TSimRole::Polling); };
  using Pairs = std::vector<std::pair<std::uint32_t, std::int32_t>>;

  // Not stored: a reply of 168 bytes, a length with a low byte of 0, a
  // length beyond the work buffer.
  injectRegs(sim::MakeRegisterReply(1, Pairs(20, {2, 99})));
  Bytes lowByteZero = sim::MakeRegisterReply(1, Pairs(19, {2, 98}));
  WriteU16(lowByteZero.data(), 256);
  injectRegs(lowByteZero);
  Bytes tooLong = sim::MakeRegisterReply(1, Pairs(19, {2, 97}));
  WriteU16(tooLong.data(), 2100);
  injectRegs(tooLong);
  // The good reply below comes after these on the same connection: once it
  // is filed, they have been dealt with.

  Pairs pairs(19, {0x0202, 55});
  pairs[0] = {63, 7};
  pairs[1] = {64, 9};
  pairs[2] = {1, -1};
  pairs[3] = {0x0B01, 8};
  pairs[4] = {5, 1};
  pairs[5] = {5, 2};  // the later pair wins
  ASSERT_TRUE(WaitUntil([&] {
    injectRegs(sim::MakeRegisterReply(2, pairs));
    return WaitUntil([&] { return drv_->GetRegs(63) == 7; }, 150ms);
  }));
  EXPECT_EQ(drv_->GetRegs(1), -1);
  EXPECT_DOUBLE_EQ(drv_->GetCurZ(), -0.001);
  EXPECT_EQ(drv_->GetRegs(5), 2);
  EXPECT_NE(drv_->GetRegs(2), 99);
  EXPECT_NE(drv_->GetRegs(2), 98);
  EXPECT_NE(drv_->GetRegs(2), 97);
  for (int addr : {-1, 64, 0x0202}) EXPECT_EQ(drv_->GetRegs(addr), 0) << addr;
}

TEST_F(DriverOnSim, ReconnectsWhenTheAddressChangesAndOnlyThen) {
  Start();
  std::unique_ptr<THaldenSim> other;
  try {
    auto options = QuietSim();
    options.listenAddr = "127.0.0.2";
    options.port = sim_->Port();
    other = std::make_unique<THaldenSim>(options);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "second loopback address not available: " << e.what();
  }
  WaitUntilReady(*sim_);
  const auto accepted = sim_->Stats().accepted;

  drv_->SetTcpHost("127.0.0.1");
  // Each channel checks the address at the start of every pass: a reply
  // filed on each after the call proves both have looked again.
  const auto updates = drv_->RegistersUpdateCount();
  ProbeWithVersion(4711);
  ASSERT_TRUE(WaitUntil([&] { return drv_->RegistersUpdateCount() > updates + 2; }));
  EXPECT_EQ(sim_->Stats().accepted, accepted) << "the same address must not reconnect";
  EXPECT_EQ(sim_->OpenConnections(), 2u);

  drv_->SetTcpHost("127.0.0.2");
  EXPECT_EQ(drv_->TcpHost(), "127.0.0.2");
  WaitUntilReady(*other);
  EXPECT_TRUE(WaitUntil([&] { return sim_->OpenConnections() == 0; }));
  for (const auto& c : other->Connections()) {
    if (c.role == TSimRole::Polling) {
      EXPECT_EQ(c.firstPackNum, 1);
    }
  }
  // The drivers are destroyed before the second simulator.
  drv_.reset();
}

TEST_F(DriverOnSim, BothChannelsComeBackAfterTheControllerDropsThemOrRestarts) {
  Start();
  WaitUntilReady(*sim_);
  ASSERT_TRUE(WaitUntil([&] { return sim_->Connections()[0].lastPackNum > 5 || sim_->Connections()[1].lastPackNum > 5; }));

  // A reset of every connection: both reconnect, the query numbers restart at 1.
  sim_->CloseConnections();
  ASSERT_TRUE(WaitUntil([&] { return sim_->Stats().accepted == 4; }));
  WaitUntilReady(*sim_);
  const auto log = sim_->Connections();
  ASSERT_EQ(log.size(), 4u);
  for (std::size_t i = 2; i < 4; ++i) {
    if (log[i].role == TSimRole::Polling) {
      EXPECT_EQ(log[i].firstPackNum, 1);
    }
  }

  // A restart: the controller is away for a while, then listens again on
  // the same port. While it is away the channels must not spin.
  const std::uint16_t port = sim_->Port();
  // (What the channels cost while it is away: bench_controller_link.)
  sim_.reset();
  ASSERT_TRUE(WaitUntil([&] { return !drv_->IsCommandConnected() && !drv_->IsPollingConnected(); }));

  auto options = QuietSim();
  options.port = port;
  sim_ = std::make_unique<THaldenSim>(options);
  const auto updates = drv_->RegistersUpdateCount();
  WaitUntilReady(*sim_);
  EXPECT_TRUE(WaitUntil([&] { return drv_->RegistersUpdateCount() > updates + 10; }));
}

TEST_F(DriverOnSim, KeepsWorkingThroughSplitDelayedOrGarbledReplies) {
  auto split = QuietSim();
  // Pieces small enough to split every header, and a register reply still
  // complete within one polling pass.
  split.splitPieceBytes = 5;
  // A register reply of 160 bytes goes out as 32 pieces with 31 gaps of 100 us, about 3 ms in all.
  split.splitGapUs = 100;
  split.replyDelayMs = 3;
  auto garbled = QuietSim();
  garbled.garbageEveryReplies = 3;
  for (const auto& [name, options] : {std::pair{"split and delayed", split}, std::pair{"garbled", garbled}}) {
    SCOPED_TRACE(name);
    // The driver of the previous round must go before Start replaces the simulator it is connected
    // to.
    drv_.reset();
    Start(options);
    ASSERT_TRUE(WaitUntil([&] { return drv_->IsCommandConnected() && drv_->IsPollingConnected(); }));
    // Queries are repeated because inserted garbage makes the channel discard what waits behind
    // it, possibly the reply itself.
    ASSERT_TRUE(WaitUntil([&] {
      drv_->QueryCapSelf();
      return WaitUntil([&] { return drv_->CapSelf() == THaldSimModel::kCapSelf; }, 300ms);
    }));
    ASSERT_TRUE(drv_->MoveTo(0.3));
    EXPECT_TRUE(WaitUntil([&] { return drv_->GetRegs(1) == 300; }));
    EXPECT_TRUE(WaitUntil([&] {
      drv_->QueryLcd();
      return drv_->Buffers().LcdFrameReady.WaitFor(300ms) &&
             sim::ReadTextRow(drv_->Buffers().LcdFrame().data() + LcdPixelOffset, 1).find("0.300") != std::string::npos;
    }));
  }
}

// The UI thread and the vision server send on the command connection while
// the controller keeps dropping it: every packet that arrives is whole, and
// the link works normally afterwards.
TEST_F(DriverOnSim, SendersOnTwoThreadsSurviveConnectionsDroppedUnderThem) {
  Start();
  WaitUntilReady(*sim_);
  std::atomic<bool> done{false};
  auto sender = [&](int key) {
    while (!done) {
      drv_->SendKeyCmd(key, 1);
      drv_->MoveTo(key * 0.001);
      std::this_thread::sleep_for(100us);
    }
  };
  std::thread ui(sender, 1), vision(sender, 2);
  // Each connection is dropped once both senders' packets are arriving on
  // it, the latest of them in the middle of their traffic.
  for (int i = 0; i < 8; ++i) {
    const std::uint64_t moves = sim_->Stats().moveToCount;
    if (!WaitUntil([&] { return sim_->Stats().moveToCount >= moves + 20; })) {
      ADD_FAILURE() << "no moves arrive before drop " << i;
      break;
    }
    sim_->CloseConnections();
    drv_->IsConnected();
  }
  done = true;
  ui.join();
  vision.join();
  EXPECT_EQ(sim_->Stats().badInput, 0u) << "a packet arrived torn";
  WaitUntilReady(*sim_);
  ASSERT_TRUE(drv_->MoveTo(0.05));
  EXPECT_TRUE(WaitUntil([&] { return drv_->GetRegs(1) == 50; }));
}

TEST_F(DriverOnSim, StatusAndRefreshRateFollowTheLink) {
  Start();
  WaitUntilReady(*sim_);
  ASSERT_TRUE(WaitUntil([&] { return drv_->IsConnected(); }));
  for (const TChannelStatus& status : {drv_->CommandStatus(), drv_->PollingStatus()}) {
    EXPECT_EQ(status.state, TLinkState::Connected);
    EXPECT_EQ(status.detail, "");
    EXPECT_LE(status.since, std::chrono::steady_clock::now());
  }
  // Replies are counted while the link lives (how many a second depends on
  // the machine: bench_controller_link prints it).
  EXPECT_TRUE(WaitUntil([&] { return drv_->RegisterRefreshRate() > 0.0; }));

  const auto before = drv_->PollingStatus().since;
  sim_.reset();  // the controller goes away
  EXPECT_TRUE(WaitUntil([&] { return drv_->PollingStatus().state == TLinkState::Reconnecting; }));
  EXPECT_GT(drv_->PollingStatus().since, before);
  EXPECT_FALSE(drv_->IsConnected());
  EXPECT_TRUE(WaitUntil([&] { return drv_->RegisterRefreshRate() == 0.0; }));
}

// A controller that stops reading: the window's sends never wait for it;
// once its queue is full the connection counts as lost, and no packet
// reaches the controller torn (a half-sent packet would put every later one
// out of step).
TEST_F(DriverOnSim, ControllerThatStopsReadingNeverBlocksTheSender) {
  Start();
  WaitUntilReady(*sim_);
  sim_->SetHung(true);
  const auto accepted = sim_->Stats().accepted;
  // The sends go on and end the connection while the controller still reads
  // nothing: none of them waited for it. (How long one send takes:
  // bench_controller_link.) The limit only catches a hang: a connection whose
  // data stays unacknowledged for a silence limit is gone.
  int key = 0;
  const auto limit = std::chrono::steady_clock::now() + 20 * kSilenceLimit;
  while (drv_->IsCommandConnected() && std::chrono::steady_clock::now() < limit) drv_->SendKeyCmd(++key % 1000, 1);
  EXPECT_FALSE(drv_->IsCommandConnected()) << "a full queue should end the connection";
  // The status follows the close at once (the closing thread sets it next).
  EXPECT_TRUE(WaitUntil([&] { return drv_->CommandStatus().state != TLinkState::Connected; }, 2s));

  sim_->SetHung(false);
  ASSERT_TRUE(WaitUntil([&] { return sim_->Stats().accepted > accepted && drv_->IsConnected(); }));
  ASSERT_TRUE(WaitUntil([&] {
    drv_->SendKeyCmd(4321, 0);
    return WaitUntil([&] { return sim_->Stats().lastKey == 4321; }, 200ms);
  }));
  EXPECT_EQ(sim_->Stats().badInput, 0u) << "a packet arrived torn";
}

// The controller's process stopped outright: its system still holds the
// connections open (and even completes new ones), but nothing answers.
TEST(DriverWithStoppedController, NoticesWithinTwoSecondsAndRecoversWithinThree) {
  sim::THaldenSimProcess controller(HALDEN_SIM_EXE, {"--port", "0", "--version-period", "0"});
  ASSERT_GT(controller.Port(), 0);
  THaldenDrv drv(LinkOnlyDriverConfig("127.0.0.1", controller.Port()));
  ASSERT_TRUE(WaitUntil([&] { return drv.IsConnected(); }));

  controller.Pause();
  const auto stoppedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return !drv.IsConnected(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, 2500ms);  // 1 s bound plus slack
  EXPECT_EQ(drv.PollingStatus().detail, "no reply for 1 s");
  const int z = drv.GetRegs(1);
  // The system still completes connections to the stopped process: over a
  // new one on each channel, the link stays down.
  auto opened = std::make_shared<test::TOpenedConnections>();
  drv.TrafficTap().Attach(opened);
  EXPECT_TRUE(test::HoldsUntil([&] { return !drv.IsConnected(); },
                               [&] { return opened->Command() >= 1 && opened->Polling() >= 1; }))
      << "stays down while the controller is stopped";
  drv.TrafficTap().Attach(nullptr);

  controller.Resume();
  const auto resumedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return drv.IsConnected(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - resumedAt, 3500ms);  // 3 s plus slack
  ASSERT_TRUE(drv.MoveTo(z * 0.001 + 0.2));
  EXPECT_TRUE(WaitUntil([&] { return drv.GetRegs(1) == z + 200; })) << "both channels work again";
}

TEST(DriverWithoutController, BecomesUnreachableAfterThreeSecondsOfFailedAttempts) {
  THaldenDrv drv(LinkOnlyDriverConfig("127.0.0.1", test::ClosedLoopbackPort()));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return drv.CommandStatus().detail.starts_with("cannot connect to 127.0.0.1: "); }))
      << drv.CommandStatus().detail;
  // The first failed attempts already give a reason, but the state stays Reconnecting until they
  // have gone on for kUnreachableAfter.
  EXPECT_EQ(drv.CommandStatus().state, TLinkState::Reconnecting);
  ASSERT_TRUE(WaitUntil([&] {
    return drv.CommandStatus().state == TLinkState::Unreachable &&
           drv.PollingStatus().state == TLinkState::Unreachable;
  }));
  // The clock was read after the driver had been created and its channels may have started a
  // little earlier, hence the 200 ms of slack.
  EXPECT_GE(drv.CommandStatus().since - start, kUnreachableAfter - 200ms);
  EXPECT_EQ(drv.RegisterRefreshRate(), 0.0);
}

// A name that does not resolve is reported at once, looked up about once a
// second rather than on every attempt, and the channels stay responsive.
TEST(DriverWithoutController, NameThatDoesNotResolveIsUnreachableAndNotStormed) {
  THaldenDrv drv(LinkOnlyDriverConfig("controller.invalid", test::ClosedLoopbackPort()));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return drv.CommandStatus().state == TLinkState::Unreachable &&
               drv.PollingStatus().state == TLinkState::Unreachable;
      },
      2s));
  EXPECT_NE(drv.PollingStatus().detail.find("controller.invalid does not resolve"), std::string::npos)
      << drv.PollingStatus().detail;
  // Two more lookups: the second comes two retry waits after the first (the
  // wait doubles with each failure), not with every attempt; the bound
  // leaves one wait for a late look at the first.
  const auto lookups = drv.Resolver().LookupsStarted();
  ASSERT_TRUE(WaitUntil([&] { return drv.Resolver().LookupsStarted() >= lookups + 1; }));
  const auto from = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return drv.Resolver().LookupsStarted() >= lookups + 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - from, THostResolver::kRetryAfter)
      << "retries about once a second";
  EXPECT_FALSE(drv.IsCommandConnected());
}

TEST(DriverWithoutController, StartsEmptyAndStaysQuietWhileUnreachable) {
  THaldenDrv drv(LinkOnlyDriverConfig("127.0.0.1", test::ClosedLoopbackPort()));
  EXPECT_EQ(drv.GetCurZ(), 0.0);
  EXPECT_EQ(drv.GetRegs(1), 0);
  EXPECT_EQ(drv.GetCaliCapByIdx(0), 0);
  EXPECT_EQ(drv.Svnversion(), 0);
  const auto monitor = drv.Buffers().MonitorFrame();
  EXPECT_EQ(ReadU32(monitor.data()), MonitorFrameSize);
  EXPECT_EQ(ReadU16(monitor.data() + 4), 266);
  // Commands without a connection are lost, not queued, and never block.
  drv.StopMonitor();
  drv.SendKeyCmd(1, 1);
  EXPECT_FALSE(drv.MoveTo(1.0)) << "a move that was not sent is not acknowledged";

  // (What the channels cost while unreachable: bench_controller_link.)
  ASSERT_TRUE(WaitUntil([&] { return drv.CommandStatus().detail.starts_with("cannot connect to "); }));
  EXPECT_FALSE(drv.IsCommandConnected());
  EXPECT_FALSE(drv.IsPollingConnected());
}

TEST(PacketNumbers, RunFromOneTo32767ThenStartAgain) {
  // Numbers run from 1 to 32767 and 0 is never given out: 32766 is followed by 32767, then by 1. A
  // counter outside the range, such as -5 or 40000, also restarts at 1.
  const std::pair<std::int32_t, std::uint16_t> cases[] = {
      {0, 1}, {1, 2}, {32766, 32767}, {32767, 1}, {-5, 1}, {40000, 1}};
  for (const auto& [from, expected] : cases) {
    std::atomic<std::int32_t> counter{from};
    EXPECT_EQ(AdvancePackNum(counter), expected) << from;
    // The counter must hold the number just returned, because the next call continues from it.
    EXPECT_EQ(counter.load(), expected);
  }
}

}  // namespace
}  // namespace halden
