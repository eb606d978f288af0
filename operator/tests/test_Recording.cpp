// Recording the controller link into a pcapng file, replaying it with the
// simulator, and reading it with tshark and the Lua dissector. Everything
// runs on loopback: the driver, halden-sim in-process, the replay, and the
// vision port of a second driver that is connected to the replay.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "THaldRecorder.h"
#include "THaldenReplay.h"
#include "THaldenSim.h"
#include "TPcapng.h"
#include "TRecordedController.h"
#include "TVisionServerThread.h"
#include "link_test_support.h"
#include "loopback_client.h"
#include "uHaldenDrv.h"

namespace halden {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::WaitUntil;

fs::path TempFile(const std::string& name) {
  return fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".pcapng");
}

THaldenDrvConfig VisionConfig(std::uint16_t controllerPort) {
  THaldenDrvConfig config = LinkOnlyDriverConfig("127.0.0.1", controllerPort);
  config.visionEnabled = true;
  config.visionListenAddr = "127.0.0.1";
  config.visionPort = 0;
  return config;
}

// Heights (register 1, micrometres) in the order the recording holds them.
std::vector<std::int32_t> RecordedHeights(const sim::TRecordedController& c) {
  std::vector<std::int32_t> heights;
  for (const auto& reply : c.registers)
    for (const auto& [specifier, value] : c.RegisterPairs(reply))
      if (specifier == HeightRegister) heights.push_back(value);
  return heights;
}

// A session against halden-sim: two moves while the axis is polled, a
// display query and a short monitor run, recorded from the first connection on.
struct TRecordedSession {
  fs::path file;
  std::vector<std::uint8_t> display;  // the image the driver received
  std::uint16_t controllerPort = 0;
  std::uint64_t packets = 0;
};

TRecordedSession RecordSession(const std::string& name) {
  TRecordedSession session;
  session.file = TempFile(name);
  sim::THaldenSimOptions options;
  options.port = 0;
  options.speedMmPerS = 20.0;
  sim::THaldenSim controller(options);
  session.controllerPort = controller.Port();
  THaldenDrv driver(LinkOnlyDriverConfig("127.0.0.1", controller.Port()));
  auto recorder = std::make_shared<THaldRecorder>(session.file.string());
  driver.TrafficTap().Attach(recorder);
  // Moves go out only to a controller seen answering (a slow machine can
  // judge it silent for a moment after connecting).
  EXPECT_TRUE(WaitUntil(
      [&] { return driver.IsConnected() && driver.LinkSnapshot().state == THeightLinkState::Live; }));
  for (const double target : {3.0, 1.0}) {
    EXPECT_TRUE(driver.MoveTo(target));
    const int um = static_cast<int>(target * 1000);
    EXPECT_TRUE(WaitUntil([&] { return driver.GetRegs(HeightRegister) == um; })) << "axis at " << target;
  }
  driver.QueryLcd();
  EXPECT_TRUE(driver.Buffers().LcdFrameReady.WaitFor(std::chrono::seconds(10)));
  const auto lcd = driver.Buffers().LcdFrame();
  session.display.assign(lcd.begin(), lcd.end());
  driver.StartMonitor(1);
  EXPECT_TRUE(WaitUntil([&] { return controller.Stats().monitorFramesSent >= 3; }));
  driver.StopMonitor();
  EXPECT_TRUE(WaitUntil([&] { return controller.Stats().monitorPeriodMs == 0; }));
  // A little quiet polling at the end: the polling channel asks again only
  // once the reply before has come, so each further query received means
  // one more reply recorded.
  const std::uint64_t polled = controller.Stats().registerQueries;
  EXPECT_TRUE(WaitUntil([&] { return controller.Stats().registerQueries >= polled + 6; }));
  driver.TrafficTap().Attach(nullptr);
  recorder->Flush();
  EXPECT_FALSE(recorder->Failed());
  EXPECT_EQ(recorder->Dropped(), 0u);
  session.packets = recorder->PacketsWritten();
  return session;
}

// Every TCP stream in the file: each segment starts where the one before it
// in the same direction ended, and SYN and FIN count one.
TEST(Recording, SegmentsFollowEachOtherAsTcpWould) {
  const TRecordedSession session = RecordSession("segments");
  std::string error;
  const auto packets = pcapng::ReadFile(session.file.string(), error);
  ASSERT_TRUE(packets) << error;
  ASSERT_EQ(packets->size(), session.packets);
  std::map<std::tuple<std::uint32_t, std::uint16_t, std::uint32_t, std::uint16_t>, std::uint32_t> next;
  std::set<std::uint16_t> clientPorts;
  std::size_t syns = 0, toController = 0, fromController = 0;
  std::int64_t lastUs = 0;
  for (const auto& p : *packets) {
    ASSERT_TRUE(p.isTcp);
    const auto& s = p.segment;
    EXPECT_EQ(s.srcAddr, 0x7F000001u);
    EXPECT_EQ(s.dstAddr, 0x7F000001u);
    EXPECT_TRUE(s.srcPort == session.controllerPort || s.dstPort == session.controllerPort);
    EXPECT_GE(p.timeUs, lastUs - 200000) << "times stay in order within the batching of two threads";
    lastUs = std::max(lastUs, p.timeUs);
    const auto key = std::make_tuple(s.srcAddr, s.srcPort, s.dstAddr, s.dstPort);
    if (s.flags & pcapng::tcp::Syn) {
      ++syns;
    } else {
      ASSERT_TRUE(next.count(key)) << "a segment before its connection's SYN";
      EXPECT_EQ(s.seq, next[key]);
    }
    next[key] = s.seq + static_cast<std::uint32_t>(p.payload.size()) +
                ((s.flags & (pcapng::tcp::Syn | pcapng::tcp::Fin)) ? 1 : 0);
    if (s.dstPort == session.controllerPort) {
      clientPorts.insert(s.srcPort);
      toController += p.payload.size();
    } else {
      fromController += p.payload.size();
    }
  }
  EXPECT_EQ(syns, 4u) << "both channels' handshakes, SYN and SYN-ACK each";
  EXPECT_EQ(clientPorts.size(), 2u) << "the command and the polling connection";
  EXPECT_GT(toController, 0u);
  EXPECT_GT(fromController, toController) << "replies are larger than queries";
  fs::remove(session.file);
}

// The FINs of each connection, by the side that sent them, in file order;
// the connections in the order they first appear.
std::vector<std::string> FinsOfEachConnection(const std::vector<pcapng::TReadPacket>& packets,
                                              std::uint16_t controllerPort) {
  std::vector<std::uint16_t> clients;
  std::map<std::uint16_t, std::string> fins;
  for (const auto& p : packets) {
    const bool fromController = p.segment.srcPort == controllerPort;
    const std::uint16_t client = fromController ? p.segment.dstPort : p.segment.srcPort;
    if (!fins.count(client)) clients.push_back(client);
    fins[client];
    if (p.segment.flags & pcapng::tcp::Fin) fins[client] += fromController ? "controller " : "program ";
  }
  std::vector<std::string> order;
  for (const std::uint16_t client : clients) order.push_back(fins[client]);
  return order;
}

// A controller that closes both connections: its FIN comes first in the
// file, as on the wire, then the program's. The connections made again
// are closed by the program when the recording ends with it.
TEST(Recording, ClosesAreRecordedByTheSideAndInTheOrderTheyHappened) {
  sim::THaldenSimOptions options;
  options.port = 0;
  sim::THaldenSim controller(options);
  const fs::path file = TempFile("closes");
  auto recorder = std::make_shared<THaldRecorder>(file.string());
  THaldenDrv driver(LinkOnlyDriverConfig("127.0.0.1", controller.Port()));
  driver.TrafficTap().Attach(recorder);
  ASSERT_TRUE(WaitUntil([&] { return driver.IsConnected() && controller.OpenConnections() == 2; }));
  controller.CloseConnections();
  ASSERT_TRUE(WaitUntil([&] { return controller.Connections().size() >= 4 && controller.OpenConnections() == 2; }));
  const std::uint64_t polled = controller.Stats().registerQueries;
  ASSERT_TRUE(WaitUntil([&] { return controller.Stats().registerQueries > polled + 10; }));
  driver.TrafficTap().Attach(nullptr);
  recorder->CloseOpenStreams();
  std::string error;
  const auto packets = pcapng::ReadFile(file.string(), error);
  ASSERT_TRUE(packets) << error;
  EXPECT_EQ(FinsOfEachConnection(*packets, controller.Port()), (std::vector<std::string>{"controller program ", "controller program ", "program controller ",
                                             "program controller "}));
  fs::remove(file);
}

struct TVisionHeights {
  std::vector<std::int32_t> heights;  // micrometres, as served
};

// Asks the vision port for the height until it reads `last` or time runs out.
std::vector<std::int32_t> HeightsUntil(std::uint16_t visionPort, int checkNum, std::int32_t last) {
  std::vector<std::int32_t> seen;
  test::TLoopbackClient client(visionPort);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (!client.Send(json{{"CheckoutNum", checkNum}, {"CMDID", 2}}.dump() + "#Height")) break;
    const auto line = client.ReadLine();
    if (!line || line->size() < 2) break;
    const json reply = json::parse(line->substr(0, line->size() - 2), nullptr, false);
    if (reply.contains("Zpos")) {
      const auto um = static_cast<std::int32_t>(std::lround(reply["Zpos"].get<double>() * 1000));
      if (seen.empty() || seen.back() != um) seen.push_back(um);
      if (um == last) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  return seen;
}

// The replay answers as the recorded controller did: a program connected to
// it serves the recorded heights on its vision port, in the recorded order;
// its display query gets the recorded image and a monitor start the
// recorded frames.
TEST(Recording, ReplayAnswersAsTheRecordedController) {
  const TRecordedSession session = RecordSession("replay");
  std::string error;
  auto recording = sim::TRecordedController::Load(session.file.string(), error);
  ASSERT_TRUE(recording) << error;
  const std::vector<std::int32_t> recorded = RecordedHeights(*recording);
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(recorded.back(), 1000);
  ASSERT_FALSE(recording->displays.empty());
  ASSERT_GE(recording->monitorFrames.size(), 3u);
  std::vector<std::vector<std::uint8_t>> recordedFrames;
  for (const auto& frame : recording->monitorFrames) recordedFrames.push_back(recording->Bytes(frame));
  const auto framesSpan = std::chrono::microseconds(recording->monitorFrames.back().timeUs -
                                                    recording->monitorFrames.front().timeUs);
  const auto recordedDisplay = recording->Bytes(recording->displays.back());
  EXPECT_EQ(recordedDisplay, session.display);

  sim::THaldenReplay replay(std::move(*recording), {"127.0.0.1", 0, false, {}});
  THaldenDrv driver(VisionConfig(replay.Port()));
  ASSERT_TRUE(driver.VisionStatus().has_value());
  const std::vector<std::int32_t> served =
      HeightsUntil(driver.VisionStatus()->port, driver.Config().visionCheckNum, recorded.back());
  ASSERT_FALSE(served.empty());
  EXPECT_EQ(served.back(), 1000) << "the replay ends at the recorded end";
  // Each height served is a recorded one, found at or after the previous one.
  std::size_t at = 0;
  for (const std::int32_t um : served) {
    const auto it = std::find(recorded.begin() + static_cast<std::ptrdiff_t>(at), recorded.end(), um);
    ASSERT_NE(it, recorded.end()) << um << " um was not recorded after the heights served before it";
    at = static_cast<std::size_t>(it - recorded.begin());
  }
  EXPECT_GE(std::set<std::int32_t>(served.begin(), served.end()).size(), 3u) << "the axis was seen moving";

  driver.QueryLcd();
  ASSERT_TRUE(driver.Buffers().LcdFrameReady.WaitFor(std::chrono::seconds(10)));
  const auto lcd = driver.Buffers().LcdFrame();
  EXPECT_EQ(std::vector<std::uint8_t>(lcd.begin(), lcd.end()), recordedDisplay);

  driver.StartMonitor(1);
  ASSERT_TRUE(driver.Buffers().MonitorFrameReady.WaitFor(std::chrono::seconds(10)));
  const auto frame = driver.Buffers().MonitorFrame();
  const std::vector<std::uint8_t> got(frame.begin(), frame.end());
  EXPECT_TRUE(std::any_of(recordedFrames.begin(), recordedFrames.end(),
                          [&](const auto& r) { return r == got; }));
  EXPECT_TRUE(WaitUntil([&] { return replay.Stats().monitorFramesSent >= recordedFrames.size(); }));
  // Without looping the frames end with the recording's. A looping replay
  // would send the next frame one recorded gap after the last; the replay's
  // one thread answers in order of time, so a register reply it gives after
  // the span of all recorded frames has passed comes after any such frame.
  const auto looped = std::chrono::steady_clock::now() + framesSpan + std::chrono::milliseconds(1);
  ASSERT_TRUE(WaitUntil([&] { return std::chrono::steady_clock::now() >= looped; }));
  const std::uint64_t answered = replay.Stats().registerReplies;
  ASSERT_TRUE(WaitUntil([&] { return replay.Stats().registerReplies >= answered + 2; }));
  EXPECT_EQ(replay.Stats().monitorFramesSent, recordedFrames.size());
  fs::remove(session.file);
}

// A replay that waits longer than the recording lasts before its first
// connection still starts at the recording's beginning: the time line is
// the connections', not the simulator's. (The wait is the case under test,
// not a synchronisation.)
TEST(Recording, ReplayTimeLineStartsAtTheFirstConnection) {
  const TRecordedSession session = RecordSession("first-connection");
  std::string error;
  auto recording = sim::TRecordedController::Load(session.file.string(), error);
  ASSERT_TRUE(recording) << error;
  const std::vector<std::int32_t> recorded = RecordedHeights(*recording);
  const auto idle = std::chrono::microseconds(recording->durationUs) + std::chrono::milliseconds(200);
  sim::THaldenReplay replay(std::move(*recording), {"127.0.0.1", 0, false, {}});
  std::this_thread::sleep_for(idle);
  THaldenDrv driver(VisionConfig(replay.Port()));
  // Every reply the driver gets, whatever the pace it polls at.
  const fs::path receivedFile = TempFile("first-connection-received");
  auto received = std::make_shared<THaldRecorder>(receivedFile.string());
  driver.TrafficTap().Attach(received);
  ASSERT_TRUE(driver.VisionStatus().has_value());
  const auto served = HeightsUntil(driver.VisionStatus()->port, driver.Config().visionCheckNum, 1000);
  ASSERT_FALSE(served.empty());
  EXPECT_EQ(served.back(), 1000) << "on to the recorded end";
  driver.TrafficTap().Attach(nullptr);
  received->Flush();
  const auto got = sim::TRecordedController::Load(receivedFile.string(), error);
  ASSERT_TRUE(got) << error;
  // A time line that had run on while nobody was connected would answer
  // with the recorded end (1000 um) from the first reply on.
  const auto heights = RecordedHeights(*got);
  ASSERT_FALSE(heights.empty());
  EXPECT_TRUE(std::any_of(heights.begin(), heights.end(), [](std::int32_t um) { return um != 1000; }))
      << "the recording from its beginning, not its end";
  fs::remove(receivedFile);
  fs::remove(session.file);
}

// A monitor start at another period than the recorded one gets the recorded
// frames at their recorded pace, and the replay says so.
TEST(Recording, ReplaySaysWhenTheMonitorPeriodDiffersFromTheRecording) {
  const TRecordedSession session = RecordSession("period");
  std::string error;
  auto recording = sim::TRecordedController::Load(session.file.string(), error);
  ASSERT_TRUE(recording) << error;
  EXPECT_EQ(recording->monitorPeriodMs, 1) << "as the session started it";
  std::mutex mutex;
  std::vector<std::string> notices;
  sim::THaldenReplayOptions options{"127.0.0.1", 0, true, {}};
  options.onNotice = [&](const std::string& text) {
    std::lock_guard lock(mutex);
    notices.push_back(text);
  };
  sim::THaldenReplay replay(std::move(*recording), options);
  THaldenDrv driver(LinkOnlyDriverConfig("127.0.0.1", replay.Port()));
  ASSERT_TRUE(WaitUntil([&] { return driver.IsConnected(); }));
  driver.StartMonitor(1);  // as recorded: nothing to say
  ASSERT_TRUE(driver.Buffers().MonitorFrameReady.WaitFor(std::chrono::seconds(10)));
  driver.StartMonitor(20);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    return !notices.empty();
  }));
  const std::uint64_t sent = replay.Stats().monitorFramesSent;
  EXPECT_TRUE(WaitUntil([&] { return replay.Stats().monitorFramesSent > sent; })) << "frames go on";
  std::lock_guard lock(mutex);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices.front(), "monitor asked for every 20 ms; the recording has it every 1 ms, and so it is replayed");
  fs::remove(session.file);
}

// Version reports that the controller repeated are repeated by the replay
// as recorded, not only the one on connecting.
TEST(Recording, ReplayRepeatsTheVersionReportsAsRecorded) {
  sim::THaldenSimOptions options;
  options.port = 0;
  options.versionReportPeriodMs = 50;
  sim::THaldenSim controller(options);
  const fs::path file = TempFile("versions");
  auto recorder = std::make_shared<THaldRecorder>(file.string());
  std::optional<sim::TRecordedController> recording;
  {
    THaldenDrv driver(LinkOnlyDriverConfig("127.0.0.1", controller.Port()));
    driver.TrafficTap().Attach(recorder);
    ASSERT_TRUE(WaitUntil([&] {
      recorder->Flush();
      std::string ignored;
      recording = sim::TRecordedController::Load(file.string(), ignored);
      return recording && recording->versions.size() >= 6;
    }));
    driver.TrafficTap().Attach(nullptr);
  }
  const std::size_t recorded = recording->versions.size();
  sim::THaldenReplay replay(std::move(*recording), {"127.0.0.1", 0, false, {}});
  THaldenDrv driver(LinkOnlyDriverConfig("127.0.0.1", replay.Port()));
  EXPECT_TRUE(WaitUntil([&] { return replay.Stats().versionReports >= recorded; }))
      << replay.Stats().versionReports << " of " << recorded;
  fs::remove(file);
}

// A session in which the controller goes away and comes back: it closes
// both connections, nothing answers on its port until the program has seen
// the link down, then a controller on the same port greets again. Version
// reports that the program cannot mistake (beforeOutage, afterOutage) go
// out on the command channel before the outage and after it.
struct TOutageSession {
  fs::path file;
  std::int32_t beforeOutage = 4242, afterOutage = 4343;
};

TOutageSession RecordSessionWithOutage(const std::string& name) {
  TOutageSession session;
  session.file = TempFile(name);
  sim::THaldenSimOptions options;
  options.port = 0;
  auto controller = std::make_unique<sim::THaldenSim>(options);
  options.port = controller->Port();
  THaldenDrv driver(LinkOnlyDriverConfig("127.0.0.1", options.port));
  auto recorder = std::make_shared<THaldRecorder>(session.file.string());
  driver.TrafficTap().Attach(recorder);
  const auto liveWith = [&](std::int32_t version) {
    // Sent again and again: what comes right after connecting is dropped
    // as stale, by the driver recorded and by the one of a replay alike.
    std::optional<std::uint64_t> takenAt;
    return WaitUntil([&] {
      controller->Inject(sim::MakeVersionReport(version), sim::TSimRole::Command);
      const std::uint64_t queries = controller->Stats().registerQueries;
      if (!takenAt && driver.LinkSnapshot().state == THeightLinkState::Live && driver.Svnversion() == version)
        takenAt = queries;
      // Long enough that a replay on a slower machine, whose driver may
      // connect later in the time line, still hears some of them.
      return takenAt && queries > *takenAt + 1000;
    });
  };
  EXPECT_TRUE(WaitUntil([&] { return controller->OpenConnections() == 2; }));
  EXPECT_TRUE(liveWith(session.beforeOutage));
  controller.reset();  // it closes both connections and stops listening
  EXPECT_TRUE(WaitUntil([&] { return !driver.IsConnected() && driver.LinkSnapshot().state != THeightLinkState::Live; }));
  // Off for a second more (the outage is the case under test): long beside
  // the link's judgement, so that the replayed outage leaves a driver on a
  // slower machine the time to judge it too.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  controller = std::make_unique<sim::THaldenSim>(options);
  EXPECT_TRUE(WaitUntil([&] { return controller->OpenConnections() == 2; }));
  EXPECT_TRUE(liveWith(session.afterOutage));
  driver.TrafficTap().Attach(nullptr);
  recorder->CloseOpenStreams();
  EXPECT_FALSE(recorder->Failed());
  return session;
}

// The recording knows its outage: the first two connections ended by its
// end, at least one closed by the controller (the driver may close the other
// itself as it sees the first go, and the file says what it saw first), and
// the next ones started at its end. (A busy machine may add an outage of the
// program's own making later: the driver closing a silent new connection.)
TEST(Recording, AnOutageIsReadFromTheRecording) {
  const TOutageSession session = RecordSessionWithOutage("outage-read");
  std::string error;
  const auto recording = sim::TRecordedController::Load(session.file.string(), error);
  ASSERT_TRUE(recording) << error;
  ASSERT_GE(recording->connections.size(), 4u);
  ASSERT_GE(recording->outages.size(), 1u);
  const sim::TRecordedOutage& outage = recording->outages.front();
  std::printf("recorded outage: %.0f ms\n", static_cast<double>(outage.toUs - outage.fromUs) / 1000.0);
  const auto& connections = recording->connections;  // in order of their start
  ASSERT_TRUE(std::is_sorted(connections.begin(), connections.end(),
                             [](const auto& a, const auto& b) { return a.startUs < b.startUs; }));
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_GE(connections[i].endUs, connections[i].startUs) << "connection " << i << " is closed in the file";
    EXPECT_LT(connections[i].endUs, outage.toUs) << "connection " << i;
  }
  EXPECT_TRUE(connections[0].closedByController || connections[1].closedByController);
  // Gone with its first close when it closed both; else when the last ended.
  const bool bothByController = connections[0].closedByController && connections[1].closedByController;
  EXPECT_EQ(outage.fromUs, bothByController ? std::min(connections[0].endUs, connections[1].endUs)
                                            : std::max(connections[0].endUs, connections[1].endUs));
  EXPECT_NE(connections[0].polling, connections[1].polling) << "one channel polls";
  EXPECT_EQ(connections[2].startUs, outage.toUs);
  EXPECT_EQ(recording->OutageAt(outage.fromUs), &outage);
  EXPECT_EQ(recording->OutageAt(outage.toUs), nullptr);
  EXPECT_EQ(recording->OutageAt(outage.fromUs - 1), nullptr);
  fs::remove(session.file);
}

// Replayed, the outage is one: the replay closes the program's connections
// where the recorded controller closed its own, refuses connections until
// the recorded ones start again, and greets then as the controller did.
TEST(Recording, ReplayedOutageClosesRefusesAndComesBack) {
  const TOutageSession session = RecordSessionWithOutage("outage-replay");
  std::string error;
  auto recording = sim::TRecordedController::Load(session.file.string(), error);
  ASSERT_TRUE(recording) << error;
  ASSERT_GE(recording->outages.size(), 1u);
  const auto closedBefore = std::count_if(
      recording->connections.begin(), recording->connections.end(),
      [&](const auto& c) { return c.closedByController && c.endUs < recording->outages.front().toUs; });
  sim::THaldenReplay replay(std::move(*recording), {"127.0.0.1", 0, false, {}});
  const std::uint16_t port = replay.Port();
  THaldenDrv driver(LinkOnlyDriverConfig("127.0.0.1", port));
  ASSERT_TRUE(WaitUntil([&] {
    return driver.LinkSnapshot().state == THeightLinkState::Live && driver.Svnversion() == session.beforeOutage;
  }));

  // The outage: both connections closed by the replay, the link down, and
  // connection attempts refused for as long as it does not listen.
  ASSERT_TRUE(WaitUntil([&] { return !replay.Listening(); }));
  EXPECT_EQ(replay.Stats().closedAsRecorded, static_cast<std::uint64_t>(closedBefore));
  bool linkDownWhileOff = false;
  ASSERT_TRUE(WaitUntil([&] {
    linkDownWhileOff = !driver.IsConnected() && driver.LinkSnapshot().state != THeightLinkState::Live;
    return linkDownWhileOff || replay.Listening();
  }));
  EXPECT_TRUE(linkDownWhileOff) << "the driver saw the link down during the outage";
  std::optional<bool> connectedWhileOff;
  while (!connectedWhileOff && !replay.Listening()) {
    test::TTestTcpClient attempt;
    const bool connected = attempt.Connect("127.0.0.1", port, 1000);
    if (!replay.Listening()) connectedWhileOff = connected;  // else the outage ended meanwhile: try no more
  }
  ASSERT_TRUE(connectedWhileOff.has_value()) << "no attempt fell into the outage";
  EXPECT_FALSE(*connectedWhileOff) << "a connection while the replayed controller is off";

  // Back: a new connection hears a greeting recorded after the outage, and the
  // driver is live again with the version recorded after the outage.
  ASSERT_TRUE(WaitUntil([&] { return replay.Listening(); }));
  std::unique_ptr<test::TLoopbackClient> client;
  ASSERT_TRUE(WaitUntil([&] {
    try {  // refused only if a later outage began meanwhile
      client = std::make_unique<test::TLoopbackClient>(port);
    } catch (const std::runtime_error&) {
    }
    return client != nullptr;
  }));
  const auto greeting = client->ReadBytes(16);
  ASSERT_TRUE(greeting);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(greeting->data());
  EXPECT_EQ(ReadU32(bytes + 8), VersionReportMarker);
  const std::int32_t version = ReadI32(bytes + 12);
  EXPECT_TRUE(version == sim::THaldSimModel::kVersion || version == session.afterOutage)
      << version << ": a report recorded after the outage, not one from before it";
  EXPECT_TRUE(WaitUntil([&] {
    return driver.LinkSnapshot().state == THeightLinkState::Live && driver.Svnversion() == session.afterOutage;
  }));
  fs::remove(session.file);
}

// A controller that closes the polling connection after every few hundred
// replies, and the program that reconnects at once: replayed in a loop,
// the polling connections are closed where they were, and the driver comes
// back each time and is served again.
TEST(Recording, ReplayedClosesOfAFaultyControllerRepeatAndTheLinkComesBack) {
  sim::THaldenSimOptions options;
  options.port = 0;
  options.closeAfterReplies = 300;
  sim::THaldenSim controller(options);
  const fs::path file = TempFile("close-after");
  {
    THaldenDrv driver(LinkOnlyDriverConfig("127.0.0.1", controller.Port()));
    auto recorder = std::make_shared<THaldRecorder>(file.string());
    driver.TrafficTap().Attach(recorder);
    ASSERT_TRUE(WaitUntil([&] { return controller.Connections().size() >= 6; }));
    ASSERT_TRUE(WaitUntil([&] { return driver.LinkSnapshot().state == THeightLinkState::Live; }));
    driver.TrafficTap().Attach(nullptr);
    recorder->CloseOpenStreams();
  }
  std::string error;
  auto recording = sim::TRecordedController::Load(file.string(), error);
  ASSERT_TRUE(recording) << error;
  const auto closes = std::count_if(recording->connections.begin(), recording->connections.end(),
                                    [](const auto& c) { return c.closedByController; });
  ASSERT_GE(closes, 2);
  sim::THaldenReplay replay(std::move(*recording), {"127.0.0.1", 0, true, {}});
  THaldenDrv driver(LinkOnlyDriverConfig("127.0.0.1", replay.Port()));
  ASSERT_TRUE(WaitUntil([&] { return replay.Stats().closedAsRecorded >= static_cast<std::uint64_t>(closes) + 1; }))
      << "closes of the first run and the next";
  const std::uint64_t served = replay.Stats().registerReplies;
  EXPECT_TRUE(WaitUntil([&] {
    return replay.Stats().registerReplies > served + 100 && driver.LinkSnapshot().state == THeightLinkState::Live;
  })) << "served again after the closes";
  fs::remove(file);
}

// What the replay holds of a file is where each reply is in it: the replies
// read back whole from there, and a file cut short or overwritten since gives
// nothing rather than other bytes.
TEST(Recording, RepliesAreReadBackFromTheFileAndNotFromAChangedOne) {
  const TRecordedSession session = RecordSession("index");
  std::string error;
  const auto recording = sim::TRecordedController::Load(session.file.string(), error);
  ASSERT_TRUE(recording) << error;
  const auto fromBytes = [&] {
    std::ifstream in(session.file, std::ios::binary);
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return sim::TRecordedController::FromBytes(data, "copy", error);
  }();
  ASSERT_TRUE(fromBytes) << error;
  ASSERT_EQ(recording->registers.size(), fromBytes->registers.size());
  std::size_t inFile = 0;
  for (std::size_t i = 0; i < recording->registers.size(); ++i) {
    inFile += recording->registers[i].inFile ? 1 : 0;
    EXPECT_FALSE(fromBytes->registers[i].inFile) << "bytes that do not stay are kept";
    ASSERT_EQ(recording->Bytes(recording->registers[i]), fromBytes->Bytes(fromBytes->registers[i])) << i;
  }
  EXPECT_GT(inFile, recording->registers.size() / 2) << "most replies come in one piece";
  ASSERT_EQ(recording->Bytes(recording->monitorFrames.back()), fromBytes->Bytes(fromBytes->monitorFrames.back()));

  // Overwritten with zeros, and then cut short: no reply read from the file is served.
  const auto size = fs::file_size(session.file);
  {
    std::ofstream out(session.file, std::ios::binary | std::ios::in);
    const std::vector<char> zeros(size, 0);
    out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  for (const auto& reply : recording->registers) {
    if (reply.inFile) {
      ASSERT_TRUE(recording->Bytes(reply).empty());
    }
  }
  fs::resize_file(session.file, 100);
  for (const auto& reply : recording->monitorFrames) {
    if (reply.inFile) {
      ASSERT_TRUE(recording->Bytes(reply).empty());
    }
  }
  fs::remove(session.file);
}

// Looped, the monitor frames start over after the last one.
TEST(Recording, LoopedReplayStartsTheFramesOver) {
  const TRecordedSession session = RecordSession("loop");
  std::string error;
  auto recording = sim::TRecordedController::Load(session.file.string(), error);
  ASSERT_TRUE(recording) << error;
  const std::size_t frames = recording->monitorFrames.size();
  sim::THaldenReplay replay(std::move(*recording), {"127.0.0.1", 0, true, {}});
  THaldenDrv driver(LinkOnlyDriverConfig("127.0.0.1", replay.Port()));
  ASSERT_TRUE(WaitUntil([&] { return driver.IsConnected(); }));
  driver.StartMonitor(1);
  EXPECT_TRUE(WaitUntil([&] { return replay.Stats().monitorFramesSent >= 2 * frames + 1; }));
  fs::remove(session.file);
}

// Started while both channels are connected (the window's action): the
// connections are recorded from their next bytes on, without a handshake,
// and the replay still finds the controller's end and its replies.
TEST(Recording, StartedWhileConnectedRecordsFromTheNextBytes) {
  sim::THaldenSimOptions options;
  options.port = 0;
  sim::THaldenSim controller(options);
  THaldenDrv driver(LinkOnlyDriverConfig("127.0.0.1", controller.Port()));
  ASSERT_TRUE(WaitUntil([&] { return driver.IsConnected() && driver.RegistersUpdateCount() > 50; }));
  const fs::path file = TempFile("midway");
  auto recorder = std::make_shared<THaldRecorder>(file.string());
  driver.TrafficTap().Attach(recorder);
  const std::uint64_t from = driver.RegistersUpdateCount();
  driver.QueryCapSelf();
  ASSERT_TRUE(WaitUntil([&] { return driver.RegistersUpdateCount() > from + 100 && driver.CapSelf() != 0; }));
  driver.TrafficTap().Attach(nullptr);
  recorder->Flush();

  std::string error;
  const auto packets = pcapng::ReadFile(file.string(), error);
  ASSERT_TRUE(packets) << error;
  std::map<std::tuple<std::uint32_t, std::uint16_t, std::uint32_t, std::uint16_t>, std::uint32_t> next;
  for (const auto& p : *packets) {
    ASSERT_TRUE(p.isTcp);
    EXPECT_FALSE(p.segment.flags & pcapng::tcp::Syn);
    const auto key =
        std::make_tuple(p.segment.srcAddr, p.segment.srcPort, p.segment.dstAddr, p.segment.dstPort);
    if (next.count(key)) {
      EXPECT_EQ(p.segment.seq, next[key]);
    }
    next[key] = p.segment.seq + static_cast<std::uint32_t>(p.payload.size());
  }
  const auto recording = sim::TRecordedController::Load(file.string(), error);
  ASSERT_TRUE(recording) << error;
  EXPECT_GE(recording->registers.size(), 100u);
  ASSERT_EQ(recording->capSelf.size(), 1u);
  EXPECT_EQ(ReadI32(recording->Bytes(recording->capSelf.front()).data() + 8), driver.CapSelf());
  fs::remove(file);
}

// A disk that fills up ends the recording with the reason; the link goes on.
TEST(Recording, FullDiskEndsTheRecordingNotTheLink) {
  ASSERT_TRUE(fs::exists("/dev/full"));
  sim::THaldenSimOptions options;
  options.port = 0;
  sim::THaldenSim controller(options);
  THaldenDrv driver(LinkOnlyDriverConfig("127.0.0.1", controller.Port()));
  std::mutex mutex;
  std::string why;
  auto recorder = std::make_shared<THaldRecorder>("/dev/full", [&](const std::string& text) {
    std::lock_guard lock(mutex);
    why = text;
  });
  driver.TrafficTap().Attach(recorder);
  // The reason is handed over after the recorder counts as failed.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    return recorder->Failed() && !why.empty();
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_NE(why.find("/dev/full"), std::string::npos) << why;
    EXPECT_NE(why.find("No space left on device"), std::string::npos) << why;
  }
  const std::uint64_t before = driver.RegistersUpdateCount();
  EXPECT_TRUE(WaitUntil([&] { return driver.RegistersUpdateCount() > before + 50; })) << "polling goes on";
  recorder->Flush();  // returns at once: nothing more is written
  driver.TrafficTap().Attach(nullptr);
}

struct TRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Standard output and standard error apart: tshark warns on standard error
// about running as root, and a Lua error would show there too.
TRun RunCommand(const std::string& command) {
  TRun run;
  const fs::path errFile = TempFile("stderr");
  FILE* pipe = ::popen((command + " 2>" + errFile.string()).c_str(), "r");
  if (!pipe) return run;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) run.out.append(buf, n);
  run.status = ::pclose(pipe);
  run.err = ReadAll(errFile);
  fs::remove(errFile);
  return run;
}

// Traffic of one connection fed straight to a recorder: a handshake, then
// replies of `size` bytes until `enough` says stop.
template <class Enough>
void FeedReplies(THaldRecorder& recorder, std::size_t size, Enough enough) {
  const net::TSocketAddresses ends{0x7F000001, 50000, 0x7F000001, 10070};
  auto report = [&](TTrafficEvent event, std::span<const std::uint8_t> bytes) {
    recorder.OnTraffic({event, TTrafficChannel::Polling, ends, std::chrono::system_clock::now(), bytes});
  };
  report(TTrafficEvent::Opened, {});
  const std::vector<std::uint8_t> reply(size, 0x5A);
  while (!enough()) {
    report(TTrafficEvent::Received, reply);
    recorder.Flush();
  }
}

// A file that cannot grow (a full disk; here a file size limit, which fails
// a write part of the way as a full disk does) keeps its whole blocks and
// nothing of the one cut short: capinfos reads it without a complaint.
TEST(Recording, AFullDiskLeavesOnlyWholeBlocks) {
  const fs::path file = TempFile("fsize");
  std::signal(SIGXFSZ, SIG_IGN);  // the write fails instead of ending the process
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  constexpr rlim_t kLimit = 100'003;  // inside some block
  {
    rlimit limited = before;
    limited.rlim_cur = kLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    std::string why;
    THaldRecorder recorder(file.string(), [&](const std::string& text) { why = text; });
    FeedReplies(recorder, 1000, [&] { return recorder.Failed(); });
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    EXPECT_NE(why.find(file.string()), std::string::npos) << why;
  }
  const auto size = fs::file_size(file);
  EXPECT_LT(size, kLimit);
  EXPECT_GT(size, kLimit - 1100) << "no more than the block cut short is lost";
  std::string error;
  const auto packets = pcapng::ReadFile(file.string(), error);
  ASSERT_TRUE(packets) << error;
  const TRun info = RunCommand("capinfos -c " + file.string());
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.err.find("cut short"), std::string::npos) << info.err;
  EXPECT_NE(info.out.find("Number of packets:   " + std::to_string(packets->size())), std::string::npos)
      << info.out;
  fs::remove(file);
}

// Killed at once after the recording started: the file holds its header,
// and capture tools open it.
TEST(Recording, AProgramKilledAtOnceLeavesAFileToolsOpen) {
  const fs::path file = TempFile("killed");
  const pid_t child = ::fork();
  if (child == 0) {
    THaldRecorder recorder(file.string());
    ::kill(::getpid(), SIGKILL);
    ::_exit(1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  std::string error;
  const auto packets = pcapng::ReadFile(file.string(), error);
  ASSERT_TRUE(packets) << error;
  EXPECT_TRUE(packets->empty());
  const TRun info = RunCommand("capinfos -c -t " + file.string());
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("File type:           Wireshark/... - pcapng"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Number of packets:   0"), std::string::npos) << info.out;
  fs::remove(file);
}

// With a size limit the recording is a series of files named as dumpcap's
// ring buffer names them; each is whole and within the limit, only the last
// ones are kept, and their streams go on where the file before left off.
TEST(Recording, ASizeLimitStartsNewFilesAndKeepsTheLast) {
  const fs::path dir = fs::temp_directory_path() / ("ring-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  constexpr std::uint64_t kLimit = 20'000;
  std::vector<std::string> seenFiles;
  {
    THaldRecorder recorder((dir / "link.pcapng").string(), {}, {kLimit, 3});
    FeedReplies(recorder, 1000, [&] {
      if (seenFiles.empty() || seenFiles.back() != recorder.CurrentFile()) seenFiles.push_back(recorder.CurrentFile());
      EXPECT_LE(recorder.CurrentFileBytes(), kLimit);
      return seenFiles.size() >= 6;
    });
  }
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(dir)) kept.push_back(entry.path().string());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, std::vector<std::string>(seenFiles.end() - 3, seenFiles.end()));
  const std::regex dumpcapName(R"(link_0000[4-6]_\d{14}\.pcapng)");
  std::uint32_t nextSeq = 0;
  for (const auto& name : kept) {
    EXPECT_TRUE(std::regex_match(fs::path(name).filename().string(), dumpcapName)) << name;
    EXPECT_LE(fs::file_size(name), kLimit);
    const TRun info = RunCommand("capinfos -c " + name);
    EXPECT_EQ(info.status, 0) << info.err;
    std::string error;
    const auto packets = pcapng::ReadFile(name, error);
    ASSERT_TRUE(packets) << error;
    ASSERT_FALSE(packets->empty()) << name;
    for (const auto& p : *packets) {
      if (nextSeq != 0) {
        EXPECT_EQ(p.segment.seq, nextSeq) << name;
      }
      nextSeq = p.segment.seq + static_cast<std::uint32_t>(p.payload.size());
    }
  }
  // mergecap joins them as it would join dumpcap's files.
  const fs::path merged = dir / "merged.pcapng";
  std::string mergeArgs;
  for (const auto& name : kept) mergeArgs += " " + name;
  EXPECT_EQ(RunCommand("mergecap -w " + merged.string() + mergeArgs).status, 0);
  std::string error;
  EXPECT_TRUE(pcapng::ReadFile(merged.string(), error)) << error;
  fs::remove_all(dir);
}

TEST(Recording, AFileThatCannotBeCreatedIsRefusedAtOnce) {
  try {
    THaldRecorder recorder("/nonexistent-dir/x.pcapng");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent-dir/x.pcapng"), std::string::npos);
  }
}

// ---- tshark with the dissector ----

// Given the controller's port (Decode As), or left to find the connections
// by their contents.
enum class TPortGiven { Yes, No };

std::string Tshark(const TRecordedSession& s, const std::string& args, TPortGiven port = TPortGiven::Yes) {
  const std::string decodeAs =
      port == TPortGiven::Yes ? " -d tcp.port==" + std::to_string(s.controllerPort) + ",halden " : " ";
  const TRun run = RunCommand("tshark -n -o tcp.desegment_tcp_streams:TRUE -X lua_script:" HALDEN_DISSECTOR
                              " -r " + s.file.string() + decodeAs + args);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("Lua"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("rror"), std::string::npos) << run.err;
  return run.out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

TEST(RecordingDissector, TsharkDecodesEveryPacket) {
  if (RunCommand("tshark --version").status != 0) GTEST_SKIP() << "tshark is not installed";
  const TRecordedSession session = RecordSession("tshark");
  // Every packet is TCP between the two ends, nothing is malformed, and every
  // packet that carries data is read by the dissector.
  const auto all = Lines(Tshark(
      session,
      "-T fields -e frame.number -e tcp.len -e _ws.malformed -e _ws.expert.severity -e halden.length"));
  ASSERT_EQ(all.size(), session.packets);
  std::size_t withData = 0;
  for (const auto& line : all) {
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) f.push_back(field);
    f.resize(5);
    EXPECT_TRUE(f[2].empty()) << "malformed: " << line;
    if (f[1] != "0") {
      ++withData;
      EXPECT_FALSE(f[4].empty()) << "not decoded: " << line;
    }
  }
  EXPECT_GT(withData, 100u);
  EXPECT_EQ(Tshark(session, "-Y _ws.malformed -T fields -e frame.number"), "");
  EXPECT_EQ(
      Tshark(session,
             "-Y \"_ws.expert.severity >= 0x00800000\" -T fields -e frame.number -e _ws.expert.message"),
      "");

  // The first register reply, field by field, as our own reader finds it.
  std::string error;
  const auto recording = sim::TRecordedController::Load(session.file.string(), error);
  ASSERT_TRUE(recording) << error;
  ASSERT_FALSE(recording->registers.empty());
  const auto& first = recording->registers.front();
  std::string specifiers, values;
  for (const auto& [specifier, value] : recording->RegisterPairs(first)) {
    char hexSpecifier[16];
    std::snprintf(hexSpecifier, sizeof hexSpecifier, "0x%08x", specifier);
    specifiers += (specifiers.empty() ? "" : ",") + std::string(hexSpecifier);
    values += (values.empty() ? "" : ",") + std::to_string(value);
  }
  const auto regs = Lines(Tshark(session,
                                 "-Y halden.register.value -T fields -e halden.length -e halden.kind "
                                 "-e halden.packnum -e halden.register.specifier -e halden.register.value"));
  ASSERT_FALSE(regs.empty());
  EXPECT_EQ(regs.front(),
            "160\t1\t" + std::to_string(ReadU16(recording->Bytes(first).data() + 2)) + "\t" + specifiers + "\t" + values);
  EXPECT_EQ(regs.size(), recording->registers.size());
  // The display reply: its size, the two fixed parameters and the image.
  const auto display = Lines(Tshark(
      session,
      "-Y halden.display.image -T fields -e halden.length -e halden.display.param1 -e halden.display.param2 "
      "-e halden.display.image"));
  ASSERT_EQ(display.size(), 1u);
  std::ostringstream hex;
  for (std::size_t i = LcdPixelOffset; i < LcdFrameSize; ++i)
    hex << "0123456789abcdef"[session.display[i] >> 4] << "0123456789abcdef"[session.display[i] & 15];
  EXPECT_EQ(display.front(), "1552\t2560\t1536\t" + hex.str());
  if (!std::getenv("HALDEN_KEEP_RECORDING")) fs::remove(session.file);
}

// The vision port's dissector on a real exchange with a program's vision
// port, written with the recording's own packet writer: request and reply
// as text and their members as fields.
TEST(RecordingDissector, TsharkReadsTheVisionPort) {
  if (RunCommand("tshark --version").status != 0) GTEST_SKIP() << "tshark is not installed";
  sim::THaldenSimOptions options;
  options.port = 0;
  sim::THaldenSim controller(options);
  THaldenDrv driver(VisionConfig(controller.Port()));
  ASSERT_TRUE(WaitUntil([&] { return driver.IsConnected(); }));
  test::TLoopbackClient client(driver.VisionStatus()->port);
  const std::string request =
      json{{"CheckoutNum", driver.Config().visionCheckNum}, {"CMDID", 2}}.dump() + "#Height";
  ASSERT_TRUE(client.Send(request));
  const auto reply = client.ReadLine();
  ASSERT_TRUE(reply);

  // Two requests in one segment and the reply, on the vision port's number.
  // Wireshark tries the lower port's dissector first, so the client's end is
  // given a number above the vision port's: an ephemeral one below it may
  // belong to another protocol in Wireshark's table and take the packets.
  const std::uint16_t clientPort = 61000;
  std::vector<std::uint8_t> file;
  pcapng::AppendFileHeader(file, "test");
  const auto now = std::chrono::system_clock::now();
  const std::string twice = request + request;
  std::uint32_t clientSeq = 1000;
  auto add = [&](bool fromClient, const std::string& text, std::uint32_t seq) {
    std::vector<std::uint8_t> packet;
    const pcapng::TSegment seg =
        fromClient ? pcapng::TSegment{0x7F000001, 0x7F000001, clientPort, 60001, seq, 1, 0x18}
                   : pcapng::TSegment{0x7F000001, 0x7F000001, 60001, clientPort, seq, clientSeq, 0x18};
    pcapng::AppendIPv4Tcp(packet, seg, 1, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    pcapng::AppendPacket(file, now, packet);
  };
  add(true, twice, clientSeq);
  clientSeq += static_cast<std::uint32_t>(twice.size());
  add(false, *reply, 1);
  TRecordedSession session;
  session.file = TempFile("vision");
  std::ofstream(session.file, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  session.controllerPort = 10070;
  const auto lines = Lines(Tshark(session,
                                  "-T fields -e halden_vision.request -e halden_vision.reply "
                                  "-e halden_vision.cmdid -e halden_vision.zpos"));
  ASSERT_EQ(lines.size(), 2u);
  const std::string body = request.substr(0, request.size() - 7);
  EXPECT_EQ(lines[0], body + "," + body + "\t\t2,2\t");
  const std::string replyBody = reply->substr(0, reply->size() - 2);
  EXPECT_EQ(lines[1], "\t" + replyBody + "\t2\t0") << "the simulated axis is at 0 mm";
  EXPECT_EQ(
      Tshark(session, "-Y \"_ws.malformed || _ws.expert.severity >= 0x00800000\" -T fields -e frame.number"),
      "");
  fs::remove(session.file);
}

// ---- files from other writers ----

// A pcapng file of one raw-IPv4 interface whose description carries
// `options` (already padded), and one packet stamped `ticks`.
std::vector<std::uint8_t> CraftedFile(const std::vector<std::uint8_t>& options, std::uint64_t ticks) {
  std::vector<std::uint8_t> file;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  u32(0x0A0D0D0A), u32(28), u32(0x1A2B3C4D), u32(1), u32(0xFFFFFFFF), u32(0xFFFFFFFF), u32(28);
  const auto idbLength = static_cast<std::uint32_t>(20 + options.size() + (options.empty() ? 0 : 4));
  u32(1), u32(idbLength), u32(pcapng::kLinkTypeRaw), u32(0);
  file.insert(file.end(), options.begin(), options.end());
  if (!options.empty()) u32(0);  // end of options
  u32(idbLength);
  std::vector<std::uint8_t> packet;
  pcapng::AppendIPv4Tcp(packet, {0x7F000001, 0x7F000001, 10070, 50000, 1, 1, pcapng::tcp::Ack}, 1, {});
  u32(6), u32(static_cast<std::uint32_t>(32 + packet.size())), u32(0);
  u32(static_cast<std::uint32_t>(ticks >> 32)), u32(static_cast<std::uint32_t>(ticks));
  u32(static_cast<std::uint32_t>(packet.size())), u32(static_cast<std::uint32_t>(packet.size()));
  file.insert(file.end(), packet.begin(), packet.end());
  u32(static_cast<std::uint32_t>(32 + packet.size()));
  return file;
}

// Every time unit an interface may declare is read as that unit.
TEST(RecordingFiles, PacketTimesHonourTheInterfaceTimeUnit) {
  struct TCase {
    const char* what;
    std::vector<std::uint8_t> options;
    std::uint64_t ticks;
    std::int64_t expectUs;
  };
  const std::vector<TCase> cases = {
      {"no option: microseconds", {}, 1'700'000'000'123'456, 1'700'000'000'123'456},
      {"10^-6 given", {9, 0, 1, 0, 6, 0, 0, 0}, 1'700'000'000'123'456, 1'700'000'000'123'456},
      {"nanoseconds (dumpcap)", {9, 0, 1, 0, 9, 0, 0, 0}, 1'700'000'000'123'456'789, 1'700'000'000'123'456},
      {"milliseconds", {9, 0, 1, 0, 3, 0, 0, 0}, 1'700'000'000'123, 1'700'000'000'123'000},
      {"seconds", {9, 0, 1, 0, 0, 0, 0, 0}, 1'700'000'000, 1'700'000'000'000'000},
      {"2^-20 s", {9, 0, 1, 0, 0x80 | 20, 0, 0, 0}, (5ull << 20) | (1ull << 19), 5'500'000},
      {"2^-32 s", {9, 0, 1, 0, 0x80 | 32, 0, 0, 0}, (7ull << 32) | (1ull << 30), 7'250'000},
      {"an offset of 100 s", {14, 0, 8, 0, 100, 0, 0, 0, 0, 0, 0, 0}, 2'000'000, 102'000'000},
      {"10^-127 s", {9, 0, 1, 0, 127, 0, 0, 0}, ~0ull, 0},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto packets = pcapng::Parse(CraftedFile(c.options, c.ticks), "crafted", error);
    ASSERT_TRUE(packets) << c.what << ": " << error;
    ASSERT_EQ(packets->size(), 1u) << c.what;
    EXPECT_EQ(packets->front().timeUs, c.expectUs) << c.what;
    EXPECT_TRUE(packets->front().isTcp) << c.what;
  }
}

// A file read a piece at a time gives the packets that its bytes read whole
// give, where blocks straddle the pieces too; each payload is found at the
// place it says in the file; a block whose length runs past the file's end
// ends it there, and one of a damaged length is refused at its byte.
TEST(RecordingFiles, AFileReadInPiecesReadsAsItsBytesWhole) {
  std::vector<std::uint8_t> data;
  pcapng::AppendFileHeader(data, "test");
  pcapng::TSegment segment{0x7F000001, 0x7F000001, 10070, 40001, 1, 1, pcapng::tcp::Ack};
  std::vector<std::uint8_t> packet;
  for (std::size_t i = 0; data.size() < 3'500'000; ++i) {
    const std::vector<std::uint8_t> payload(1 + (i * 7919) % 3000, static_cast<std::uint8_t>(i));
    packet.clear();
    pcapng::AppendIPv4Tcp(packet, segment, static_cast<std::uint16_t>(i), payload);
    pcapng::AppendPacket(data, std::chrono::system_clock::time_point(std::chrono::microseconds(1000 + i)), packet);
    segment.seq += static_cast<std::uint32_t>(payload.size());
  }
  const fs::path file = TempFile("pieces");
  const auto write = [&](std::span<const std::uint8_t> bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  write(data);
  std::string error;
  const auto whole = pcapng::Parse(data, "bytes", error);
  ASSERT_TRUE(whole) << error;
  const auto pieces = pcapng::ReadFile(file.string(), error);
  ASSERT_TRUE(pieces) << error;
  ASSERT_EQ(pieces->size(), whole->size());
  for (std::size_t i = 0; i < whole->size(); ++i) {
    const auto& a = (*whole)[i];
    const auto& b = (*pieces)[i];
    ASSERT_EQ(a.timeUs, b.timeUs) << i;
    ASSERT_EQ(a.payload, b.payload) << i;
    ASSERT_EQ(a.payloadAt, b.payloadAt) << i;
    ASSERT_TRUE(std::equal(a.payload.begin(), a.payload.end(), data.begin() + static_cast<std::ptrdiff_t>(a.payloadAt)))
        << "packet " << i << " is at the byte it says";
  }
  // The last block cut short, or its length field past the end: the file ends before it.
  const std::size_t lastBlock = data.size() - (whole->back().payload.size() + 40 + 32 + 3) / 4 * 4;
  ASSERT_EQ(ReadU32(&data[lastBlock]), 6u) << "an enhanced packet block";
  std::vector<std::uint8_t> damaged(data.begin(), data.end() - 5);
  write(damaged);
  auto read = pcapng::ReadFile(file.string(), error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(read->size(), whole->size() - 1);
  damaged = data;
  WriteU32(&damaged[lastBlock + 4], 0x7FFFFFF0);
  write(damaged);
  read = pcapng::ReadFile(file.string(), error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(read->size(), whole->size() - 1);
  // A length no block can have, in the middle: refused, naming the byte.
  damaged = data;
  const std::size_t middle = static_cast<std::size_t>((*whole)[whole->size() / 2].payloadAt) - 28 - 40;
  ASSERT_EQ(ReadU32(&damaged[middle]), 6u);
  WriteU32(&damaged[middle + 4], 13);
  write(damaged);
  EXPECT_FALSE(pcapng::ReadFile(file.string(), error));
  EXPECT_EQ(error, file.string() + ": the block at byte " + std::to_string(middle) + " is damaged");
  fs::remove(file);
}

// A recording converted by editcap to classic pcap, in micro- and in
// nanoseconds, reads as the same controller; another file says what it is not.
TEST(RecordingFiles, ClassicPcapReadsAsTheSameRecording) {
  if (RunCommand("editcap --version").status != 0) GTEST_SKIP() << "editcap is not installed";
  const TRecordedSession session = RecordSession("classic");
  std::string error;
  const auto original = sim::TRecordedController::Load(session.file.string(), error);
  ASSERT_TRUE(original) << error;
  for (const std::string format : {"pcap", "nsecpcap"}) {
    const fs::path converted = TempFile("classic-" + format);
    const TRun run = RunCommand("editcap -F " + format + " " + session.file.string() + " " + converted.string());
    ASSERT_EQ(run.status, 0) << run.err;
    const auto read = sim::TRecordedController::Load(converted.string(), error);
    ASSERT_TRUE(read) << format << ": " << error;
    EXPECT_EQ(RecordedHeights(*read), RecordedHeights(*original)) << format;
    EXPECT_EQ(read->displays.size(), original->displays.size()) << format;
    EXPECT_EQ(read->monitorFrames.size(), original->monitorFrames.size()) << format;
    EXPECT_EQ(read->durationUs, original->durationUs) << format;
    fs::remove(converted);
  }
  const fs::path text = TempFile("text");
  std::ofstream(text) << "time;capacitance\n0;1\n";
  EXPECT_FALSE(sim::TRecordedController::Load(text.string(), error));
  EXPECT_NE(error.find("neither a pcapng nor a pcap file"), std::string::npos) << error;
  fs::remove(text);
  fs::remove(session.file);
}

// dumpcap capturing on loopback, started and stopped around a session. It
// writes to a pipe, which it flushes after every packet (a file it only
// writes in large pieces), and the test keeps what it has written so far.
class TDumpcap {
 public:
  explicit TDumpcap(const std::string& filter) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::close(out[0]);
      ::close(err[0]);
      ::execlp("dumpcap", "dumpcap", "-q", "-i", "lo", "-f", filter.c_str(), "-w", "-",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    reader_ = std::thread([this, fd = out[0]] {
      char buf[65536];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mutex_);
        bytes_.insert(bytes_.end(), buf, buf + n);
      }
      ::close(fd);
    });
    // Standard error is read to the end too: it says "Capturing on" once the
    // interface is open, and more later that must not meet a closed pipe.
    errReader_ = std::thread([this, fd = err[0]] {
      char buf[256];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mutex_);
        said_.append(buf, static_cast<std::size_t>(n));
        saidMore_.notify_all();
      }
      ::close(fd);
      std::lock_guard lock(mutex_);
      errEnded_ = true;
      saidMore_.notify_all();
    });
    std::unique_lock lock(mutex_);
    saidMore_.wait(lock, [&] { return errEnded_ || said_.find("Capturing on") != std::string::npos; });
    capturing_ = said_.find("Capturing on") != std::string::npos;
  }
  ~TDumpcap() { Stop(); }
  bool Capturing() const { return capturing_; }
  std::string Said() const {
    std::lock_guard lock(mutex_);
    return said_;
  }
  std::vector<std::uint8_t> Bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  // Ends the capture and waits until everything it wrote has been read.
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    if (errReader_.joinable()) errReader_.join();
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool capturing_ = false;
  std::thread reader_, errReader_;
  mutable std::mutex mutex_;
  std::condition_variable saidMore_;
  std::vector<std::uint8_t> bytes_;
  std::string said_;
  bool errEnded_ = false;
};

// A capture that dumpcap made of the link (nanosecond times, Ethernet
// frames) replays at the pace it was recorded.
TEST(RecordingFiles, DumpcapCaptureReplaysAtTheRecordedPace) {
  if (RunCommand("dumpcap --version").status != 0) GTEST_SKIP() << "dumpcap is not installed";
  sim::THaldenSimOptions options;
  options.port = 0;
  options.speedMmPerS = 20.0;
  sim::THaldenSim controller(options);
  const fs::path file = TempFile("dumpcap");
  const auto began = std::chrono::steady_clock::now();
  TDumpcap capture("tcp port " + std::to_string(controller.Port()));
  ASSERT_TRUE(capture.Capturing()) << capture.Said();
  {
    THaldenDrv driver(LinkOnlyDriverConfig("127.0.0.1", controller.Port()));
    ASSERT_TRUE(WaitUntil([&] { return driver.IsConnected(); }));
    for (const double target : {3.0, 1.0}) {
      ASSERT_TRUE(driver.MoveTo(target));
      const int um = static_cast<int>(target * 1000);
      ASSERT_TRUE(WaitUntil([&] { return driver.GetRegs(HeightRegister) == um; }));
    }
    // Wait until the end of the move is in the capture.
    ASSERT_TRUE(WaitUntil([&] {
      std::string ignored;
      const auto partial = sim::TRecordedController::FromBytes(capture.Bytes(), "dumpcap", ignored);
      if (!partial) return false;
      const auto heights = RecordedHeights(*partial);
      return std::find(heights.begin(), heights.end(), 3000) != heights.end() && !heights.empty() &&
             heights.back() == 1000;
    }));
  }
  EXPECT_EQ(capture.Stop(), 0);
  const auto wallUs =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count();
  const std::vector<std::uint8_t> captured = capture.Bytes();
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(captured.data()), static_cast<std::streamsize>(captured.size()));
  const TRun info = RunCommand("capinfos -t -a " + file.string());
  if (info.status == 0) {
    EXPECT_NE(info.out.find("pcapng"), std::string::npos) << info.out;
  }

  std::string error;
  auto recording = sim::TRecordedController::Load(file.string(), error);
  ASSERT_TRUE(recording) << error;
  EXPECT_GT(recording->durationUs, 0);
  EXPECT_LE(recording->durationUs, wallUs) << "the capture lasted no longer than the test";
  const std::vector<std::int32_t> recorded = RecordedHeights(*recording);
  ASSERT_FALSE(recorded.empty());
  sim::THaldenReplay replay(std::move(*recording), {"127.0.0.1", 0, false, {}});
  THaldenDrv driver(VisionConfig(replay.Port()));
  ASSERT_TRUE(driver.VisionStatus().has_value());
  const std::vector<std::int32_t> served =
      HeightsUntil(driver.VisionStatus()->port, driver.Config().visionCheckNum, 1000);
  ASSERT_FALSE(served.empty());
  EXPECT_EQ(served.back(), 1000) << "the replay reaches the recorded end of the move";
  EXPECT_TRUE(std::any_of(served.begin(), served.end(), [](std::int32_t um) { return um > 1000; }))
      << "by way of the way down from the first target";
  fs::remove(file);
}

// ---- the dissector on traffic that is not clean ----

// A capture of one connection written segment by segment, each direction
// with its own sequence numbers.
class TCraftedCapture {
 public:
  TCraftedCapture(std::uint16_t serverPort, std::uint16_t clientPort, std::string_view interfaceName = {})
      : serverPort_(serverPort), clientPort_(clientPort) {
    pcapng::AppendFileHeader(file_, "test", interfaceName);
  }
  void Connect() {
    using namespace pcapng::tcp;
    Add(false, {}, Syn);
    Add(true, {}, Syn | Ack);
    Add(false, {}, Ack);
  }
  void Add(bool fromServer, std::span<const std::uint8_t> payload,
           std::uint8_t flags = pcapng::tcp::Psh | pcapng::tcp::Ack) {
    std::uint32_t& seq = fromServer ? serverSeq_ : clientSeq_;
    const std::uint32_t ack = fromServer ? clientSeq_ : serverSeq_;
    const pcapng::TSegment seg =
        fromServer ? pcapng::TSegment{0x7F000001, 0x7F000001, serverPort_, clientPort_, seq, ack, flags}
                   : pcapng::TSegment{0x7F000001, 0x7F000001, clientPort_, serverPort_, seq, ack, flags};
    std::vector<std::uint8_t> packet;
    pcapng::AppendIPv4Tcp(packet, seg, ipId_++, payload);
    time_ += std::chrono::milliseconds(1);
    pcapng::AppendPacket(file_, time_, packet);
    seq += static_cast<std::uint32_t>(payload.size()) + ((flags & (pcapng::tcp::Syn | pcapng::tcp::Fin)) ? 1 : 0);
  }
  void Add(bool fromServer, const std::string& text) {
    Add(fromServer, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  TRecordedSession Save(const std::string& name) const {
    TRecordedSession session;
    session.file = TempFile(name);
    std::ofstream(session.file, std::ios::binary)
        .write(reinterpret_cast<const char*>(file_.data()), static_cast<std::streamsize>(file_.size()));
    session.controllerPort = serverPort_;
    return session;
  }

 private:
  std::uint16_t serverPort_, clientPort_;
  std::uint32_t serverSeq_ = 5000, clientSeq_ = 1000;
  std::uint16_t ipId_ = 1;
  std::chrono::system_clock::time_point time_ = std::chrono::system_clock::now();
  std::vector<std::uint8_t> file_;
};

// A register reply as the controller sends it: height and one more register.
std::vector<std::uint8_t> RegisterReply(std::uint16_t packNum, std::int32_t heightUm) {
  std::vector<std::uint8_t> p(24, 0);
  WriteU16(p.data(), 24);
  WriteU16(p.data() + 2, packNum);
  p[4] = kind::Query;
  p[5] = 1;
  WriteU32(p.data() + 8, HeightRegister);
  WriteU32(p.data() + 12, static_cast<std::uint32_t>(heightUm));
  WriteU32(p.data() + 16, 2);
  WriteU32(p.data() + 20, 7);
  return p;
}

std::size_t CountOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Garbage on the line, a length that promises 64 KiB, and a reply the close
// cut short: every reply after the garbage is read, the garbage and the
// cut reply are marked, and each packet is named in the columns.
TEST(RecordingDissector, FindsItsWayBackAfterGarbage) {
  if (RunCommand("tshark --version").status != 0) GTEST_SKIP() << "tshark is not installed";
  TCraftedCapture capture(10070, 61000);
  auto add = [&](std::vector<std::uint8_t> bytes) { capture.Add(true, bytes); };
  add(RegisterReply(1, 100));
  // Garbage alone; its last 7 bytes could still start a header, so they are
  // judged with the next segment.
  add({0x13, 0x99, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07});
  std::vector<std::uint8_t> mixed = {0xFF, 0xFF, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0xAA};
  for (std::uint16_t n = 2; n <= 4; ++n) {
    const auto reply = RegisterReply(n, 100 * n);
    mixed.insert(mixed.end(), reply.begin(), reply.end());
  }
  add(mixed);  // a huge length, then three replies in the same segment
  auto split = RegisterReply(5, 500);
  add({split.begin(), split.begin() + 10});  // a reply in two segments
  add({split.begin() + 10, split.end()});
  auto cut = RegisterReply(6, 600);
  add({cut.begin(), cut.begin() + 12});  // never finished
  capture.Add(true, std::span<const std::uint8_t>{}, pcapng::tcp::Fin | pcapng::tcp::Ack);
  const TRecordedSession session = capture.Save("garbage");

  const auto heights = Lines(Tshark(session, "-Y halden.register.value -T fields -e halden.register.value"));
  std::string all;
  for (const auto& line : heights) all += line + ";";
  EXPECT_EQ(all, "100,7;200,7,300,7,400,7;500,7;");
  const auto garbage = Lines(Tshark(session, "-Y halden.skipped -T fields -e frame.number -e halden.skipped"));
  EXPECT_EQ(garbage, (std::vector<std::string>{"2\t1399", "3\t01020304050607ffff000001010000aa"}));
  const auto cutShort =
      Lines(Tshark(session, "-Y \"_ws.expert.message contains \\\"cut short\\\"\" -T fields -e frame.number"));
  EXPECT_EQ(cutShort, (std::vector<std::string>{"7"})) << "at the close, after the reply's start in frame 6";
  // Every packet that carries data shows the protocol and what it holds; a
  // packet's first piece keeps Wireshark's own TCP name beside ours.
  const auto columns = Lines(Tshark(session, "-Y \"tcp.len > 0\" -T fields -e _ws.col.Protocol -e _ws.col.Info"));
  EXPECT_EQ(columns.size(), 6u);
  for (const auto& line : columns)
    EXPECT_TRUE(line.rfind("Halden\tHalden: ", 0) == 0 || line.rfind("TCP\tHalden: start of a packet", 0) == 0)
        << line;
  fs::remove(session.file);
}

// A recording of a controller that sends garbage after every 50th reply:
// the dissector reads every register reply the program took.
TEST(RecordingDissector, ReadsEveryReplyTheProgramTookDespiteGarbage) {
  if (RunCommand("tshark --version").status != 0) GTEST_SKIP() << "tshark is not installed";
  sim::THaldenSimOptions options;
  options.port = 0;
  options.garbageEveryReplies = 50;
  auto controller = std::make_unique<sim::THaldenSim>(options);
  const TRecordedSession session = [&] {
    TRecordedSession s;
    s.file = TempFile("garbage-every");
    s.controllerPort = controller->Port();
    return s;
  }();
  auto recorder = std::make_shared<THaldRecorder>(session.file.string());
  THaldenDrv driver(LinkOnlyDriverConfig("127.0.0.1", controller->Port()));
  driver.TrafficTap().Attach(recorder);
  ASSERT_TRUE(WaitUntil([&] { return driver.RegistersUpdateCount() > 400; }));
  // Hung, the controller answers nothing more: what it answered until now is
  // every register reply the recording can hold.
  controller->SetHung(true);
  const std::uint64_t sent = controller->Stats().registerQueries;
  controller.reset();
  // Both channels closed: the polling thread has filed every reply it read
  // before it saw the close.
  ASSERT_TRUE(WaitUntil([&] { return !driver.IsConnected() && !driver.IsPollingConnected(); }));
  driver.TrafficTap().Attach(nullptr);
  const std::uint64_t taken = driver.RegistersUpdateCount();
  recorder->Flush();
  std::size_t decoded = 0;
  for (const auto& line : Lines(Tshark(session, "-Y halden.register.value -T fields -e halden.packnum")))
    decoded += 1 + CountOf(line, ",");
  // The program throws away what arrives with garbage; a reply that came in
  // the same piece is still on the wire, and the dissector shows it too. It
  // never shows more than the controller sent: garbage is never a reply.
  const auto garbage = Lines(Tshark(session, "-Y halden.skipped -T fields -e frame.number"));
  EXPECT_GE(garbage.size(), taken / 50 - 1);
  EXPECT_GE(decoded, taken);
  EXPECT_LE(decoded, sent);
  // Only the garbage is marked.
  EXPECT_EQ(Lines(Tshark(session, "-Y _ws.malformed -T fields -e frame.number")), garbage);
  EXPECT_EQ(Tshark(session, "-Y \"_ws.expert.severity >= 0x00800000\" -T fields -e frame.number"), "");
  if (!std::getenv("HALDEN_KEEP_RECORDING")) fs::remove(session.file);
}

// A recording's connections are the controller's whatever ports their ends
// have, even one that another protocol's dissector owns (the program's own
// end has an ephemeral port, which can be any of them). A capture from
// elsewhere is found by its bytes where no other dissector owns a port, and
// by Decode As where one does.
TEST(RecordingDissector, FindsTheControllerWhateverPortsTheEndsHave) {
  if (RunCommand("tshark --version").status != 0) GTEST_SKIP() << "tshark is not installed";
  struct TCase {
    std::uint16_t controller, client;
    bool otherProtocolsPort;  // 44818: EtherNet/IP, 48898: ADS, 34980: EtherCAT
  };
  const std::uint8_t version[16] = {16, 0, 0, 0, 1, 1, 0, 0, 2, 2, 0, 0, 0x25, 0x4f, 0, 0};
  for (const TCase c : {TCase{61000, 44818, true}, TCase{44818, 61000, true}, TCase{48898, 34980, true},
                        TCase{61000, 61001, false}}) {
    for (const bool recording : {true, false}) {
      TCraftedCapture capture(c.controller, c.client, recording ? kRecordingInterfaceName : "");
      capture.Connect();
      capture.Add(true, version);
      capture.Add(false, MakeKeyCmd(31, 1).view());
      capture.Add(true, RegisterReply(1, 1500));
      TRecordedSession session = capture.Save("ports");
      const std::string what = std::string(recording ? "a recording" : "a foreign capture") + ", controller port " +
                               std::to_string(c.controller) + ", client port " + std::to_string(c.client);
      const std::string decoded = "1500,7\n";
      const std::string fields = "-Y halden.register.value -T fields -e halden.register.value";
      if (recording || !c.otherProtocolsPort) {
        EXPECT_EQ(Tshark(session, fields, TPortGiven::No), decoded) << what;
      }
      EXPECT_EQ(Tshark(session, fields, TPortGiven::Yes), decoded) << what << ", decoded as";
      fs::remove(session.file);
    }
  }
}

// Requests with text beyond ASCII, and one with a NUL byte, in one stream:
// each is cut at its own terminator, counted in bytes.
TEST(RecordingDissector, VisionRequestsAreCutInBytesWhateverTheText) {
  if (RunCommand("tshark --version").status != 0) GTEST_SKIP() << "tshark is not installed";
  const std::vector<std::string> requests = {
      "{\"CheckoutNum\":7,\"CMDID\":2,\"Tag\":\"\xE7\x9B\xB8\xE6\x9C\xBA" "1\"}",  // 相机1
      std::string("{\"CheckoutNum\":7,\"CMDID\":1,\"Tag\":\"a\0b\"}", 36),
      "{\"CheckoutNum\":7,\"CMDID\":2}",
  };
  TCraftedCapture capture(60001, 61000);
  std::string stream;
  for (const auto& r : requests) stream += r + "#Height";
  capture.Add(false, stream.substr(0, 20));  // cut inside the first one's tag
  capture.Add(false, stream.substr(20));
  TRecordedSession session = capture.Save("vision-text");
  session.controllerPort = 10070;  // the vision port keeps its own dissector
  const auto lines = Lines(Tshark(session, "-Y halden_vision.request -T fields -e halden_vision.cmdid"));
  EXPECT_EQ(lines, (std::vector<std::string>{"2,1,2"}));
  const auto texts = Tshark(session, "-Y halden_vision.request -T fields -E aggregator=\\| -e halden_vision.request");
  // The NUL byte ends the shown text of its request, not the request.
  EXPECT_EQ(texts, requests[0] + "|" + requests[1].substr(0, requests[1].find('\0')) + "|" + requests[2] + "\n");
  fs::remove(session.file);
}

// CRC-32 as zlib computes it.
std::uint32_t Crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (const std::uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0u);
  }
  return ~crc;
}

// A recording of a controller on a port of its own is decoded without
// being told the port, with the registers, keys and display image named.
TEST(RecordingDissector, FindsTheControllerOnAnyPortAndNamesWhatItSees) {
  if (RunCommand("tshark --version").status != 0) GTEST_SKIP() << "tshark is not installed";
  const TRecordedSession session = RecordSession("any-port");
  ASSERT_NE(session.controllerPort, 10070);
  std::string error;
  const auto recording = sim::TRecordedController::Load(session.file.string(), error);
  ASSERT_TRUE(recording) << error;
  std::size_t replies = 0;
  for (const auto& line : Lines(Tshark(session, "-Y halden.register.value -T fields -e halden.packnum", TPortGiven::No)))
    replies += 1 + CountOf(line, ",");
  EXPECT_EQ(replies, recording->registers.size());
  EXPECT_EQ(Lines(Tshark(session, "-Y \"halden.direction == \\\"program to controller\\\" && halden.register.value\" -T fields -e frame.number", TPortGiven::No)).size(), 0u)
      << "replies are told from commands";
  const std::string tree = Tshark(session, "-Y halden.register.name -V", TPortGiven::No);
  EXPECT_NE(tree.find("Register 1 (Z height) = 1000 µm"), std::string::npos);
  const auto& image = session.display;
  char expected[64];
  std::snprintf(expected, sizeof expected, "Display image (%zu bytes, CRC-32 0x%08x)", image.size() - LcdPixelOffset,
                Crc32(std::span(image).subspan(LcdPixelOffset)));
  EXPECT_EQ(Lines(Tshark(session, "-Y halden.display.crc32 -T fields -e halden.message", TPortGiven::No)),
            std::vector<std::string>{expected});

  TCraftedCapture keys(10070, 61000);
  const auto press = MakeKeyCmd(31, 1), release = MakeKeyCmd(31, 0), unknown = MakeKeyCmd(99, 1);
  for (const auto* packet : {&press, &release, &unknown}) keys.Add(false, packet->view());
  const TRecordedSession keySession = keys.Save("keys");
  EXPECT_EQ(Lines(Tshark(keySession, "-T fields -e halden.message")),
            (std::vector<std::string>{"Key: Enter (确定), press", "Key: Enter (确定), release", "Key: key 99, press"}));
  fs::remove(keySession.file);
  if (!::testing::Test::HasFailure() && !std::getenv("HALDEN_KEEP_RECORDING")) fs::remove(session.file);
}

}  // namespace
}  // namespace halden
