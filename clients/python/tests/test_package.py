"""The client as a user gets it: a wheel built from this tree offline, installed into a
fresh virtual environment, and the corvane command of that environment run against the
plug-in in corvane-sim, with nothing of the source tree on its path."""

from __future__ import annotations

import importlib.util
import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from conftest import INSTALL_HINT, MODULE_PACKAGES

import corvane

PYTHON_DIR = Path(__file__).resolve().parents[1]
ELEVATION = "sim/flightmodel/position/elevation"


def need_tool(module: str) -> None:
    """A packaging module, looked for without importing it into the test's process."""
    if importlib.util.find_spec(module) is None:
        pytest.fail(f"Python module {module} not found: install {MODULE_PACKAGES[module]} "
                    f"({INSTALL_HINT})", pytrace=False)


def run(args, **kw) -> subprocess.CompletedProcess:
    # The environment a user's shell has: no PYTHONPATH into this tree, no corvane settings.
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("PYTHON", "CORVANE_", "PIP_"))}
    env["PIP_NO_INDEX"] = "1"  # offline: the wheel needs nothing else
    r = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=120,
                       env=env, **kw)
    assert r.returncode == 0, f"{args}: exit {r.returncode}\n{r.stdout[-2000:]}\n{r.stderr[-3000:]}"
    return r


def build_wheel(folder: Path) -> Path:
    """The wheel as scripts/package.sh builds it: from a copy, so the tree stays clean."""
    for module in ("pip", "setuptools", "wheel"):
        need_tool(module)
    src = folder / "src"
    shutil.copytree(PYTHON_DIR / "corvane", src / "corvane",
                    ignore=shutil.ignore_patterns("__pycache__"))
    for name in ("pyproject.toml", "README.md"):
        shutil.copy(PYTHON_DIR / name, src / name)
    run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-w",
         folder / "dist", src], cwd=folder)
    wheels = list((folder / "dist").glob("corvane-*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


def test_the_wheel_installs_into_a_fresh_environment_and_runs_against_the_plug_in(
        sim, tmp_path):
    wheel = build_wheel(tmp_path)
    assert wheel.name == f"corvane-{corvane.__version__}-py3-none-any.whl"
    with zipfile.ZipFile(wheel) as z:
        files = set(z.namelist())
        info = f"corvane-{corvane.__version__}.dist-info"
        meta = z.read(f"{info}/METADATA").decode()
        entry = z.read(f"{info}/entry_points.txt").decode()
    assert {"corvane/cli.py", "corvane/py.typed", "corvane/web/app.js",
            "corvane/web/index.html"} <= files
    assert not any("__pycache__" in f or f.startswith("tests/") for f in files)
    assert "corvane = corvane.cli:main" in entry
    assert "Provides-Extra: mqtt" in meta and "Provides-Extra: plot" in meta

    need_tool("ensurepip")
    env_dir = tmp_path / "venv"
    run([sys.executable, "-m", "venv", env_dir], cwd=tmp_path)
    bin_dir = env_dir / ("Scripts" if os.name == "nt" else "bin")
    run([bin_dir / "python", "-m", "pip", "install", wheel], cwd=tmp_path)
    where = run([bin_dir / "python", "-c", "import corvane; print(corvane.__file__)"],
                cwd=tmp_path).stdout
    assert Path(where.strip()).is_relative_to(env_dir), where

    assert run([bin_dir / "corvane", "--version"]).stdout.strip() == \
        f"corvane {corvane.__version__}"
    ident = run([bin_dir / "corvane", "ident", "--root", sim.root], cwd=tmp_path).stdout
    assert ident.splitlines()[1] == "icao     C172", ident
    out = run([bin_dir / "corvane", "tail", "--plain", "--seconds", "2", "--root", sim.root,
               f"{ELEVATION}:hz=5"], cwd=tmp_path).stdout
    values = [float(w.split("=", 1)[1]) for line in out.splitlines() if " tel " in line
              for w in line.split() if w.startswith(ELEVATION + "=")]
    assert len(values) >= 3 and all(1400 < v < 1600 for v in values), out
