"""The corvane command: watch, record and inspect what the Corvane plug-in streams.

    corvane tail FIELD...              live table of values, peaks, events and identity
    corvane record FIELD... --out F    CSV (or JSON lines) with one row per telemetry line
    corvane discover [PREFIX]          the simulator's datarefs
    corvane profile [-n N] [FIELD...]  what reading each configured field costs
    corvane ident                      the loaded aircraft

A FIELD is NAME[:hz=H][:eps=E][:peak=max|min|abs][:type=int|float|double|floats|ints|data],
for example sim/flightmodel2/engines/N1_percent[0]:hz=5:eps=0.1; NAME[0:8] stands for the
elements 0 to 7 of an array (FIELD_SYNTAX in corvane.fields says it all).
"""

from __future__ import annotations

import argparse
import csv
import json
import math
import os
import shutil
import sys
import time
import traceback
import warnings

from . import __version__
from .client import DEFAULT_HOST, DEFAULT_PORT, ROOT_ENV, TOKEN_ENV, Client, CorvaneError
from .fields import (FIELD_SYNTAX, Field, FieldError, FieldWarning, field_name,
                     split_range)
from .fields import parse_fields as expand_field
from .protocol import (CfgAck, Disconnected, Error, Evt, Hello, Ident, Tel, type_name)

EXIT_OK = 0
EXIT_NOTHING = 1
EXIT_ERROR = 2
EXIT_INTERRUPTED = 130


class UsageError(Exception):
    pass


# ---------------------------------------------------------------------------------------
# Formatting


def fmt_value(v: float | str | None) -> str:
    """A value for people: integers without a point, others to float precision, texts as
    they are."""
    if v is None:
        return ""
    if isinstance(v, str):
        return v
    if math.isnan(v):
        return "nan"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    if v == int(v) and abs(v) < 1e12:
        return str(int(v))
    return f"{v:.7g}"


def fmt_exact(v: float | None) -> str:
    """A value for files: every digit the plug-in sent (repr gives nan, inf and -inf)."""
    if isinstance(v, str):
        return v
    return "" if v is None else repr(v)


def json_value(v: float):
    # JSON has no NaN or infinity; keep them as text so the file stays valid JSON.
    return v if isinstance(v, str) or math.isfinite(v) else repr(v)


def fmt_age(age: float | None) -> str:
    if age is None:
        return ""
    if age < 60:
        return f"{age:.1f}s"
    if age < 3600:
        return f"{age / 60:.0f}m"
    return f"{age / 3600:.0f}h"


# ---------------------------------------------------------------------------------------
# Arguments


def _connection_options(p: argparse.ArgumentParser) -> None:
    d = argparse.SUPPRESS  # so that options given before and after the command both count
    g = p.add_argument_group("connection")
    g.add_argument("--host", default=d, help=f"address of the simulator (default {DEFAULT_HOST})")
    g.add_argument("--port", type=int, default=d,
                   help="port of the plug-in (default: read from the port file under --root)")
    g.add_argument("--root", default=d, metavar="DIR",
                   help="the simulator's folder; its port file "
                        "Resources/plugins/CorvanePlugin/port.txt names the port "
                        f"(default ${ROOT_ENV}, else port {DEFAULT_PORT})")
    g.add_argument("--token", default=d,
                   help=f"session token (default ${TOKEN_ENV}, else the plug-in's default)")


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="corvane", description="Watch, record and inspect the Corvane X-Plane plug-in.",
        epilog=FIELD_SYNTAX, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--version", action="version", version=f"corvane {__version__}")
    _connection_options(p)
    sub = p.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    def command(name: str, help_text: str) -> argparse.ArgumentParser:
        sp = sub.add_parser(name, help=help_text, description=help_text, epilog=FIELD_SYNTAX,
                            formatter_class=argparse.RawDescriptionHelpFormatter)
        _connection_options(sp)
        return sp

    sp = command("tail", "Show live values, peaks, events and identity.")
    sp.add_argument("fields", nargs="+", metavar="FIELD")
    sp.add_argument("--command", dest="commands", action="append", default=[], metavar="NAME",
                    help="also report each start of this simulator command (repeatable)")
    sp.add_argument("--seconds", type=float, metavar="N", help="stop after N seconds")
    sp.add_argument("--plain", action="store_true",
                    help="print plain lines even on a terminal")

    sp = command("record", "Record telemetry to a CSV file (or JSON lines).")
    sp.add_argument("fields", nargs="+", metavar="FIELD")
    sp.add_argument("--out", required=True, metavar="FILE", help="file to write ('-' for stdout)")
    sp.add_argument("--jsonl", action="store_true",
                    help="write JSON lines (telemetry, events, identity) instead of CSV")
    sp.add_argument("--command", dest="commands", action="append", default=[], metavar="NAME",
                    help="with --jsonl, also record each start of this command (repeatable)")
    sp.add_argument("--seconds", type=float, metavar="N", help="stop after N seconds")

    sp = command("discover", "List the simulator's datarefs, optionally by name prefix.")
    sp.add_argument("prefix", nargs="?", default="", metavar="PREFIX")
    sp.add_argument("--json", action="store_true", help="one JSON object per dataref")
    sp.add_argument("--timeout", type=float, default=3.0, metavar="S",
                    help="how long to wait for a first page (default 3)")

    sp = command("profile", "Measure what reading each configured field costs.")
    sp.add_argument("fields", nargs="*", metavar="FIELD",
                    help="configure these fields first (this replaces the plug-in's "
                         "configuration); without, the current configuration is measured")
    sp.add_argument("-n", type=int, default=200, metavar="N", help="reads per field (default 200)")
    sp.add_argument("--timeout", type=float, default=3.0, metavar="S")

    sp = command("ident", "Show the loaded aircraft and the simulator build.")
    sp.add_argument("--json", action="store_true")
    sp.add_argument("--timeout", type=float, default=3.0, metavar="S")

    sp = command("bridge", "Publish the stream to an MQTT broker (needs python3-paho-mqtt).")
    sp.add_argument("fields", nargs="*", metavar="FIELD")
    sp.add_argument("--broker", metavar="URL",
                    help="mqtt://[user:pass@]host[:port] or mqtts://... for TLS; the user and "
                         "password may instead come from $CORVANE_MQTT_USERNAME and "
                         "$CORVANE_MQTT_PASSWORD or the config file")
    sp.add_argument("--topic-prefix", metavar="P", help="first level of every topic "
                    "(default corvane)")
    sp.add_argument("--config", metavar="FILE.toml",
                    help="fields, commands, broker and simulator settings")
    sp.add_argument("--command", dest="commands", action="append", default=[], metavar="NAME",
                    help="publish each start of this simulator command as an event (repeatable)")
    sp.add_argument("--tel", action="store_true",
                    help="also publish one JSON message per telemetry line on P/tel")
    sp.add_argument("--qos", type=int, choices=(0, 1), help="QoS of values (default 0)")
    sp.add_argument("--client-id", metavar="ID", help="MQTT client id (default: random)")
    g = sp.add_argument_group("TLS")
    g.add_argument("--tls", action="store_true", help="connect with TLS (implied by mqtts://)")
    g.add_argument("--cafile", metavar="FILE", help="CA certificates that sign the broker's "
                   "(default: the system's)")
    g.add_argument("--certfile", metavar="FILE", help="client certificate")
    g.add_argument("--keyfile", metavar="FILE", help="client certificate's key")
    g.add_argument("--tls-insecure", action="store_true",
                   help="do not check the broker's host name against its certificate")

    sp = command("web", "A local web page with live values, a chart, events and the aircraft.")
    sp.add_argument("fields", nargs="*", metavar="FIELD")
    sp.add_argument("--listen", default="127.0.0.1:8080", metavar="HOST:PORT",
                    help="where the page is served (default 127.0.0.1:8080; port 0 picks one)")
    sp.add_argument("--mqtt", metavar="URL", help="read the values from the broker that "
                    "corvane bridge publishes to (mqtt://[user:pass@]host[:port]) instead of "
                    "the plug-in")
    sp.add_argument("--topic-prefix", dest="prefix", default="corvane", metavar="P",
                    help="with --mqtt, the bridge's topic prefix (default corvane)")
    sp.add_argument("--cafile", metavar="FILE", help="with --mqtt, CA certificates that sign "
                    "the broker's (TLS; mqtts:// uses the system's)")
    sp.add_argument("--chart", action="append", default=[], metavar="NAME",
                    help="chart this field (repeatable; default the first four)")
    sp.add_argument("--minutes", type=float, default=5.0, metavar="M",
                    help="the chart shows the last M minutes (default 5)")
    sp.add_argument("--command", dest="commands", action="append", default=[], metavar="NAME",
                    help="show each start of this simulator command as an event (repeatable)")
    sp.add_argument("--seconds", type=float, metavar="N", help="stop after N seconds")

    sp = sub.add_parser("plot", help="Draw a recording: one panel per field with its peaks, "
                        "events marked (needs python3-matplotlib).",
                        description="Draw a recording of corvane record (CSV or JSON lines) "
                        "into a PNG or SVG: one panel per field with its peaks, events marked "
                        "on the time axis.")
    sp.add_argument("recording", metavar="RECORDING")
    sp.add_argument("--out", metavar="FILE", help="PNG, or SVG by its suffix "
                    "(default: RECORDING with .png)")
    sp.add_argument("--field", dest="fields", action="append", default=[], metavar="NAME",
                    help="draw only this field (repeatable; default: every field with values)")
    sp.add_argument("--title", help="title above the panels (default: the aircraft, when "
                    "the recording names it)")
    return p


def make_client(args, reconnect: bool) -> Client:
    host = getattr(args, "host", DEFAULT_HOST)
    port = getattr(args, "port", None)
    root = getattr(args, "root", None)
    if port is None and root is None:
        root = os.environ.get(ROOT_ENV) or None
        if root is None:
            port = DEFAULT_PORT
    if port is not None and not 0 < port < 65536:
        raise UsageError(f"--port {port} is not a port number")
    try:
        return Client(host, port, root=root, token=getattr(args, "token", None),
                      reconnect=reconnect)
    except ValueError as e:
        raise UsageError(str(e)) from None


def parse_fields(texts: list[str]) -> list[Field]:
    """The fields of the command line, ranges expanded; hz above 20 is clamped with a warning."""
    fields = []
    for s in texts:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", FieldWarning)
            try:
                fields.extend(expand_field(s))
            except FieldError as e:
                raise UsageError(f"bad field {e}") from None
        for w in caught:
            print(f"corvane: warning: {w.message}", file=sys.stderr)
    if len(fields) > 256:
        raise UsageError(f"{len(fields)} fields; the plug-in takes at most 256")
    return fields


def field_rows(texts: list[str]) -> list[tuple[str, list[int]]]:
    """(title, field ids) per command-line FIELD: a range is one row of several fields."""
    rows, next_id = [], 0
    for s in texts:
        name = field_name(s)
        rng = split_range(name)
        count = 1 if rng is None else rng[2] - rng[1]
        rows.append((name, list(range(next_id, next_id + count))))
        next_id += count
    return rows


def column_names(fields: list[Field]) -> list[tuple[int, str, bool]]:
    """(field id, column title, is a peak) for every column after the time."""
    cols = []
    seen: dict[str, int] = {}
    for i, f in enumerate(fields):
        title = f.name
        if title in seen:
            seen[title] += 1
            title = f"{title}#{seen[title]}"
        else:
            seen[title] = 1
        cols.append((i, title, False))
        if f.peak:
            cols.append((i, f"{title}:peak", True))
    return cols


def warn_unavailable(ack: CfgAck, out=sys.stderr) -> None:
    for a in ack.fields:
        if not a.avail:
            print(f"corvane: warning: no dataref {a.name or '#%d' % a.id} in the simulator",
                  file=out)


# ---------------------------------------------------------------------------------------
# tail


class TableView:
    """Redraws the whole table in place, at most every min_interval_s."""

    def __init__(self, client: Client, fields: list[Field], out, min_interval_s: float = 0.1):
        self.client = client
        self.fields = fields
        self.out = out
        self.min_interval_s = min_interval_s
        self.last_draw = 0.0
        self.status = "connected"

    def begin(self) -> None:
        self.out.write("\x1b[?25l\x1b[2J\x1b[H")  # hide the cursor, clear the screen
        self.out.flush()

    def end(self) -> None:
        self.draw(force=True)
        self.out.write("\x1b[?25h\n")
        self.out.flush()

    def on_message(self, msg) -> None:
        if isinstance(msg, Disconnected):
            self.status = f"disconnected ({msg.reason}); reconnecting"
        elif isinstance(msg, Hello):
            self.status = "connected"
        self.draw()

    def draw(self, force: bool = False) -> None:
        now = time.monotonic()
        if not force and now - self.last_draw < self.min_interval_s:
            return
        self.last_draw = now
        width, height = shutil.get_terminal_size((100, 30))
        st = self.client.state
        c = self.client
        lines = []
        head = f"corvane tail  {c.host}:{c.connected_port or '?'}"
        if st.hello:
            head += f"  plug-in {st.hello.plugin_version}  X-Plane {st.hello.xplane_version}"
        head += f"  epoch {st.epoch if st.epoch is not None else '-'}  {self.status}"
        lines.append(head)
        lines.append("")
        name_w = max([5] + [len(f.name) for f in self.fields])
        name_w = min(name_w, max(20, width - 52))
        lines.append(f"{'FIELD':<{name_w}}  {'VALUE':>14}  {'PEAK':>14}  {'AGE':>6}  {'RATE':>7}")
        for i, f in enumerate(self.fields):
            view = st.fields.get(i) if st.configured else None
            name = f.name if len(f.name) <= name_w else "..." + f.name[-(name_w - 3):]
            if view is None:
                value, peak, age, rate = "", "", "", ""
            elif not view.avail:
                value, peak, age, rate = "not found", "", "", ""
            else:
                value = fmt_value(view.value)
                peak = fmt_value(view.peak) if f.peak else ""
                age = fmt_age(view.age(now))
                rate = f"{view.rate(now):.1f}/s"
            lines.append(f"{name:<{name_w}}  {value:>14}  {peak:>14}  {age:>6}  {rate:>7}")
        lines.append("")
        if st.ident:
            idn = st.ident
            lines.append(f"aircraft  {idn.icao}  {idn.descrip}  ({idn.ui_name})")
            lines.append(f"livery    {idn.livery or '-'}")
        else:
            lines.append("aircraft  (no identity yet)")
        for e in st.errors[-2:]:
            lines.append(f"error     {e.code}: {e.msg}")
        lines.append("")
        lines.append("events")
        room = max(1, height - len(lines) - 1)
        events = list(st.events)[-room:]
        if not events:
            lines.append("  (none yet)")
        for e in events:
            lines.append(f"  {e.kind:<14} epoch {e.epoch}" + (f"  {e.s}" if e.s else ""))
        text = "\x1b[H" + "".join(line[:width] + "\x1b[K\n" for line in lines[:height - 1])
        self.out.write(text + "\x1b[J")
        self.out.flush()


class PlainView:
    """One line per message, for pipes and files."""

    def __init__(self, client: Client, out, start: float):
        self.client = client
        self.out = out
        self.start = start

    def begin(self) -> None:
        pass

    def end(self) -> None:
        self.out.flush()

    def draw(self, force: bool = False) -> None:
        pass

    def on_message(self, msg) -> None:
        t = f"{time.monotonic() - self.start:9.3f}"
        if isinstance(msg, Tel):
            if msg.stale:
                return
            parts = [t, "tel", f"kf={int(msg.kf)}", f"ep={msg.epoch}"]
            parts += [f"{msg.name_of(i)}=" + (json.dumps(v) if isinstance(v, str) else fmt_value(v))
                      for i, v in msg.values.items()]
            parts += [f"{msg.name_of(i)}:peak={fmt_value(v)}" for i, v in msg.peaks.items()]
            line = " ".join(parts)
        elif isinstance(msg, Evt):
            line = f"{t} evt {msg.kind} epoch={msg.epoch}" + (f" s={msg.s}" if msg.s else "")
        elif isinstance(msg, Ident):
            line = (f"{t} ident epoch={msg.epoch} icao={msg.icao} descrip={msg.descrip!r} "
                    f"ui_name={msg.ui_name!r} livery={msg.livery!r} rel={msg.rel!r} "
                    f"build={msg.build!r}")
        elif isinstance(msg, Hello):
            line = (f"{t} connected to {self.client.host}:{self.client.connected_port} "
                    f"plug-in {msg.plugin_version} X-Plane {msg.xplane_version}")
        elif isinstance(msg, Disconnected):
            line = f"{t} disconnected: {msg.reason}; reconnecting"
        elif isinstance(msg, CfgAck):
            missing = [a.name or f"#{a.id}" for a in msg.fields if not a.avail]
            line = f"{t} cfgack {len(msg.fields)} fields"
            if missing:
                line += " (not found: " + ", ".join(missing) + ")"
        elif isinstance(msg, Error):
            line = f"{t} error {msg.code}: {msg.msg}"
        else:
            return
        self.out.write(line + "\n")
        self.out.flush()


def run_until(client: Client, seconds: float | None, on_message, tick=None) -> None:
    """Feeds every message to on_message until seconds have passed (or for ever)."""
    end = None if seconds is None else time.monotonic() + seconds
    while True:
        remaining = None if end is None else end - time.monotonic()
        if remaining is not None and remaining <= 0:
            return
        msg = client.recv(0.1 if remaining is None else min(0.1, remaining))
        if msg is not None:
            on_message(msg)
        elif tick is not None:
            tick()


def cmd_tail(args) -> int:
    fields = parse_fields(args.fields)
    client = make_client(args, reconnect=True)
    start = time.monotonic()
    client.connect()
    tty = sys.stdout.isatty() and not args.plain
    view = TableView(client, fields, sys.stdout) if tty else PlainView(client, sys.stdout, start)
    view.begin()
    try:
        client.configure(fields, args.commands, wait=False)
        seconds = None if args.seconds is None else max(0.0, args.seconds - (time.monotonic() - start))
        run_until(client, seconds, view.on_message, view.draw)
    except KeyboardInterrupt:
        pass
    finally:
        view.end()
        client.close()
    return EXIT_OK


# ---------------------------------------------------------------------------------------
# record


class Recorder:
    def __init__(self, client: Client, fields: list[Field], out, jsonl: bool, start: float):
        self.client = client
        self.fields = fields
        self.out = out
        self.jsonl = jsonl
        self.start = start
        self.rows = 0
        self.keyframes = 0
        self.events = 0
        self.columns = column_names(fields)
        self.counts = [0] * len(fields)  # values received per field, across reconnections
        self.writer = None
        if not jsonl:
            self.writer = csv.writer(out, lineterminator="\n")
            self.writer.writerow(["time"] + [title for _, title, _ in self.columns])
            out.flush()

    def on_message(self, msg) -> None:
        t = round(time.monotonic() - self.start, 3)
        if isinstance(msg, CfgAck):
            warn_unavailable(msg)
            return
        if isinstance(msg, Disconnected):
            print(f"corvane: {msg.reason}; reconnecting", file=sys.stderr)
            return
        if isinstance(msg, Tel):
            if msg.stale:
                return
            self.rows += 1
            self.keyframes += msg.kf
            for i in msg.values:
                if 0 <= i < len(self.counts):
                    self.counts[i] += 1
            if self.jsonl:
                self._write_json({"t": "tel", "time": t, "kf": int(msg.kf), "epoch": msg.epoch,
                                  "values": {k: json_value(v) for k, v in msg.named_values().items()},
                                  "peaks": {k: json_value(v) for k, v in msg.named_peaks().items()}})
            else:
                st = self.client.state
                row = [f"{t:.3f}"]
                for i, _, is_peak in self.columns:
                    view = st.fields.get(i)
                    row.append("" if view is None else fmt_exact(view.peak if is_peak else view.value))
                self.writer.writerow(row)
                self.out.flush()
        elif self.jsonl and isinstance(msg, Evt):
            self.events += 1
            self._write_json({"t": "evt", "time": t, "kind": msg.kind, "epoch": msg.epoch,
                              **({"s": msg.s} if msg.s else {})})
        elif self.jsonl and isinstance(msg, Ident):
            self._write_json({"t": "ident", "time": t, "epoch": msg.epoch, "icao": msg.icao,
                              "descrip": msg.descrip, "livery": msg.livery,
                              "ui_name": msg.ui_name, "rel": msg.rel, "build": msg.build})

    def _write_json(self, obj) -> None:
        self.out.write(json.dumps(obj, separators=(",", ":")) + "\n")
        self.out.flush()

    def summary(self, name: str, seconds: float) -> str:
        st = self.client.state
        lines = [f"corvane: recorded {self.rows} rows ({self.keyframes} keyframes"
                 + (f", {self.events} events" if self.jsonl else "")
                 + f") in {seconds:.1f} s to {name}"
                 + (f"; reconnections: {self.client.reconnects}" if self.client.reconnects else "")]
        for i, f in enumerate(self.fields):
            view = st.fields.get(i)
            if view is None:
                lines.append(f"  {f.name}: no data")
            elif not view.avail:
                lines.append(f"  {f.name}: not found")
            else:
                lines.append(f"  {f.name}: {self.counts[i]} values, last {fmt_value(view.value)}")
        return "\n".join(lines)


def cmd_record(args) -> int:
    fields = parse_fields(args.fields)
    if args.commands and not args.jsonl:
        raise UsageError("--command needs --jsonl: a CSV file has no place for events")
    client = make_client(args, reconnect=True)
    start = time.monotonic()
    client.connect()
    to_stdout = args.out == "-"
    try:
        out = sys.stdout if to_stdout else open(args.out, "w", encoding="utf-8", newline="")
    except OSError as e:
        client.close()
        raise UsageError(f"cannot write {args.out}: {e.strerror or e}") from None
    rec = Recorder(client, fields, out, args.jsonl, start)
    try:
        client.configure(fields, args.commands, wait=False)
        seconds = None if args.seconds is None else max(0.0, args.seconds - (time.monotonic() - start))
        run_until(client, seconds, rec.on_message)
    except KeyboardInterrupt:
        pass
    finally:
        client.close()
        if not to_stdout:
            out.close()
        print(rec.summary(args.out, time.monotonic() - start), file=sys.stderr)
    return EXIT_OK


# ---------------------------------------------------------------------------------------
# discover, profile, ident


def cmd_discover(args) -> int:
    with make_client(args, reconnect=False) as client:
        refs = client.discover(args.prefix, timeout_s=args.timeout)
    if args.json:
        for r in refs:
            print(json.dumps({"name": r.name, "type": r.type, "types": r.type_names,
                              "writable": int(r.writable)}))
    else:
        width = min(72, max([0] + [len(r.name) for r in refs]))
        for r in refs:
            print(f"{r.name:<{width}}  {r.type_names:<14}  {'w' if r.writable else '-'}")
    what = f"beginning with {args.prefix!r}" if args.prefix else "in all"
    if not refs:
        print(f"corvane: no datarefs {what} (none answered within {args.timeout:g} s)",
              file=sys.stderr)
        return EXIT_NOTHING
    print(f"corvane: {len(refs)} datarefs", file=sys.stderr)
    return EXIT_OK


def cmd_profile(args) -> int:
    fields = parse_fields(args.fields)
    if args.n < 1:
        raise UsageError("-n must be 1 or more")
    with make_client(args, reconnect=False) as client:
        if fields:
            ack = client.configure(fields)
            warn_unavailable(ack)
        results = client.profile(args.n, timeout_s=args.timeout)
        st = client.state
    if not results:
        print("corvane: no profile results: no available field is configured"
              + ("" if fields else " (give FIELD arguments)"), file=sys.stderr)
        return EXIT_NOTHING
    names = [r.name or f"#{r.id}" for r in results]
    width = min(72, max(len(n) for n in names))
    print(f"{'ID':>3}  {'FIELD':<{width}}  {'TYPE':<7}  {'NS/READ':>10}")
    for r, name in zip(results, names):
        view = st.fields.get(r.id)
        tname = type_name(view.type) if view is not None and view.type else ""
        print(f"{r.id:>3}  {name:<{width}}  {tname:<7}  {r.ns:>10.2f}")
    return EXIT_OK


def cmd_ident(args) -> int:
    with make_client(args, reconnect=False) as client:
        ident = client.wait_ident(args.timeout)
        hello = client.hello
    if ident is None:
        print("corvane: no aircraft identity: no aircraft has been loaded since the plug-in "
              "started", file=sys.stderr)
        return EXIT_NOTHING
    items = [("epoch", ident.epoch), ("icao", ident.icao), ("descrip", ident.descrip),
             ("livery", ident.livery), ("ui_name", ident.ui_name), ("rel", ident.rel),
             ("build", ident.build)]
    if args.json:
        print(json.dumps(dict(items)))
    else:
        for key, value in items:
            print(f"{key:<9}{value}")
        print(f"{'plug-in':<9}{hello.plugin_version} ({hello.build_id}), "
              f"X-Plane {hello.xplane_version}, {hello.arch}")
    return EXIT_OK


def _optional(module: str, function: str):
    """A command that lives in its own module, imported when it runs (its packages are
    optional)."""
    def run(args) -> int:
        import importlib
        return getattr(importlib.import_module(f".{module}", __package__), function)(args)
    return run


COMMANDS = {"tail": cmd_tail, "record": cmd_record, "discover": cmd_discover,
            "profile": cmd_profile, "ident": cmd_ident,
            "bridge": _optional("bridge", "cmd_bridge"), "plot": _optional("plot", "cmd_plot"),
            "web": _optional("web", "cmd_web")}


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return COMMANDS[args.command](args)
    except UsageError as e:
        print(f"corvane: error: {e}", file=sys.stderr)
        return EXIT_ERROR
    except CorvaneError as e:
        print(f"corvane: error: {e}", file=sys.stderr)
        return EXIT_ERROR
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader went away (corvane discover | head): stop quietly.
        try:
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        except OSError:
            pass
        return EXIT_OK
    except Exception as e:  # a fault of this tool: say so in one line, not a traceback
        if os.environ.get("CORVANE_DEBUG"):
            traceback.print_exc()
        print(f"corvane: internal error: {type(e).__name__}: {e} "
              f"(set CORVANE_DEBUG=1 for details)", file=sys.stderr)
        return 70
