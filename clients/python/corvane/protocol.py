"""Corvane's line protocol: typed records for the plug-in's messages, the decoder that
turns one received line into one of them, and the encoders of the client's requests.

Every line the plug-in sends is one JSON object whose first key "t" names its type, with
one exception to JSON: telemetry values are written the way C prints doubles, so a value
may stand as a bare nan, -nan, inf or -inf. The decoder reads those as floats.

Requests are found by the plug-in by searching the line for quoted key names, not by a
JSON parser. The encoders therefore write every request in the one shape the plug-in is
sure to read: "name" first in each field object, numbers bare, and no escapes (names and
tokens that would need one are refused before anything is sent).
"""

from __future__ import annotations

import json
import math
import re
import struct
from dataclasses import dataclass, field
from typing import Iterable, Union

# Peak reports carry the field id plus this offset.
PEAK_ID_OFFSET = 100000

# The simulator's type codes, by the names the command line uses.
TYPE_CODES = {"int": 1, "float": 2, "double": 4, "floats": 8, "ints": 16, "data": 32}
TYPE_NAMES = {code: name for name, code in TYPE_CODES.items()}

PEAK_MODES = {"none": 0, "max": 1, "min": 2, "abs": 3}
PEAK_NAMES = {code: name for name, code in PEAK_MODES.items()}

FIELDS_MAX = 256
FRAME_FIELDS_MAX = 64  # fields read on every frame ("frame":1)
COMMANDS_MAX = 32
NAME_BYTES_MAX = 255
TOKEN_BYTES_MAX = 127
DISC_PAGE_MAX = 64


class ProtocolError(ValueError):
    """A line that is not a message of the plug-in."""


def type_name(code: int) -> str:
    """Names a type bit set: 'float', 'float|floats', or the number when unknown bits stand."""
    if code == 0:
        return "-"
    names = [name for bit, name in sorted(TYPE_NAMES.items()) if code & bit]
    rest = code & ~sum(TYPE_NAMES)
    if rest:
        names.append(str(rest))
    return "|".join(names)


# ---------------------------------------------------------------------------------------
# Messages from the plug-in


@dataclass
class Hello:
    proto: int
    plugin_version: str
    build_id: str
    xplane_version: str
    arch: str


@dataclass
class Error:
    code: str
    msg: str


@dataclass
class FieldAck:
    id: int
    type: int
    avail: bool
    name: str | None = None  # the configured name, when this client sent the configuration
    size: int | None = None  # element count of an array dataref, where the plug-in tells it


@dataclass
class CfgAck:
    """The fields of a configuration as the plug-in applied them.

    The plug-in sends a fresh cfgack, with a keyframe after it, when a dataref that was
    missing appears later (another plug-in created it) or one goes away. For a cfgack that
    answers the same configuration as the one before it, the client fills appeared and
    vanished with the names whose avail changed; both are empty otherwise.
    """

    fields: list[FieldAck]
    appeared: list[str] = field(default_factory=list, compare=False)
    vanished: list[str] = field(default_factory=list, compare=False)


@dataclass
class Tel:
    """One telemetry line. values and peaks are keyed by field id (peaks without the offset).

    names maps ids to the configured field names, taken from the latest cfgack that this
    client could match to its own configuration; it is empty when the ids are unknown.
    stale is set on lines that arrived after a cfgack but before its keyframe: their ids
    may still belong to the configuration that was replaced.
    """

    kf: bool
    epoch: int
    values: dict[int, float | str]  # str for byte-data (text) fields
    peaks: dict[int, float]
    names: tuple[str, ...] = ()
    stale: bool = False
    received: float = 0.0  # time.monotonic() when the line was read
    # Stamps, on lines of a configuration that asked for them (the client does by default);
    # None on lines without them (a plug-in that does not know them, or stamps turned off).
    # st: the simulator's time in seconds at the sampling pass that produced the newest value
    # of the line: the flight loop's elapsed times summed while the plug-in is enabled, so it
    # runs on through pauses and replays and never goes back (it is not the flight time).
    # pass_no: that pass's number since the plug-in was enabled (the wire's "pass", a word
    # Python keeps for itself). Consecutive lines normally carry consecutive passes; a gap
    # means passes merged into one line (a slow reader) or passes with nothing new to send.
    st: float | None = None
    pass_no: int | None = None

    def name_of(self, field_id: int) -> str:
        if 0 <= field_id < len(self.names):
            return self.names[field_id]
        return f"#{field_id}"

    def named_values(self) -> dict[str, float]:
        return {self.name_of(i): v for i, v in self.values.items()}

    def named_peaks(self) -> dict[str, float]:
        return {self.name_of(i): v for i, v in self.peaks.items()}


@dataclass
class Evt:
    """A simulator event. acf is the aircraft index the simulator gave an aircraft event
    (plane_loaded, livery_loaded, crashed, unloaded): 0 the user's aircraft, above 0 AI
    traffic; None on other events and from plug-ins that do not send it."""

    kind: str
    epoch: int
    s: str | None = None  # livery path or command name
    acf: int | None = None
    received: float = field(default=0.0, compare=False)  # time.monotonic() when read
    # The simulator's time (as Tel.st) of the last sampling pass before the event; None on
    # lines without stamps.
    st: float | None = field(default=None, compare=False)


@dataclass
class Ident:
    epoch: int
    icao: str
    descrip: str
    livery: str
    ui_name: str
    rel: str
    build: str
    received: float = field(default=0.0, compare=False)  # time.monotonic() when read


@dataclass
class DiscRef:
    name: str
    type: int
    writable: bool
    # What the simulator's DataRefs.txt says of the dataref; empty where it says nothing,
    # for a dataref it does not list, and from plug-ins that do not send them.
    units: str = ""
    description: str = ""

    @property
    def type_names(self) -> str:
        return type_name(self.type)


@dataclass
class Disc:
    more: bool
    refs: list[DiscRef]


@dataclass
class ProfResult:
    id: int
    ns: float
    name: str | None = None


@dataclass
class Prof:
    results: list[ProfResult]


@dataclass
class Unknown:
    """A message type this client does not know; kept whole for the caller."""

    t: str
    data: dict = field(default_factory=dict)


@dataclass
class Disconnected:
    """Not a line of the plug-in: the client lost its connection and is reconnecting."""

    reason: str


Message = Union[Hello, Error, CfgAck, Tel, Evt, Ident, Disc, Prof, Unknown, Disconnected]


# ---------------------------------------------------------------------------------------
# Decoding

# A JSON string (skipped whole), or a bare non-finite number as C's printf spells it. A string
# left open runs to the end of the line, so that no text makes the search go back and forth
# (such a line is not JSON anyway).
_NONFINITE = re.compile(r'"(?:[^"\\]|\\.)*"?|(?P<sign>[-+]?)(?P<word>nan(?:\([0-9A-Za-z_]*\))?|inf(?:inity)?)',
                        re.IGNORECASE)

INT32_MIN, INT32_MAX = -2**31, 2**31 - 1


def _nonfinite_to_json(match: re.Match) -> str:
    word = match.group("word")
    if word is None:
        return match.group(0)
    if word[0] in "nN":
        return "NaN"  # a NaN's sign carries no meaning
    return "-Infinity" if match.group("sign") == "-" else "Infinity"


def _parse_int(digits: str):
    # %.17g writes a negative zero as "-0", which JSON would read as the integer 0.
    return -0.0 if digits == "-0" else int(digits)


def parse_json_line(text: str) -> dict:
    """Parses one line into a dict, reading bare nan/inf values as floats."""
    try:
        obj = json.loads(text, parse_int=_parse_int)
    except RecursionError:
        raise ProtocolError(f"nested too deeply: {_clip(text)!r}") from None
    except ValueError:
        try:
            obj = json.loads(_NONFINITE.sub(_nonfinite_to_json, text), parse_int=_parse_int)
        except (ValueError, RecursionError) as e:
            raise ProtocolError(f"not a JSON line: {_clip(text)!r} ({e})") from None
    if not isinstance(obj, dict):
        raise ProtocolError(f"not a JSON object: {_clip(text)!r}")
    return obj


def _clip(text: str, n: int = 120) -> str:
    return text if len(text) <= n else text[:n] + "..."


# The checks below take a value as the plug-in writes it and nothing else: a line whose
# values do not fit the protocol's types is a malformed line, refused whole, so that no
# later step meets an infinite epoch, a text where a flag belongs or a huge id.

def _num(v) -> float:
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        raise ProtocolError(f"not a number: {_clip(repr(v), 40)}")
    return float(v)  # OverflowError for an integer beyond a double: malformed too


def _int(v, lo: int = INT32_MIN, hi: int = INT32_MAX) -> int:
    if isinstance(v, bool) or not isinstance(v, int) or not lo <= v <= hi:
        raise ProtocolError(f"not a whole number from {lo} to {hi}: {_clip(repr(v), 40)}")
    return v


def _time(v) -> float:
    x = _num(v)
    if not math.isfinite(x) or x < 0:
        raise ProtocolError(f"not a time in seconds: {_clip(repr(v), 40)}")
    return x


def _pass(v) -> int:
    # A count of 20 (or, for frame fields, up to a few hundred) a second: far beyond 32 bits
    # only after years, but no reason to refuse it then.
    return _int(v, 0, 2**63 - 1)


def _flag(v) -> bool:
    if isinstance(v, bool) or v not in (0, 1) or not isinstance(v, int):
        raise ProtocolError(f"not a flag (0 or 1): {_clip(repr(v), 40)}")
    return bool(v)


def _text(v) -> str:
    if not isinstance(v, str):
        raise ProtocolError(f"not a text: {_clip(repr(v), 40)}")
    return v


def _list(v, max_count: int | None = None) -> list:
    if not isinstance(v, list):
        raise ProtocolError(f"not a list: {_clip(repr(v), 40)}")
    if max_count is not None and len(v) > max_count:
        raise ProtocolError(f"{len(v)} entries, more than the plug-in ever sends ({max_count})")
    return v


def _optional(obj: dict, key: str, check):
    return None if key not in obj else check(obj[key])


def _tel_values(v: dict) -> tuple[dict[int, float | str], dict[int, float]]:
    if not isinstance(v, dict):
        raise ProtocolError(f"not an object of values: {_clip(repr(v), 40)}")
    values: dict[int, float | str] = {}
    peaks: dict[int, float] = {}
    for key, x in v.items():
        i = int(key) if key.isascii() and key.isdigit() and len(key) <= 6 else -1
        if 0 <= i < FIELDS_MAX:
            values[i] = x if isinstance(x, str) else _num(x)  # str: a text field
        elif PEAK_ID_OFFSET <= i < PEAK_ID_OFFSET + FIELDS_MAX:
            peaks[i - PEAK_ID_OFFSET] = _num(x)
        else:
            raise ProtocolError(f"{_clip(key, 20)!r} is neither a field id nor a peak id")
    return values, peaks


def decode_line(line: bytes | str, received: float = 0.0) -> Message:
    """Turns one line of the plug-in (with or without its line feed) into a message record.

    Raises ProtocolError for a line that is not one of the plug-in's messages with values of
    the protocol's types: not JSON, nested without end, a number out of range, a key
    missing or of another type."""
    if isinstance(line, bytes):
        # The plug-in passes simulator text through byte for byte and may cut it inside a
        # multi-byte character, so undecodable bytes are replaced rather than refused.
        line = line.decode("utf-8", errors="replace")
    text = line.strip("\r\n")
    obj = parse_json_line(text)
    t = obj.get("t")
    try:
        if t == "tel":
            values, peaks = _tel_values(obj["v"])
            return Tel(_flag(obj["kf"]), _int(obj["ep"]), values, peaks, received=received,
                       st=_optional(obj, "st", _time), pass_no=_optional(obj, "pass", _pass))
        if t == "evt":
            return Evt(_text(obj["kind"]), _int(obj["epoch"]), _optional(obj, "s", _text),
                       _optional(obj, "acf", lambda v: _int(v, 0)), received=received,
                       st=_optional(obj, "st", _time))
        if t == "cfgack":
            return CfgAck([FieldAck(_int(f["id"], 0, FIELDS_MAX - 1), _int(f["type"], 0),
                                    _flag(f["avail"]),
                                    size=_optional(f, "n", lambda v: _int(v, 0)))
                           for f in _list(obj["fields"], FIELDS_MAX)])
        if t == "hello":
            return Hello(_int(obj["proto"]), _text(obj["plugin_version"]),
                         _text(obj["build_id"]), _text(obj["xplane_version"]),
                         _text(obj["arch"]))
        if t == "ident":
            return Ident(_int(obj["epoch"]), *(_text(obj[k]) for k in (
                "icao", "descrip", "livery", "ui_name", "rel", "build")), received=received)
        if t == "disc":
            return Disc(_flag(obj["more"]),
                        [DiscRef(_text(r["n"]), _int(r["ty"], 0), _flag(r["w"]),
                                 _optional(r, "u", _text) or "", _optional(r, "d", _text) or "")
                         for r in _list(obj["refs"])])
        if t == "prof":
            return Prof([ProfResult(_int(r["id"], 0, FIELDS_MAX - 1), _num(r["ns"]))
                         for r in _list(obj["r"], FIELDS_MAX)])
        if t == "error":
            return Error(_text(obj["code"]), _text(obj["msg"]))
    except (KeyError, TypeError, ValueError, AttributeError, OverflowError) as e:
        raise ProtocolError(f"malformed {t} line: {_clip(text)!r} ({e})") from None
    if not isinstance(t, str):
        raise ProtocolError(f"line without a message type: {_clip(text)!r}")
    return Unknown(t, obj)


# ---------------------------------------------------------------------------------------
# Requests


def check_plain(text: str, what: str, max_bytes: int = NAME_BYTES_MAX) -> str:
    """Refuses text the plug-in would read differently from what was meant.

    The plug-in ends a quoted value at the first double quote and does not interpret
    escapes, so a quote or backslash cannot be carried; a line feed would end the request.
    Longer names would be cut by the plug-in and then name another dataref.
    """
    if not isinstance(text, str):
        raise ValueError(f"{what} must be a string, not {type(text).__name__}")
    bad = [c for c in text if c in '"\\' or ord(c) < 0x20 or c == "\x7f"]
    if bad:
        raise ValueError(f"{what} {text!r} holds {bad[0]!r}, which the plug-in cannot read")
    if len(text.encode("utf-8")) > max_bytes:
        raise ValueError(f"{what} {_clip(text, 40)!r} is longer than {max_bytes} bytes")
    return text


def format_number(x: float) -> str:
    """A bare decimal number that both JSON and the plug-in's atof/atoi read the same way."""
    if isinstance(x, bool):
        x = int(x)
    if isinstance(x, int):
        return str(x)
    if not math.isfinite(x):
        raise ValueError(f"{x!r} cannot be sent as a number")
    if x == int(x) and abs(x) < 1e15:
        return str(int(x))
    return repr(float(x))


def float32(x: float) -> float:
    """x rounded to the nearest float32, as a float dataref holds it. With compact numbers a
    float dataref's 0.1f arrives as 0.1, without as 0.10000000149011612: two different
    doubles, one float32. The client keeps the number as it came; compare values of float
    (2) and float array (8) fields through this."""
    if isinstance(x, str) or not math.isfinite(x):
        return x
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:  # beyond the largest float32
        return math.copysign(math.inf, x)


FLOAT32_TYPES = (2, 8)  # float and float array: values are float32 in the simulator


def encode_auth(token: str, ack: bool = False, deflate: bool = False) -> bytes:
    """The auth line; with ack the plug-in answers an accepted token with AUTH_OK. With
    deflate, everything the plug-in sends after this line is one zlib stream, flushed at
    the end of every line (a plug-in that does not know the key sends plain lines)."""
    check_plain(token, "token", TOKEN_BYTES_MAX)
    extra = (',"ack":1' if ack else "") + (',"deflate":1' if deflate else "")
    return f'{{"t":"auth","token":"{token}"{extra}}}\n'.encode("utf-8")


def is_auth_ok(line: bytes) -> bool:
    """Whether a line is the plug-in's acknowledgement of an accepted token."""
    return line.strip(b"\r\n") == AUTH_OK


AUTH_OK = b'{"t":"auth","ok":1}'


def encode_config(fields: Iterable, commands: Iterable[str] = (), compact: bool = False,
                  stamps: bool = False) -> bytes:
    """The configuration line; each item of fields is a Field (see corvane.fields). With
    compact, telemetry values come as the shortest text that reads back to the same value
    of the dataref's own type: a float dataref's 0.1f as 0.1, not 0.10000000149011612. With
    stamps, every tel line carries "st" (the simulator's time) and "pass" (the sampling pass),
    every evt line "st". A plug-in that does not know a key ignores it."""
    fields = list(fields)
    commands = list(commands)
    if len(fields) > FIELDS_MAX:
        raise ValueError(f"{len(fields)} fields; the plug-in takes at most {FIELDS_MAX}")
    if len(commands) > COMMANDS_MAX:
        raise ValueError(f"{len(commands)} commands; the plug-in takes at most {COMMANDS_MAX}")
    frames = sum(1 for f in fields if getattr(f, "frame", False))
    if frames > FRAME_FIELDS_MAX:
        raise ValueError(f"{frames} fields to read every frame; the plug-in reads at most "
                         f"{FRAME_FIELDS_MAX} every frame (it would report the others as not "
                         f"found)")
    for c in commands:
        check_plain(c, "command name")
    parts = ",".join(f.to_json() for f in fields)
    cmds = ",".join(f'"{c}"' for c in commands)
    extra = (',"compact":1' if compact else "") + (',"stamps":1' if stamps else "")
    return f'{{"fields":[{parts}],"commands":[{cmds}]{extra}}}\n'.encode("utf-8")


def encode_discover(prefix: str = "") -> bytes:
    check_plain(prefix, "prefix")
    return f'{{"t":"discover","filter":"{prefix}"}}\n'.encode("utf-8")


def encode_profile(n: int = 200) -> bytes:
    n = int(n)
    if not 1 <= n <= 2**31 - 1:
        raise ValueError(f"profile count {n} is outside 1..{2**31 - 1}")
    return f'{{"t":"profile","n":{n}}}\n'.encode("utf-8")
