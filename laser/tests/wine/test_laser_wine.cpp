// The Windows library under Wine against the Linux sensor-sim: each test
// starts its own simulator on a pseudo-terminal that this Wine prefix sees
// as a COM port (see sim-port and run-wine-tests). Frames byte for byte,
// GBK messages, files, the matrix, firmware update, a vanished port, and
// laserctl.exe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "serial_port.h"
#include "vexoFunctions.h"
#include "vexoLaserControl.h"

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// The private members these tests call, reached through the DLL's exports.
struct vexo_detail::Access {
  static bool ComRead(TSerialComClass& c, unsigned char* buffer, int length) {
    return c.ComRead(buffer, length);
  }
  static bool ComWrite(TSerialComClass& c, unsigned char* data, int length) {
    return c.ComWrite(data, length);
  }
  static bool isExistPort(TSerialComClass& c, const std::string& name) { return c.isExistPort(name); }
  static void calcDataMD5(TSerialComClass& c, unsigned char* data, int length, unsigned char* digest) {
    c.calcDataMD5(data, length, digest);
  }
  // Waits until the open port's input queue holds at least `count` bytes, as
  // ClearCommError reports it to ComRead; false when the port is closed or
  // failed, or after ten seconds (a reply that never comes).
  static bool WaitQueued(TSerialComClass& c, std::size_t count) {
    const auto session = c.hCom.Get();
    if (!session || !session->port) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const auto waiting = session->port->BytesWaiting();
      if (!waiting) return false;
      if (*waiting >= count) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

namespace {

using Bytes = std::vector<unsigned char>;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A Unix path as this Wine prefix's Z: drive shows it.
std::string WindowsPath(const std::string& unixPath) {
  std::string path = "Z:" + unixPath;
  for (auto& c : path) c = c == '/' ? '\\' : c;
  return path;
}

std::string ReadWholeFile(const std::string& windowsPath) {
  std::ifstream in(windowsPath, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WaitForFile(const std::string& windowsPath, milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  while (GetFileAttributesA(windowsPath.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// GBK to UTF-8 through code page 936, for readable comparisons.
std::string GbkToUtf8(const std::string& gbk) {
  if (gbk.empty()) return {};
  const int n =
      MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, gbk.data(), static_cast<int>(gbk.size()), nullptr, 0);
  if (n <= 0) return "<not GBK>";
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(936, 0, gbk.data(), static_cast<int>(gbk.size()), wide.data(), n);
  const int m = WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(m), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, out.data(), m, nullptr, nullptr);
  return out;
}

// Collects every message sent to vexoFunctions.dll while it lives.
class MessageCapture {
 public:
  struct Message {
    std::string gbk;
    int color;
  };
  MessageCapture() {
    vexo::APPsetMessageHandler([this](const std::string& text, int color) {
      std::lock_guard lock(mutex_);
      messages_.push_back({text, color});
    });
  }
  ~MessageCapture() { vexo::APPsetMessageHandler(nullptr); }
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;

  std::vector<Message> Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& m : Messages()) texts.push_back(GbkToUtf8(m.gbk));
    return texts;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
};

// The first COM number the runner registered under SERIALCOMM, and how many.
constexpr int kFirstPort = 20;
constexpr int kPortCount = 40;

// sensor-sim on a Linux pseudo-terminal, linked into this prefix as COM<n>
// by run-wine-tests' sim-port, which this asks through files in the
// directory HALDEN_WINE_SIM_DIR. Every simulator gets a number of its own,
// so no test sees another's port.
class SimulatedSensor {
 public:
  explicit SimulatedSensor(std::vector<std::string> options = {})
      : SimulatedSensor(NextNumber(), std::move(options)) {}
  // On COM<number>, which need not be registered.
  SimulatedSensor(int number, std::vector<std::string> options) : number_(number) {
    port_ = "COM" + std::to_string(number_);
    base_ = Env("HALDEN_WINE_SIM_DIR") + "/com" + std::to_string(number_);
    std::remove(WindowsPath(base_ + ".frames").c_str());
    options.insert(options.end(), {"--frame-log", base_ + ".frames"});
    started_ = Ask("start", options, "ready");
  }
  ~SimulatedSensor() { Stop(); }
  SimulatedSensor(const SimulatedSensor&) = delete;
  SimulatedSensor& operator=(const SimulatedSensor&) = delete;

  bool Started() const { return started_; }
  const std::string& Port() const { return port_; }

  // Ends the simulator: its pseudo-terminal, and so the port, vanish.
  void Stop() {
    if (!started_) return;
    started_ = false;
    Ask("stop", {}, "stopped");
  }

  // What a slow reader kept so far.
  std::string Received() const { return ReadWholeFile(WindowsPath(base_ + ".received")); }

  // Every frame the sensor received so far, in order.
  std::vector<Bytes> Frames() const {
    std::vector<Bytes> frames;
    std::istringstream lines(ReadWholeFile(WindowsPath(base_ + ".frames")));
    for (std::string line; std::getline(lines, line);) {
      Bytes frame;
      std::istringstream bytes(line);
      for (unsigned byte = 0; bytes >> std::hex >> byte;) frame.push_back(static_cast<unsigned char>(byte));
      frames.push_back(frame);
    }
    return frames;
  }

 private:
  static int NextNumber() {
    static int next = kFirstPort;
    if (next >= kFirstPort + kPortCount) next = kFirstPort;
    return next++;
  }

  // Writes the request (one line per option) and waits for the answer.
  bool Ask(const std::string& request, const std::vector<std::string>& lines, const std::string& answer) {
    if (Env("HALDEN_WINE_SIM_DIR").empty()) return false;
    const std::string answerPath = WindowsPath(base_ + "." + answer);
    std::remove(answerPath.c_str());
    {
      const std::string partial = WindowsPath(base_ + ".request");
      std::ofstream out(partial, std::ios::binary);
      for (const auto& line : lines) out << line << '\n';
      out.close();
      if (!out || !MoveFileExA(partial.c_str(), WindowsPath(base_ + "." + request).c_str(),
                               MOVEFILE_REPLACE_EXISTING))
        return false;
    }
    return WaitForFile(answerPath, milliseconds(10'000));
  }

  int number_;
  std::string port_;
  std::string base_;
  bool started_ = false;
};

// A library instance on a fresh simulator, with the messages captured.
class OnSimulator : public testing::Test {
 protected:
  explicit OnSimulator(std::vector<std::string> options = {}) : device(std::move(options)) {}
  void SetUp() override {
    ASSERT_TRUE(device.Started()) << "sensor-sim did not come up; run via run-wine-tests";
  }

  void OpenPort() {
    ASSERT_TRUE(sensor.openPort(device.Port()));
    messages.Clear();
  }

  SimulatedSensor device;
  MessageCapture messages;
  TSerialComClass sensor;
};

Bytes Frame(std::initializer_list<unsigned> bytes) { return Bytes(bytes.begin(), bytes.end()); }

// Bytes produced independently with `iconv -f UTF-8 -t GBK`.
TEST(WindowsMessages, AreGbkByteStrings) {
  const std::array<unsigned char, 51> notOpen = {
      0xb4, 0xae, 0xbf, 0xda, 0xce, 0xb4, 0xb4, 0xf2, 0xbf, 0xaa, 0xa3, 0xa1, 0x41, 0x50, 0x49, 0x3a, 0x20,
      0x72, 0x65, 0x73, 0x65, 0x74, 0x44, 0x65, 0x76, 0x69, 0x63, 0x65, 0x2c, 0x20, 0x43, 0x68, 0x65, 0x63,
      0x6b, 0x3a, 0x20, 0x21, 0x69, 0x73, 0x50, 0x6f, 0x72, 0x74, 0x4f, 0x70, 0x65, 0x6e, 0x64, 0x65, 0x64};
  MessageCapture messages;
  TSerialComClass sensor;
  EXPECT_FALSE(sensor.resetDevice());
  const auto sent = messages.Messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].gbk, std::string(notOpen.begin(), notOpen.end()));
  EXPECT_EQ(sent[0].color, 1);
}

// With no handler set, vexoFunctions.dll prints on standard error. A pipe
// there that nobody reads holds up no caller: the lines that fit arrive in
// order and whole, the rest are dropped, and printing carries on once the
// reader drains the pipe.
TEST(WindowsMessages, AStandardErrorNobodyReadsHoldsUpNoCaller) {
  vexo::APPsetMessageHandler(nullptr);
  int fds[2];
  ASSERT_EQ(_pipe(fds, 4096, _O_BINARY), 0);
  std::fflush(stderr);
  const int saved = _dup(_fileno(stderr));
  ASSERT_EQ(_dup2(fds[1], _fileno(stderr)), 0);
  // 2000 lines of 100 bytes are fifty times what the pipe holds.
  auto printing = std::async(std::launch::async, [] {
    for (int i = 0; i < 2000; ++i) vexo::APPshowMessage(std::string(99, 'x'), 0);
  });
  const bool returned = printing.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Drain what arrived until the marker printed after the reader came back.
  std::string arrived;
  auto draining = std::async(std::launch::async, [&] {
    char chunk[4096];
    while (arrived.find("marker") == std::string::npos) {
      const int got = _read(fds[0], chunk, sizeof chunk);
      if (got <= 0) return false;
      arrived.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  });
  auto marking = std::async(std::launch::async, [&] {
    // The writer may still be stuck on its line until the drain frees it:
    // print until the marker gets through.
    while (draining.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
      vexo::APPshowMessage("marker", 0);
  });
  const bool marked = draining.wait_for(std::chrono::seconds(60)) == std::future_status::ready && draining.get();
  marking.wait();
  _dup2(saved, _fileno(stderr));
  _close(saved);
  _close(fds[1]);
  _close(fds[0]);
  EXPECT_TRUE(returned) << "the printer blocked on a full pipe";
  ASSERT_TRUE(marked) << "nothing got through once the pipe was read again";
  const std::string before = arrived.substr(0, arrived.find("marker"));
  ASSERT_FALSE(before.empty());
  // Whole lines only, in order: every line before the marker is the same line.
  EXPECT_EQ(before.size() % 100, 0u) << before.size();
  EXPECT_EQ(before.find_first_not_of(std::string("x\n")), std::string::npos);
}

TEST(WindowsDigest, Md5MatchesTheReferenceValues) {
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  TSerialComClass sensor;
  for (auto c : cases) {
    unsigned char digest[16] = {};
    vexo_detail::Access::calcDataMD5(sensor, reinterpret_cast<unsigned char*>(c.input.data()),
                                     static_cast<int>(c.input.size()), digest);
    char hex[33] = {};
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    EXPECT_STREQ(hex, c.digest) << c.input;
  }
}

// run-wine-tests registers COM20.. under SERIALCOMM in that order, and one
// binary value whose characters are separated by zero bytes (COM98).
TEST(WindowsPortList, ComesFromTheSerialcommKeyInRegistryOrder) {
  TSerialComClass sensor;
  std::vector<std::string> ports;
  ASSERT_TRUE(sensor.ENumPortNew(ports));
  std::vector<std::string> ours;
  for (const auto& port : ports) {
    if (port.size() == 5 && port.rfind("COM", 0) == 0 && port >= "COM20") ours.push_back(port);
  }
  std::vector<std::string> expected;
  for (int n = kFirstPort; n < kFirstPort + kPortCount; ++n) expected.push_back("COM" + std::to_string(n));
  expected.push_back("COM98");
  EXPECT_EQ(ours, expected);
}

class WindowsPort : public OnSimulator {};

TEST_F(WindowsPort, OpensByRegistryNameThroughTheDevicePrefix) {
  // Names compare without regard to case, as Windows compares them.
  const std::string lower = "com" + device.Port().substr(3);
  ASSERT_TRUE(sensor.openPort(lower));
  EXPECT_TRUE(sensor.openPort(device.Port())) << "the same port under its registry spelling";
  EXPECT_EQ(sensor.closePort(), 1);
  messages.Clear();
  ASSERT_TRUE(sensor.openPort(device.Port()));
  ASSERT_EQ(messages.Messages().size(), 1u);
  EXPECT_EQ(messages.Texts()[0], "打开\\\\.\\" + device.Port() + "成功！");
  EXPECT_EQ(messages.Messages()[0].color, vexo::G_appshowMsg_defaultColor);
  EXPECT_TRUE(vexo_detail::Access::isExistPort(sensor, device.Port()));
  EXPECT_EQ(sensor.closePort(), 1);
}

TEST_F(WindowsPort, CommandsGoOutByteForByte) {
  OpenPort();
  ASSERT_TRUE(sensor.resetDevice());
  TDeviceSensorStatus status;
  ASSERT_TRUE(sensor.getDeviceSensorStatus(status));
  ASSERT_TRUE(sensor.openDeviceLaser(device.Port(), 0x1234, 0x1AB));
  ASSERT_TRUE(sensor.setDeviceCameraStatus(true));
  EXPECT_EQ(sensor.closePort(), 1);  // switches the laser off first

  const auto frames = device.Frames();
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[0], Frame({0x10, 0x01, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0xC2, 0x21, 0x10, 0x02}));
  EXPECT_EQ(frames[1], Frame({0x10, 0x01, 0x06, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x9D, 0x10, 0x02}));
  const Bytes laserOn = {0x10, 0x01, 0x04, 0x00, 0x01, 0x01};
  const Bytes duty = {0x10, 0x01, 0x04, 0x00, 0x06, 0x00, 0xAB, 0x12, 0x34};
  const Bytes cameraOn = {0x10, 0x01, 0x05, 0x00, 0x01, 0x01};
  const Bytes laserOff = {0x10, 0x01, 0x04, 0x00, 0x01, 0x00};
  std::size_t i = 2;
  for (const Bytes* start : {&laserOn, &duty, &cameraOn, &laserOff}) {
    ASSERT_EQ(frames[i].size(), 16u);
    EXPECT_EQ(Bytes(frames[i].begin(), frames[i].begin() + static_cast<std::ptrdiff_t>(start->size())),
              *start)
        << "frame " << i;
    ++i;
  }
  EXPECT_THAT(messages.Texts(), IsEmpty());
}

// ClearCommError tells what waits; the read takes what was asked for and
// the purge drops the rest.
TEST_F(WindowsPort, ComReadTakesWhatWasAskedAndPurgesTheRest) {
  OpenPort();
  unsigned char buffer[16] = {};
  EXPECT_FALSE(vexo_detail::Access::ComRead(sensor, buffer, 16));
  EXPECT_THAT(messages.Texts(), ElementsAre("串口状态错误！API: ComRead(), Check: !ComStat.cbInQue"));
  messages.Clear();

  unsigned char query[16] = {0x10, 0x01, 0x06, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x9D, 0x10, 0x02};
  testing::internal::CaptureStdout();
  ASSERT_TRUE(vexo_detail::Access::ComWrite(sensor, query, 16));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "com write: \n0x10 0x1 0x6 0x1 0x0 0x0 0x0 0x0 0x0 0x0 0x0 0x0 0x88 0x9d 0x10 0x2 \n");
  // The whole reply waits before the read, so the purge has all of the rest to drop.
  ASSERT_TRUE(vexo_detail::Access::WaitQueued(sensor, 16));
  unsigned char head[4] = {};
  EXPECT_TRUE(vexo_detail::Access::ComRead(sensor, head, 4));
  EXPECT_THAT(head, ElementsAre(0x10, 0x01, 0x86, 0x01));
  EXPECT_FALSE(vexo_detail::Access::ComRead(sensor, buffer, 16));
  EXPECT_THAT(messages.Texts(), ElementsAre("串口状态错误！API: ComRead(), Check: !ComStat.cbInQue"));
  EXPECT_EQ(sensor.closePort(), 1);
}

// The port goes away under an open handle: every call fails with a message
// and without hanging, and the handle still closes.
TEST_F(WindowsPort, VanishedPortFailsEveryCallWithAMessage) {
  OpenPort();
  device.Stop();
  const auto start = steady_clock::now();
  TDeviceSensorStatus status;
  EXPECT_FALSE(sensor.getDeviceSensorStatus(status));
  EXPECT_FALSE(messages.Texts().empty());
  messages.Clear();
  unsigned char buffer[16] = {};
  EXPECT_FALSE(vexo_detail::Access::ComRead(sensor, buffer, 16));
  EXPECT_THAT(messages.Texts(), ElementsAre("串口状态错误！API: ComRead(), Check: !ComStat.cbInQue"));
  EXPECT_LT(steady_clock::now() - start, milliseconds(5000));
  EXPECT_EQ(sensor.closePort(), 1);
}

// The peer reads nothing for two seconds, so a long write cannot finish
// within its second. It counts as written, the caller's buffer is released,
// and every byte still reaches the peer: the pending write was not cancelled.
TEST(WindowsPendingWrite, CarriesOnAfterItsWait) {
  SimulatedSensor peer({"--slow-reader", "2"});
  ASSERT_TRUE(peer.Started());
  MessageCapture messages;
  TSerialComClass sensor;
  ASSERT_TRUE(sensor.openPort(peer.Port()));
  messages.Clear();
  Bytes image(200'000);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 13 + i / 256);
  auto buffer = std::make_unique<Bytes>(image);
  const auto start = steady_clock::now();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(vexo_detail::Access::ComWrite(sensor, buffer->data(), static_cast<int>(buffer->size())));
  testing::internal::GetCapturedStdout();
  const auto took = steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(900));
  EXPECT_LT(took, milliseconds(10'000));
  std::fill(buffer->begin(), buffer->end(), 0xAA);
  buffer.reset();
  EXPECT_THAT(messages.Texts(), IsEmpty());
  const auto deadline = steady_clock::now() + milliseconds(20'000);
  std::string received;
  while (received.size() < image.size() && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(100));
    received = peer.Received();
  }
  EXPECT_EQ(Bytes(received.begin(), received.end()), image);
  EXPECT_EQ(sensor.closePort(), 1);
}

// One simulator per row: what it is told to do, and what the host sees.
struct StatusCase {
  const char* name;
  std::vector<std::string> options;
  bool succeeds;
  TDeviceSensorStatus expected;
  std::vector<std::string> shown;
};

class WindowsStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(WindowsStatus, IsDecodedOrRefused) {
  const auto& c = GetParam();
  SimulatedSensor device(c.options);
  ASSERT_TRUE(device.Started());
  MessageCapture messages;
  TSerialComClass sensor;
  ASSERT_TRUE(sensor.openPort(device.Port()));
  messages.Clear();
  TDeviceSensorStatus status;
  EXPECT_EQ(sensor.getDeviceSensorStatus(status), c.succeeds);
  if (c.succeeds) {
    EXPECT_EQ(status.sensorStatus, c.expected.sensorStatus);
    EXPECT_EQ(status.temperature, c.expected.temperature);
    EXPECT_EQ(status.humidity, c.expected.humidity);
    EXPECT_TRUE(status.isDataValid);
  }
  EXPECT_EQ(messages.Texts(), c.shown);
  sensor.closePort();
}

INSTANTIATE_TEST_SUITE_P(
    Sim, WindowsStatus,
    testing::Values(
        StatusCase{"Values", {"--temperature", "-200", "--humidity", "65"}, true, {true, -200, 65, true}, {}},
        StatusCase{"InvalidData",
                   {"--invalid-data"},
                   false,
                   {},
                   {"传回温湿度数据无效！API: getDeviceSensorStatus, Check: CMD_Get[5] == 0x00"}},
        StatusCase{
            "BadCrc",
            {"--bad-crc"},
            false,
            {},
            {"收到的控制命令数据帧校验码错误！API: calcReadDataVaild, Check: readData[12]== (BYTE)(crc >> 8) "
             "&& readData[13] == (BYTE)(crc)"}},
        StatusCase{
            "Silent", {"--silent"}, false, {}, {"串口状态错误！API: ComWriteAndRead(), Check: ComStat"}},
        StatusCase{"UnknownCommand", {"--error-code", "2"}, false, {}, {"接收到未知指令"}},
        StatusCase{"FaultyCommand", {"--error-code", "1"}, false, {}, {"接收指令错误"}},
        StatusCase{"FaultyFile", {"--error-code", "3"}, false, {}, {"接收文件错误"}},
        StatusCase{"UnknownFileType", {"--error-code", "4"}, false, {}, {"文件类型未知"}},
        // An unknown error code does not answer the status query.
        StatusCase{"OtherCode",
                   {"--error-code", "5"},
                   false,
                   {},
                   {"寻缝器应答与所发指令不符！API: ComWriteAndRead(), Check: reply[2] != command[2] || "
                    "reply[3] != command[3]"}}),
    [](const testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

class WindowsFiles : public OnSimulator {
 protected:
  void SetUp() override {
    OnSimulator::SetUp();
    OpenPort();
  }
};

TEST_F(WindowsFiles, DeviceInformationMakesTheRoundTrip) {
  const std::string text =
      "HaldenSensor \xE5\xBA\x8F\xE5\x8F\xB7 0042";  // "序号" in UTF-8 bytes, stored as given
  ASSERT_TRUE(sensor.setDeviceInfo(text));
  std::string back;
  ASSERT_TRUE(sensor.getDeviceInfo(back));
  EXPECT_EQ(back, text);
  std::string program;
  EXPECT_TRUE(sensor.getProgramInfo(program));
  EXPECT_FALSE(program.empty());
  EXPECT_THAT(messages.Texts(), IsEmpty());
  // Announcement, block confirmation on the sensor's side; read request.
  const auto frames = device.Frames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0], Frame({0x10, 0x01, 0x03, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x98, 0x8D, 0x10, 0x02}));
  EXPECT_EQ(Bytes(frames[1].begin(), frames[1].begin() + 8),
            Frame({0x10, 0x01, 0x03, 0x00, 0x69, 0x76, 0x65, 0x64}));
}

TEST_F(WindowsFiles, TheCalibrationMatrixMakesTheRoundTrip) {
  cv::Mat matrix(4, 3, CV_64FC1);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 3; ++c) matrix.at<double>(r, c) = 1.5 * r - 0.25 * c + (r == c ? 1.0 : 0.0);
  ASSERT_TRUE(sensor.saveCaliDataToDeivce(matrix));
  cv::Mat loaded;
  ASSERT_TRUE(sensor.loadCaliDataFromDeivce(loaded));
  ASSERT_EQ(loaded.rows, 4);
  ASSERT_EQ(loaded.cols, 3);
  EXPECT_EQ(cv::norm(loaded, matrix, cv::NORM_INF), 0.0);
  EXPECT_TRUE(sensor.isIntrinsicMatLoaded());
  EXPECT_THAT(messages.Texts(), IsEmpty());
}

class WindowsFlashCheck : public OnSimulator {
 protected:
  WindowsFlashCheck() : OnSimulator({"--fail-check", "prog"}) {}
};

TEST_F(WindowsFlashCheck, AFailedCheckIsShown) {
  OpenPort();
  std::string program = "unchanged";
  EXPECT_FALSE(sensor.getProgramInfo(program));
  EXPECT_EQ(program, "unchanged");
  EXPECT_THAT(messages.Texts(), testing::Contains(HasSubstr("文件信息校验附出错，请检查flash")));
}

// The image goes out through the write that outlives its wait; the sensor
// answers once the line has been quiet. The library waits ten seconds.
struct UpdateCase {
  const char* name;
  const char* result;
  bool succeeds;
};

class WindowsUpdate : public testing::TestWithParam<UpdateCase> {};

TEST_P(WindowsUpdate, IsJudgedByTheSensorsAnswer) {
  SimulatedSensor device({"--update-result", GetParam().result});
  ASSERT_TRUE(device.Started());
  MessageCapture messages;
  TSerialComClass sensor;
  ASSERT_TRUE(sensor.openPort(device.Port()));
  messages.Clear();
  Bytes image(20'000);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 7 + 3);
  testing::internal::CaptureStdout();
  EXPECT_EQ(sensor.updateDevice(image.data(), static_cast<int>(image.size())), GetParam().succeeds);
  testing::internal::GetCapturedStdout();
  if (GetParam().succeeds) {
    EXPECT_THAT(messages.Texts(), IsEmpty());
  } else {
    EXPECT_THAT(messages.Texts(), ElementsAre("写入升级文件错误！API: updateDevice, Check: SourceCode"));
  }
  const auto frames = device.Frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0], Frame({0x10, 0x01, 0x07, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0xDD, 0xC1, 0x10, 0x02}));
  sensor.closePort();
}

INSTANTIATE_TEST_SUITE_P(Sim, WindowsUpdate,
                         testing::Values(UpdateCase{"Accepted", "ok", true},
                                         UpdateCase{"Failed", "fail", false}),
                         [](const testing::TestParamInfo<UpdateCase>& info) {
                           return std::string(info.param.name);
                         });

// laserctl.exe as a Windows host runs it.
std::pair<DWORD, std::string> RunLaserctl(const std::string& arguments) {
  const std::string exe = Env("HALDEN_LASERCTL");
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (exe.empty() || !CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return {~0u, "cannot start laserctl"};
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  std::string command = "\"" + exe + "\" " + arguments;
  PROCESS_INFORMATION process{};
  const bool started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                      &startup, &process);
  CloseHandle(writeEnd);
  std::string out;
  if (started) {
    char buffer[512];
    DWORD n = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
  }
  CloseHandle(readEnd);
  if (!started) return {~0u, "cannot start laserctl"};
  WaitForSingleObject(process.hProcess, 30'000);
  DWORD status = ~0u;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {status, out};
}

// The device information comes after the window: thrown away before the
// matrix is asked for, never taken as the matrix.
TEST(WindowsFaults, ALateReplyIsNeverTakenAsTheNextCommandsAnswer) {
  SimulatedSensor device({"--late-file", "devi=150"});
  ASSERT_TRUE(device.Started());
  MessageCapture messages;
  TSerialComClass sensor;
  ASSERT_TRUE(sensor.openPort(device.Port()));
  std::string info;
  EXPECT_FALSE(sensor.getDeviceInfo(info));
  // The late reply (its frame and the 512-byte block) waits at the port
  // before the matrix is asked for.
  ASSERT_TRUE(vexo_detail::Access::WaitQueued(sensor, 16 + 512));
  messages.Clear();
  cv::Mat matrix;
  ASSERT_TRUE(sensor.loadCaliDataFromDeivce(matrix));
  EXPECT_EQ(cv::norm(matrix, cv::Mat::eye(4, 3, CV_64FC1), cv::NORM_INF), 0.0);
  EXPECT_THAT(messages.Texts(), IsEmpty());
  EXPECT_EQ(sensor.closePort(), 1);
}

TEST(WindowsFaults, AReplyWithAnotherFilesBlockIsRefused) {
  SimulatedSensor device({"--answer-file", "prog=devi"});
  ASSERT_TRUE(device.Started());
  MessageCapture messages;
  TSerialComClass sensor;
  ASSERT_TRUE(sensor.openPort(device.Port()));
  messages.Clear();
  std::string program = "unchanged";
  EXPECT_FALSE(sensor.getProgramInfo(program));
  EXPECT_EQ(program, "unchanged");
  EXPECT_THAT(messages.Texts(), ElementsAre("收到的文件类型与所读文件不符！API: readFileFromDevice(), Check: "
                                            "aFileData[4..7] != aFileType"));
  EXPECT_EQ(sensor.closePort(), 1);
}

// A port registered under SERIALCOMM while the program runs, as a driver
// does for an adapter plugged in (again); removed when the test ends.
class RegisteredPort {
 public:
  RegisteredPort(const char* device, const std::string& name) : device_(device) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr,
                        REG_OPTION_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
      return;
    ok_ = RegSetValueExA(key, device_, 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                         static_cast<DWORD>(name.size() + 1)) == ERROR_SUCCESS;
    RegCloseKey(key);
  }
  ~RegisteredPort() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_SET_VALUE, &key) ==
        ERROR_SUCCESS) {
      RegDeleteValueA(key, device_);
      RegCloseKey(key);
    }
  }
  bool Ok() const { return ok_; }

 private:
  const char* device_;
  bool ok_ = false;
};

// The adapter is pulled and comes back under a number the instance's first
// port list did not have: isPortOn turns false, and the new name opens
// without closePort and without a restart.
TEST(WindowsFaults, APortThatComesBackUnderAnotherNameOpens) {
  SimulatedSensor first;
  ASSERT_TRUE(first.Started());
  MessageCapture messages;
  TSerialComClass sensor;
  ASSERT_TRUE(sensor.openPort(first.Port()));
  EXPECT_TRUE(sensor.isPortOn());
  first.Stop();
  TDeviceSensorStatus status;
  EXPECT_FALSE(sensor.getDeviceSensorStatus(status));
  EXPECT_FALSE(sensor.isPortOn());

  RegisteredPort registered("\\Device\\HaldenReplugged", "COM71");
  ASSERT_TRUE(registered.Ok());
  SimulatedSensor back(71, {});
  ASSERT_TRUE(back.Started());
  messages.Clear();
  ASSERT_TRUE(sensor.openPort("COM71"));
  EXPECT_THAT(messages.Texts(), ElementsAre("打开\\\\.\\COM71成功！"));
  EXPECT_TRUE(sensor.isPortOn());
  EXPECT_TRUE(sensor.getDeviceSensorStatus(status));
  EXPECT_EQ(sensor.closePort(), 1);
}

// Why a port would not open, for the host; the messages stay as they were.
TEST(WindowsFaults, AHostLearnsWhyAPortWouldNotOpen) {
  MessageCapture messages;
  TSerialComClass sensor;
  // Registered, but no device behind it.
  EXPECT_FALSE(sensor.openPort("COM98"));
  EXPECT_EQ(sensor.getPortOpenFailure(), TPortOpenFailure::missing);
  EXPECT_FALSE(sensor.getPortOpenFailureText().empty());
  EXPECT_THAT(messages.Texts(),
              testing::Contains("当前不存在COM98串口！API: OpenPort, Check : !Open_Com(Port)"));
  EXPECT_FALSE(sensor.openPort("COM0"));
  EXPECT_EQ(sensor.getPortOpenFailure(), TPortOpenFailure::missing);

  SimulatedSensor device;
  ASSERT_TRUE(device.Started());
  TSerialComClass holder;
  ASSERT_TRUE(holder.openPort(device.Port()));
  // Windows refuses a second handle on a serial device (it is opened without
  // sharing); Wine does not enforce that for the device it maps to a pty, so
  // the busy reason can be checked only where the open is refused.
  if (sensor.openPort(device.Port())) {
    EXPECT_EQ(sensor.getPortOpenFailure(), TPortOpenFailure::none);
    EXPECT_EQ(sensor.closePort(), 1);
  } else {
    EXPECT_EQ(sensor.getPortOpenFailure(), TPortOpenFailure::busy) << sensor.getPortOpenFailureText();
  }
  EXPECT_EQ(holder.closePort(), 1);
  ASSERT_TRUE(sensor.openPort(device.Port()));
  EXPECT_EQ(sensor.getPortOpenFailure(), TPortOpenFailure::none);
  EXPECT_EQ(sensor.closePort(), 1);
}

// An empty image is refused before anything is sent.
TEST(WindowsFaults, AnEmptyUpdateImageSendsNothing) {
  SimulatedSensor device;
  ASSERT_TRUE(device.Started());
  MessageCapture messages;
  TSerialComClass sensor;
  ASSERT_TRUE(sensor.openPort(device.Port()));
  messages.Clear();
  unsigned char image[4] = {1, 2, 3, 4};
  const auto start = steady_clock::now();
  EXPECT_FALSE(sensor.updateDevice(image, 0));
  EXPECT_LT(steady_clock::now() - start, milliseconds(5000));
  EXPECT_THAT(messages.Texts(), ElementsAre("升级文件数据错误！API: updateDevice, Check: len == 0"));
  EXPECT_THAT(device.Frames(), IsEmpty());
  EXPECT_EQ(sensor.closePort(), 1);
}

TEST(WindowsLaserctl, StatusFromTheSimulator) {
  SimulatedSensor device({"--temperature", "-200", "--humidity", "65"});
  ASSERT_TRUE(device.Started());
  const auto [status, out] = RunLaserctl("--port " + device.Port() + " status");
  EXPECT_EQ(status, 0u) << out;
  EXPECT_THAT(out, HasSubstr("temperature: -200"));
  EXPECT_THAT(out, HasSubstr("humidity: 65"));
  EXPECT_THAT(out, HasSubstr("\\\\.\\" + device.Port()));
}

}  // namespace
