"""corvane-sim --replay: a flight recorded with `corvane record --jsonl` flown again by the
stand-in, so that a client recording the replay gets the recorded flight back: the same values
at the same simulator times, the same events in the same order."""

from __future__ import annotations

import json
import math
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import own_port_base, sim_exe, wait_for

PYTHON_DIR = Path(__file__).resolve().parents[1]
FRAME_S = 0.01  # corvane-sim's frames at its default 100 a second
PASS_S = 0.05  # the plug-in's sampling passes, 20 a second
FLAPS = "sim/flight_controls/flaps_down"
TAILNUM = "sim/aircraft/view/acf_tailnum"
LATITUDE = "sim/flightmodel/position/latitude"
# The built-in aircraft's datarefs of every kind: doubles, floats, elements of a float and of
# an int array, an int and a text. All at 20 Hz, so that the replay's sampling passes meet the
# recorded ones (a slower field is due on passes counted from its configuration).
FIELDS = [LATITUDE, "sim/flightmodel/position/elevation",
          "sim/flightmodel/position/indicated_airspeed",
          "sim/flightmodel2/engines/N1_percent[0]", "sim/flightmodel2/engines/N1_percent[1]",
          "sim/flightmodel2/engines/engine_is_burning_fuel[1]",
          "sim/aircraft/engine/acf_num_engines", TAILNUM]
A320 = "Aircraft/Laminar Research/Airbus A320/A320.acf"
NIGHT = "Aircraft/Laminar Research/Airbus A320/liveries/Night/"


def read_jsonl(path: Path) -> list[dict]:
    """The complete lines of a recording, also while it is being written."""
    try:
        text = path.read_text(encoding="utf-8")
    except OSError:
        return []
    lines = []
    for line in text.split("\n")[:-1]:
        lines.append(json.loads(line))
    return lines


def tel_lines(lines: list[dict]) -> list[dict]:
    return [line for line in lines if line["t"] == "tel"]


def start_recording(sim, out: Path, fields: list[str], commands=(), seconds=600.0):
    args = [sys.executable, "-m", "corvane", "--root", str(sim.root), "record", "--jsonl",
            "--out", str(out), "--seconds", str(seconds)]
    for c in commands:
        args += ["--command", c]
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    env.pop("CORVANE_SESSION_TOKEN", None)
    return subprocess.Popen(args + fields, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True, env=env)


def finish(rec: subprocess.Popen, interrupt: bool) -> None:
    """Ends a recording (Ctrl-C, which the recorder takes as the end) and checks it went well."""
    if interrupt:
        rec.send_signal(signal.SIGINT)
    _, err = rec.communicate(timeout=30)
    assert rec.returncode == 0, err


def stamped_since_start(path: Path) -> float:
    """How far into its flight a recording is: its last tel line's st after its first's."""
    tel = tel_lines(read_jsonl(path))
    if not tel:
        return -1.0
    assert "st" in tel[-1], "corvane record writes no stamps (\"st\")"
    return tel[-1]["st"] - tel[0]["st"]


def pass_zero(lines: list[dict]) -> float:
    """When pass 0 of the plug-in's sampling was due, on a recording's simulator clock.

    Passes are due every twentieth of a second and run on the first frame after, so st - pass/20
    is the time of pass 0 plus how late the pass ran: its least value is the time itself."""
    return min(line["st"] - PASS_S * line["pass"] for line in tel_lines(lines))


def value_entries(lines: list[dict], first: float, skip_first_keyframe: bool):
    """(name, value as JSON, st, due time of its pass) for every value of every tel line, both
    times counted from first."""
    zero = pass_zero(lines)
    entries = []
    for i, line in enumerate(tel_lines(lines)):
        if skip_first_keyframe and i == 0:
            continue
        for name, value in line["values"].items():
            entries.append((name, json.dumps(value), line["st"] - first,
                            zero + PASS_S * line["pass"] - first))
    return entries


def event_due_times(lines: list[dict], first: float) -> list[float]:
    """For each event, when the pass its st names was due (the tel line of that pass tells
    which one it was), counted from first."""
    zero = pass_zero(lines)
    pass_at = {line["st"]: line["pass"] for line in tel_lines(lines)}
    return [zero + PASS_S * pass_at[e["st"]] - first if e["st"] in pass_at else
            zero + PASS_S * math.floor((e["st"] - zero) / PASS_S + 0.25) - first
            for e in lines if e["t"] == "evt" and "st" in e]


def event_rows(lines: list[dict]):
    return [(line["kind"], line["epoch"], line.get("acf"), line.get("s"))
            for line in lines if line["t"] == "evt"]


def ident_rows(lines: list[dict]):
    return [(line["epoch"], line["icao"], line["descrip"], line["livery"], line["ui_name"],
             line["rel"]) for line in lines if line["t"] == "ident"]


def test_a_replayed_flight_records_as_the_flight_did(make_sim, tmp_path):
    # The demo's flight, with a flap command and a crash, and besides them a new tail number,
    # another aircraft and its livery, all while the recorder runs.
    flown = make_sim(name="flown")
    first = tmp_path / "flown.jsonl"
    rec = start_recording(flown, first, FIELDS, [FLAPS], seconds=20)
    script = [(4.0, f"command {FLAPS} 0.5"), (6.0, f'set {TAILNUM} "N999XY"'), (8.0, "crash"),
              (10.0, f'aircraft A320 "{A320}" Airbus A320neo'), (12.0, f"livery {NIGHT}")]
    for at_s, line in script:
        wait_for(lambda: stamped_since_start(first) >= at_s, 30, f"{at_s} s of the recording")
        flown.send(line)
    finish(rec, interrupt=False)
    recorded = read_jsonl(first)
    # The last tel line's pass, counted from the first's.
    last_rel = PASS_S * (tel_lines(recorded)[-1]["pass"] - tel_lines(recorded)[0]["pass"])

    replayed = make_sim("--replay", str(first), name="replayed")
    second = tmp_path / "replayed.jsonl"
    rec = start_recording(replayed, second, FIELDS, [FLAPS])
    wait_for(lambda: "replay: the end" in replayed.log(), 60, "the end of the replay")
    # The replay's plug-in stamps its own simulator's time, which starts with the replay.
    wait_for(lambda: any(line["st"] >= last_rel for line in tel_lines(read_jsonl(second))),
             30, "the recording of the replay to reach the last recorded line")
    finish(rec, interrupt=True)
    again = read_jsonl(second)

    # Values. The recording's times count from its first tel line's pass; the replay's
    # simulator starts with the replay. A replayed pass reads, for each field, the value
    # recorded last at or before the time it ran: the one its recorded twin read, due at the
    # same time, unless the replaying machine stalled the pass past the next value's time.
    # Their simulator times then differ by how late each of the two passes ran: within a
    # frame, unless a machine stalled one of them.
    zero1 = pass_zero(recorded)
    first1 = zero1 + PASS_S * tel_lines(recorded)[0]["pass"]
    original = value_entries(recorded, first1, skip_first_keyframe=False)
    replay = value_entries(again, 0.0, skip_first_keyframe=True)
    assert len(replay) > 5 * 20 * 15  # the five moving fields, 20 times a second, most of the flight
    by_name = {}
    for name, value, st, due_s in original:
        by_name.setdefault(name, []).append((due_s, st, value))
    differences = []  # (difference of the two simulator times, lateness recorded, replayed)
    for name, value, st, due_s in replay:
        due1, st1, value1 = [e for e in by_name[name] if e[0] <= st + 0.001][-1]
        assert value == value1, f"{name} = {value} by the pass due at {due_s:.3f} s, run at {st:.3f} s: " \
                                f"recorded {value1} by the pass due at {due1:.3f} s"
        if abs(due1 - due_s) < 0.001:
            differences.append((abs(st - st1), st1 - due1, st - due_s))
    # And every value recorded since the replay's recording began comes back with its pass,
    # where that pass ran on time.
    on_time_passes = {}
    for name, value, st, due_s in replay:
        if st - due_s <= FRAME_S:
            on_time_passes.setdefault(round(due_s / PASS_S), {})[name] = value
    checked = 0
    for name, value, st, due_s in original:
        names = on_time_passes.get(round(due_s / PASS_S))
        if names is not None and due_s > replay[0][3]:
            assert names.get(name) == value, f"{name} = {value} at {st:.3f} s did not come back"
            checked += 1
    assert checked > 0.5 * len(original)
    # Nearly all read by the pass due at the time of the value they read; their times within a
    # frame, or within how late a pass ran beyond its frame (and a millisecond for where the
    # two clocks' twentieths begin, each found from its passes).
    assert len(differences) > 0.8 * len(replay)
    for d, late1, late2 in differences:
        assert d <= FRAME_S + max(0.0, late1 - FRAME_S) + max(0.0, late2 - FRAME_S) + 0.001
    on_time = [d for d, late1, late2 in differences if max(late1, late2) <= FRAME_S]
    print(f"\nreplay: {len(differences)} of {len(replay)} values read by the pass that read them "
          f"in the recording; the largest difference of their simulator times: "
          f"{max(d for d, _, _ in differences) * 1000:.2f} ms, "
          f"{max(on_time, default=0.0) * 1000:.2f} ms where neither pass ran more than a frame late "
          f"({len(differences) - len(on_time)} did: latest recorded "
          f"{max(late1 for _, late1, _ in differences) * 1000:.1f} ms, replayed "
          f"{max(late2 for _, _, late2 in differences) * 1000:.1f} ms)")

    # Events and identities: the same, in the same order.
    assert event_rows(again) == event_rows(recorded)
    assert [row[0] for row in event_rows(recorded)] == [
        "plane_loaded", "livery_loaded", "command", "crashed", "plane_loaded", "livery_loaded"]
    assert ident_rows(again) == ident_rows(recorded)
    assert ident_rows(again)[-1][1:] == ("A320", "Airbus A320neo", NIGHT, "Airbus A320neo", A320)
    # Each event after the flight's start between the same two passes (unless the replaying
    # machine stalled the pass before it past the event's time, a fortieth of a second later).
    events1 = [e for e in recorded if e["t"] == "evt" and "st" in e]
    events2 = [e for e in again if e["t"] == "evt" and "st" in e]
    assert len(events1) == len(events2) == 4
    for due1, due2, e1, e2 in zip(event_due_times(recorded, first1), event_due_times(again, 0.0),
                                  events1, events2):
        assert abs(due1 - due2) < 0.001 or e2["st"] - due1 > PASS_S / 2, (e1, e2)
    print(f"replay: the largest difference of an event's simulator time: "
          f"{max(abs(e1['st'] - first1 - e2['st']) for e1, e2 in zip(events1, events2)) * 1000:.2f} ms")
    # The new tail number, a text, arrived at its time like the numbers.
    assert any(line["values"].get(TAILNUM) == "N999XY" for line in tel_lines(again)[1:])


def write_recording(path: Path, lines: list[dict]) -> None:
    path.write_text("".join(json.dumps(line) + "\n" for line in lines), encoding="utf-8")


def replay_and_record(make_sim, tmp_path, recording: Path, fields, done, *options):
    """Replays a recording with options and records the replay until done(lines) holds."""
    sim = make_sim("--replay", str(recording), *options, name="replayed")
    out = tmp_path / "replayed.jsonl"
    rec = start_recording(sim, out, fields)
    wait_for(lambda: done(read_jsonl(out)), 30, "the replay's values and events")
    finish(rec, interrupt=True)
    return sim, read_jsonl(out)


# A recording of today's client, without stamps: its lines are timed by when they arrived.
# Besides the built-in aircraft's latitude, names the stand-in does not have: a number (with a
# "nan", as the client writes a float JSON cannot hold), an element and a text.
UNSTAMPED = [
    {"t": "ident", "time": 0.01, "epoch": 1, "icao": "B738", "descrip": "Boeing 737-800",
     "livery": "liveries/Sunset/", "ui_name": "Boeing 737", "rel": "Aircraft/B738/b738.acf",
     "build": "X-Plane 12.1.0"},
    {"t": "evt", "time": 0.01, "kind": "plane_loaded", "epoch": 1, "acf": 0},
    {"t": "evt", "time": 0.01, "kind": "livery_loaded", "epoch": 1, "acf": 0, "s": "liveries/Sunset/"},
    {"t": "cfgnote", "time": 0.2, "text": "a kind of line the replay does not know"},
    {"t": "tel", "time": 0.5, "kf": 1, "epoch": 1, "peaks": {},
     "values": {LATITUDE: 10.25, "test/replay/made": 1.5, "test/replay/arr[2]": 7,
                "test/replay/text": "hello", "#9": 3}},
    {"t": "tel", "time": 2.5, "kf": 0, "epoch": 1, "peaks": {},
     "values": {LATITUDE: 20.5, "test/replay/made": "nan", "test/replay/arr[2]": 8,
                "test/replay/text": "world"}},
    {"t": "evt", "time": 3.0, "kind": "crashed", "epoch": 1},
]
UNSTAMPED_FIELDS = [LATITUDE, "test/replay/made", "test/replay/arr[2]", "test/replay/text"]


def test_a_recording_without_stamps_replays_by_received_time(make_sim, tmp_path):
    recording = tmp_path / "unstamped.jsonl"
    write_recording(recording, UNSTAMPED)

    def done(lines):
        return any(line["t"] == "evt" and line["kind"] == "crashed" for line in lines)

    sim, lines = replay_and_record(make_sim, tmp_path, recording, UNSTAMPED_FIELDS, done)
    tel = tel_lines(lines)
    assert tel[0]["values"] == {LATITUDE: 10.25, "test/replay/made": 1.5,
                                "test/replay/arr[2]": 7, "test/replay/text": "hello"}
    # 2 s after the first tel line: read by the pass due then (which ran at or after it). The
    # time of pass 0 is known up to how late the least late pass ran: a frame, at most, where
    # every pass runs a frame late (as under wine).
    later = [line for line in tel[1:] if line["values"].get(LATITUDE) == 20.5]
    assert len(later) == 1
    assert pass_zero(lines) + PASS_S * later[0]["pass"] - FRAME_S - 0.001 <= 2.0 <= later[0]["st"] + 0.001
    assert later[0]["values"] == {LATITUDE: 20.5, "test/replay/made": "nan",
                                  "test/replay/arr[2]": 8, "test/replay/text": "world"}
    # 2.5 s after it, after the pass due then, if not the one before (a stall); pass 0's time
    # known up to a frame, as above.
    assert 2.5 - 2 * PASS_S - 0.001 <= event_due_times(lines, 0.0)[-1] <= 2.5 - PASS_S + FRAME_S + 0.001
    # The recorded aircraft, loaded as the flight starts.
    assert [(e["kind"], e["epoch"], e.get("s")) for e in lines if e["t"] == "evt"] == [
        ("plane_loaded", 1, None), ("livery_loaded", 1, "liveries/Sunset/"), ("crashed", 1, None)]
    assert ident_rows(lines)[0] == (1, "B738", "Boeing 737-800", "liveries/Sunset/",
                                    "Boeing 737", "Aircraft/B738/b738.acf")
    assert "2 events at the start and 1 after it" in sim.log()
    assert "timed by the times the lines were received" in sim.log()


def test_speed_and_loop_scale_time_and_start_the_flight_over(make_sim, tmp_path):
    # Two seconds of stamped recording, replayed twice as fast and over again.
    recording = tmp_path / "short.jsonl"
    write_recording(recording, [
        {"t": "tel", "time": 0.0, "st": 100.0, "pass": 2000, "kf": 1, "epoch": 1,
         "values": {LATITUDE: 1.0}, "peaks": {}},
        {"t": "tel", "time": 2.0, "st": 102.0, "pass": 2040, "kf": 0, "epoch": 1,
         "values": {LATITUDE: 2.0}, "peaks": {}}])

    def loads(lines):
        return [e for e in lines if e["t"] == "evt" and e["kind"] == "plane_loaded"]

    sim, lines = replay_and_record(make_sim, tmp_path, recording, [LATITUDE],
                                   lambda lines: len(loads(lines)) >= 4, "--speed", "2", "--loop")
    # Without plane_loaded in the recording the flight starts as the stand-in's does, with the
    # built-in aircraft; each round loads it again: a new epoch.
    assert [e["epoch"] for e in loads(lines)] == [1, 2, 3, 4]
    assert ident_rows(lines)[0][1] == "C172"
    # A round lasts 2 s and a twentieth, at twice the speed, in whole twentieths: 1.05 s. The
    # second value comes 1 s into each round, after the first: read by the pass due then (or,
    # where the machine stalled, by one due before and run after). Pass 0's time is known up to
    # a frame, as above.
    round_s = 1.05
    zero = pass_zero(lines)
    changes = [(line["st"], zero + PASS_S * line["pass"], line["values"][LATITUDE])
               for line in tel_lines(lines)[1:] if LATITUDE in line["values"]]
    values = [v for _, _, v in changes]
    assert values[:4] in ([1.0, 2.0, 1.0, 2.0], [2.0, 1.0, 2.0, 1.0]), changes
    seconds = [(st, due_s) for st, due_s, value in changes if value == 2.0]
    assert len(seconds) >= 2
    for st, due_s in seconds:
        at = math.floor(st / round_s) * round_s + 1.0
        assert due_s - FRAME_S - 0.001 <= at <= st + 0.001, changes
    assert "replay: starting over" in sim.log()


@pytest.mark.parametrize("lines, where", [
    (['{"t":"tel","time":0,"values":{}}', '{"t":"tel","time":1,"values":{"a":1}'],
     "line 2: not a line of JSON"),
    (['{"t":"ident","epoch":1}', "", '["tel"]'], "line 3: not a recorded line"),
    (['{"t":"tel","values":{"a":1}}'], "line 1: the line has neither \"st\" nor \"time\""),
    (['{"t":"tel","time":0,"values":{"a":[1,2]}}'], "line 1: a: the value is neither"),
    (['{"t":"tel","time":0,"values":{"a":1}}', '{"t":"tel","time":1,"values":{"a":"x"}}'],
     "line 2: a: holds both numbers and text"),
    ([f'{{"t":"tel","time":0,"values":{{"{LATITUDE}":"north"}}}}'],
     f"line 1: {LATITUDE}: the simulator's dataref of this name holds numbers"),
    (['{"t":"evt","time":0,"kind":"command","epoch":1}'], "line 1: a command event without"),
    (['{"t":"ident","epoch":1}'], "holds no tel or evt lines"),
    (None, "cannot be read"),
])
def test_a_bad_recording_is_refused_naming_the_line(tmp_path, lines, where):
    recording = tmp_path / "bad.jsonl"
    if lines is not None:
        recording.write_text("\n".join(lines) + "\n", encoding="utf-8")
    env = dict(os.environ, CORVANE_TEST_BASE_PORT=str(own_port_base()))
    r = subprocess.run([sim_exe(), "--root", str(tmp_path / "xp"), "--replay", str(recording)],
                       capture_output=True, text=True, timeout=60, env=env, stdin=subprocess.DEVNULL)
    assert r.returncode == 2, r.stdout + r.stderr
    assert f"corvane-sim: --replay {recording}: {where}" in r.stderr


def test_speed_and_loop_need_a_replay(tmp_path):
    r = subprocess.run([sim_exe(), "--root", str(tmp_path / "xp"), "--loop"], capture_output=True,
                       text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode == 2 and "--speed and --loop go with --replay" in r.stderr
