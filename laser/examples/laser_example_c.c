/* A minimal C host of the laser sensor library, through its C interface:
 * opens the port named on the command line, reads the sensor's status, its
 * device information and its calibration matrix, prints them and closes the
 * port. The handle's callback logs the library's messages as they happen
 * (the support library, vexoFunctions, shows them to the operator as well).
 *
 *   laser-example-c /dev/ttyUSB0
 *
 * Build against the installed library:
 *   cc -std=c99 laser_example_c.c $(pkg-config --cflags --libs vexoLaserControl) -o laser-example-c */
#include <stdio.h>

#include "vexoLaserControl_c.h"

static void print_message(void* user_data, const char* text, int color) {
  (void)user_data;
  printf("log: %s%s\n", color == 1 ? "failure: " : "", text);
}

int main(int argc, char** argv) {
  vexo_sensor* sensor;
  vexo_status status;
  char info[VEXO_INFO_BUFFER_SIZE];
  double matrix[VEXO_MATRIX_ELEMENTS];
  int failures = 0;
  int result;
  int row;

  if (argc != 2) {
    fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  sensor = vexo_sensor_create();
  if (!sensor) return 1;
  vexo_sensor_set_message_callback(sensor, print_message, NULL);

  result = vexo_sensor_open(sensor, argv[1]);
  if (result != VEXO_OK) {
    fprintf(stderr, "cannot open %s: %s\n", argv[1], vexo_result_name(result));
    vexo_sensor_destroy(sensor);
    return 1;
  }

  if (vexo_sensor_status(sensor, &status) == VEXO_OK) {
    printf("status: %s, temperature %d, humidity %d\n", status.sensor_status ? "ready" : "not ready",
           (int)status.temperature, (int)status.humidity);
  } else {
    ++failures;
  }

  if (vexo_sensor_device_info(sensor, info, sizeof info, NULL) == VEXO_OK) {
    printf("device information: \"%s\"\n", info);
  } else {
    ++failures;
  }

  if (vexo_sensor_load_matrix(sensor, matrix, VEXO_MATRIX_ELEMENTS) == VEXO_OK) {
    printf("calibration matrix (4 x 3):\n");
    for (row = 0; row < 4; ++row) {
      printf(" %12.6f %12.6f %12.6f\n", matrix[3 * row], matrix[3 * row + 1], matrix[3 * row + 2]);
    }
  } else {
    ++failures;
  }

  if (vexo_sensor_close(sensor) != VEXO_OK) ++failures;
  vexo_sensor_destroy(sensor);
  return failures == 0 ? 0 : 1;
}
