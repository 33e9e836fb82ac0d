"""The corvane command: watch, record and inspect what the Corvane plug-in streams.

    corvane tail FIELD...              live table of values, peaks, events and identity
    corvane record FIELD... --out F    CSV (or JSON lines) with one row per telemetry line
    corvane discover [PREFIX]          the simulator's datarefs
    corvane profile [-n N] [FIELD...]  what reading each configured field costs
    corvane ident                      the loaded aircraft

A FIELD is NAME[@frame][:hz=H][:eps=E][:peak=max|min|abs][:type=int|float|double|floats|ints|data],
for example sim/flightmodel2/engines/N1_percent[0]:hz=5:eps=0.1; NAME[0:8] stands for the
elements 0 to 7 of an array, NAME@frame reads the field on every simulator frame
(FIELD_SYNTAX in corvane.fields says it all).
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
from collections import deque
from datetime import datetime, timezone
from pathlib import Path

from . import __version__
from .client import (DEFAULT_HOST, DEFAULT_PORT, ROOT_ENV, TOKEN_ENV, Client, ConnectError,
                     CorvaneError, PortFileError)
from .fields import (FIELD_SYNTAX, FRAME_SUFFIX, Field, FieldError, FieldWarning, check_size, field_name,
                     split_range)
from .fields import parse_fields as expand_field
from .protocol import (COMMANDS_MAX, FIELDS_MAX, FRAME_FIELDS_MAX, CfgAck, Disc, Disconnected, Error, Evt, Hello, Ident, Tel,
                       check_plain, type_name)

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


def aircraft_text(acf: int | None) -> str:
    """Which aircraft an aircraft event is about, for people ("" when the line did not say)."""
    if acf is None:
        return ""
    return "the user's aircraft" if acf == 0 else f"aircraft {acf}"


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
    g.add_argument("--compact", action=argparse.BooleanOptionalAction, default=d,
                   help="ask for each value in its shortest form: a float dataref's 0.1 as "
                        "0.1, not 0.10000000149011612 (default; --no-compact: 17 digits)")
    g.add_argument("--deflate", action=argparse.BooleanOptionalAction, default=d,
                   help="ask the plug-in to compress what it sends (default: when it is not "
                        "on this machine's loopback address)")
    g.add_argument("--stamps", action=argparse.BooleanOptionalAction, default=d,
                   help="ask for the simulator's time (st) and the sampling pass (pass) on "
                        "every line (default; --no-stamps: lines without them)")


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

    sp = command("tail", "Show live values, peaks, events and identity; the header counts the\n"
                         "telemetry lines a second.")
    sp.add_argument("fields", nargs="+", metavar="FIELD")
    sp.add_argument("--command", dest="commands", action="append", default=[], metavar="NAME",
                    help="also report each start of this simulator command (repeatable)")
    sp.add_argument("--seconds", type=float, metavar="N", help="stop after N seconds")
    sp.add_argument("--plain", action="store_true",
                    help="print plain lines even on a terminal")
    sp.add_argument("--wait", action="store_true",
                    help="when the simulator is not running yet, try again every second")

    sp = command("record", "Record telemetry to a CSV file (or JSON lines), each line with\n"
                           "the simulator's time (st) and sampling pass (pass) when the plug-in\n"
                           "sends them; the summary counts the passes that did not arrive as\n"
                           "a line of their own.")
    sp.add_argument("fields", nargs="+", metavar="FIELD")
    sp.add_argument("--out", required=True, metavar="FILE", help="file to write ('-' for stdout)")
    sp.add_argument("--jsonl", action="store_true",
                    help="write JSON lines (telemetry, events, identity) instead of CSV")
    sp.add_argument("--sparse", action="store_true",
                    help="leave a cell empty when its field did not report in that line "
                         "(default: repeat the latest value)")
    sp.add_argument("--command", dest="commands", action="append", default=[], metavar="NAME",
                    help="with --jsonl, also record each start of this command (repeatable)")
    sp.add_argument("--seconds", type=float, metavar="N", help="stop after N seconds")

    sp = command("discover", "List the simulator's datarefs whose names hold TEXT, in any case "
                             "(all without TEXT).")
    sp.add_argument("text", nargs="?", default="", metavar="TEXT")
    sp.add_argument("--prefix", metavar="PREFIX",
                    help="ask the plug-in only for names that begin with PREFIX, exactly")
    sp.add_argument("--json", action="store_true", help="one JSON object per dataref")
    sp.add_argument("--timeout", type=float, default=3.0, metavar="S",
                    help="how long to wait for a first page (default 3)")

    sp = command("profile", "Measure what reading each configured field costs.")
    sp.add_argument("fields", nargs="*", metavar="FIELD",
                    help="configure these fields first (this replaces the plug-in's "
                         "configuration); without, the current configuration is measured")
    sp.add_argument("-n", type=int, default=200, metavar="N", help="reads per field (default 200)")
    sp.add_argument("--timeout", type=float, metavar="S",
                    help="how long to wait for every field's result (default 5 s and a "
                         "microsecond per read)")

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
    sp.add_argument("--allow-host", action="append", default=[], metavar="NAME",
                    help="also answer requests for this host name (repeatable); without, "
                         "only the listening address and localhost, 127.0.0.1 and ::1 are "
                         "answered, so that no other site can read the page's data")
    sp.add_argument("--timeout", type=float, default=10.0, metavar="S",
                    help="let a client go that takes longer than S seconds to send its "
                         "request or to take what is sent to it (default 10)")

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
                      reconnect=reconnect, compact=getattr(args, "compact", True),
                      deflate=getattr(args, "deflate", None),
                      stamps=getattr(args, "stamps", True))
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
    if len(fields) > FIELDS_MAX:
        raise UsageError(f"{len(fields)} fields; the plug-in takes at most {FIELDS_MAX}")
    frames = sum(f.frame for f in fields)
    if frames > FRAME_FIELDS_MAX:
        raise UsageError(f"{frames} fields with @frame; the plug-in reads at most "
                         f"{FRAME_FIELDS_MAX} on every frame")
    return fields


def check_commands(names: list[str]) -> list[str]:
    """The simulator commands to watch; a name the plug-in would misread is refused here,
    before anything is sent."""
    if len(names) > COMMANDS_MAX:
        raise UsageError(f"{len(names)} commands; the plug-in takes at most {COMMANDS_MAX}")
    for name in names:
        if not name:
            raise UsageError("an empty command name")
        try:
            check_plain(name, "command name")
        except ValueError as e:
            raise UsageError(str(e)) from None
    return names


def field_rows(texts: list[str]) -> list[tuple[str, list[int]]]:
    """(title, field ids) per command-line FIELD: a range is one row of several fields."""
    rows, next_id = [], 0
    for s in texts:
        name = field_name(s)
        rng = split_range(name)
        count = 1 if rng is None else rng[2] - rng[1]
        frame = expand_field(s)[0].frame
        rows.append((name + (FRAME_SUFFIX if frame else ""), list(range(next_id, next_id + count))))
        next_id += count
    return rows


# The plug-in's stamps, the last two columns of a CSV recording.
STAMP_COLUMNS = ("st", "pass")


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


class BadLineLog:
    """Says that the plug-in sent a line that is not one of its messages: the first at once,
    then at most one report a minute with the count, so a stream of them cannot flood the
    log. The line itself was skipped; the tool goes on."""

    def __init__(self, say, interval_s: float = 60.0):
        self.say = say
        self.interval_s = interval_s
        self.count = 0
        self.untold = 0
        self.told_at: float | None = None

    def __call__(self, reason: str) -> None:
        self.count += 1
        self.untold += 1
        now = time.monotonic()
        if self.told_at is None or now - self.told_at >= self.interval_s:
            more = f" ({self.untold} since the last report)" if self.told_at is not None else ""
            self.say(f"skipped a line from the plug-in that is not one of its messages{more}: "
                     f"{reason}")
            self.told_at = now
            self.untold = 0

    def summary(self) -> str:
        return f"{plural(self.count, 'malformed line')} from the plug-in skipped" if self.count else ""


def plural(count: int, word: str, words: str | None = None) -> str:
    return f"{count} {word if count == 1 else (words or word + 's')}"


def wall_time(received: float) -> float:
    """The clock time (seconds since 1970) of a message read at time.monotonic() received."""
    now = time.monotonic()
    return time.time() - (now - received if received else 0.0)


def fmt_utc(wall: float) -> str:
    """ISO 8601 in UTC with milliseconds: 2026-12-17T04:10:00.123Z."""
    return datetime.fromtimestamp(wall, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


def not_found_messages(client: Client, ack: CfgAck) -> list[str]:
    """"NAME: not found" for each field of the cfgack whose dataref is missing, with up to
    three close names that a listing of its folder offers."""
    missing = [a.name for a in ack.fields if not a.avail and a.name]
    unnamed = [f"#{a.id}" for a in ack.fields if not a.avail and not a.name]
    lines = []
    try:
        close = client.close_names(missing) if missing else {}
    except CorvaneError:
        close = {}
    for name in missing:
        text = f"{name}: not found"
        if close.get(name):
            text += "; did you mean " + " or ".join(close[name]) + "?"
        lines.append(text)
    return lines + [f"{name}: not found" for name in unnamed]


def refuse_past_end(ack: CfgAck) -> None:
    """Stops on an element past the end of an array whose size the cfgack told: it would
    read 0 for ever, which looks like a real value."""
    for a in ack.fields:
        if a.name and a.size is not None:
            try:
                check_size(a.name, a.size)
            except FieldError as e:
                raise UsageError(f"bad field {e}") from None


def warn_unavailable(ack: CfgAck, out=sys.stderr, client: Client | None = None) -> None:
    if client is not None:
        for line in not_found_messages(client, ack):
            print(f"corvane: warning: {line}", file=out)
        return
    for a in ack.fields:
        if not a.avail:
            print(f"corvane: warning: {a.name or '#%d' % a.id}: not found", file=out)


class RunningPeaks:
    """The extreme of every peak report since the start, per field, in the field's mode: the
    per-report peak covers only the time since the previous report."""

    def __init__(self, fields: list[Field]):
        self.modes = [f.peak for f in fields]
        self.peaks: dict[int, float] = {}

    def update(self, msg) -> None:
        if not isinstance(msg, Tel) or msg.stale:
            return
        for i, v in msg.peaks.items():
            if not 0 <= i < len(self.modes) or isinstance(v, str) or math.isnan(v):
                continue
            old = self.peaks.get(i)
            mode = self.modes[i]
            if (old is None or (mode == 1 and v > old) or (mode == 2 and v < old)
                    or (mode == 3 and abs(v) > abs(old))):
                self.peaks[i] = v


# ---------------------------------------------------------------------------------------
# tail


DATAREFS_FILE = Path("Resources", "plugins", "DataRefs.txt")


def read_units(path: Path, wanted: set[str]) -> dict[str, str] | None:
    """The units that the simulator's DataRefs.txt gives for the wanted datarefs (tab-separated
    name, type, writable, units, description after a header line; the first line of a name
    counts); None when the file cannot be read."""
    try:
        text = path.read_bytes().decode("utf-8", errors="replace")
    except OSError:
        return None
    units: dict[str, str] = {}
    for line in text.splitlines()[1:]:
        fields = line.split("\t")
        name = fields[0].strip()
        if name in wanted and name not in units and len(fields) > 3:
            units[name] = fields[3].strip()
    return {name: u for name, u in units.items() if known_units(u)}


def known_units(units: str) -> bool:
    # The simulator's list says ??? where it does not know either.
    return bool(units) and units != "???"


class UnitsLookup:
    """The units of tail's datarefs, shown beside their values. With the simulator's folder
    (--root: the same machine) they come from its DataRefs.txt at once. Otherwise the plug-in
    is asked, in the background while the table runs: one listing per folder of the fields, one
    after the other (a new listing ends the one before), each ending with its page that says no
    more follow, or after LISTING_TIMEOUT_S without a page (a listing without matches gets no
    answer). A plug-in that sends no units, or a dataref its list does not know, leaves the
    units unknown and the value shows as before."""

    LISTING_TIMEOUT_S = 2.0

    def __init__(self, client: Client, fields: list[Field], root: str | None, on_found):
        self.client = client
        self.wanted = {f.dataref for f in fields}
        self.units: dict[str, str] = {}
        self.on_found = on_found  # called with the units found by each step
        self.started = False
        self.folders: deque[str] = deque()
        self.current: str | None = None  # the folder being listed
        self.deadline = 0.0
        from_file = read_units(Path(root) / DATAREFS_FILE, self.wanted) if root else None
        if from_file is not None:
            self.units = from_file
        else:
            self.folders.extend(sorted({name.rsplit("/", 1)[0] + "/" if "/" in name else ""
                                        for name in self.wanted}))

    def _next(self) -> None:
        self.current = None
        while self.folders and self.client.connected:
            folder = self.folders.popleft()
            if all(n in self.units for n in self.wanted if n.startswith(folder)):
                continue
            self.current = folder
            self.deadline = time.monotonic() + self.LISTING_TIMEOUT_S
            self.client.request_discover(folder)
            return

    def on_message(self, msg) -> None:
        if isinstance(msg, Disc):
            found = {r.name: r.units for r in msg.refs
                     if r.name in self.wanted and r.name not in self.units and known_units(r.units)}
            if found:
                self.units.update(found)
                self.on_found(found)
            # Pages of another listing (a name suggestion's) do not end this one.
            if self.current is not None and all(r.name.startswith(self.current) for r in msg.refs):
                self.deadline = time.monotonic() + self.LISTING_TIMEOUT_S
                if not msg.more:
                    self._next()
        elif isinstance(msg, Disconnected) and self.current is not None:
            self.folders.appendleft(self.current)  # asked again once connected
            self.current = None
        elif isinstance(msg, CfgAck):
            # The first listing waits for the configuration's cfgack, after which tail lists
            # for its name suggestions; after a reconnection the listing goes on from here.
            if not self.started:
                self.started = True
                if self.units:
                    self.on_found(dict(self.units))
            if self.current is None:
                self._next()

    def tick(self) -> None:
        if self.current is not None and time.monotonic() >= self.deadline:
            self._next()


class TableView:
    """Redraws the whole table in place, at most every min_interval_s, within the terminal's
    width and height: rows that do not fit are counted, not scrolled."""

    def __init__(self, client: Client, fields: list[Field], out, min_interval_s: float = 0.1,
                 rows: list[tuple[str, list[int]]] | None = None):
        self.client = client
        self.fields = fields
        self.rows = rows or [(f.name, [i]) for i, f in enumerate(fields)]
        self.out = out
        self.min_interval_s = min_interval_s
        self.last_draw = 0.0
        self.status = "connected"
        self.running = RunningPeaks(fields)
        self.peaked = any(f.peak for f in fields)  # the peak columns are shown
        self.notes: list[str] = []  # not found, did you mean
        self.units: dict[str, str] = {}  # dataref -> units, as far as they are known

    def begin(self) -> None:
        self.out.write("\x1b[?25l\x1b[2J\x1b[H")  # hide the cursor, clear the screen
        self.out.flush()

    def end(self) -> None:
        self.draw(force=True)
        self.out.write("\x1b[?25h\n")
        self.out.flush()

    def on_message(self, msg) -> None:
        self.running.update(msg)
        if isinstance(msg, Disconnected):
            self.status = f"disconnected ({msg.reason}); reconnecting"
        elif isinstance(msg, Hello):
            self.status = "connected"
        self.draw()

    def units_found(self, units: dict[str, str]) -> None:
        self.units.update(units)
        self.draw(force=True)

    def _cells(self, ids: list[int], now: float) -> tuple[str, str, str, str, str]:
        st = self.client.state
        views = [st.fields.get(i) if st.configured else None for i in ids]
        if any(v is None for v in views):
            return "", "", "", "", ""
        if not all(v.avail for v in views):
            return "not found", "", "", "", ""
        peaked = any(self.fields[i].peak for i in ids if i < len(self.fields))
        value = " ".join(fmt_value(v.value) or "-" for v in views)
        peak = " ".join(fmt_value(v.peak) or "-" for v in views) if peaked else ""
        run = (" ".join(fmt_value(self.running.peaks.get(i)) or "-" for i in ids)
               if peaked else "")
        ages = [v.age(now) for v in views if v.age(now) is not None]
        age = fmt_age(max(ages)) if ages else ""
        rate = f"{sum(v.rate(now) for v in views) / len(views):.1f}/s"
        return value, peak, run, age, rate

    def _units_of(self, ids: list[int]) -> str:
        """The units of a row's dataref (a range's elements share one), "" when unknown."""
        return self.units.get(self.fields[ids[0]].dataref, "") if ids and ids[0] < len(self.fields) else ""

    def _layout(self, cells, width: int) -> tuple[int, list[int]]:
        """Column widths that fit width: the name first (up to what it needs, at least 24),
        then the values; the peak columns only when some field tracks a peak."""
        heads = [12, 11, 12] if self.peaked else [12]  # a value keeps room for 7 digits
        wants = [max([h] + [len(c[k + 1]) for c in cells]) for k, h in enumerate(heads)]
        space = width - 2 * (len(heads) + 2) - 6 - 7
        longest = max([5] + [len(c[0]) for c in cells])
        name_w = min(longest, max(24, space - sum(wants)))
        if name_w + sum(heads) > space:
            name_w = max(12, space - sum(heads))
        rest = space - name_w
        for k in reversed(range(len(wants))):  # the running peak gives way first
            wants[k] = max(heads[k], wants[k] - max(0, sum(wants) - rest))
        return name_w, wants

    def draw(self, force: bool = False) -> None:
        now = time.monotonic()
        if not force and now - self.last_draw < self.min_interval_s:
            return
        self.last_draw = now
        width, height = shutil.get_terminal_size((100, 30))
        width, height = max(20, width), max(8, height)
        st = self.client.state
        c = self.client
        head = f"corvane tail  {c.host}:{c.connected_port or '?'}"
        head += f"  epoch {st.epoch if st.epoch is not None else '-'}  {self.status}"
        # Telemetry lines a second over the last two seconds (20 at most from the 20 Hz
        # sampling, up to the frame rate with @frame fields) and the simulator's time, before
        # what a narrow terminal may cut off.
        head += f"  {st.tel_rate(now):.1f} lines/s"
        if st.last_st is not None:
            head += f"  st {st.last_st:.2f}"
        if c.compressed:
            head += "  deflate"
        if c.bad_lines:
            head += f"  ({plural(c.bad_lines, 'malformed line')} skipped)"
        if st.hello:
            head += f"  plug-in {st.hello.plugin_version}  X-Plane {st.hello.xplane_version}"
        top = [head, ""]

        bottom = [""]
        if st.ident:
            idn = st.ident
            bottom.append(f"aircraft  {idn.icao}  {idn.descrip}  ({idn.ui_name})")
            bottom.append(f"livery    {idn.livery or '-'}")
        else:
            bottom.append("aircraft  (no identity yet)")
        bottom += [f"error     {e.code}: {e.msg}" for e in st.errors[-2:]]
        bottom += [f"note      {n}" for n in self.notes[:3]]
        bottom += ["", "events"]

        # The table gets what the screen has left after the header, the identity and one
        # line of events; the last screen line stays empty so nothing scrolls.
        room = height - 1 - len(top) - len(bottom) - 1 - 1
        # Only the rows that fit are worked out: with hundreds of fields in a small
        # terminal, the hidden ones are just counted.
        rows = self.rows if len(self.rows) <= room else self.rows[:max(0, room - 1)]
        shown = [(name, *self._cells(ids, now)) for name, ids in rows]
        hidden = len(self.rows) - len(shown)

        # Units, where known, stand in a column of their own right of the value.
        units = [self._units_of(ids) for _, ids in rows]
        units_w = min(12, max([0] + [len(u) for u in units]))
        if units_w:
            units_w = max(units_w, 5)
        name_w, widths = self._layout(shown, width - (units_w + 2 if units_w else 0))
        heads = ["VALUE", "REPORT PEAK", "RUNNING PEAK"][:len(widths)]
        units_head = f"  {'UNITS':<{units_w}}" if units_w else ""
        table = [f"{'FIELD':<{name_w}}  {heads[0]:>{widths[0]}}{units_head}"
                 + "".join(f"  {h:>{w}}" for h, w in zip(heads[1:], widths[1:]))
                 + f"  {'AGE':>6}  {'RATE':>7}"]
        for (name, *cells, age, rate), unit in zip(shown, units):
            if len(name) > name_w:
                name = "..." + name[-(name_w - 3):]
            unit_cell = f"  {_cut(unit, units_w):<{units_w}}" if units_w else ""
            table.append(f"{name:<{name_w}}  {_cut(cells[0], widths[0]):>{widths[0]}}{unit_cell}"
                         + "".join(f"  {_cut(c, w):>{w}}" for c, w in zip(cells[1:], widths[1:]))
                         + f"  {age:>6}  {rate:>7}")
        if hidden:
            table.append(f"... {plural(hidden, 'more row')} hidden: the terminal has "
                         f"{height} lines (make it taller, or use --plain)")

        lines = top + table + bottom
        events = list(st.events)[-max(1, height - 1 - len(lines)):]
        if not events:
            lines.append("  (none yet)")
        for e in events:
            when = time.strftime("%H:%M:%S", time.localtime(wall_time(e.received)))
            which = aircraft_text(e.acf)
            label = e.kind + (f" ({which})" if which else "")
            lines.append(f"  {when}  {label:<14} epoch {e.epoch}" + (f"  {e.s}" if e.s else ""))
        text = "\x1b[H" + "".join(line[:width] + "\x1b[K\n" for line in lines[:height - 1])
        self.out.write(text + "\x1b[J")
        self.out.flush()


def _cut(text: str, w: int) -> str:
    return text if len(text) <= w else text[:w - 3] + "..."


class PlainView:
    """One line per message, for pipes and files."""

    def __init__(self, client: Client, out, start: float):
        self.client = client
        self.out = out
        self.start = start
        client.on_bad_line = BadLineLog(
            lambda text: self.out.write(f"{time.monotonic() - self.start:9.3f} {text}\n"))

    def begin(self) -> None:
        pass

    def end(self) -> None:
        self.out.flush()

    def draw(self, force: bool = False) -> None:
        pass

    def units_found(self, units: dict[str, str]) -> None:
        """Told once per dataref, on a line of its own, so the value lines stay as they are."""
        t = f"{time.monotonic() - self.start:9.3f}"
        self.out.write(f"{t} units " + " ".join(f"{name}={u}" for name, u in sorted(units.items()))
                       + "\n")
        self.out.flush()

    def on_message(self, msg) -> None:
        t = f"{time.monotonic() - self.start:9.3f}"
        if isinstance(msg, Tel):
            if msg.stale:
                return
            parts = [t, "tel", f"kf={int(msg.kf)}", f"ep={msg.epoch}"]
            if msg.st is not None:
                parts.append(f"st={msg.st!r}")
            if msg.pass_no is not None:
                parts.append(f"pass={msg.pass_no}")
            parts += [f"{msg.name_of(i)}=" + (json.dumps(v) if isinstance(v, str) else fmt_value(v))
                      for i, v in msg.values.items()]
            parts += [f"{msg.name_of(i)}:peak={fmt_value(v)}" for i, v in msg.peaks.items()]
            line = " ".join(parts)
        elif isinstance(msg, Evt):
            line = (f"{t} evt {msg.kind} epoch={msg.epoch}"
                    + (f" acf={msg.acf}" if msg.acf is not None else "")
                    + (f" st={msg.st!r}" if msg.st is not None else "")
                    + f" utc={fmt_utc(wall_time(msg.received))}"
                    + (f" s={msg.s}" if msg.s else ""))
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
            if msg.appeared:
                line += " (found now: " + ", ".join(msg.appeared) + ")"
            if missing:
                line += " (not found: " + ", ".join(missing) + ")"
        elif isinstance(msg, Error):
            line = f"{t} error {msg.code}: {msg.msg}"
        else:
            return
        self.out.write(line + "\n")
        self.out.flush()


def run_until(client: Client, seconds: float | None, on_message, tick=None) -> None:
    """Feeds every message to on_message until seconds have passed (or for ever), then the
    ones already read: a listing for name suggestions may have held them up."""
    end = None if seconds is None else time.monotonic() + seconds
    while True:
        remaining = None if end is None else end - time.monotonic()
        if remaining is not None and remaining <= 0:
            for msg in client.take_queued():
                on_message(msg)
            return
        msg = client.recv(0.1 if remaining is None else min(0.1, remaining))
        if msg is not None:
            on_message(msg)
        elif tick is not None:
            tick()


def connect_waiting(client: Client, wait: bool, seconds: float | None, start: float) -> bool:
    """Connects; with wait, tries again every second until the simulator runs (saying why
    once per reason). False when seconds ran out first."""
    last = None
    while True:
        try:
            client.connect()
            return True
        except (ConnectError, PortFileError) as e:
            if not wait:
                raise
            if str(e) != last:
                print(f"corvane: waiting for the simulator: {e}", file=sys.stderr, flush=True)
                last = str(e)
        if seconds is not None and time.monotonic() - start + 1.0 > seconds:
            return False
        time.sleep(1.0)


def cmd_tail(args) -> int:
    fields = parse_fields(args.fields)
    check_commands(args.commands)
    rows = field_rows(args.fields)
    client = make_client(args, reconnect=True)
    start = time.monotonic()
    try:
        if not connect_waiting(client, args.wait, args.seconds, start):
            print("corvane: the simulator did not start in time", file=sys.stderr)
            return EXIT_NOTHING
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    tty = sys.stdout.isatty() and not args.plain
    view = (TableView(client, fields, sys.stdout, rows=rows) if tty
            else PlainView(client, sys.stdout, start))
    units = UnitsLookup(client, fields, client.root, view.units_found)
    noted = False

    def on_message(msg) -> None:
        nonlocal noted
        if isinstance(msg, CfgAck) and msg is client.last_ack:
            refuse_past_end(msg)
            if tty and (msg.appeared or msg.vanished):
                # Looked up again: drop the notes of what is found now, note what went.
                gone = set(msg.appeared) | set(msg.vanished)
                view.notes = ([n for n in view.notes if n.split(": ", 1)[0] not in gone]
                              + [f"{name}: not found any more" for name in msg.vanished])
        view.on_message(msg)
        # Once per run: a listing to suggest names takes a moment, and the answer stays.
        if (isinstance(msg, CfgAck) and not noted and msg is client.last_ack
                and any(not a.avail for a in msg.fields)):
            noted = True
            notes = not_found_messages(client, msg)
            if tty:
                view.notes = notes
                view.draw(force=True)
            else:
                for note in notes:
                    sys.stdout.write(f"{time.monotonic() - start:9.3f} note {note}\n")
                sys.stdout.flush()
        units.on_message(msg)
        units.tick()

    def tick() -> None:
        units.tick()
        view.draw()

    view.begin()
    try:
        client.configure(fields, args.commands, wait=False)
        seconds = None if args.seconds is None else max(0.0, args.seconds - (time.monotonic() - start))
        run_until(client, seconds, on_message, tick)
    except KeyboardInterrupt:
        pass
    finally:
        view.end()
        client.close()
    return EXIT_OK


# ---------------------------------------------------------------------------------------
# record


class Recorder:
    """One row (or JSON line) per telemetry line. Every line carries three times: seconds
    since the start ("time"), the clock time in UTC ("utc", ISO 8601 with milliseconds) and
    the same as Unix seconds ("epoch" in CSV; "unix" in JSON lines, where "epoch" is the
    plug-in's aircraft-load counter). With sparse, a cell is empty unless the line carried
    that field; otherwise it repeats the latest value.

    With stamps, the plug-in's own two: "st", the simulator's time in seconds, and "pass",
    the sampling pass (JSON lines: keys of tel lines, "st" of evt lines too, absent when the
    line had none; CSV: the last two columns, empty cells when the line had none)."""

    def __init__(self, client: Client, fields: list[Field], out, jsonl: bool, start: float,
                 sparse: bool = False):
        self.client = client
        self.fields = fields
        self.out = out
        self.jsonl = jsonl
        self.sparse = sparse
        self.start = start
        self.warned = False
        self.rows = 0
        self.keyframes = 0
        self.events = 0
        self.columns = column_names(fields)
        self.counts = [0] * len(fields)  # values received per field, across reconnections
        self.bad = BadLineLog(lambda text: print(f"corvane: warning: {text}", file=sys.stderr))
        client.on_bad_line = self.bad
        self.writer = None
        if not jsonl:
            self.writer = csv.writer(out, lineterminator="\n")
            self.writer.writerow(["time", "utc", "epoch"] + [title for _, title, _ in self.columns]
                                 + list(STAMP_COLUMNS))
            out.flush()

    def _times(self, msg) -> tuple[float, str, float]:
        received = getattr(msg, "received", 0.0) or time.monotonic()
        wall = wall_time(received)
        return round(received - self.start, 3), fmt_utc(wall), round(wall, 3)

    def on_message(self, msg) -> None:
        t, utc, unix = self._times(msg)
        if isinstance(msg, CfgAck):
            if msg is not self.client.last_ack:
                return
            refuse_past_end(msg)
            if not self.warned:
                self.warned = True
                warn_unavailable(msg, client=self.client)
            # Looked up again mid-run: a field's column fills from the next keyframe on,
            # or stays empty from here.
            for name in msg.appeared:
                print(f"corvane: {name}: found now; recording its values", file=sys.stderr)
            for name in msg.vanished:
                print(f"corvane: warning: {name}: not found any more", file=sys.stderr)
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
                self._write_json({"t": "tel", "time": t, "utc": utc, "unix": unix,
                                  **({"st": msg.st} if msg.st is not None else {}),
                                  **({"pass": msg.pass_no} if msg.pass_no is not None else {}),
                                  "kf": int(msg.kf), "epoch": msg.epoch,
                                  "values": {k: json_value(v) for k, v in msg.named_values().items()},
                                  "peaks": {k: json_value(v) for k, v in msg.named_peaks().items()}})
            else:
                st = self.client.state
                row = [f"{t:.3f}", utc, f"{unix:.3f}"]
                for i, _, is_peak in self.columns:
                    if self.sparse:
                        v = (msg.peaks if is_peak else msg.values).get(i)
                        row.append("" if v is None else fmt_exact(v))
                        continue
                    view = st.fields.get(i)
                    row.append("" if view is None else fmt_exact(view.peak if is_peak else view.value))
                row += [fmt_exact(msg.st), "" if msg.pass_no is None else str(msg.pass_no)]
                self.writer.writerow(row)
                self.out.flush()
        elif self.jsonl and isinstance(msg, Evt):
            self.events += 1
            self._write_json({"t": "evt", "time": t, "utc": utc, "unix": unix,
                              **({"st": msg.st} if msg.st is not None else {}),
                              "kind": msg.kind, "epoch": msg.epoch,
                              **({"acf": msg.acf} if msg.acf is not None else {}),
                              **({"s": msg.s} if msg.s else {})})
        elif self.jsonl and isinstance(msg, Ident):
            self._write_json({"t": "ident", "time": t, "utc": utc, "unix": unix,
                              "epoch": msg.epoch, "icao": msg.icao,
                              "descrip": msg.descrip, "livery": msg.livery,
                              "ui_name": msg.ui_name, "rel": msg.rel, "build": msg.build})

    def _write_json(self, obj) -> None:
        self.out.write(json.dumps(obj, separators=(",", ":")) + "\n")
        self.out.flush()

    def stamps_summary(self) -> str:
        """What the pass numbers tell: how many passes did not reach the recording as a line
        of their own. "" when stamps were not asked for or nothing was recorded."""
        st = self.client.state
        if not self.client.stamps or not self.rows:
            return ""
        if not st.stamped_lines:
            return ("  passes: not known: the plug-in sent no stamps (\"st\" and \"pass\"); "
                    "it is older than them")
        missed = st.passes_missed
        text = (f"  passes: {plural(missed, 'pass', 'passes')} did not reach the recording as "
                f"a line of their own")
        if missed:
            text += (f" ({plural(st.pass_gaps, 'gap')} in the pass numbers): merged into a "
                     f"later line when reading fell behind, or had nothing new to send, which "
                     f"leaves a gap too (a field below 20 Hz, or one that stayed within its "
                     f"eps, is not sent on every pass)")
        return text

    def summary(self, name: str, seconds: float) -> str:
        st = self.client.state
        lines = [f"corvane: recorded {plural(self.rows, 'row')} "
                 f"({plural(self.keyframes, 'keyframe')}"
                 + (f", {plural(self.events, 'event')}" if self.jsonl else "")
                 + f") in {seconds:.1f} s to {name}"
                 + (f"; reconnections: {self.client.reconnects}" if self.client.reconnects else "")
                 + (f"; {self.bad.summary()}" if self.bad.count else "")]
        stamps = self.stamps_summary()
        if stamps:
            lines.append(stamps)
        for i, f in enumerate(self.fields):
            view = st.fields.get(i)
            if view is None:
                lines.append(f"  {f.name}: no data")
            elif not view.avail:
                lines.append(f"  {f.name}: not found" + (
                    f" any more ({plural(self.counts[i], 'value')} before)"
                    if self.counts[i] else ""))
            else:
                lines.append(f"  {f.name}: {plural(self.counts[i], 'value')}, "
                             f"last {fmt_value(view.value)}")
        return "\n".join(lines)


def cmd_record(args) -> int:
    fields = parse_fields(args.fields)
    check_commands(args.commands)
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
    rec = Recorder(client, fields, out, args.jsonl, start, sparse=args.sparse)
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


def terminal_width() -> int | None:
    """The columns of the terminal standard output goes to; None for a pipe or a file."""
    return shutil.get_terminal_size().columns if sys.stdout.isatty() else None


def disc_lines(refs, width: int | None) -> list[str]:
    """A line per dataref: name, types, writable, units and description (what the
    simulator's DataRefs.txt says, where the plug-in sends it). On a terminal of width columns
    each line is cut to fit, the description giving way first; for a pipe they stay whole."""
    name_w = min(72, max([0] + [len(r.name) for r in refs]))
    units_w = min(16, max([0] + [len(r.units) for r in refs]))
    lines = []
    for r in refs:
        line = f"{r.name:<{name_w}}  {r.type_names:<14}  {'w' if r.writable else '-'}"
        if units_w:
            line += f"  {_cut(r.units, units_w):<{units_w}}"
        if r.description:
            line += f"  {r.description}"
        line = line.rstrip()
        if width is not None and len(line) > width:
            line = line[:max(0, width - 3)] + "..."
        lines.append(line)
    return lines


def cmd_discover(args) -> int:
    text = args.text
    if args.prefix is not None and text:
        raise UsageError("give either TEXT or --prefix, not both")
    with make_client(args, reconnect=False) as client:
        if args.prefix is not None:
            refs = client.discover(args.prefix, timeout_s=args.timeout)
            listed = len(refs)
        elif text:
            refs, listed = client.search(text, timeout_s=args.timeout)
        else:
            refs = client.discover("", timeout_s=args.timeout)
            listed = len(refs)
    if args.json:
        for r in refs:
            print(json.dumps({"name": r.name, "type": r.type, "types": r.type_names,
                              "writable": int(r.writable), "units": r.units,
                              "description": r.description}))
    else:
        for line in disc_lines(refs, terminal_width()):
            print(line)
    if args.prefix is not None:
        what = f"beginning with {args.prefix!r}"
    elif text:
        what = f"holding {text!r} (in any case)"
    else:
        what = ""
    if not refs:
        if text and listed:
            print(f"corvane: no dataref name holds {text!r} (in any case) among the "
                  f"{plural(listed, 'dataref')} listed", file=sys.stderr)
        else:
            print(f"corvane: no datarefs {what or 'listed'} (none answered within "
                  f"{args.timeout:g} s)", file=sys.stderr)
        return EXIT_NOTHING
    summary = f"corvane: {plural(len(refs), 'dataref')}" + (f" {what}" if what else "")
    if text:
        summary += f", of {listed} listed"
    print(summary, file=sys.stderr)
    return EXIT_OK


def cmd_profile(args) -> int:
    fields = parse_fields(args.fields)
    if args.n < 1:
        raise UsageError("-n must be 1 or more")
    with make_client(args, reconnect=False) as client:
        if fields:
            ack = client.configure(fields)
            refuse_past_end(ack)
            warn_unavailable(ack, client=client)
        expected = client.profile_expected()
        timeout_s = args.timeout
        if timeout_s is None:
            # One tick reads every field n times; allow a microsecond a read beyond 5 s.
            timeout_s = 5.0 + args.n * max(1, len(expected or ())) * 1e-6
        results = client.profile(args.n, timeout_s=timeout_s)
        st = client.state
    missing = sorted((expected or set()) - {r.id for r in results})
    if missing:
        names = [st.fields[i].name for i in missing if i in st.fields]
        print(f"corvane: no result within {timeout_s:g} s for " + ", ".join(names)
              + " (a larger -n takes longer: raise --timeout)", file=sys.stderr)
    if not results:
        if not missing:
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
    return EXIT_NOTHING if missing else EXIT_OK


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
