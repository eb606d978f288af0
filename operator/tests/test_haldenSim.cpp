// The simulated controller: its display text, its axis and calibration, and
// the halden-sim program answering on a port it picked itself.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <limits>
#include <string>

#include "LcdCanvas.h"
#include "THaldSimModel.h"
#include "THaldenSim.h"
#include "THaldenSimProcess.h"
#include "link_test_support.h"
#include "zqSocket.h"

namespace halden::sim {
namespace {

using namespace std::chrono_literals;

TEST(LcdCanvas, TextReadsBackFromTheDisplayBytesAlsoWhenInverted) {
  TLcdCanvas lcd;
  lcd.Text(1, 0, "Z    12.345 mm");
  lcd.Text(0, 0, "MENU > [F1]");
  lcd.InvertRow(0);
  // Starting at column 30 leaves room for two characters in the row, so "CL" is kept and the rest
  // must not run over into other display bytes.
  lcd.Text(7, 30, "CLIPPED");
  EXPECT_EQ(ReadTextRow(lcd.Bytes().data(), 1), "Z    12.345 MM");
  EXPECT_EQ(ReadTextRow(lcd.Bytes().data(), 0), "MENU > [F1]");
  EXPECT_EQ(ReadTextRow(lcd.Bytes().data(), 7), std::string(30, ' ') + "CL");
  // Row 1 lies in page 0's neighbour: bit k of byte 192*p + c is row 8p + k.
  const TGlyph z = GlyphOf('Z');
  // Page 1 covers pixel rows 8 to 15, so bit 0 of a glyph column is expected at y = 8 and bit 7 at
  // y = 15.
  for (int x = 0; x < kGlyphWidth; ++x)
    for (int bit = 0; bit < 8; ++bit)
      EXPECT_EQ(lcd.Pixel(x, 8 + bit), ((z[static_cast<std::size_t>(x)] >> bit) & 1) != 0);
}

TEST(THaldSimModel, AxisMovesTowardItsTargetAtFiniteSpeed) {
  THaldSimModel model(10.0, 1);  // 10 um per ms
  model.MoveTo(5000, 1000);
  // The move starts at 1000 ms and covers 5000 um at 10 um per ms, so it ends at 1500. At 1200 it
  // has done 200 * 10 = 2000 um, and after 1500 it stays put.
  const std::pair<std::int64_t, double> cases[] = {{0, 0.0}, {1000, 0.0}, {1200, 2000.0}, {1500, 5000.0}, {9000, 5000.0}};
  for (const auto& [t, z] : cases) EXPECT_DOUBLE_EQ(model.ZUm(t), z) << t;
  EXPECT_TRUE(model.Moving(1200));
  EXPECT_FALSE(model.Moving(1500));
  model.MoveTo(-1000, 2000);  // from 5000 down
  EXPECT_DOUBLE_EQ(model.ZUm(2100), 4000.0);
  // Register 1 gives the height at the time asked for, register 2 the target. After 100 ms
  // downwards the height is 5000 - 1000 = 4000, while the target already reads -1000.
  EXPECT_EQ(model.Register(1, 2100), 4000);
  EXPECT_EQ(model.Register(2, 2100), -1000);
  EXPECT_EQ(model.Register(1, 99999), -1000);
}

TEST(THaldSimModel, CalibrationFallsOverTwentyMillimetresThenEnds) {
  const THaldSimModel model(10.0, 1);
  // Capacitance must fall and position must rise strictly from point to point, so no two
  // calibrated points share a value. ASSERT stops at the first bad pair.
  for (int i = 1; i < THaldSimModel::kCalibratedPoints; ++i) {
    ASSERT_LT(model.CapTable()[static_cast<std::size_t>(i)], model.CapTable()[static_cast<std::size_t>(i - 1)]);
    ASSERT_GT(model.PosTable()[static_cast<std::size_t>(i)], model.PosTable()[static_cast<std::size_t>(i - 1)]);
  }
  EXPECT_EQ(model.PosTable()[THaldSimModel::kCalibratedPoints - 1], 20000);
  // Entries behind the last calibrated point are zero in both tables, which marks where the curve
  // ends.
  for (std::size_t i = THaldSimModel::kCalibratedPoints; i < CaliTableEntries; ++i) {
    ASSERT_EQ(model.CapTable()[i], 0);
    ASSERT_EQ(model.PosTable()[i], 0);
  }
  EXPECT_GT(model.CapRange(), 0);
}

TEST(THaldSimModel, KeypadEntryMovesTheAxisAndTheDisplayFollows) {
  THaldSimModel model(10.0, 1);
  // Sends the press and the release both at time 0, so the axis does not move between key strokes.
  auto press = [&](int code) {
    model.Key(code, 1, 0);
    model.Key(code, 0, 0);
  };
  auto row = [&](int r, std::int64_t now) { return ReadTextRow(model.RenderLcd(now).data(), r); };
  EXPECT_EQ(row(4, 0), "> MOVE TO POSITION");
  press(key::Enter);
  // The entry grows to "12.5", ignores the second dot, becomes "12.57" and loses the 7 again. The
  // underscore in the expected row is the entry cursor.
  for (int k : {key::Num1, key::Num2, key::Dot, key::Num5, key::Dot, key::Num7, key::Backspace}) press(k);
  EXPECT_EQ(row(5, 0), "  12.5_") << "a second dot is refused, backspace removes the 7";
  press(key::Enter);
  EXPECT_EQ(model.TargetUm(), 12500);
  EXPECT_EQ(row(2, 0), "SET     12.500 MM");
  // After 500 ms at 10 um per ms the axis is at 5.000 mm of 12.500.
  EXPECT_EQ(row(1, 500), "Z        5.000 MM >");
  EXPECT_EQ(row(3, 500), "KEY  ENTER UP");
  // Rendering at 500 ms did not advance the model: the stop key arrives with time 0, when the axis
  // was still at 0, so that becomes the target.
  press(key::Stop);
  EXPECT_EQ(model.TargetUm(), 0) << "stop holds the axis where it is (at time 0)";
}

TEST(THaldSimModel, JogStopsAtTheEndsOfTheRangeInsteadOfWrapping) {
  THaldSimModel model(10.0, 1);
  auto press = [&](int code) {
    model.Key(code, 1, 0);
    model.Key(code, 0, 0);
  };
  press(key::Down);  // menu: to JOG Z AXIS
  press(key::Enter);
  const std::int32_t top = std::numeric_limits<std::int32_t>::max();
  const std::int32_t bottom = std::numeric_limits<std::int32_t>::min();
  // One jog step is 1000 um, but only 10 um are left below the largest 32-bit value. A plain
  // addition would overflow, so the target has to end exactly at the limit.
  model.MoveTo(top - 10, 0);
  press(key::Up);
  EXPECT_EQ(model.TargetUm(), top);
  model.MoveTo(bottom + 10, 0);
  press(key::Down);
  EXPECT_EQ(model.TargetUm(), bottom);
  press(key::Up);
  EXPECT_EQ(model.TargetUm(), bottom + 1000) << "still on the jog screen, still stepping 1 mm";
}

TEST(HaldenSimProgram, AnswersOnThePortItPrintsAndStopsCleanly) {
  THaldenSimProcess sim(HALDEN_SIM_EXE, {"--listen", "127.0.0.1", "--port", "0", "--version-period", "0"});
  const std::uint16_t port = sim.Port();
  ASSERT_GT(port, 0) << "the first line should be the port";

  TZqTcpClient client;
  client.SetRemoteHost("127.0.0.1");
  client.SetRemotePort(port);
  ASSERT_TRUE(client.ConnectTimeout(100));
  // Garbage first: the simulator drops it and keeps answering. What it
  // reads together with the garbage goes too, so the query goes again
  // until one is answered.
  const std::uint8_t junk[] = {0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7};
  client.SendBuf(junk, sizeof junk);
  const TPacket query = MakeQueryCapSelf();
  std::array<std::uint8_t, 16> reply{};
  int looks = 0;
  ASSERT_TRUE(test::WaitUntil([&] {
    std::size_t got = 0;
    if (client.Peek(reply.data(), 16, got) == TReadResult::Data && got == 16) return true;
    if (looks++ % 25 == 0) {
      EXPECT_EQ(client.SendBuf(query.bytes.data(), static_cast<int>(query.size)), 16);
    }
    return false;
  }));
  EXPECT_EQ(ReadU16(reply.data()), 16);
  EXPECT_EQ(reply[6], 3);
  EXPECT_EQ(ReadI32(reply.data() + 8), THaldSimModel::kCapSelf);
  EXPECT_EQ(sim.Stop(), 0);
}

TEST(HaldenSimProgram, RefusesUnknownOptionsAndBadValues) {
  // 70000 does not fit a 16-bit port. In each case the program must exit with status 2 without
  // printing a port, which Port() shows as 0.
  for (const auto& args : {std::vector<std::string>{"--bogus"}, {"--port", "70000"}, {"--split", "x"}}) {
    THaldenSimProcess sim(HALDEN_SIM_EXE, args);
    EXPECT_EQ(sim.Port(), 0) << args[0];
    EXPECT_EQ(sim.Wait(), 2) << args[0];
  }
}

// Sends a display query every few milliseconds; true when a reply came
// within the period.
bool AnswersWithin(TZqTcpClient& client, std::chrono::milliseconds period) {
  const TPacket query = MakeQueryCapSelf();
  std::array<std::uint8_t, 16> reply{};
  return test::WaitUntil(
      [&] {
        client.SendBuf(query.bytes.data(), static_cast<int>(query.size));
        if (!client.SelectForRead(5)) return false;
        std::size_t got = 0;
        return client.Receive(reply.data(), reply.size(), got) == TReadResult::Data;
      },
      period);
}

// The hang is a time after the start, so this test waits for that time:
// it is the fault under test. The silence is then judged over 100 times
// the few milliseconds the simulator takes to answer.
TEST(HaldenSimProgram, HangAfterKeepsTheConnectionButAnswersNothing) {
  const auto hangAfter = 2000ms;
  THaldenSimProcess sim(HALDEN_SIM_EXE, {"--port", "0", "--version-period", "0", "--hang-after",
                                         std::to_string(hangAfter.count())});
  ASSERT_GT(sim.Port(), 0);
  const auto started = std::chrono::steady_clock::now();  // after the simulator's own start: it printed its port
  TZqTcpClient client;
  client.SetRemoteHost("127.0.0.1");
  client.SetRemotePort(sim.Port());
  ASSERT_TRUE(client.ConnectTimeout(100));
  EXPECT_TRUE(AnswersWithin(client, 500ms)) << "answers before the hang";
  const auto hung = started + hangAfter;
  ASSERT_TRUE(test::WaitUntil([&] { return std::chrono::steady_clock::now() >= hung; }, hangAfter));
  // Replies to queries sent before the hang are in by now: they go first.
  std::array<std::uint8_t, 64> early{};
  for (std::size_t got = 0;
       client.SelectForRead(0) && client.Receive(early.data(), early.size(), got) == TReadResult::Data;) {
  }
  EXPECT_FALSE(AnswersWithin(client, 500ms)) << "answers nothing once hung";
  EXPECT_TRUE(client.Connected()) << "and keeps the connection open";
  EXPECT_EQ(sim.Stop(), 0) << "a hung simulator still stops on request";
}

// Not on Windows: it needs a program that starts and stays silent, and
// Windows (or Wine) has no /bin/sleep.
#ifndef _WIN32
TEST(HaldenSimProgram, StartWithoutAFirstLineGivesUpInTime) {
  const auto t0 = std::chrono::steady_clock::now();
  THaldenSimProcess silent("/bin/sleep", {"30"}, 300ms);
  EXPECT_EQ(silent.Port(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}
#endif

TEST(THaldenSim, DropsAClientThatNeverReads) {
  THaldenSimOptions options;
  options.port = 0;
  options.versionReportPeriodMs = 0;
  options.maxUnreadBytes = 64 * 1024;
  THaldenSim sim(options);
  TZqTcpClient client;
  client.SetRemoteHost("127.0.0.1");
  client.SetRemotePort(sim.Port());
  ASSERT_TRUE(client.ConnectTimeout(100));
  const TPacket query = MakeQueryLcd();  // 20 bytes asking for 1552
  EXPECT_TRUE(test::WaitUntil([&] {
    // Nothing is ever read here. One batch of 100 queries is 2000 bytes but asks for 155200, so
    // the replies soon fill the socket buffers and then pass the 64 KiB limit.
    for (int i = 0; i < 100 && client.Connected(); ++i) client.SendBuf(query.bytes.data(), static_cast<int>(query.size));
    return sim.Stats().droppedSlowReaders == 1;
  })) << "the simulator should close a connection that leaves megabytes unread";
  EXPECT_TRUE(sim.WaitUntil([](const THaldenSim& s) { return s.OpenConnections() == 0; }, 5s));
}

TEST(THaldenSim, ClosesAConnectionAfterTheConfiguredNumberOfReplies) {
  THaldenSimOptions options;
  options.port = 0;
  options.versionReportPeriodMs = 0;
  options.closeAfterReplies = 1;
  THaldenSim sim(options);
  TZqTcpClient client;
  client.SetRemoteHost("127.0.0.1");
  client.SetRemotePort(sim.Port());
  ASSERT_TRUE(client.ConnectTimeout(100));
  const TPacket query = MakeQueryLcd();
  client.SendBuf(query.bytes.data(), static_cast<int>(query.size));
  std::array<std::uint8_t, LcdFrameSize + 1> buf{};
  std::size_t total = 0;
  ASSERT_TRUE(test::WaitUntil([&] {
    if (!client.SelectForRead(10)) return false;
    std::size_t got = 0;
    const TReadResult result = client.Receive(buf.data() + total, buf.size() - total, got);
    total += got;
    return result == TReadResult::EndOfStream;
  }));
  EXPECT_EQ(total, LcdFrameSize) << "one whole reply, then the close";
}

}  // namespace
}  // namespace halden::sim
