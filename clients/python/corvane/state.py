"""The client's picture of the simulator, built from the messages as they arrive.

Telemetry lines carry only what moved, so a client keeps the latest value of every field
itself: a keyframe line (kf 1) is a full snapshot and replaces everything, later lines
change only the fields they carry. State does that bookkeeping, and also keeps the epoch,
the aircraft identity, the latest events and the time and rate of each field's updates.

With stamps (the simulator's time "st" and the sampling pass "pass" on each tel line) it
also follows the pass numbers: passes_missed adds up the gaps between consecutive lines,
the passes that did not arrive as a line of their own. A gap is either passes merged into
one line (the reader fell behind and the plug-in sent their newest values together) or
passes that had nothing new to send: the numbers alone cannot tell which.
"""

from __future__ import annotations

import time
from collections import deque

from .fields import FieldError, split_range
from .protocol import (CfgAck, Disconnected, Error, Evt, Hello, Ident, Message, Prof, Tel,
                       type_name)

EVENTS_KEPT = 50
UPDATE_TIMES_KEPT = 200
LINE_RATE_WINDOW_S = 2.0  # tel_rate() counts the lines of the last this many seconds


class FieldView:
    """The latest known value and peak of one field, with when they arrived."""

    def __init__(self, field_id: int, name: str, type_code: int = 0, avail: bool = True,
                 since: float = 0.0):
        self.id = field_id
        self.name = name
        self.type = type_code
        self.avail = avail
        self.value: float | None = None
        self.peak: float | None = None
        self.updated: float | None = None       # monotonic time of the latest value
        self.peak_updated: float | None = None  # monotonic time of the latest peak
        self.updates = 0                        # values received, keyframes included
        self.read_ns: float | None = None       # latest profile result
        self.since = since
        self._times: deque[float] = deque(maxlen=UPDATE_TIMES_KEPT)

    @property
    def type_name(self) -> str:
        return type_name(self.type)

    def set_value(self, value: float, now: float) -> None:
        self.value = value
        self.updated = now
        self.updates += 1
        self._times.append(now)

    def set_peak(self, peak: float, now: float) -> None:
        self.peak = peak
        self.peak_updated = now

    def age(self, now: float | None = None) -> float | None:
        """Seconds since the latest value arrived, None before the first."""
        if self.updated is None:
            return None
        return (time.monotonic() if now is None else now) - self.updated

    def rate(self, now: float | None = None, window_s: float = 5.0) -> float:
        """Values received per second over the last window_s seconds."""
        now = time.monotonic() if now is None else now
        span = min(window_s, now - self.since)
        if span <= 0:
            return 0.0
        return sum(1 for t in self._times if now - t <= window_s) / span

    def __repr__(self) -> str:
        return f"FieldView({self.id}, {self.name!r}, value={self.value!r}, peak={self.peak!r})"


class State:
    """Apply every message in arrival order; Client does so for you (client.state)."""

    def __init__(self):
        self.hello: Hello | None = None
        self.ident: Ident | None = None
        self.epoch: int | None = None
        self.fields: dict[int, FieldView] = {}
        self.configured = False   # fields come from a cfgack, not guessed from tel ids
        self.connected = False
        self.connections = 0
        self.keyframes = 0
        self.tel_lines = 0
        self.stale_lines = 0
        self.last_tel: float | None = None
        self.events: deque[Evt] = deque(maxlen=EVENTS_KEPT)
        self.errors: list[Error] = []
        # Stamps of the latest tel line that had them, and the gaps in the pass numbers.
        self.last_st: float | None = None
        self.last_pass: int | None = None
        self.stamped_lines = 0    # tel lines with a pass number
        self.passes_missed = 0    # passes between consecutive lines (merged, or nothing new)
        self.pass_gaps = 0        # lines that came after such a gap
        # Receive times of the tel lines of the last LINE_RATE_WINDOW_S (stale ones too).
        self._tel_times: deque[float] = deque()
        self._rate_since: float | None = None

    # -- reading

    def field(self, name_or_id) -> FieldView | None:
        """The field's view, or None when no such field is configured."""
        if isinstance(name_or_id, int):
            return self.fields.get(name_or_id)
        for f in self.fields.values():
            if f.name == name_or_id:
                return f
        return None

    def value(self, name_or_id):
        """The latest value (None before the first, or for a dataref that was not found).

        A range such as "N1_percent[0:8]" gives a list, one value per element. Raises
        KeyError for a name or id that is not configured: a typo must not read as None."""
        return self._get(name_or_id, "value")

    def peak(self, name_or_id):
        """The latest peak report, like value(); None when none has come."""
        return self._get(name_or_id, "peak")

    def _get(self, name_or_id, what: str):
        if isinstance(name_or_id, str):
            try:
                rng = split_range(name_or_id)
            except FieldError:
                rng = None
            if rng is not None:
                base, start, stop = rng
                return [self._get(f"{base}[{i}]", what) for i in range(start, stop)]
        f = self.field(name_or_id)
        if f is None:
            known = ", ".join(v.name for v in list(self.fields.values())[:8])
            raise KeyError(f"{name_or_id!r} is not a configured field"
                           + (f" (configured: {known}{', ...' if len(self.fields) > 8 else ''})"
                              if known else " (nothing is configured yet)"))
        return getattr(f, what)

    def values(self) -> dict[str, float | None]:
        return {f.name: f.value for f in self.fields.values()}

    def tel_rate(self, now: float | None = None) -> float:
        """Tel lines received a second, over the last LINE_RATE_WINDOW_S seconds (over the
        time since the connection's first line, when that is shorter)."""
        now = time.monotonic() if now is None else now
        self._forget_lines(now)
        if self._rate_since is None:
            return 0.0
        span = min(LINE_RATE_WINDOW_S, now - self._rate_since)
        if span <= 0:
            return 0.0
        return len(self._tel_times) / span

    def _forget_lines(self, now: float) -> None:
        times = self._tel_times
        while times and now - times[0] > LINE_RATE_WINDOW_S:
            times.popleft()

    # -- applying

    def apply(self, msg: Message, now: float | None = None) -> None:
        now = time.monotonic() if now is None else now
        if isinstance(msg, Tel):
            self._apply_tel(msg, now)
        elif isinstance(msg, CfgAck):
            self._apply_ack(msg, now)
        elif isinstance(msg, Evt):
            self.events.append(msg)
            if self.epoch is None or msg.epoch > self.epoch:
                # Events can leave after a newer tel line, so an older epoch is not taken.
                self.epoch = msg.epoch
        elif isinstance(msg, Ident):
            self.ident = msg
            self.epoch = msg.epoch
        elif isinstance(msg, Hello):
            self.hello = msg
            self.connected = True
            self.connections += 1
            # A new connection may be a new simulator run, whose epochs start again at 0.
            self.epoch = None
            # What was missed while disconnected is no gap between two lines; the line rate
            # starts again too.
            self.last_pass = None
            self._tel_times.clear()
            self._rate_since = None
        elif isinstance(msg, Disconnected):
            self.connected = False
        elif isinstance(msg, Error):
            self.errors.append(msg)
        elif isinstance(msg, Prof):
            for r in msg.results:
                f = self.fields.get(r.id)
                if f is not None:
                    f.read_ns = r.ns

    def _apply_ack(self, ack: CfgAck, now: float) -> None:
        names = [(a.id, a.name) for a in ack.fields]
        if (self.configured and all(a.name is not None for a in ack.fields)
                and names == [(f.id, f.name) for f in self.fields.values()]):
            # The same configuration looked up again: a dataref another plug-in created
            # late is there now, or one went away. The other fields keep their values,
            # counts and rates; the keyframe that follows brings the new field's value.
            for a in ack.fields:
                f = self.fields[a.id]
                if f.avail and not a.avail:
                    f.value = None
                    f.peak = None
                f.type = a.type
                f.avail = a.avail
            return
        self.fields = {a.id: FieldView(a.id, a.name if a.name is not None else f"#{a.id}",
                                       a.type, a.avail, now)
                       for a in ack.fields}
        self.configured = True

    def _apply_tel(self, tel: Tel, now: float) -> None:
        self._tel_times.append(now)
        if self._rate_since is None:
            self._rate_since = now
        self._forget_lines(now)
        if tel.stale:
            # Sent between a cfgack and its keyframe: its ids may name the old table.
            self.stale_lines += 1
            return
        self.tel_lines += 1
        self.last_tel = now
        self.epoch = tel.epoch
        if tel.st is not None:
            self.last_st = tel.st
        if tel.pass_no is not None:
            self._count_pass(tel.pass_no)
        if tel.kf:
            self.keyframes += 1
            for f in self.fields.values():
                f.value = None
                f.peak = None
        for i, v in tel.values.items():
            f = self._target(i, tel, now)
            if f is not None:
                f.set_value(v, now)
        for i, v in tel.peaks.items():
            f = self._target(i, tel, now)
            if f is not None:
                f.set_peak(v, now)

    def _count_pass(self, p: int) -> None:
        self.stamped_lines += 1
        last = self.last_pass
        # A line may carry the pass of the line before (a frame field's line of the same
        # pass); a smaller number means the plug-in was enabled again and counts anew.
        if last is not None and p > last + 1:
            self.passes_missed += p - last - 1
            self.pass_gaps += 1
        self.last_pass = p

    def _target(self, field_id: int, tel: Tel, now: float) -> FieldView | None:
        f = self.fields.get(field_id)
        if self.configured:
            # An id outside the acknowledged table, or of a dataref that was not found,
            # can only be a leftover of an earlier configuration.
            return f if f is not None and f.avail else None
        if f is None:
            f = FieldView(field_id, tel.name_of(field_id), since=now)
            self.fields[field_id] = f
        return f
