"""Field definitions: what a client asks the plug-in to stream for one dataref.

A field is a dataref name, optionally with one array element as a suffix ("[3]"), the type
to read it as, a rate in Hz, a change threshold (eps), a peak mode, and whether it is read on
every simulator frame rather than 20 times a second. On the command line it is written
NAME[@frame][:hz=H][:eps=E][:peak=max|min|abs][:type=...] (FIELD_SYNTAX below).

A range of elements, NAME[0:8], stands for the eight fields NAME[0] ... NAME[7] with the same
settings; parse_fields() expands it. Element indices are checked here, before anything is
sent: the plug-in itself reads a negative index or one that is not a number as element 0,
and an element past the array's end as 0, without a word.
"""

from __future__ import annotations

import math
import re
import warnings
from dataclasses import dataclass

from .protocol import (PEAK_MODES, PEAK_NAMES, TYPE_CODES, TYPE_NAMES, check_plain,
                       format_number)


FIELD_SYNTAX = """\
A FIELD is NAME[@frame][:hz=H][:eps=E][:peak=max|min|abs][:type=T]:
  NAME        a dataref, e.g. sim/flightmodel/position/elevation; NAME[I] reads element I
              (0 or above) of an array; NAME[A:B] reads elements A to B-1 (N1_percent[0:8])
  @frame      read it on every simulator frame (as many a second as the simulator runs,
              often 60 to 144), each frame's values on a line of their own, e.g.
              sim/flightmodel/forces/g_nrml@frame:eps=0; at most 64 such fields; hz then
              counts only with a plug-in without frame fields, which reads it at its hz
  hz=H        reports per second, at most 20 (the plug-in samples 20 times a second)
  eps=E       report only changes larger than E (default 0: any change)
  peak=M      also report the max, min or abs (largest magnitude) between two reports
  type=T      int, float, double, floats, ints or data (text); default float, and the
              plug-in switches to the type the dataref offers
Example: "sim/flightmodel2/engines/N1_percent[0:2]:hz=5:eps=0.1:peak=max"
"""

HZ_MAX = 20.0          # the plug-in's sampling rate: a higher rate runs at this one
RANGE_FIELDS_MAX = 256  # a range can never hold more fields than one configuration
FRAME_SUFFIX = "@frame"


class FieldError(ValueError):
    """A field written on the command line that cannot be understood."""


class FieldWarning(UserWarning):
    """A field setting that the client changed to what the plug-in can do (hz above 20)."""


def peak_code(mode) -> int:
    """Peak mode from a name ('max', 'min', 'abs', 'none') or a number (0 to 3)."""
    if isinstance(mode, str):
        key = mode.strip().lower()
        if key in PEAK_MODES:
            return PEAK_MODES[key]
        if key.lstrip("-").isdigit():
            mode = int(key)
        else:
            raise FieldError(f"unknown peak mode {mode!r} (use max, min, abs or none)")
    if isinstance(mode, bool) or not isinstance(mode, int) or mode not in PEAK_NAMES:
        raise FieldError(f"unknown peak mode {mode!r} (use max, min, abs or none)")
    return mode


def type_code(kind) -> int:
    """Type code from a name ('int', 'float', 'double', 'floats', 'ints', 'data') or a code."""
    if isinstance(kind, str):
        key = kind.strip().lower()
        if key == "text":
            key = "data"
        if key in TYPE_CODES:
            return TYPE_CODES[key]
        if key.isdigit():
            kind = int(key)
        else:
            raise FieldError(
                f"unknown type {kind!r} (use int, float, double, floats, ints or data)")
    if isinstance(kind, bool) or not isinstance(kind, int) or kind not in TYPE_NAMES:
        raise FieldError(
            f"unknown type {kind!r} (use int, float, double, floats, ints or data)")
    return kind


def split_element(name: str) -> tuple[str, int | None]:
    """Splits "N1_percent[0]" into ("N1_percent", 0) the way the plug-in does: the suffix
    starts at the last '[' when the name ends in ']'. Returns (name, None) without one."""
    if name.endswith("]"):
        i = name.rfind("[")
        if i >= 0:
            # Read like C's atoi: blanks, a sign and the digits up to the first other byte.
            m = re.match(r"\s*([+-]?\d+)", name[i + 1:-1])
            return name[:i], int(m.group(1)) if m else 0
    return name, None


_INDEX = re.compile(r"\d+")
_RANGE = re.compile(r"(\d+):(\d+)")


def split_range(name: str) -> tuple[str, int, int] | None:
    """("N1_percent", 0, 8) for "N1_percent[0:8]"; None when the name is not a range."""
    if name.endswith("]"):
        i = name.rfind("[")
        if i >= 0 and ":" in name[i:]:
            m = _RANGE.fullmatch(name[i + 1:-1].strip())
            if m is None:
                raise FieldError(f"{name!r}: a range is written [A:B] with whole numbers, "
                                 f"A below B, e.g. {name[:i]}[0:8]")
            start, stop = int(m.group(1)), int(m.group(2))
            if stop <= start:
                raise FieldError(f"{name!r}: the range [{start}:{stop}] is empty; "
                                 f"write [A:B] with A below B (B is not included)")
            if stop - start > RANGE_FIELDS_MAX:
                raise FieldError(f"{name!r}: {stop - start} elements; the plug-in takes at "
                                 f"most {RANGE_FIELDS_MAX} fields")
            return name[:i], start, stop
    return None


def check_index(name: str) -> None:
    """Refuses an element suffix that the plug-in would silently read as element 0."""
    if not name.endswith("]"):
        return
    i = name.rfind("[")
    if i < 0:
        return
    inner = name[i + 1:-1]
    if _INDEX.fullmatch(inner):
        if int(inner) > 2**31 - 1:
            raise FieldError(f"{name!r}: element index {inner} is too large")
        return
    if inner.strip().startswith("-") and _INDEX.fullmatch(inner.strip()[1:]):
        why = "is negative"
    elif not inner.strip():
        why = "is missing"
    else:
        why = "is not a number"
    raise FieldError(f"{name!r}: the element index {inner!r} {why}; write a whole number "
                     f"0 or above, like {name[:i]}[0] (the plug-in would read element 0)")


def check_size(name: str, size: int | None) -> None:
    """Refuses an element at or past the end of an array of size elements (size known)."""
    base, index = split_element(name)
    if size is None or index is None or size <= 0:
        return
    if index >= size:
        raise FieldError(f"{name!r}: {base} has {size} element{'s' if size != 1 else ''} "
                         f"(0 to {size - 1}); element {index} is past its end and would read 0")


@dataclass(frozen=True)
class Field:
    """One requested field. type and peak accept names or codes and are stored as codes."""

    name: str
    type: int = 2
    hz: float = 20.0
    eps: float = 0.0
    peak: int = 0
    # Read on every simulator frame instead of 20 times a second, each frame's values on a
    # line of their own ("frame":1 in the configuration). A plug-in without frame fields
    # ignores the key and reads the field at its hz.
    frame: bool = False

    def __post_init__(self):
        try:
            check_plain(self.name, "field name")
        except ValueError as e:
            raise FieldError(str(e)) from None
        if not self.name or self.name.startswith("["):
            raise FieldError("a field needs a dataref name")
        if split_range(self.name) is not None:
            raise FieldError(f"{self.name!r} is a range of several fields: give it as text "
                             f"to configure() or expand it with parse_fields()")
        check_index(self.name)
        object.__setattr__(self, "type", type_code(self.type))
        object.__setattr__(self, "peak", peak_code(self.peak))
        if self.frame not in (True, False, 0, 1):
            raise FieldError(f"frame must be True or False, not {self.frame!r}")
        object.__setattr__(self, "frame", bool(self.frame))
        hz = _number(self.hz, "hz")
        if not hz > 0:
            raise FieldError(f"hz must be above 0, not {self.hz!r}")
        # A frame field's hz counts only with a plug-in that cannot read it every frame.
        if hz > HZ_MAX:
            if not self.frame:
                warnings.warn(f"{self.name}: hz={format_number(hz)} is more than the plug-in "
                              f"can do: it samples at most 20 times a second, so 20 is used "
                              f"(NAME@frame reads a field on every frame)",
                              FieldWarning, stacklevel=3)
            hz = HZ_MAX
        object.__setattr__(self, "hz", hz)
        object.__setattr__(self, "eps", _number(self.eps, "eps"))

    @property
    def dataref(self) -> str:
        """The dataref's name without the element suffix."""
        return split_element(self.name)[0]

    @property
    def index(self) -> int | None:
        """The array element the field reads, or None for a whole scalar dataref."""
        return split_element(self.name)[1]

    @property
    def peak_name(self) -> str:
        return PEAK_NAMES[self.peak]

    def to_json(self) -> str:
        # "name" must come first: the plug-in looks for the other keys only after it.
        return (f'{{"name":"{self.name}","type":{self.type},"hz":{format_number(self.hz)},'
                f'"eps":{format_number(self.eps)},"peak":{self.peak}'
                + (',"frame":1' if self.frame else "") + "}")

    def text(self) -> str:
        """The command-line form, with only the settings that differ from the defaults."""
        parts = [self.name + (FRAME_SUFFIX if self.frame else "")]
        if self.hz != 20.0:
            parts.append(f"hz={format_number(self.hz)}")
        if self.eps != 0.0:
            parts.append(f"eps={format_number(self.eps)}")
        if self.peak:
            parts.append(f"peak={self.peak_name}")
        if self.type != 2:
            parts.append(f"type={TYPE_NAMES[self.type]}")
        return ":".join(parts)

    @classmethod
    def parse(cls, text: str) -> "Field":
        """Reads NAME[@frame][:hz=H][:eps=E][:peak=max|min|abs][:type=...] (one field, no
        range)."""
        name, kwargs = _parse_text(text)
        try:
            return cls(name, **kwargs)
        except FieldError as e:
            raise FieldError(f"{text!r}: {e}") from None


def _split_options(text: str) -> list[str]:
    """Splits at the colons that stand outside brackets, so NAME[0:8]:hz=5 keeps its range."""
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        if c == "[":
            depth += 1
        elif c == "]":
            depth = max(0, depth - 1)
        elif c == ":" and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return parts


def field_name(text: str) -> str:
    """The NAME part of a command-line FIELD, without its @frame (a range stays a range)."""
    name = _split_options(text.strip())[0].strip()
    return name[:-len(FRAME_SUFFIX)].rstrip() if name.lower().endswith(FRAME_SUFFIX) else name


def _split_suffix(text: str, name: str) -> tuple[str, bool]:
    """(NAME, True) for NAME@frame; a suffix other than @frame is refused."""
    at = name.rfind("@")
    if at < 0:
        return name, False
    suffix = name[at:].strip()
    if suffix.lower() == FRAME_SUFFIX:
        return name[:at].rstrip(), True
    raise FieldError(f"{text!r}: unknown suffix {suffix!r}: the only one is {FRAME_SUFFIX} "
                     f"(read the field on every simulator frame), right after the name, as "
                     f"in sim/flightmodel/forces/g_nrml{FRAME_SUFFIX}:eps=0")


def _parse_text(text: str) -> tuple[str, dict]:
    if not isinstance(text, str) or not text.strip():
        raise FieldError("empty field")
    name, *options = _split_options(text.strip())
    name, frame = _split_suffix(text, name)
    kwargs: dict = {"frame": True} if frame else {}
    for opt in options:
        if "@" in opt:
            raise FieldError(f"{text!r}: {opt.strip()!r}: a suffix such as {FRAME_SUFFIX} "
                             f"goes right after the name, before the options: "
                             f"NAME{FRAME_SUFFIX}:eps=0")
        key, sep, value = opt.partition("=")
        key = key.strip().lower()
        if not sep or not value.strip():
            raise FieldError(f"{text!r}: option {opt!r} needs the form key=value")
        if key not in ("hz", "eps", "peak", "type"):
            raise FieldError(f"{text!r}: unknown option {key!r} (use hz, eps, peak, type)")
        if key in kwargs:
            raise FieldError(f"{text!r}: {key} given twice")
        kwargs[key] = value.strip()
    return name.strip(), kwargs


def parse_fields(text: str) -> list[Field]:
    """The fields one command-line text stands for: one, or one per element of a range."""
    name, kwargs = _parse_text(text)
    try:
        rng = split_range(name)
        if rng is None:
            return [Field(name, **kwargs)]
        base, start, stop = rng
        first = Field(f"{base}[{start}]", **kwargs)  # warns once for the whole range
        return [first] + [Field(f"{base}[{i}]", first.type, first.hz, first.eps, first.peak,
                                first.frame)
                          for i in range(start + 1, stop)]
    except FieldError as e:
        msg = str(e)
        raise FieldError(msg if msg.startswith(repr(text)) else f"{text!r}: {msg}") from None


def _number(value, what: str) -> float:
    if isinstance(value, bool):
        raise FieldError(f"{what} must be a number, not {value!r}")
    try:
        x = float(value)
    except (TypeError, ValueError):
        raise FieldError(f"{what} must be a number, not {value!r}") from None
    if not math.isfinite(x):
        raise FieldError(f"{what} must be finite, not {value!r}")
    return x


def as_fields(item) -> list[Field]:
    """Fields from a Field, a command-line text (a range gives several) or a mapping."""
    if isinstance(item, str):
        return parse_fields(item)
    return [as_field(item)]


def as_field(item) -> Field:
    """A Field from a Field, a command-line text string, or a mapping of its settings."""
    if isinstance(item, Field):
        return item
    if isinstance(item, str):
        return Field.parse(item)
    if isinstance(item, dict):
        return Field(**item)
    raise FieldError(f"cannot make a field of {item!r}")
