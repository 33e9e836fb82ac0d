"""corvane plot on real recordings of the demo's fields."""

from __future__ import annotations

import struct
import subprocess
import sys

from conftest import need_module, wait_for
from mqtt_support import cli_env

DEMO_FIELDS = [
    "sim/flightmodel/position/latitude",
    "sim/flightmodel/position/longitude",
    "sim/flightmodel/position/elevation:eps=0.5",
    "sim/flightmodel/position/theta:hz=10:eps=0.05",
    "sim/flightmodel/position/indicated_airspeed:hz=10:eps=0.1",
    "sim/flightmodel/position/vh_ind_fpm:hz=5:eps=5",
    "sim/flightmodel2/engines/N1_percent[0]:hz=5:eps=0.1:peak=max",
    "sim/flightmodel2/engines/N1_percent[1]:hz=5:eps=0.1:peak=max",
]
NAMES = [f.split(":")[0] for f in DEMO_FIELDS]


def corvane(*args, timeout_s=60):
    return subprocess.run([sys.executable, "-m", "corvane", *map(str, args)],
                          capture_output=True, text=True, timeout=timeout_s, env=cli_env())


def png_size(path) -> tuple[int, int]:
    data = path.read_bytes()[:32]
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    return struct.unpack(">II", data[16:24])


def test_plot_of_a_demo_recording_has_a_panel_per_field_and_the_events(sim, tmp_path):
    need_module("matplotlib")
    jsonl = tmp_path / "demo.jsonl"
    csv_file = tmp_path / "demo.csv"
    rec = subprocess.Popen([sys.executable, "-m", "corvane", "record", "--root", str(sim.root),
                            "--seconds", "3", "--jsonl", "--out", str(jsonl), *DEMO_FIELDS],
                           env=cli_env(), stderr=subprocess.PIPE, text=True)
    wait_for(lambda: jsonl.exists() and jsonl.read_text().count('"tel"') >= 5, 15,
             "the recording to start")
    sim.send("crash")
    assert rec.wait(timeout=30) == 0, rec.stderr.read()
    assert '"crashed"' in jsonl.read_text()
    r = corvane("record", "--root", sim.root, "--seconds", 2, "--out", csv_file, *DEMO_FIELDS)
    assert r.returncode == 0, r.stderr

    r = corvane("plot", jsonl)
    assert r.returncode == 0, r.stderr
    out = tmp_path / "demo.png"
    panels = [line.split("\t") for line in r.stdout.splitlines()]
    assert [p[0] for p in panels] == NAMES
    assert all(int(p[1].split()[0]) >= 2 for p in panels)
    assert panels[-1][1].endswith("peaks") and "peaks" not in panels[0][1]
    events = jsonl.read_text().count('"t":"evt"')
    assert events >= 2 and f"8 panels, {events} events" in r.stderr  # the loads, the crash
    width, height = png_size(out)
    assert width == 1100 and height == 100 + 190 * len(NAMES)
    assert out.stat().st_size > 60_000  # eight drawn panels, not an empty canvas

    # The clock columns of a CSV recording are times, not fields.
    r = corvane("plot", csv_file, "--out", tmp_path / "all.png")
    assert r.returncode == 0, r.stderr
    assert [line.split("\t")[0] for line in r.stdout.splitlines()] == NAMES

    svg = tmp_path / "n1.svg"
    r = corvane("plot", csv_file, "--out", svg, "--field", NAMES[-2], "--field", NAMES[-1],
                "--title", "N1")
    assert r.returncode == 0, r.stderr
    assert [line.split("\t")[0] for line in r.stdout.splitlines()] == NAMES[-2:]
    assert "2 panels, 0 events" in r.stderr
    text = svg.read_text()
    assert text.lstrip().startswith("<?xml") and "<svg" in text and svg.stat().st_size > 10_000


def test_plot_errors(tmp_path):
    bad = tmp_path / "notes.txt"
    bad.write_text("hello\n")
    empty = tmp_path / "empty.csv"
    empty.write_text("time,sim/a\n0.1,\n")
    cases = [
        ([tmp_path / "none.csv"], "cannot read"),
        ([bad], "not a recording"),
        ([empty], "no values to plot"),
        ([empty, "--field", "sim/b"], "no field 'sim/b'"),
    ]
    for args, message in cases:
        r = corvane("plot", *args)
        assert r.returncode == 2 and message in r.stderr, (args, r.stderr)
