// One instance used from several threads at once, against the simulated
// sensor: a port closed and reopened under running status queries, and
// status queries polled while files are written. Run under the thread
// sanitizer too (scripts/test --sanitize=thread -- -R LaserThreads).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include "laser_test_support.h"

using testing::IsEmpty;

namespace {

constexpr const char* kWriting =
    "当前正在写入数据，读取温湿度数据失败！API: getDeviceSensorStatus, Check: !enableGetDeviceStatus";

using LaserThreads = SensorOnSimulator;
using vexo_detail::timing::kReadWait;
using vexo_detail::timing::kReplyPause;

constexpr std::uint8_t kStatusCode = 0x06;
constexpr std::uint8_t kLaserCode = 0x04;

// A bound that only catches a hang: many exchanges' worth.
constexpr auto kHang = 10 * kReadWait;

// Waits (bounded by kHang) until `done` holds.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Frames of `code` the sensor received from position `from` on, up to the
// first frame of `until` (all of them when `until` is 0).
int FramesOf(const std::vector<sensor_sim::Bytes>& frames, std::size_t from, std::uint8_t code,
             std::uint8_t until = 0) {
  int count = 0;
  for (std::size_t i = from; i < frames.size(); ++i) {
    if (until != 0 && frames[i][2] == until) break;
    if (frames[i][2] == code) ++count;
  }
  return count;
}

// Asks for the status back to back, as a host's poller thread does: each
// call takes an exchange, so it never sleeps.
class TightPoller {
 public:
  explicit TightPoller(TSerialComClass& sensor)
      : thread_([&sensor, this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            TDeviceSensorStatus status;
            sensor.getDeviceSensorStatus(status);
            ++calls;
          }
        }) {}
  std::atomic<int> calls{0};

 private:
  std::jthread thread_;
};

// Runs one operation in a loop on a thread of its own until stopped,
// pausing a little after each failure, as a host's poller would.
class Poller {
 public:
  explicit Poller(std::function<bool()> operation)
      : thread_([this, operation = std::move(operation)](std::stop_token stop) {
          while (!stop.stop_requested()) {
            if (operation()) {
              answered++;
            } else {
              refused++;
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
          }
        }) {}
  // Asks for the status.
  explicit Poller(TSerialComClass& sensor)
      : Poller([&sensor] {
          TDeviceSensorStatus status;
          return sensor.getDeviceSensorStatus(status);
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

// What an operation may report when its port is closed under it: the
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

// The status query checks the port flag first; the laser switch goes
// straight to the exchange, so it meets the port being replaced head-on.
TEST_F(LaserThreads, ClosingAndReopeningUnderRunningOperations) {
  OpenPort();
  {
    Poller status(sensor);
    Poller laser([this] { return sensor.setPwmEnable(false); });
    auto answered = [&] { return status.answered.load() + laser.answered.load(); };
    auto refused = [&] { return status.refused.load() + laser.refused.load(); };
    // Each close comes once the open port has answered again, and each
    // reopen once the closed one has refused an operation.
    for (int cycle = 0; cycle < 8; ++cycle) {
      const int answeredBefore = answered();
      EXPECT_TRUE(Eventually([&] { return answered() > answeredBefore; })) << "cycle " << cycle;
      EXPECT_EQ(sensor.closePort(), 1);
      const int refusedBefore = refused();
      EXPECT_TRUE(Eventually([&] { return refused() > refusedBefore; })) << "cycle " << cycle;
      EXPECT_TRUE(sensor.openPort(device.path));
    }
    status.Stop();
    laser.Stop();
    EXPECT_GT(status.answered.load() + laser.answered.load(), 0);
    EXPECT_GT(status.refused.load() + laser.refused.load(), 0) << "the pollers never ran into a closed port";
  }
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
  Poller poller(sensor);
  // Six writes at least, and more until a query has met one; between two
  // writes the poller is answered again.
  for (int i = 0; i < 6 || (poller.refused.load() == 0 && i < 100); ++i) {
    const std::string text = "device " + std::to_string(i);
    EXPECT_TRUE(sensor.setDeviceInfo(text)) << text;
    EXPECT_EQ(device.File("devi"), sensor_sim::Bytes(text.begin(), text.end()));
    const int answered = poller.answered.load();
    EXPECT_TRUE(Eventually([&] { return poller.answered.load() > answered; })) << "no query between the writes";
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

// Threads are served in the order they came: a command from another thread
// waits for the exchange running and at most one the poller queued before
// it, never behind a stream of the poller's new ones.
TEST_F(LaserThreads, ACommandWaitsOnlyForTheExchangesQueuedBeforeItUnderATightPoller) {
  ASSERT_TRUE(sensor.openDeviceLaser(device.path, 1000, 50));
  TightPoller poller(sensor);
  ASSERT_TRUE(Eventually([&] { return poller.calls.load() >= 2; }));
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const std::size_t before = device.Frames().size();
    EXPECT_TRUE(sensor.setPwmEnable(i % 2 == 1));
    const auto frames = device.Frames();
    ASSERT_EQ(FramesOf(frames, before, kLaserCode), 1);
    EXPECT_LE(FramesOf(frames, before, kStatusCode, kLaserCode), 2);
  }
  EXPECT_TRUE(sensor.closeDeviceLaser());
}

// closePort waits for the exchanges running, whatever the pollers ask
// meanwhile: those still waiting for the line give up.
TEST_F(LaserThreads, ClosePortUnderTwoTightPollersWaitsOnlyForTheExchangesRunning) {
  OpenPort();
  TightPoller first(sensor);
  TightPoller second(sensor);
  for (int cycle = 0; cycle < 5; ++cycle) {
    SCOPED_TRACE(cycle);
    const int calls = first.calls.load() + second.calls.load();
    ASSERT_TRUE(Eventually([&] { return first.calls.load() + second.calls.load() >= calls + 2; }));
    const std::size_t before = device.Frames().size();
    EXPECT_EQ(sensor.closePort(), 1);
    EXPECT_LE(FramesOf(device.Frames(), before, kStatusCode), 2);
    ASSERT_TRUE(sensor.openPort(device.path));
  }
}

// Two transfers that overlap keep status queries out until both have ended;
// a query meanwhile is refused at once instead of waiting for the second.
TEST_F(LaserThreads, OverlappingTransfersKeepStatusQueriesRefusedUntilTheLastEnds) {
  OpenPort();
  const auto session = TSerialComClassProbe::Session(sensor);
  std::optional<vexo_detail::TransferScope> first;
  first.emplace(*session);
  std::promise<void> secondHoldsTheLine;
  std::promise<void> endSecond;
  std::thread second([&] {
    vexo_detail::TransferScope transfer(*session);
    secondHoldsTheLine.set_value();
    endSecond.get_future().wait();
  });
  ASSERT_TRUE(Eventually([&] { return session->transfersPending.load() == 2; }));
  first.reset();
  secondHoldsTheLine.get_future().wait();

  auto query = std::async(std::launch::async, [&] {
    TDeviceSensorStatus status;
    return sensor.getDeviceSensorStatus(status);
  });
  const bool returned = query.wait_for(kHang) == std::future_status::ready;
  endSecond.set_value();
  second.join();
  ASSERT_TRUE(returned) << "the query waited for the second transfer";
  EXPECT_FALSE(query.get());
  EXPECT_THAT(messages.Texts(), testing::ElementsAre(kWriting));
  TDeviceSensorStatus status;
  EXPECT_TRUE(sensor.getDeviceSensorStatus(status)) << "answered once both have ended";
}

// Each port has its own line: while one sensor's line is held, a second
// instance on a second sensor goes on exchanging.
TEST(LaserTwoPorts, AnInstanceNeverWaitsForAnotherPortsLine) {
  MessageCapture messages;
  SimulatedSensor one;
  SimulatedSensor two;
  ASSERT_TRUE(one.sensor.openPort(one.path));
  ASSERT_TRUE(two.sensor.openPort(two.path));
  const auto session = TSerialComClassProbe::Session(one.sensor);
  std::promise<void> release;
  std::promise<void> held;
  std::thread holder([&] {
    vexo_detail::LineTurn turn(*session);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  auto query = std::async(std::launch::async, [&] {
    TDeviceSensorStatus status;
    return two.sensor.getDeviceSensorStatus(status) && two.sensor.resetDevice();
  });
  const bool returned = query.wait_for(kHang) == std::future_status::ready;
  release.set_value();
  holder.join();
  ASSERT_TRUE(returned) << "the second port waited for the first port's line";
  EXPECT_TRUE(query.get());
  EXPECT_EQ(two.State().resets, 1);
}

// A message reaches the host after the exchange has let the line go: a
// handler that waits for another thread's call (a UI thread's Invoke) does
// not deadlock against it.
TEST(LaserMessages, AHandlerThatWaitsForAnotherThreadsCallDoesNotDeadlock) {
  sensor_sim::Behaviour faulty;
  faulty.errorCode = 2;
  SimulatedSensor device(faulty);
  ASSERT_TRUE(device.sensor.openPort(device.path));
  std::atomic<int> handled{0};
  std::atomic<int> otherCallsDone{0};
  std::atomic<int> otherCallsHung{0};
  vexo::APPsetMessageHandler([&](const std::string&, int) {
    if (handled++ > 0) return;
    auto other = std::async(std::launch::async, [&] { return device.sensor.resetDevice(); });
    if (other.wait_for(kHang) == std::future_status::ready) {
      ++otherCallsDone;
    } else {
      ++otherCallsHung;
    }
  });
  TDeviceSensorStatus status;
  EXPECT_FALSE(device.sensor.getDeviceSensorStatus(status));
  vexo::APPsetMessageHandler(nullptr);
  EXPECT_EQ(otherCallsDone.load(), 1);
  EXPECT_EQ(otherCallsHung.load(), 0);
}

}  // namespace
