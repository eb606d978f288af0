// Control operations against the simulated sensor on a pseudo-terminal:
// frames byte for byte, echo rules, device errors, status decoding, guards,
// messages and closePort results.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "laser_test_support.h"

using sensor_sim::Bytes;
using sensor_sim::MakeFrame;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

constexpr const char* kNotTheAnswer =
    "寻缝器应答与所发指令不符！API: ComWriteAndRead(), Check: reply[2] != command[2] || reply[3] != command[3]";

Bytes Hex(std::initializer_list<unsigned> bytes) { return Bytes(bytes.begin(), bytes.end()); }

// The port is left closed, unlike in the file transfer tests, because several tests need it so. A
// test that wants it open calls OpenPort, openPort or openDeviceLaser itself.
class LaserOperations : public SensorOnSimulator {};

TEST_F(LaserOperations, CommandsGoOutByteForByte) {
  OpenPort();
  ASSERT_TRUE(sensor.resetDevice());
  TDeviceSensorStatus status;
  ASSERT_TRUE(sensor.getDeviceSensorStatus(status));
  // The port is already open under the same name, so this goes straight on to two commands: laser
  // enable, then duty. 0x1234 goes out as 0x12 0x34, and 0x1AB is cut to its low byte 0xAB.
  ASSERT_TRUE(sensor.openDeviceLaser(device.path, 0x1234, 0x1AB));
  ASSERT_TRUE(sensor.setDeviceCameraStatus(true));

  const auto frames = device.Frames();
  // Four calls give five frames, since openDeviceLaser sends two. The assertion also protects the
  // indexing below.
  ASSERT_EQ(frames.size(), 5u);
  // The reset and status frames are written out with their CRC, while the later ones come from
  // MakeFrame. An error shared by MakeFrame and the library would thus still be noticed here.
  EXPECT_EQ(frames[0], Hex({0x10, 0x01, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0xC2, 0x21, 0x10, 0x02}));
  EXPECT_EQ(frames[1], Hex({0x10, 0x01, 0x06, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x9D, 0x10, 0x02}));
  // Laser enable, then duty: byte 6 = low byte of byteArg, 7..8 = wordArg.
  EXPECT_EQ(frames[2], MakeFrame(0x04, 0x00, {0x01, 0x01}));
  EXPECT_EQ(frames[3], MakeFrame(0x04, 0x00, {0x06, 0x00, 0xAB, 0x12, 0x34}));
  EXPECT_EQ(frames[4], MakeFrame(0x05, 0x00, {0x01, 0x01}));
  const auto state = device.State();
  EXPECT_TRUE(state.laserOn);
  EXPECT_TRUE(state.cameraOn);
  EXPECT_EQ(state.dutyWord, 0x1234);
  EXPECT_EQ(state.dutyByte, 0xAB);
  EXPECT_EQ(state.resets, 1);
  EXPECT_TRUE(sensor.isPortOn());
  EXPECT_TRUE(sensor.isLaserOn());
}

TEST_F(LaserOperations, EchoCheckComparesLowNibbleOfCodeAndWholeSubCode) {
  OpenPort();
  // The laser command is code 0x04, sub-code 0x00. 0x84, 0x04 and 0xF4 all end in 4 and pass; 0x85
  // ends in 5 and fails, and 0x84 with sub-code 0x01 fails on the second comparison.
  struct Case {
    unsigned code;
    unsigned subCode;
    bool passes;
  } cases[] = {{0x84, 0x00, true}, {0x04, 0x00, true}, {0xF4, 0x00, true}, {0x84, 0x01, false}, {0x85, 0x00, false}};
  for (const auto& c : cases) {
    messages.Clear();
    device.Script({MakeFrame(static_cast<std::uint8_t>(c.code), static_cast<std::uint8_t>(c.subCode))});
    EXPECT_EQ(sensor.setPwmEnable(true), c.passes) << std::hex << c.code << " " << c.subCode;
    // A reply to another command is a failure with a word, never a result.
    if (c.passes) {
      EXPECT_THAT(messages.Texts(), IsEmpty());
    } else {
      EXPECT_THAT(messages.Texts(), ElementsAre(kNotTheAnswer));
    }
  }
}

TEST_F(LaserOperations, DeviceErrorRepliesFailAndShowKnownCodes) {
  OpenPort();
  // Byte 4 must be zero for byte 5 to be read as an error code. The last case carries the known
  // code 2 but a 1 in byte 4, so it gets no text of its own and ends as a reply that does not
  // match the command.
  struct Case {
    Bytes reply;
    std::vector<std::string> shown;
  } cases[] = {
      {MakeFrame(0x80, 0x00, {0x00, 0x01}), {"接收指令错误"}},
      {MakeFrame(0x80, 0x00, {0x00, 0x02}), {"接收到未知指令"}},
      {MakeFrame(0x80, 0x00, {0x00, 0x03}), {"接收文件错误"}},
      {MakeFrame(0x80, 0x00, {0x00, 0x04}), {"文件类型未知"}},
      // Codes the library has no text for still fail with a word.
      {MakeFrame(0x80, 0x00, {0x00, 0x05}), {kNotTheAnswer}},
      {MakeFrame(0x80, 0x00, {0x01, 0x02}), {kNotTheAnswer}},
  };
  for (const auto& c : cases) {
    messages.Clear();
    device.Script({c.reply});
    EXPECT_FALSE(sensor.resetDevice());
    EXPECT_EQ(messages.Texts(), c.shown);
    for (const auto& m : messages.Messages()) EXPECT_EQ(m.color, 1);
  }
}

TEST_F(LaserOperations, SimulatorRejectsUnknownCommandsAndBadCrc) {
  OpenPort();
  unsigned char unknown[16];
  unsigned char reply[16] = {};
  // The frame is a temporary that lives until the end of this statement, so its bytes have to be
  // copied out in one go.
  std::copy_n(MakeFrame(0x09, 0x00).begin(), 16, unknown);
  EXPECT_FALSE(TSerialComClassProbe::ComWriteAndRead(sensor, unknown, reply, 16, 16));
  EXPECT_THAT(messages.Texts(), ElementsAre("接收到未知指令"));

  messages.Clear();
  unknown[2] = 0x01;  // reset code, but the CRC is now wrong
  // The exchange sends the caller's bytes as they are and does not recompute the CRC; that is why
  // the mismatch reaches the sensor and comes back as its error 1.
  EXPECT_FALSE(TSerialComClassProbe::ComWriteAndRead(sensor, unknown, reply, 16, 16));
  EXPECT_THAT(messages.Texts(), ElementsAre("接收指令错误"));
}

TEST_F(LaserOperations, StatusDecodesSignedTemperatureAndHumidity) {
  OpenPort();
  // Byte 4 is the sensor status, byte 5 the validity, bytes 6 and 7 the temperature, byte 8 the
  // humidity. 0xFF38 is 65336 unsigned, and as a signed 16-bit value 65336 - 65536 = -200; 0x41 is
  // 65.
  device.Script({MakeFrame(0x86, 0x01, {0x01, 0x01, 0xFF, 0x38, 0x41})});
  TDeviceSensorStatus status;
  ASSERT_TRUE(sensor.getDeviceSensorStatus(status));
  EXPECT_TRUE(status.sensorStatus);
  EXPECT_TRUE(status.isDataValid);
  EXPECT_EQ(status.temperature, -200);
  EXPECT_EQ(status.humidity, 65);

  // Invalid data: fails, keeps the old values, takes sensorStatus from byte 4.
  device.Script({MakeFrame(0x86, 0x01, {0x00, 0x00, 0x01, 0x02, 0x03})});
  EXPECT_FALSE(sensor.getDeviceSensorStatus(status));
  EXPECT_FALSE(status.sensorStatus);
  EXPECT_FALSE(status.isDataValid);
  // The invalid reply carried 0x0102 and 3. Finding the earlier readings shows that neither was
  // copied, so a caller may be holding old values and must look at isDataValid.
  EXPECT_EQ(status.temperature, -200);
  EXPECT_EQ(status.humidity, 65);
  EXPECT_THAT(messages.Texts(),
              ElementsAre("传回温湿度数据无效！API: getDeviceSensorStatus, Check: CMD_Get[5] == 0x00"));
}

// A reply with a wrong CRC or a wrong end mark is a failure with its
// message for every command, never a success, and nothing else follows it.
TEST_F(LaserOperations, ADamagedReplyIsAFailureForEveryCommand) {
  // Each command runs against each kind of damage. A new command that exchanges frames belongs in
  // this table, as the check for damaged replies has to hold on its path too.
  const struct {
    const char* name;
    std::function<bool(TSerialComClass&)> call;
  } commands[] = {
      {"reset", [](TSerialComClass& s) { return s.resetDevice(); }},
      {"laser", [](TSerialComClass& s) { return s.setPwmEnable(true); }},
      {"camera", [](TSerialComClass& s) { return s.setDeviceCameraStatus(true); }},
      {"status",
       [](TSerialComClass& s) {
         TDeviceSensorStatus status;
         return s.getDeviceSensorStatus(status);
       }},
      {"file read",
       [](TSerialComClass& s) {
         std::string text;
         return s.getProgramInfo(text);
       }},
      {"file write", [](TSerialComClass& s) { return s.setDeviceInfo("damaged"); }},
      {"update",
       [](TSerialComClass& s) {
         unsigned char image[64] = {1, 2, 3};
         return s.updateDevice(image, sizeof image);
       }},
  };
  const struct {
    const char* name;
    void (*damage)(sensor_sim::Behaviour&);
    const char* message;
  } damages[] = {
      {"crc", [](sensor_sim::Behaviour& b) { b.corruptCrc = true; }, kCrcMessage},
      {"end mark", [](sensor_sim::Behaviour& b) { b.badEndMark = true; }, kMarksMessage},
  };
  for (const auto& damage : damages) {
    for (const auto& command : commands) {
      SCOPED_TRACE(std::string(damage.name) + ", " + command.name);
      sensor_sim::Behaviour behaviour;
      damage.damage(behaviour);
      // A fresh sensor for each pair: the damage is set before the port opens, and no state left
      // by one failed command can influence the next.
      SimulatedSensor damaged(behaviour);
      ASSERT_TRUE(damaged.sensor.openPort(damaged.path));
      messages.Clear();
      EXPECT_FALSE(command.call(damaged.sensor));
      ASSERT_FALSE(messages.Texts().empty());
      // Looks at the first message only, because an operation may add its own after the one from
      // the exchange, as the file read does with its flash message.
      EXPECT_EQ(messages.Texts().front(), damage.message);
      // Matters for the update, where the image must not be sent once the answer to the
      // announcement is damaged. For the other commands it holds anyway.
      EXPECT_EQ(damaged.State().firmwareUpdates, 0) << "no image follows a damaged announcement answer";
    }
  }
}

TEST_F(LaserOperations, GuardsRefuseWithoutTraffic) {
  struct Case {
    std::function<bool(TSerialComClass&)> call;
    const char* message;
  } cases[] = {
      {[](TSerialComClass& s) { return s.setDeviceCameraStatus(true); },
       "串口未打开！API: setDeviceCameraStatus, Check: !isPortOpended"},
      {[](TSerialComClass& s) {
         TDeviceSensorStatus st;
         return s.getDeviceSensorStatus(st);
       },
       "串口未打开！API: getDeviceSensorStatus, Check: !isPortOpended"},
      {[](TSerialComClass& s) { return s.resetDevice(); }, "串口未打开！API: resetDevice, Check: !isPortOpended"},
      {[](TSerialComClass& s) { return s.setDutyCycle(1, 2); },
       "激光器未打开！API: setDutyCycle(), Check: !isLaserOpended"},
  };
  for (const auto& c : cases) {
    messages.Clear();
    // The fixture's sensor has no open port yet. The duty command still complains about the laser
    // and not the port, since that is the guard it applies.
    EXPECT_FALSE(c.call(sensor));
    EXPECT_THAT(messages.Texts(), ElementsAre(c.message));
  }
  // With the port open the laser guard still holds, and the status gate
  // closed by a file write refuses the query.
  OpenPort();
  EXPECT_FALSE(sensor.setDutyCycle(1, 2));
  // Closes the gate directly, without a real write, so the refusal can be tested without any
  // timing.
  TSerialComClassProbe::SetStatusGate(sensor, false);
  TDeviceSensorStatus status;
  EXPECT_FALSE(sensor.getDeviceSensorStatus(status));
  // Exactly two messages are expected, so OpenPort has to leave the capture empty: neither the
  // loop's last message nor the success text of opening may remain.
  EXPECT_THAT(messages.Texts(),
              ElementsAre("激光器未打开！API: setDutyCycle(), Check: !isLaserOpended",
                          "当前正在写入数据，读取温湿度数据失败！API: getDeviceSensorStatus, Check: "
                          "!enableGetDeviceStatus"));
  // Counts from the start of the test, so it also shows that opening the port sends nothing to the
  // sensor.
  EXPECT_EQ(device.BytesReceived(), 0u);
}

TEST_F(LaserOperations, OpenPortRules) {
  // Empty name: both messages after the port layer's own.
  EXPECT_FALSE(sensor.openPort(""));
  EXPECT_THAT(messages.Texts(), ElementsAre("当前不存在该串口！API: isExistPort, Check: CurPortInfo[i] == PortInfo",
                                            "不存在此串口: ", "当前串口名为空"));
  messages.Clear();
  ASSERT_TRUE(sensor.openPort(device.path));
  ASSERT_EQ(messages.Messages().size(), 1u);
  EXPECT_EQ(messages.Texts()[0], "打开" + device.path + "成功！");
  // Success is shown in the default colour, while failures carry colour 1, as the device error
  // test checks.
  EXPECT_EQ(messages.Messages()[0].color, vexo::G_appshowMsg_defaultColor);

  // The same port again: nothing to do.
  messages.Clear();
  EXPECT_TRUE(sensor.openPort(device.path));
  EXPECT_THAT(messages.Texts(), IsEmpty());
  // A second name while open: refused with a word, the first port stays in use.
  EXPECT_FALSE(sensor.openPort("/dev/no-such-port"));
  EXPECT_THAT(messages.Texts(),
              ElementsAre("已打开另一个串口，请先关闭！API: openPort, Check: isPortOpended && aPortName != " +
                          device.path));
  EXPECT_EQ(sensor.getPortOpenFailure(), TPortOpenFailure::anotherPortOpen);
  // The failure text names the port that is in use, not the one that was refused, so a host can
  // tell the operator what to close.
  EXPECT_EQ(sensor.getPortOpenFailureText(), device.path);
  EXPECT_TRUE(sensor.isPortOn());
  messages.Clear();
  EXPECT_TRUE(sensor.resetDevice());

  // Names compare exactly.
  std::string upper = device.path;
  // The cast to unsigned char is required: toupper is undefined for negative values, which a plain
  // char above 0x7F can have.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(TSerialComClassProbe::isExistPort(sensor, upper));
  EXPECT_TRUE(TSerialComClassProbe::isExistPort(sensor, device.path));
}

TEST_F(LaserOperations, SecondInstanceCannotOpenAPortInUse) {
  OpenPort();
  TSerialComClass other;
  EXPECT_FALSE(other.openPort(device.path));
  // The layers report from the inside out: the failed open first, then the port layer, then
  // openPort. The text of the innermost carries the path.
  EXPECT_THAT(messages.Texts(),
              ElementsAre("打开串口失败！API: Open_Com, Check: hCom == INVALID_HANDLE_VALUE " + device.path,
                          "当前不存在" + device.path + "串口！API: OpenPort, Check : !Open_Com(Port)",
                          "打开串口失败！API: openPort, Check: !openPort(aPortName)"));
  EXPECT_FALSE(other.isPortOn());
}

TEST_F(LaserOperations, ClosePortResults) {
  // Nothing open: 1 after the pause, no messages.
  const auto start = std::chrono::steady_clock::now();
  // With nothing open, 1 is still the answer, so it does not prove that a port was closed. The
  // pause of at least 200 ms is taken in this case too, which a host calling from its interface
  // thread has to allow for.
  EXPECT_EQ(sensor.closePort(), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_THAT(messages.Texts(), IsEmpty());

  // Laser on, then the sensor stops answering: -1, and the port is closed.
  ASSERT_TRUE(sensor.openDeviceLaser(device.path, 100, 10));
  messages.Clear();
  device.sim->With([](sensor_sim::SensorProtocol& p) { p.behaviour.silent = true; });
  EXPECT_EQ(sensor.closePort(), -1);
  EXPECT_FALSE(sensor.isPortOn());
  // The sensor did not confirm the switch-off, so the flag keeps saying the laser is on although
  // the port is closed. The two states are independent.
  EXPECT_TRUE(sensor.isLaserOn());
  EXPECT_THAT(messages.Texts(), ElementsAre("串口状态错误！API: ComWriteAndRead(), Check: ComStat",
                                            "关闭激光器失败！API: closeDeviceLaser, Check: !setPwmEnable(false)"));

  // Reopening works and switching off now succeeds.
  device.sim->With([](sensor_sim::SensorProtocol& p) { p.behaviour.silent = false; });
  ASSERT_TRUE(sensor.openPort(device.path));
  // Because the flag was still set, closing sends the switch-off again, this time with an answer.
  // Had the failed attempt cleared it, the laser would stay on, which the simulator's own state
  // below would show.
  EXPECT_EQ(sensor.closePort(), 1);
  EXPECT_FALSE(sensor.isLaserOn());
  EXPECT_FALSE(device.State().laserOn);
}

TEST_F(LaserOperations, LaserFlagStaysSetWhenTheDutyCommandFails) {
  // The first reply confirms laser enable; the second has the wrong sub-code and makes the duty
  // command fail. openDeviceLaser returns false with the laser switched on, so after a failure the
  // caller still has to close it.
  device.Script({MakeFrame(0x84, 0x00), MakeFrame(0x84, 0x01)});
  EXPECT_FALSE(sensor.openDeviceLaser(device.path, 1, 1));
  EXPECT_TRUE(sensor.isLaserOn());
}

TEST_F(LaserOperations, LaserEnableFailureIsReportedByOpenDeviceLaser) {
  device.Script({MakeFrame(0x84, 0x01)});
  EXPECT_FALSE(sensor.openDeviceLaser(device.path, 1, 1));
  EXPECT_FALSE(sensor.isLaserOn());
  const auto texts = messages.Texts();
  ASSERT_FALSE(texts.empty());
  // Takes the last message, because opening the port and the failed exchange have put theirs
  // before it.
  EXPECT_EQ(texts.back(), "打开激光器失败！API: openDeviceLaser, Check: !setPwmEnable(true)");
}

TEST_F(LaserOperations, WithoutAPortTheLaserSwitchFailsAtTheWrite) {
  // setPwmEnable has no port guard of its own, unlike the camera, status and reset commands. The
  // failure comes from the write inside the exchange, with that function's message.
  EXPECT_FALSE(sensor.setPwmEnable(true));
  EXPECT_THAT(messages.Texts(), ElementsAre("向寻缝器写入数据失败！API: ComWriteAndRead(), Check: bWriteStat"));
}

// Host threads share the instance; each exchange holds the port lock, so
// every frame reaches the sensor whole and every reply answers its command.
TEST_F(LaserOperations, ExchangesFromTwoThreadsNeverInterleave) {
  OpenPort();
  constexpr int kRounds = 8;
  int statusOk = 0;
  int resetOk = 0;
  std::thread statusReader([&] {
    for (int i = 0; i < kRounds; ++i) {
      TDeviceSensorStatus status;
      // 235 is the temperature the simulator reports by default. Checking it as well as the result
      // catches a status call that was handed some other reply.
      statusOk += sensor.getDeviceSensorStatus(status) && status.temperature == 235 ? 1 : 0;
    }
  });
  for (int i = 0; i < kRounds; ++i) resetOk += sensor.resetDevice() ? 1 : 0;
  // The join comes before statusOk is read: the counter is a plain int written by the other
  // thread, and the join is what makes its value visible here.
  statusReader.join();
  EXPECT_EQ(statusOk, kRounds);
  EXPECT_EQ(resetOk, kRounds);
  const auto frames = device.Frames();
  // Eight rounds of two commands give 16 frames. Bytes of two commands mixed together would change
  // this count or fail the comparison with the two known frames.
  ASSERT_EQ(frames.size(), 2u * kRounds);
  for (const auto& frame : frames) {
    EXPECT_TRUE(frame == MakeFrame(0x01, 0x00) || frame == MakeFrame(0x06, 0x01));
  }
  EXPECT_THAT(messages.Texts(), IsEmpty());
}

TEST_F(LaserOperations, ErrorCodeAndLateSimulatorsFailTheExchange) {
  OpenPort();
  device.sim->With([](sensor_sim::SensorProtocol& p) { p.behaviour.errorCode = 3; });
  EXPECT_FALSE(sensor.resetDevice());
  EXPECT_THAT(messages.Texts(), ElementsAre("接收文件错误"));

  // A late answer misses the 100 ms window; it is thrown away before the
  // next command goes out instead of being taken as that command's reply.
  messages.Clear();
  device.sim->With([](sensor_sim::SensorProtocol& p) {
    p.behaviour.errorCode = 0;
    p.behaviour.replyDelay = std::chrono::milliseconds(300);
  });
  // Taken before the command, so the wait below can tell when the late answer's 16 bytes have gone
  // out: the counter must rise by a whole frame.
  const std::uint64_t sent = device.BytesSent();
  EXPECT_FALSE(sensor.resetDevice());
  EXPECT_THAT(messages.Texts(), ElementsAre("串口状态错误！API: ComWriteAndRead(), Check: ComStat"));
  // The late answer, a whole frame, is at the port before the next command.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (device.BytesSent() < sent + 16 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(device.BytesSent(), sent + 16);
  // The delay is removed before the next command, or its own answer would miss the window too.
  device.sim->With([](sensor_sim::SensorProtocol& p) { p.behaviour.replyDelay = {}; });
  messages.Clear();
  TDeviceSensorStatus status;
  // What waits at the port is a reset reply. Taken as the answer to this query it would fail the
  // echo check, so success with the right temperature means the old bytes were discarded.
  EXPECT_TRUE(sensor.getDeviceSensorStatus(status));
  EXPECT_EQ(status.temperature, 235);
  EXPECT_THAT(messages.Texts(), IsEmpty());
}

}  // namespace
