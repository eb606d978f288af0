// A minimal host of the laser sensor library: opens the port named on the
// command line, reads the sensor's status and its calibration matrix, prints
// both and closes the port. Failures are shown by the support library
// (vexoFunctions) as well.
//
//   laser-example /dev/ttyUSB0
#include <cstdio>
#include <string>

#include "vexoLaserControl.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  TSerialComClass& sensor = *SerialCom();
  if (!sensor.openPort(argv[1])) return 1;

  int failures = 0;
  TDeviceSensorStatus status;
  if (sensor.getDeviceSensorStatus(status)) {
    std::printf("status: %s, temperature %d, humidity %d\n", status.sensorStatus ? "ready" : "not ready",
                status.temperature, status.humidity);
  } else {
    ++failures;
  }

  cv::Mat matrix;
  if (sensor.loadCaliDataFromDeivce(matrix)) {
    std::printf("calibration matrix (%d x %d):\n", matrix.rows, matrix.cols);
    for (int r = 0; r < matrix.rows; ++r) {
      for (int c = 0; c < matrix.cols; ++c) std::printf(" %12.6f", matrix.at<double>(r, c));
      std::printf("\n");
    }
  } else {
    ++failures;
  }

  if (sensor.closePort() != 1) ++failures;
  return failures == 0 ? 0 : 1;
}
