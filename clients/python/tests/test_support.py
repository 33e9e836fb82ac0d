"""The suite's own promise: a program or package it needs and does not find fails the test
with the Debian package to install, instead of a skip that nobody reads."""

from __future__ import annotations

import sys

import pytest

import conftest


@pytest.mark.parametrize("name, package", sorted(conftest.PROGRAM_PACKAGES.items()))
def test_a_missing_program_fails_naming_its_package(name, package, tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    monkeypatch.setattr(conftest, "SYSTEM_DIRS", [str(tmp_path)])
    with pytest.raises(pytest.fail.Exception,
                       match=f"^{name} not found: install {package} \\(scripts/install-deps.sh\\)$"):
        conftest.need_program(name)


@pytest.mark.parametrize("name, package", sorted(conftest.MODULE_PACKAGES.items()))
def test_a_missing_python_package_fails_naming_its_package(name, package, monkeypatch):
    monkeypatch.setitem(sys.modules, name, None)  # import raises ImportError
    with pytest.raises(pytest.fail.Exception, match=f"Python module {name} not found .*"
                                                    f"install {package} "):
        conftest.need_module(name)


def test_an_unset_or_missing_simulator_fails_saying_how_to_build_it(tmp_path, monkeypatch):
    monkeypatch.delenv("CORVANE_SIM", raising=False)
    with pytest.raises(pytest.fail.Exception, match="CORVANE_SIM is not set.*cmake --preset"):
        conftest.sim_exe()
    monkeypatch.setenv("CORVANE_SIM", str(tmp_path / "corvane-sim"))
    with pytest.raises(pytest.fail.Exception, match="corvane-sim not found.*cmake --preset"):
        conftest.sim_exe()
