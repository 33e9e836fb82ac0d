"""The plug-in's side of the wire played by the test, for lines the real plug-in never sends.

A TCP server on a free loopback port that greets each connection with a hello, takes any
token (answering it as the plug-in does: {"t":"auth","ok":1} when the client asks with
"ack":1, then the keyframe of a session's start, empty here), answers each
configuration with a cfgack (every field found, read as a float) and a keyframe, then sends
the lines the test gave it, and, when told to, a telemetry line per period until the
connection ends. One session at a time, like the plug-in.
"""

from __future__ import annotations

import socket
import threading
from typing import Callable

import pytest

HELLO = (b'{"t":"hello","proto":1,"plugin_version":"0.2.1","build_id":"' + b"f" * 40
         + b'","xplane_version":"12100","arch":"x86_64"}\n')
EMPTY_KEYFRAME = b'{"t":"tel","kf":1,"ep":1,"v":{}}\n'
AUTH_OK = b'{"t":"auth","ok":1}\n'


def cfgack(count: int) -> bytes:
    fields = ",".join(f'{{"id":{i},"type":2,"avail":1}}' for i in range(count))
    return f'{{"t":"cfgack","fields":[{fields}]}}\n'.encode()


def keyframe(count: int, value: float = 1.5) -> bytes:
    values = ",".join(f'"{i}":{value}' for i in range(count))
    return f'{{"t":"tel","kf":1,"ep":1,"v":{{{values}}}}}\n'.encode()


class FakePlugin:
    def __init__(self, lines: list[bytes] = (), stream: Callable[[int], bytes] | None = None,
                 period_s: float = 0.05):
        self.lines = [line.rstrip(b"\n") + b"\n" for line in lines]
        self.stream = stream
        self.period_s = period_s
        self.sessions = 0
        self.configs: list[bytes] = []
        self._stop = threading.Event()
        self._server = socket.create_server(("127.0.0.1", 0))
        self._server.settimeout(0.05)
        self.port = self._server.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, name="fake-plugin", daemon=True)
        self._thread.start()

    def close(self) -> None:
        self._stop.set()
        self._thread.join(10)
        self._server.close()

    def _serve(self) -> None:
        while not self._stop.is_set():
            try:
                conn, _ = self._server.accept()
            except (socket.timeout, OSError):
                continue
            self.sessions += 1
            with conn:
                try:
                    self._session(conn)
                except OSError:
                    pass  # the client went away

    def _session(self, conn: socket.socket) -> None:
        conn.settimeout(self.period_s)
        conn.sendall(HELLO)
        buf = b""
        authenticated = configured = False
        k = 0
        while not self._stop.is_set():
            try:
                data = conn.recv(65536)
                if not data:
                    return
                buf += data
            except socket.timeout:
                pass
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                if not authenticated and b'"auth"' in line:
                    authenticated = True
                    conn.sendall((AUTH_OK if b'"ack":1' in line else b"") + EMPTY_KEYFRAME)
                elif authenticated and b'"fields"' in line:
                    count = line.count(b'"name"')
                    self.configs.append(line)
                    conn.sendall(cfgack(count) + keyframe(count) + b"".join(self.lines))
                    configured = True
            if configured and self.stream is not None:
                conn.sendall(self.stream(k))
                k += 1


@pytest.fixture
def fake_plugins():
    """FakePlugin servers a test starts; each is closed at the end."""
    started: list[FakePlugin] = []

    def make(*args, **kwargs) -> FakePlugin:
        p = FakePlugin(*args, **kwargs)
        started.append(p)
        return p

    yield make
    for p in started:
        p.close()
