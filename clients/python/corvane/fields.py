"""Field definitions: what a client asks the plug-in to stream for one dataref.

A field is a dataref name, optionally with one array element as a suffix ("[3]"), the type
to read it as, a rate in Hz, a change threshold (eps) and a peak mode. On the command line
it is written NAME[:hz=H][:eps=E][:peak=max|min|abs][:type=int|float|double|floats|ints].
"""

from __future__ import annotations

import math
import re
from dataclasses import dataclass

from .protocol import (PEAK_MODES, PEAK_NAMES, TYPE_CODES, TYPE_NAMES, check_plain,
                       format_number)


class FieldError(ValueError):
    """A field written on the command line that cannot be understood."""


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


@dataclass(frozen=True)
class Field:
    """One requested field. type and peak accept names or codes and are stored as codes."""

    name: str
    type: int = 2
    hz: float = 20.0
    eps: float = 0.0
    peak: int = 0

    def __post_init__(self):
        try:
            check_plain(self.name, "field name")
        except ValueError as e:
            raise FieldError(str(e)) from None
        if not self.name:
            raise FieldError("a field needs a dataref name")
        object.__setattr__(self, "type", type_code(self.type))
        object.__setattr__(self, "peak", peak_code(self.peak))
        hz = _number(self.hz, "hz")
        if not hz > 0:
            raise FieldError(f"hz must be above 0, not {self.hz!r}")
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
                f'"eps":{format_number(self.eps)},"peak":{self.peak}}}')

    def text(self) -> str:
        """The command-line form, with only the settings that differ from the defaults."""
        parts = [self.name]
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
        """Reads NAME[:hz=H][:eps=E][:peak=max|min|abs][:type=...]."""
        if not isinstance(text, str) or not text.strip():
            raise FieldError("empty field")
        name, *options = text.strip().split(":")
        kwargs: dict = {}
        for opt in options:
            key, sep, value = opt.partition("=")
            key = key.strip().lower()
            if not sep or not value.strip():
                raise FieldError(f"{text!r}: option {opt!r} needs the form key=value")
            if key not in ("hz", "eps", "peak", "type"):
                raise FieldError(f"{text!r}: unknown option {key!r} (use hz, eps, peak, type)")
            if key in kwargs:
                raise FieldError(f"{text!r}: {key} given twice")
            kwargs[key] = value.strip()
        try:
            return cls(name.strip(), **kwargs)
        except FieldError as e:
            raise FieldError(f"{text!r}: {e}") from None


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


def as_field(item) -> Field:
    """A Field from a Field, a command-line text string, or a mapping of its settings."""
    if isinstance(item, Field):
        return item
    if isinstance(item, str):
        return Field.parse(item)
    if isinstance(item, dict):
        return Field(**item)
    raise FieldError(f"cannot make a field of {item!r}")
