"""A minimal Python host of the laser sensor: reads the status and the
calibration matrix, and stores a matrix from a text file (4 lines of 3
numbers) when one is given, reading it back to show what the sensor holds.

    python3 laser_example.py /dev/ttyUSB0 [matrix.txt]
"""

import sys

import numpy as np

import vexolaser


def show(matrix: np.ndarray) -> None:
    for row in matrix:
        print("".join(f" {value:12.6f}" for value in row))


def main() -> int:
    if len(sys.argv) not in (2, 3):
        print(f"usage: {sys.argv[0]} PORT [MATRIX.txt]", file=sys.stderr)
        return 2
    port = sys.argv[1]
    try:
        with vexolaser.Sensor(port, on_message=lambda text, color: print("log:", text)) as sensor:
            status = sensor.status()
            print(f"status: {'ready' if status.ready else 'not ready'}, "
                  f"temperature {status.temperature}, humidity {status.humidity}")
            print("calibration matrix in the sensor:")
            show(sensor.matrix())
            if len(sys.argv) == 3:
                matrix = np.loadtxt(sys.argv[2], dtype=np.float64, ndmin=2)
                sensor.save_matrix(matrix)
                print(f"saved {sys.argv[2]}; the sensor now holds:")
                show(sensor.matrix())
    except vexolaser.VexoError as error:
        print(f"failed: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
