"""The package installs with pip into a virtual environment, from its source
tree and from a wheel built as scripts/package builds it, without network,
and works from there against the simulator."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parent.parent
# Debian's interpreter, whose venv, setuptools, wheel and numpy packages the
# installation uses; another Python on PATH may lack them.
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

# Imports the installed package (not the source tree) and reads the status.
_SESSION = """
import sys, vexolaser
print(vexolaser.__file__)
with vexolaser.Sensor(sys.argv[1]) as sensor:
    print(sensor.status().temperature)
"""


def _copy_of_the_source_tree(where: Path) -> Path:
    # pip builds in the tree it is given; a copy keeps the checkout clean.
    shutil.copytree(SOURCE, where, ignore=shutil.ignore_patterns("__pycache__", "tests", "*.egg-info", "build"))
    return where


def _run(*command: object, env: dict) -> str:
    done = subprocess.run([str(c) for c in command], env=env, capture_output=True, text=True)
    assert done.returncode == 0, f"{command}: {done.returncode}\n{done.stdout}\n{done.stderr}"
    return done.stdout


def _wheel_of(tree: Path, python: Path, env: dict) -> Path:
    wheels = tree.parent / "wheels"
    _run(python, "-m", "pip", "wheel", "--no-index", "--no-build-isolation", "--no-deps", "--wheel-dir", wheels, tree,
         env=env)
    (wheel,) = wheels.glob("vexolaser-*-py3-none-any.whl")
    return wheel


@pytest.mark.parametrize("source", ["source tree", "wheel"])
def test_pip_installs_into_a_venv_without_network(sim, tmp_path: Path, source: str) -> None:
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PIP_INDEX_URL", "PIP_FIND_LINKS")}
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    venv = tmp_path / "venv"
    # Debian's numpy, setuptools and wheel come from the system's packages.
    _run(PYTHON, "-m", "venv", "--system-site-packages", venv, env=env)
    python = venv / "bin" / "python3"
    tree = _copy_of_the_source_tree(tmp_path / "src")
    target = tree if source == "source tree" else _wheel_of(tree, python, env)
    _run(python, "-m", "pip", "install", "--no-index", "--no-build-isolation", target, env=env)
    assert "vexolaser" in _run(python, "-m", "pip", "list", env=env)

    lines = _run(python, "-c", _SESSION, sim.port, env=env).splitlines()
    assert Path(lines[0]).resolve().is_relative_to(venv.resolve()), lines[0]
    assert lines[1] == "235"
