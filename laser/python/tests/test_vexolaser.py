"""The Python package against sensor-sim on a pseudo-terminal, through the
library's C interface."""

from __future__ import annotations

import threading
from pathlib import Path
from typing import List, Tuple

import numpy as np
import pytest

import vexolaser
from vexolaser import NoReply, PortBusy, PortNotFound, Sensor, Status, VexoError


def test_ports_lists_the_simulators_pseudo_terminal(sim) -> None:
    assert sim.port in vexolaser.ports()


def test_a_session_reads_and_writes_everything(start_sim) -> None:
    sim = start_sim(program_info="FW 3.1.4")
    messages: List[Tuple[str, int]] = []
    with Sensor(sim.port, on_message=lambda text, color: messages.append((text, color))) as sensor:
        assert sensor.is_open
        assert any(sim.port in text and "成功" in text for text, _ in messages)

        status = sensor.status()
        assert status == Status(ready=True, temperature=235, humidity=41, data_valid=True)

        sensor.camera(True)
        sensor.camera(False)
        sensor.laser(True)
        assert sensor.is_laser_on
        sensor.set_duty(2000, 80)
        sensor.laser(False)
        assert not sensor.is_laser_on

        sensor.set_device_info("cell 4 / 线激光")
        assert sensor.device_info() == "cell 4 / 线激光"
        assert sensor.program_info() == "FW 3.1.4"

        matrix = np.arange(12, dtype=np.float64).reshape(4, 3) / 7.0 - 0.5
        sensor.save_matrix(matrix)
        loaded = sensor.matrix()
        assert loaded.shape == (4, 3) and loaded.dtype == np.float64
        np.testing.assert_array_equal(loaded, matrix)

        sensor.reset()
        sensor.update(b"\x01\x02\x03 image")
        assert sensor.is_open
    assert not sensor_is_usable(sensor)


def sensor_is_usable(sensor: Sensor) -> bool:
    try:
        sensor.status()
    except ValueError:  # handle released at the end of the block
        return False
    return True


def test_a_laser_left_on_is_switched_off_at_the_end_of_the_block(sim) -> None:
    with Sensor(sim.port) as sensor:
        sensor.laser(True)
    with Sensor(sim.port) as other:
        # The simulator's laser state is not visible here; closing sent the
        # switch-off frame (command 04, byte 4 = 01, byte 5 = 00).
        assert other.is_open
    frames = sim.frames.read_text().splitlines()
    assert any(line.startswith("10 01 04 00 01 00") for line in frames), frames


@pytest.mark.parametrize(
    "bad, error, text",
    [
        (np.zeros((3, 4)), ValueError, "4 x 3"),
        (np.zeros((4, 3, 1)), ValueError, "4 x 3"),
        (np.zeros(12), ValueError, "4 x 3"),
        (np.zeros((4, 3), dtype=np.float32), TypeError, "float64"),
        (np.zeros((4, 3), dtype=np.int64), TypeError, "float64"),
        ([[1, 2, 3]] * 4, TypeError, "float64"),
        (np.zeros((4, 3), dtype=">f8"), TypeError, "must be little-endian float64"),
    ],
)
def test_save_matrix_refuses_a_wrong_shape_or_type_and_sends_nothing(sim, bad, error, text) -> None:
    with Sensor(sim.port) as sensor:
        before = sim.frame_count()
        with pytest.raises(error, match=text):
            sensor.save_matrix(bad)
        assert sim.frame_count() == before


def test_save_matrix_takes_a_transposed_view_as_its_values(sim) -> None:
    values = np.arange(12, dtype=np.float64).reshape(3, 4)
    with Sensor(sim.port) as sensor:
        sensor.save_matrix(values.T)  # not C-contiguous
        np.testing.assert_array_equal(sensor.matrix(), values.T)


def test_failures_raise_vexo_error_with_the_librarys_message(start_sim) -> None:
    invalid = start_sim("--invalid-data")
    with Sensor(invalid.port) as sensor:
        with pytest.raises(VexoError) as caught:
            sensor.status()
        assert caught.value.code == -1 and caught.value.name == "VEXO_E_FAILED"
        assert "传回温湿度数据无效" in caught.value.message
        assert sensor.last_message == caught.value.message

    with pytest.raises(VexoError) as caught:
        Sensor("/dev/no-such-port").open()
    assert "不存在此串口: /dev/no-such-port" in caught.value.message

    closed = Sensor(invalid.port)
    with pytest.raises(VexoError, match="串口未打开"):
        closed.reset()
    with pytest.raises(VexoError, match="VEXO_E_ARGUMENT"):
        closed.set_duty(70000, 0)
    closed.destroy()


def test_a_sensor_that_answers_nothing_fails_in_bounded_time(start_sim) -> None:
    silent = start_sim("--silent")
    with Sensor(silent.port) as sensor:
        with pytest.raises(VexoError):
            sensor.status()
        with pytest.raises(VexoError):
            sensor.matrix()


def test_an_exception_in_the_block_is_not_hidden_by_closing(sim) -> None:
    with pytest.raises(KeyError):
        with Sensor(sim.port) as sensor:
            sensor.status()
            raise KeyError("from the block")


def test_threads_share_one_sensor(sim) -> None:
    errors: List[BaseException] = []
    with Sensor(sim.port) as sensor:

        def read() -> None:
            try:
                for _ in range(3):
                    assert sensor.status().temperature == 235
            except BaseException as error:  # noqa: B902 - reported below
                errors.append(error)

        threads = [threading.Thread(target=read) for _ in range(3)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
    assert not errors


def test_text_with_a_zero_character_is_refused() -> None:
    sensor = Sensor("x\0y")
    with pytest.raises(ValueError):
        sensor.open()
    with pytest.raises(ValueError):
        sensor.set_device_info("a\0b")
    sensor.destroy()


def test_failures_to_open_and_a_silent_sensor_raise_their_own_kinds(start_sim) -> None:
    with pytest.raises(PortNotFound) as caught:
        Sensor("/dev/no-such-port").open()
    assert "不存在此串口" in caught.value.message
    sim = start_sim()
    with Sensor(Path(sim.port)) as holder:  # a path is a port name too
        assert holder.is_open
        with pytest.raises(PortBusy) as busy:
            Sensor(sim.port).open()
        assert busy.value.message
    silent = start_sim("--silent")
    with Sensor(silent.port) as sensor:
        with pytest.raises(NoReply) as caught:
            sensor.status()
        assert isinstance(caught.value, VexoError)


def test_fast_without_trace_and_with_progress(sim, capfd) -> None:
    seen: List[Tuple[int, int]] = []
    image = bytes(range(256)) * 40
    with Sensor(sim.port, fast=True, trace=False) as sensor:
        assert sensor.status().temperature == 235
        sensor.set_device_info("fast")
        assert sensor.device_info() == "fast"
        sensor.update(image, progress=lambda sent, total: seen.append((sent, total)))
    assert seen == [(4096, len(image)), (8192, len(image)), (len(image), len(image))]
    assert "com write" not in capfd.readouterr().out


def test_the_message_handler_changes_and_destroy_while_another_thread_calls(start_sim) -> None:
    faulty = start_sim("--bad-crc")
    sensor = Sensor(faulty.port)
    sensor.open()
    stop = threading.Event()
    calls = [0]

    def poll() -> None:
        while not stop.is_set():
            with pytest.raises(VexoError):
                sensor.status()
            calls[0] += 1

    poller = threading.Thread(target=poll)
    poller.start()
    seen: List[str] = []
    for i in range(200):
        sensor.set_message_handler(lambda text, color, i=i: seen.append(text))
    while calls[0] < 3:
        threading.Event().wait(0.01)
    stop.set()
    poller.join()
    assert seen, "the handlers saw the poller's messages"

    def handler_destroys(text: str, color: int) -> None:
        with pytest.raises(RuntimeError):
            sensor.destroy()

    sensor.set_message_handler(handler_destroys)
    with pytest.raises(VexoError):
        sensor.status()
    inside = threading.Event()
    sensor.set_message_handler(lambda text, color: inside.set())
    running = threading.Thread(target=lambda: pytest.raises(VexoError, sensor.status))
    running.start()
    sensor.destroy()  # waits for the running call, then releases the handle
    running.join()
    with pytest.raises(ValueError):
        sensor.status()
