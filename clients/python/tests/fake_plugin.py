"""The plug-in's side of the wire played by the test, for lines the real plug-in never sends.

A TCP server on a free loopback port that greets each connection with a hello, takes any
token (answering it as the plug-in does: {"t":"auth","ok":1} when the client asks with
"ack":1, then the keyframe of a session's start, empty here), answers each
configuration with a cfgack (every field found, read as a float) and a keyframe, then sends
the lines the test gave it, and, when told to, a telemetry line per period until the
connection ends. One session at a time, like the plug-in.

With deflate it takes an auth line's "deflate":1 as the plug-in does: everything after that
line is one zlib stream with a sync flush at every line end. chunk cuts what it sends into
pieces of that many bytes, each sent on its own after a short pause, as a slow link would
deliver them. float_values are the keyframe's values of float datarefs; the configuration's
"compact":1 has them written as the shortest text that reads back to the same float32,
otherwise with 17 digits, as the plug-in writes them.
"""

from __future__ import annotations

import socket
import struct
import threading
import time
import zlib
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


def float32(x: float) -> float:
    return struct.unpack("<f", struct.pack("<f", x))[0]


def shortest_float32(x: float) -> str:
    """The shortest decimal text that reads back to the float32 x."""
    f = float32(x)
    for digits in range(1, 10):
        text = f"{f:.{digits}g}"
        try:
            if float32(float(text)) == f:
                return text
        except OverflowError:  # rounded up past the largest float32
            pass
    return f"{f:.9g}"


def float_keyframe(values: list[float], compact: bool) -> bytes:
    text = ",".join(f'"{i}":' + (shortest_float32(v) if compact else f"{float32(v):.17g}")
                    for i, v in enumerate(values))
    return f'{{"t":"tel","kf":1,"ep":1,"v":{{{text}}}}}\n'.encode()


class FakePlugin:
    def __init__(self, lines: list[bytes] = (), stream: Callable[[int], bytes] | None = None,
                 period_s: float = 0.05, deflate: bool = False, chunk: int | None = None,
                 float_values: list[float] | None = None, host: str = "127.0.0.1",
                 after_auth: bytes | None = None, start_keyframe: bytes = EMPTY_KEYFRAME):
        self.lines = [line.rstrip(b"\n") + b"\n" for line in lines]
        self.stream = stream
        self.period_s = period_s
        self.deflate = deflate
        self.chunk = chunk
        self.float_values = float_values
        self.after_auth = after_auth  # sent raw in place of the answer to the token
        # The keyframe sent with the answer to the token: the table the plug-in had.
        self.start_keyframe = start_keyframe.rstrip(b"\n") + b"\n"
        self.sessions = 0
        self.configs: list[bytes] = []
        self.auths: list[bytes] = []
        self.sent_bytes = 0            # on the wire, after compression
        self._stop = threading.Event()
        self._server = socket.create_server((host, 0))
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
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        deflater = None

        def send(data: bytes) -> None:
            # Line by line: each ends with a sync flush, so it can be read as it arrives.
            if deflater is not None:
                data = b"".join(deflater.compress(line) + deflater.flush(zlib.Z_SYNC_FLUSH)
                                for line in data.splitlines(keepends=True))
            self.sent_bytes += len(data)
            if self.chunk is None:
                conn.sendall(data)
                return
            for at in range(0, len(data), self.chunk):
                conn.sendall(data[at:at + self.chunk])
                time.sleep(0.0005)

        send(HELLO)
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
                    self.auths.append(line)
                    if self.after_auth is not None:
                        send(self.after_auth)
                        continue
                    if self.deflate and b'"deflate":1' in line:
                        deflater = zlib.compressobj()
                    send((AUTH_OK if b'"ack":1' in line else b"") + self.start_keyframe)
                elif authenticated and b'"fields"' in line:
                    count = line.count(b'"name"')
                    self.configs.append(line)
                    if self.float_values is not None:
                        first = float_keyframe(self.float_values[:count], b'"compact":1' in line)
                    else:
                        first = keyframe(count)
                    send(cfgack(count) + first + b"".join(self.lines))
                    configured = True
            if configured and self.stream is not None:
                send(self.stream(k))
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
