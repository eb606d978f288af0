// The sensor's side of the serial line: whatever the sensor answers, reply
// frames and file blocks reach the real library through a pseudo-terminal
// and its real serial layer, for each public operation that reads an answer.
// No answer may crash it, make it read or write out of bounds or hang it;
// what it reports must agree with the bytes it was given.
#include <array>
#include <cstring>
#include <opencv2/core.hpp>

#include "frame.h"
#include "sensor_on_pty.h"

using namespace halden::fuzz;

namespace {

SensorOnPty& Env() {
  static SensorOnPty env;
  return env;
}

// The first answer as the exchange sees it: at most 16 bytes, zeros after.
std::array<std::uint8_t, 16> FirstReply(const SensorScript& script) {
  std::array<std::uint8_t, 16> reply{};
  if (!script.answers.empty())
    std::memcpy(reply.data(), script.answers[0].data(), std::min<std::size_t>(16, script.answers[0].size()));
  return reply;
}

void Status(const SensorScript& script) {
  TDeviceSensorStatus status;
  const bool ok = Env().Run(script, [&](TSerialComClass& s) { return s.getDeviceSensorStatus(status); });
  if (!ok) return;
  const auto r = FirstReply(script);
  FUZZ_CHECK(vexo_detail::FrameCrcMatches(r.data()), "status accepted with a wrong CRC");
  FUZZ_CHECK((r[2] & 0x0F) == 0x06 && r[3] == 0x01, "status accepted a reply to another command");
  FUZZ_CHECK(status.isDataValid && r[5] != 0, "status accepted invalid data");
  FUZZ_CHECK(status.sensorStatus == (r[4] != 0), "sensor status does not follow byte 4");
  FUZZ_CHECK(status.temperature == static_cast<std::int16_t>(r[6] << 8 | r[7]), "temperature %d",
             status.temperature);
  FUZZ_CHECK(status.humidity == r[8], "humidity %d", status.humidity);
}

void InfoText(const SensorScript& script, bool program) {
  std::string text = "unchanged";
  const bool ok = Env().Run(
      script, [&](TSerialComClass& s) { return program ? s.getProgramInfo(text) : s.getDeviceInfo(text); });
  if (ok) {
    FUZZ_CHECK(text.size() <= 474, "information text of %zu bytes", text.size());
  } else {
    FUZZ_CHECK(text == "unchanged", "a failed read changed the text");
  }
}

void LoadMatrix(const SensorScript& script) {
  cv::Mat matrix(2, 2, CV_8UC1, cv::Scalar(7));
  const uchar* before = matrix.data;
  const bool ok = Env().Run(script, [&](TSerialComClass& s) { return s.loadCaliDataFromDeivce(matrix); });
  if (ok) {
    FUZZ_CHECK(matrix.rows == 4 && matrix.cols == 3 && matrix.type() == CV_64FC1 && matrix.isContinuous(),
               "loaded matrix is %dx%d of type %d", matrix.rows, matrix.cols, matrix.type());
  } else {
    FUZZ_CHECK(matrix.data == before && matrix.rows == 2 && matrix.at<uchar>(1, 1) == 7,
               "a failed load touched the caller's matrix");
  }
}

template <class Operation>
void Exchange(const SensorScript& script, Operation operation) {
  Env().Run(script, [&](TSerialComClass& s) {
    // A copy shares the open port but starts with the laser flag of the
    // original, so one input's laser never leaks into the next.
    TSerialComClass sensor(s);
    return operation(sensor);
  });
}

void RunOperation(int operation, const SensorScript& script) {
  switch (operation) {
    case 0:
      Status(script);
      break;
    case 1:
      Exchange(script, [](TSerialComClass& s) { return s.resetDevice(); });
      break;
    case 2:
      Exchange(script, [](TSerialComClass& s) { return s.setDeviceCameraStatus(true); });
      break;
    case 3:
      Exchange(script, [](TSerialComClass& s) {
        // The port is open already, so the name is not looked at.
        s.openDeviceLaser("", 300, 40);
        s.setDutyCycle(1, 2);
        return s.closeDeviceLaser();
      });
      break;
    case 4:
      LoadMatrix(script);
      break;
    case 5:
      InfoText(script, false);
      break;
    case 6:
      InfoText(script, true);
      break;
    case 7:
      Exchange(script, [](TSerialComClass& s) { return s.setDeviceInfo("fuzz device"); });
      break;
    case 8:
      Exchange(script,
               [](TSerialComClass& s) { return s.saveCaliDataToDeivce(cv::Mat::eye(4, 3, CV_64FC1)); });
      break;
    default: {
      std::array<unsigned char, 64> image{};
      Exchange(script, [&](TSerialComClass& s) { return s.updateDevice(image.data(), image.size()); });
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Env();
  return 0;
}

// Input: byte 0 picks the operation, the rest is the script of answers
// (ScriptFrom in sensor_on_pty.h).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const SensorScript script = ScriptFrom(std::span(data + 1, size - 1));
  RunOperation(data[0] % 10, script);
  return 0;
}
