// Device and program information and the firmware update against the
// simulated sensor. The update's wait for the result is shortened here; one
// test keeps the 10-second default.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "deviceInfo.h"
#include "laser_test_support.h"

using sensor_sim::Behaviour;
using sensor_sim::Bytes;
using sensor_sim::MakeFrame;
using testing::ElementsAre;
using testing::IsEmpty;
using namespace std::chrono_literals;

namespace {

// Closes the message list of the four result rows that fail. An update refused at its announcement
// ends with another message instead.
constexpr const char* kUpdateFailedMessage = "写入升级文件错误！API: updateDevice, Check: SourceCode";
// The exact 16 bytes the simulator must have received before any image byte. Tests compare the
// whole receive record with it, so a stray or missing byte anywhere fails them.
const Bytes kUpdateAnnouncement = {0x10, 0x01, 0x07, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0xDD, 0xC1, 0x10, 0x02};

// Byte i is i * 31 + 7 modulo 256: 7, 38, 69 and so on, 255 at i = 8 and 30 at i = 9. As 31 is
// odd, the pattern repeats only after 256 bytes, so a dropped or swapped byte shows up in a
// comparison.
Bytes Image(std::size_t size) {
  Bytes image(size);
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return image;
}

class LaserDeviceInfo : public SensorOnSimulator {
 protected:
  // Read while the fixture is constructed, before SetUp shortens the wait. Read any later it would
  // hold 1500 ms, and TearDown would put back the wrong value.
  std::chrono::milliseconds defaultWait = vexo_detail::UpdateResultWait();

  void SetUp() override {
    // The simulator answers an image 300 ms after its last byte.
    vexo_detail::SetUpdateResultWait(1500ms);
    OpenPort();
  }
  // The wait is set through a free function and outlives the fixture's sensor. It is put back here
  // because TearDown also runs after a failed ASSERT, where the end of the test body is not
  // reached.
  void TearDown() override { vexo_detail::SetUpdateResultWait(defaultWait); }

};

TEST_F(LaserDeviceInfo, DeviceInformationComesBackUpToItsFirstZeroByte) {
  // The text with a zero inside is built with its length, 5, because a plain literal would end at
  // the zero. The last row, 474 characters, is the longest text the sensor class accepts.
  const struct {
    std::string written;
    std::string readBack;
  } cases[] = {
      {"", ""},
      {"line 3, seam sensor left", "line 3, seam sensor left"},
      {std::string("ab\0cd", 5), "ab"},
      {std::string(474, 'x'), std::string(474, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written.size());
    ASSERT_TRUE(sensor.setDeviceInfo(c.written));
    // For "ab\0cd" the simulator holds all 5 bytes though only "ab" is read back: the text is cut
    // on reading, not on writing.
    EXPECT_EQ(device.File("devi").size(), c.written.size());
    // Filled beforehand so that the empty row proves something: a successful read must replace the
    // old text with "", not leave it alone.
    std::string read = "previous";
    ASSERT_TRUE(sensor.getDeviceInfo(read));
    EXPECT_EQ(read, c.readBack);
  }
  EXPECT_THAT(messages.Texts(), IsEmpty());
}

TEST_F(LaserDeviceInfo, DeviceInformationTooLongForTheBlockIsRefused) {
  // One character over the 474 that the test above writes successfully.
  EXPECT_FALSE(sensor.setDeviceInfo(std::string(475, 'y')));
  EXPECT_THAT(messages.Texts(), ElementsAre("数据长度出错！API: writeFile2Device, Check: aExtralInfoLen > 474"));
  EXPECT_EQ(device.Received().size(), 0u) << "nothing went out, not even the announcement";
}

TEST_F(LaserDeviceInfo, ProgramInformationIsRead) {
  device.Change([](sensor_sim::SensorProtocol& p) { p.files["prog"] = {'f', 'w', ' ', '2', '.', '1'}; });
  std::string program;
  ASSERT_TRUE(sensor.getProgramInfo(program));
  EXPECT_EQ(program, "fw 2.1");
}

TEST_F(LaserDeviceInfo, AFailedFileCheckLeavesTheTextAndIsShownForProgramInformationOnly) {
  std::string text = "unchanged";
  device.Change([](sensor_sim::SensorProtocol& p) { p.behaviour.failCheckType = "devi"; });
  EXPECT_FALSE(sensor.getDeviceInfo(text));
  EXPECT_EQ(text, "unchanged");
  EXPECT_THAT(messages.Texts(), IsEmpty());

  // Replaces "devi" as the failing type. The message list is still empty here, so the single
  // message expected below can only come from the program read.
  device.Change([](sensor_sim::SensorProtocol& p) { p.behaviour.failCheckType = "prog"; });
  EXPECT_FALSE(sensor.getProgramInfo(text));
  EXPECT_EQ(text, "unchanged");
  EXPECT_THAT(messages.Texts(),
              ElementsAre("文件信息校验附出错，请检查flash, API: readFileFromDevice(), Check: CMD_Get[4] == 0x00 && "
                          "aFileType != \"devi\""));
}

TEST_F(LaserDeviceInfo, EveryOperationNeedsAnOpenPort) {
  // A second instance that is never opened. The fixture's own sensor has its port open, so the
  // empty receive record at the end also shows that nothing went out through that one.
  TSerialComClass closed;
  std::string text;
  // A valid image, so that the closed port is the only reason left for updateDevice to refuse.
  Bytes image = Image(8);
  EXPECT_FALSE(closed.setDeviceInfo("x"));
  EXPECT_FALSE(closed.getDeviceInfo(text));
  EXPECT_FALSE(closed.getProgramInfo(text));
  EXPECT_FALSE(closed.updateDevice(image.data(), static_cast<int>(image.size())));
  EXPECT_THAT(messages.Texts(), ElementsAre("串口未打开！API: setDeviceInfo, Check: !isPortOpended",
                                            "串口未打开！API: getDeviceInfo, Check: !isPortOpended",
                                            "串口未打开！API: getProgramInfo, Check: !isPortOpended",
                                            "串口未打开！API: updateDevice, Check: !isPortOpended"));
  EXPECT_THAT(device.Received(), IsEmpty());
}

// An empty image too: announced, it would leave the sensor waiting for one
// and the call blocked for the whole result wait.
TEST_F(LaserDeviceInfo, AnUpdateWithoutImageOrWithNegativeOrZeroLengthSendsNothing) {
  vexo_detail::SetUpdateResultWait(60s);  // would hang the test if it waited
  Bytes image = Image(8);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sensor.updateDevice(nullptr, 8));
  EXPECT_FALSE(sensor.updateDevice(image.data(), -1));
  EXPECT_FALSE(sensor.updateDevice(image.data(), 0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // A null pointer with length 8 and a valid pointer with length -1 share this message; length 0
  // has its own.
  const char* refused = "升级文件数据错误！API: updateDevice, Check: data == nullptr || len < 0";
  EXPECT_THAT(messages.Texts(), ElementsAre(refused, refused, "升级文件数据错误！API: updateDevice, Check: len == 0"));
  // Must be checked before the status query below, which itself sends bytes to the simulator.
  EXPECT_THAT(device.Received(), IsEmpty());
  EXPECT_EQ(device.State().firmwareUpdates, 0);
  TDeviceSensorStatus status;
  EXPECT_TRUE(sensor.getDeviceSensorStatus(status)) << "the sensor is not left waiting for an image";
}

TEST_F(LaserDeviceInfo, ARefusedUpdateAnnouncementSendsNoImageAndDoesNotWait) {
  device.Change([](sensor_sim::SensorProtocol& p) { p.behaviour.refuseUpdate = true; });
  vexo_detail::SetUpdateResultWait(60s);  // would hang the test if it waited
  Bytes image = Image(64);
  EXPECT_FALSE(sensor.updateDevice(image.data(), static_cast<int>(image.size())));
  EXPECT_EQ(device.Received(), kUpdateAnnouncement);
  EXPECT_THAT(messages.Texts(), ElementsAre("寻缝器拒绝升级！API: updateDevice, Check: CMD_Get[4] == 0x00"));
}

// The whole update up to its result is one transfer: a status query while
// the sensor flashes is refused at once (its purge would throw the result
// away), another command waits until the result has been read, and the
// update succeeds.
TEST_F(LaserDeviceInfo, StatusQueriesAreRefusedUntilTheUpdatesResultIsRead) {
  vexo_detail::SetUpdateResultWait(3s);
  Bytes image = Image(2000);
  // The image must outlive this thread. If an ASSERT below returns early, the destructor of the
  // future from std::async waits for the update, and the image, declared before it, is destroyed
  // only afterwards.
  auto update = std::async(std::launch::async, [&] { return sensor.updateDevice(image.data(), 2000); });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The count reaches 1 once the simulator has taken the whole image, so from then on the update
  // is only waiting for its result.
  while (device.State().firmwareUpdates == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(device.State().firmwareUpdates, 1);
  TDeviceSensorStatus status;
  EXPECT_FALSE(sensor.getDeviceSensorStatus(status));
  EXPECT_EQ(update.wait_for(0s), std::future_status::timeout) << "refused during the wait, not after it";
  EXPECT_TRUE(sensor.resetDevice()) << "served once the update is over";
  EXPECT_EQ(update.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(update.get());
  EXPECT_THAT(messages.Texts(),
              ElementsAre("当前正在写入数据，读取温湿度数据失败！API: getDeviceSensorStatus, Check: "
                          "!enableGetDeviceStatus"));
}

// When rawResult is set, those bytes are the sensor's answer and result does not decide: the rows
// that use it name kSuccess and still expect failure. The messages are compared exactly, in order.
struct ResultCase {
  const char* name;
  Behaviour::UpdateResult result;
  std::optional<Bytes> rawResult;
  bool succeeds;
  std::vector<std::string> messages;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ResultCase.
void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

class LaserUpdateResult : public LaserDeviceInfo, public testing::WithParamInterface<ResultCase> {};

TEST_P(LaserUpdateResult, IsJudgedWithAndWithoutTheLeadingFF) {
  const ResultCase& c = GetParam();
  device.Change([&](sensor_sim::SensorProtocol& p) {
    p.behaviour.updateResult = c.result;
    p.behaviour.updateResultBytes = c.rawResult;
  });
  const Bytes image = Image(3000);
  // updateDevice gets this copy while the expectation is built from the untouched image, so a
  // change made to the buffer before sending would be noticed.
  Bytes sent = image;
  EXPECT_EQ(sensor.updateDevice(sent.data(), static_cast<int>(sent.size())), c.succeeds);
  Bytes expected = kUpdateAnnouncement;
  expected.insert(expected.end(), image.begin(), image.end());
  EXPECT_EQ(device.Received(), expected) << "the announcement, then the image unchanged";
  EXPECT_EQ(device.State().lastFirmwareSize, image.size());
  EXPECT_EQ(messages.Texts(), c.messages);
}

// Inserts the byte instead of overwriting one: the frame grows by one and every original byte
// moves up one index.
Bytes WithLeadingFf(Bytes frame) {
  frame.insert(frame.begin(), 0xFF);
  return frame;
}

// Each row's name becomes part of the test name, so it must be unique and contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Forms, LaserUpdateResult,
    testing::Values(
        ResultCase{"Plain", Behaviour::UpdateResult::kSuccess, std::nullopt, true, {}},
        ResultCase{"LeadingFf", Behaviour::UpdateResult::kLeadingFf, std::nullopt, true, {}},
        ResultCase{"Byte5Zero", Behaviour::UpdateResult::kFailure, std::nullopt, false, {kUpdateFailedMessage}},
        ResultCase{"LeadingFfWithPatternUnshifted", Behaviour::UpdateResult::kSuccess,
                   Bytes{0xFF, 0x01, 0x81, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x02}, false,
                   {kMarksMessage, kUpdateFailedMessage}},
        ResultCase{"LeadingFfWithFailure", Behaviour::UpdateResult::kSuccess,
                   WithLeadingFf(MakeFrame(0x81, 0x00, {0x00, 0x00})), false, {kUpdateFailedMessage}},
        ResultCase{"NoResult", Behaviour::UpdateResult::kNone, std::nullopt, false,
                   {"串口状态错误！API: ComRead(), Check: !ComStat.cbInQue", kUpdateFailedMessage}}),
    [](const testing::TestParamInfo<ResultCase>& info) { return info.param.name; });

TEST_F(LaserDeviceInfo, TheUpdateWaitsTenSecondsByDefault) {
  vexo_detail::SetUpdateResultWait(defaultWait);
  // Guards against an earlier test that left its own wait behind, which defaultWait would then
  // have picked up.
  ASSERT_EQ(vexo_detail::UpdateResultWait(), 10s);
  Bytes image = Image(100);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(sensor.updateDevice(image.data(), static_cast<int>(image.size())));
  // The simulator's result is there long before this, yet the call takes the full wait, so this
  // test runs for at least ten seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
