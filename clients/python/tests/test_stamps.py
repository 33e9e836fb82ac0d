"""Stamps and frame fields from the client's side: what the configuration asks for, how the
simulator's time ("st") and the sampling pass ("pass") are read, recorded and counted, and
fields read on every frame (NAME@frame), against a peer that plays the plug-in and against
the plug-in in corvane-sim."""

from __future__ import annotations

import csv
import json
import re
import select
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import wait_for
from corvane import Client, Evt, Field, ProtocolError, State, Tel, decode_line, encode_config
from corvane.plot import read_recording
from fake_plugin import HELLO, fake_plugins  # noqa: F401
from test_cli import corvane, cli_env, last_screen, run_in_terminal
from test_stream_options import plugin_knows

ELEVATION = "sim/flightmodel/position/elevation"
G_NRML = "sim/flightmodel/forces/g_nrml"


def tel(pass_no: int | None, value: float = 1.0, st: float | None = None) -> bytes:
    stamps = "" if pass_no is None else f'"st":{st if st is not None else pass_no / 20},"pass":{pass_no},'
    return f'{{"t":"tel","kf":0,"ep":1,{stamps}"v":{{"0":{value}}}}}'.encode()


# ---------------------------------------------------------------------------------------
# The wire


def test_the_configuration_asks_for_stamps_and_frames_and_stays_as_before_without():
    a, b = Field("sim/a", hz=5, eps=0.5, peak=1), Field("sim/b[2]", frame=True, eps=0)
    plain = ('{"fields":[{"name":"sim/a","type":2,"hz":5,"eps":0.5,"peak":1},'
             '{"name":"sim/b[2]","type":2,"hz":20,"eps":0,"peak":0}],"commands":["sim/c"]}\n')
    assert encode_config([a, Field("sim/b[2]", eps=0)], ["sim/c"]) == plain.encode()
    # "frame" stands in its field's object, after "name", before the object's "}": where the
    # plug-in looks for it.
    assert encode_config([a, b], ["sim/c"], compact=True, stamps=True) == (
        '{"fields":[{"name":"sim/a","type":2,"hz":5,"eps":0.5,"peak":1},'
        '{"name":"sim/b[2]","type":2,"hz":20,"eps":0,"peak":0,"frame":1}],"commands":["sim/c"],'
        '"compact":1,"stamps":1}\n').encode()
    with pytest.raises(ValueError, match="65 fields to read every frame; the plug-in reads at most 64"):
        encode_config([Field(f"sim/f{i}", frame=True) for i in range(65)])


@pytest.mark.parametrize("kwargs, stamps", [({}, True), ({"stamps": False}, False)])
def test_the_client_asks_for_stamps_unless_told_not_to(fake_plugins, kwargs, stamps):
    plugin = fake_plugins([tel(7), tel(9)])
    with Client(port=plugin.port, **kwargs) as c:
        c.configure(["sim/a", "sim/b@frame:eps=0.1", Field("sim/c", frame=True)])
        wait_for(lambda: c.pump(0.02) or c.state.tel_lines >= 3, 5, "the lines")
    sent = plugin.configs[-1]
    assert (b'"stamps":1' in sent) is stamps
    objects = re.findall(rb'\{"name":[^}]*\}', sent)
    assert [b'"frame":1' in o for o in objects] == [False, True, True], sent
    assert sent.count(b'"frame"') == 2


@pytest.mark.parametrize("line, st, pass_no", [
    (b'{"t":"tel","kf":0,"ep":1,"st":1234.5500000000002,"pass":24691,"v":{"0":1.5}}',
     1234.5500000000002, 24691),
    (b'{"t":"tel","kf":1,"ep":1,"st":0,"pass":0,"v":{}}', 0.0, 0),
    # An older plug-in, or stamps not asked for: none.
    (b'{"t":"tel","kf":0,"ep":1,"v":{"0":1.5}}', None, None),
])
def test_tel_lines_with_and_without_stamps(line, st, pass_no):
    t = decode_line(line)
    assert isinstance(t, Tel) and (t.st, t.pass_no) == (st, pass_no)
    assert t.values == ({0: 1.5} if t.values else {})


def test_evt_lines_with_and_without_a_stamp():
    e = decode_line(b'{"t":"evt","kind":"crashed","epoch":2,"st":12.25}')
    assert isinstance(e, Evt) and e.st == 12.25
    assert e == Evt("crashed", 2)  # a time, like the receive time: not part of the event
    assert decode_line(b'{"t":"evt","kind":"crashed","epoch":2}').st is None


@pytest.mark.parametrize("stamps", [
    '"st":nan,"pass":1', '"st":-1,"pass":1', '"st":"1.5","pass":1', '"st":1,"pass":-3',
    '"st":1,"pass":2.5', '"st":1,"pass":"7"', '"st":1,"pass":true'])
def test_stamps_of_the_wrong_kind_make_a_malformed_line(stamps):
    with pytest.raises(ProtocolError, match="malformed tel line"):
        decode_line(f'{{"t":"tel","kf":0,"ep":1,{stamps},"v":{{}}}}')


# ---------------------------------------------------------------------------------------
# Gaps in the pass numbers


def test_the_state_counts_the_passes_between_lines_and_starts_again_on_a_new_connection():
    state = State()

    def feed(*passes):
        for p in passes:
            state.apply(decode_line(tel(p)))

    # 10, 11, then 3 passes missing, 15 twice (two lines of one pass), 6 missing, then a
    # smaller number: the plug-in was enabled again and counts anew, no gap.
    feed(10, 11, 15, 15, 22, 4, 5)
    assert (state.passes_missed, state.pass_gaps, state.last_pass, state.last_st) == (9, 2, 5, 0.25)
    # What was missed while disconnected is no gap between two lines; stale lines (of the
    # configuration being replaced) and lines without stamps change nothing.
    state.apply(decode_line(HELLO))
    feed(30, None, 31)
    stale = decode_line(tel(40))
    stale.stale = True
    state.apply(stale)
    feed(33)
    assert (state.passes_missed, state.pass_gaps, state.stamped_lines) == (10, 3, 10)


def test_the_line_rate_counts_the_last_two_seconds():
    state = State()
    state.apply(decode_line(HELLO), now=100.0)
    assert state.tel_rate(now=100.0) == 0.0
    for k in range(60):  # 60 lines a second for a second, then 20 a second for two
        state.apply(decode_line(tel(k)), now=100.0 + k / 60)
    assert state.tel_rate(now=101.0) == pytest.approx(60, rel=0.02)  # over the one second
    for k in range(40):
        state.apply(decode_line(tel(60 + k)), now=101.0 + k / 20)
    assert state.tel_rate(now=103.0) == pytest.approx(20, rel=0.03)
    assert state.tel_rate(now=110.0) == 0.0
    state.apply(decode_line(HELLO), now=110.0)  # a new connection starts afresh
    state.apply(decode_line(tel(1)), now=110.5)
    assert state.tel_rate(now=111.0) == pytest.approx(2.0)


@pytest.mark.parametrize("passes, summary", [
    ([40, 41, 44, 45, 50],
     "  passes: 6 passes did not reach the recording as a line of their own (2 gaps in the "
     "pass numbers): merged into a later line when reading fell behind, or had nothing new "
     "to send, which leaves a gap too"),
    ([40, 41, 42], "  passes: 0 passes did not reach the recording as a line of their own\n"),
    # An older plug-in: lines without stamps.
    ([None, None], "  passes: not known: the plug-in sent no stamps"),
])
def test_record_counts_the_passes_that_did_not_come_as_lines(fake_plugins, tmp_path, passes,
                                                              summary):
    plugin = fake_plugins([tel(p) for p in passes])
    out = tmp_path / "rec.jsonl"
    r = subprocess.run([sys.executable, "-m", "corvane", "record", "--port", str(plugin.port),
                        "--seconds", "1", "--jsonl", "--out", str(out), "sim/a"],
                       capture_output=True, text=True, timeout=30, env=cli_env())
    assert r.returncode == 0, r.stderr
    assert summary in r.stderr, r.stderr
    got = [json.loads(line) for line in out.read_text().splitlines()]
    stamped = [(x["st"], x["pass"]) for x in got if x["t"] == "tel" and "pass" in x]
    assert stamped == [(p / 20, p) for p in passes if p is not None]
    # Lines without stamps have neither key, not a null.
    assert all(("st" in x) == ("pass" in x) for x in got if x["t"] == "tel")


def test_no_stamps_leaves_the_csv_cells_empty_and_says_nothing_of_passes(fake_plugins, tmp_path):
    plugin = fake_plugins([tel(40), tel(43)])
    out = tmp_path / "rec.csv"
    r = corvane("record", "--port", plugin.port, "--seconds", 1, "--no-stamps", "--out", out,
                "sim/a")
    assert r.returncode == 0, r.stderr
    assert b'"stamps"' not in plugin.configs[-1] and "passes:" not in r.stderr
    rows = list(csv.reader(out.open()))
    assert rows[0] == ["time", "utc", "epoch", "sim/a", "st", "pass"]
    # The fake plug-in stamps its lines whatever was asked; the keyframe has none.
    assert rows[1][4:] == ["", ""] and [row[4:] for row in rows[-2:]] == [["2.0", "40"],
                                                                          ["2.15", "43"]]
    # corvane plot reads the stamp columns as no fields.
    rec = read_recording(str(out))
    assert list(rec.series) == ["sim/a"] and rec.rows == len(rows) - 1


# ---------------------------------------------------------------------------------------
# The command line's @frame


def test_a_bad_suffix_or_too_many_frame_fields_are_refused_before_connecting(tmp_path):
    nowhere = tmp_path / "nowhere"
    cases = [
        ([f"{G_NRML}@fast"], "bad field 'sim/flightmodel/forces/g_nrml@fast': unknown suffix "
                             "'@fast': the only one is @frame"),
        ([f"{G_NRML}@"], "unknown suffix '@'"),
        ([f"{G_NRML}:eps=0@frame"], "a suffix such as @frame goes right after the name"),
        ([f"sim/a[0:40]@frame", "sim/b[0:25]@frame"],
         "65 fields with @frame; the plug-in reads at most 64 on every frame"),
    ]
    for fields, message in cases:
        r = corvane("tail", "--root", nowhere, *fields)
        assert r.returncode == 2, (fields, r.stderr)
        assert r.stderr.startswith("corvane: error: ") and message in r.stderr, r.stderr
        assert "no port file" not in r.stderr


def test_the_bridges_config_file_asks_for_frames_and_can_turn_stamps_off(tmp_path):
    from corvane.bridge import build_config
    from corvane.cli import build_parser, make_client
    conf = tmp_path / "bridge.toml"
    conf.write_text('fields = ["sim/a@frame", { name = "sim/b", frame = true }, "sim/c"]\n'
                    '[broker]\nurl = "mqtt://127.0.0.1:1"\n[simulator]\nstamps = false\n')
    conf.chmod(0o600)
    args = build_parser().parse_args(["bridge", "--config", str(conf)])
    assert [f.frame for f in build_config(args).fields] == [True, True, False]
    assert make_client(args, reconnect=False).stamps is False


# ---------------------------------------------------------------------------------------
# The plug-in in corvane-sim


def test_updates_carry_the_simulators_time_and_pass(sim):
    lines: list[Tel] = []
    with sim.client() as c:
        c.configure([ELEVATION, G_NRML], ["sim/flight_controls/flaps_down"])

        def enough():
            for m in c.take_queued():
                if isinstance(m, Tel) and not m.stale:
                    lines.append(m)
            return len(lines) >= 20
        wait_for(lambda: c.pump(0.02) or enough(), 15, "20 lines")
        assert all(m.st is not None and m.pass_no is not None for m in lines), lines[:3]
        st = [m.st for m in lines]
        passes = [m.pass_no for m in lines]
        # The elevation moves on every pass: a line a pass (or several merged into one).
        assert st == sorted(st) and len(set(st)) == len(st)
        assert passes == sorted(passes) and len(set(passes)) == len(passes)
        # 20 passes a second on the simulator's clock (one a frame below 20 frames a second).
        assert 0.04 < (st[-1] - st[0]) / (passes[-1] - passes[0]) < 0.25
        assert c.state.last_pass == passes[-1] and c.state.last_st == st[-1]

        sim.send("command sim/flight_controls/flaps_down 0.2")
        evt = wait_for(lambda: c.pump(0.02) or next(
            (e for e in c.state.events if e.kind == "command"), None), 10, "the command event")
        assert evt.st is not None and evt.st >= st[0]
        # The time of the pass before the event: a line of a later pass follows.
        wait_for(lambda: c.pump(0.02) or (c.state.last_st or 0) > evt.st, 5, "a later line")

    with sim.client(stamps=False) as c:
        c.configure([ELEVATION])
        wait_for(lambda: c.pump(0.02) or c.state.tel_lines >= 3, 10, "lines")
        assert c.state.stamped_lines == 0 and c.state.last_st is None


def test_record_jsonl_carries_the_stamps_of_tel_and_evt_lines(sim, tmp_path):
    out = tmp_path / "flight.jsonl"
    proc = subprocess.Popen([sys.executable, "-m", "corvane", "record", "--root", str(sim.root),
                             "--seconds", "60", "--jsonl", "--out", str(out), ELEVATION,
                             "--command", "sim/flight_controls/flaps_down"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=cli_env())

    def lines():
        return read_complete_lines(out)

    def event():
        return next((x for x in lines() if x.get("kind") == "command"), None)

    try:
        wait_for(lambda: sum("pass" in x for x in lines()) >= 5, 15, "stamped lines")
        sim.send("command sim/flight_controls/flaps_down 0.2")
        wait_for(event, 10, "the event")
        # A line of the pass before the event may come after it; then later passes come.
        wait_for(lambda: any(x.get("st", 0) > event()["st"] for x in lines()
                             if x["t"] == "tel"), 5, "a line of a later pass")
    finally:
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=10)
    assert proc.returncode == 0, err
    got = lines()
    stamped = [x for x in got if x["t"] == "tel" and "pass" in x]
    # Next to the times of receipt, in the order the plug-in sent them.
    assert list(stamped[0])[:7] == ["t", "time", "utc", "unix", "st", "pass", "kf"]
    assert [x["pass"] for x in stamped] == sorted({x["pass"] for x in stamped})
    assert [x["st"] for x in stamped] == sorted(x["st"] for x in stamped)
    evt = next(x for x in got if x.get("kind") == "command")
    assert isinstance(evt["st"], float) and stamped[0]["st"] <= evt["st"] < stamped[-1]["st"]
    assert "passes: " in err and "did not reach the recording as a line of their own" in err


def read_complete_lines(path) -> list[dict]:
    """The JSON lines a recording being written holds so far, without a last one cut short."""
    try:
        text = path.read_text()
    except OSError:
        return []
    return [json.loads(x) for x in text.split("\n")[:-1]]


def frame_fields_known() -> None:
    if not plugin_knows("frame"):
        pytest.skip('the plug-in of this checkout does not read "frame" yet')


def test_a_frame_field_comes_on_every_frame(make_sim, tmp_path):
    frame_fields_known()
    sim = make_sim("--fps", "60")
    out = tmp_path / "frames.jsonl"
    proc = subprocess.Popen([sys.executable, "-m", "corvane", "record", "--root", str(sim.root),
                             "--seconds", "60", "--jsonl", "--out", str(out),
                             f"{G_NRML}@frame:eps=0", f"{ELEVATION}:hz=5"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=cli_env())

    def stamped():
        return [x for x in read_complete_lines(out) if x["t"] == "tel" and "pass" in x]

    try:
        # Two seconds of the simulator's time, whatever the machine's load makes of them.
        wait_for(lambda: (lambda s: len(s) > 1 and s[-1]["st"] - s[0]["st"] >= 2.0)(stamped()),
                 30, "two seconds of lines")
    finally:
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=10)
    assert proc.returncode == 0, err
    lines = stamped()
    span = lines[-1]["st"] - lines[0]["st"]
    per_second = (len(lines) - 1) / span
    assert per_second > 20, (per_second, err)
    # pass counts frames while a frame field is configured: at most 60 a second.
    assert len(lines) - 1 <= lines[-1]["pass"] - lines[0]["pass"] < 65 * span
    assert all(G_NRML in x["values"] for x in lines[1:])  # g_nrml moves on every frame
    assert sum(ELEVATION in x["values"] for x in lines) < len(lines) / 4


def test_tail_shows_the_line_rate(make_sim):
    frame_fields_known()
    sim = make_sim("--fps", "60")
    text = run_in_terminal(["tail", "--root", sim.root, "--seconds", 3.5, f"{G_NRML}@frame"],
                           columns=80)
    head = last_screen(text)[0]
    # Before the plug-in's version, so that 80 columns show it.
    m = re.search(r"  ([0-9.]+) lines/s  st ([0-9.]+)", head)
    assert m and float(m.group(1)) > 20 and float(m.group(2)) > 1, head
    row = next(line for line in last_screen(text) if line.startswith(G_NRML))
    assert row.split()[0] == f"{G_NRML}@frame" and 0.5 < float(row.split()[1]) < 1.5, row


# ---------------------------------------------------------------------------------------
# docs/motion.md: its datarefs are X-Plane's, with X-Plane's units, and its example runs

MOTION_PAGE = Path(__file__).resolve().parents[3] / "docs" / "motion.md"
SHARED_LIST = Path(__file__).resolve().parents[4] / "shared" / "xplane-data" / "DataRefs.txt"


def xplane_units() -> dict[str, str]:
    """Name to units of X-Plane 12's DataRefs.txt, beside this clone (skips without it)."""
    if not SHARED_LIST.is_file():
        pytest.skip(f"X-Plane's DataRefs.txt is not beside this clone ({SHARED_LIST})")
    units = {}
    for line in SHARED_LIST.read_text(errors="replace").splitlines()[1:]:
        cells = line.split("\t")
        if len(cells) > 3:
            units.setdefault(cells[0].strip(), cells[3].strip())
    return units


def test_the_motion_page_names_xplanes_datarefs_with_their_units():
    units = xplane_units()
    text = MOTION_PAGE.read_text()
    # Whole names (a folder that an f-string continues is not one).
    named = set(re.findall(r"\bsim/[A-Za-z0-9_/]+[A-Za-z0-9_](?![A-Za-z0-9_/])", text))
    rows = 0
    # Table rows: `sim/folder/name` (and `more`, `names` of the same folder) | units | ...
    for first, more, unit in re.findall(r"^\| `(sim/[^`]+)`((?:, `[^`]+`)*) \| ([^|]+) \|",
                                        text, re.MULTILINE):
        folder = first.rsplit("/", 1)[0]
        for name in [first] + [f"{folder}/{n}" for n in re.findall(r"`([^`]+)`", more)]:
            named.add(name)
            assert units.get(name) == unit.strip(), (name, unit, units.get(name))
            rows += 1
    missing = sorted(n for n in named if n not in units)
    assert rows >= 18 and not missing, (rows, missing)


def test_the_motion_pages_example_reads_every_frame(make_sim, tmp_path):
    frame_fields_known()
    xplane_units()
    script = tmp_path / "motion_feed.py"
    code = re.search(r"```python\n(.*?)```", MOTION_PAGE.read_text(), re.DOTALL).group(1)
    assert len(code.splitlines()) < 40
    script.write_text(code)
    sim = make_sim("--fps", "60", "--datarefs", str(SHARED_LIST))
    proc = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True,
                            env=cli_env(CORVANE_ROOT=str(sim.root)))
    lines: list[list[str]] = []
    try:
        deadline = time.monotonic() + 30
        while len(lines) < 60 and time.monotonic() < deadline and proc.poll() is None:
            if select.select([proc.stdout], [], [], 0.2)[0]:
                lines.append(proc.stdout.readline().split())
    finally:
        proc.terminate()
        _, err = proc.communicate(timeout=10)
    assert len(lines) >= 60, (lines[-3:], err)
    # st, pass and the nine values; st and pass going up; g_nrml about 1 in the stand-in.
    assert all(len(x) == 11 for x in lines), lines[:3]
    stamps = [(float(x[0]), int(x[1])) for x in lines]
    assert stamps == sorted(stamps) and len({p for _, p in stamps}) == len(stamps)
    assert all(0.9 < float(x[4]) < 1.1 for x in lines)
