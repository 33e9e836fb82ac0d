"""A dataref that another plug-in creates after the configuration: the plug-in looks it up
again and sends a fresh cfgack and a keyframe, and every tool shows, records or publishes
the field from then on. corvane-sim's control line `add NAME TYPE` plays the other plug-in."""

from __future__ import annotations

import csv
import fcntl
import json
import os
import pty
import select
import signal
import struct
import subprocess
import sys
import termios
import urllib.request

import pytest

from conftest import wait_for
from corvane import CfgAck
from mqtt_support import (CorvaneProcess, Subscriber, broker, cli_env, free_port,  # noqa: F401
                          make_broker, processes, subscribers)

ELEVATION = "sim/flightmodel/position/elevation"
LATE = "test/late/gauge"
T_LATE = "corvane/" + LATE


def add_late_dataref(sim, value: str = "42.5") -> None:
    """Another plug-in creates LATE now and sets it; skips where corvane-sim cannot."""
    statuses = sim.log().count("corvane-sim: status")
    sim.send(f"add {LATE} float")
    sim.send(f"set {LATE} {value}")
    sim.send("status")  # logged once the lines before it were taken

    def taken():
        log = sim.log()
        if "unknown control line: add" in log:
            return "unknown"
        return log.count("corvane-sim: status") > statuses and "taken"

    if wait_for(taken, 10, "corvane-sim to take the add line") == "unknown":
        pytest.skip("this corvane-sim has no 'add' control line yet")


def test_the_client_takes_a_fresh_cfgack_and_keeps_the_other_fields(sim):
    with sim.client() as c:
        ack = c.configure([f"{ELEVATION}:hz=5", LATE])
        assert [(a.name, a.avail) for a in ack.fields] == [(ELEVATION, True), (LATE, False)]
        wait_for(lambda: c.pump(0.05) or c.state.field(ELEVATION).updates >= 4, 5,
                 "a few elevation values")
        before = c.state.field(ELEVATION).updates
        add_late_dataref(sim)
        acks = []

        def late_value():
            msg = c.recv(0.05)
            if isinstance(msg, CfgAck):
                acks.append(msg)
            return c.state.value(LATE) == 42.5

        wait_for(late_value, 10, "the late dataref's value")
        assert acks and acks[-1].appeared == [LATE] and acks[-1].vanished == []
        assert acks[-1] is c.last_ack and [a.avail for a in acks[-1].fields] == [True, True]
        # The other field's history, counts and rate were not thrown away.
        assert c.state.field(ELEVATION).updates > before
        assert c.state.field(LATE).avail and c.state.field(LATE).type == 2


class Terminal:
    """The corvane command in a pseudo-terminal, read while it runs."""

    def __init__(self, args, rows=24, columns=120):
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        env = cli_env()
        env.pop("COLUMNS", None)
        env.pop("LINES", None)
        self.proc = subprocess.Popen([sys.executable, "-m", "corvane", *map(str, args)],
                                     stdin=slave, stdout=slave, stderr=slave, env=env,
                                     close_fds=True)
        os.close(slave)
        self.text = ""

    def read(self) -> None:
        while select.select([self.master], [], [], 0.05)[0]:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                return
            if not chunk:
                return
            self.text += chunk.decode(errors="replace")

    def screen(self) -> list[str]:
        self.read()
        if "\x1b[H" not in self.text:
            return []
        last = self.text.rsplit("\x1b[H", 1)[1]
        for code in ("\x1b[K", "\x1b[J", "\x1b[?25h", "\r"):
            last = last.replace(code, "")
        return last.split("\n")

    def row(self, name: str) -> list[str] | None:
        return next((line.split() for line in self.screen() if line.startswith(name + " ")),
                    None)

    def close(self) -> int:
        self.proc.send_signal(signal.SIGINT)
        try:
            status = self.proc.wait(timeout=10)
        finally:
            self.read()
            os.close(self.master)
        return status


def test_tail_shows_the_value_in_place_of_not_found(sim):
    term = Terminal(["tail", "--root", sim.root, "--seconds", 60, f"{ELEVATION}:hz=5", LATE])
    try:
        wait_for(lambda: term.row(LATE) == [LATE, "not", "found"], 15,
                 "the row of the missing dataref\n" + term.text[-2000:])
        wait_for(lambda: any(line.startswith(f"note      {LATE}: not found")
                             for line in term.screen()), 10, "the note")
        add_late_dataref(sim)
        wait_for(lambda: (term.row(LATE) or [None, None])[1] == "42.5", 10,
                 "the late dataref's value in its row\n" + "\n".join(term.screen()))
        wait_for(lambda: not any(LATE in line for line in term.screen()
                                 if line.startswith("note")), 5, "the note to go")
        assert 1400 < float(term.row(ELEVATION)[1]) < 1600
    finally:
        assert term.close() == 0


def test_record_fills_the_column_it_kept_from_the_start(sim, tmp_path):
    out = tmp_path / "late.csv"
    proc = subprocess.Popen([sys.executable, "-m", "corvane", "record", "--root", str(sim.root),
                             "--seconds", "60", "--out", str(out), f"{ELEVATION}:hz=5", LATE],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=cli_env())

    def rows():
        try:
            return list(csv.reader(out.open()))
        except OSError:
            return []

    try:
        wait_for(lambda: len(rows()) >= 4, 15, "the first rows")
        add_late_dataref(sim)
        wait_for(lambda: any(r[4:5] == ["42.5"] for r in rows()[1:]), 10, "the late values")
        wait_for(lambda: len(rows()) >= 2 + next(i for i, r in enumerate(rows())
                                                 if r[4:5] == ["42.5"]), 5, "a row after")
    finally:
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=10)
    assert proc.returncode == 0, err
    table = rows()
    assert table[0] == ["time", "utc", "epoch", ELEVATION, LATE, "st", "pass"]
    late = [r[4] for r in table[1:]]
    first = late.index("42.5")
    # Empty while the dataref did not exist, then its value in every row.
    assert first >= 3 and set(late[:first]) == {""} and set(late[first:]) == {"42.5"}
    assert f"{LATE}: found now; recording its values" in err
    assert f"  {LATE}: " in err and f"  {LATE}: not found" not in err


def test_bridge_publishes_it_once_found(sim, broker, processes, subscribers, tmp_path):
    sub = Subscriber(broker.port, "corvane/#")
    subscribers.append(sub)
    bridge = CorvaneProcess(tmp_path, ["bridge", "--root", sim.root, "--broker", broker.url,
                                       f"{ELEVATION}:hz=5", LATE]).start()
    processes.append(bridge)
    sub.wait_payload(T_LATE, lambda p: p == b"", 15)  # cleared: not found
    sub.wait_payload("corvane/" + ELEVATION, lambda p: p != b"", 5)
    add_late_dataref(sim)
    sub.wait_payload(T_LATE, lambda p: p == b"42.5", 10)
    assert f"dataref {LATE} found now" in bridge.log()
    # The cfgack that found it did not clear the topic again.
    assert bridge.log().count(f"no dataref {LATE}") == 1


def test_web_shows_it_once_found(sim, processes, tmp_path):
    port = free_port()
    web = CorvaneProcess(tmp_path, ["web", "--listen", f"127.0.0.1:{port}", "--root", sim.root,
                                    f"{ELEVATION}:hz=5", LATE], name="web").start()
    processes.append(web)

    def state():
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/state", timeout=2) as r:
                return json.load(r)
        except OSError:
            return None

    wait_for(lambda: (s := state()) and LATE in s["unavailable"], 20,
             "the late field shown as not available\n" + web.log())
    add_late_dataref(sim)
    wait_for(lambda: (s := state()) and s["values"][LATE] == 42.5
             and LATE not in s["unavailable"], 10, "the late field's value on the page")
