// The controller link against controllers that misbehave in one way each:
// a reply that stops in the middle, a controller that answers commands but
// not register queries, one that accepts and closes at once, a hang, a quick
// restart, and drops that arrive while a channel connects.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TCommandReplySink.h"
#include "THaldTCPThread.h"
#include "THaldenQueryThread.h"
#include "THaldLog.h"
#include "THaldenSim.h"
#include "TZqTcpServer.h"
#include "THostResolver.h"
#include "link_test_support.h"
#include "uHaldenDrv.h"
#include "zqSocket.h"

namespace halden {
namespace {

using namespace std::chrono_literals;
using sim::THaldenSim;
using sim::THaldenSimOptions;
using sim::TSimRole;
using test::HoldsUntil;
using test::WaitUntil;
using Clock = std::chrono::steady_clock;

// The production times the link decides by; bounds are multiples of them.
constexpr TLinkTimes kTimes{};


THaldenSimOptions QuietSim(std::uint16_t port = 0) {
  THaldenSimOptions o;
  o.port = port;
  o.versionReportPeriodMs = 0;
  return o;
}

std::size_t ConnectionsOfRole(const THaldenSim& sim, TSimRole role) {
  std::size_t n = 0;
  for (const auto& info : sim.Connections()) n += info.role == role ? 1 : 0;
  return n;
}

class LinkFaults : public ::testing::Test {
 protected:
  void Start(THaldenSimOptions options = QuietSim()) {
    sim_ = std::make_unique<THaldenSim>(options);
    drv_ = std::make_unique<THaldenDrv>(LinkOnlyDriverConfig("127.0.0.1", sim_->Port()));
  }

  // Both channels Connected and a display image filed on the command channel.
  void WaitUntilLinked() {
    ASSERT_TRUE(WaitUntil([&] { return drv_->IsConnected(); })) << "the link should come up";
    ASSERT_TRUE(WaitUntil([&] {
      drv_->QueryLcd();
      return drv_->Buffers().LcdFrameReady.WaitFor(200ms);
    })) << "the command channel should file a display image";
  }

  std::unique_ptr<THaldenSim> sim_;
  std::unique_ptr<THaldenDrv> drv_;  // destroyed before the simulator
};

// A register reply that stops after 100 of its bytes, while the controller
// reads on: the half reply is silence, so the height is not current any more.
TEST_F(LinkFaults, RegisterReplyThatStopsHalfwayIsAHang) {
  Start();
  WaitUntilLinked();
  sim_->SetStallMidReply(100, TSimRole::Polling);
  ASSERT_TRUE(WaitUntil([&] { return !drv_->IsConnected(); }, 5 * kTimes.silenceLimit))
      << "a frozen height is still called current";
  EXPECT_GE(sim_->Stats().stalledMidReply, 1u);
  EXPECT_EQ(drv_->PollingStatus().detail, "no reply for 1 s");
  // Every new polling connection stalls the same way: it never counts as up,
  // over the next two of them, each stalled in turn.
  const auto stalled = sim_->Stats().stalledMidReply;
  const std::size_t polling = ConnectionsOfRole(*sim_, TSimRole::Polling);
  EXPECT_TRUE(HoldsUntil([&] { return !drv_->IsConnected(); },
                         [&] {
                           return ConnectionsOfRole(*sim_, TSimRole::Polling) >= polling + 2 &&
                                  sim_->Stats().stalledMidReply >= stalled + 2;
                         }));

  sim_->SetStallMidReply(0, TSimRole::Polling);
  EXPECT_TRUE(WaitUntil([&] { return drv_->IsConnected(); }))
      << "comes back once replies are whole again";
}

// A command reply that never completes is thrown away after a limit, so the
// replies after it are framed right again.
TEST_F(LinkFaults, CommandReplyThatNeverCompletesIsDroppedAfterALimit) {
  Start();
  WaitUntilLinked();
  const auto lcd = sim::MakeLcdReply(std::vector<std::uint8_t>(LcdFrameSize - LcdPixelOffset, 0x5a));
  auto watch = std::make_shared<test::TReadWatch>(TTrafficChannel::Command);
  drv_->TrafficTap().Attach(watch);
  sim_->Inject(std::span(lcd).first(100), TSimRole::Command);
  ASSERT_TRUE(WaitUntil([&] { return watch->Received() >= 100; })) << "the half reply should be read";
  const auto halfReadAt = watch->LastReadAt();
  drv_->TrafficTap().Attach(nullptr);
  // The version report lands behind the half reply; it is filed only once
  // the half reply has been given up, a limit after it was read.
  ASSERT_TRUE(WaitUntil([&] {
    sim_->Inject(sim::MakeVersionReport(4242), TSimRole::Command);
    return WaitUntil([&] { return drv_->Svnversion() == 4242; }, 2 * kTimes.displayRequestLimit);
  })) << "a half reply frames every later reply wrongly";
  EXPECT_GE(Clock::now() - halfReadAt, THaldTCPThread::kPartialReplyLimit) << "given up too early";
  EXPECT_TRUE(WaitUntil([&] {
    drv_->QueryLcd();
    return drv_->Buffers().LcdFrameReady.WaitFor(200ms);
  })) << "display images are filed again";
}

// A controller that answers commands but no register queries: the polling
// channel reconnects, the command connection, whose replies keep coming, stays.
TEST_F(LinkFaults, CommandConnectionWithItsOwnRepliesSurvivesPollingSilence) {
  Start();
  WaitUntilLinked();
  sim_->SetAnswerRegisterQueries(false);
  const std::size_t pollingBefore = ConnectionsOfRole(*sim_, TSimRole::Polling);
  std::atomic<bool> asking{true};
  std::jthread display([&] {
    while (asking) {  // as the front panel does, five times a second
      drv_->QueryLcd();
      std::this_thread::sleep_for(200ms);
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return ConnectionsOfRole(*sim_, TSimRole::Polling) >= pollingBefore + 2; }))
      << "the silent polling channel should reconnect";
  asking = false;
  EXPECT_EQ(ConnectionsOfRole(*sim_, TSimRole::Command), 1u) << "the answering command connection was remade";
  EXPECT_EQ(sim_->OpenConnections(TSimRole::Command), 1u);
  EXPECT_EQ(drv_->CommandStatus().state, TLinkState::Connected);
  EXPECT_FALSE(drv_->IsConnected()) << "no register replies: no current height";
}

// Without replies of its own the command connection still goes with a hung
// controller, and while the controller is judged hung both channels say so.
TEST_F(LinkFaults, WhileHungNeitherChannelSaysConnected) {
  Start();
  WaitUntilLinked();
  sim_->SetHung(true);
  ASSERT_TRUE(WaitUntil([&] {
    return drv_->PollingStatus().state != TLinkState::Connected &&
           drv_->CommandStatus().state != TLinkState::Connected;
  }));
  // The system still completes new connections to the hung controller: over
  // two new ones on each channel, neither may say Connected.
  auto opened = std::make_shared<test::TOpenedConnections>();
  drv_->TrafficTap().Attach(opened);
  EXPECT_TRUE(HoldsUntil(
      [&] {
        return drv_->CommandStatus().state != TLinkState::Connected &&
               drv_->PollingStatus().state != TLinkState::Connected;
      },
      [&] { return opened->Command() >= 2 && opened->Polling() >= 2; }))
      << "command: " << drv_->CommandStatus().detail << "; opened " << opened->Command() << " command, "
      << opened->Polling() << " polling";
  drv_->TrafficTap().Attach(nullptr);

  sim_->SetHung(false);
  EXPECT_TRUE(WaitUntil([&] {
    return drv_->IsConnected() && drv_->CommandStatus().state == TLinkState::Connected;
  })) << "both come back when the controller does";
}

// A controller that accepts and closes at once is a failed attempt each
// time: after three seconds it is unreachable and tried about once a second.
TEST_F(LinkFaults, AcceptAndCloseBacksOffLikeARefusal) {
  auto options = QuietSim();
  options.acceptAndClose = true;
  Start(options);
  ASSERT_TRUE(WaitUntil([&] {
    return drv_->CommandStatus().state == TLinkState::Unreachable &&
           drv_->PollingStatus().state == TLinkState::Unreachable;
  })) << drv_->CommandStatus().detail
      << " / " << drv_->PollingStatus().detail;
  EXPECT_NE(drv_->CommandStatus().state, TLinkState::Connected);
  // Attempts go on, each channel pausing between its own: of the next five,
  // one channel made at least three, so they took at least two pauses
  // (before the back-off the two made about twenty a second together).
  const auto before = sim_->Stats().accepted;
  const auto from = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return sim_->Stats().accepted >= before + 5; }, 10 * kTimes.unreachablePause))
      << "attempts go on";
  EXPECT_GE(Clock::now() - from, 2 * kTimes.unreachablePause) << "five attempts came without the back-off";

  sim_->SetAcceptAndClose(false);
  EXPECT_TRUE(WaitUntil([&] { return drv_->IsConnected(); }));
}

// The controller goes away after the link has run for a while and is back
// a second later: the outage counts from the loss, so the channels are still
// trying at full pace and come back at once.
TEST_F(LinkFaults, QuickRestartAfterALongRunIsNotBackedOff) {
  Start();
  WaitUntilLinked();
  // The run itself is the condition: longer connected than a channel tries
  // before it calls the controller unreachable.
  std::this_thread::sleep_for(kTimes.unreachableAfter + 5 * kTimes.connectAttempt);
  const std::uint16_t port = sim_->Port();
  sim_.reset();
  // Once each channel has failed an attempt after the loss: counted from the
  // connection, the trouble would be old enough to be unreachable already.
  ASSERT_TRUE(WaitUntil([&] {
    return drv_->CommandStatus().detail.starts_with("cannot connect to ") &&
           drv_->PollingStatus().detail.starts_with("cannot connect to ");
  })) << drv_->CommandStatus().detail << " / " << drv_->PollingStatus().detail;
  EXPECT_EQ(drv_->CommandStatus().state, TLinkState::Reconnecting) << drv_->CommandStatus().detail;
  EXPECT_EQ(drv_->PollingStatus().state, TLinkState::Reconnecting) << drv_->PollingStatus().detail;
  // Only an unreachable controller is tried with a pause between attempts:
  // the channels stay at full pace until they are back.
  sim_ = std::make_unique<THaldenSim>(QuietSim(port));
  EXPECT_TRUE(HoldsUntil(
      [&] {
        return drv_->CommandStatus().state != TLinkState::Unreachable &&
               drv_->PollingStatus().state != TLinkState::Unreachable;
      },
      [&] { return drv_->IsConnected(); }))
      << drv_->CommandStatus().detail << " / " << drv_->PollingStatus().detail;
}

// A monitor run started before a stall goes on after the reconnect, with the
// same period, on the new connection.
TEST_F(LinkFaults, MonitorRunIsStartedAgainOnEveryNewConnection) {
  Start();
  WaitUntilLinked();
  drv_->StartMonitor(1);  // a block every 0.19 s
  ASSERT_TRUE(WaitUntil([&] { return sim_->Stats().monitorFramesSent >= 2; }));
  for (int stall = 0; stall < 2; ++stall) {
    const auto connection = drv_->CommandConnection();
    sim_->SetHung(true);
    // Hung until the driver has judged it so (about a second; longer on a
    // loaded machine): a controller that answers again before that is no stall.
    ASSERT_TRUE(WaitUntil([&] {
      return drv_->CommandStatus().state != TLinkState::Connected || drv_->CommandConnection() != connection;
    })) << "judged hung";
    sim_->SetHung(false);
    ASSERT_TRUE(WaitUntil([&] { return drv_->CommandConnection() != connection; })) << "reconnects";
    const auto frames = sim_->Stats().monitorFramesSent;
    EXPECT_TRUE(WaitUntil([&] { return sim_->Stats().monitorFramesSent >= frames + 2; }))
        << "frames flow again after reconnect " << stall + 1;
    EXPECT_EQ(sim_->Stats().monitorPeriodMs, 1);
  }
  EXPECT_GE(drv_->MonitorRestarts(), 2u);
  std::uint64_t connection = 0;
  drv_->Buffers().MonitorFrame(connection);
  EXPECT_EQ(connection, drv_->CommandConnection()) << "blocks carry the connection they came on";

  drv_->StopMonitor();
  const auto connection2 = drv_->CommandConnection();
  sim_->CloseConnections();
  ASSERT_TRUE(WaitUntil([&] { return drv_->CommandConnection() != connection2; }));
  // Commands go out in order: a key that arrived on the new connection came
  // after anything the reconnect sent.
  ASSERT_TRUE(WaitUntil([&] {
    drv_->SendKeyCmd(29, 1);
    return sim_->WaitUntil([](const THaldenSim& s) { return s.Stats().lastKey == 29; }, 2 * kTimes.displayRequestLimit);
  }));
  EXPECT_EQ(sim_->Stats().monitorPeriodMs, 0) << "a stopped run is not started again";
}

// A key pressed on one connection and released while the link was down: the
// release goes out on the new connection, so no key stays held.
TEST_F(LinkFaults, ReleaseLostWithAConnectionGoesOutOnTheNext) {
  Start();
  WaitUntilLinked();
  drv_->SendKeyCmd(26, 1);
  ASSERT_TRUE(sim_->WaitUntil(
      [](const THaldenSim& s) { return s.Stats().lastKey == 26 && s.Stats().lastKeyEvent == 1; },
      test::kPatience));
  const std::uint16_t port = sim_->Port();
  sim_.reset();
  ASSERT_TRUE(WaitUntil([&] { return !drv_->IsCommandConnected(); }));
  drv_->SendKeyCmd(26, 0);  // no connection: this release is lost
  sim_ = std::make_unique<THaldenSim>(QuietSim(port));
  EXPECT_TRUE(sim_->WaitUntil(
      [](const THaldenSim& s) { return s.Stats().lastKey == 26 && s.Stats().lastKeyEvent == 0; },
      test::kPatience))
      << "the release should reach the controller on the new connection";
}

// A command reply whose header arrives in two pieces, or header and body in
// two segments 40 ms apart (a delayed acknowledgement between), is one reply:
// the display image is filed.
TEST_F(LinkFaults, ReplyWhoseHeaderComesApartIsFiledWhole) {
  for (const int cut : {4, 16}) {
    Start();
    WaitUntilLinked();
    sim_->ChangeFaults([&](sim::TSimFaults& f) {
      f.headSplitBytes = cut;
      f.headSplitGapMs = 40;
    });
    const auto before = sim_->Stats().lcdQueries;
    EXPECT_TRUE(WaitUntil([&] {
      drv_->QueryLcd();
      return drv_->Buffers().LcdFrameReady.WaitFor(200ms);
    })) << "cut after " << cut << " bytes: the reply was thrown away";
    EXPECT_GT(sim_->Stats().lcdQueries, before);
    drv_.reset();
  }
}

// A controller that answers every query twice: the replies must not pile up
// unread. Once the simulator's axis has reached a target and stays there,
// the height the driver serves is that target within a few of its own
// reads, not a value from seconds ago.
TEST_F(LinkFaults, RepliesAnsweredTwiceDoNotMakeTheHeightLag) {
  Start();
  WaitUntilLinked();
  sim_->ChangeFaults([](sim::TSimFaults& f) { f.answerTwiceEvery = 1; });
  // Two thousand doubled replies, however long a slow machine takes for
  // them: the wait fails only when the queries stop coming.
  const auto queries = sim_->Stats().registerQueries;
  for (auto seen = queries; seen < queries + 2000; seen = sim_->Stats().registerQueries) {
    ASSERT_TRUE(sim_->WaitUntil([&](const THaldenSim& s) { return s.Stats().registerQueries > seen; },
                                test::kPatience))
        << "the register queries stopped after " << seen - queries;
  }
  const double target = sim_->ZMm() + 5.0;
  ASSERT_TRUE(drv_->MoveTo(target));
  ASSERT_TRUE(sim_->WaitUntil([&](const THaldenSim& s) { return std::abs(s.ZMm() - target) < 0.001; },
                              test::kPatience))
      << "the axis should reach the target";
  const auto reads = drv_->RegistersUpdateCount();
  ASSERT_GE(drv_->WaitRegistersUpdated(reads + 20, test::kPatience), reads + 21);
  EXPECT_NEAR(drv_->GetCurZ(), target, 0.5) << "the served height lags behind the replies that arrived";
}

// A controller that stops reading commands while it answers the polls (its
// window closes; the system acknowledges nothing more): within a few silence
// limits moves are no longer acknowledged, and the moves that may have been
// lost are logged.
TEST_F(LinkFaults, MovesToACommandConnectionThatTakesNothingAreNotAcknowledged) {
#if defined(_WIN32)
  // The rule needs the bytes the peer has not acknowledged (SIOCOUTQ); the
  // Windows socket layer has no such query yet, so there only the kernel's
  // own retransmission limit ends such a connection.
  GTEST_SKIP() << "no query for unacknowledged bytes on Windows";
#endif
  std::mutex logMutex;
  std::vector<std::string> log;
  TScopedLogSink sink([&](TLogLevel, const std::string& message) {
    std::lock_guard lock(logMutex);
    log.push_back(message);
  });
  Start();
  WaitUntilLinked();
  sim_->ChangeFaults([](sim::TSimFaults& f) { f.stopReading = true; });
  // Enough to fill what the system takes on the controller's side, then
  // one a millisecond, as a vision system asking fast would.
  for (int i = 0; i < 8000; ++i) drv_->MoveTo(1.0 + i * 0.001);
  const auto start = Clock::now();
  bool refused = false;
  while (!refused && Clock::now() - start < test::kPatience) {
    refused = !drv_->MoveTo(2.0);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(refused) << "moves into a connection that takes nothing are still acknowledged";
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(logMutex);
    for (const auto& line : log)
      if (line.find("may not have reached the controller") != std::string::npos) return true;
    return false;
  })) << "the moves that may have been lost are not logged";
  EXPECT_TRUE(WaitUntil([&] { return drv_->PollingStatus().state == TLinkState::Connected; }))
      << "the polling channel, answered all along, stays";
}

// A drop that arrives while the command channel connects is never overtaken
// by the connect: the new connection is given up, not installed.
TEST(DropDuringConnect, CloseDuringAnAttemptVoidsIt) {
  TZqTcpServer listener("127.0.0.1", 0);
  for (int round = 0; round < 10; ++round) {
    TZqTcpClient client;
    client.SetRemoteHost("127.0.0.1");
    client.SetRemotePort(listener.Port());
    std::atomic<bool> result{true};
    std::jthread attempt([&] { result = client.ConnectTimeout(400); });
    // The attempt lasts its full 400 ms: drop it once the peer has the connection.
    TZqClientRef accepted;
    ASSERT_TRUE(WaitUntil([&] { return (accepted = listener.Client(0)) != nullptr; }));
    listener.Remove(accepted.get());  // closed at the end of the round
    client.Close();
    attempt.join();
    EXPECT_FALSE(result) << "round " << round;
    EXPECT_FALSE(client.Connected()) << "round " << round << ": the drop was lost";
  }
}

// What the command channel reports to, standing in for the driver: only the
// channel's own thread and the test's drops are at work.
struct TStandInDriver final : TCommandReplySink {
  TReceiveBuffers buffers;
  std::atomic<std::uint64_t> connection{0};
  TReceiveBuffers& Buffers() override { return buffers; }
  void SetSvnversion(int) override {}
  void SetCapSelf(int) override {}
  void SetCapRange(int) override {}
  void LcdFiled() override {}
  void CommandConnected(std::uint64_t serial) override { connection = serial; }
  void CommandLost(std::uint64_t, std::chrono::steady_clock::time_point) override {}
};

// The same at the command channel as the driver runs it: drops from another
// thread, as the polling channel gives them, arrive at any point of the
// channel's connect. Each one either voids the attempt or closes what it
// installed; run under TSan.
TEST(DropDuringConnect, DriverDropsRacingConnectsLeaveNoStaleConnection) {
  THaldenSim sim(QuietSim());
  TStandInDriver owner;
  THostResolver resolver;
  resolver.SetHost("127.0.0.1");
  TTrafficTap tap;
  THaldTCPThread channel(owner, TLinkEndpoint{resolver, sim.Port(), tap});
  ASSERT_TRUE(WaitUntil([&] { return channel.Connected() && owner.connection.load() != 0; }));
  const auto until = Clock::now() + 1500ms;
  int drops = 0;
  while (Clock::now() < until) {
    channel.Lose("dropped by the test");
    ++drops;
    // Uneven gaps, so that the drops land at every point of a connect.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + drops % 37));
  }
  channel.Lose("dropped by the test");
  // Every command connection the simulator saw, except at most the one made
  // after the last drop, was closed by the channel.
  ASSERT_TRUE(WaitUntil([&] {
    std::size_t open = 0;
    for (const auto& info : sim.Connections()) open += info.role == TSimRole::Command && info.open ? 1 : 0;
    return open <= 1;
  })) << "a dropped connection stayed installed";
  EXPECT_TRUE(WaitUntil([&] { return channel.State() == TLinkState::Connected; }))
      << "the link comes back after the drops";
}

// The driver goes while its command channel makes a new connection (and so
// sends through the driver's channel pointer): each worker is joined before
// its pointer is let go. Run under TSan, which reports the race otherwise.
TEST(DriverTeardown, WhileTheCommandChannelReconnects) {
  THaldenSim sim(QuietSim());
  for (int round = 0; round < 10; ++round) {
    auto drv = std::make_unique<THaldenDrv>(LinkOnlyDriverConfig("127.0.0.1", sim.Port()));
    drv->StartMonitor(5);  // a new connection sends the monitor start again
    ASSERT_TRUE(WaitUntil([&] { return drv->CommandConnection() != 0; })) << "round " << round;
    const auto connection = drv->CommandConnection();
    sim.CloseConnections();
    // Gone at various points of the reconnect: right away, or once it has come.
    if (round % 2 == 1) {
      ASSERT_TRUE(WaitUntil([&] { return drv->CommandConnection() != connection; }));
    }
    drv.reset();
  }
}

// A name whose address stops answering is looked up again (here after
// 0.5 s of being unreachable) with a stand-in resolver, no DNS: the
// controller that moved to another address is found there.
TEST(NameLookedUpAgain, ControllerThatMovedIsFoundAtItsNewAddress) {
  std::unique_ptr<THaldenSim> sim;
  try {
    auto options = QuietSim();
    options.listenAddr = "127.0.0.2";
    sim = std::make_unique<THaldenSim>(options);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "second loopback address not available: " << e.what();
  }
  auto answer = std::make_shared<std::string>("127.0.0.3");  // nobody listens there
  auto answerMutex = std::make_shared<std::mutex>();
  auto lookups = std::make_shared<std::atomic<int>>(0);
  THaldenDrvConfig config = LinkOnlyDriverConfig("controller.test", sim->Port());
  config.lookup = [=](const std::string& host, std::string& error) -> std::string {
    ++*lookups;
    if (host != "controller.test") {
      error = "no such host";
      return {};
    }
    std::lock_guard lock(*answerMutex);
    return *answer;
  };
  config.lookupTimes.lookAgainAfter = 500ms;
  THaldenDrv drv(config);
  ASSERT_TRUE(WaitUntil([&] { return drv.CommandStatus().state == TLinkState::Unreachable; }));
  {
    std::lock_guard lock(*answerMutex);
    *answer = "127.0.0.2";  // the controller's name now gives its new address
  }
  EXPECT_TRUE(WaitUntil([&] { return drv.IsConnected(); })) << drv.CommandStatus().detail;
  EXPECT_GE(*lookups, 2);
  const int after = *lookups;
  // A look again would be due every lookAgainAfter: over three of them, with
  // the link up all along, none comes.
  const auto from = Clock::now();
  EXPECT_TRUE(HoldsUntil([&] { return *lookups == after && drv.IsConnected(); },
                         [&] { return Clock::now() - from >= 3 * config.lookupTimes.lookAgainAfter; }))
      << "no lookups while the address answers";
}

}  // namespace
}  // namespace halden
