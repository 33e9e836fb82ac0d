#!/usr/bin/python3
"""corvane tail's redraw: what one redraw of the table costs with many fields in a small
terminal (figures, not a pass or fail).

Builds the table of `corvane tail` for FIELDS fields (every one with a value, a rate of
20 a second and half of them with peaks) as the plug-in's messages would leave it, then
times REDRAWS forced redraws into memory at COLUMNSxLINES, the size the terminal reports.
Run from the repository's top folder:

    /usr/bin/python3 clients/python/bench/tail_redraw.py [--fields 256] [--lines 24]
        [--columns 80] [--redraws 2000] [--client-dir clients/python]

--client-dir picks the corvane package to measure (an older tree, for a comparison).
"""

from __future__ import annotations

import argparse
import io
import os
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--fields", type=int, default=256)
    p.add_argument("--lines", type=int, default=24)
    p.add_argument("--columns", type=int, default=80)
    p.add_argument("--redraws", type=int, default=2000)
    p.add_argument("--client-dir", default=str(HERE.parent))
    args = p.parse_args()
    sys.path.insert(0, os.path.abspath(args.client_dir))
    # shutil.get_terminal_size reads these first: the table fits this size.
    os.environ["COLUMNS"], os.environ["LINES"] = str(args.columns), str(args.lines)

    from corvane import CfgAck, Client, FieldAck, Hello, Ident, Tel
    from corvane.cli import TableView, field_rows, parse_fields

    texts = [f"sim/bench/table/value_{i}" + (":peak=max" if i % 2 else "")
             for i in range(args.fields)]
    fields = parse_fields(texts)
    client = Client(port=1)  # never connected: the messages are applied by hand
    out = io.StringIO()
    view = TableView(client, fields, out, rows=field_rows(texts))

    def apply(msg, when: float) -> None:
        client.state.apply(msg, when)
        view.on_message(msg)

    now = time.monotonic()
    apply(Hello(1, "0.2.1", "f" * 40, "12100", "x86_64"), now - 2.5)
    apply(CfgAck([FieldAck(i, 2, True, f.name) for i, f in enumerate(fields)]), now - 2.5)
    apply(Ident(1, "C172", "Cessna 172 SP", "", "Cessna_172SP.acf", "12.1.0", "121000"),
          now - 2.5)
    # Two seconds of lines at 20 a second: every field has a value, a peak and a rate.
    for k in range(40):
        values = {i: 1000.0 + i + k * 0.37 for i in range(len(fields))}
        peaks = {i: 2000.0 + i + k for i in range(len(fields)) if fields[i].peak}
        apply(Tel(k == 0, 1, values, peaks, names=tuple(f.name for f in fields),
                  received=now - 2 + k * 0.05), now - 2 + k * 0.05)

    for _ in range(20):  # warm up
        view.draw(force=True)
    out.seek(0)
    out.truncate()
    t0 = time.perf_counter()
    for _ in range(args.redraws):
        view.draw(force=True)
    spent = time.perf_counter() - t0
    frame = out.getvalue().rsplit("\x1b[H", 1)[1].split("\n")
    if os.environ.get("TAIL_BENCH_SHOW"):
        print("\n".join(frame))
    shown = sum(1 for line in frame if "table/value_" in line)
    print(f"corvane tail from {args.client_dir}, {len(fields)} fields in "
          f"{args.columns}x{args.lines}: {shown} rows shown, "
          f"{1e6 * spent / args.redraws:.0f} us per redraw "
          f"({args.redraws} redraws, {100 * spent / args.redraws * 10:.1f}% of one core "
          f"at 10 redraws a second)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
