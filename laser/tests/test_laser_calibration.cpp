// The calibration matrix against the simulated sensor: its bytes on the wire,
// the refusals, the fallback to the backup copy, wrong stored lengths and the
// loaded flag.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "fileBlock.h"
#include "laser_test_support.h"

using sensor_sim::Bytes;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// Compared whole with the captured text after its conversion from GBK, so any change to the
// library's wording must be repeated here. One such message appears for each file that fails its
// check.
constexpr const char* kFlashMessage =
    "文件信息校验附出错，请检查flash, API: readFileFromDevice(), Check: CMD_Get[4] == 0x00 && aFileType != "
    "\"devi\"";
// Follows the two flash messages when neither copy can be read, and only while
// DisplayReadInnerMatrixCheck is true.
constexpr const char* kReadFailedMessage =
    "从寻缝器读取标定矩阵失败！API: loadCaliDataFromDeivce(), Check: !getCaliDataFromDevice(matArr, readDataLen)";
// Shown only while DisplayReadInnerMatrixLengthCheck is true; the load fails either way.
constexpr const char* kWrongLengthMessage =
    "从寻缝器读取标定矩阵数据长度不对！API: loadCaliDataFromDeivce(), Check: readDataLen != dataLen";

// Little-endian doubles, row-major, as a sensor stores them; written out
// byte by byte so the test does not share the library's conversion.
Bytes MatrixBytes(std::initializer_list<double> values) {
  Bytes bytes;
  for (double v : values) {
    // The shifts take the lowest byte first whatever the host's byte order. For example 1.0 has
    // the bits 0x3FF0000000000000 and becomes six zero bytes, then F0 and 3F.
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  return bytes;
}

// Expects exactly twelve values, row by row. The copy has no bounds check: more would write past
// the matrix, and fewer would leave elements uninitialized.
cv::Mat Matrix(std::initializer_list<double> values) {
  cv::Mat m(4, 3, CV_64FC1);
  std::copy(values.begin(), values.end(), m.begin<double>());
  return m;
}

// Size and type are compared first because cv::norm throws when they differ. The largest
// difference must be exactly zero, as storing and loading doubles may not round them.
bool SameMatrix(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

class LaserCalibration : public SensorOnSimulator {
 protected:

  void SetUp() override {
    OpenPort();
  }
  // The two switches are set through free functions rather than on the sensor, so they outlive the
  // test's instance. Without this a test that ends with them off would silence the messages
  // expected by the next one.
  void TearDown() override {
    vexo::APPsetParamBool("DisplayReadInnerMatrixCheck", true);
    vexo::APPsetParamBool("DisplayReadInnerMatrixLengthCheck", true);
  }

  // Lists the file types of the read requests, which carry 0x03 0x00 in bytes 2 and 3 and the type
  // code from byte 4, in the order received. An unknown code becomes "?" so that it still upsets a
  // comparison.
  std::vector<std::string> TypesRequested() {
    std::vector<std::string> types;
    for (const auto& f : device.Frames())
      if (f[2] == 0x03 && f[3] == 0x00) types.push_back(sensor_sim::FileTypeOfCode(f.data() + 4).value_or("?"));
    return types;
  }
};

TEST_F(LaserCalibration, TheIdentityLikeMatrixIsStoredAsLittleEndianDoublesRowByRow) {
  ASSERT_TRUE(sensor.saveCaliDataToDeivce(cv::Mat::eye(4, 3, CV_64FC1)));
  Bytes expected(96, 0);
  // The ones of a 4 x 3 identity are elements 0, 4 and 8, and at 8 bytes each they start at bytes
  // 0, 32 and 64. In little-endian order the F0 and 3F of 1.0 come last, at offsets 6 and 7.
  for (std::size_t at : {0u, 32u, 64u}) {
    expected[at + 6] = 0xF0;
    expected[at + 7] = 0x3F;
  }
  EXPECT_EQ(device.File("cali"), expected);
  EXPECT_FALSE(sensor.isIntrinsicMatLoaded()) << "saving is not loading";
  EXPECT_THAT(messages.Texts(), IsEmpty());
}

TEST_F(LaserCalibration, AViewIntoALargerMatrixIsStoredInRowMajorOrder) {
  cv::Mat big(6, 5, CV_64FC1);
  for (int r = 0; r < big.rows; ++r)
    for (int c = 0; c < big.cols; ++c) big.at<double>(r, c) = 10.0 * r + c + 0.5;
  const cv::Mat view = big(cv::Rect(1, 2, 3, 4));  // rows 2..5, columns 1..3
  // The view's rows lie 40 bytes apart but hold only 24 bytes each. Copying 96 bytes straight from
  // its start would store 24.5 and 30.5 after 23.5, so this precondition keeps the test
  // meaningful.
  ASSERT_FALSE(view.isContinuous());
  ASSERT_TRUE(sensor.saveCaliDataToDeivce(view));
  EXPECT_EQ(device.File("cali"),
            MatrixBytes({21.5, 22.5, 23.5, 31.5, 32.5, 33.5, 41.5, 42.5, 43.5, 51.5, 52.5, 53.5}));
}

TEST_F(LaserCalibration, SaveRefusalsSendNothing) {
  // The cases also fix the order of the checks: port, then size, then type. The closed port is
  // reported although the size is wrong too, and the empty matrix is reported for its size. A 3 x
  // 4 matrix has the right 96 bytes, so only its shape gives it away.
  const struct {
    const char* name;
    cv::Mat matrix;
    bool portOpen;
    const char* message;
  } cases[] = {
      {"closed port, wrong size", cv::Mat::zeros(3, 4, CV_64FC1), false,
       "串口未打开！API: saveCaliDataToDeivce(), Check: !isPortOpended"},
      {"3 x 4", cv::Mat::zeros(3, 4, CV_64FC1), true,
       "保存标定矩阵失败,标定矩阵尺寸不对！API: saveCaliDataToDeivce(), Check: aCamLaser.cols != 3 || "
       "aCamLaser.rows != 4"},
      {"empty", cv::Mat(), true,
       "保存标定矩阵失败,标定矩阵尺寸不对！API: saveCaliDataToDeivce(), Check: aCamLaser.cols != 3 || "
       "aCamLaser.rows != 4"},
      {"4 x 3 float", cv::Mat::zeros(4, 3, CV_32FC1), true,
       "保存标定矩阵失败,标定矩阵数据类型不对！API: saveCaliDataToDeivce(), Check: aCamLaser.type() != CV_64FC1"},
      {"4 x 3 two channels", cv::Mat::zeros(4, 3, CV_64FC2), true,
       "保存标定矩阵失败,标定矩阵数据类型不对！API: saveCaliDataToDeivce(), Check: aCamLaser.type() != CV_64FC1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSerialComClass fresh;
    TSerialComClass& target = c.portOpen ? sensor : fresh;
    messages.Clear();
    EXPECT_FALSE(target.saveCaliDataToDeivce(c.matrix));
    EXPECT_THAT(messages.Texts(), ElementsAre(c.message));
  }
  // A total over all the cases, and over the opening of the port in SetUp as well.
  EXPECT_EQ(device.BytesReceived(), 0u);
}

TEST_F(LaserCalibration, ASavedMatrixLoadsBackAsAnIndependentCopy) {
  const cv::Mat saved = Matrix({1.5, -2.25, 3e-9, 4, 5, 6, 7, 8, 9, -1e300, 0.0, 12});
  ASSERT_TRUE(sensor.saveCaliDataToDeivce(saved));
  cv::Mat loaded;
  ASSERT_TRUE(sensor.loadCaliDataFromDeivce(loaded));
  EXPECT_TRUE(SameMatrix(loaded, saved));
  EXPECT_TRUE(sensor.isIntrinsicMatLoaded());
  EXPECT_EQ(TypesRequested(), std::vector<std::string>{"cali"}) << "no backup read when the matrix reads";

  // The loaded matrix owns its data: loading again into another matrix
  // leaves it alone.
  cv::Mat again;
  ASSERT_TRUE(sensor.loadCaliDataFromDeivce(again));
  again.at<double>(0, 0) = 99;
  EXPECT_EQ(loaded.at<double>(0, 0), 1.5);
  EXPECT_THAT(messages.Texts(), IsEmpty());
}

TEST_F(LaserCalibration, TheBackupCopyIsReadWhenTheMatrixFailsItsCheck) {
  const cv::Mat backup = Matrix({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  device.Change([&](sensor_sim::SensorProtocol& p) {
    p.files["back"] = MatrixBytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    // Only the first copy fails its check, so its flash message is expected even though the load
    // as a whole succeeds.
    p.behaviour.failCheckType = "cali";
  });
  cv::Mat loaded;
  ASSERT_TRUE(sensor.loadCaliDataFromDeivce(loaded));
  EXPECT_TRUE(SameMatrix(loaded, backup));
  EXPECT_TRUE(sensor.isIntrinsicMatLoaded());
  EXPECT_EQ(TypesRequested(), (std::vector<std::string>{"cali", "back"}));
  EXPECT_THAT(messages.Texts(), ElementsAre(kFlashMessage));
}

TEST_F(LaserCalibration, WhenBothCopiesFailTheCallersMatrixStaysAsItWas) {
  device.Change([](sensor_sim::SensorProtocol& p) {
    // A missing file is reported like one that fails its check, so each of the two copies adds a
    // flash message. The switch below hides only the closing message.
    p.files.erase("cali");
    p.files.erase("back");
  });
  const cv::Mat before = Matrix({7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7});
  // Cloned because cv::Mat copies share their data: with a plain copy, a load that wrote into the
  // target would change both and the comparison would still pass.
  cv::Mat target = before.clone();
  for (bool show : {true, false}) {
    SCOPED_TRACE(show);
    messages.Clear();
    vexo::APPsetParamBool("DisplayReadInnerMatrixCheck", show);
    EXPECT_FALSE(sensor.loadCaliDataFromDeivce(target));
    if (show)
      EXPECT_THAT(messages.Texts(), ElementsAre(kFlashMessage, kFlashMessage, kReadFailedMessage));
    else
      EXPECT_THAT(messages.Texts(), ElementsAre(kFlashMessage, kFlashMessage));
    EXPECT_TRUE(SameMatrix(target, before));
    EXPECT_FALSE(sensor.isIntrinsicMatLoaded());
  }
}

TEST_F(LaserCalibration, AStoredMatrixOfTheWrongLengthFailsTheLoad) {
  const cv::Mat before = Matrix({3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3});
  // A matrix takes 12 x 8 = 96 bytes, so 95 and 97 miss by one on either side, and 474 is the
  // longest file a block holds. These files pass the sensor's own check, so no flash message is
  // expected.
  for (std::size_t length : {48u, 95u, 97u, 200u, 474u}) {
    for (bool show : {true, false}) {
      SCOPED_TRACE(testing::Message() << length << " bytes, message " << show);
      device.Change([&](sensor_sim::SensorProtocol& p) { p.files["cali"] = Bytes(length, 0x11); });
      vexo::APPsetParamBool("DisplayReadInnerMatrixLengthCheck", show);
      messages.Clear();
      cv::Mat target = before.clone();
      EXPECT_FALSE(sensor.loadCaliDataFromDeivce(target));
      EXPECT_TRUE(SameMatrix(target, before));
      EXPECT_FALSE(sensor.isIntrinsicMatLoaded());
      if (show)
        EXPECT_THAT(messages.Texts(), ElementsAre(kWrongLengthMessage));
      else
        EXPECT_THAT(messages.Texts(), IsEmpty());
    }
  }
}

TEST_F(LaserCalibration, TheLoadedFlagStaysSetAfterALaterFailure) {
  cv::Mat loaded;
  ASSERT_TRUE(sensor.loadCaliDataFromDeivce(loaded));
  ASSERT_TRUE(sensor.isIntrinsicMatLoaded());
  // Half a matrix makes the second load fail on its length. The flag therefore records that some
  // load has succeeded, not that the last one did, and closing the port does not reset it either.
  device.Change([](sensor_sim::SensorProtocol& p) { p.files["cali"] = Bytes(48, 0); });
  EXPECT_FALSE(sensor.loadCaliDataFromDeivce(loaded));
  EXPECT_TRUE(sensor.isIntrinsicMatLoaded());
  ASSERT_EQ(sensor.closePort(), 1);
  EXPECT_TRUE(sensor.isIntrinsicMatLoaded());
  messages.Clear();
  EXPECT_FALSE(sensor.loadCaliDataFromDeivce(loaded));
  EXPECT_THAT(messages.Texts(), ElementsAre("串口未打开！API: loadCaliDataFromDeivce(), Check: !isPortOpended"));
}

// The conversions work on memory alone, so a library instance without an open port is enough here.
TEST(LaserMatrixConversion, RefusalsReportAndLeaveTheOutputAlone) {
  MessageCapture messages;
  TSerialComClass sensor;
  unsigned char bytes[96] = {};
  EXPECT_FALSE(TSerialComClassProbe::mat2Bytes(sensor, cv::Mat(), bytes, 96));
  EXPECT_FALSE(TSerialComClassProbe::mat2Bytes(sensor, cv::Mat::zeros(4, 3, CV_64FC2), bytes, 96));
  EXPECT_FALSE(TSerialComClassProbe::mat2Bytes(sensor, cv::Mat::zeros(2, 3, CV_64FC1), bytes, 96))
      << "48 bytes of elements cannot fill 96";
  const std::string refused = "传入cv::Mat错误！API: mat2Bytes, Check: aMatData.empty() || aMatData.channels() != 1";
  ASSERT_EQ(messages.Texts().size(), 3u);
  EXPECT_EQ(messages.Texts()[0], refused);
  EXPECT_EQ(messages.Texts()[1], refused);
  EXPECT_EQ(messages.Texts()[2], "传入cv::Mat错误！API: mat2Bytes, Check: len > aMatData.total() * aMatData.elemSize()");

  messages.Clear();
  cv::Mat target = cv::Mat::ones(2, 2, CV_64FC1);
  // The negative row count makes the matrix library throw. The conversion must turn that into a
  // message and false, and only the fixed start of the text is compared because the rest is the
  // matrix library's wording.
  EXPECT_FALSE(TSerialComClassProbe::bytes2Mat(sensor, target, bytes, -4, 3));
  ASSERT_EQ(messages.Texts().size(), 1u);
  EXPECT_THAT(messages.Texts()[0], testing::StartsWith("数据转换错误！API: bytes2Mat, Check: "));
  EXPECT_GT(messages.Texts()[0].size(), std::string("数据转换错误！API: bytes2Mat, Check: ").size())
      << "the matrix library's error text follows";
  EXPECT_EQ(target.rows, 2);
}

}  // namespace
