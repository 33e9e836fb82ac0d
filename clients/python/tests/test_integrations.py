"""docs/integrations.md against a real broker: every topic its examples name is published by
the bridge run with the fields the page uses, in the form the examples read."""

from __future__ import annotations

import json
import re
import subprocess
from pathlib import Path

import pytest

from conftest import need_program, wait_for
from mqtt_support import (CorvaneProcess, Subscriber, broker, make_broker,  # noqa: F401
                          processes, subscribers)

DOC = Path(__file__).resolve().parents[3] / "docs" / "integrations.md"
FIELDS = ["sim/flightmodel/position/elevation:hz=5:eps=0.5",
          "sim/flightmodel/position/indicated_airspeed:hz=10:eps=0.1",
          "sim/flightmodel2/engines/N1_percent[0]:hz=5:eps=0.1:peak=max"]
FLAPS = "sim/flight_controls/flaps_down"


def doc_text() -> str:
    if not DOC.is_file():
        pytest.skip(f"{DOC} is not in this tree")
    return DOC.read_text()


def named_topics(text: str) -> set[str]:
    """Concrete topics the page names (filters with wildcards and the per-simulator prefixes
    of the last section are not topics the bridge publishes)."""
    found = {t.rstrip(".,:;") for t in re.findall(r"corvane/[^\s\"'`),]*", text)}
    return {t for t in found if not re.search(r"[#+]", t) and not re.match(r"corvane/sim\d", t)
            and t.count("/") >= 1 and not t.endswith((".conf", "/"))}


def test_the_examples_topics_carry_what_the_examples_read(sim, broker, processes, subscribers,
                                                          tmp_path):
    text = doc_text()
    # The bridge command of the page, with frames on for the topic table's last row.
    assert all(f in text for f in FIELDS) and FLAPS in text
    bridge = CorvaneProcess(tmp_path, ["bridge", "--root", sim.root, "--broker", broker.url,
                                       "--command", FLAPS, "--tel", *FIELDS]).start()
    processes.append(bridge)
    sub = Subscriber(broker.port, "corvane/#")
    subscribers.append(sub)
    topics = named_topics(text)
    events = {t for t in topics if t.startswith("corvane/event/")}
    assert events == {"corvane/event/crashed", "corvane/event/command"}
    wait_for(lambda: (topics - events) <= {m[1] for m in sub.all()}, 20,
             "every topic the page names\n" + bridge.log())
    sim.send("crash")
    sim.send(f"command {FLAPS} 0.1")
    wait_for(lambda: events <= {m[1] for m in sub.all()}, 10, "the events the page names")

    latest = sub.latest()
    for topic in topics:
        payload = latest[topic].decode()
        if topic in ("corvane/ident", "corvane/tel") or topic in events:
            body = json.loads(payload)  # the JSON the Home Assistant template reads
            if topic == "corvane/ident":
                assert body["icao"] == "C172"
            elif topic in events:
                assert body["kind"] == topic.rsplit("/", 1)[1] and "epoch" in body
        elif topic == "corvane/status":
            assert payload == "online"
        else:
            float(payload)  # what atof, Number() and Telegraf's value parser read

    # Node-RED: the flow is valid JSON and listens on a published topic.
    flow = json.loads(re.search(r"```json\n(.*?)```", text, re.S).group(1))
    inputs = [n for n in flow if n["type"] == "mqtt in"]
    assert inputs and all(n["topic"] in latest for n in inputs)

    # Telegraf: every value under corvane/sim/ matches one of the topic parsers.
    patterns = re.findall(r'topic = "(corvane/sim/[+/]+)"', text)
    assert patterns
    for topic in (t for t in latest if t.startswith("corvane/sim/")):
        levels = topic.split("/")
        assert any(len(p.split("/")) == len(levels) for p in patterns), topic

    # mosquitto_sub as the page runs it: the retained value arrives at once.
    cmd = re.search(r"^mosquitto_sub -h localhost -t (corvane/\S+)$", text, re.M).group(1)
    r = subprocess.run([need_program("mosquitto_sub"), "-h", "127.0.0.1", "-p", str(broker.port), "-t", cmd,
                        "-C", "1", "-W", "5"], capture_output=True, text=True, timeout=20)
    assert r.returncode == 0 and float(r.stdout), r.stderr
