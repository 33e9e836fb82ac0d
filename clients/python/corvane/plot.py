"""corvane plot: a picture of a recording made by corvane record.

One panel per field, its value over time with its peaks, and the events of a JSON-lines
recording marked across every panel. Reads both forms corvane record writes:

- CSV: a "time" column (and the clock columns "utc" and "epoch" in newer recordings), then
  one column per field and one "NAME:peak" column per peak-tracked
  field; a cell holds the field's latest value at that row, empty before the first one.
  Recordings with the plug-in's stamps end with the columns "st" and "pass".
- JSON lines: "tel" lines with "values" and "peaks" by name (only what changed), "evt" and
  "ident" lines.

matplotlib (Debian's python3-matplotlib) is imported only here.
"""

from __future__ import annotations

import csv
import json
import math
import os
import sys
from dataclasses import dataclass, field

from .cli import STAMP_COLUMNS, UsageError


@dataclass
class Series:
    name: str
    times: list[float] = field(default_factory=list)
    values: list[float] = field(default_factory=list)
    peak_times: list[float] = field(default_factory=list)
    peaks: list[float] = field(default_factory=list)

    def finite(self) -> int:
        return sum(1 for v in self.values if math.isfinite(v))


@dataclass
class Recording:
    series: dict[str, Series] = field(default_factory=dict)
    events: list[tuple[float, str, str | None]] = field(default_factory=list)
    ident: dict | None = None
    kind: str = "csv"
    rows: int = 0

    def get(self, name: str) -> Series:
        s = self.series.get(name)
        if s is None:
            s = self.series[name] = Series(name)
        return s


def _number(v) -> float | None:
    if v is None or v == "":
        return None
    if isinstance(v, bool):
        return None
    if isinstance(v, (int, float)):
        return float(v)
    try:
        return float(v)  # "nan", "inf" and "-inf" as the recorder writes them
    except (TypeError, ValueError):
        return None


# The clock times beside "time" in newer recordings: not fields.
CLOCK_COLUMNS = ("utc", "epoch")
# STAMP_COLUMNS, the plug-in's stamps, are the last two columns of recordings that have them:
# not fields either (only there: a dataref may have any name).


def read_csv(path: str, f) -> Recording:
    rec = Recording(kind="csv")
    reader = csv.reader(f)
    header = next(reader, None)
    if not header or header[0] != "time":
        raise UsageError(f"{path} is not a recording of corvane record: its first column "
                         f"is not 'time'")
    columns = header[1:]
    stamps = tuple(columns[-2:]) == STAMP_COLUMNS
    targets = []
    for k, title in enumerate(columns):
        if title in CLOCK_COLUMNS or (stamps and k >= len(columns) - 2):
            targets.append((None, False))
        elif title.endswith(":peak"):
            targets.append((rec.get(title[:-5]), True))
        else:
            targets.append((rec.get(title), False))
    # A cell repeats the latest value; only changes are kept, so a plot of a long steady
    # stretch is not thousands of equal points.
    last: list[float | None] = [None] * len(columns)
    for row in reader:
        if not row:
            continue
        t = _number(row[0])
        if t is None:
            continue
        rec.rows += 1
        for k, cell in enumerate(row[1:len(columns) + 1]):
            v = _number(cell)
            if v is None:
                continue
            prev = last[k]
            if prev is not None and (v == prev or (math.isnan(v) and math.isnan(prev))):
                continue
            last[k] = v
            s, is_peak = targets[k]
            if s is None:
                continue
            if is_peak:
                s.peak_times.append(t)
                s.peaks.append(v)
            else:
                s.times.append(t)
                s.values.append(v)
    return rec


def read_jsonl(path: str, f) -> Recording:
    rec = Recording(kind="jsonl")
    for n, line in enumerate(f, 1):
        line = line.strip()
        if not line:
            continue
        try:
            obj = json.loads(line)
        except ValueError:
            raise UsageError(f"{path}:{n} is not a JSON line") from None
        if not isinstance(obj, dict):
            continue
        t = _number(obj.get("time"))
        kind = obj.get("t")
        if kind == "tel" and t is not None:
            rec.rows += 1
            for name, v in (obj.get("values") or {}).items():
                x = _number(v)
                if x is not None:
                    s = rec.get(name)
                    s.times.append(t)
                    s.values.append(x)
            for name, v in (obj.get("peaks") or {}).items():
                x = _number(v)
                if x is not None:
                    s = rec.get(name)
                    s.peak_times.append(t)
                    s.peaks.append(x)
        elif kind == "evt" and t is not None:
            rec.events.append((t, str(obj.get("kind", "?")), obj.get("s")))
        elif kind == "ident":
            rec.ident = obj
    return rec


def read_recording(path: str) -> Recording:
    try:
        with open(path, encoding="utf-8", newline="") as f:
            first = f.read(1)
            f.seek(0)
            rec = read_jsonl(path, f) if first == "{" else read_csv(path, f)
    except OSError as e:
        raise UsageError(f"cannot read {path}: {e.strerror or e}") from None
    except UnicodeDecodeError:
        raise UsageError(f"{path} is not a recording of corvane record") from None
    return rec


def event_labels(events, panels) -> list[tuple[float, str]]:
    """One label per group of events that fall close together (the loads at the start)."""
    times = [t for s in panels for t in s.times] + [t for t, _, _ in events]
    span = (max(times) - min(times)) if times else 0.0
    groups: list[tuple[float, list[str]]] = []
    for t, kind, text in sorted(events, key=lambda e: e[0]):
        name = kind if not text else f"{kind} {str(text).rstrip('/').rsplit('/', 1)[-1]}"
        if groups and t - groups[-1][0] <= 0.02 * span:
            groups[-1][1].append(name)
        else:
            groups.append((t, [name]))
    return [(t, ", ".join(names)) for t, names in groups]


def need_matplotlib():
    try:
        import matplotlib
    except ImportError:
        raise UsageError("corvane plot needs matplotlib: install Debian's python3-matplotlib "
                         "(apt-get install python3-matplotlib)") from None
    matplotlib.use("Agg")  # files only; no display needed
    import matplotlib.pyplot as plt
    return plt


def plot(rec: Recording, out: str, title: str | None = None,
         only: list[str] | None = None) -> list[Series]:
    """Draws the recording into out (PNG, or SVG by its suffix); returns the panels drawn."""
    plt = need_matplotlib()
    panels = [s for s in rec.series.values() if s.finite() or s.peaks]
    if only:
        missing = [name for name in only if name not in rec.series]
        if missing:
            raise UsageError(f"no field {missing[0]!r} in the recording (it has: "
                             f"{', '.join(rec.series) or 'none'})")
        panels = [rec.series[name] for name in only]
    if not panels:
        raise UsageError("the recording holds no values to plot")
    height = 1.0 + 1.9 * len(panels)
    fig, axes = plt.subplots(len(panels), 1, sharex=True, squeeze=False,
                             figsize=(11, height), dpi=100)
    for ax, s in zip((a[0] for a in axes), panels):
        ax.plot(s.times, s.values, drawstyle="steps-post", linewidth=1.2, color="tab:blue",
                label="value")
        if s.peaks:
            ax.plot(s.peak_times, s.peaks, linestyle="none", marker="^", markersize=3.5,
                    color="tab:red", label="peak")
            ax.legend(loc="upper right", fontsize=7, frameon=False)
        ax.set_title(s.name, fontsize=9, loc="left")
        # Whole values on the axis: an offset such as "+4.745e1" reads badly for a latitude.
        ax.yaxis.get_major_formatter().set_useOffset(False)
        ax.grid(True, linewidth=0.4, alpha=0.5)
        ax.tick_params(labelsize=8)
        for t, kind, text in rec.events:
            ax.axvline(t, color="tab:orange", linewidth=1, linestyle="--")
    top = axes[0][0]
    for t, label in event_labels(rec.events, panels):
        top.annotate(label, xy=(t, 0.97), xycoords=("data", "axes fraction"), xytext=(3, 0),
                     textcoords="offset points", fontsize=7, color="tab:orange",
                     rotation=90, ha="left", va="top")
    axes[-1][0].set_xlabel("seconds since the recording began", fontsize=9)
    if title is None and rec.ident:
        title = f"{rec.ident.get('icao', '')}  {rec.ident.get('ui_name', '')}".strip()
    if title:
        fig.suptitle(title, fontsize=11)
    fig.tight_layout()
    fmt = "svg" if out.lower().endswith(".svg") else "png"
    try:
        fig.savefig(out, format=fmt)
    except OSError as e:
        raise UsageError(f"cannot write {out}: {e.strerror or e}") from None
    finally:
        plt.close(fig)
    return panels


def cmd_plot(args) -> int:
    rec = read_recording(args.recording)
    out = args.out or os.path.splitext(args.recording)[0] + ".png"
    panels = plot(rec, out, args.title, args.fields or None)
    print(f"corvane: wrote {out}: {len(panels)} panels, {len(rec.events)} events, "
          f"{rec.rows} rows", file=sys.stderr)
    for s in panels:
        extra = f", {len(s.peaks)} peaks" if s.peaks else ""
        print(f"{s.name}\t{len(s.values)} values{extra}")
    skipped = [s.name for s in rec.series.values() if s not in panels]
    for name in skipped:
        print(f"corvane: no values for {name}: no panel", file=sys.stderr)
    return 0
