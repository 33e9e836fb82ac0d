#!/usr/bin/python3
"""corvane web under many clients that misbehave: threads and resident memory (figures, not a
pass or fail).

Starts `corvane web` on a loopback port with a stand-in plug-in of its own (a TCP server in
this script streaming eight changing fields at 20 Hz, four of them charted), then

1. opens CLIENTS event streams (/events) that never read what they are sent, holds them for
   HOLD seconds, closes them and waits SETTLE seconds;
2. opens HALF connections that send half a request and nothing more, holds them as long,
   closes them and waits as long.

It prints the web server's threads and resident memory (VmRSS) before, at the highest while
held, and after each. Run from the repository's top folder:

    /usr/bin/python3 clients/python/bench/web_clients.py [--clients 400] [--half 500]
        [--hold 20] [--settle 10] [--client-dir clients/python]

--client-dir picks the corvane package to measure (an older tree, for a comparison).
"""

from __future__ import annotations

import argparse
import os
import resource
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
FIELDS = [f"test/bench/f{i}" for i in range(8)]


class StandInPlugin:
    """Hello, any token (acknowledged when asked, as the plug-in does), a cfgack for the
    configuration, then a tel line every 50 ms."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            conn, _ = self.server.accept()
            threading.Thread(target=self.session, args=(conn,), daemon=True).start()

    def session(self, conn):
        try:
            conn.sendall(b'{"t":"hello","proto":1,"plugin_version":"0.2.1","build_id":"'
                         + b"f" * 40 + b'","xplane_version":"12100","arch":"x86_64"}\n')
            buf = b""
            while b'"auth"' not in buf:
                data = conn.recv(65536)
                if not data:
                    return
                buf += data
            conn.sendall((b'{"t":"auth","ok":1}\n' if b'"ack":1' in buf else b"")
                         + b'{"t":"tel","kf":1,"ep":1,"v":{}}\n')
            while b'"fields"' not in buf:
                data = conn.recv(65536)
                if not data:
                    return
                buf += data
            count = buf.count(b'"name"')
            fields = ",".join(f'{{"id":{i},"type":2,"avail":1}}' for i in range(count))
            conn.sendall(f'{{"t":"cfgack","fields":[{fields}]}}\n'.encode())
            k = 0
            while True:
                values = ",".join(f'"{i}":{k * 0.37 + i:.6f}' for i in range(count))
                conn.sendall(f'{{"t":"tel","kf":{int(k == 0)},"ep":1,"v":{{{values}}}}}\n'
                             .encode())
                k += 1
                time.sleep(0.05)
        except OSError:
            pass
        finally:
            conn.close()


def proc_status(pid: int) -> tuple[int, float]:
    """(threads, resident MiB) of a process."""
    threads, rss_kib = 0, 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss_kib = int(line.split()[1])
    return threads, rss_kib / 1024


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def open_clients(port: int, count: int, request: bytes) -> list[socket.socket]:
    socks = []
    for _ in range(count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # a reader that never reads
        try:
            s.connect(("127.0.0.1", port))
            s.sendall(request)
        except OSError:
            s.close()
            continue
        socks.append(s)
    return socks


def peek(s: socket.socket) -> bytes:
    """The start of what the server sent, left on the socket (these clients never read)."""
    try:
        return s.recv(16, socket.MSG_PEEK | socket.MSG_DONTWAIT)
    except OSError:
        return b""


def hold(pid: int, seconds: float) -> tuple[int, float]:
    """The highest thread count and resident memory seen while waiting."""
    top_threads, top_rss = proc_status(pid)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(0.5)
        threads, rss = proc_status(pid)
        top_threads, top_rss = max(top_threads, threads), max(top_rss, rss)
    return top_threads, top_rss


def run(label: str, pid: int, port: int, count: int, request: bytes, hold_s: float,
        settle_s: float) -> None:
    before = proc_status(pid)
    socks = open_clients(port, count, request)
    top = hold(pid, hold_s)
    answers = [peek(s) for s in socks]
    served = sum(a.startswith(b"HTTP/1.0 200") for a in answers)
    refused = sum(a.startswith(b"HTTP/1.0 503") for a in answers)
    for s in socks:
        s.close()
    time.sleep(settle_s)
    after = proc_status(pid)
    print(f"{label}: {len(socks)} connected, {served} answered 200, {refused} answered 503; "
          f"threads {before[0]} before, {top[0]} at most "
          f"while held {hold_s:g} s, {after[0]} {settle_s:g} s after they left; resident "
          f"memory {before[1]:.1f} MiB before, {top[1]:.1f} MiB at most, {after[1]:.1f} MiB "
          f"after", flush=True)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--clients", type=int, default=400)
    p.add_argument("--half", type=int, default=500)
    p.add_argument("--hold", type=float, default=20.0)
    p.add_argument("--settle", type=float, default=10.0)
    p.add_argument("--client-dir", default=str(HERE.parent))
    args = p.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))

    plugin = StandInPlugin()
    web_port = free_port()
    env = dict(os.environ, PYTHONPATH=str(Path(args.client_dir).resolve()))
    web = subprocess.Popen([sys.executable, "-m", "corvane", "web", "--port", str(plugin.port),
                            "--listen", f"127.0.0.1:{web_port}", *FIELDS,
                            *(x for f in FIELDS[:4] for x in ("--chart", f))],
                           env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", web_port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or web.poll() is not None:
                    print("corvane web did not start", file=sys.stderr)
                    return 1
                time.sleep(0.1)
        time.sleep(3)  # a few seconds of chart history
        host = f"Host: 127.0.0.1:{web_port}\r\n".encode()
        print(f"corvane web from {args.client_dir}, {len(FIELDS)} fields at 20 Hz, 4 charted",
              flush=True)
        run(f"{args.clients} event streams that never read", web.pid, web_port, args.clients,
            b"GET /events HTTP/1.1\r\n" + host + b"\r\n", args.hold, args.settle)
        run(f"{args.half} half-sent requests", web.pid, web_port, args.half,
            b"GET /state HTTP/1.1\r\n" + host, args.hold, args.settle)
    finally:
        web.terminate()
        web.wait(10)
    return 0


if __name__ == "__main__":
    sys.exit(main())
