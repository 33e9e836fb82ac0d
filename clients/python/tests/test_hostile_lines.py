"""Lines that are not the plug-in's messages, sent by a peer playing the plug-in: record and
the bridge (against a real broker) count and skip each one and go on with the next."""

from __future__ import annotations

import csv
import signal
import subprocess
import sys

import pytest

from conftest import wait_for
from corvane import ProtocolError, decode_line
from fake_plugin import fake_plugins  # noqa: F401
from mqtt_support import (CorvaneProcess, Subscriber, broker, cli_env, make_broker,  # noqa: F401
                          processes, subscribers)

FIELD = "sim/a"
# Each is one line; none may stop a tool or change what it shows.
HOSTILE = [
    b'{"t":"tel","kf":0,"ep":1e400,"v":{"0":2}}',                          # infinite epoch
    b'{"t":"cfgack","fields":[{"id":Infinity,"type":2,"avail":1}]}',        # infinite id
    b"[" * 100000 + b"]" * 100000,                                          # nested without end
    b'{"t":"tel","kf":0,"ep":1,"v":{"0":' + b"[" * 5000 + b"]" * 5000 + b"}}",
    b'{"t":"tel","kf":0,"ep":1,"v":{"0":1' + b"0" * 400 + b"}}",            # beyond a double
    b'{"t":"tel","kf":"yes","ep":1,"v":{"0":3}}',                           # a flag that is text
    b'{"t":"tel","kf":0,"ep":true,"v":{"0":3}}',
    b'{"t":"tel","kf":0,"ep":1,"v":{"-5":3}}',                              # no such id
    b'{"t":"tel","kf":0,"ep":1,"v":{"99999999":3}}',
    b'{"t":"tel","kf":0,"ep":1,"v":[3]}',
    b'{"t":"evt","kind":{"k":1},"epoch":1}',                                # kind not a text
    b'{"t":"evt","kind":"unloaded","epoch":1,"acf":-1}',
    b'{"t":"ident","epoch":1,"icao":5,"descrip":"","livery":"","ui_name":"","rel":"","build":""}',
    b'{"t":"cfgack","fields":[' + b",".join([b'{"id":0,"type":2,"avail":1}'] * 300) + b"]}",
    b'{"t":"cfgack","fields":[{"id":0,"type":2,"avail":1,"n":-1}]}',
    b'"\\' * 200000,                                                        # slow to scan, once
    b"\xff\xfe\x00{",
]
GOOD = b'{"t":"tel","kf":0,"ep":1,"v":{"0":7.25}}'


@pytest.mark.parametrize("line", HOSTILE, ids=range(len(HOSTILE)))
def test_each_hostile_line_is_a_protocol_error(line):
    with pytest.raises(ProtocolError):
        decode_line(line)


def test_record_skips_them_and_records_what_follows(fake_plugins, tmp_path):
    plugin = fake_plugins(HOSTILE + [GOOD])
    out = tmp_path / "hostile.csv"
    proc = subprocess.Popen([sys.executable, "-m", "corvane", "record", "--port",
                             str(plugin.port), "--seconds", "60", "--out", str(out), FIELD],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=cli_env())

    def values():
        try:
            return [row[3] for row in list(csv.reader(out.open()))[1:]]
        except OSError:
            return []

    try:
        wait_for(lambda: "7.25" in values() or proc.poll() is not None, 20,
                 "the value after the hostile lines")
    finally:
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=10)
    assert proc.returncode == 0 and "internal error" not in err, err
    # Only the keyframe's value and the good line's (and the empty keyframe of the session's
    # start): nothing of the refused lines.
    assert set(values()) <= {"", "1.5", "7.25"} and values()[-1] == "7.25", values()
    assert f"{len(HOSTILE)} malformed lines from the plug-in skipped" in err, err
    assert err.count("not one of its messages") == 1  # the first said, the rest counted
    assert plugin.sessions == 1


def test_bridge_skips_them_and_publishes_what_follows(fake_plugins, broker, processes,
                                                     subscribers, tmp_path):
    plugin = fake_plugins(HOSTILE + [GOOD])
    sub = Subscriber(broker.port, "corvane/#")
    subscribers.append(sub)
    bridge = CorvaneProcess(tmp_path, ["bridge", "--port", plugin.port, "--broker", broker.url,
                                       FIELD]).start()
    processes.append(bridge)
    sub.wait_payload("corvane/" + FIELD, lambda p: p == b"7.25", 20)
    assert bridge.proc.poll() is None, bridge.log()
    assert bridge.stop() == 0
    log = bridge.log()
    assert "internal error" not in log and f"{len(HOSTILE)} malformed lines" in log, log
    assert set(sub.on("corvane/" + FIELD)) <= {b"1.5", b"7.25"}  # the latest may replace the first
    assert not [t for t in sub.latest() if t.startswith("corvane/event/")]
    assert plugin.sessions == 1
