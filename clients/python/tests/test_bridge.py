"""corvane bridge between the real plug-in in corvane-sim and a real mosquitto broker."""

from __future__ import annotations

import json
import os
import ssl
import subprocess
import threading
import time

import pytest

from conftest import need_program, wait_for
from fake_plugin import fake_plugins  # noqa: F401
# The broker, process and subscriber fixtures:
from mqtt_support import (CorvaneProcess, Subscriber, broker, make_broker,  # noqa: F401
                          processes, subscribers)

ELEVATION = "sim/flightmodel/position/elevation"
N1_0 = "sim/flightmodel2/engines/N1_percent[0]"
ENGINES = "sim/aircraft/engine/acf_num_engines"
MISSING = "sim/no/such/dataref"
ICAO = "sim/aircraft/view/acf_ICAO"
FLAPS = "sim/flight_controls/flaps_down"

T_ELEVATION = "corvane/sim/flightmodel/position/elevation"
T_N1_0 = "corvane/sim/flightmodel2/engines/N1_percent/0"
T_N1_0_PEAK = "corvane/peak/sim/flightmodel2/engines/N1_percent/0"
T_ENGINES = "corvane/sim/aircraft/engine/acf_num_engines"
T_MISSING = "corvane/sim/no/such/dataref"
VALUE_TOPICS = (T_ELEVATION, T_N1_0, T_N1_0_PEAK, T_ENGINES)


def start_bridge(processes, tmp_path, sim, broker_url, *args, name="bridge", **env):
    p = CorvaneProcess(tmp_path, ["bridge", "--root", sim.root, "--broker", broker_url, *args],
                       name=name, **env).start()
    processes.append(p)
    return p


def standard_bridge(processes, tmp_path, sim, broker, *extra, name="bridge"):
    return start_bridge(processes, tmp_path, sim, broker.url, f"{ELEVATION}:hz=10",
                        f"{N1_0}:hz=5:peak=max", f"{ENGINES}:type=int", MISSING, f"{ICAO}:type=data",
                        "--command", FLAPS, *extra, name=name)


def subscribe(subscribers, broker, topic="corvane/#", **kw):
    s = Subscriber(broker.port, topic, **kw)
    subscribers.append(s)
    return s


def retained_snapshot(sub: Subscriber) -> dict[str, bytes]:
    """What the broker handed over at subscription: the retained messages."""
    return {topic: payload for _, topic, payload, retained in sub.all() if retained}


def has_all(topics):
    """Every topic in the retained snapshot a new subscription got."""
    return lambda sub: set(topics) <= set(retained_snapshot(sub))


def seen_all(topics):
    return lambda sub: set(topics) <= {m[1] for m in sub.all() if m[2]}


def test_values_peaks_events_and_identity_reach_subscribers(sim, broker, processes,
                                                           subscribers, tmp_path):
    # A value left at the broker by an earlier run for a dataref this simulator lacks must
    # not stay there as if it were current.
    stale = subscribe(subscribers, broker, "unused/#")
    stale.client.publish(T_MISSING, b"123", qos=1, retain=True).wait_for_publish()

    live = subscribe(subscribers, broker)
    bridge = standard_bridge(processes, tmp_path, sim, broker, "--tel")
    live.wait(lambda s: {T_ELEVATION, T_N1_0, T_N1_0_PEAK, T_ENGINES, "corvane/ident",
                         "corvane/tel"} <= {m[1] for m in s.all()}, 15,
              "values, peak, identity and frames from the bridge\n" + bridge.log())
    wait_for(lambda: len(live.on(T_ELEVATION)) >= 5, 10, "several elevation values")

    # Plain numbers as text, what a panel reads with atof.
    elevations = [float(p) for p in live.on(T_ELEVATION)]
    assert all(1400 < e < 1600 for e in elevations) and len(set(elevations)) > 1
    assert live.on(T_ENGINES)[-1] == b"2"
    assert live.on("corvane/" + ICAO)[-1] == b"C172"  # a text dataref: its text
    n1 = float(live.on(T_N1_0)[-1])
    assert 70 < n1 < 100 and float(live.on(T_N1_0_PEAK)[-1]) >= min(
        float(p) for p in live.on(T_N1_0))
    ident = json.loads(live.on("corvane/ident")[-1])
    assert ident["icao"] == "C172" and ident["epoch"] == 1
    frame = json.loads(live.on("corvane/tel")[0])
    assert frame["kf"] == 1 and set(frame["values"]) == {ELEVATION, N1_0, ENGINES, ICAO}
    assert frame["values"][ICAO] == "C172"
    # The plug-in's stamps, the simulator's time and the pass, going up from frame to frame.
    stamps = [(f["st"], f["pass"]) for f in map(json.loads, live.on("corvane/tel"))
              if "pass" in f]
    assert len(stamps) > 1 and stamps == sorted(stamps)
    assert live.latest()["corvane/status"] == b"online"

    # Events, not retained.
    sim.send("crash")
    sim.send(f"command {FLAPS} 0.1")
    crash = live.wait_payload("corvane/event/crashed", lambda p: True)
    cmd = live.wait_payload("corvane/event/command", lambda p: json.loads(p)["s"] == FLAPS)
    assert json.loads(crash[2])["kind"] == "crashed" and not crash[3] and not cmd[3]

    # A subscriber that comes later gets every current value at once, from the broker.
    late = subscribe(subscribers, broker, name="late")
    late.wait(has_all(VALUE_TOPICS + ("corvane/ident", "corvane/status")), 3,
              "the retained snapshot")
    snap = retained_snapshot(late)
    assert 1400 < float(snap[T_ELEVATION]) < 1600 and snap[T_ENGINES] == b"2"
    assert snap["corvane/status"] == b"online"
    # Events and frames are not retained; the missing dataref's topic was cleared.
    assert not any(t.startswith("corvane/event/") or t == "corvane/tel" for t in snap)
    assert T_MISSING not in snap and live.on(T_MISSING)[-1] == b""
    assert "no dataref sim/no/such/dataref" in bridge.log()


def test_status_follows_the_simulator_the_bridge_and_the_broker(sim, broker, processes,
                                                               subscribers, tmp_path):
    bridge = standard_bridge(processes, tmp_path, sim, broker)
    sub = subscribe(subscribers, broker)
    sub.wait_payload("corvane/status", lambda p: p == b"online", 15)
    sub.wait(seen_all(VALUE_TOPICS), 10, "the first values")

    # The simulator dies: the bridge says offline and waits for it.
    n = len(sub.all())
    sim.kill()
    sub.wait_payload("corvane/status", lambda p: p == b"offline", 10, after=n)
    # It comes back: online, and a fresh snapshot of every value.
    n = len(sub.all())
    sim.start()
    sub.wait_payload("corvane/status", lambda p: p == b"online", 20, after=n)
    for topic in VALUE_TOPICS:
        sub.wait_payload(topic, lambda p: p != b"", 10, after=n)

    # The bridge dies without a word: the broker publishes its last will.
    n = len(sub.all())
    bridge.kill()
    sub.wait_payload("corvane/status", lambda p: p == b"offline", 10, after=n)

    # A new bridge; then the broker restarts, forgetting every retained message. The bridge
    # republishes its snapshot, so a new subscriber misses nothing but the changes that
    # happened while the broker was away.
    bridge = standard_bridge(processes, tmp_path, sim, broker, name="bridge2")
    n = len(sub.all())
    sub.wait_payload("corvane/status", lambda p: p == b"online", 15, after=n)
    sub.close()
    broker.stop()
    # The broker stays away until the bridge has noticed, while values keep changing.
    wait_for(lambda: "lost the broker" in bridge.log(), 15, "the bridge to notice")
    broker.start()
    # Whether it subscribes before or after the bridge is back, it gets everything.
    after = subscribe(subscribers, broker, name="after")
    after.wait(seen_all(VALUE_TOPICS + ("corvane/ident", "corvane/status")), 15,
               "the snapshot republished after the broker restart")
    wait_for(lambda: bridge.log().count("connected to the broker") == 2, 5, "the reconnection")
    snap = after.latest()
    assert snap["corvane/status"] == b"online" and json.loads(snap["corvane/ident"])["icao"] == "C172"
    assert 1400 < float(snap[T_ELEVATION]) < 1600

    # A clean stop says offline itself.
    n = len(after.all())
    assert bridge.stop() == 0
    after.wait_payload("corvane/status", lambda p: p == b"offline", 5, after=n)


def test_start_order_does_not_matter(processes, subscribers, tmp_path):
    """A bridge started before the simulator and before its broker waits for both."""
    from conftest import Sim, sim_exe
    from mqtt_support import Broker
    late_broker = Broker(tmp_path / "late-broker")
    sim = Sim(sim_exe(), tmp_path / "late-xp", [])
    bridge = start_bridge(processes, tmp_path, sim, late_broker.url, f"{ELEVATION}:hz=10")
    try:
        wait_for(lambda: "waiting for the simulator" in bridge.log(), 15,
                 "the bridge to wait for the simulator")
        sim.start()
        late_broker.start()
        sub = subscribe(subscribers, late_broker)
        sub.wait_payload(T_ELEVATION, lambda p: 1400 < float(p or 0) < 1600, 20)
        sub.wait_payload("corvane/status", lambda p: p == b"online", 5)
        assert bridge.proc.poll() is None
    finally:
        bridge.stop()
        late_broker.stop()
        sim.stop()


def test_config_file_credentials_and_tls(sim, make_broker, processes, subscribers, tmp_path):
    """TLS with a CA of the test's own and a password: from the config file, from the
    environment and from the URL. The password is never printed."""
    pki = tmp_path / "pki"
    pki.mkdir()
    openssl_exe = need_program("openssl")
    passwd_exe = need_program("mosquitto_passwd")

    def openssl(*args):
        subprocess.run([openssl_exe, *args], cwd=pki, check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
            "/CN=corvane test CA", "-keyout", "ca.key", "-out", "ca.pem")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", "server.key", "-out", "server.csr")
    (pki / "san.ext").write_text("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "san.ext", "-out", "server.pem")
    secret = "s3cr3t-Pa55word"
    passwd = pki / "passwd"
    passwd.write_text(f"panel:{secret}\n")
    subprocess.run([passwd_exe, "-U", str(passwd)], check=True, capture_output=True)
    broker = make_broker(f"allow_anonymous false\npassword_file {passwd}\n"
                         f"cafile {pki / 'ca.pem'}\ncertfile {pki / 'server.pem'}\n"
                         f"keyfile {pki / 'server.key'}\n")
    tls = {"ca_certs": str(pki / "ca.pem"), "tls_version": ssl.PROTOCOL_TLS_CLIENT}
    sub = subscribe(subscribers, broker, "cab/#", tls=tls, auth=("panel", secret))

    conf = tmp_path / "bridge.toml"
    conf.write_text(f'topic_prefix = "cab"\n'
                    f'fields = ["{ELEVATION}:hz=5", {{ name = "{N1_0}", hz = 5, peak = "max" }}]\n'
                    f'[broker]\nurl = "mqtts://127.0.0.1:{broker.port}"\n'
                    f'username = "panel"\npassword = "{secret}"\nca_file = "{pki / "ca.pem"}"\n')
    conf.chmod(0o600)
    url = f"mqtts://127.0.0.1:{broker.port}"
    runs = [
        (["--config", conf], {}),
        ([f"{ELEVATION}:hz=5", "--topic-prefix", "cab", "--broker", url, "--cafile",
          pki / "ca.pem"], {"CORVANE_MQTT_USERNAME": "panel", "CORVANE_MQTT_PASSWORD": secret}),
        ([f"{ELEVATION}:hz=5", "--topic-prefix", "cab", "--broker",
          f"mqtts://panel:{secret}@127.0.0.1:{broker.port}", "--cafile", pki / "ca.pem"], {}),
    ]
    for i, (args, env) in enumerate(runs):
        p = CorvaneProcess(tmp_path, ["bridge", "--root", sim.root, *args], name=f"tls{i}",
                           **env).start()
        processes.append(p)
        n = len(sub.all())
        sub.wait_payload("cab/sim/flightmodel/position/elevation",
                         lambda v: 1400 < float(v or 0) < 1600, 15, after=n)
        assert p.stop() == 0
        log = p.log()
        assert secret not in log and "connected to the broker mqtts://panel:***@" in log, log
    assert sub.on("cab/peak/sim/flightmodel2/engines/N1_percent/0")

    # The web page reads the same broker over TLS, the password from the environment.
    from mqtt_support import free_port
    import urllib.request
    bridge = CorvaneProcess(tmp_path, ["bridge", "--root", sim.root, "--config", conf],
                            name="tls-bridge").start()
    processes.append(bridge)
    web_port = free_port()
    web = CorvaneProcess(tmp_path, ["web", "--listen", f"127.0.0.1:{web_port}", "--mqtt", url,
                                    "--topic-prefix", "cab", "--cafile", pki / "ca.pem",
                                    ELEVATION], name="tls-web",
                         CORVANE_MQTT_USERNAME="panel", CORVANE_MQTT_PASSWORD=secret).start()
    processes.append(web)

    def web_value():
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{web_port}/state", timeout=2) as r:
                return json.load(r)["values"].get(ELEVATION)
        except OSError:
            return None

    wait_for(web_value, 20, "the value on the web page, over TLS\n" + web.log())
    assert web.stop() == 0 and secret not in web.log()
    bridge.stop()

    # A wrong password is refused by the broker and said so, still without the secret.
    bad = CorvaneProcess(tmp_path, ["bridge", "--root", sim.root, "--config", conf, "--broker",
                                    f"mqtts://panel:wrong-{secret}@127.0.0.1:{broker.port}"],
                         name="badpass").start()
    processes.append(bad)
    wait_for(lambda: "refused the connection" in bad.log(), 15, "the refusal\n" + bad.log())
    bad.stop()
    assert secret not in bad.log()


def test_usage_errors(tmp_path):
    cases = [
        (["bridge", "x"], "give the broker"),
        (["bridge", "--broker", "http://h", "x"], "use mqtt://"),
        (["bridge", "--broker", "mqtt://u:hunter2@h/path", "x"], "mqtt://u:***@h/path"),
        (["bridge", "--broker", "mqtt://h"], "no fields"),
        (["bridge", "--broker", "mqtt://h", "a/b+c"], "+ and # cannot stand"),
        (["bridge", "--broker", "mqtt://h", "--topic-prefix", "a/#", "x"], "topic prefix"),
        (["bridge", "--config", tmp_path / "none.toml"], "cannot read"),
        (["bridge", "--broker", "mqtt://h", "x", "--command", 'a"b'], "cannot read"),
        (["bridge", "--broker", "mqtt://h", "sim/a[1]", "sim/a/1"], "would both publish"),
        (["tail", "x", "--command", "a\\b"], "cannot read"),
    ]
    (tmp_path / "bad.toml").write_text("fields = [\n")
    cases.append((["bridge", "--config", tmp_path / "bad.toml"], "not valid TOML"))
    for args, message in cases:
        r = subprocess.run([os.sys.executable, "-m", "corvane", *map(str, args)],
                           capture_output=True, text=True, timeout=30,
                           env=__import__("mqtt_support").cli_env())
        assert r.returncode == 2 and message in r.stderr, (args, r.stderr)
        assert "hunter2" not in r.stderr


BROKER = '[broker]\nurl = "mqtt://127.0.0.1:1"\n'


@pytest.mark.parametrize("text, message", [
    # A value of another kind is refused, naming the setting, never read loosely.
    (BROKER + 'insecure = "false"\n',
     '[broker] insecure must be true or false (without quotes), not "false"'),
    (BROKER + 'tls = "no"\n', '[broker] tls must be true or false (without quotes), not "no"'),
    ('tel = "yes"\n' + BROKER, 'tel must be true or false'),
    ('commands = [1, 2]\n' + BROKER, 'commands must be a list of texts in quotes'),
    ('commands = "sim/a"\n' + BROKER, 'commands must be a list of texts in quotes'),
    ('fields = ["sim/a"]\ncommands = ["sim/a\\"b"]\n' + BROKER, "which the plug-in cannot read"),
    (BROKER + '[simulator]\nport = "abc"\n',
     '[simulator] port must be a whole number from 1 to 65535 (without quotes), not "abc"'),
    (BROKER + '[simulator]\nport = true\n', '[simulator] port must be a whole number'),
    (BROKER + '[simulator]\ncompact = "no"\n', '[simulator] compact must be true or false'),
    (BROKER + '[simulator]\ndeflate = 1\n', '[simulator] deflate must be true or false'),
    (BROKER + '[simulator]\nstamps = 0\n', '[simulator] stamps must be true or false'),
    ('fields = [{ name = "sim/a", frame = 1 }]\n' + BROKER,
     '[fields: sim/a] frame must be true or false (without quotes), not 1'),
    (BROKER + '[simulator]\nhostname = "x"\n', "[simulator] unknown setting 'hostname'"),
    (BROKER + 'keepalive = 7.5\n', "[broker] keepalive must be a whole number from 5 to 3600"),
    (BROKER + 'password = 123456789\n', "[broker] password must be a text in quotes, not ..."),
    ('fields = [{ name = "sim/a", hz = "5" }]\n' + BROKER,
     '[fields: sim/a] hz must be a number (without quotes), not "5"'),
    ('fields = [{ hz = 5 }]\n' + BROKER, "a field table needs a name"),
    ("fields = [3]\n" + BROKER, "fields must be a list of fields"),
    # Two fields on one topic, or a field on the bridge's own.
    ('fields = ["sim/a[1]", "sim/a/1"]\n' + BROKER,
     "fields 'sim/a[1]' and 'sim/a/1' would both publish on corvane/sim/a/1"),
    ('fields = ["sim/a", "sim/a:hz=5"]\n' + BROKER, "field 'sim/a' is given twice"),
    ('fields = ["status"]\n' + BROKER,
     "field 'status' would publish on corvane/status, where the bridge publishes its status"),
    ('fields = ["ident"]\n' + BROKER, "would publish on corvane/ident"),
    ('fields = ["/tel/"]\n' + BROKER, "would publish on corvane/tel"),
    ('fields = ["peak/sim/a"]\n' + BROKER, "where the bridge publishes the peaks"),
    ('fields = ["event/crashed"]\n' + BROKER, "where the bridge publishes the events"),
    (b'fields = ["sim/caf\xe9"]\n' + BROKER.encode(), "is not UTF-8 text"),
])
def test_config_file_settings_are_checked_by_kind_and_topic(text, message, tmp_path):
    conf = tmp_path / "bridge.toml"
    if isinstance(text, bytes):
        conf.write_bytes(text)
    else:
        conf.write_text(text)
    conf.chmod(0o600)
    r = subprocess.run([os.sys.executable, "-m", "corvane", "bridge", "--config", conf],
                       capture_output=True, text=True, timeout=30,
                       env=__import__("mqtt_support").cli_env())
    assert r.returncode == 2 and message in r.stderr, r.stderr
    assert "internal error" not in r.stderr and "123456789" not in r.stderr


# ---------------------------------------------------------------------------------------
# The bridge's bookkeeping, with a publisher that records instead of publishing


class RecordingPublisher:
    def __init__(self):
        self.retained: list[tuple[str, bytes]] = []
        self.events: list[tuple[str, bytes]] = []

    def retain(self, topic, payload, qos=0):
        self.retained.append((topic, payload))

    def event(self, topic, payload):
        self.events.append((topic, payload))

    def frame(self, topic, payload):
        pass


def test_values_unavailable_after_an_aircraft_change_are_cleared():
    from corvane.bridge import Bridge, BridgeConfig, BrokerSettings
    from corvane import CfgAck, FieldAck, Field, Tel
    fields = [Field("sim/a"), Field("sim/b[2]", peak="max")]
    pub = RecordingPublisher()
    b = Bridge(BridgeConfig(BrokerSettings(), "p", fields, [], False, 0), pub, lambda s: None)
    b.on_message(CfgAck([FieldAck(0, 2, True, "sim/a"), FieldAck(1, 8, True, "sim/b[2]")]))
    b.on_message(Tel(True, 1, {0: 1.5, 1: 3.0}, {1: 4.0}))
    assert pub.retained == [("p/status", b"online"), ("p/sim/a", b"1.5"), ("p/sim/b/2", b"3"),
                            ("p/peak/sim/b/2", b"4")]
    pub.retained.clear()
    # The next aircraft lacks sim/b: its keyframe leaves it out.
    b.on_message(Tel(True, 2, {0: float("nan")}, {}))
    assert pub.retained == [("p/sim/b/2", b""), ("p/peak/sim/b/2", b""), ("p/sim/a", b"nan")]


@pytest.mark.parametrize("batching", [True, False], ids=["one-write", "publish-each"])
def test_messages_gathered_into_one_write_reach_subscribers_as_published_one_by_one(
        batching, broker, subscribers):
    """QoS 0 messages go to paho as one packet of PUBLISH packets: every subscriber gets the
    same topics, payloads, retain flags and order as from one publish() per message. Payload
    lengths cross the one-, two- and three-byte remaining lengths; an empty one clears."""
    from corvane.bridge import BrokerSettings, Publisher
    pub = Publisher(BrokerSettings(port=broker.port), "b/status", lambda text: None)
    if batching:
        assert pub.batching, "this paho takes no ready packet: every message is a publish()"
    pub.batching = batching
    live = subscribe(subscribers, broker, "b/#")
    pub.start()
    try:
        wait_for(lambda: pub.connected, 10, "the publisher's connection")
        pub.flush()  # the first connection's snapshot (empty)
        sent = [("b/a", b"1.5", True), ("b/long", b"x" * 300, True),
                ("b/longer", bytes(range(256)) * 80, True), ("b/\u00e9t\u00e9/n", b"-0.25", True),
                ("b/tel", b'{"kf":1}', False), ("b/event/crashed", b'{"kind":"crashed"}', None),
                ("b/a", b"2.5", True), ("b/gone", b"7", True), ("b/gone", b"", True)]
        for topic, payload, retain in sent:
            if retain is None:
                pub.event(topic, payload)
            elif retain:
                pub.retain(topic, payload)
            else:
                pub.frame(topic, payload)
        pub.flush()
        live.wait(lambda s: len(s.all()) >= len(sent), 10, "every message\n" + broker.log())
        assert [(t, p) for _, t, p, _ in live.all()] == [(t, p) for t, p, _ in sent]
        # A subscriber that comes later gets what is retained, with the retain flag.
        late = subscribe(subscribers, broker, "b/#", name="late")
        want = {"b/a": b"2.5", "b/long": b"x" * 300, "b/longer": bytes(range(256)) * 80,
                "b/\u00e9t\u00e9/n": b"-0.25"}
        # The last one it gets: the retained ones come with the subscription or before it.
        pub.retain("b/zz", b"end")
        pub.flush()
        want["b/zz"] = b"end"
        late.wait(lambda s: set(want) <= {m[1] for m in s.all()}, 10, "the retained messages")
        # Not the frame, the event or the cleared topic.
        assert {t: p for _, t, p, r in late.all()} == want and len(late.all()) == len(want)
        assert all(r for _, t, _, r in late.all() if t != "b/zz")
        assert pub.published == len(sent) + 1
        wait_for(lambda: pub.unsent == 0, 10, "paho to write every message")
    finally:
        pub.stop()


# ---------------------------------------------------------------------------------------
# 256 fields at 20 Hz: latency, messages per second, memory while the broker is away


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_s(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        parts = f.read().rsplit(")", 1)[1].split()
    return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


@pytest.mark.skipif(not os.path.isdir("/proc/self"), reason="reads the bridge's memory in /proc")
def test_256_fields_at_20_hz_latency_throughput_and_memory_while_the_broker_is_away(
        make_sim, make_broker, processes, subscribers, tmp_path, capsys):
    """Figures, printed: tick to subscriber latency, messages per second, and the bridge's
    resident memory through 30 s without a broker. Memory must stay flat: the bridge keeps
    the latest value per topic, not a queue."""
    refs = tmp_path / "DataRefs.txt"
    refs.write_text("2 1210 bridge load\n\ntest/bridge/wave\tfloat[255]\ty\tunits\tmoves\n")
    sim = make_sim("--datarefs", refs)
    broker = make_broker()
    clock_field = "sim/time/total_running_time_sec"
    names = [clock_field] + [f"test/bridge/wave[{i}]" for i in range(255)]
    conf = tmp_path / "load.toml"
    conf.write_text("fields = [\n" + "".join(f'  "{n}",\n' for n in names) + "]\n")

    # The stand-in's values move on their own only for a few datarefs; these 255 are moved
    # by control lines, twice per simulator tick so that every tick finds all of them changed.
    stop = threading.Event()

    def drive():
        k = 0
        while not stop.is_set():
            k += 1
            batch = "".join(f"set test/bridge/wave[{i}] {k + i / 1000:.3f}\n" for i in range(255))
            try:
                sim.proc.stdin.write(batch)
                sim.proc.stdin.flush()
            except (OSError, ValueError):
                return
            stop.wait(0.025)

    driver = threading.Thread(target=drive, daemon=True)
    driver.start()
    try:
        sub = subscribe(subscribers, broker)
        bridge = start_bridge(processes, tmp_path, sim, broker.url, "--config", conf)
        clock_topic = "corvane/" + clock_field
        sub.wait(lambda s: len({m[1] for m in s.all()}) >= 257, 30,
                 "every topic of the 256 fields")
        time.sleep(2)  # past the start: steady state
        n0, t0, c0 = len(sub.all()), time.monotonic(), cpu_s(bridge.proc.pid)
        time.sleep(10)
        window = sub.all()[n0:]
        seconds = time.monotonic() - t0
        bridge_cpu = cpu_s(bridge.proc.pid) - c0
        rate = len(window) / seconds
        # Each tick's value of the simulator's clock is the tick's own time; received minus
        # it is the latency plus a constant (the simulator's start), which the fastest
        # delivery of the run stands for.
        offsets = [r - float(p) for r, topic, p, _ in window if topic == clock_topic]
        base = min(offsets)
        lat_ms = [(o - base) * 1000 for o in offsets]

        wave0 = "corvane/test/bridge/wave/0"
        before_down = float(sub.on(wave0)[-1])
        # The broker goes away for 30 s; the stream does not.
        sub.close()
        subscribers.remove(sub)
        rss = [rss_kib(bridge.proc.pid)]
        broker.stop()
        down = time.monotonic()
        while time.monotonic() - down < 30:
            time.sleep(1)
            rss.append(rss_kib(bridge.proc.pid))
        broker.start()
        after = subscribe(subscribers, broker, name="after")
        after.wait(lambda s: len({m[1] for m in s.all()}) >= 257, 30,
                   "every topic after the broker came back")
        rss.append(rss_kib(bridge.proc.pid))
        # What came back is the latest, not what stood before the broker went away.
        assert float(after.latest()[wave0]) > before_down + 100
    finally:
        stop.set()
        driver.join()

    with capsys.disabled():
        print(f"\n  bridge, 256 fields at 20 Hz: {rate:.0f} messages/s to the subscriber "
              f"(ideal 5120), bridge CPU {100 * bridge_cpu / seconds:.0f}% of one core")
        print(f"  tick to MQTT subscriber latency over {len(lat_ms)} ticks: "
              f"p50 {percentile(lat_ms, 0.5):.1f} ms, p99 {percentile(lat_ms, 0.99):.1f} ms, "
              f"max {max(lat_ms):.1f} ms (above the fastest delivery)")
        print(f"  bridge resident memory, broker down 30 s: before {rss[0] / 1024:.1f} MiB, "
              f"during max {max(rss[1:-1]) / 1024:.1f} MiB, after {rss[-1] / 1024:.1f} MiB "
              f"(samples each second: {' '.join(f'{r / 1024:.1f}' for r in rss)})")
    assert rate > 1000, bridge.log()
    # A queue of 30 s of this stream would be some 150000 messages, tens of MiB.
    assert max(rss) - rss[0] < 8 * 1024, rss


@pytest.mark.parametrize("setting, compact, payload", [
    ("", True, b"0.1"), ("compact = true\n", True, b"0.1"),
    ("compact = false\n", False, b"0.10000000149011612")])
def test_the_config_file_chooses_compact_numbers(setting, compact, payload, fake_plugins,
                                                 broker, processes, subscribers, tmp_path):
    plugin = fake_plugins(float_values=[0.1])
    conf = tmp_path / "bridge.toml"
    conf.write_text(f'fields = ["sim/f"]\n[broker]\nurl = "{broker.url}"\n'
                    f'[simulator]\nhost = "127.0.0.1"\nport = {plugin.port}\n{setting}')
    sub = subscribe(subscribers, broker)
    p = CorvaneProcess(tmp_path, ["bridge", "--config", conf]).start()
    processes.append(p)
    sub.wait_payload("corvane/sim/f", lambda v: v == payload, 15)
    assert (b'"compact":1' in plugin.configs[-1]) is compact
