"""Compact numbers and a compressed stream: what the client asks for, and how it reads the
answer, from a peer that plays the plug-in (compressing with zlib and a sync flush per
line, sent in pieces as a slow link delivers them) and from the plug-in in corvane-sim."""

from __future__ import annotations

import csv
import io
import re
import socket
import subprocess
import sys
import zlib
from pathlib import Path

import pytest

from conftest import wait_for
from corvane import Client, ConnectError, Tel
from corvane.client import is_loopback
from corvane.protocol import FLOAT32_TYPES, float32
from fake_plugin import (AUTH_OK, EMPTY_KEYFRAME, HELLO, cfgack, fake_plugins,  # noqa: F401
                         float32 as f32, keyframe, shortest_float32)
from mqtt_support import cli_env

# Float datarefs' values that need more digits as doubles than as floats, and some that
# need none; -0.0 and a float32's extremes too.
FLOATS = [0.1, 3.3, 1 / 3, 1e-7, 16777216.0, -0.0, 3.4028234663852886e38, 1.401298464324817e-45,
          -273.15]
NAMES = [f"sim/test/f{i}" for i in range(len(FLOATS))]


def tel_line(k: int, count: int = 32) -> bytes:
    values = ",".join(f'"{i}":{1000 + k * 0.25 + i}' for i in range(count))
    return f'{{"t":"tel","kf":0,"ep":1,"v":{{{values}}}}}\n'.encode()


def names(count: int) -> list[str]:
    return [f"sim/test/v{i}" for i in range(count)]


@pytest.mark.parametrize("chunk", [1, 3, 64, None], ids=["1-byte", "3-byte", "64-byte", "whole"])
def test_a_compressed_stream_is_read_line_by_line_however_it_is_cut(fake_plugins, chunk):
    # Lines after the keyframe, then nothing: the last one must be read without more bytes
    # behind it, so each line has to be inflated as it arrives.
    lines = [tel_line(k) for k in range(1, 6)]
    lines.append(b'{"t":"evt","kind":"crashed","epoch":1}')
    plugin = fake_plugins(lines, deflate=True, chunk=chunk)
    with Client(port=plugin.port, deflate=True) as c:
        assert c.compressed and c.token_acknowledged
        c.configure(names(32))
        wait_for(lambda: c.pump(0.02) or c.state.events, 20, "every line, the event last")
        assert c.state.value("sim/test/v31") == 1000 + 5 * 0.25 + 31
        assert c.state.tel_lines >= 6 and c.bad_lines == 0
        assert b'"deflate":1' in plugin.auths[-1]
        # Every byte sent is read (the end of a line's flush may come after the line could
        # be inflated), and inflated to the plain text of every line.
        wait_for(lambda: c.pump(0.02) or c.wire_bytes == plugin.sent_bytes, 10,
                 "the last bytes of the flush")
        assert c.line_bytes == len(HELLO + AUTH_OK + EMPTY_KEYFRAME + cfgack(32) + keyframe(32)
                                   + b"".join(line.rstrip(b"\n") + b"\n" for line in lines))


def test_a_long_compressed_stream_is_much_smaller_and_reads_the_same(fake_plugins):
    count = 64
    plugin = fake_plugins(stream=lambda k: tel_line(k, count), period_s=0.005, deflate=True)
    plain = fake_plugins(stream=lambda k: tel_line(k, count), period_s=0.005)
    seen = {}
    for name, p in (("deflate", plugin), ("plain", plain)):
        with Client(port=p.port, deflate=True) as c:
            c.configure(names(count))
            wait_for(lambda: c.pump(0.02) or c.state.tel_lines >= 200, 30, "200 lines")
            seen[name] = (c.compressed, c.wire_bytes, c.line_bytes, c.bad_lines)
    compressed, wire, text, bad = seen["deflate"]
    assert compressed and bad == 0 and wire * 3 < text, seen
    # A plug-in that does not know the key answers in plain text, read as ever.
    compressed, wire, text, bad = seen["plain"]
    assert not compressed and bad == 0 and wire == text
    assert b'"deflate":1' in plain.auths[-1]


def own_address() -> str | None:
    """An address of this machine other than loopback, or None (no route anywhere)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("192.0.2.1", 9))  # no packet leaves: this only picks a route
            address = s.getsockname()[0]
        except OSError:
            return None
    return None if is_loopback(address) or address == "0.0.0.0" else address


@pytest.mark.parametrize("address, loopback", [
    ("127.0.0.1", True), ("127.31.0.5", True), ("::1", True), ("::ffff:127.0.0.1", True),
    ("10.0.0.2", False), ("192.168.1.20", False), ("::ffff:10.1.2.3", False),
    ("fe80::1%eth0", False), ("2001:db8::1", False), ("not-an-address", False)])
def test_loopback_addresses(address, loopback):
    assert is_loopback(address) is loopback


def test_deflate_is_asked_for_when_the_plug_in_is_not_on_this_machine(fake_plugins):
    local = fake_plugins(deflate=True)
    cases = [(local, None, False), (local, True, True), (local, False, False)]
    address = own_address()
    if address is not None:
        remote = fake_plugins(deflate=True, host=address)
        cases += [(remote, None, True), (remote, False, False)]
    for plugin, deflate, asked in cases:
        host = "127.0.0.1" if plugin is local else address
        with Client(host, plugin.port, deflate=deflate) as c:
            c.configure(names(2))
            assert c.state.value("sim/test/v1") == 1.5
            assert c.compressed is asked
        assert (b'"deflate":1' in plugin.auths[-1]) is asked, (host, deflate)
    if address is None:
        pytest.skip("no address of this machine other than loopback: the default away from "
                    "loopback was not tried")


def test_a_stream_that_does_not_inflate_is_said_so(fake_plugins):
    plugin = fake_plugins(after_auth=b"\x78\x9c" + bytes(range(200, 256)) * 4, deflate=True)
    with pytest.raises(ConnectError, match="compressed stream cannot be read"):
        Client(port=plugin.port, deflate=True).connect()
    # Data after the end of a finished stream is no better.
    finished = zlib.compress(b'{"t":"auth","ok":1}\n') + b"{}\n"
    plugin = fake_plugins(after_auth=finished, deflate=True)
    with pytest.raises(ConnectError, match="after the end of its compressed stream"):
        Client(port=plugin.port, deflate=True).connect()


def test_compact_numbers_are_asked_for_and_read_as_the_same_float32(fake_plugins):
    plugin = fake_plugins(float_values=FLOATS)
    got = {}
    for compact in (True, False):
        with Client(port=plugin.port, compact=compact) as c:
            c.configure(NAMES)
            assert (b'"compact":1' in plugin.configs[-1]) is compact
            wait_for(lambda: c.pump(0.02) or c.state.tel_lines, 5, "the keyframe")
            got[compact] = [c.state.value(n) for n in NAMES]
            assert all(c.state.field(n).type in FLOAT32_TYPES for n in NAMES)
    for short, full, want in zip(got[True], got[False], FLOATS):
        assert float32(short) == float32(full) == f32(want)
        assert repr(short) == repr(float(shortest_float32(want)))
        assert len(repr(short)) <= len(repr(full))
    assert got[True][0] == 0.1 and got[False][0] == 0.10000000149011612


@pytest.mark.parametrize("args, compact, deflate", [
    ([], True, False), (["--no-compact"], False, False), (["--deflate"], True, True),
    (["--no-compact", "--deflate"], False, True), (["--compact", "--no-deflate"], True, False)])
def test_the_command_line_options(fake_plugins, args, compact, deflate):
    plugin = fake_plugins(float_values=FLOATS, deflate=True, chunk=5)
    r = subprocess.run([sys.executable, "-m", "corvane", "record", "--port", str(plugin.port),
                        "--seconds", "1", "--out", "-", *args, *NAMES[:3]],
                       capture_output=True, text=True, timeout=30, env=cli_env())
    assert r.returncode == 0, r.stderr
    rows = list(csv.reader(io.StringIO(r.stdout)))
    first = rows[1][3:6]
    assert first == (["0.1", "3.3", "0.33333334"] if compact else
                     ["0.10000000149011612", "3.299999952316284", "0.3333333432674408"]), first
    assert (b'"compact":1' in plugin.configs[-1]) is compact
    assert (b'"deflate":1' in plugin.auths[-1]) is deflate


# ---------------------------------------------------------------------------------------
# The plug-in in corvane-sim


SOURCE = Path(__file__).resolve().parents[3] / "src"


def plugin_knows(key: str) -> bool:
    """Whether the plug-in's sources (of this checkout) read the request key: then the
    corvane-sim built from them must honour it."""
    pattern = re.compile(r'\\?"' + key + r'\\?"')
    return SOURCE.is_dir() and any(pattern.search(p.read_text(errors="replace"))
                                   for p in SOURCE.rglob("*.[ch]*") if p.is_file())


class RawClient(Client):
    """Keeps the text of every telemetry line as it came (after inflating)."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.raw: list[bytes] = []

    def _handle_line(self, line: bytes) -> None:
        if line.startswith(b'{"t":"tel"'):
            self.raw.append(line)
        super()._handle_line(line)


def test_the_plug_in_compresses_and_writes_compact_numbers(sim):
    if not plugin_knows("deflate") or not plugin_knows("compact"):
        pytest.skip("the plug-in of this checkout does not read \"deflate\" and \"compact\" "
                    "yet")
    sim.send("add test/compact/f float")
    sim.send("add test/compact/fa float[] 3")
    sim.send("set test/compact/f 0.1")
    sim.send("set test/compact/fa[1] 3.3")
    fields = ["test/compact/f", "test/compact/fa[1]", "sim/flightmodel/position/elevation"]
    got = {}
    for compact in (True, False):
        c = RawClient(root=sim.root, compact=compact, deflate=compact)
        with c:
            assert c.compressed is compact
            ack = c.configure(fields)
            assert [a.avail for a in ack.fields] == [True, True, True], ack
            wait_for(lambda: c.pump(0.05) or c.state.value(fields[1]) == pytest.approx(3.3),
                     10, "the values set")
            got[compact] = [c.state.value(n) for n in fields[:2]]
            keyframe = next(line for line in c.raw if b'"kf":1' in line)
            if compact:
                assert b'"0":0.1,' in keyframe and b'"1":3.3' in keyframe, keyframe
                assert c.wire_bytes < c.line_bytes
            else:
                assert b'"0":0.10000000149011612' in keyframe, keyframe
    assert got[True] == [0.1, 3.3]
    assert [float32(v) for v in got[True]] == [float32(v) for v in got[False]]
    # The command asks for both over loopback too when told to, and records what came.
    for args, want in ((["--deflate"], ["0.1", "3.3"]),
                       (["--no-compact"], ["0.10000000149011612", "3.299999952316284"])):
        r = subprocess.run([sys.executable, "-m", "corvane", "record", "--root", str(sim.root),
                            "--seconds", "1.5", "--out", "-", *args, *fields[:2]],
                           capture_output=True, text=True, timeout=30, env=cli_env())
        assert r.returncode == 0, r.stderr
        rows = list(csv.reader(io.StringIO(r.stdout)))
        assert len(rows) >= 2 and rows[-1][3:5] == want, (args, rows[-3:])
