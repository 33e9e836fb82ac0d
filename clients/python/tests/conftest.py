"""Fixtures: the stand-in simulator corvane-sim with the real plug-in, in a fresh folder;
and the outside programs and Python packages the tests use, each found or failed for
with the Debian package that brings it.

The program's path comes from $CORVANE_SIM; tests that need it fail, saying how to build
it, when it is not set. Each simulator gets its own folder under tmp_path and is found through the port file
there, so several may run at once on different ports. The plug-in listens in a range of
ports of this run's own (CORVANE_TEST_BASE_PORT): a simulator that holds 49100-49109 on the
same machine changes nothing.
"""

from __future__ import annotations

import importlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

from corvane import Client, port_file_path  # noqa: E402

START_TIMEOUT_S = 15.0

# The Debian package of every outside program and Python package the tests use; all of
# them are in scripts/install-deps.sh, so on a machine it prepared none is missing.
PROGRAM_PACKAGES = {"mosquitto": "mosquitto", "mosquitto_passwd": "mosquitto",
                    "mosquitto_sub": "mosquitto-clients", "openssl": "openssl",
                    "chromium": "chromium", "chromedriver": "chromium-driver"}
MODULE_PACKAGES = {"paho.mqtt.client": "python3-paho-mqtt",
                   "selenium.webdriver": "python3-selenium", "matplotlib": "python3-matplotlib",
                   # The client's wheel, built offline and installed into a virtual environment
                   "pip": "python3-pip", "setuptools": "python3-setuptools",
                   "wheel": "python3-wheel", "ensurepip": "python3-venv"}
INSTALL_HINT = "scripts/install-deps.sh"
SYSTEM_DIRS = ["/usr/sbin", "/usr/bin"]  # mosquitto is in /usr/sbin, outside a user's PATH


def need_program(name: str) -> str:
    """The path of an outside program the test starts; fails the test, naming the package
    to install, when it is missing."""
    path = shutil.which(name) or next(
        (p for p in (os.path.join(d, name) for d in SYSTEM_DIRS) if os.access(p, os.X_OK)), None)
    if path is None:
        pytest.fail(f"{name} not found: install {PROGRAM_PACKAGES[name]} ({INSTALL_HINT})",
                    pytrace=False)
    return path


def need_module(name: str):
    """A Python package the test uses; fails the test, naming the package, when missing."""
    try:
        return importlib.import_module(name)
    except ImportError as e:
        hint = ("" if sys.executable == "/usr/bin/python3" else
                f"; this is {sys.executable}: Debian's packages are seen by /usr/bin/python3")
        pytest.fail(f"Python module {name} not found ({e}): install {MODULE_PACKAGES[name]} "
                    f"({INSTALL_HINT}){hint}", pytrace=False)


def _ports_free(first: int, count: int) -> bool:
    """True when a listener on all interfaces could take each of the ports now."""
    for port in range(first, first + count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", port))
            s.listen(1)
        except OSError:
            return False
        finally:
            s.close()
    return True


def _own_port_base() -> int:
    """Ten free ports for this test run's simulators, away from 49100-49109.

    A simulator with the plug-in may hold the plug-in's fixed range on this machine; the
    plug-in moves to the range named by CORVANE_TEST_BASE_PORT. The ranges lie below the
    kernel's ephemeral ports, and the process id picks where the search starts.
    """
    first, slots = 22000, 1000
    start = os.getpid() % slots
    for i in range(slots):
        base = first + ((start + i) % slots) * 10
        if _ports_free(base, 10):
            return base
    raise RuntimeError("no ten consecutive free ports between 22000 and 32000")


_PORT_BASE: int | None = None


def own_port_base() -> int:
    global _PORT_BASE
    if _PORT_BASE is None:
        _PORT_BASE = _own_port_base()
    return _PORT_BASE


def wait_for(cond, timeout_s: float, what: str, step_s: float = 0.02):
    """Polls cond until it returns something true; fails the test with what on timeout."""
    deadline = time.monotonic() + timeout_s
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"timed out after {timeout_s:g} s waiting for {what}")
        time.sleep(step_s)


class Sim:
    """One corvane-sim process; start() can be called again after kill() or stop()."""

    def __init__(self, exe: str, root: Path, extra_args: list[str]):
        self.exe = exe
        self.root = root
        self.extra_args = extra_args
        self.proc: subprocess.Popen | None = None
        self.log_path = root.parent / f"{root.name}-sim.log"
        self.starts = 0
        self.killed = False

    @property
    def port_file(self) -> Path:
        return port_file_path(self.root)

    def read_port(self) -> int | None:
        try:
            text = self.port_file.read_text().strip()
        except OSError:
            return None
        return int(text) if text.isdigit() else None

    def start(self) -> int:
        # The port file outlives the program; remove it so that its reappearance tells that
        # this run's plug-in is listening.
        self.port_file.unlink(missing_ok=True)
        args = [self.exe, "--root", str(self.root), *self.extra_args]
        plugin = os.environ.get("CORVANE_PLUGIN")
        if plugin:
            args += ["--plugin", plugin]
        self.starts += 1
        self.killed = False
        env = dict(os.environ, CORVANE_TEST_BASE_PORT=str(own_port_base()))
        # Under wine, one start in several hundred ends at once with status 1 and not a byte
        # of output: wine itself failed to start the program, which then never ran (it
        # prints its options' errors, and makes the simulator folder before it loads the
        # plug-in). That start is made again, once; any other early end fails the test.
        for attempt in (1, 2):
            log_start = self.log_path.stat().st_size if self.log_path.exists() else 0
            log = open(self.log_path, "a")
            self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=log,
                                         stderr=subprocess.STDOUT, text=True, env=env)
            log.close()

            def ready():
                return self.proc.poll() is not None or self.read_port() is not None

            wait_for(ready, START_TIMEOUT_S, "the port file of corvane-sim")
            if self.proc.poll() is None:
                return self.read_port()
            never_ran = (os.environ.get("CORVANE_SIM_UNDER_WINE") and self.proc.returncode == 1
                         and not self.root.exists() and self.log_path.stat().st_size == log_start)
            if attempt == 1 and never_ran:
                self.proc.stdin.close()
                continue
            pytest.fail(f"corvane-sim exited with {self.proc.returncode}:\n{self.log()}")

    @property
    def port(self) -> int:
        port = self.read_port()
        assert port is not None, "no port file"
        return port

    def send(self, line: str) -> None:
        """A control line on the program's standard input (load, crash, set NAME VALUE...)."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def log(self) -> str:
        try:
            return self.log_path.read_text(errors="replace")
        except OSError:
            return ""

    def stop(self) -> int | None:
        """Quits the program; returns its exit status (None when the test killed it)."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            try:
                self.send("quit")
                self.proc.stdin.close()
                self.proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        return None if self.killed else self.proc.returncode

    def kill(self) -> None:
        """Ends the program without a clean shutdown, as a crash of the simulator would."""
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.proc.stdin.close()
        self.killed = True

    def client(self, **kwargs) -> Client:
        return Client(root=self.root, **kwargs)


BUILD_HINT = ("cmake --preset default && cmake --build --preset default --target corvane-sim "
              "CorvanePlugin, then CORVANE_SIM=$PWD/build/default/corvane-sim")


def sim_exe() -> str:
    exe = os.environ.get("CORVANE_SIM")
    if not exe:
        pytest.fail(f"CORVANE_SIM is not set: it names the corvane-sim program these tests run "
                    f"(build it: {BUILD_HINT})", pytrace=False)
    if not os.access(exe, os.X_OK):
        pytest.fail(f"corvane-sim not found: CORVANE_SIM={exe} is not an executable program "
                    f"(build it: {BUILD_HINT})", pytrace=False)
    return exe


@pytest.fixture
def make_sim(tmp_path):
    """Starts corvane-sim processes with fresh folders; each is stopped with quit at the end."""
    sims: list[Sim] = []

    def make(*extra_args: str, name: str = "xp") -> Sim:
        sim = Sim(sim_exe(), tmp_path / name, list(extra_args))
        sims.append(sim)
        sim.start()
        return sim

    yield make
    failures = []
    for sim in sims:
        status = sim.stop()
        # A plug-in fault that a sanitizer reports shows in the exit status.
        if status not in (None, 0):
            failures.append(f"corvane-sim ended with status {status}:\n{sim.log()[-3000:]}")
    if failures:
        pytest.fail("\n".join(failures))


@pytest.fixture
def sim(make_sim) -> Sim:
    return make_sim()
