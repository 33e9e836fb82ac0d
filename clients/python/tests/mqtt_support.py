"""A real mosquitto broker for the tests, a subscriber that records what it hears, and the
bridge run as its own process.

The broker is Debian's mosquitto, started on a free loopback port with a configuration file
of its own under the test's folder; tests that need it fail where it (or paho-mqtt) is not
installed, naming the package.
"""

from __future__ import annotations

import os
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import need_module, need_program, wait_for

PYTHON_DIR = Path(__file__).resolve().parents[1]


def need_paho():
    return need_module("paho.mqtt.client")


def mosquitto_exe() -> str:
    return need_program("mosquitto")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def can_connect(port: int) -> bool:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


class Broker:
    """One mosquitto process; restart() brings it back on the same port, without the
    retained messages it held (no persistence), as a crashed broker would come back."""

    def __init__(self, folder: Path, extra_conf: str = "", port: int | None = None):
        self.exe = mosquitto_exe()
        self.folder = folder
        folder.mkdir(parents=True, exist_ok=True)
        self.port = port or free_port()
        self.conf = folder / "mosquitto.conf"
        self.log_path = folder / "mosquitto.log"
        self.conf.write_text(f"listener {self.port} 127.0.0.1\n"
                             f"persistence false\n"
                             f"user root\n"
                             + (extra_conf or "allow_anonymous true\n"))
        self.proc: subprocess.Popen | None = None

    def start(self) -> "Broker":
        log = open(self.log_path, "a")
        self.proc = subprocess.Popen([self.exe, "-c", str(self.conf), "-v"], stdout=log,
                                     stderr=subprocess.STDOUT)
        log.close()

        def up():
            if self.proc.poll() is not None:
                pytest.fail(f"mosquitto exited with {self.proc.returncode}:\n{self.log()}")
            return can_connect(self.port)

        wait_for(up, 10, f"mosquitto on port {self.port}")
        return self

    def stop(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def log(self) -> str:
        try:
            return self.log_path.read_text(errors="replace")[-4000:]
        except OSError:
            return ""

    @property
    def url(self) -> str:
        return f"mqtt://127.0.0.1:{self.port}"


class Subscriber:
    """A paho client that subscribes to a filter and keeps every message it receives, with
    the time.monotonic() of its arrival."""

    def __init__(self, port: int, topic: str = "corvane/#", tls: dict | None = None,
                 auth: tuple[str, str] | None = None, name: str = "test-sub"):
        mqtt = need_paho()
        self.lock = threading.Lock()
        self.messages: list[tuple[float, str, bytes, bool]] = []
        self.connected = threading.Event()
        self.topic = topic
        c = mqtt.Client(client_id=f"{name}-{os.getpid()}-{id(self)}", clean_session=True)
        if auth:
            c.username_pw_set(*auth)
        if tls:
            c.tls_set(**tls)
        c.on_connect = self._on_connect
        c.on_message = self._on_message
        self.client = c
        c.connect("127.0.0.1", port, keepalive=10)
        c.loop_start()
        wait_for(self.connected.is_set, 10, f"the subscriber's connection to port {port}")

    def _on_connect(self, client, userdata, flags, rc):
        if rc == 0:
            client.subscribe(self.topic, qos=1)
            self.connected.set()

    def _on_message(self, client, userdata, msg):
        with self.lock:
            self.messages.append((time.monotonic(), msg.topic, bytes(msg.payload),
                                  bool(msg.retain)))

    def close(self) -> None:
        self.client.disconnect()
        self.client.loop_stop()

    def all(self) -> list[tuple[float, str, bytes, bool]]:
        with self.lock:
            return list(self.messages)

    def on(self, topic: str) -> list[bytes]:
        return [m[2] for m in self.all() if m[1] == topic]

    def latest(self) -> dict[str, bytes]:
        return {m[1]: m[2] for m in self.all()}

    def wait(self, cond, timeout_s: float, what: str):
        return wait_for(lambda: cond(self), timeout_s, what)

    def wait_payload(self, topic: str, pred, timeout_s: float = 10.0, after: int = 0):
        """Waits for a message on topic (from index after on) whose payload satisfies pred."""
        def seen(sub):
            msgs = sub.all()[after:]
            return next((m for m in msgs if m[1] == topic and pred(m[2])), None)
        return self.wait(seen, timeout_s, f"a message on {topic}")


def cli_env(**extra) -> dict:
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    for key in ("CORVANE_SESSION_TOKEN", "CORVANE_ROOT", "CORVANE_MQTT_USERNAME",
                "CORVANE_MQTT_PASSWORD"):
        env.pop(key, None)
    env.update(extra)
    return env


class CorvaneProcess:
    """python -m corvane ARGS as a process, its standard error kept in a file."""

    def __init__(self, folder: Path, args: list, name: str = "bridge", **env):
        self.log_path = folder / f"{name}.log"
        self.args = [sys.executable, "-m", "corvane", *map(str, args)]
        self.env = cli_env(**env)
        self.proc: subprocess.Popen | None = None

    def start(self) -> "CorvaneProcess":
        log = open(self.log_path, "a")
        self.proc = subprocess.Popen(self.args, stdout=log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=self.env)
        log.close()
        return self

    def log(self) -> str:
        try:
            return self.log_path.read_text(errors="replace")
        except OSError:
            return ""

    def kill(self) -> None:
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self) -> int | None:
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                return self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                return None
        return self.proc.returncode


@pytest.fixture
def make_broker(tmp_path):
    brokers: list[Broker] = []

    def make(extra_conf: str = "", name: str = "broker") -> Broker:
        need_paho()
        b = Broker(tmp_path / name, extra_conf)
        brokers.append(b)
        return b.start()

    yield make
    for b in brokers:
        b.stop()


@pytest.fixture
def broker(make_broker) -> Broker:
    return make_broker()


@pytest.fixture
def processes():
    """Corvane processes a test starts; each is stopped at the end."""
    procs: list[CorvaneProcess] = []
    yield procs
    for p in procs:
        p.stop()


@pytest.fixture
def subscribers():
    subs: list[Subscriber] = []
    yield subs
    for s in subs:
        s.close()
