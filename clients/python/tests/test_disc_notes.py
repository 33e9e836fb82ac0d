"""Units and descriptions of datarefs, as the simulator's DataRefs.txt gives them: in the
plug-in's listings (discover), and beside tail's values, from the plug-in or from the
simulator's folder."""

import fcntl
import json
import os
import pty
import select
import struct
import subprocess
import sys
import termios
import time
from pathlib import Path

import pytest

from corvane import Disc

PYTHON_DIR = Path(__file__).resolve().parents[1]
SHARED_LIST = Path(__file__).resolve().parents[4] / "shared" / "xplane-data" / "DataRefs.txt"
ELEVATION = "sim/flightmodel/position/elevation"
N1 = "sim/flightmodel2/engines/N1_percent"
PSI = "sim/flightmodel/position/psi"


def corvane(*args, timeout_s=30):
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    env.pop("CORVANE_SESSION_TOKEN", None)
    env.pop("CORVANE_ROOT", None)
    return subprocess.run([sys.executable, "-m", "corvane", *map(str, args)],
                          capture_output=True, text=True, timeout=timeout_s, env=env)


def in_terminal(args, columns, rows=30, timeout_s=30) -> str:
    """What corvane draws in a real pseudo-terminal of that size."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    for key in ("CORVANE_SESSION_TOKEN", "CORVANE_ROOT", "COLUMNS", "LINES"):
        env.pop(key, None)
    proc = subprocess.Popen([sys.executable, "-m", "corvane", *map(str, args)],
                            stdin=slave, stdout=slave, stderr=slave, env=env, close_fds=True)
    os.close(slave)
    out = b""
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
            out += chunk
        elif proc.poll() is not None:
            break
    assert proc.wait(timeout=10) == 0, out.decode(errors="replace")[-2000:]
    os.close(master)
    return out.decode(errors="replace")


def put_list(sim, text: bytes) -> None:
    """Puts a DataRefs.txt of the test's own in the simulator's folder, in place of the one
    corvane-sim writes (whose units are all ??? and descriptions empty). The plug-in reads it
    at its first listing."""
    (sim.root / "Resources" / "plugins" / "DataRefs.txt").write_bytes(text)


# A list as the simulator ships it, with the texts that need care: quotes, a backslash, a
# control byte, a non-ASCII character, CR LF line ends (Windows), lines without units or
# without a description, and ??? (the simulator's own "unknown").
FIXTURE = (b"2 1210 fixture\r\n\r\n"
           b"fix/a/quoted\tfloat\ty\t\"in\" hg\tSays \"hi\" \\ back\x01 \xc2\xb0C\t\r\n"
           b"fix/a/plain\tint\tn\tfeet\tHeight above the ground\t\r\n"
           b"fix/a/units_only\tdouble\tn\tknots\t\r\n"
           b"fix/a/bare\tint\tn\t\r\n"
           b"fix/a/unknown\tint\tn\t???\tWhat it is nobody wrote down\t\r\n")
WANT = {"fix/a/quoted": ('"in" hg', 'Says "hi" \\ back \u00b0C'),
        "fix/a/plain": ("feet", "Height above the ground"),
        "fix/a/units_only": ("knots", ""),
        "fix/a/bare": ("", ""),
        "fix/a/unknown": ("???", "What it is nobody wrote down"),
        "fix/a/unlisted": ("", "")}


@pytest.fixture
def fixture_sim(make_sim, tmp_path):
    refs = tmp_path / "registered.txt"
    refs.write_text("2 1210 registered\n\n" + "".join(
        f"{name}\tfloat\ty\n" for name in WANT))
    sim = make_sim("--datarefs", refs)
    put_list(sim, FIXTURE)
    return sim


def test_disc_units_and_descriptions_reach_the_library_and_discover(fixture_sim):
    with fixture_sim.client() as c:
        refs = c.discover("fix/")
        pages = [m for m in iter(lambda: c.recv(0), None) if isinstance(m, Disc)]
    assert {r.name: (r.units, r.description) for r in refs} == WANT
    assert pages and not pages[-1].more

    r = corvane("discover", "--root", fixture_sim.root, "--json", "--prefix", "fix/")
    assert r.returncode == 0, r.stderr
    got = {o["name"]: (o["units"], o["description"]) for o in map(json.loads, r.stdout.splitlines())}
    assert got == WANT

    # Into a pipe: every line whole, the units in a column of their own.
    r = corvane("discover", "--root", fixture_sim.root, "--prefix", "fix/")
    assert r.returncode == 0, r.stderr
    lines = {line.split()[0]: line for line in r.stdout.splitlines()}
    assert lines["fix/a/quoted"].endswith('"in" hg  Says "hi" \\ back \u00b0C')
    assert lines["fix/a/plain"].split()[3:] == ["feet", "Height", "above", "the", "ground"]
    assert lines["fix/a/bare"].split()[1:] == ["float", "w"]
    column = lines["fix/a/plain"].index("feet")
    assert lines["fix/a/units_only"].index("knots") == column


def test_disc_lines_fit_the_terminal(fixture_sim):
    text = in_terminal(["discover", "--root", fixture_sim.root, "--prefix", "fix/"], columns=50)
    lines = [line for line in text.replace("\r", "").split("\n") if line.startswith("fix/")]
    assert len(lines) == len(WANT)
    assert all(len(line) <= 50 for line in lines), lines
    plain = next(line for line in lines if line.startswith("fix/a/plain"))
    assert plain.endswith("...") and plain.split()[3:5] == ["feet", "H..."]


@pytest.mark.skipif(not SHARED_LIST.exists(),
                    reason=f"X-Plane's DataRefs.txt is not beside this clone ({SHARED_LIST})")
@pytest.mark.parametrize("source", [[], ["--no-enumeration"]], ids=["enumerated", "from-the-file"])
def test_disc_of_xplanes_list_carries_its_units_and_descriptions(make_sim, source):
    sim = make_sim("--datarefs", SHARED_LIST, *source)
    put_list(sim, SHARED_LIST.read_bytes())
    want = {}
    for line in SHARED_LIST.read_text().splitlines()[2:]:
        fields = line.split("\t")
        if "/" in fields[0] and fields[0] not in want:
            want[fields[0]] = ((fields[3] if len(fields) > 3 else "").strip(),
                               (fields[4] if len(fields) > 4 else "").strip())
    r = corvane("discover", "--root", sim.root, "--json", "--prefix", "sim/cockpit2/")
    assert r.returncode == 0, r.stderr
    got = {o["name"]: (o["units"], o["description"]) for o in map(json.loads, r.stdout.splitlines())}
    assert len(got) == sum(name.startswith("sim/cockpit2/") for name in want) > 1000
    assert got == {name: want[name] for name in got}
    assert sum(bool(units) for units, _ in got.values()) > 900


def units_list(sim) -> None:
    put_list(sim, b"2 1210 fixture\n\n"
                  + f"{ELEVATION}\tdouble\tn\tmeters\tElevation above MSL\t\n".encode()
                  + f"{N1}\tfloat[16]\tn\tpercent\tN1 speed\t\n".encode()
                  + f"{PSI}\tfloat\ty\t???\tHeading\t\n".encode())


@pytest.mark.parametrize("where", ["plug-in", "folder"])
def test_tail_disc_units_beside_the_values(sim, where):
    """Without the folder tail asks the plug-in for its listings; with it (--root), it reads the
    folder's list. Either way ??? counts as unknown, and a field without units shows as
    before."""
    units_list(sim)
    connection = ["--port", sim.port] if where == "plug-in" else ["--root", sim.root]
    r = corvane("tail", *connection, "--seconds", 3, ELEVATION, f"{N1}[0:2]", PSI,
                "sim/flightmodel/position/theta")
    assert r.returncode == 0, r.stderr
    # Told once each, on lines of their own: at once from the folder, a listing at a time
    # from the plug-in.
    told = [item.split("=", 1) for line in r.stdout.splitlines()
            if line.split()[1:2] == ["units"] for item in line.split()[2:]]
    assert sorted(told) == [[ELEVATION, "meters"], [N1, "percent"]], r.stdout
    # The value lines stay as they were.
    tel = [line for line in r.stdout.splitlines() if " tel " in line and f" {ELEVATION}=" in line]
    assert tel and not any(" meters" in line or " percent" in line for line in tel)

    text = in_terminal(["tail", *connection, "--seconds", 3, ELEVATION, f"{N1}[0:2]", PSI],
                       columns=100)
    screen = text.rsplit("\x1b[H", 1)[1].replace("\x1b[K", "").replace("\r", "").split("\n")
    rows = {line.split()[0]: line.split() for line in screen if line.startswith("sim/")}
    head = next(line for line in screen if line.startswith("FIELD"))
    assert head.split()[:3] == ["FIELD", "VALUE", "UNITS"]
    assert 1400 < float(rows[ELEVATION][1]) < 1600 and rows[ELEVATION][2] == "meters"
    n1 = rows[f"{N1}[0:2]"]
    assert all(70 < float(x) < 100 for x in n1[1:3]) and n1[3] == "percent"
    assert rows[PSI][2].endswith("s")  # no units: the age follows the value


def test_tail_disc_without_units_shows_as_before(sim):
    # corvane-sim's own list says ??? for every dataref.
    text = in_terminal(["tail", "--port", sim.port, "--seconds", 2.5, ELEVATION], columns=100)
    assert "UNITS" not in text
    r = corvane("tail", "--root", sim.root, "--seconds", 1.5, ELEVATION)
    assert r.returncode == 0, r.stderr
    assert not any(line.split()[1:2] == ["units"] for line in r.stdout.splitlines())
