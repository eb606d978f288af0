// The library against sensors and surroundings that misbehave, one fault at
// a time: a reply after its window, a reply with another file, a port that
// vanishes and comes back under another name, closePort in the middle of a
// file write, a copy polling while the original writes, a standard output
// that nobody reads or that is closed, ports that cannot be opened.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "deviceInfo.h"
#include "laser_test_support.h"

using namespace std::chrono_literals;
using sensor_sim::Bytes;
using sensor_sim::MakeFrame;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

constexpr const char* kWriting =
    "当前正在写入数据，读取温湿度数据失败！API: getDeviceSensorStatus, Check: !enableGetDeviceStatus";
constexpr const char* kWrongFile =
    "收到的文件类型与所读文件不符！API: readFileFromDevice(), Check: aFileData[4..7] != aFileType";

// Waits for a condition with a generous limit; true when it came.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

bool IsIdentity(const cv::Mat& m) {
  return m.rows == 4 && m.cols == 3 && m.type() == CV_64FC1 &&
         cv::norm(m, cv::Mat::eye(4, 3, CV_64FC1)) == 0.0;
}

using LaserFaults = SensorOnSimulator;

// The device information comes after the window has closed. Whatever the
// host does next, the matrix it loads is the matrix or nothing: never the
// text read as doubles. Rows: how late, and how long the host waits before
// it asks for the matrix.
TEST(LaserLateReply, IsNeverTakenAsTheAnswerToTheNextCommand) {
  const struct {
    int lateMs;
    int pauseMs;
  } cases[] = {{150, 200}, {150, 0}, {250, 0}, {250, 200}, {400, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "late " << c.lateMs << " ms, pause " << c.pauseMs << " ms");
    sensor_sim::Behaviour late;
    late.lateFileType = "devi";
    late.lateFileDelay = std::chrono::milliseconds(c.lateMs);
    SimulatedSensor device(late);
    MessageCapture messages;
    ASSERT_TRUE(device.sensor.openPort(device.path));
    std::string info;
    EXPECT_FALSE(device.sensor.getDeviceInfo(info));
    std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
    messages.Clear();
    cv::Mat matrix;
    if (device.sensor.loadCaliDataFromDeivce(matrix)) {
      EXPECT_TRUE(IsIdentity(matrix)) << matrix;
      EXPECT_TRUE(device.sensor.isIntrinsicMatLoaded());
    } else {
      EXPECT_FALSE(device.sensor.isIntrinsicMatLoaded());
      EXPECT_FALSE(messages.Texts().empty()) << "a failure says why";
    }
    // The case the fault was found with: the late reply was waiting when the
    // matrix was asked for, and is thrown away.
    if (c.lateMs == 150 && c.pauseMs == 200) {
      EXPECT_TRUE(device.sensor.isIntrinsicMatLoaded());
      EXPECT_THAT(messages.Texts(), IsEmpty());
    }
  }
}

// The sensor answers the matrix read with the device information's block:
// refused with a word; the backup copy is then read as usual.
TEST_F(LaserFaults, AReplyWithAnotherFilesBlockIsRefused) {
  device.Change([](sensor_sim::SensorProtocol& p) {
    p.behaviour.answerFileType = "cali";
    p.behaviour.answerFileWith = "devi";
  });
  OpenPort();
  unsigned char buffer[512] = {};
  int length = 0;
  EXPECT_FALSE(TSerialComClassProbe::readFileFromDevice(sensor, "cali", buffer, length));
  EXPECT_THAT(messages.Texts(), ElementsAre(kWrongFile));
  messages.Clear();
  cv::Mat matrix;
  ASSERT_TRUE(sensor.loadCaliDataFromDeivce(matrix)) << "from the backup copy";
  EXPECT_TRUE(IsIdentity(matrix));
  EXPECT_THAT(messages.Texts(), ElementsAre(kWrongFile));

  // With the backup unreadable too, nothing is loaded.
  device.Change([](sensor_sim::SensorProtocol& p) { p.behaviour.failCheckType = "back"; });
  TSerialComClass fresh;
  ASSERT_TRUE(fresh.openPort(device.path) || (sensor.closePort() == 1 && fresh.openPort(device.path)));
  messages.Clear();
  EXPECT_FALSE(fresh.loadCaliDataFromDeivce(matrix));
  EXPECT_FALSE(fresh.isIntrinsicMatLoaded());
  EXPECT_THAT(messages.Texts(), Contains(kWrongFile));
  EXPECT_EQ(fresh.closePort(), 1);
}

// The adapter is pulled and plugged back in, and comes back under a name
// the instance's first port list did not have. Rows: whether the host
// closes the dead port first.
TEST(LaserReplug, APortThatComesBackUnderAnotherNameOpensWithoutARestart) {
  for (const bool closeFirst : {true, false}) {
    SCOPED_TRACE(closeFirst ? "closePort first" : "openPort straight away");
    MessageCapture messages;
    auto first = std::make_unique<sensor_sim::SensorSimulator>();
    TSerialComClass sensor;
    ASSERT_TRUE(sensor.openPort(first->DevicePath()));
    EXPECT_TRUE(sensor.isPortOn());
    // Created while the first still holds its number, so the name is new.
    sensor_sim::SensorSimulator second;
    const auto& listed = TSerialComClassProbe::CurPortInfo(sensor);
    ASSERT_EQ(std::find(listed.begin(), listed.end(), second.DevicePath()), listed.end());
    first->Vanish();
    EXPECT_TRUE(WaitFor([&] { return !sensor.isPortOn(); })) << "isPortOn turns false at the hangup";
    if (closeFirst) {
      EXPECT_EQ(sensor.closePort(), 1);
    }
    messages.Clear();
    ASSERT_TRUE(sensor.openPort(second.DevicePath()));
    EXPECT_THAT(messages.Texts(), ElementsAre("打开" + second.DevicePath() + "成功！"));
    EXPECT_TRUE(sensor.isPortOn());
    TDeviceSensorStatus status;
    EXPECT_TRUE(sensor.getDeviceSensorStatus(status));
    EXPECT_EQ(sensor.closePort(), 1);
  }
}

// closePort from another thread once the sensor has the write announcement,
// with the laser on: the laser-off frame must not land in the file block.
// closePort waits for the write; the sensor stores the matrix and answers
// the next session's status queries.
TEST_F(LaserFaults, ClosePortDuringAFileWriteWaitsForIt) {
  device.Change([](sensor_sim::SensorProtocol& p) { p.behaviour.replyDelay = 40ms; });
  ASSERT_TRUE(sensor.openDeviceLaser(device.path, 1000, 50));
  messages.Clear();
  cv::Mat matrix(4, 3, CV_64FC1);
  for (int i = 0; i < 12; ++i) matrix.at<double>(i / 3, i % 3) = 0.5 * i - 1.0;
  const auto before = device.Received().size();
  auto save = std::async(std::launch::async, [&] { return sensor.saveCaliDataToDeivce(matrix); });
  ASSERT_TRUE(WaitFor([&] { return device.Received().size() >= before + 16; }));
  EXPECT_EQ(sensor.closePort(), 1);
  EXPECT_TRUE(save.get());
  EXPECT_THAT(messages.Texts(), IsEmpty());

  const Bytes stored = device.File("cali");
  ASSERT_EQ(stored.size(), 96u);
  EXPECT_EQ(std::memcmp(stored.data(), matrix.data, 96), 0);
  EXPECT_FALSE(device.State().laserOn) << "closePort switched the laser off after the write";
  const Bytes received = device.Received();
  ASSERT_EQ(received.size(), before + 16 + 512 + 16);
  EXPECT_EQ(received[before + 16], 0x53) << "the block right after the announcement";
  EXPECT_EQ(received[before + 16 + 512 + 2], 0x04) << "the laser-off frame after the block";

  device.Change([](sensor_sim::SensorProtocol& p) { p.behaviour.replyDelay = {}; });
  ASSERT_TRUE(sensor.openPort(device.path));
  for (int i = 0; i < 3; ++i) {
    TDeviceSensorStatus status;
    EXPECT_TRUE(sensor.getDeviceSensorStatus(status)) << i;
  }
}

// The same for a firmware image: the sensor gets all of it, the update then
// fails on the closed port with a word, and the sensor answers afterwards.
TEST_F(LaserFaults, ClosePortDuringAnUpdateLetsTheImageGoOutWhole) {
  const auto defaultWait = vexo_detail::UpdateResultWait();
  vexo_detail::SetUpdateResultWait(2s);
  device.Change([](sensor_sim::SensorProtocol& p) { p.behaviour.replyDelay = 40ms; });
  OpenPort();
  Bytes image(6000);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 7);
  testing::internal::CaptureStdout();
  auto update = std::async(std::launch::async, [&] { return sensor.updateDevice(image.data(), 6000); });
  ASSERT_TRUE(WaitFor([&] { return device.BytesReceived() >= 16; }));
  EXPECT_EQ(sensor.closePort(), 1);
  // The sensor's result came within closePort's grace: it is the verdict,
  // and nothing of it is left to land in the next session.
  EXPECT_TRUE(update.get());
  testing::internal::GetCapturedStdout();
  vexo_detail::SetUpdateResultWait(defaultWait);
  EXPECT_EQ(device.BytesReceived(), 16u + image.size());
  EXPECT_EQ(device.State().firmwareUpdates, 1);
  EXPECT_EQ(device.State().lastFirmwareSize, image.size());
  EXPECT_THAT(messages.Texts(), IsEmpty());

  device.Change([](sensor_sim::SensorProtocol& p) { p.behaviour.replyDelay = {}; });
  ASSERT_TRUE(sensor.openPort(device.path));
  TDeviceSensorStatus status;
  EXPECT_TRUE(sensor.getDeviceSensorStatus(status));
}

// A copy polls the status while the original saves the matrix: the copy is
// refused with the writing message, never lands between announcement and
// block, and every save succeeds.
TEST_F(LaserFaults, ACopyPollingTheStatusKeepsOutOfTheOriginalsWrites) {
  OpenPort();
  TSerialComClass copy(sensor);
  std::atomic<int> answered{0};
  std::atomic<int> refused{0};
  std::jthread poller([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      TDeviceSensorStatus status;
      if (copy.getDeviceSensorStatus(status)) {
        ++answered;
      } else {
        ++refused;
        std::this_thread::sleep_for(2ms);
      }
    }
  });
  int saved = 0;
  for (int i = 0; i < 20; ++i) {
    cv::Mat matrix = cv::Mat::eye(4, 3, CV_64FC1) * (i + 1);
    saved += sensor.saveCaliDataToDeivce(matrix) ? 1 : 0;
    // Room for the copy's queries between the writes.
    const int before = answered.load();
    EXPECT_TRUE(WaitFor([&] { return answered.load() > before; }));
  }
  poller.request_stop();
  poller.join();
  EXPECT_EQ(saved, 20);
  EXPECT_GT(answered.load(), 0);
  EXPECT_GT(refused.load(), 0);
  for (const auto& text : messages.Texts()) EXPECT_EQ(text, kWriting);
}

// Standard output redirected for the length of a test, and put back.
class StdoutRedirect {
 public:
  explicit StdoutRedirect(int fd) : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    ::dup2(fd, STDOUT_FILENO);
  }
  ~StdoutRedirect() {
    std::fflush(stdout);
    std::clearerr(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  StdoutRedirect(const StdoutRedirect&) = delete;
  StdoutRedirect& operator=(const StdoutRedirect&) = delete;

 private:
  int saved_;
};

// Nobody reads standard output: the trace of a long image blocks only the
// thread that wrote the image, after its bytes are out. Another instance on
// another port is answered meanwhile, and the sensor has the whole image
// before a single byte of its trace could be written.
TEST(LaserTrace, AStdoutNobodyReadsHoldsUpNoExchange) {
  const auto defaultWait = vexo_detail::UpdateResultWait();
  // Past the simulator's 300 ms end-of-image silence.
  vexo_detail::SetUpdateResultWait(1500ms);
  SimulatedSensor updating;
  SimulatedSensor polled;
  MessageCapture messages;
  ASSERT_TRUE(updating.sensor.openPort(updating.path));
  ASSERT_TRUE(polled.sensor.openPort(polled.path));
  Bytes image(300'000, 0x5A);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  bool updated = false;
  bool statusInTime = false;
  bool stillWriting = false;
  std::size_t imageBytesSeen = 0;
  std::thread reader;
  {
    StdoutRedirect redirect(pipeFds[1]);
    auto update = std::async(std::launch::async, [&] {
      return updating.sensor.updateDevice(image.data(), static_cast<int>(image.size()));
    });
    // The pipe holds 64 KiB of the 1.5 MB trace: the update is stuck in it.
    WaitFor([&] { return updating.BytesReceived() >= 16 + image.size(); }, 30s);
    imageBytesSeen = updating.BytesReceived();
    const auto start = std::chrono::steady_clock::now();
    TDeviceSensorStatus status;
    statusInTime =
        polled.sensor.getDeviceSensorStatus(status) && std::chrono::steady_clock::now() - start < 3s;
    stillWriting = update.wait_for(0s) == std::future_status::timeout;
    // Now read it all, so that the update can finish.
    reader = std::thread([fd = pipeFds[0]] {
      char buffer[65536];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
    });
    updated = update.get();
  }
  ::close(pipeFds[1]);
  reader.join();
  ::close(pipeFds[0]);
  vexo_detail::SetUpdateResultWait(defaultWait);
  EXPECT_TRUE(stillWriting) << "the trace did not block, so this proves nothing";
  EXPECT_EQ(imageBytesSeen, 16 + image.size());
  EXPECT_TRUE(statusInTime);
  EXPECT_TRUE(updated);
  EXPECT_EQ(updating.State().firmwareUpdates, 1);
}

// Standard output is a pipe whose reader has gone. The library writes its
// trace there without ending the process (the test binary keeps SIGPIPE's
// default, which would end it), and the file write is whole.
TEST(LaserTrace, AClosedStdoutEndsNothing) {
  SimulatedSensor device;
  MessageCapture messages;
  ASSERT_TRUE(device.sensor.openPort(device.path));
  messages.Clear();
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ::close(pipeFds[0]);
  bool written = false;
  {
    StdoutRedirect redirect(pipeFds[1]);
    written = device.sensor.setDeviceInfo("nobody reads the trace");
  }
  ::close(pipeFds[1]);
  EXPECT_TRUE(written);
  const std::string text = "nobody reads the trace";
  EXPECT_EQ(device.File("devi"), Bytes(text.begin(), text.end()));
  EXPECT_THAT(messages.Texts(), IsEmpty());
}

// Why a port would not open, for the host; the message stays as it was.
TEST_F(LaserFaults, AHostLearnsWhyAPortWouldNotOpen) {
  EXPECT_EQ(sensor.getPortOpenFailure(), TPortOpenFailure::none);
  EXPECT_FALSE(sensor.openPort("/dev/no-such-serial-port"));
  EXPECT_EQ(sensor.getPortOpenFailure(), TPortOpenFailure::missing);
  EXPECT_THAT(messages.Texts(),
              Contains("当前不存在该串口！API: isExistPort, Check: CurPortInfo[i] == PortInfo"));

  EXPECT_FALSE(sensor.openPort("/dev/null"));
  EXPECT_EQ(sensor.getPortOpenFailure(), TPortOpenFailure::notListed);

  // Busy: another instance holds the port.
  TSerialComClass holder;
  ASSERT_TRUE(holder.openPort(device.path));
  messages.Clear();
  EXPECT_FALSE(sensor.openPort(device.path));
  EXPECT_EQ(sensor.getPortOpenFailure(), TPortOpenFailure::busy);
  EXPECT_FALSE(sensor.getPortOpenFailureText().empty());
  EXPECT_THAT(messages.Texts(),
              Contains("当前不存在" + device.path + "串口！API: OpenPort, Check : !Open_Com(Port)"));
  EXPECT_EQ(holder.closePort(), 1);

  // Once it opens, there is nothing to tell.
  ASSERT_TRUE(sensor.openPort(device.path));
  EXPECT_EQ(sensor.getPortOpenFailure(), TPortOpenFailure::none);
  EXPECT_EQ(sensor.closePort(), 1);
}

// A sensor that stops reading in the middle of an image: closePort ends the
// update within its grace period (a multiple of it bounds the wait only to
// catch a hang), discards the rest and says so; the port opens again.
TEST_F(LaserFaults, ClosePortEndsAnUpdateWhoseSensorStoppedReading) {
  using vexo_detail::timing::kClosePause;
  using vexo_detail::timing::kUpdateCloseGrace;
  device.Change([](sensor_sim::SensorProtocol& p) { p.behaviour.stopReadingAfter = 16 + 8192; });
  OpenPort();
  sensor.setTrace(false);
  Bytes image(200'000, 0x5A);
  auto update = std::async(std::launch::async, [&] { return sensor.updateDevice(image.data(), 200'000); });
  ASSERT_TRUE(WaitFor([&] { return device.BytesReceived() >= 16 + 8192; }));
  auto close = std::async(std::launch::async, [&] { return sensor.closePort(); });
  ASSERT_EQ(close.wait_for(3 * (kUpdateCloseGrace + kClosePause)), std::future_status::ready) << "closePort hung";
  EXPECT_EQ(close.get(), 1);
  EXPECT_FALSE(update.get());
  EXPECT_THAT(messages.Texts(), Contains("关闭串口中止了升级，未发送的升级数据已丢弃！API: updateDevice, Check: closePort"));
  EXPECT_LT(device.BytesReceived(), 16u + image.size());
  device.Change([](sensor_sim::SensorProtocol& p) { p.behaviour.stopReadingAfter = 0; });
  EXPECT_TRUE(sensor.openPort(device.path));
}

// A write announcement answered late (150 ms, after the reply pause): the
// write waits for it and finishes, so the sensor is not left waiting for a
// block that would eat the next command.
TEST_F(LaserFaults, ALateWriteAnnouncementAnswerIsWaitedForAndTheWriteFinished) {
  device.Change([](sensor_sim::SensorProtocol& p) { p.behaviour.replyDelay = 150ms; });
  OpenPort();
  sensor.setTrace(false);
  EXPECT_TRUE(sensor.setDeviceInfo("late but whole"));
  EXPECT_EQ(device.File("devi"), Bytes({'l', 'a', 't', 'e', ' ', 'b', 'u', 't', ' ', 'w', 'h', 'o', 'l', 'e'}));
  device.Change([](sensor_sim::SensorProtocol& p) { p.behaviour.replyDelay = {}; });
  EXPECT_TRUE(sensor.resetDevice()) << "the sensor answers commands again at once";
  EXPECT_EQ(device.State().resets, 1);
  EXPECT_THAT(messages.Texts(), IsEmpty());
}

// The firmware image goes out in pieces with progress after each: the same
// bytes in the same order, the counts rising to the whole.
TEST_F(LaserFaults, AnUpdateReportsItsProgressPieceByPiece) {
  const auto defaultWait = vexo_detail::UpdateResultWait();
  vexo_detail::SetUpdateResultWait(500ms);
  OpenPort();
  sensor.setTrace(false);
  Bytes image(10'000);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 13 + 1);
  std::vector<std::pair<std::size_t, std::size_t>> calls;
  EXPECT_TRUE(sensor.updateDevice(image.data(), 10'000,
                                  [&](std::size_t sent, std::size_t total) { calls.emplace_back(sent, total); }));
  vexo_detail::SetUpdateResultWait(defaultWait);
  EXPECT_THAT(calls, ElementsAre(std::pair<std::size_t, std::size_t>{4096, 10'000},
                                 std::pair<std::size_t, std::size_t>{8192, 10'000},
                                 std::pair<std::size_t, std::size_t>{10'000, 10'000}));
  const Bytes received = device.Received();
  ASSERT_EQ(received.size(), 16u + image.size());
  EXPECT_EQ(Bytes(received.begin() + 16, received.end()), image);
}

// The fast exchange reads each reply as soon as it is whole and takes the
// same replies, checks and files as the plain one, also from a sensor that
// answers later than the wire needs (but within the reply pause).
TEST_F(LaserFaults, TheFastExchangeTakesTheSameRepliesAsThePlainOne) {
  device.Change([](sensor_sim::SensorProtocol& p) { p.behaviour.replyDelay = 30ms; });
  OpenPort();
  sensor.setTrace(false);
  EXPECT_FALSE(sensor.isFastExchange());
  sensor.setFastExchange(true);
  EXPECT_TRUE(sensor.isFastExchange());
  TSerialComClass copy(sensor);
  EXPECT_TRUE(copy.isFastExchange()) << "a copy takes the setting over";
  TDeviceSensorStatus status;
  ASSERT_TRUE(sensor.getDeviceSensorStatus(status));
  EXPECT_EQ(status.temperature, 235);
  EXPECT_EQ(status.humidity, 41);
  EXPECT_TRUE(sensor.setDeviceInfo("fast"));
  std::string text;
  EXPECT_TRUE(sensor.getDeviceInfo(text));
  EXPECT_EQ(text, "fast");
  device.Change([](sensor_sim::SensorProtocol& p) { p.behaviour.corruptCrc = true; });
  EXPECT_FALSE(sensor.resetDevice()) << "a damaged reply is refused as in the plain exchange";
  EXPECT_THAT(messages.Texts(), ElementsAre(kCrcMessage));
}

// The trace can be switched off; each trace ends with a newline.
TEST_F(LaserFaults, TheTraceCanBeSwitchedOffAndEndsWithANewline) {
  OpenPort();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(sensor.setDeviceInfo("a"));
  const std::string traced = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(traced.empty());
  EXPECT_EQ(traced.rfind("com write: \n", 0), 0u);
  EXPECT_EQ(traced.back(), '\n');
  sensor.setTrace(false);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(sensor.setDeviceInfo("b"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ::setenv("VEXO_TRACE", "0", 1);
  TSerialComClass fresh;
  ::unsetenv("VEXO_TRACE");
  EXPECT_TRUE(sensor.closePort() == 1);
  ASSERT_TRUE(fresh.openPort(device.path));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(fresh.setDeviceInfo("c"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "VEXO_TRACE=0 is the default";
}

// Misbehaving sensors, one fault at a time: a reset is never a success with
// another reply's data or with a damaged one, and the next sound reply is
// taken again.
TEST_F(LaserFaults, AMisbehavingSensorNeverGivesASuccess) {
  const Bytes reset = MakeFrame(0x01, 0x00);
  Bytes babble(300);
  for (std::size_t i = 0; i < babble.size(); ++i) babble[i] = static_cast<std::uint8_t>(i * 37 + 11);
  Bytes cut = MakeFrame(0x81, 0x00);
  cut.resize(9);
  const struct {
    const char* name;
    Bytes reply;
  } faults[] = {
      {"babble", babble},
      {"echo", reset},
      {"valid CRC, wrong code", MakeFrame(0x85, 0x00)},
      {"valid CRC, wrong sub-code", MakeFrame(0x81, 0x01)},
      {"a partial frame, then silence", cut},
  };
  OpenPort();
  for (const bool fast : {false, true}) {
    sensor.setFastExchange(fast);
    for (const auto& fault : faults) {
      SCOPED_TRACE(std::string(fault.name) + (fast ? ", fast" : ""));
      device.Script({fault.reply});
      messages.Clear();
      EXPECT_FALSE(sensor.resetDevice());
      EXPECT_FALSE(messages.Texts().empty());
      EXPECT_TRUE(sensor.resetDevice()) << "the next sound reply is taken";
    }
  }
}

// A sensor that answers twice: the first answer is the command's, the
// second is thrown away and never taken for the next command's.
TEST_F(LaserFaults, ASensorThatAnswersTwiceGivesOneAnswerPerCommand) {
  OpenPort();
  Bytes twice = MakeFrame(0x81, 0x00);
  const Bytes again = twice;
  twice.insert(twice.end(), again.begin(), again.end());
  device.Script({twice});
  EXPECT_TRUE(sensor.resetDevice());
  TDeviceSensorStatus status;
  EXPECT_TRUE(sensor.getDeviceSensorStatus(status)) << "the second reset answer is not the status";
  EXPECT_EQ(status.temperature, 235);
  EXPECT_THAT(messages.Texts(), IsEmpty());
}

// The sensor goes away in the middle of an image: the update fails with a
// message and in bounded time, and the status query after it too.
TEST_F(LaserFaults, ASensorKilledInTheMiddleOfAnUpdateFailsIt) {
  using vexo_detail::timing::kUpdateCloseGrace;
  device.Change([](sensor_sim::SensorProtocol& p) { p.behaviour.stopReadingAfter = 16 + 4096; });
  OpenPort();
  sensor.setTrace(false);
  Bytes image(100'000, 0x33);
  auto update = std::async(std::launch::async, [&] { return sensor.updateDevice(image.data(), 100'000); });
  ASSERT_TRUE(WaitFor([&] { return device.BytesReceived() >= 16 + 4096; }));
  device.sim->Vanish();
  ASSERT_EQ(update.wait_for(3 * kUpdateCloseGrace), std::future_status::ready) << "the update hung";
  EXPECT_FALSE(update.get());
  EXPECT_FALSE(messages.Texts().empty());
  TDeviceSensorStatus status;
  EXPECT_FALSE(sensor.getDeviceSensorStatus(status));
}

// Four handles on four sensors, each polled back to back by two threads
// while a third writes files, updates and closes and reopens the port:
// every thread is served, every write that succeeded is stored, nothing
// hangs.
TEST(LaserAttack, FourSensorsPolledOnTwoThreadsEachWhileFilesUpdatesAndClosesGoOn) {
  MessageCapture messages;
  const auto defaultWait = vexo_detail::UpdateResultWait();
  // The fast exchange reads each update's result as soon as it is in, so
  // the attack needs no 10 s per update.
  vexo_detail::SetUpdateResultWait(5s);
  std::vector<std::unique_ptr<SimulatedSensor>> devices;
  for (int i = 0; i < 4; ++i) {
    devices.push_back(std::make_unique<SimulatedSensor>());
    ASSERT_TRUE(devices.back()->sensor.openPort(devices.back()->path));
    devices.back()->sensor.setTrace(false);
    devices.back()->sensor.setFastExchange(true);
  }
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<std::atomic<int>>> answered;
  std::vector<std::thread> pollers;
  for (auto& device : devices) {
    for (int k = 0; k < 2; ++k) {
      answered.push_back(std::make_unique<std::atomic<int>>(0));
      pollers.emplace_back([&sensor = device->sensor, &stop, &count = *answered.back()] {
        while (!stop) {
          TDeviceSensorStatus status;
          if (sensor.getDeviceSensorStatus(status)) ++count;
        }
      });
    }
  }
  // Status queries are refused while a transfer is pending, so after each
  // cycle the worker waits until both pollers of its sensor were answered
  // again: each is served between the transfers, none starves.
  std::vector<std::future<std::string>> workers;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    workers.push_back(std::async(std::launch::async, [&d = *devices[i], &a = *answered[2 * i],
                                                      &b = *answered[2 * i + 1]] {
      std::string faults;
      Bytes image(3000, 0x42);
      for (int cycle = 0; cycle < 3; ++cycle) {
        const std::string text = "cycle " + std::to_string(cycle);
        if (d.sensor.setDeviceInfo(text) && d.File("devi") != Bytes(text.begin(), text.end()))
          faults += "a confirmed write was not stored; ";
        if (!d.sensor.updateDevice(image.data(), static_cast<int>(image.size()))) faults += "an update failed; ";
        if (d.sensor.closePort() != 1) faults += "closePort failed; ";
        if (!d.sensor.openPort(d.path)) faults += "openPort failed; ";
        const int seenA = a.load();
        const int seenB = b.load();
        if (!WaitFor([&] { return a.load() > seenA && b.load() > seenB; })) faults += "a poller starved; ";
      }
      return faults;
    }));
  }
  for (auto& worker : workers) {
    ASSERT_EQ(worker.wait_for(60s), std::future_status::ready) << "a worker hung";
    EXPECT_EQ(worker.get(), "");
  }
  stop = true;
  for (auto& poller : pollers) poller.join();
  vexo_detail::SetUpdateResultWait(defaultWait);
  for (const auto& count : answered) EXPECT_GT(count->load(), 0) << "a poller was never served";
  if (HasFailure()) {
    std::map<std::string, int> seen;
    for (const auto& text : messages.Texts()) ++seen[text];
    for (const auto& [text, times] : seen) ADD_FAILURE() << times << " x " << text;
  }
  for (auto& device : devices) EXPECT_TRUE(WaitFor([&] { return device->State().firmwareUpdates == 3; }));
}

}  // namespace
