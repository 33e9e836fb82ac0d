"""The library's defaults and packaging, and what it refuses before sending; no simulator."""

import subprocess
import sys
from pathlib import Path

import tomllib

import pytest

import corvane
from corvane import (DEFAULT_PORT, Client, ConnectionLost, FieldError, decode_line)

PYTHON_DIR = Path(__file__).resolve().parents[1]


def test_client_without_arguments_uses_the_commands_defaults(monkeypatch):
    monkeypatch.delenv("CORVANE_ROOT", raising=False)
    c = Client()
    assert (c.host, c.port, c.root) == ("127.0.0.1", 49100, None) and DEFAULT_PORT == 49100
    monkeypatch.setenv("CORVANE_ROOT", "/opt/X-Plane 12")
    c = Client()
    assert c.port is None and str(c.root) == "/opt/X-Plane 12"
    assert Client(port=49105).port == 49105


def test_type_information_is_shipped():
    assert (Path(corvane.__file__).parent / "py.typed").is_file()
    project = tomllib.loads((PYTHON_DIR / "pyproject.toml").read_text())
    assert "py.typed" in project["tool"]["setuptools"]["package-data"]["corvane"]


def test_sizes_told_by_the_plug_in_are_decoded():
    ack = decode_line('{"t":"cfgack","fields":[{"id":0,"type":8,"avail":1,"n":8},'
                      '{"id":1,"type":2,"avail":1}]}')
    assert [f.size for f in ack.fields] == [8, None]


@pytest.mark.parametrize("fields, message", [
    (["sim/n1[8]"], "has 8 elements"),
    (["sim/n1[0:9]"], "element 8 is past its end"),
    (["sim/one[1]"], "has 1 element "),
    (["sim/n1[-1]"], "is negative"),
    (["sim/n1[x]"], "is not a number"),
])
def test_bad_indices_are_refused_before_anything_is_sent(fields, message):
    c = Client(port=1)  # never connected: anything that reached the socket would raise
    c.array_sizes.update({"sim/n1": 8, "sim/one": 1})
    with pytest.raises(FieldError, match=message):
        c.configure(fields)
    with pytest.raises(ConnectionLost):  # in range: it would be sent
        c.configure(["sim/n1[0:8]", "sim/one[0]", "sim/other[40]"])


@pytest.mark.parametrize("command", ["tail", "record", "discover", "profile", "ident", None])
def test_each_commands_help_shows_the_field_syntax(command):
    args = [sys.executable, "-m", "corvane"] + ([command] if command else []) + ["--help"]
    r = subprocess.run(args, capture_output=True, text=True, cwd=PYTHON_DIR, timeout=30)
    assert r.returncode == 0, r.stderr
    assert "NAME[@frame][:hz=H][:eps=E][:peak=max|min|abs][:type=T]" in r.stdout
    assert "NAME[A:B] reads elements A to B-1" in r.stdout and "at most 20" in r.stdout
    assert "@frame      read it on every simulator frame" in r.stdout
