"""corvane web in a real headless Chromium: live values, the chart, events and the aircraft,
read from the plug-in directly and through a real broker fed by corvane bridge."""

from __future__ import annotations

import json
import os
import re
import urllib.request
from pathlib import Path

import pytest

from conftest import need_module, need_program, wait_for
from mqtt_support import (CorvaneProcess, broker, free_port, make_broker,  # noqa: F401
                          processes)

ELEVATION = "sim/flightmodel/position/elevation"
N1_0 = "sim/flightmodel2/engines/N1_percent[0]"
ENGINES = "sim/aircraft/engine/acf_num_engines"
MISSING = "sim/no/such/dataref"
ICAO = "sim/aircraft/view/acf_ICAO"
FIELDS = [f"{ELEVATION}:hz=10", f"{N1_0}:hz=10:peak=max", f"{ENGINES}:type=int", MISSING,
          f"{ICAO}:type=data"]
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                  "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--window-size=1280,900"]


def artifacts_dir() -> Path:
    """Screenshots go beside the build the tests run (the build folder), else to /tmp."""
    base = os.environ.get("CORVANE_ARTIFACTS")
    if not base:
        sim = os.environ.get("CORVANE_SIM")
        base = str(Path(sim).resolve().parent / "test-artifacts") if sim else "/tmp"
    path = Path(base)
    path.mkdir(parents=True, exist_ok=True)
    return path


@pytest.fixture
def browser(tmp_path):
    webdriver = need_module("selenium.webdriver")
    from selenium.webdriver.chrome.service import Service
    chromium = need_program("chromium")
    driver_exe = need_program("chromedriver")
    # The page's chart library is the system's, served by corvane web itself.
    from corvane.web import find_chart_js
    if find_chart_js() is None:
        pytest.fail("Chart.js not found: install libjs-chart.js (scripts/install-deps.sh)",
                    pytrace=False)
    opts = webdriver.ChromeOptions()
    opts.binary_location = chromium
    for flag in CHROMIUM_FLAGS:
        opts.add_argument(flag)
    profile = tmp_path / "chromium-profile"
    profile.mkdir()
    opts.add_argument(f"--user-data-dir={profile}")
    service = Service(executable_path=driver_exe, log_path=str(tmp_path / "chromedriver.log"))
    driver = webdriver.Chrome(service=service, options=opts)
    driver.set_page_load_timeout(30)
    yield driver
    driver.quit()


def start_web(processes, tmp_path, *args, name="web"):
    port = free_port()
    p = CorvaneProcess(tmp_path, ["web", "--listen", f"127.0.0.1:{port}", *args],
                       name=name).start()
    processes.append(p)
    wait_for(lambda: f"serving http://127.0.0.1:{port}/" in p.log() or p.proc.poll() is not None,
             20, "the web server")
    assert p.proc.poll() is None, p.log()
    return p, f"http://127.0.0.1:{port}/"


def cell(driver, name, column):
    """The text of a table cell: column 1 value, 2 peak, 3 age."""
    rows = driver.execute_script(
        "return Array.from(document.querySelectorAll('#values tbody tr'))"
        ".map(tr => [tr.dataset.name, Array.from(tr.children).map(td => td.textContent)])")
    for row_name, cells in rows:
        if row_name == name:
            return cells[column]
    return None


def number_in(driver, name, column=1):
    text = cell(driver, name, column)
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


def chart_points(driver) -> list[int]:
    return driver.execute_script(
        "return window.corvaneChart ? window.corvaneChart.data.datasets.map(d => d.data.length)"
        " : []") or []


def event_kinds(driver) -> list[str]:
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#events li')).map(li => li.dataset.kind)")


def event_texts(driver) -> str:
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#events li')).map(li => li.textContent)"
        ".join('\\n')")


def check_live_page(driver, url, sim, shot: str, missing_row: bool = True):
    driver.get(url)
    wait_for(lambda: number_in(driver, ELEVATION) is not None, 20, "a value on the page")
    first = number_in(driver, ELEVATION)
    assert 1400 < first < 1600
    # The stand-in keeps flying: the value on the page changes without a reload.
    wait_for(lambda: number_in(driver, ELEVATION) not in (None, first), 10, "a new value")
    assert cell(driver, ENGINES, 1) == "2"
    wait_for(lambda: cell(driver, ICAO, 1) == "C172", 5, "a text dataref's text")
    wait_for(lambda: number_in(driver, N1_0, 2) is not None, 10, "the N1 peak")
    if missing_row:
        assert cell(driver, MISSING, 1) == "not available"
    wait_for(lambda: driver.find_element("id", "icao").text == "C172", 10, "the aircraft")
    wait_for(lambda: chart_points(driver)[:2] and min(chart_points(driver)[:2]) >= 10, 15,
             "points on the chart")
    sim.send("crash")
    wait_for(lambda: "crashed" in event_kinds(driver), 10, "the crash in the events")
    # An aircraft event names its aircraft: 0 the user's, above 0 AI traffic.
    sim.send("unload 3")
    wait_for(lambda: "unloaded (aircraft 3)" in event_texts(driver), 10,
             "the unloaded event with its aircraft\n" + "\n".join(event_texts(driver)))
    path = artifacts_dir() / shot
    assert driver.save_screenshot(str(path))
    assert path.stat().st_size > 20_000
    print(f"screenshot: {path}")


def test_page_shows_live_values_chart_events_and_aircraft(sim, browser, processes, tmp_path):
    web, url = start_web(processes, tmp_path, "--root", sim.root, *FIELDS,
                         "--chart", ELEVATION, "--chart", N1_0)
    # The chart library is the system's, served by the page's own server.
    with urllib.request.urlopen(url + "javascript/chart.js/chart.min.js", timeout=10) as r:
        assert b"Chart.js v" in r.read(300)
    with urllib.request.urlopen(url + "state", timeout=10) as r:
        state = json.load(r)
    assert state["names"] == [ELEVATION, N1_0, ENGINES, MISSING, ICAO]
    assert state["chart"] == [ELEVATION, N1_0]
    check_live_page(browser, url, sim, "corvane-web.png")
    # Nothing on the page came from elsewhere than this server.
    origins = browser.execute_script(
        "return performance.getEntriesByType('resource').map(e => e.name)")
    assert origins and all(o.startswith(url) for o in origins), origins
    assert web.stop() == 0


def test_page_through_the_broker_beside_other_consumers(sim, broker, browser, processes,
                                                       tmp_path):
    bridge = CorvaneProcess(tmp_path, ["bridge", "--root", sim.root, "--broker", broker.url,
                                       *FIELDS], name="bridge").start()
    processes.append(bridge)
    web, url = start_web(processes, tmp_path, "--mqtt", broker.url, *FIELDS[:3], FIELDS[4],
                         "--chart", ELEVATION, "--chart", N1_0)
    check_live_page(browser, url, sim, "corvane-web-mqtt.png", missing_row=False)
    status = browser.find_element("id", "status").text
    assert re.match(r"bridge online", status), status


def test_web_usage_errors(tmp_path):
    import subprocess
    import sys
    from mqtt_support import cli_env
    cases = [(["web"], "give the FIELDs"),
             (["web", "--listen", "nowhere", "x"], "give HOST:PORT"),
             (["web", "--chart", "y", "x"], "--chart y: not one of the FIELDs"),
             (["web", "--mqtt", "mqtt://u:hunter2@h:1/x"], "mqtt://u:***@h:1/x")]
    for args, message in cases:
        r = subprocess.run([sys.executable, "-m", "corvane", *args], capture_output=True,
                           text=True, timeout=30, env=cli_env())
        assert r.returncode == 2 and message in r.stderr, (args, r.stderr)
        assert "hunter2" not in r.stderr
