"""sensor-sim on a pseudo-terminal for the tests.

SENSOR_SIM names the simulator (default: sensor-sim on PATH);
VEXOLASER_LIBRARY the library under test (default: the installed one)."""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path
from typing import Iterator, List, Optional

import pytest


class Simulator:
    """One sensor-sim process; `port` is its pseudo-terminal."""

    def __init__(self, options: List[str], flash: Optional[Path] = None, frames: Optional[Path] = None) -> None:
        program = os.environ.get("SENSOR_SIM") or shutil.which("sensor-sim")
        if not program:
            raise RuntimeError("sensor-sim not found (set SENSOR_SIM)")
        command = [program, *options]
        if flash is not None:
            command += ["--flash", str(flash)]
        self.frames = frames
        if frames is not None:
            command += ["--frame-log", str(frames)]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        assert self.process.stdout is not None
        self.port = self.process.stdout.readline().strip()
        if not self.port:
            self.stop()
            raise RuntimeError("sensor-sim printed no port")

    def frame_count(self) -> int:
        if self.frames is None or not self.frames.exists():
            return 0
        return len(self.frames.read_text().splitlines())

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process.stdout is not None:
            self.process.stdout.close()


@pytest.fixture
def start_sim(tmp_path: Path) -> Iterator:
    """Starts simulators with the given options; all end with the test."""
    started: List[Simulator] = []

    def start(*options: str, program_info: Optional[str] = None) -> Simulator:
        flash = None
        if program_info is not None:
            flash = tmp_path / f"flash{len(started)}"
            flash.write_text("prog " + program_info.encode("utf-8").hex().upper() + "\n")
        sim = Simulator(list(options), flash=flash, frames=tmp_path / f"frames{len(started)}")
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def sim(start_sim) -> Simulator:
    return start_sim()
