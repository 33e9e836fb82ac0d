"""corvane bridge: hand the plug-in's stream to an MQTT broker, for every other consumer.

The plug-in serves one client at a time; the bridge is that client and publishes what it
reads to a broker, where any number of consumers (panels, dashboards, loggers, other
machines) subscribe. Topics, under a prefix (default "corvane"):

    <prefix>/<dataref>[/<element>]        the field's value as plain text, retained
    <prefix>/peak/<dataref>[/<element>]   its peak, retained
    <prefix>/event/<kind>                 each event as JSON, QoS 1, not retained
    <prefix>/ident                        the aircraft identity as JSON, retained
    <prefix>/status                       "online" / "offline", retained, QoS 1; the broker
                                          publishes "offline" as the bridge's last will
    <prefix>/tel                          with --tel: one JSON message per telemetry line

Retained values are the broker's keyframe: a consumer that subscribes late gets every
current value at once. A value that is no longer available (after an aircraft change, or
a dataref the simulator does not have) is cleared with an empty retained message; a
dataref that another plug-in creates later is published from the keyframe that follows
the plug-in's fresh cfgack on.

While the broker is away nothing piles up: the bridge keeps only the latest payload per
topic (and the last few events) and republishes that snapshot once it is back. The same
holds when the broker is reachable but slower than the stream: values not yet written are
replaced by newer ones instead of queueing.

paho-mqtt (Debian's python3-paho-mqtt) is imported only here, so the rest of the client
stays standard library only.
"""

from __future__ import annotations

import json
import math
import os
import signal
import stat
import struct
import sys
import threading
import time
import tomllib
from collections import deque
from dataclasses import dataclass, field
from urllib.parse import unquote, urlsplit

from .cli import BadLineLog, UsageError, check_commands, make_client, parse_fields
from .client import AuthError, ConnectError, PortFileError
from .fields import Field, FieldError, as_field, split_element
from .protocol import CfgAck, Disconnected, Error, Evt, Hello, Ident, Tel

DEFAULT_PREFIX = "corvane"
USERNAME_ENV = "CORVANE_MQTT_USERNAME"
PASSWORD_ENV = "CORVANE_MQTT_PASSWORD"
EVENTS_KEPT = 64            # events held while the broker is away
UNSENT_MAX = 2000           # QoS 0 messages handed to paho but not yet written
QUEUED_QOS1_MAX = 1000      # paho's own queue of QoS 1 messages awaiting acknowledgement
BATCH_BYTES = 65536         # QoS 0 messages go to paho as one write of at most about this


def need_paho():
    try:
        import paho.mqtt.client as mqtt
    except ImportError:
        raise UsageError("the MQTT bridge needs paho-mqtt: install Debian's python3-paho-mqtt "
                         "(apt-get install python3-paho-mqtt)") from None
    return mqtt


# ---------------------------------------------------------------------------------------
# Broker settings


@dataclass
class BrokerSettings:
    host: str = "127.0.0.1"
    port: int = 1883
    tls: bool = False
    username: str | None = None
    password: str | None = None
    credentials_from: str = ""      # where username and password came from, for messages
    client_id: str = ""
    keepalive: int = 30
    ca_file: str | None = None
    cert_file: str | None = None
    key_file: str | None = None
    insecure: bool = False

    def describe(self) -> str:
        """The broker for messages: the password never appears, not even masked by length."""
        scheme = "mqtts" if self.tls else "mqtt"
        user = f"{self.username}:***@" if self.password else (
            f"{self.username}@" if self.username else "")
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{scheme}://{user}{host}:{self.port}"


def mask_url(url: str) -> str:
    """The URL with any password replaced by ***, for messages."""
    try:
        parts = urlsplit(url)
    except ValueError:
        return "<unreadable broker URL>"
    if parts.password is None:
        return url
    netloc = parts.netloc.rsplit("@", 1)[1]
    user = parts.username or ""
    return parts._replace(netloc=f"{user}:***@{netloc}").geturl()


def parse_broker_url(url: str) -> BrokerSettings:
    """mqtt://[user[:pass]@]host[:port] or mqtts://... (TLS, port 8883 by default)."""
    try:
        parts = urlsplit(url)
        port = parts.port
    except ValueError as e:
        raise UsageError(f"broker {mask_url(url)}: {e}") from None
    if parts.scheme not in ("mqtt", "mqtts", "tcp", "ssl"):
        raise UsageError(f"broker {mask_url(url)}: use mqtt://host[:port] or mqtts://host[:port]")
    if not parts.hostname:
        raise UsageError(f"broker {mask_url(url)} names no host")
    if parts.path not in ("", "/") or parts.query or parts.fragment:
        raise UsageError(f"broker {mask_url(url)}: only mqtt://[user:pass@]host[:port] is read")
    tls = parts.scheme in ("mqtts", "ssl")
    s = BrokerSettings(host=parts.hostname, port=port or (8883 if tls else 1883), tls=tls)
    if parts.username is not None:
        s.username = unquote(parts.username)
        s.password = None if parts.password is None else unquote(parts.password)
        s.credentials_from = "the broker URL"
    return s


def build_broker(url: str) -> BrokerSettings:
    """Settings from a URL, the credentials from the environment when the URL has none."""
    s = parse_broker_url(url)
    if s.username is None and (os.environ.get(USERNAME_ENV) or os.environ.get(PASSWORD_ENV)):
        s.username = os.environ.get(USERNAME_ENV) or None
        s.password = os.environ.get(PASSWORD_ENV) or None
        s.credentials_from = f"${USERNAME_ENV}/${PASSWORD_ENV}"
    return s


def valid_topic_part(text: str) -> bool:
    # Wildcards and NUL cannot stand in a topic one publishes to.
    return not any(c in text for c in "+#\x00")


def field_topic(prefix: str, name: str) -> str:
    """sim/a/b -> P/sim/a/b, sim/a/b[3] -> P/sim/a/b/3."""
    ref, index = split_element(name)
    topic = f"{prefix}/{ref.strip('/')}"
    return topic if index is None else f"{topic}/{index}"


def payload_number(v: float | str) -> bytes:
    """The plain number as text: what a microcontroller's atof or Node-RED reads directly.
    A text dataref's value is its text."""
    if isinstance(v, str):
        return v.encode("utf-8")
    if math.isnan(v):
        return b"nan"
    if math.isinf(v):
        return b"inf" if v > 0 else b"-inf"
    if v == int(v) and abs(v) < 1e15:
        return str(int(v)).encode()
    return repr(v).encode()


def json_number(v: float | str):
    return v if isinstance(v, str) or math.isfinite(v) else repr(v)


# ---------------------------------------------------------------------------------------
# Configuration file


@dataclass
class BridgeConfig:
    broker: BrokerSettings
    prefix: str
    fields: list[Field]
    commands: list[str]
    tel: bool
    qos: int
    sim: dict = field(default_factory=dict)


# Every setting of the file with the kind of value it takes. A value of another kind is
# refused with the setting's name: "false" in quotes is a text, and reading it as true
# would turn certificate checks off without a word.
TOP_KEYS = {"broker": "table", "simulator": "table", "fields": "fields", "commands": "texts",
            "topic_prefix": "text", "tel": "bool"}
BROKER_KEYS = {"url": "text", "username": "text", "password": "text", "client_id": "text",
               "keepalive": (5, 3600), "qos": (0, 1), "tls": "bool", "ca_file": "text",
               "cert_file": "text", "key_file": "text", "insecure": "bool"}
SIMULATOR_KEYS = {"host": "text", "port": (1, 65535), "root": "text", "token": "text",
                  "compact": "bool", "deflate": "bool", "stamps": "bool"}
FIELD_KEYS = {"name": "text", "type": "text or number", "hz": "number", "eps": "number",
              "peak": "text or number", "frame": "bool"}
SECRET_KEYS = {"password", "token"}

# The bridge's own topics under the prefix: a field may not publish on them.
OWN_TOPICS = {"status": "its status", "ident": "the aircraft identity",
              "tel": "its telemetry frames"}
OWN_TREES = {"peak": "the peaks", "event": "the events"}


def _kind_ok(v, kind) -> bool:
    number = isinstance(v, (int, float)) and not isinstance(v, bool)
    if kind == "text":
        return isinstance(v, str)
    if kind == "bool":
        return isinstance(v, bool)
    if kind == "table":
        return isinstance(v, dict)
    if kind == "number":
        return number
    if kind == "text or number":
        return isinstance(v, str) or number
    if kind == "texts":
        return isinstance(v, list) and all(isinstance(x, str) for x in v)
    if kind == "fields":
        return isinstance(v, list) and all(isinstance(x, (str, dict)) for x in v)
    lo, hi = kind
    return isinstance(v, int) and not isinstance(v, bool) and lo <= v <= hi


def _kind_text(kind) -> str:
    return {"text": "a text in quotes", "bool": "true or false (without quotes)",
            "table": "a table", "number": "a number (without quotes)",
            "text or number": "a text or a number",
            "texts": "a list of texts in quotes, like [\"sim/a\", \"sim/b\"]",
            "fields": "a list of fields, each a text or a table like "
                      "{ name = \"sim/a\", hz = 5 }"}.get(
        kind, f"a whole number from {kind[0]} to {kind[1]} (without quotes)"
        if isinstance(kind, tuple) else str(kind))


def check_table(table: dict, keys: dict, path: str, section: str = "") -> None:
    """Refuses unknown settings and settings with a value of the wrong kind, naming them."""
    where = f"{path}: " + (f"[{section}] " if section else "")
    for key, v in table.items():
        if key not in keys:
            raise UsageError(f"{where}unknown setting {key!r} (known: {', '.join(sorted(keys))})")
        if not _kind_ok(v, keys[key]):
            shown = "..." if key in SECRET_KEYS else _shown(v)
            raise UsageError(f"{where}{key} must be {_kind_text(keys[key])}, not {shown}")


def _shown(v) -> str:
    text = json.dumps(v) if not isinstance(v, (dict, list)) or len(str(v)) < 60 else type(v).__name__
    return text if len(text) <= 60 else text[:57] + "..."


def read_toml(path: str) -> dict:
    try:
        with open(path, "rb") as f:
            data = tomllib.load(f)
    except OSError as e:
        raise UsageError(f"cannot read {path}: {e.strerror or e}") from None
    except UnicodeDecodeError as e:
        raise UsageError(f"{path} is not UTF-8 text (byte {e.start}): save it as UTF-8") from None
    except tomllib.TOMLDecodeError as e:
        raise UsageError(f"{path} is not valid TOML: {e}") from None
    check_table(data, TOP_KEYS, path)
    check_table(data.get("broker", {}), BROKER_KEYS, path, "broker")
    check_table(data.get("simulator", {}), SIMULATOR_KEYS, path, "simulator")
    for item in data.get("fields", []):
        if isinstance(item, dict):
            check_table(item, FIELD_KEYS, path, f"fields: {item.get('name', '?')}")
            if "name" not in item:
                raise UsageError(f"{path}: a field table needs a name: {_shown(item)}")
    if "password" in data.get("broker", {}):
        try:
            mode = os.stat(path).st_mode
        except OSError:
            mode = 0
        if mode & (stat.S_IRGRP | stat.S_IROTH):
            print(f"corvane: warning: {path} holds the broker password and others may read it "
                  f"(chmod 600 {path})", file=sys.stderr)
    return data


def check_topics(prefix: str, fields: list[Field]) -> None:
    """Refuses two fields on one topic (sim/a[1] and sim/a/1 both give P/sim/a/1) and a
    field on one of the bridge's own topics (P/status, P/peak/...)."""
    taken: dict[str, str] = {}
    for f in fields:
        topic = field_topic(prefix, f.name)
        rest = topic[len(prefix) + 1:]
        own = OWN_TOPICS.get(rest) or OWN_TREES.get(rest.split("/", 1)[0])
        if own:
            raise UsageError(f"field {f.name!r} would publish on {topic}, where the bridge "
                             f"publishes {own}")
        if topic in taken:
            other = taken[topic]
            if other == f.name:
                raise UsageError(f"field {f.name!r} is given twice: its topic {topic} holds "
                                 f"one value (give it once, with the rate and peak you want)")
            raise UsageError(f"fields {other!r} and {f.name!r} would both publish on {topic}: "
                             f"give one of them (an element NAME[I] is published as NAME/I)")
        taken[topic] = f.name


def build_config(args) -> BridgeConfig:
    """Command line first, then the environment (credentials), then the TOML file."""
    data = read_toml(args.config) if args.config else {}
    where = args.config or ""
    b = data.get("broker", {})

    url = args.broker or b.get("url")
    if not url:
        raise UsageError("give the broker: --broker mqtt://host[:port] (or url in [broker] "
                         "of --config)")
    settings = parse_broker_url(url)
    if settings.username is None:
        if os.environ.get(USERNAME_ENV) or os.environ.get(PASSWORD_ENV):
            settings.username = os.environ.get(USERNAME_ENV) or None
            settings.password = os.environ.get(PASSWORD_ENV) or None
            settings.credentials_from = f"${USERNAME_ENV}/${PASSWORD_ENV}"
        elif "username" in b or "password" in b:
            settings.username = b.get("username")
            settings.password = b.get("password")
            settings.credentials_from = where
    if settings.password and not settings.username:
        raise UsageError("a broker password needs a user name as well")

    settings.client_id = args.client_id or b.get("client_id") or ""
    settings.keepalive = b.get("keepalive", 30)
    tls_opts = (args.cafile, args.certfile, args.keyfile)
    settings.tls = settings.tls or args.tls or b.get("tls", False) or any(tls_opts)
    settings.ca_file = args.cafile or b.get("ca_file")
    settings.cert_file = args.certfile or b.get("cert_file")
    settings.key_file = args.keyfile or b.get("key_file")
    settings.insecure = args.tls_insecure or b.get("insecure", False)
    if settings.insecure:
        settings.tls = True
    if settings.key_file and not settings.cert_file:
        raise UsageError("--keyfile needs --certfile")
    for path in (settings.ca_file, settings.cert_file, settings.key_file):
        if path and not os.path.isfile(path):
            raise UsageError(f"no such file: {path}")

    prefix = args.topic_prefix if args.topic_prefix is not None else data.get(
        "topic_prefix", DEFAULT_PREFIX)
    if not prefix.strip("/") or not valid_topic_part(prefix):
        raise UsageError(f"topic prefix {prefix!r}: give a name without + and #")
    prefix = prefix.strip("/")

    fields = parse_fields(list(args.fields))
    for item in data.get("fields", []):
        if isinstance(item, str):
            fields += parse_fields([item])  # a range NAME[A:B] is several fields
            continue
        try:
            fields.append(as_field(item))
        except FieldError as e:
            raise UsageError(f"{where}: bad field {item.get('name')!r}: {e}") from None
    if not fields:
        raise UsageError("no fields: give FIELD arguments or fields in --config")
    if len(fields) > 256:
        raise UsageError(f"{len(fields)} fields; the plug-in takes at most 256")
    for f in fields:
        if not valid_topic_part(f.name):
            raise UsageError(f"field {f.name!r}: + and # cannot stand in an MQTT topic")
    check_topics(prefix, fields)

    commands = check_commands(list(args.commands) + data.get("commands", []))
    qos = args.qos if args.qos is not None else b.get("qos", 0)
    tel = args.tel or data.get("tel", False)

    sim = data.get("simulator", {})
    for key in SIMULATOR_KEYS:
        if key in sim and not hasattr(args, key):
            setattr(args, key, sim[key])
    return BridgeConfig(settings, prefix, fields, commands, tel, qos, sim)


# ---------------------------------------------------------------------------------------
# The publishing side


def remaining_length(n: int) -> bytes:
    """MQTT's variable-length integer: seven bits a byte, lowest first."""
    out = bytearray()
    while True:
        n, digit = divmod(n, 128)
        out.append(digit | (0x80 if n else 0))
        if not n:
            return bytes(out)


class PacketBatch:
    """QoS 0 PUBLISH packets of MQTT 3.1 and 3.1.1, written back to back for one write.

    paho hands each publish() to its network thread on its own (a wake-up of that thread
    and a send per message): at 256 fields and 20 lines a second that was most of the
    bridge's time. The packets here are byte for byte what paho writes for a QoS 0 publish
    (no packet id at QoS 0), so the broker and every subscriber see the same messages."""

    def __init__(self):
        self.data = bytearray()
        self.retained: list[str] = []   # the retained topics in it, to mark again on failure
        self.count = 0
        self._topics: dict[str, bytes] = {}

    def add(self, topic: str, payload: bytes, retain: bool) -> None:
        head = self._topics.get(topic)
        if head is None:
            raw = topic.encode("utf-8")
            head = self._topics[topic] = struct.pack("!H", len(raw)) + raw
        self.data.append(0x31 if retain else 0x30)
        self.data += remaining_length(len(head) + len(payload))
        self.data += head
        self.data += payload
        self.count += 1
        if retain:
            self.retained.append(topic)

    def take(self) -> tuple[bytes, int, list[str]]:
        out = (bytes(self.data), self.count, self.retained)
        self.data = bytearray()
        self.count = 0
        self.retained = []
        return out


def can_batch(mqtt, client) -> bool:
    """Whether this paho takes a ready packet into its send queue the way 1.6 does (the
    protocol 3.1 or 3.1.1, whose QoS 0 publish has no properties). Otherwise every message
    goes through publish()."""
    return (getattr(client, "_protocol", None) in (mqtt.MQTTv31, mqtt.MQTTv311)
            and callable(getattr(client, "_packet_queue", None))
            and callable(getattr(client, "_mid_generate", None))
            and hasattr(client, "_sock") and hasattr(mqtt, "MQTTMessageInfo"))


class Publisher:
    """The broker connection and the snapshot of every retained topic.

    paho runs its network loop in its own thread and reconnects by itself; this object is
    used from the bridge's thread, and the callbacks only set flags under the lock.

    QoS 0 messages are gathered into one batch while the bridge handles what arrived and
    handed to paho as one packet when it turns to the broker (flush), or before any message
    that goes through publish(), so the order of messages stays the order of the calls."""

    def __init__(self, settings: BrokerSettings, status_topic: str, log):
        mqtt = need_paho()
        self.mqtt = mqtt
        self.settings = settings
        self.status_topic = status_topic
        self.log = log
        self.lock = threading.Lock()
        self.snapshot: dict[str, tuple[bytes, int]] = {}   # retained topic -> payload, qos
        self.dirty: dict[str, None] = {}                   # retained topics not yet sent
        self.events: deque[tuple[str, bytes]] = deque(maxlen=EVENTS_KEPT)
        self.connected = False
        self.reconnected = False       # set by on_connect: the snapshot goes out again
        # QoS 0 messages handed to paho and not written yet: their count, and paho's record
        # of each handing (a publish or a batch) with its count, in the order paho writes.
        self._unsent = 0
        self.handed: deque[tuple[object, int]] = deque()
        self.published = 0
        self.connects = 0
        self.dropped_events = 0
        self.last_error: str | None = None
        self.batch = PacketBatch()

        c = mqtt.Client(client_id=settings.client_id, clean_session=True)
        if settings.username:
            c.username_pw_set(settings.username, settings.password)
        if settings.tls:
            import ssl
            c.tls_set(ca_certs=settings.ca_file, certfile=settings.cert_file,
                      keyfile=settings.key_file, cert_reqs=ssl.CERT_REQUIRED,
                      tls_version=ssl.PROTOCOL_TLS_CLIENT)
            if settings.insecure:
                c.tls_insecure_set(True)
        c.will_set(status_topic, b"offline", qos=1, retain=True)
        c.reconnect_delay_set(min_delay=1, max_delay=8)
        c.max_queued_messages_set(QUEUED_QOS1_MAX)
        c.on_connect = self._on_connect
        c.on_disconnect = self._on_disconnect
        self.client = c
        self.batching = can_batch(mqtt, c)

    # -- paho's thread

    def _on_connect(self, client, userdata, flags, rc):
        with self.lock:
            if rc == 0:
                self.connected = True
                self.reconnected = True
                self._unsent = 0   # what the lost connection held is gone with it
                self.handed.clear()
                self.connects += 1
            else:
                self.last_error = self.mqtt.connack_string(rc)
        if rc == 0:
            self.log(f"connected to the broker {self.settings.describe()}")
        else:
            self.log(f"the broker {self.settings.describe()} refused the connection: "
                     f"{self.last_error}")

    def _on_disconnect(self, client, userdata, rc):
        with self.lock:
            was = self.connected
            self.connected = False
        if was:
            self.log(f"lost the broker {self.settings.describe()}; keeping the latest values "
                     f"until it is back")

    # -- the bridge's thread

    def start(self) -> None:
        s = self.settings
        try:
            self.client.connect_async(s.host, s.port, keepalive=s.keepalive)
        except (OSError, ValueError) as e:
            raise UsageError(f"broker {s.describe()}: {e}") from None
        self.client.loop_start()

    def stop(self, timeout_s: float = 3.0) -> None:
        """Says offline (a clean end is no failure, so the will would not) and disconnects."""
        self.send_batch()
        if self.connected:
            info = self.client.publish(self.status_topic, b"offline", qos=1, retain=True)
            deadline = time.monotonic() + timeout_s
            while not info.is_published() and time.monotonic() < deadline and self.connected:
                time.sleep(0.01)
        self.client.disconnect()
        self.client.loop_stop()

    def _publish(self, topic: str, payload: bytes, qos: int, retain: bool) -> bool:
        if qos == 0 and self.batching:
            self.batch.add(topic, payload, retain)
            if len(self.batch.data) >= BATCH_BYTES:
                self.send_batch()
            return True
        self.send_batch()  # what was gathered goes first
        info = self.client.publish(topic, payload, qos=qos, retain=retain)
        if info.rc != self.mqtt.MQTT_ERR_SUCCESS:
            return False
        self.published += 1
        if qos == 0:
            with self.lock:
                self._unsent += 1
                self.handed.append((info, 1))
        return True

    def send_batch(self) -> None:
        """Hands the gathered QoS 0 messages to paho as one packet. Its retained topics are
        kept to send again when the connection is gone (the next connection sends the
        whole snapshot anyway)."""
        if not self.batch.count:
            return
        mqtt, c = self.mqtt, self.client
        data, count, retained = self.batch.take()
        if c._sock is None:
            for topic in retained:
                self.dirty[topic] = None
            return
        mid = c._mid_generate()
        info = mqtt.MQTTMessageInfo(mid)  # paho marks it published once the write is done
        with self.lock:
            self._unsent += count
            self.handed.append((info, count))
        c._packet_queue(mqtt.PUBLISH, bytearray(data), mid, 0, info)
        self.published += count

    @property
    def unsent(self) -> int:
        """QoS 0 messages handed to paho that it has not written yet."""
        with self.lock:
            while self.handed and self.handed[0][0].is_published():
                self._unsent -= self.handed.popleft()[1]
            return self._unsent

    def _room(self) -> bool:
        if not self.connected:
            return False
        # What was handed only ever shrinks: look at paho's records when it seems full.
        return (self._unsent + self.batch.count < UNSENT_MAX
                or self.unsent + self.batch.count < UNSENT_MAX)

    def retain(self, topic: str, payload: bytes, qos: int = 0) -> None:
        """Sets a retained topic: sent now when the broker can take it, else kept as the
        latest payload of that topic. An empty payload clears the topic at the broker."""
        self.snapshot[topic] = (payload, qos)
        if self._room() and not self.reconnected:
            if self._publish(topic, payload, qos, True):
                self.dirty.pop(topic, None)
                return
        self.dirty[topic] = None

    def event(self, topic: str, payload: bytes) -> None:
        self.send_batch()
        if self.connected and not self.reconnected and not self.events:
            if self._publish(topic, payload, 1, False):
                return
        if len(self.events) == self.events.maxlen:
            self.dropped_events += 1
        self.events.append((topic, payload))

    def frame(self, topic: str, payload: bytes) -> None:
        """A non-retained frame: worth sending only now; nothing is kept for later."""
        if self._room():
            self._publish(topic, payload, 0, False)

    def flush(self) -> None:
        """Sends what waits: the gathered messages, after a reconnect the whole snapshot,
        then held events."""
        self.send_batch()
        with self.lock:
            again = self.reconnected and self.connected
            if again:
                self.reconnected = False
        if again:
            for topic in self.snapshot:
                self.dirty[topic] = None
        while self.dirty and self._room():
            topic = next(iter(self.dirty))
            payload, qos = self.snapshot[topic]
            if not self._publish(topic, payload, qos, True):
                break
            del self.dirty[topic]
        self.send_batch()
        while self.events and self.connected:
            topic, payload = self.events[0]
            if not self._publish(topic, payload, 1, False):
                break
            self.events.popleft()


# ---------------------------------------------------------------------------------------
# The bridge


class Bridge:
    """Turns the plug-in's messages into topics. One per session with the plug-in."""

    def __init__(self, config: BridgeConfig, publisher: Publisher, log):
        self.config = config
        self.pub = publisher
        self.log = log
        p = config.prefix
        self.prefix = p
        self.status_topic = f"{p}/status"
        self.value_topics = [field_topic(p, f.name) for f in config.fields]
        self.peak_topics = [field_topic(f"{p}/peak", f.name) if f.peak else None
                            for f in config.fields]
        self.avail = [False] * len(config.fields)
        # What the latest cfgack of this session said (None before the first).
        self.acked: list[bool | None] = [None] * len(config.fields)
        self.names = [f.name for f in config.fields]
        self.sim_up = False
        self.tel_lines = 0

    def set_status(self, online: bool) -> None:
        self.sim_up = online
        self.pub.retain(self.status_topic, b"online" if online else b"offline", qos=1)

    def clear_field(self, i: int) -> None:
        # Only what may stand at the broker is cleared (a retained message from an earlier
        # run or an earlier aircraft): an empty retained message deletes it.
        self.pub.retain(self.value_topics[i], b"", self.config.qos)
        if self.peak_topics[i]:
            self.pub.retain(self.peak_topics[i], b"", self.config.qos)

    def on_message(self, msg) -> None:
        if isinstance(msg, Hello):
            self.log(f"connected to the plug-in {msg.plugin_version} (X-Plane "
                     f"{msg.xplane_version})")
            self.acked = [None] * len(self.acked)
        elif isinstance(msg, Disconnected):
            self.log(f"the simulator went away ({msg.reason}); waiting for it")
            self.set_status(False)
        elif isinstance(msg, CfgAck):
            if msg.fields and msg.fields[0].name is None:
                return  # not our configuration's answer
            for name in msg.appeared:
                self.log(f"dataref {name} found now (created late by another plug-in): "
                         f"publishing it")
            for a in msg.fields:
                if 0 <= a.id < len(self.avail):
                    was = self.acked[a.id]
                    self.avail[a.id] = a.avail
                    self.acked[a.id] = a.avail
                    # The plug-in answers the same configuration again whenever it finds a
                    # dataref late: only a change is news.
                    if not a.avail and was is not False:
                        self.log(f"no dataref {self.names[a.id]} in the simulator: its topic "
                                 f"is cleared")
                        self.clear_field(a.id)
        elif isinstance(msg, Tel):
            if msg.stale:
                return
            self.on_tel(msg)
        elif isinstance(msg, Evt):
            body = {"kind": msg.kind, "epoch": msg.epoch, "time": time.time()}
            if msg.acf is not None:
                body["acf"] = msg.acf
            if msg.s:
                body["s"] = msg.s
            kind = msg.kind if valid_topic_part(msg.kind) and msg.kind else "other"
            self.pub.event(f"{self.prefix}/event/{kind}", json.dumps(body).encode())
        elif isinstance(msg, Ident):
            body = {"epoch": msg.epoch, "icao": msg.icao, "descrip": msg.descrip,
                    "livery": msg.livery, "ui_name": msg.ui_name, "rel": msg.rel,
                    "build": msg.build}
            self.pub.retain(f"{self.prefix}/ident", json.dumps(body).encode(), qos=1)
        elif isinstance(msg, Error):
            self.log(f"the plug-in reports {msg.code}: {msg.msg}")

    def on_tel(self, tel: Tel) -> None:
        if not self.sim_up:
            # The first line of a session: the simulator is there and streaming.
            self.set_status(True)
        self.tel_lines += 1
        qos = self.config.qos
        n = len(self.value_topics)
        if tel.kf:
            # A keyframe carries every available field: one that is missing became
            # unavailable (an aircraft change looked the datarefs up again).
            for i in range(n):
                if i not in tel.values and self.avail[i]:
                    self.avail[i] = False
                    self.clear_field(i)
        for i, v in tel.values.items():
            if 0 <= i < n:
                self.avail[i] = True
                self.pub.retain(self.value_topics[i], payload_number(v), qos)
        for i, v in tel.peaks.items():
            if 0 <= i < n and self.peak_topics[i]:
                self.pub.retain(self.peak_topics[i], payload_number(v), qos)
        if self.config.tel:
            frame = {"kf": int(tel.kf), "epoch": tel.epoch, "time": time.time(),
                     # The simulator's time and the sampling pass, where the line has them.
                     **({"st": tel.st} if tel.st is not None else {}),
                     **({"pass": tel.pass_no} if tel.pass_no is not None else {}),
                     "values": {self.names[i]: json_number(v) for i, v in tel.values.items()
                                if 0 <= i < n},
                     "peaks": {self.names[i]: json_number(v) for i, v in tel.peaks.items()
                               if 0 <= i < n}}
            self.pub.frame(f"{self.prefix}/tel", json.dumps(frame).encode())


def cmd_bridge(args) -> int:
    config = build_config(args)

    def log(text: str) -> None:
        print(f"corvane bridge: {text}", file=sys.stderr, flush=True)

    pub = Publisher(config.broker, f"{config.prefix}/status", log)
    bridge = Bridge(config, pub, log)
    client = make_client(args, reconnect=True)
    bad = BadLineLog(log)
    client.on_bad_line = bad

    stop = threading.Event()

    def on_signal(signum, frame):
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    if hasattr(signal, "SIGHUP"):
        signal.signal(signal.SIGHUP, on_signal)

    how = f" as {config.broker.username} (from {config.broker.credentials_from})" \
        if config.broker.username else ""
    log(f"publishing {len(config.fields)} fields under {config.prefix}/ to "
        f"{config.broker.describe()}{how}")
    if config.broker.insecure:
        log("warning: the broker's host name is not checked against its certificate "
            "(--tls-insecure or insecure = true)")
    bridge.set_status(False)
    pub.start()
    try:
        try:
            client.connect()
        except (ConnectError, PortFileError) as e:
            log(f"{e}; waiting for the simulator")
        client.configure(config.fields, config.commands, wait=False)
        while not stop.is_set():
            msg = client.recv(0.05)
            if msg is not None:
                bridge.on_message(msg)
                # Drain what already arrived before the broker's turn, so a burst of lines
                # is published in one go.
                for _ in range(100):
                    msg = client.recv(0)
                    if msg is None:
                        break
                    bridge.on_message(msg)
            pub.flush()
    except KeyboardInterrupt:
        pass
    except AuthError as e:
        raise UsageError(str(e)) from None
    finally:
        client.close()
        pub.stop()
        log(f"stopped after {bridge.tel_lines} telemetry lines, {pub.published} messages "
            f"published" + (f"; {bad.summary()}" if bad.count else ""))
    return 0
