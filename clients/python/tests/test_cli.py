"""The corvane command, run as a separate process from the source tree."""

import csv
import fcntl
import json
import math
import os
import pty
import re
import select
import socket
import struct
import subprocess
import sys
import termios
import time
from datetime import datetime, timezone
from pathlib import Path

import pytest

from conftest import wait_for
from corvane import Disc

PYTHON_DIR = Path(__file__).resolve().parents[1]
ELEVATION = "sim/flightmodel/position/elevation"
N1_0 = "sim/flightmodel2/engines/N1_percent[0]"
ENGINES = "sim/aircraft/engine/acf_num_engines"
THETA_ALIAS = "sim/flightmodel/position/psi"


def cli_env(**extra):
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    env.pop("CORVANE_SESSION_TOKEN", None)
    env.pop("CORVANE_ROOT", None)
    env.update(extra)
    return env


def corvane(*args, timeout_s=30, **env):
    return subprocess.run([sys.executable, "-m", "corvane", *map(str, args)],
                          capture_output=True, text=True, timeout=timeout_s, env=cli_env(**env))


def test_record_csv_has_a_time_column_and_one_per_field_and_peak(sim, tmp_path):
    out = tmp_path / "flight.csv"
    r = corvane("record", "--root", sim.root, "--seconds", 2, "--out", out,
                f"{ELEVATION}:hz=10", f"{N1_0}:hz=5:peak=max", "sim/no/such/dataref")
    assert r.returncode == 0, r.stderr
    rows = list(csv.reader(out.open()))
    assert rows[0] == ["time", "utc", "epoch", ELEVATION, N1_0, f"{N1_0}:peak",
                       "sim/no/such/dataref", "st", "pass"]
    data = rows[1:]
    assert len(data) >= 10  # about 10 lines a second from the elevation alone
    times = [float(row[0]) for row in data]
    assert times == sorted(times) and times[-1] <= 2.5
    for row in data:
        # The clock time twice: ISO 8601 in UTC with milliseconds, and Unix seconds.
        unix = datetime.strptime(row[1], "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)
        assert abs(unix.timestamp() - float(row[2])) < 0.002 and len(row[1]) == 24
        assert abs(float(row[2]) - time.time()) < 60
        assert 1400 < float(row[3]) < 1600 and 70 < float(row[4]) < 100
        assert float(row[5]) >= float(row[4]) or math.isclose(float(row[5]), float(row[4]))
        assert row[6] == ""
    # The plug-in's stamps: the simulator's time and the pass, both going up.
    stamps = [(float(row[7]), int(row[8])) for row in data]
    assert stamps == sorted(stamps) and stamps[0][1] < stamps[-1][1]
    # The times since the start and the clock times step alike.
    assert abs((float(data[-1][2]) - float(data[0][2])) - (times[-1] - times[0])) < 0.01
    assert f"recorded {len(data)} rows" in r.stderr
    assert "sim/no/such/dataref: not found" in r.stderr


def test_record_jsonl_carries_telemetry_events_and_identity(sim, tmp_path):
    out = tmp_path / "flight.jsonl"
    r = corvane("record", "--root", sim.root, "--seconds", 1.5, "--jsonl", "--out", out,
                f"{N1_0}:peak=max")
    assert r.returncode == 0, r.stderr
    lines = [json.loads(line) for line in out.read_text().splitlines()]
    kinds = {line["t"] for line in lines}
    assert kinds == {"tel", "evt", "ident"}
    tel = [line for line in lines if line["t"] == "tel"]
    assert tel[0]["kf"] == 1 and set(tel[0]["values"]) == {N1_0} and set(tel[0]["peaks"]) == {N1_0}
    # Telemetry, events and identity carry the same three times.
    for line in lines:
        assert isinstance(line["time"], float) and isinstance(line["unix"], float)
        assert line["utc"].endswith("Z") and abs(line["unix"] - time.time()) < 60


def write_datarefs_file(path: Path, names: list[str]) -> None:
    lines = ["2 1210 corvane client tests", ""]
    lines += [f"{name}\tfloat\ty\tunits\tfor the listing test" for name in names]
    path.write_text("\n".join(lines) + "\n")


def test_discover_gathers_every_page(make_sim, tmp_path):
    wanted = [f"test/disc/ref_{i:03d}" for i in range(300)]
    refs_file = tmp_path / "DataRefs.txt"
    write_datarefs_file(refs_file, wanted + ["test/other/a", "test/discard/b"])
    sim = make_sim("--datarefs", refs_file)
    with sim.client() as c:
        refs = c.discover("test/disc/")
        pages = [m for m in iter(lambda: c.recv(0), None) if isinstance(m, Disc)]
    assert sorted(r.name for r in refs) == wanted
    assert all(r.type == 2 and r.writable for r in refs)
    assert len(pages) >= 5 and all(len(p.refs) <= 64 for p in pages) and not pages[-1].more

    r = corvane("discover", "--root", sim.root, "--prefix", "test/disc/ref_1")
    assert r.returncode == 0, r.stderr
    assert [line.split()[0] for line in r.stdout.splitlines()] == wanted[100:200]
    assert "100 datarefs beginning with 'test/disc/ref_1'" in r.stderr

    r = corvane("discover", "--root", sim.root, "--timeout", 0.5, "--prefix", "nothing/here/")
    assert r.returncode == 1 and "no datarefs beginning with 'nothing/here/'" in r.stderr


@pytest.mark.parametrize("args, names, summary", [
    # Anywhere in the name, in any case; the count and its plural right.
    (["DISC/REF_12"], [f"test/disc/ref_{i}" for i in range(120, 130)],
     "10 datarefs holding 'DISC/REF_12' (in any case), of "),
    (["ref_042"], ["test/disc/ref_042"], "1 dataref holding 'ref_042' (in any case), of "),
    (["ISCARD"], ["test/discard/b"], "1 dataref holding"),
    (["--prefix", "test/discard/"], ["test/discard/b"], "1 dataref beginning with"),
    (["--prefix", "TEST/"], [], "no datarefs beginning with 'TEST/'"),
    (["no such text"], [], "no dataref name holds 'no such text' (in any case) among the "),
])
def test_discover_matches_anywhere_in_any_case(make_sim, tmp_path, args, names, summary):
    refs_file = tmp_path / "DataRefs.txt"
    write_datarefs_file(refs_file, [f"test/disc/ref_{i:03d}" for i in range(300)]
                        + ["test/other/a", "test/discard/b"])
    sim = make_sim("--datarefs", refs_file)
    r = corvane("discover", "--root", sim.root, "--timeout", 1, *args)
    assert r.returncode == (0 if names else 1), r.stderr
    assert [line.split()[0] for line in r.stdout.splitlines()] == names
    assert summary in r.stderr


def test_ident_and_profile_commands(sim):
    r = corvane("ident", "--root", sim.root)
    assert r.returncode == 0, r.stderr
    assert "icao     C172" in r.stdout and "plug-in  0.2.1" in r.stdout

    r = corvane("profile", "--root", sim.root, "-n", 10, ELEVATION, "sim/no/such/dataref")
    assert r.returncode == 0, r.stderr
    rows = [line.split() for line in r.stdout.splitlines()]
    assert rows[0] == ["ID", "FIELD", "TYPE", "NS/READ"]
    assert rows[1][:3] == ["0", ELEVATION, "double"] and float(rows[1][3]) >= 0
    assert len(rows) == 2  # the missing dataref is not measured


def test_errors_are_one_clear_line(sim, tmp_path):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        free_port = s.getsockname()[1]
    cases = [
        (["ident", "--root", sim.root, "--token", "wrong"], "was not accepted"),
        (["ident", "--root", sim.root], "was not accepted", {"CORVANE_SESSION_TOKEN": "wrong"}),
        (["ident", "--port", free_port], f"connection to 127.0.0.1:{free_port} refused"),
        (["tail", "--root", tmp_path / "nowhere", ELEVATION], "no port file at"),
        (["record", "--root", sim.root, "--out", tmp_path / "x.csv", f"{ELEVATION}:hz=fast"],
         "hz must be a number"),
        (["record", "--root", sim.root, "--out", tmp_path / "no/such/dir/x.csv", ELEVATION],
         "cannot write"),
    ]
    for args, message, *env in cases:
        r = corvane(*args, **(env[0] if env else {}))
        assert r.returncode == 2, (args, r.stdout, r.stderr)
        assert message in r.stderr and "Traceback" not in r.stderr, (args, r.stderr)
        assert r.stderr.startswith("corvane: error: ")


def test_tail_plain_lines_when_not_a_terminal(sim):
    r = corvane("tail", "--root", sim.root, "--seconds", 1.5, f"{ELEVATION}:hz=5",
                "--command", "sim/flight_controls/flaps_down")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].split()[1:3] == ["connected", "to"]
    assert any(" ident " in line and "icao=C172" in line for line in lines)
    tel = [line for line in lines if " tel " in line]
    assert "kf=1" in tel[0] and f"{ELEVATION}=" in tel[0]
    assert len(tel) >= 4
    assert "\x1b" not in r.stdout


def run_in_terminal(args, rows=24, columns=80, timeout_s=30, env=None) -> str:
    """Runs corvane in a real pseudo-terminal of the given size; returns all it drew."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    env = env or cli_env()
    env.pop("COLUMNS", None)
    env.pop("LINES", None)
    proc = subprocess.Popen([sys.executable, "-m", "corvane", *map(str, args)],
                            stdin=slave, stdout=slave, stderr=slave, env=env, close_fds=True)
    os.close(slave)
    screen = b""
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal closed: the program has ended
                break
            if not chunk:
                break
            screen += chunk
        elif proc.poll() is not None:
            break
    assert proc.wait(timeout=10) == 0, screen.decode(errors="replace")[-2000:]
    os.close(master)
    return screen.decode(errors="replace")


def last_screen(text: str) -> list[str]:
    last = text.rsplit("\x1b[H", 1)[1].replace("\x1b[K", "").replace("\x1b[J", "")
    return last.replace("\x1b[?25h", "").replace("\r", "").split("\n")


def test_tail_redraws_a_table_in_a_terminal(sim):
    text = run_in_terminal(["tail", "--root", sim.root, "--seconds", 4, f"{ELEVATION}:hz=5",
                            f"{N1_0}:peak=max", "sim/no/such/dataref",
                            "sim/flightmodel/position/elevatoin",
                            "sim/flightmodel2/engines/N2_percent[0:2]"], columns=120)
    assert text.count("\x1b[H") >= 5  # drawn again and again in place, not scrolled
    lines = last_screen(text)
    rows = {line.split()[0]: line.split() for line in lines if line.startswith("sim/")}
    assert 1400 < float(rows[ELEVATION][1]) < 1600
    # value, the peak of the last report, the running peak since the start, age and rate
    n1 = rows[N1_0]
    assert len(n1) == 6 and float(n1[3]) >= float(n1[2])
    assert rows["sim/no/such/dataref"][1:] == ["not", "found"]
    # A range is one row, its elements side by side.
    n2 = rows["sim/flightmodel2/engines/N2_percent[0:2]"]
    assert all(70 < float(x) < 100 for x in n2[1:3]) and n2[3].endswith("s")
    notes = [line for line in lines if line.startswith("note")]
    assert any("elevatoin: not found; did you mean sim/flightmodel/position/elevation?" in n
               for n in notes), lines
    assert any(n.endswith("sim/no/such/dataref: not found") for n in notes)
    assert "REPORT PEAK" in text and "RUNNING PEAK" in text
    assert any(line.startswith("aircraft  C172") for line in lines)
    # Events carry the clock time they arrived at.
    assert any(re.match(r"  \d\d:\d\d:\d\d  plane_loaded", line) for line in lines), lines


def test_tail_fits_a_small_terminal_and_says_what_it_hides(sim):
    names = ["sim/flightmodel2/engines/N1_percent[0:2]",
             "sim/flightmodel2/engines/N2_percent[0:2]:peak=max",
             "sim/flightmodel2/gear/deploy_ratio[0:3]", "sim/aircraft/view/acf_tailnum"]
    names += ["sim/flightmodel/position/" + n for n in (
        "latitude", "longitude", "elevation", "theta", "phi", "psi", "indicated_airspeed",
        "true_airspeed", "groundspeed", "vh_ind_fpm", "vh_ind", "y_agl")]
    names += ["sim/flightmodel/forces/g_nrml", "sim/cockpit2/controls/flap_ratio",
              "sim/flightmodel/controls/flaprat", "sim/time/total_running_time_sec",
              "sim/aircraft/engine/acf_num_engines", "sim/aircraft/view/acf_ICAO", "sim/flightmodel/engine/ENGN_N1_[0]",
              "sim/flightmodel2/engines/throttle_used_ratio[0]",
              "sim/flightmodel2/engines/engine_is_burning_fuel[0:2]"]
    assert len(names) == 25  # rows; the ranges make 32 fields
    text = run_in_terminal(["tail", "--root", sim.root, "--seconds", 2.5, *names])
    lines = last_screen(text)
    for frame in text.split("\x1b[H")[2:]:
        drawn = frame.replace("\x1b[K", "").replace("\x1b[J", "").replace("\r", "")
        drawn = drawn.replace("\x1b[?25h", "").rstrip("\n").split("\n")
        assert len(drawn) <= 23 and all(len(line) <= 80 for line in drawn), drawn
    shown = [line for line in lines if line.startswith("sim/") or line.startswith("...")]
    hidden = [line for line in lines if "hidden" in line]
    assert len(hidden) == 1
    count = int(re.search(r"(\d+) more rows? hidden", hidden[0]).group(1))
    assert len(shown) - 1 + count == len(names)
    assert "the terminal has 24 lines" in hidden[0]
    # A range is one row.
    n1 = [line for line in lines if line.split() and line.split()[0].endswith("N1_percent[0:2]")]
    assert len(n1) == 1 and 70 < float(n1[0].split()[1]) < 100
    tail = [line for line in lines if line.split() and line.split()[0].endswith("acf_tailnum")]
    assert tail[0].split()[1] == "N172SP"


def test_tail_waits_for_the_simulator(make_sim, tmp_path):
    proc = subprocess.Popen([sys.executable, "-m", "corvane", "tail", "--root", str(tmp_path / "xp"),
                             "--wait", "--seconds", "20", f"{ELEVATION}:hz=5"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=cli_env())
    try:
        # The first attempt finds no simulator and says so; the program keeps trying.
        assert "waiting for the simulator: no port file at" in proc.stderr.readline()
        assert proc.poll() is None
        make_sim(name="xp")
        out = []
        wait_for(lambda: out.append(proc.stdout.readline()) or " tel " in out[-1], 15,
                 "telemetry after the simulator started")
    finally:
        proc.terminate()
        _, err = proc.communicate(timeout=10)
    assert "waiting for the simulator" not in err  # once per reason


def test_tail_plain_events_carry_the_clock_time(sim):
    r = corvane("tail", "--root", sim.root, "--seconds", 1, f"{ELEVATION}:hz=1")
    evt = [line for line in r.stdout.splitlines() if " evt " in line]
    assert evt and all(re.search(r" utc=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", e) for e in evt)


def test_record_sparse_leaves_cells_of_fields_that_did_not_report_empty(sim, tmp_path):
    out = tmp_path / "sparse.csv"
    r = corvane("record", "--root", sim.root, "--seconds", 1.5, "--sparse", "--out", out,
                f"{ELEVATION}:hz=10", ENGINES)
    assert r.returncode == 0, r.stderr
    rows = list(csv.reader(out.open()))[1:]
    assert len(rows) >= 5
    # The engine count never changes: it is in the keyframe row only.
    assert rows[0][4] == "2.0" and all(row[4] == "" for row in rows[1:])
    assert all(row[3] != "" for row in rows)


def test_profile_waits_for_every_field_and_names_those_without_a_result(sim):
    fields = [ELEVATION, N1_0, ENGINES, "sim/flightmodel/position/theta", THETA_ALIAS,
              "sim/flightmodel/position/phi"]
    # A large count: the plug-in spreads the reads over ticks, so the results come in parts.
    r = corvane("profile", "--root", sim.root, "-n", 50_000_000, *fields, timeout_s=120)
    assert r.returncode == 0, r.stderr
    assert [line.split()[1] for line in r.stdout.splitlines()[1:]] == fields

    # More fields than a few ticks measure (each is read for a while), and a time-out that
    # ends first.
    many = [f"{ELEVATION}:eps={i}" for i in range(60)]
    r = corvane("profile", "--root", sim.root, "-n", 50_000_000, "--timeout", 0.1, *many,
                timeout_s=120)
    assert r.returncode == 1, r.stderr
    rows = r.stdout.splitlines()[1:]
    assert "no result within 0.1 s for " + ELEVATION in r.stderr and len(rows) < 60
    assert r.stderr.count(ELEVATION) == 60 - max(0, len(rows))


@pytest.mark.parametrize("name, close", [
    ("sim/flightmodel/position/elevatoin", ["sim/flightmodel/position/elevation"]),
    ("sim/flightmodel/position/ELEVATION", ["sim/flightmodel/position/elevation"]),
    ("sim/flightmodel/positon/elevation[0]", ["sim/flightmodel/position/elevation"]),
    ("sim/aircraft/view/acf_tail_num", ["sim/aircraft/view/acf_tailnum"]),
    ("nothing/like/it", []),
])
def test_unknown_names_get_up_to_three_close_names(sim, name, close):
    with sim.client() as c:
        got = c.close_names([name], timeout_s=0.5)[name]
    assert got[:len(close)] == close and len(got) <= 3


def test_record_a_range_as_one_column_per_element_and_clamp_hz(sim, tmp_path):
    out = tmp_path / "n1.csv"
    r = corvane("record", "--root", sim.root, "--seconds", 1, "--out", out,
                "sim/flightmodel2/engines/N1_percent[0:2]:hz=50")
    assert r.returncode == 0, r.stderr
    header = next(csv.reader(out.open()))
    assert header[3:5] == ["sim/flightmodel2/engines/N1_percent[0]",
                           "sim/flightmodel2/engines/N1_percent[1]"]
    assert "warning: sim/flightmodel2/engines/N1_percent[0]: hz=50" in r.stderr
    assert r.stderr.count("at most 20 times a second") == 1


@pytest.mark.parametrize("field, message", [
    ("sim/flightmodel2/engines/N1_percent[-1]", "is negative"),
    ("sim/flightmodel2/engines/N1_percent[x]", "is not a number"),
    ("sim/flightmodel2/engines/N1_percent[4:2]", "is empty"),
])
def test_bad_indices_are_refused_by_the_command(field, message, tmp_path):
    # No simulator: the refusal comes before any connection is tried.
    r = corvane("tail", "--root", tmp_path / "nowhere", field)
    assert r.returncode == 2 and message in r.stderr and "no port file" not in r.stderr


def test_corvane_sim_help_and_unknown_control_lines(make_sim):
    sim = make_sim()
    r = subprocess.run([sim.exe, "--help"], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0 and r.stderr == ""
    for text in ["--root DIR", "--datarefs FILE", 'set NAME "text"', "command NAME SECONDS", "quit"]:
        assert text in r.stdout
    sim.send("fly away")
    wait_for(lambda: "unknown control line: fly away" in sim.log() and "livery PATH" in sim.log(),
             10, "the list of control lines")


@pytest.mark.parametrize("command", [["tail", "--seconds", 3], ["record", "--out", "-"],
                                     ["profile"]])
def test_an_element_past_the_end_stops_the_command(sim, command):
    # The cfgack tells the array's size; the element past it would read 0 for ever.
    r = corvane(*command, "--root", sim.root, ELEVATION, "sim/flightmodel2/engines/N1_percent[16]")
    assert r.returncode == 2, (r.stdout, r.stderr)
    assert "has 16 elements (0 to 15); element 16 is past its end" in r.stderr


def test_aircraft_events_name_their_aircraft(sim, tmp_path):
    # Events wait in the plug-in for the next client: each command below gets the ones sent
    # before it.
    sim.send("unload 3")
    out = tmp_path / "events.jsonl"
    r = corvane("record", "--root", sim.root, "--seconds", 1.5, "--jsonl", "--out", out,
                f"{ELEVATION}:hz=1")
    assert r.returncode == 0, r.stderr
    events = [json.loads(line) for line in out.read_text().splitlines()]
    events = [(e["kind"], e.get("acf")) for e in events if e["t"] == "evt"]
    assert events[:3] == [("plane_loaded", 0), ("livery_loaded", 0), ("unloaded", 3)]

    sim.send("unload 4")
    sim.send("crash")
    r = corvane("tail", "--root", sim.root, "--seconds", 1.5, f"{ELEVATION}:hz=1")
    lines = [line.split(" utc=")[0].split(None, 1)[1] for line in r.stdout.splitlines()
             if " evt " in line]
    # A crash does not say which aircraft: its line has no acf.
    assert lines == ["evt unloaded epoch=1 acf=4", "evt crashed epoch=1"], r.stdout

    sim.send("unload 5")
    sim.send("livery Aircraft/X/liveries/Y/")
    screen = last_screen(run_in_terminal(["tail", "--root", sim.root, "--seconds", 2,
                                          f"{ELEVATION}:hz=1"], columns=120))
    assert any("unloaded (aircraft 5)" in line for line in screen), screen
    assert any("livery_loaded (the user's aircraft)" in line and line.endswith(
        "Aircraft/X/liveries/Y/") for line in screen), screen
