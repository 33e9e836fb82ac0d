"""corvane web against clients that misbehave, with raw HTTP over sockets: requests for
another site's name, event streams that never read, requests never finished. The data comes
from a peer playing the plug-in."""

from __future__ import annotations

import os
import re
import socket
import threading
import time

import pytest

from conftest import wait_for
from corvane.web import CONNECTIONS_MAX, STREAMS_MAX
from fake_plugin import fake_plugins  # noqa: F401
from mqtt_support import CorvaneProcess, free_port, processes  # noqa: F401

FIELDS = [f"sim/f{i}" for i in range(8)]
TIMEOUT_S = 1  # the web server's --timeout in these tests
IDLE_THREADS = 4  # main, the plug-in's reader, the pusher and the HTTP server's accept loop

pytestmark = pytest.mark.skipif(not os.path.isdir("/proc/self"),
                                reason="counts the web server's threads in /proc")


def threads_of(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


def idle(web) -> int:
    """Waits until the server serves no connection; its thread count then."""
    wait_for(lambda: threads_of(web.proc.pid) == IDLE_THREADS, 10,
             f"the idle server's {IDLE_THREADS} threads")
    return IDLE_THREADS


def numbers(k: int) -> bytes:
    values = ",".join(f'"{i}":{k + i / 8}' for i in range(len(FIELDS)))
    return f'{{"t":"tel","kf":0,"ep":1,"v":{{{values}}}}}\n'.encode()


def big_texts(flowing: threading.Event):
    """Once flowing is set, 64 KiB of new text per line: a page that does not read is full
    within a second. Before, nothing changes and nothing is pushed to the pages."""
    def line(k: int) -> bytes:
        if not flowing.is_set():
            return b""
        values = ",".join(f'"{i}":"{chr(97 + (k + i) % 26) * 8192}"' for i in range(len(FIELDS)))
        return f'{{"t":"tel","kf":0,"ep":1,"v":{{{values}}}}}\n'.encode()
    return line


def start_web(processes, tmp_path, plugin, *extra):
    port = free_port()
    web = CorvaneProcess(tmp_path, ["web", "--listen", f"127.0.0.1:{port}", "--port", plugin.port,
                                    "--timeout", TIMEOUT_S, *extra, *FIELDS], name="web").start()
    processes.append(web)
    wait_for(lambda: "serving http://" in web.log() or web.proc.poll() is not None, 20,
             "the web server")
    assert web.proc.poll() is None, web.log()
    return web, port


def request(port: int, path: str, host: str | None, timeout_s: float = 10) -> tuple[int, bytes]:
    """The status and what arrived: the whole answer, or an event stream's first event."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout_s) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\n".encode()
                  + (f"Host: {host}\r\n".encode() if host is not None else b"") + b"\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            if path == "/events" and b"\n\n" in body:
                break
    return int(data.split(b" ", 2)[1]), data


def peek(s: socket.socket) -> bytes:
    try:
        return s.recv(64, socket.MSG_PEEK | socket.MSG_DONTWAIT)
    except OSError:
        return b""


def closed_by_server(s: socket.socket) -> bool:
    """Whether the server ended this connection (whatever it sent before is read away)."""
    try:
        while True:
            chunk = s.recv(1 << 20, socket.MSG_DONTWAIT)
            if not chunk:
                return True
    except BlockingIOError:
        return False
    except OSError:
        return True  # reset


def test_only_its_own_host_names_get_an_answer(fake_plugins, processes, tmp_path):
    plugin = fake_plugins(stream=numbers)
    web, port = start_web(processes, tmp_path, plugin, "--allow-host", "Panel.Example")
    wait_for(lambda: b'"sim/f0":' in request(port, "/state", f"127.0.0.1:{port}")[1]
             and b'"sim/f0":null' not in request(port, "/state", f"127.0.0.1:{port}")[1], 15,
             "live values\n" + web.log())
    cases = [(f"127.0.0.1:{port}", True), (f"localhost:{port}", True), ("localhost.", True),
             (f"[::1]:{port}", True), (f"panel.example:{port}", True),
             (f"attacker.example:{port}", False), ("attacker.example", False),
             (f"127.0.0.1.attacker.example:{port}", False), ("", False), (None, False)]
    for host, allowed in cases:
        for path in ("/state", "/events", "/"):
            status, data = request(port, path, host)
            if allowed:
                assert status == 200, (host, path, data[:300])
                if path != "/":
                    assert re.search(rb'"sim/f0":\d', data), (host, path, data[:300])
            else:
                # Nothing of the data: a page of another site reaching this address through
                # its own name (DNS rebinding) reads an error.
                assert status == 400 and b"sim/f0" not in data, (host, path, data[:300])
                assert b"--allow-host" in data


def test_event_streams_that_never_read_are_bounded_and_let_go(fake_plugins, processes,
                                                              tmp_path):
    flowing = threading.Event()
    plugin = fake_plugins(stream=big_texts(flowing))
    web, port = start_web(processes, tmp_path, plugin)
    host = f"127.0.0.1:{port}"
    wait_for(lambda: request(port, "/state", host)[0] == 200, 10, "the page")
    base = idle(web)
    socks = []
    try:
        for _ in range(3 * STREAMS_MAX):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", port))
            s.sendall(f"GET /events HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
            socks.append(s)
            assert threads_of(web.proc.pid) <= base + CONNECTIONS_MAX
        # As many streams as the limit got one (read without taking it off the socket:
        # these clients never read); the ones past the limit were refused at once.
        wait_for(lambda: [peek(s)[:12] for s in socks].count(b"HTTP/1.0 503") == 2 * STREAMS_MAX,
                 10, "the refusals")
        assert [peek(s)[:12] for s in socks].count(b"HTTP/1.0 200") == STREAMS_MAX
        # Values start to flow: each stream that does not read is let go once a send
        # waited out the timeout.
        flowing.set()
        wait_for(lambda: threads_of(web.proc.pid) <= base, 20, "the streams' threads to end")
        # What the server had sent before it let go still arrives, then the end.
        wait_for(lambda: all(closed_by_server(s) for s in socks), 10, "the connections' ends")
        assert request(port, "/state", host)[0] == 200
    finally:
        for s in socks:
            s.close()
    assert web.proc.poll() is None


def test_requests_never_finished_are_bounded_and_timed_out(fake_plugins, processes, tmp_path):
    plugin = fake_plugins(stream=numbers)
    web, port = start_web(processes, tmp_path, plugin)
    host = f"127.0.0.1:{port}"
    wait_for(lambda: request(port, "/state", host)[0] == 200, 10, "the page")
    base = idle(web)
    socks = []
    try:
        for _ in range(2 * CONNECTIONS_MAX):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(f"GET /state HTTP/1.1\r\nHost: {host}\r\n".encode())  # no end
            socks.append(s)
            assert threads_of(web.proc.pid) <= base + CONNECTIONS_MAX
        # A client that sends a byte now and then is no better off: the whole request has
        # the one timeout.
        slow = socket.create_connection(("127.0.0.1", port))
        socks.append(slow)
        wait_for(lambda: threads_of(web.proc.pid) <= base, 10,
                 "the unfinished requests' threads to end")
        slow.sendall(b"GET /state HTTP/1.1\r\n")

        def trickled_out():
            try:
                slow.sendall(b"X")
            except OSError:
                return True
            time.sleep(0.2)
            return closed_by_server(slow)

        wait_for(trickled_out, 5 * TIMEOUT_S + 5, "the server to end a trickling request",
                 step_s=0)
        wait_for(lambda: all(closed_by_server(s) for s in socks), 10, "the connections' ends")
        assert request(port, "/state", host)[0] == 200
    finally:
        for s in socks:
            s.close()
    assert web.proc.poll() is None
