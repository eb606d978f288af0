// Recording the controller link into a pcapng file, replaying it with the
// simulator, and reading it with tshark and the Lua dissector. Everything
// runs on loopback: the driver, halden-sim in-process, the replay, and the
// vision port of a second driver that is connected to the replay.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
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
    for (const auto& [specifier, value] : sim::TRecordedController::RegisterPairs(reply))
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
  EXPECT_TRUE(WaitUntil([&] { return driver.IsConnected(); }));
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
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a little quiet polling at the end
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
  const auto recordedFrames = recording->monitorFrames;
  const auto recordedDisplay = recording->displays.back().bytes;
  EXPECT_EQ(recordedDisplay, session.display);

  sim::THaldenReplay replay(std::move(*recording), {"127.0.0.1", 0, false});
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
                          [&](const auto& r) { return r.bytes == got; }));
  EXPECT_TRUE(WaitUntil([&] { return replay.Stats().monitorFramesSent >= recordedFrames.size(); }));
  // Without looping the frames end with the recording's.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(replay.Stats().monitorFramesSent, recordedFrames.size());
  fs::remove(session.file);
}

// Looped, the monitor frames start over after the last one.
TEST(Recording, LoopedReplayStartsTheFramesOver) {
  const TRecordedSession session = RecordSession("loop");
  std::string error;
  auto recording = sim::TRecordedController::Load(session.file.string(), error);
  ASSERT_TRUE(recording) << error;
  const std::size_t frames = recording->monitorFrames.size();
  sim::THaldenReplay replay(std::move(*recording), {"127.0.0.1", 0, true});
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
  EXPECT_EQ(ReadI32(recording->capSelf.front().bytes.data() + 8), driver.CapSelf());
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

TEST(Recording, AFileThatCannotBeCreatedIsRefusedAtOnce) {
  try {
    THaldRecorder recorder("/nonexistent-dir/x.pcapng");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent-dir/x.pcapng"), std::string::npos);
  }
}

// ---- tshark with the dissector ----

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

std::string Tshark(const TRecordedSession& s, const std::string& args) {
  const TRun run =
      RunCommand("tshark -n -o tcp.desegment_tcp_streams:TRUE -X lua_script:" HALDEN_DISSECTOR " -r " +
                 s.file.string() + " -d tcp.port==" + std::to_string(s.controllerPort) + ",halden " + args);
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
  for (const auto& [specifier, value] : sim::TRecordedController::RegisterPairs(first)) {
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
            "160\t1\t" + std::to_string(ReadU16(first.bytes.data() + 2)) + "\t" + specifiers + "\t" + values);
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

}  // namespace
}  // namespace halden
