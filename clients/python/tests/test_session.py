"""The client against the real plug-in inside corvane-sim."""

import math
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import wait_for
from fake_plugin import fake_plugins  # noqa: F401
from corvane import (AuthError, CfgAck, Client, ConnectError, Disconnected, Evt, Field,
                     FieldError, Hello, Ident, PortFileError, Tel)

ELEVATION = "sim/flightmodel/position/elevation"   # double, moves
THETA = "sim/flightmodel/position/theta"           # float, pinned by the tests that set it
N1 = "sim/flightmodel2/engines/N1_percent"         # float array, moves
ENGINES = "sim/aircraft/engine/acf_num_engines"    # int, stays 2


def read_until(client, pred, timeout_s, what):
    """Reads messages until pred(message) holds; returns every message read."""
    seen = []

    def step():
        msg = client.recv(0.05)
        if msg is None:
            return False
        seen.append(msg)
        return pred(msg)

    wait_for(step, timeout_s, what, step_s=0)
    return seen


def tel_lines(client, count, timeout_s=5.0):
    """The next count telemetry lines that belong to the acknowledged configuration."""
    got = []

    def take(msg):
        if isinstance(msg, Tel) and not msg.stale:
            got.append(msg)
        return len(got) >= count

    read_until(client, take, timeout_s, f"{count} tel lines")
    return got


def test_configure_and_receive_decoded_values(sim):
    with sim.client() as c:
        assert isinstance(c.hello, Hello) and c.hello.proto == 1 and c.connected_port == sim.port
        ack = c.configure([f"{ELEVATION}:hz=10", f"{N1}[1]", Field(ENGINES, type="int"),
                           "sim/no/such/dataref"])
        # Ids are positions in the list; types come back reconciled with the dataref.
        assert [(a.id, a.name, a.type, a.avail) for a in ack.fields] == [
            (0, ELEVATION, 4, True), (1, f"{N1}[1]", 8, True), (2, ENGINES, 1, True),
            (3, "sim/no/such/dataref", 2, False)]

        first = tel_lines(c, 1)[0]
        assert first.kf
        values = first.named_values()
        assert set(values) == {ELEVATION, f"{N1}[1]", ENGINES}
        assert 1400 < values[ELEVATION] < 1600 and 70 < values[f"{N1}[1]"] < 100
        assert values[ENGINES] == 2.0

        st = c.state
        assert st.value(ELEVATION) == values[ELEVATION] and st.value("sim/no/such/dataref") is None
        assert st.epoch == first.epoch == 1  # the simulator loads its aircraft once at start

        results = c.profile(20)
        assert sorted((r.id, r.name) for r in results) == [
            (0, ELEVATION), (1, f"{N1}[1]"), (2, ENGINES)]
        assert all(r.ns >= 0 for r in results)


def test_keyframe_then_deltas(sim):
    with sim.client() as c:
        c.configure([Field(ELEVATION, hz=20), Field(ENGINES, hz=20)])
        lines = tel_lines(c, 12)
        # The first line after the configuration is the full picture; later lines carry only
        # what moved: the engine count never changes, the elevation does.
        assert lines[0].kf and set(lines[0].values) == {0, 1}
        for t in lines[1:]:
            assert not t.kf and 1 not in t.values
        assert sum(0 in t.values for t in lines[1:]) >= 8
        assert c.state.value(ENGINES) == 2.0
        assert c.state.value(ELEVATION) == [t.values[0] for t in lines if 0 in t.values][-1]

        # A new configuration starts with a keyframe again, under the new ids.
        c.configure([Field(ENGINES), Field(ELEVATION, eps=1e9)])
        t = tel_lines(c, 1)[0]
        assert t.kf and t.named_values()[ENGINES] == 2.0 and ELEVATION in t.named_values()
        assert c.state.field(0).name == ENGINES


@pytest.mark.parametrize("mode, extreme", [("max", 9.0), ("min", -12.0), ("abs", -12.0)])
def test_peaks_report_the_extreme_between_reports(sim, mode, extreme):
    sim.send(f"set {THETA} 5")
    with sim.client() as c:
        # One report every two seconds; the deadband keeps the value itself quiet.
        c.configure([f"{THETA}:hz=0.5:eps=1000:peak={mode}"])
        first = tel_lines(c, 1)[0]
        assert first.kf and first.values == {0: 5.0} and first.peaks == {0: 5.0}
        peaks, values = [], []

        def peak_of(msg):
            if isinstance(msg, Tel) and not msg.stale:
                peaks.extend(msg.peaks.values())
                values.extend(msg.values.values())
            return extreme in peaks

        for value in (9, -12, 5):
            sim.send(f"set {THETA} {value}")
            c.pump(0.3)  # several 20 Hz reads of each value
            while (msg := c.recv(0)) is not None:
                peak_of(msg)
        if extreme not in peaks:
            read_until(c, peak_of, 6, f"a {mode} peak of {extreme}")
        # The value never moved beyond its threshold: the peaks travelled alone.
        assert values == [] and c.state.value(THETA) == 5.0
        assert c.state.peak(THETA) == peaks[-1]


def test_non_finite_values_arrive_as_floats(sim):
    # A NaN never passes the deadband, so it travels in a keyframe: set it first.
    sim.send(f"set {THETA} nan")
    sim.send("set sim/flightmodel/position/phi inf")
    sim.send("set sim/flightmodel/position/psi -inf")
    with sim.client() as c:
        c.configure([f"{THETA}:peak=max", "sim/flightmodel/position/phi",
                     "sim/flightmodel/position/psi"])
        t = tel_lines(c, 1)[0]
        assert t.kf
        assert math.isnan(t.values[0]) and math.isnan(t.peaks[0])
        assert t.values[1] == math.inf and t.values[2] == -math.inf
        assert math.isnan(c.state.value(THETA)) and c.state.value(2) == -math.inf


def test_events_identity_and_epochs(sim):
    flaps = "sim/flight_controls/flaps_down"
    with sim.client() as c:
        c.configure([ENGINES], [flaps])
        ident = c.wait_ident()
        assert isinstance(ident, Ident) and ident.icao == "C172" and ident.epoch == 1
        # The start-up's own aircraft and livery loads were queued for the first client.
        startup = [(m.kind, m.epoch) for m in iter(lambda: c.recv(0), None) if isinstance(m, Evt)]
        assert startup == [("plane_loaded", 1), ("livery_loaded", 1)]
        sim.send(f"command {flaps} 0.2")
        sim.send("crash")
        sim.send("load")
        seen = read_until(c, lambda m: isinstance(m, Evt) and m.kind == "plane_loaded", 5,
                          "the events")
        kinds = [(m.kind, m.epoch, m.s) for m in seen if isinstance(m, Evt)]
        assert kinds == [("command", 1, flaps), ("crashed", 1, None), ("plane_loaded", 2, None)]
        # The load starts a new epoch: a new identity and a keyframe carry it.
        read_until(c, lambda m: isinstance(m, Tel) and m.kf and m.epoch == 2, 5,
                   "the keyframe of epoch 2")
        assert c.state.ident.epoch == 2 and c.state.epoch == 2


@pytest.mark.parametrize("how", ["restart", "disable"])
def test_reconnects_and_configures_again(sim, how):
    if how == "restart" and os.environ.get("CORVANE_SIM_UNDER_WINE"):
        # Under wine, when a killed program's successor starts at once, the killed one's
        # connection sometimes never ends (no FIN, no reset; one run in three or four, with
        # plain wine too), so the client cannot learn of the crash. Windows ends a dead
        # program's connections itself; the kill and restart are covered on Linux.
        pytest.skip("wine sometimes keeps a killed program's connection open when another starts")
    c = sim.client(reconnect=True, backoff_s=(0.05, 0.5))
    c.connect()
    c.configure([ELEVATION, f"{N1}[0]"])
    assert tel_lines(c, 2)[0].kf
    if how == "restart":
        sim.kill()
        sim.start()  # the same folder: the new run writes its port file again
    else:
        sim.send("disable")

    if how == "disable":
        read_until(c, lambda m: isinstance(m, Disconnected), 5, "the disconnect")
        sim.send("enable")
    events = read_until(c, lambda m: isinstance(m, Tel) and m.kf and not m.stale, 15,
                        "telemetry after reconnecting")
    assert c.reconnects == 1
    if how == "restart":
        assert isinstance(events[0], Disconnected)
    kinds = [type(m) for m in events]
    assert Hello in kinds and CfgAck in kinds  # the configuration was sent again
    assert kinds.index(Hello) < kinds.index(CfgAck)
    assert set(events[-1].named_values()) == {ELEVATION, f"{N1}[0]"}
    assert c.state.connections == 2 and c.state.value(ELEVATION) > 1000
    c.close()


def test_wrong_token_is_a_clear_error(sim):
    c = sim.client(token="not-the-token")
    with pytest.raises(AuthError, match="not accepted"):
        c.connect()
    assert not c.connected
    # The plug-in is free again for the next client; from this address once the short pause
    # that follows a wrong guess is over (a right token in it is refused like a wrong one).
    deadline = time.monotonic() + 10
    while True:
        good = sim.client()
        try:
            good.connect()
            break
        except AuthError as e:
            assert "moments ago" in str(e)
            assert time.monotonic() < deadline, "the right token was never taken again"
    assert good.hello is not None and good.token_acknowledged
    good.close()


def test_a_second_client_is_told_the_plug_in_is_busy(sim):
    with sim.client() as first:
        second = Client(port=sim.port, hello_timeout_s=0.5)
        with pytest.raises(ConnectError, match="another client may be connected"):
            second.connect()
        assert first.configure([ENGINES]).fields[0].avail
    # Once the first session has ended the plug-in serves the next client.
    with Client(port=sim.port) as third:
        assert third.hello.proto == 1


def test_refused_connection_and_missing_port_file(tmp_path):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        free_port = s.getsockname()[1]
    with pytest.raises(ConnectError, match="refused"):
        Client(port=free_port).connect()
    with pytest.raises(PortFileError, match="no port file"):
        Client(root=tmp_path).connect()


def test_an_array_range_is_one_field_per_element(sim):
    with sim.client() as c:
        ack = c.configure([f"{N1}[0:2]:hz=5", ELEVATION])
        assert [(a.id, a.name, a.type) for a in ack.fields] == [
            (0, f"{N1}[0]", 8), (1, f"{N1}[1]", 8), (2, ELEVATION, 4)]
        first = tel_lines(c, 1)[0]
        assert first.kf and set(first.values) == {0, 1, 2}
        n1 = c.state.value(f"{N1}[0:2]")
        assert isinstance(n1, list) and len(n1) == 2 and all(70 < v < 100 for v in n1)
        with pytest.raises(KeyError):
            c.state.value(f"{N1}[0:3]")


TAILNUM = "sim/aircraft/view/acf_tailnum"  # byte data: "N172SP"
ICAO = "sim/aircraft/view/acf_ICAO"        # byte data: "C172"


def test_text_datarefs_arrive_as_strings_in_keyframes_and_when_they_change(sim):
    with sim.client() as c:
        # The ICAO code is asked for as a number: the plug-in says it reads it as text.
        ack = c.configure([f"{TAILNUM}:type=data:hz=10:peak=max", ICAO, ENGINES, ELEVATION])
        assert [(a.type, a.avail) for a in ack.fields] == [
            (32, True), (32, True), (1, True), (4, True)]
        first = tel_lines(c, 1)[0]
        assert first.kf and first.values.keys() == {0, 1, 2, 3}
        assert (first.values[0], first.values[1], first.values[2]) == ("N172SP", "C172", 2.0)
        assert first.peaks == {}  # a text has no peak
        assert c.state.value(TAILNUM) == "N172SP"

        # Unchanged texts are not sent again, while the elevation moves on.
        for t in tel_lines(c, 10):
            assert 0 not in t.values and 1 not in t.values
        sim.send(f'set {TAILNUM} "say "hi" \\ N9"')
        changed = read_until(c, lambda m: isinstance(m, Tel) and 0 in m.values, 5, "the new tail number")
        assert changed[-1].values[0] == 'say "hi" \\ N9' and not changed[-1].kf
        assert c.state.value(TAILNUM) == 'say "hi" \\ N9'
        later = tel_lines(c, 10)
        assert all(0 not in t.values for t in later if not t.kf)


def raw_session(port: int, config: str) -> list[bytes]:
    """Lines of a session without the client: everything up to the keyframe after the cfgack."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        f = s.makefile("rb")
        assert f.readline().startswith(b'{"t":"hello"')
        s.sendall(b'{"t":"auth","token":"qtn-vb-4Hw8Ys2LcR6f"}\n')
        s.sendall(config.encode() + b"\n")
        lines, acked = [], False
        while True:
            line = f.readline()
            assert line, "the plug-in closed the connection"
            lines.append(line)
            acked = acked or line.startswith(b'{"t":"cfgack"')
            if acked and line.startswith(b'{"t":"tel","kf":1'):
                return lines


def test_numeric_lines_are_unchanged_and_texts_are_json_strings_on_the_wire(sim):
    lines = raw_session(sim.port, f'{{"fields":[{{"name":"{ENGINES}","type":1}}]}}')
    assert lines[-2:] == [b'{"t":"cfgack","fields":[{"id":0,"type":1,"avail":1}]}\n',
                          b'{"t":"tel","kf":1,"ep":1,"v":{"0":2}}\n']
    lines = raw_session(sim.port, f'{{"fields":[{{"name":"{ENGINES}","type":1}},'
                                  f'{{"name":"{ICAO}","type":2}}]}}')
    assert lines[-2:] == [
        b'{"t":"cfgack","fields":[{"id":0,"type":1,"avail":1},{"id":1,"type":32,"avail":1}]}\n',
        b'{"t":"tel","kf":1,"ep":1,"v":{"0":2,"1":"C172"}}\n']


def test_the_cfgack_tells_array_sizes_and_later_configurations_check_them(sim):
    with sim.client() as c:
        ack = c.configure([f"{N1}[1]", ELEVATION, "sim/flightmodel2/gear/deploy_ratio"])
        assert [a.size for a in ack.fields] == [16, None, 10]
        with pytest.raises(FieldError, match="has 16 elements .0 to 15.; element 16 is past"):
            c.configure([f"{N1}[0:17]"])
        with pytest.raises(FieldError, match="has 10 elements"):
            c.configure(["sim/flightmodel2/gear/deploy_ratio[10]"])
        assert c.configure([f"{N1}[15]"]).fields[0].size == 16


def test_an_interrupt_disables_and_stops_the_plug_in(sim):
    """Ctrl-C ends the simulator cleanly: on Linux the signal, on Windows the console control
    event that wine makes of it. The crash marker goes, so the next run reports nothing."""
    import signal

    marker = sim.root / "Resources" / "plugins" / "CorvanePlugin" / "crash-marker.txt"
    wait_for(marker.exists, 5, "the crash marker of the enabled plug-in")
    sim.proc.send_signal(signal.SIGINT)
    assert sim.proc.wait(timeout=15) == 0
    assert not marker.exists()
    assert "Corvane: XPluginDisable\nCorvane: XPluginStop\n" in sim.log()


def test_the_keyframe_a_session_starts_with_is_not_taken_for_the_new_configuration(
        fake_plugins, tmp_path):
    """The plug-in answers the token with a keyframe of the table it has, another client's
    perhaps, often in the same packet. Its ids mean nothing to a client that configures:
    the line is stale, whether the configuration is given before or after connecting, and
    no tool shows, records or publishes its values."""
    foreign = b'{"t":"tel","kf":1,"ep":1,"v":{"0":999,"1":998}}'
    plugin = fake_plugins(start_keyframe=foreign)
    for configure_first in (False, True):
        c = Client(port=plugin.port, reconnect=True)
        if configure_first:
            c.configure(["sim/a", "sim/b"], wait=False)  # sent as the session starts
        c.connect()
        if not configure_first:
            c.configure(["sim/a", "sim/b"], wait=False)
        wait_for(lambda: c.pump(0.02) or c.state.value("sim/a") == 1.5, 5, "the keyframe")
        tels = [m for m in c.take_queued() if isinstance(m, Tel)]
        assert [m.stale for m in tels if 999 in m.values.values()] == [True]
        assert all(999 not in m.values.values() for m in tels if not m.stale)
        assert c.state.values() == {"sim/a": 1.5, "sim/b": 1.5}
        c.close()
    r = subprocess.run([sys.executable, "-m", "corvane", "record", "--port", str(plugin.port),
                        "--seconds", "0.5", "--out", "-", "sim/a", "sim/b"],
                       capture_output=True, text=True, timeout=30,
                       env=dict(os.environ, PYTHONPATH=str(Path(__file__).resolve().parents[1])))
    assert r.returncode == 0 and "999" not in r.stdout and "1.5,1.5" in r.stdout, r
