"""A client session with the Corvane plug-in: connect, authenticate, configure, read.

The plug-in serves one client at a time on the first free port of 49100-49109 and writes
that port into Resources/plugins/CorvanePlugin/port.txt under the simulator's folder. A
session starts with the plug-in's hello; the client then has three seconds to send the
session token. A wrong token gets no answer: the plug-in just closes the connection.

Every message read is decoded, given its field names, applied to client.state and queued
for iteration, in arrival order. With reconnect=True a lost connection (the simulator
quit or restarted, the plug-in was disabled) is retried with growing pauses; the port file
is read again for each attempt, and the last configuration is sent again once the new
session is authenticated.

A configuration is answered by a cfgack, and may be answered again later in the same
session: the plug-in looks missing datarefs up again (another plug-in may create one after
the configuration) and sends a fresh cfgack, then a keyframe, when one appears or goes
away. The client takes such a cfgack as the same configuration's and lists the changed
names in its appeared and vanished.

Two things make the stream lighter, asked for on every session: compact numbers (a float
dataref's value as the shortest text that reads back to the same float, 0.1 rather than
0.10000000149011612; compact=False turns it off) and, when the plug-in is on another machine,
deflate (everything after the auth line one zlib stream, flushed at every line end; the
client inflates it as it arrives, however the bytes are cut). deflate=True or False asks for
it or not whatever the address. A plug-in that knows neither ignores both keys: its plain
lines are read as before.

Every configuration also asks for stamps (stamps=False turns that off): each tel line then
carries the simulator's time and the sampling pass (Tel.st and Tel.pass_no), each evt line
the time (Evt.st). A plug-in that does not know them sends lines without them, and both are
None. A Field with frame=True is sampled on every simulator frame instead of 20 times a
second, each frame's samples on a line of their own (a plug-in without frame fields samples
it at its hz instead).

A Client is not thread-safe: use it from one thread.
"""

from __future__ import annotations

import difflib
import ipaddress
import os
import select
import socket
import time
import zlib
from collections import deque
from pathlib import Path
from typing import Callable, Iterable, Iterator

from .fields import Field, as_fields, check_size, split_element
from .protocol import (CfgAck, Disc, DiscRef, Disconnected, Hello, Ident, Message, Prof,
                       ProfResult, ProtocolError, Tel, check_plain, decode_line, encode_auth, is_auth_ok,
                       encode_config, encode_discover, encode_profile)
from .state import State

DEFAULT_TOKEN = "qtn-vb-4Hw8Ys2LcR6f"
TOKEN_ENV = "CORVANE_SESSION_TOKEN"
PORT_FILE = Path("Resources", "plugins", "CorvanePlugin", "port.txt")
DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 49100          # the first port the plug-in tries
ROOT_ENV = "CORVANE_ROOT"     # the simulator folder, when neither port nor root is given

RECV_BYTES = 65536
# The plug-in keeps at most 32767 bytes of a line and never sends one longer than that.
LINE_BYTES_MAX = 1 << 20
# Inflated at most per step, so that a small compressed chunk cannot fill the memory at once.
INFLATE_STEP_BYTES = 1 << 20
ZLIB_FIRST_BYTE = 0x78  # a zlib stream's header begins so; a plain line begins with {


class CorvaneError(Exception):
    """Every failure the client reports on purpose derives from this."""


class PortFileError(CorvaneError):
    """The simulator folder has no usable port file."""


class ConnectError(CorvaneError):
    """No session could be started: refused, unreachable, no hello, not Corvane."""


class AuthError(CorvaneError):
    """The plug-in closed the connection after the token was sent: the token is wrong."""


class ConnectionLost(CorvaneError):
    """The connection ended and the client does not reconnect."""


class RequestTimeout(CorvaneError):
    """An awaited answer did not come in time."""


def port_file_path(root: str | os.PathLike) -> Path:
    return Path(root) / PORT_FILE


def read_port_file(root: str | os.PathLike) -> int:
    """The port the plug-in bound, from the port file under the simulator folder root."""
    path = port_file_path(root)
    try:
        text = path.read_text(encoding="ascii", errors="replace")
    except FileNotFoundError:
        hint = "" if Path(root).is_dir() else f" (the folder {root} does not exist)"
        raise PortFileError(
            f"no port file at {path}{hint}: is the simulator running with the Corvane "
            f"plug-in enabled?") from None
    except OSError as e:
        raise PortFileError(f"cannot read the port file {path}: {e.strerror or e}") from None
    # One number and a line end (a carriage return too when written on Windows).
    word = text.strip()
    if not word.isdigit() or not 0 < int(word) < 65536:
        raise PortFileError(f"the port file {path} holds {text[:40]!r}, not a port number")
    return int(word)


def resolve_token(token: str | None = None) -> tuple[str, str]:
    """The token to send and where it came from (for messages)."""
    if token is not None:
        return token, "the token given"
    env = os.environ.get(TOKEN_ENV)
    if env:
        return env, f"the token in {TOKEN_ENV}"
    return DEFAULT_TOKEN, "the default token"


def is_loopback(address: str) -> bool:
    """Whether a peer address is this machine's own (127.0.0.0/8, ::1, ::ffff:127.x.y.z)."""
    try:
        ip = ipaddress.ip_address(address.split("%", 1)[0])
    except ValueError:
        return False
    if ip.version == 6 and ip.ipv4_mapped is not None:
        ip = ip.ipv4_mapped
    return ip.is_loopback


class _StreamError(Exception):
    """The compressed stream cannot be inflated."""


def _closeness(wanted: str, name: str) -> float:
    """How alike two dataref names are, 0 to 1, in any case. The last part weighs most:
    names in one folder share a long beginning that would make any two look alike."""
    a_dir, _, a_leaf = wanted.lower().rpartition("/")
    b_dir, _, b_leaf = name.lower().rpartition("/")
    return (0.3 * difflib.SequenceMatcher(None, a_dir, b_dir).ratio()
            + 0.7 * difflib.SequenceMatcher(None, a_leaf, b_leaf).ratio())


class Client:
    """One connection to the plug-in.

    Give either port (with host), or root, the simulator's folder, whose port file names
    the port. With neither, like the corvane command: the folder in $CORVANE_ROOT, else
    127.0.0.1:49100. token defaults to $CORVANE_SESSION_TOKEN, then to the plug-in's default.

    compact asks for the shortest numbers (on by default). deflate asks for a compressed
    stream: None (the default) when the plug-in is not on this machine's loopback address,
    True or False whatever the address. compressed tells whether the current session's
    stream is compressed; wire_bytes and line_bytes count what was read before and after
    inflating. stamps asks for the simulator's time and the pass on every line (on by
    default): Tel.st, Tel.pass_no and Evt.st, None where a line has none.
    """

    def __init__(self, host: str = DEFAULT_HOST, port: int | None = None, *,
                 root: str | os.PathLike | None = None, token: str | None = None,
                 reconnect: bool = False, connect_timeout_s: float = 3.0,
                 hello_timeout_s: float = 5.0, auth_wait_s: float = 1.5, auth_ack: bool = True,
                 backoff_s: tuple[float, float] = (0.25, 5.0), queue_max: int = 10000,
                 compact: bool = True, deflate: bool | None = None, stamps: bool = True):
        if port is None and root is None:
            root = os.environ.get(ROOT_ENV) or None
            if root is None:
                port = DEFAULT_PORT
        self.host = host
        self.port = port
        self.root = root
        self.token, self.token_source = resolve_token(token)
        check_plain(self.token, "token", 127)
        self.reconnect = reconnect
        self.connect_timeout_s = connect_timeout_s
        self.hello_timeout_s = hello_timeout_s
        self.auth_wait_s = auth_wait_s
        # Asks the plug-in to say that it took the token, instead of reading silence as yes.
        self.auth_ack = auth_ack
        self.token_acknowledged = False
        self.compact = compact
        self.deflate = deflate
        self.stamps = stamps
        self.compressed = False              # this session's stream is one zlib stream
        self.wire_bytes = 0                  # bytes read from the socket
        self.line_bytes = 0                  # the same after inflating
        self.backoff_min_s, self.backoff_max_s = backoff_s
        self.state = State()
        self.hello: Hello | None = None
        self.last_ack: CfgAck | None = None
        self.connected_port: int | None = None
        self.reconnects = 0
        # Lines that are not messages of the plug-in (or not with the protocol's types) are
        # counted and skipped; on_bad_line, when set, is called with the reason of each.
        self.bad_lines = 0
        self.last_bad_line: str | None = None
        self.on_bad_line: Callable[[str], None] | None = None
        self.dropped = 0                     # messages pushed out of a full queue
        self._queue: deque[Message] = deque()
        self._queue_max = queue_max
        self._sock: socket.socket | None = None
        self._buf = bytearray()
        self._detect = False                 # deflate asked: the next byte tells the answer
        self._inflater = None                # zlib's decompressor of a compressed session
        self._ztail = b""                    # compressed input not inflated yet
        self._closed = False
        self._lost = False                   # lost for good (no reconnect)
        self._backoff_s = self.backoff_min_s
        self._next_attempt = 0.0
        self._last_failure: str | None = None
        self._config: tuple[tuple[Field, ...], tuple[str, ...], bytes] | None = None
        # Naming telemetry: configurations sent on this connection and not yet acknowledged,
        # the names of the acknowledged one, and whether its keyframe is still to come.
        self._pending: list[tuple[str, ...]] = []
        self._names: tuple[str, ...] = ()
        self._await_kf = False
        self._acks = 0
        self._collect_disc: list[Disc] | None = None
        self._collect_prof: list[Prof] | None = None
        self._last_collect = 0.0
        # Element counts of array datarefs that a cfgack told ("n"): later configurations
        # refuse an index past the end before sending.
        self.array_sizes: dict[str, int] = {}

    # ----------------------------------------------------------------------------------
    # Connecting

    def __enter__(self) -> "Client":
        if self._sock is None:
            self.connect()
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    @property
    def connected(self) -> bool:
        return self._sock is not None

    def describe_target(self) -> str:
        if self.port is not None:
            return f"{self.host}:{self.port}"
        return f"{self.host} (port from {port_file_path(self.root)})"

    def connect(self) -> Hello:
        """Opens and authenticates a session; sends the configuration if one was set.

        Raises PortFileError, ConnectError or AuthError; the first failure is reported
        whatever reconnect says (reconnecting applies to sessions that were running)."""
        if self._sock is not None:
            return self.hello
        self._closed = False
        self._lost = False
        self._open()
        return self.hello

    def close(self) -> None:
        self._closed = True
        self._drop_socket()

    def _drop_socket(self) -> None:
        if self._sock is not None:
            try:
                self._sock.close()
            except OSError:
                pass
        self._sock = None
        self._buf.clear()
        self._detect = False
        self._inflater = None
        self._ztail = b""

    def _open(self) -> None:
        port = self.port if self.port is not None else read_port_file(self.root)
        where = f"{self.host}:{port}"
        if self.port is None:
            where += f" (from {port_file_path(self.root)})"
        try:
            sock = socket.create_connection((self.host, port), timeout=self.connect_timeout_s)
        except ConnectionRefusedError:
            raise ConnectError(f"connection to {where} refused: the simulator is not running, "
                               f"or the Corvane plug-in is disabled") from None
        except socket.timeout:
            raise ConnectError(f"no answer from {where} within "
                               f"{self.connect_timeout_s:g} s") from None
        except OSError as e:
            raise ConnectError(f"cannot connect to {where}: {e.strerror or e}") from None
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.setblocking(False)
        self._drop_socket()
        self._sock = sock
        self.compressed = False
        self._pending = []
        self._await_kf = False
        try:
            self._start_session(where)
        except BaseException:
            self._drop_socket()
            raise
        self.connected_port = port
        self._backoff_s = self.backoff_min_s

    def _start_session(self, where: str) -> None:
        lines = self._read_lines_until(self.hello_timeout_s, want=1)
        if lines is None:
            raise ConnectError(f"{where} closed the connection before its hello")
        if not lines:
            raise ConnectError(
                f"no hello from {where} within {self.hello_timeout_s:g} s: the plug-in serves "
                f"one client at a time and another client may be connected")
        first, rest = lines[0], lines[1:]
        try:
            hello = decode_line(first)
        except ProtocolError:
            hello = None
        if not isinstance(hello, Hello):
            raise ConnectError(f"{where} is not a Corvane plug-in: it first sent "
                               f"{first[:80].decode('utf-8', 'replace')!r}")
        self.hello = hello
        self._accept(hello)
        deflate = self.deflate
        if deflate is None:
            try:
                deflate = not is_loopback(self._sock.getpeername()[0])
            except OSError:
                deflate = False
        try:
            self._sock.sendall(encode_auth(self.token, ack=self.auth_ack, deflate=deflate))
        except OSError as e:
            raise ConnectError(f"{where} closed the connection after its hello: "
                               f"{e.strerror or e}") from None
        # Only the hello came before the auth line; what follows it is compressed when the
        # plug-in took the ask, plain when it did not know it.
        self._detect = deflate
        # A wrong token makes the plug-in close the connection. A right one is acknowledged
        # when asked (older plug-ins ignore the ask); without that, it is soon followed by
        # the keyframe that every new session gets.
        self.token_acknowledged = False
        for line in rest:
            self._handle_line(line)
        answer: list[bytes] = []
        if not rest:
            answer = self._read_lines_until(self.auth_wait_s, want=1)
            if answer is None:
                raise AuthError(
                    f"{where} closed the connection after the session token was sent: "
                    f"{self.token_source} was not accepted. Either it is not the plug-in's "
                    f"token (set --token or {TOKEN_ENV} to it), or a wrong token came from "
                    f"this address moments ago and the plug-in refuses its guesses for a "
                    f"few seconds")
            if not answer and self.auth_ack:
                raise AuthError(
                    f"no answer from {where} within {self.auth_wait_s:g} s after the session "
                    f"token was sent: it is not known whether {self.token_source} was "
                    f"accepted (an older plug-in answers a wrong token only after a pause)")
        # The configuration goes out before the lines that followed the token are taken:
        # the keyframe a session starts with may come at once, and it carries the table the
        # plug-in had, perhaps another client's. Taken after, it is known to be stale.
        if self._config is not None:
            self._send_config()
        for line in answer:
            if is_auth_ok(line):
                self.token_acknowledged = True
            else:
                self._handle_line(line)

    def _read_lines_until(self, timeout_s: float, want: int) -> list[bytes] | None:
        """Reads until want complete lines are buffered or the time is up.

        Returns the complete lines read (possibly fewer than want), or None when the peer
        closed the connection before any complete line."""
        deadline = time.monotonic() + timeout_s
        while self._buf.count(b"\n") < want:
            try:
                if self._ztail:
                    self._absorb(b"")
                    continue
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    break
                try:
                    ready, _, _ = select.select([self._sock], [], [], remaining)
                    if not ready:
                        continue
                    data = self._sock.recv(RECV_BYTES)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if not data:
                    return self._split_lines() or None
                self._absorb(data)
            except _StreamError as e:
                raise ConnectError(str(e)) from None
        return self._split_lines()

    def _absorb(self, data: bytes) -> None:
        """Adds what the socket gave to the line buffer, inflated when the session is
        compressed. At most INFLATE_STEP_BYTES come out per call; the rest waits in _ztail."""
        self.wire_bytes += len(data)
        if self._detect and data:
            self._detect = False
            if data[0] == ZLIB_FIRST_BYTE:
                self._inflater = zlib.decompressobj()
                self.compressed = True
        if self._inflater is None:
            self.line_bytes += len(data)
            self._buf += data
            return
        z = self._inflater
        try:
            out = z.decompress(self._ztail + data if self._ztail else data,
                               INFLATE_STEP_BYTES)
        except zlib.error as e:
            raise _StreamError(f"the plug-in's compressed stream cannot be read: {e}") from None
        self._ztail = z.unconsumed_tail
        if z.eof and z.unused_data:
            raise _StreamError("the plug-in sent data after the end of its compressed stream")
        self.line_bytes += len(out)
        self._buf += out

    def _split_lines(self) -> list[bytes]:
        if b"\n" not in self._buf:
            if len(self._buf) > LINE_BYTES_MAX:
                self._buf.clear()
            return []
        *lines, tail = bytes(self._buf).split(b"\n")
        self._buf[:] = tail
        return lines

    # ----------------------------------------------------------------------------------
    # Reading

    def _accept(self, msg: Message) -> None:
        self.state.apply(msg)
        if len(self._queue) >= self._queue_max:
            self._queue.popleft()
            self.dropped += 1
        self._queue.append(msg)

    def _handle_line(self, line: bytes) -> None:
        now = time.monotonic()
        try:
            msg = decode_line(line, received=now)
        except ProtocolError as e:
            self.bad_lines += 1
            self.last_bad_line = str(e)
            if self.on_bad_line is not None:
                self.on_bad_line(self.last_bad_line)
            return
        if isinstance(msg, Tel):
            if msg.kf and not self._pending:
                self._await_kf = False
            msg.names = self._names
            # Between a configuration and the keyframe after its cfgack the ids of a line
            # may still belong to the table that is being replaced.
            msg.stale = bool(self._pending) or self._await_kf
        elif isinstance(msg, CfgAck):
            self._match_ack(msg)
        elif isinstance(msg, Disc):
            if self._collect_disc is not None:
                self._collect_disc.append(msg)
                self._last_collect = now
        elif isinstance(msg, Prof):
            for r in msg.results:
                if 0 <= r.id < len(self._names):
                    r.name = self._names[r.id]
            if self._collect_prof is not None:
                self._collect_prof.append(msg)
                self._last_collect = now
        self._accept(msg)

    def _match_ack(self, ack: CfgAck) -> None:
        previous = self.last_ack
        n = len(ack.fields)
        # The newest configuration of that size: two sent before one simulator tick give
        # one cfgack, for the later one.
        for i in range(len(self._pending) - 1, -1, -1):
            if len(self._pending[i]) == n:
                self._names = self._pending[i]
                del self._pending[:i + 1]
                self._await_kf = True
                self._acks += 1
                self.last_ack = ack
                break
        else:
            if self._pending or len(self._names) != n:
                # Someone else's configuration, acknowledged before this session began.
                self._names = ()
            else:
                self._acks += 1
                self.last_ack = ack
                self._await_kf = True
        for f in ack.fields:
            if 0 <= f.id < len(self._names):
                f.name = self._names[f.id]
                if f.size is not None:
                    self.array_sizes[split_element(f.name)[0]] = f.size
        # A cfgack for the configuration that the previous one answered: the plug-in looked
        # the datarefs up again (another plug-in created one late, or one went away).
        if (self.last_ack is ack and previous is not None and self._names
                and [f.name for f in previous.fields] == [f.name for f in ack.fields]):
            before = {f.id: f.avail for f in previous.fields}
            ack.appeared = [f.name for f in ack.fields if f.avail and not before.get(f.id)]
            ack.vanished = [f.name for f in ack.fields if not f.avail and before.get(f.id)]

    def _lose(self, reason: str) -> None:
        self._drop_socket()
        self._accept(Disconnected(reason))
        if self.reconnect and not self._closed:
            self._next_attempt = time.monotonic() + self._backoff_s
        else:
            self._lost = True

    def _step(self, timeout_s: float | None) -> None:
        """Makes progress for at most about timeout_s: reads lines, or reconnects."""
        now = time.monotonic()
        if self._sock is None:
            if self._closed:
                raise ConnectionLost("the client was closed")
            if self._lost or not self.reconnect:
                raise ConnectionLost(self._last_failure or "not connected")
            wait = self._next_attempt - now
            if wait > 0:
                time.sleep(wait if timeout_s is None else max(0.0, min(wait, timeout_s)))
                return
            try:
                self._open()
                self.reconnects += 1
            except (ConnectError, PortFileError) as e:
                self._last_failure = str(e)
                self._next_attempt = time.monotonic() + self._backoff_s
                self._backoff_s = min(self._backoff_s * 2, self.backoff_max_s)
            return
        data = b""
        if not self._ztail:
            try:
                ready, _, _ = select.select([self._sock], [], [], timeout_s)
                if not ready:
                    return
                data = self._sock.recv(RECV_BYTES)
            except (BlockingIOError, InterruptedError):
                return
            except OSError as e:
                self._last_failure = f"connection lost: {e.strerror or e}"
                self._lose(self._last_failure)
                return
            if not data:
                self._last_failure = "the plug-in closed the connection"
                self._lose(self._last_failure)
                return
        try:
            self._absorb(data)
        except _StreamError as e:
            self._last_failure = str(e)
            self._lose(self._last_failure)
            return
        for line in self._split_lines():
            self._handle_line(line)

    def recv(self, timeout_s: float | None = None) -> Message | None:
        """The next message, or None when none came within timeout_s (None waits for ever).

        While reconnecting, an attempt in progress may take up to the connect and hello
        timeouts. Raises ConnectionLost once the connection is gone for good."""
        deadline = None if timeout_s is None else time.monotonic() + timeout_s
        while not self._queue:
            remaining = None if deadline is None else deadline - time.monotonic()
            if remaining is not None and remaining <= 0:
                return None
            self._step(remaining)
        return self._queue.popleft()

    def take_queued(self) -> list[Message]:
        """The messages already read and not yet taken, without reading more."""
        queued = list(self._queue)
        self._queue.clear()
        return queued

    def __iter__(self) -> Iterator[Message]:
        """Yields messages until the connection is gone for good."""
        while True:
            try:
                msg = self.recv()
            except ConnectionLost:
                return
            yield msg

    def pump(self, timeout_s: float = 0.0) -> None:
        """Reads what arrives within timeout_s into state and the queue."""
        deadline = time.monotonic() + timeout_s
        while True:
            self._step(max(0.0, deadline - time.monotonic()))
            if time.monotonic() >= deadline:
                return

    def wait_until(self, cond: Callable[[], bool], timeout_s: float) -> bool:
        """Reads messages (into state and the queue) until cond() holds; False on timeout."""
        deadline = time.monotonic() + timeout_s
        while not cond():
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return False
            self._step(min(remaining, 0.1))
        return True

    # ----------------------------------------------------------------------------------
    # Requests

    def _send(self, data: bytes) -> bool:
        if self._sock is None:
            if not self.reconnect or self._closed or self._lost:
                raise ConnectionLost(self._last_failure or "not connected")
            return False
        try:
            self._sock.sendall(data)
            return True
        except OSError as e:
            self._last_failure = f"connection lost: {e.strerror or e}"
            self._lose(self._last_failure)
            if not self.reconnect:
                raise ConnectionLost(self._last_failure) from None
            return False

    def _send_config(self) -> None:
        fields, _, line = self._config
        # Sent on the socket directly: this also runs inside _open, before it returns.
        try:
            self._sock.sendall(line)
        except OSError as e:
            raise ConnectError(f"the connection closed while configuring: "
                               f"{e.strerror or e}") from None
        self._pending.append(tuple(f.name for f in fields))

    def configure(self, fields: Iterable, commands: Iterable[str] = (), *, wait: bool = True,
                  timeout_s: float = 5.0) -> CfgAck | None:
        """Replaces the plug-in's configuration; fields are Field records, command-line texts
        or dicts. With wait, returns the cfgack (its fields carry the names)."""
        fields = tuple(f for item in fields for f in as_fields(item))
        for f in fields:
            check_size(f.name, self.array_sizes.get(f.dataref))
        commands = tuple(commands)
        line = encode_config(fields, commands, compact=self.compact, stamps=self.stamps)
        self._config = (fields, commands, line)
        # Telemetry read and not taken yet belongs to the table this replaces (the one the
        # plug-in had when the session started, perhaps another client's).
        for msg in self._queue:
            if isinstance(msg, Tel):
                msg.stale = True
        acks = self._acks
        if self._sock is not None:
            try:
                self._send_config()
            except ConnectError as e:
                self._lose(str(e))
                if not self.reconnect:
                    raise ConnectionLost(str(e)) from None
        elif not self.reconnect:
            raise ConnectionLost(self._last_failure or "not connected")
        if not wait:
            return None
        if not self.wait_until(lambda: self._acks > acks, timeout_s):
            raise RequestTimeout(f"no cfgack within {timeout_s:g} s")
        return self.last_ack

    @property
    def fields(self) -> tuple[Field, ...]:
        """The fields of the last configuration this client set."""
        return self._config[0] if self._config else ()

    def request_discover(self, prefix: str = "") -> None:
        self._send(encode_discover(prefix))

    def request_profile(self, n: int = 200) -> None:
        self._send(encode_profile(n))

    def discover(self, prefix: str = "", *, timeout_s: float = 3.0,
                 quiet_s: float = 0.3) -> list[DiscRef]:
        """Lists the datarefs whose names begin with prefix, gathering every page.

        A listing without matches gets no answer at all, so an empty result is known only
        after timeout_s. Pages may keep coming after one that says no more follow (the
        plug-in hands out pages while it is still listing), so the gathering ends only
        after quiet_s without a page."""
        self._collect_disc = []
        self._last_collect = 0.0
        try:
            self.request_discover(prefix)
            start = time.monotonic()

            def done() -> bool:
                now = time.monotonic()
                pages = self._collect_disc
                if not pages:
                    return now - start >= timeout_s
                if pages[-1].more:
                    return now - self._last_collect >= timeout_s
                return now - self._last_collect >= quiet_s

            self.wait_until(done, timeout_s + 3600.0)
            return [r for page in self._collect_disc for r in page.refs]
        finally:
            self._collect_disc = None

    def search(self, text: str, *, timeout_s: float = 3.0) -> tuple[list[DiscRef], int]:
        """The datarefs whose names hold text anywhere, in any case, and how many were
        listed in all. The plug-in filters only by exact prefix, so the whole listing is
        gathered once and filtered here."""
        refs = self.discover("", timeout_s=timeout_s)
        key = text.lower()
        return [r for r in refs if key in r.name.lower()], len(refs)

    def close_names(self, names: Iterable[str], *, count: int = 3,
                    timeout_s: float = 1.0) -> dict[str, list[str]]:
        """Up to count existing dataref names close to each given one (element suffix
        ignored), from a listing of its folder, or of the folder above when that is empty."""
        listings: dict[str, list[str]] = {}

        def listing(prefix: str) -> list[str]:
            if prefix not in listings:
                listings[prefix] = [r.name for r in self.discover(prefix, timeout_s=timeout_s)]
            return listings[prefix]

        out: dict[str, list[str]] = {}
        for name in names:
            base = split_element(name)[0]
            folder = base.rsplit("/", 1)[0] + "/" if "/" in base else ""
            listed = listing(folder)
            if not listed and folder.count("/") > 1:
                listed = listing(folder[:-1].rsplit("/", 1)[0] + "/")
            scored = sorted(((_closeness(base, n), n) for n in listed), reverse=True)
            out[name] = [n for score, n in scored[:count] if score >= 0.8]
        return out

    def profile(self, n: int = 200, *, timeout_s: float = 3.0,
                quiet_s: float = 0.3) -> list[ProfResult]:
        """Measures the read cost of every available configured field, n reads each.

        prof lines say nothing about what follows. When the client knows the configuration
        (from its cfgack) the gathering ends once every available field has a result, or
        after timeout_s: a large n can take longer than the default, and the fields that got
        no result are simply missing from the list (compare with profile_expected()).
        Without a known configuration it ends after quiet_s without a page. No available
        field means no answer: an empty list after timeout_s."""
        self._collect_prof = []
        self._last_collect = 0.0
        expected = self.profile_expected()
        try:
            self.request_profile(n)
            start = time.monotonic()

            def done() -> bool:
                now = time.monotonic()
                pages = self._collect_prof
                if expected is not None:
                    got = {r.id for p in pages for r in p.results}
                    return expected <= got or now - start >= timeout_s
                if not pages:
                    return now - start >= timeout_s
                return now - self._last_collect >= quiet_s

            self.wait_until(done, timeout_s + 3600.0)
            return [r for page in self._collect_prof for r in page.results]
        finally:
            self._collect_prof = None

    def profile_expected(self) -> set[int] | None:
        """Ids of the fields a profile measures: the available ones of the acknowledged
        configuration; None when the client does not know the configuration."""
        if not self.state.configured:
            return None
        return {i for i, f in self.state.fields.items() if f.avail}

    def wait_ident(self, timeout_s: float = 3.0) -> Ident | None:
        """The aircraft identity. The plug-in sends its latest one right after the token,
        before any telemetry, so a tel line without an ident before it means none exists."""
        def seen() -> bool:
            return self.state.ident is not None or self.state.tel_lines + self.state.stale_lines > 0
        self.wait_until(seen, timeout_s)
        if self.state.ident is None and self.state.tel_lines + self.state.stale_lines > 0:
            # An ident posted in the same moment would follow on the next pass.
            self.wait_until(lambda: self.state.ident is not None, 0.1)
        return self.state.ident
