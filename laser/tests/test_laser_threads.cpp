// One instance used from several threads at once, against the simulated
// sensor: a port closed and reopened under running status queries, and
// status queries polled while files are written. Run under the thread
// sanitizer too (scripts/test --sanitize=thread -- -R LaserThreads).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stop_token>
#include <thread>

#include "laser_test_support.h"

using testing::IsEmpty;

namespace {

constexpr const char* kWriting =
    "当前正在写入数据，读取温湿度数据失败！API: getDeviceSensorStatus, Check: !enableGetDeviceStatus";

using LaserThreads = SensorOnSimulator;

// Asks for the status in a loop on a thread of its own until destroyed,
// pausing a little after each refusal, as a host's poller would.
class StatusPoller {
 public:
  explicit StatusPoller(TSerialComClass& sensor)
      : thread_([this, &sensor](std::stop_token stop) {
          TDeviceSensorStatus status;
          while (!stop.stop_requested()) {
            if (sensor.getDeviceSensorStatus(status)) {
              answered++;
            } else {
              refused++;
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
          }
        }) {}
  // Ends the loop; the counts are final afterwards.
  void Stop() {
    thread_.request_stop();
    thread_.join();
  }

  std::atomic<int> answered{0};
  std::atomic<int> refused{0};

 private:
  std::jthread thread_;
};

// What a status query may report when its port is closed under it: the
// failures of the port layer and the exchange, never a crash.
const std::set<std::string> kClosedUnderneath = {
    "串口未打开！API: getDeviceSensorStatus, Check: !isPortOpended",
    "向寻缝器写入数据失败！API: ComWriteAndRead(), Check: bWriteStat",
    "串口状态错误！API: ComWriteAndRead(), Check: ComStat",
    "从寻缝器读取数据失败！API: ComWriteAndRead(), Check: bReadStatus",
    // A reply cut off by the close, completed by the next one.
    "收到的控制命令数据帧校验码错误！API: calcReadDataVaild, Check: readData[12]== (BYTE)(crc >> 8) && "
    "readData[13] == (BYTE)(crc)",
};

TEST_F(LaserThreads, ClosingAndReopeningUnderRunningStatusQueries) {
  OpenPort();
  StatusPoller poller(sensor);
  for (int cycle = 0; cycle < 8; ++cycle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(sensor.closePort(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(sensor.openPort(device.path));
  }
  poller.Stop();

  EXPECT_GT(poller.answered.load(), 0);
  EXPECT_GT(poller.refused.load(), 0) << "the poller never ran into a closed port";
  for (const auto& text : messages.Texts()) {
    if (text.rfind("打开", 0) == 0) continue;  // the reopens
    EXPECT_TRUE(kClosedUnderneath.count(text)) << "unexpected: " << text;
  }
  messages.Clear();
  TDeviceSensorStatus status;
  EXPECT_TRUE(sensor.getDeviceSensorStatus(status)) << "the instance works on afterwards";
  EXPECT_THAT(messages.Texts(), IsEmpty());
}

// A query is either answered or refused with the writing message; one that
// slipped between an announcement and its file block would spoil the block
// and fail the write.
TEST_F(LaserThreads, StatusQueriesPolledDuringRepeatedWritesNeverInterleave) {
  OpenPort();
  StatusPoller poller(sensor);
  for (int i = 0; i < 6; ++i) {
    const std::string text = "device " + std::to_string(i);
    EXPECT_TRUE(sensor.setDeviceInfo(text)) << text;
    EXPECT_EQ(device.File("devi"), sensor_sim::Bytes(text.begin(), text.end()));
    // Room for queries between the writes.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  poller.Stop();

  EXPECT_GT(poller.answered.load(), 0);
  EXPECT_GT(poller.refused.load(), 0);
  for (const auto& text : messages.Texts()) EXPECT_EQ(text, kWriting);
  EXPECT_EQ(messages.Texts().size(), static_cast<std::size_t>(poller.refused.load()));
}

// A query that found the gate open just before a write closed it (the test
// opens the gate by hand in the middle of the write) waits for the whole
// write instead of slipping between its steps.
TEST_F(LaserThreads, AQueryThatPassedTheGateWaitsUntilTheWriteIsDone) {
  OpenPort();
  auto write = std::async(std::launch::async, [&] { return sensor.setDeviceInfo("kept apart"); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (device.BytesReceived() < 16 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  TSerialComClassProbe::SetStatusGate(sensor, true);
  TDeviceSensorStatus status;
  EXPECT_TRUE(sensor.getDeviceSensorStatus(status));
  EXPECT_TRUE(write.get());

  const auto received = device.Received();
  ASSERT_EQ(received.size(), 16u + 512u + 16u);
  EXPECT_EQ(received[2], 0x03) << "the announcement first";
  EXPECT_EQ(received[16], 0x53) << "then the file block";
  EXPECT_EQ(received[16 + 512 + 2], 0x06) << "the status query last";
  EXPECT_EQ(device.File("devi"), sensor_sim::Bytes({'k', 'e', 'p', 't', ' ', 'a', 'p', 'a', 'r', 't'}));
  EXPECT_THAT(messages.Texts(), IsEmpty());
}

}  // namespace
