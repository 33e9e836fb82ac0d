"""corvane web: a local web page with the live values, a chart, the events and the aircraft.

A small HTTP server (standard library) serves the page and pushes updates to it with
Server-Sent Events. The data comes either straight from the plug-in (this command is then
the plug-in's one client) or, with --mqtt, from the broker that corvane bridge publishes to,
so the page works beside every other consumer.

The chart is drawn by Chart.js from Debian's libjs-chart.js, served from
/usr/share/javascript; nothing is fetched from the internet and no copy is kept here.

Routes: /             the page (corvane/web/index.html, app.js, style.css)
        /events       the Server-Sent Events stream: a "snapshot" first, then "update"s
        /state        the snapshot as JSON
        /javascript/chart.js/chart.min.js   Chart.js from the system

The server binds 127.0.0.1 unless told otherwise: the page has no login. It answers only
requests whose Host names the address it serves, a loopback name (localhost, 127.0.0.1,
::1) or a name given with --allow-host, so that a site whose name was pointed at this
address cannot read the data from a visitor's browser. It serves at most CONNECTIONS_MAX
connections at once (STREAMS_MAX of them event streams), answers more with 503, and lets go
of a client that takes longer than --timeout to send its request or to take what is sent.
"""

from __future__ import annotations

import ctypes
import io
import json
import math
import os
import socket
import sys
import threading
import time
from collections import deque
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

from .cli import BadLineLog, UsageError, check_commands, make_client, parse_fields
from .client import AuthError, ConnectError, PortFileError
from .fields import Field
from .protocol import CfgAck, Disconnected, Evt, Hello, Ident, Tel

ASSETS = Path(__file__).resolve().parent / "web"
CHART_JS_DIRS = [Path("/usr/share/javascript/chart.js"), Path("/usr/share/nodejs/chart.js/dist")]
CHART_JS_URL = "/javascript/chart.js/chart.min.js"
PUSH_INTERVAL_S = 0.1      # updates are batched: at most ten a second per page
HISTORY_POINTS_MAX = 20 * 60 * 30   # per charted field, whatever --minutes says
UPDATES_KEPT = 200         # a page further behind than this gets a fresh snapshot
EVENTS_KEPT = 50
CONNECTIONS_MAX = 64       # served at once; one more is answered 503 and closed
STREAMS_MAX = 32           # of those, event streams: the rest stay for page loads
STREAM_SNDBUF_BYTES = 64 * 1024


def find_chart_js() -> Path | None:
    for d in CHART_JS_DIRS:
        for name in ("chart.umd.js", "chart.min.js", "chart.js"):
            p = d / name
            if p.is_file():
                return p
    return None


def jnum(v: float | str | None):
    if v is None or isinstance(v, str):
        return v
    return v if math.isfinite(v) else repr(v)


def value_of(text: str) -> float | str | None:
    """A value published by the bridge: a number, a text dataref's text, or cleared."""
    if not text:
        return None
    try:
        return float(text)
    except ValueError:
        return text


def parse_listen(text: str) -> tuple[str, int]:
    host, sep, port = text.rpartition(":")
    if not sep:
        host, port = "127.0.0.1", text
    host = host.strip("[]") or "127.0.0.1"
    if not port.isdigit() or not 0 <= int(port) < 65536:
        raise UsageError(f"--listen {text}: give HOST:PORT, e.g. 127.0.0.1:8080")
    return host, int(port)


# ---------------------------------------------------------------------------------------
# What the page shows, shared by the source thread and the page connections


class Hub:
    def __init__(self, names: list[str], chart: list[str], minutes: float, source: str):
        self.lock = threading.Condition()
        self.t0 = time.time()
        self.names = list(names)          # table rows in order; MQTT may add more
        self.chart = list(chart)
        self.window_s = minutes * 60
        self.source = source
        self.values: dict[str, float | None] = {n: None for n in names}
        self.peaks: dict[str, float | None] = {}
        self.updated: dict[str, float] = {}
        self.unavailable: set[str] = set()
        self.history: dict[str, deque] = {n: deque(maxlen=HISTORY_POINTS_MAX) for n in chart}
        self.events: deque[dict] = deque(maxlen=EVENTS_KEPT)
        self.ident: dict | None = None
        self.status = "connecting"
        self.pending: dict = {}
        self.updates: deque[tuple[int, str]] = deque(maxlen=UPDATES_KEPT)
        self.seq = 0
        self.closed = False
        self._snapshot_cache: tuple[int, str] | None = None

    def now(self) -> float:
        return round(time.time() - self.t0, 3)

    # -- from the source

    def _row(self, name: str) -> None:
        if name not in self.values:
            self.names.append(name)
            self.values[name] = None
            self.pending.setdefault("rows", []).append(name)

    def set_value(self, name: str, v: float | None, peak: bool = False) -> None:
        t = self.now()
        with self.lock:
            self._row(name)
            if peak:
                self.peaks[name] = v
                self.pending.setdefault("peaks", {})[name] = jnum(v)
                return
            self.values[name] = v
            self.updated[name] = t
            if v is None:
                self.unavailable.add(name)
            else:
                self.unavailable.discard(name)
            self.pending.setdefault("values", {})[name] = jnum(v)
            h = self.history.get(name)
            if h is not None and isinstance(v, float) and math.isfinite(v):
                h.append((t, v))
                self.pending.setdefault("points", {}).setdefault(name, []).append([t, v])
                while h and h[0][0] < t - self.window_s:
                    h.popleft()

    def add_event(self, kind: str, epoch: int | None, s: str | None,
                  acf: int | None = None) -> None:
        e = {"t": self.now(), "wall": time.time(), "kind": kind, "epoch": epoch, "s": s,
             "acf": acf}
        with self.lock:
            self.events.append(e)
            self.pending.setdefault("events", []).append(e)

    def set_ident(self, ident: dict) -> None:
        with self.lock:
            self.ident = ident
            self.pending["ident"] = ident

    def set_status(self, status: str) -> None:
        with self.lock:
            if status != self.status:
                self.status = status
                self.pending["status"] = status

    # -- to the pages

    def snapshot(self) -> dict:
        with self.lock:
            return self._snapshot()

    def snapshot_text(self) -> tuple[int, str]:
        """(seq, the snapshot as JSON). The JSON, history and all, is made once per update
        and shared by every page that asks until the next one; only "t" is fresh."""
        with self.lock:
            if self._snapshot_cache is None or self._snapshot_cache[0] != self.seq:
                body = self._snapshot()
                del body["t"]
                self._snapshot_cache = (self.seq, json.dumps(body, separators=(",", ":")))
            seq, text = self._snapshot_cache
            return seq, '{"t":' + json.dumps(self.now()) + "," + text[1:]

    def _snapshot(self) -> dict:
        return {"t": self.now(), "t0": self.t0, "source": self.source, "status": self.status,
                "window_s": self.window_s, "names": self.names, "chart": self.chart,
                "values": {n: jnum(v) for n, v in self.values.items()},
                "peaks": {n: jnum(v) for n, v in self.peaks.items()},
                "unavailable": sorted(self.unavailable),
                "history": {n: [[t, v] for t, v in h] for n, h in self.history.items()},
                "events": list(self.events), "ident": self.ident}

    def push(self) -> None:
        """Makes one update of what changed since the last one and wakes the pages."""
        with self.lock:
            if not self.pending:
                return
            self.pending["t"] = self.now()
            self.seq += 1
            self.updates.append((self.seq, json.dumps(self.pending, separators=(",", ":"))))
            self.pending = {}
            self.lock.notify_all()

    def wait_updates(self, after: int, timeout_s: float) -> tuple[int, list[str] | None]:
        """(latest seq, updates after `after`), or None for the list when the page fell so
        far behind that the ones it missed are gone: it needs a snapshot."""
        with self.lock:
            if self.seq <= after and not self.closed:
                self.lock.wait(timeout_s)
            if self.seq <= after:
                return after, []
            if not self.updates or self.updates[0][0] > after + 1:
                return self.seq, None
            return self.seq, [u for s, u in self.updates if s > after]

    def close(self) -> None:
        with self.lock:
            self.closed = True
            self.lock.notify_all()


# ---------------------------------------------------------------------------------------
# Sources


def plugin_source(args, fields: list[Field], hub: Hub, stop: threading.Event, log) -> None:
    names = [f.name for f in fields]
    client = make_client(args, reconnect=True)
    client.on_bad_line = BadLineLog(log)
    try:
        try:
            client.connect()
        except (ConnectError, PortFileError) as e:
            log(f"{e}; waiting for the simulator")
            hub.set_status("waiting for the simulator")
        client.configure(fields, args.commands, wait=False)
        while not stop.is_set():
            msg = client.recv(0.1)
            if msg is None:
                continue
            if isinstance(msg, Hello):
                hub.set_status("connected to the simulator")
            elif isinstance(msg, Disconnected):
                hub.set_status("simulator lost; reconnecting")
            elif isinstance(msg, CfgAck):
                # A fresh cfgack mid-session: a dataref was created late (its value comes
                # with the keyframe that follows) or went away.
                for name in msg.appeared:
                    log(f"{name} found now")
                for a in msg.fields:
                    if a.name is not None and not a.avail and 0 <= a.id < len(names):
                        hub.set_value(names[a.id], None)
            elif isinstance(msg, Tel) and not msg.stale:
                if msg.kf:
                    for i, n in enumerate(names):
                        if i not in msg.values:
                            hub.set_value(n, None)
                for i, v in msg.values.items():
                    if 0 <= i < len(names):
                        hub.set_value(names[i], v)
                for i, v in msg.peaks.items():
                    if 0 <= i < len(names):
                        hub.set_value(names[i], v, peak=True)
            elif isinstance(msg, Evt):
                hub.add_event(msg.kind, msg.epoch, msg.s, msg.acf)
            elif isinstance(msg, Ident):
                hub.set_ident({"epoch": msg.epoch, "icao": msg.icao, "descrip": msg.descrip,
                               "livery": msg.livery, "ui_name": msg.ui_name, "rel": msg.rel,
                               "build": msg.build})
    except AuthError as e:
        log(f"error: {e}")
        hub.set_status("the plug-in refused the session token")
    finally:
        client.close()


def mqtt_source(url: str, prefix: str, fields: list[Field], hub: Hub,
                stop: threading.Event, log, cafile: str | None = None) -> None:
    from .bridge import build_broker, field_topic, need_paho
    mqtt = need_paho()
    settings = build_broker(url)
    if cafile:
        settings.tls, settings.ca_file = True, cafile
    by_topic = {field_topic(prefix, f.name): f.name for f in fields}
    peak_by_topic = {field_topic(f"{prefix}/peak", f.name): f.name for f in fields}
    special = {f"{prefix}/status", f"{prefix}/ident", f"{prefix}/tel"}

    def on_connect(client, userdata, flags, rc):
        if rc == 0:
            client.subscribe(f"{prefix}/#", qos=1)
            hub.set_status(f"connected to the broker {settings.describe()}")
            log(f"subscribed to {prefix}/# at {settings.describe()}")
        else:
            hub.set_status(f"the broker refused: {mqtt.connack_string(rc)}")

    def on_disconnect(client, userdata, rc):
        hub.set_status("broker lost; reconnecting")

    def on_message(client, userdata, msg):
        topic, payload = msg.topic, bytes(msg.payload)
        text = payload.decode("utf-8", "replace")
        try:
            if topic == f"{prefix}/status":
                hub.set_status(f"bridge {text or 'gone'} (via {settings.describe()})")
            elif topic == f"{prefix}/ident":
                if text:
                    hub.set_ident(json.loads(text))
            elif topic.startswith(f"{prefix}/event/"):
                if not msg.retain and text:
                    e = json.loads(text)
                    acf = e.get("acf")
                    hub.add_event(e.get("kind", topic.rsplit("/", 1)[-1]), e.get("epoch"),
                                  e.get("s"), acf if isinstance(acf, int) else None)
            elif topic in special:
                pass
            elif topic in peak_by_topic:
                hub.set_value(peak_by_topic[topic], float(text) if text else None, peak=True)
            elif topic in by_topic:
                hub.set_value(by_topic[topic], value_of(text))
            elif not fields and not topic.startswith(f"{prefix}/peak/"):
                # Without a field list the page shows every value topic it hears.
                hub.set_value(topic[len(prefix) + 1:], value_of(text))
        except ValueError:
            pass  # not a number or not JSON: not the bridge's message

    c = mqtt.Client(client_id="", clean_session=True)
    if settings.username:
        c.username_pw_set(settings.username, settings.password)
    if settings.tls:
        import ssl
        c.tls_set(ca_certs=settings.ca_file, certfile=settings.cert_file,
                  keyfile=settings.key_file, tls_version=ssl.PROTOCOL_TLS_CLIENT)
        if settings.insecure:
            c.tls_insecure_set(True)
    c.on_connect = on_connect
    c.on_disconnect = on_disconnect
    c.on_message = on_message
    c.reconnect_delay_set(1, 8)
    c.connect_async(settings.host, settings.port, keepalive=30)
    c.loop_start()
    try:
        stop.wait()
    finally:
        c.disconnect()
        c.loop_stop()


# ---------------------------------------------------------------------------------------
# HTTP


class _DeadlineReader(io.RawIOBase):
    """Reads the request from the socket within one deadline for the whole of it: a client
    that sends a byte now and then cannot hold a connection longer than that."""

    def __init__(self, sock: socket.socket, timeout_s: float):
        self.sock = sock
        self.deadline: float | None = time.monotonic() + timeout_s

    def readable(self) -> bool:
        return True

    def readinto(self, buf) -> int:
        if self.deadline is not None:
            left = self.deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("the request was not complete in time")
            self.sock.settimeout(left)
        return self.sock.recv_into(buf)


class Handler(BaseHTTPRequestHandler):
    server_version = "corvane-web"
    hub: Hub = None
    chart_js: Path | None = None
    stop: threading.Event = None

    def log_message(self, fmt, *args):  # quiet: one line per request is noise here
        pass

    def setup(self):
        # Reads and writes that wait longer than the client timeout end the connection: a
        # page that stops reading its event stream is let go, and its memory with it.
        self.timeout = self.server.client_timeout_s
        super().setup()
        self.reader = _DeadlineReader(self.connection, self.timeout)
        self.rfile = io.BufferedReader(self.reader)

    def _send(self, status: int, body: bytes, ctype: str, cache: bool = False) -> None:
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "max-age=3600" if cache else "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _admitted(self) -> bool:
        """The request is read; from here only the client timeout per send applies. A Host
        this server does not answer for is refused: a page of another site whose name was
        made to point here (DNS rebinding) must not read the live data."""
        self.reader.deadline = None
        self.connection.settimeout(self.timeout)
        host = self.headers.get("Host")
        if self.server.host_allowed(host, self.connection):
            return True
        self._send(400, (f"corvane web does not answer for the Host {host!r}: it answers for "
                         f"{self.server.hosts_text()} (--allow-host NAME adds a name)\n").encode(),
                   "text/plain; charset=utf-8")
        return False

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        if not self._admitted():
            return
        path = self.path.split("?", 1)[0]
        files = {"/": ("index.html", "text/html; charset=utf-8"),
                 "/index.html": ("index.html", "text/html; charset=utf-8"),
                 "/app.js": ("app.js", "text/javascript; charset=utf-8"),
                 "/style.css": ("style.css", "text/css; charset=utf-8")}
        if path in files:
            name, ctype = files[path]
            self._send(200, (ASSETS / name).read_bytes(), ctype)
        elif path == CHART_JS_URL:
            if self.chart_js is None:
                self._send(404, b"Chart.js is not installed (apt-get install libjs-chart.js)\n",
                           "text/plain; charset=utf-8")
            else:
                self._send(200, self.chart_js.read_bytes(), "text/javascript; charset=utf-8",
                           cache=True)
        elif path == "/state":
            self._send(200, self.hub.snapshot_text()[1].encode(), "application/json")
        elif path == "/events":
            if self.server.stream_begin():
                try:
                    self.events()
                finally:
                    self.server.stream_end()
            else:
                self._send(503, f"corvane web serves at most {STREAMS_MAX} pages at once\n"
                           .encode(), "text/plain; charset=utf-8")
        else:
            self._send(404, b"not found\n", "text/plain; charset=utf-8")

    def events(self) -> None:
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        # A small send buffer: a page that stops reading fills it soon, and its next send
        # waits out the client timeout instead of the system holding megabytes for it.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, STREAM_SNDBUF_BYTES)
        hub = self.hub
        try:
            seq, snap = hub.snapshot_text()
            self._event("snapshot", snap)
            last_beat = time.monotonic()
            while not self.stop.is_set():
                seq, updates = hub.wait_updates(seq, 1.0)
                if updates is None:
                    seq, snap = hub.snapshot_text()
                    self._event("snapshot", snap)
                    continue
                for u in updates:
                    self._event("update", u)
                if not updates and time.monotonic() - last_beat > 15:
                    self.wfile.write(b": keep-alive\n\n")
                    self.wfile.flush()
                    last_beat = time.monotonic()
        except OSError:
            pass  # the page was closed, or stopped reading for longer than the timeout

    def _event(self, name: str, data: str) -> None:
        self.wfile.write(f"event: {name}\ndata: {data}\n\n".encode())
        self.wfile.flush()


def _host_name(host: str) -> str:
    """The name of a Host header, without its port: "[::1]:8080" gives "::1"."""
    host = host.strip().lower()
    if host.startswith("["):
        return host[1:].split("]", 1)[0]
    if host.count(":") == 1:
        host = host.split(":", 1)[0]
    return host.rstrip(".")


class Server(ThreadingHTTPServer):
    """At most CONNECTIONS_MAX connections are served at once, each by its own thread; one
    more is answered 503 at once and closed, without a thread. Of those, at most STREAMS_MAX
    are event streams. Every connection has the client timeout to send its request, and each
    send to it may wait that long."""

    daemon_threads = True
    request_queue_size = 64

    def __init__(self, address, handler, client_timeout_s: float, hosts: list[str]):
        self.client_timeout_s = client_timeout_s
        self.slots = threading.BoundedSemaphore(CONNECTIONS_MAX)
        self.streams_lock = threading.Lock()
        self.streams = 0
        self.ended = threading.Event()   # a connection ended: memory may be given back
        super().__init__(address, handler)
        bound = self.server_address[0]
        names = ["127.0.0.1", "localhost", "::1"]
        if bound not in ("0.0.0.0", "::"):
            names.append(bound)
        self.hosts = list(dict.fromkeys(_host_name(h) for h in names + hosts))

    def hosts_text(self) -> str:
        return ", ".join(self.hosts) + (" and this machine's addresses"
                                        if self.server_address[0] in ("0.0.0.0", "::") else "")

    def host_allowed(self, host: str | None, conn: socket.socket) -> bool:
        if not host:
            return False
        name = _host_name(host)
        if name in self.hosts:
            return True
        # Listening on every address: the address the request came to, as a literal, is
        # one of this machine's own.
        try:
            return name == _host_name(conn.getsockname()[0])
        except OSError:
            return False

    def process_request(self, request, client_address):
        if not self.slots.acquire(blocking=False):
            self._refuse(request)
            return
        try:
            super().process_request(request, client_address)
        except BaseException:
            self.slots.release()
            raise

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self.slots.release()
            self.ended.set()

    def _refuse(self, request: socket.socket) -> None:
        body = f"corvane web serves at most {CONNECTIONS_MAX} connections at once\n".encode()
        try:
            request.setblocking(False)
            request.send(b"HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
                         b"Retry-After: 5\r\nConnection: close\r\n"
                         + f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
            # Take what of the request has come, so that the close is an orderly end
            # after the answer, not a reset that may overtake it.
            request.recv(65536)
        except OSError:
            pass
        self.shutdown_request(request)

    def stream_begin(self) -> bool:
        with self.streams_lock:
            if self.streams >= STREAMS_MAX:
                return False
            self.streams += 1
            return True

    def stream_end(self) -> None:
        with self.streams_lock:
            self.streams -= 1

    def handle_error(self, request, client_address):
        # A client that went away mid-answer is no fault of the server's.
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)


def give_memory_back() -> None:
    """Returns freed heap to the system. Each connection's thread allocates in its own malloc
    arena; when many have ended, glibc keeps those pages unless asked to trim them."""
    try:
        trim = ctypes.CDLL(None).malloc_trim  # the C library the process already uses
    except (OSError, AttributeError, TypeError):
        return  # not glibc: nothing to ask
    trim(0)


def cmd_web(args) -> int:
    host, port = parse_listen(args.listen)
    fields = parse_fields(list(args.fields)) if args.fields else []
    check_commands(args.commands)
    if not fields and not args.mqtt:
        raise UsageError("give the FIELDs to show (with --mqtt they may be left out: every "
                         "value the bridge publishes is shown)")
    names: list[str] = []
    for f in fields:
        if f.name not in names:
            names.append(f.name)
    chart = list(dict.fromkeys(args.chart)) if args.chart else names[:4]
    unknown = [c for c in chart if fields and c not in names]
    if unknown:
        raise UsageError(f"--chart {unknown[0]}: not one of the FIELDs")
    if args.minutes <= 0:
        raise UsageError("--minutes must be above 0")
    if not args.timeout > 0:
        raise UsageError("--timeout must be above 0")
    for name in args.allow_host:
        if not name.strip() or "/" in name or any(c.isspace() for c in name.strip()):
            raise UsageError(f"--allow-host {name!r}: give a host name, like panel.example")
    if args.mqtt:
        from .bridge import build_broker, need_paho
        need_paho()
        if args.cafile and not os.path.isfile(args.cafile):
            raise UsageError(f"no such file: {args.cafile}")
        source_text = f"MQTT {build_broker(args.mqtt).describe()} ({args.prefix}/#)"
    else:
        source_text = "the plug-in"

    def log(text: str) -> None:
        print(f"corvane web: {text}", file=sys.stderr, flush=True)

    hub = Hub(names, chart, args.minutes, source_text)
    stop = threading.Event()
    chart_js = find_chart_js()
    if chart_js is None:
        log("warning: Chart.js is not installed (apt-get install libjs-chart.js): the page "
            "shows no chart")
    handler = type("PageHandler", (Handler,), {"hub": hub, "chart_js": chart_js, "stop": stop})
    try:
        server = Server((host, port), handler, args.timeout, args.allow_host)
    except OSError as e:
        raise UsageError(f"cannot listen on {host}:{port}: {e.strerror or e}") from None
    bound = server.server_address[1]
    shown = f"[{host}]" if ":" in host else host
    log(f"serving http://{shown}:{bound}/ with values from {source_text}")
    if host not in ("127.0.0.1", "localhost", "::1"):
        log(f"warning: listening on {host}: anyone who reaches this address sees the page "
            f"(it has no login)")

    if args.mqtt:
        target = lambda: mqtt_source(args.mqtt, args.prefix, fields, hub, stop, log,  # noqa: E731
                                     args.cafile)
    else:
        target = lambda: plugin_source(args, fields, hub, stop, log)  # noqa: E731
    failure: list[BaseException] = []

    def run_source():
        try:
            target()
        except BaseException as e:  # reported by the main thread
            failure.append(e)
            stop.set()

    def pusher():
        while not stop.wait(PUSH_INTERVAL_S):
            hub.push()

    threads = [threading.Thread(target=run_source, name="source", daemon=True),
               threading.Thread(target=pusher, name="push", daemon=True),
               threading.Thread(target=server.serve_forever, name="http", daemon=True)]
    for t in threads:
        t.start()
    import signal
    signal.signal(signal.SIGTERM, lambda *a: stop.set())
    start = time.monotonic()
    trimmed = start
    try:
        while not stop.wait(0.2):
            now = time.monotonic()
            if args.seconds is not None and now - start > args.seconds:
                break
            if server.ended.is_set() and now - trimmed > 5:
                server.ended.clear()
                trimmed = now
                give_memory_back()
    except KeyboardInterrupt:
        pass
    finally:
        stop.set()
        hub.close()
        server.shutdown()
        server.server_close()
        threads[0].join(5)
    if failure:
        raise failure[0]
    return 0
