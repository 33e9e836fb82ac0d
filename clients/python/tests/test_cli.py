"""The corvane command, run as a separate process from the source tree."""

import csv
import json
import math
import os
import pty
import select
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import wait_for
from corvane import Disc

PYTHON_DIR = Path(__file__).resolve().parents[1]
ELEVATION = "sim/flightmodel/position/elevation"
N1_0 = "sim/flightmodel2/engines/N1_percent[0]"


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
    assert rows[0] == ["time", ELEVATION, N1_0, f"{N1_0}:peak", "sim/no/such/dataref"]
    data = rows[1:]
    assert len(data) >= 10  # about 10 lines a second from the elevation alone
    times = [float(row[0]) for row in data]
    assert times == sorted(times) and times[-1] <= 2.5
    for row in data:
        assert 1400 < float(row[1]) < 1600 and 70 < float(row[2]) < 100
        assert float(row[3]) >= float(row[2]) or math.isclose(float(row[3]), float(row[2]))
        assert row[4] == ""
    assert f"recorded {len(data)} rows" in r.stderr
    assert "no dataref sim/no/such/dataref" in r.stderr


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
    assert all(isinstance(line["time"], float) for line in lines)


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

    r = corvane("discover", "--root", sim.root, "test/disc/ref_1")
    assert r.returncode == 0, r.stderr
    assert [line.split()[0] for line in r.stdout.splitlines()] == wanted[100:200]
    assert "100 datarefs" in r.stderr

    r = corvane("discover", "--root", sim.root, "--timeout", 0.5, "nothing/here/")
    assert r.returncode == 1 and "no datarefs beginning with 'nothing/here/'" in r.stderr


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


def test_tail_redraws_a_table_in_a_terminal(sim):
    master, slave = pty.openpty()
    proc = subprocess.Popen([sys.executable, "-m", "corvane", "tail", "--root", str(sim.root),
                             "--seconds", "1.5", f"{ELEVATION}:hz=5", f"{N1_0}:peak=max",
                             "sim/no/such/dataref"],
                            stdin=slave, stdout=slave, stderr=slave, env=cli_env(), close_fds=True)
    os.close(slave)
    screen = b""
    deadline = time.monotonic() + 20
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
    text = screen.decode(errors="replace")
    assert text.count("\x1b[H") >= 5  # drawn again and again in place, not scrolled
    last = text.rsplit("\x1b[H", 1)[1].replace("\x1b[K", "").replace("\x1b[J", "")
    rows = {line.split()[0]: line.split() for line in last.splitlines() if line.startswith("sim/")}
    assert 1400 < float(rows[ELEVATION][1]) < 1600
    assert len(rows[N1_0]) == 5  # value, peak, age and rate
    assert rows["sim/no/such/dataref"][1:] == ["not", "found"]
    assert "aircraft  C172" in last and "plane_loaded" in last


def test_record_a_range_as_one_column_per_element_and_clamp_hz(sim, tmp_path):
    out = tmp_path / "n1.csv"
    r = corvane("record", "--root", sim.root, "--seconds", 1, "--out", out,
                "sim/flightmodel2/engines/N1_percent[0:2]:hz=50")
    assert r.returncode == 0, r.stderr
    header = next(csv.reader(out.open()))
    assert header[-2:] == ["sim/flightmodel2/engines/N1_percent[0]",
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
