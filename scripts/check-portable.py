#!/usr/bin/python3
"""Checks the portable build, the Linux plug-in as it ships, against Debian 11 (glibc 2.31).

    scripts/check-portable.py [--build build/portable] [--root build/debian11-root]
                              [--plugin PATH]   (another copy of the plug-in, e.g. the stripped
                                                 one scripts/package.sh zips)

1. Symbol versions, with objdump -T, of the plug-in and of corvane-sim: nothing above
   GLIBC_2.31, no GLIBCXX or CXXABI version (the C++ runtime is inside), GCC_ versions only
   as the root's libgcc_s.so.1 offers them, no undefined symbol without a version except the
   simulator's XPLM* functions (the plug-in only) and the known weak ones; only the C
   library's own libraries and libgcc_s.so.1 needed; the plug-in exports its five entry
   points and nothing else.
2. A real load: corvane-sim runs inside the Debian 11 root (chroot, clean environment) and
   loads the plug-in with RTLD_NOW, which binds every symbol; a client outside the root drives
   a session over loopback: hello, auth, a configuration, its cfgack, the keyframe and
   deltas (every number checked to be written with 17 significant digits), a read-cost
   profile (two decimals), then quit and a clean exit.

Symbol checks catch what the link recorded; only the load tells whether the loader agrees
(an unversioned reference such as __libc_single_threaded passes objdump and fails there).
Runs as root (chroot). Exit status 0 when everything holds.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(TOP / "clients" / "python"))
from corvane.client import DEFAULT_TOKEN  # noqa: E402  (the plug-in's default token)

GLIBC_MAX = (2, 31)
ALLOWED_NEEDED = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
                  "ld-linux-x86-64.so.2", "libgcc_s.so.1"}
ENTRY_POINTS = {"XPluginStart", "XPluginStop", "XPluginEnable", "XPluginDisable",
                "XPluginReceiveMessage"}
# Weak references without a version that resolve to nothing when absent, by design:
# profiling (gprof) and the transactional-memory runtime (libitm) hooks of crtbegin and the C++
# runtime, and the runtime's weak reference to its own pure-virtual handler.
WEAK_OK = re.compile(r"^(__gmon_start__|_ITM_\w+|_ZGTt\w+|__cxa_pure_virtual)$")

# Inside the root, one folder per run; kept after a failure, to look at.
STAGE = f"/opt/corvane-check-{os.getpid()}"
START_TIMEOUT_S = 15.0
STEP_TIMEOUT_S = 10.0

failures: list[str] = []


def fail(what: str) -> None:
    failures.append(what)
    print(f"FAIL: {what}")


def dynamic_symbols(path: Path) -> list[dict]:
    """objdump -T: one dict per dynamic symbol (name, version or None, undefined, weak)."""
    out = subprocess.run(["objdump", "-T", str(path)], check=True, capture_output=True,
                         text=True).stdout
    symbols = []
    for line in out.splitlines():
        if "\t" not in line:
            continue
        left, right = line.split("\t", 1)
        parts = right.split()
        if len(parts) < 2:
            continue
        version = parts[1].strip("()") if len(parts) >= 3 else None
        symbols.append({"name": parts[-1],
                        "version": None if version in (None, "Base") else version,
                        "undefined": "*UND*" in left,
                        "weak": " w " in left[:24],
                        "global": " g " in left[:24]})
    return symbols


def needed(path: Path) -> list[str]:
    out = subprocess.run(["readelf", "-d", str(path)], check=True, capture_output=True,
                         text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def version_key(v: str) -> tuple[int, ...]:
    return tuple(int(x) for x in re.findall(r"\d+", v))


def check_binary(path: Path, *, plugin: bool, gcc_versions: set[str]) -> None:
    name = path.name
    if not path.is_file():
        fail(f"{path} does not exist (build the portable preset first)")
        return
    symbols = dynamic_symbols(path)
    glibc, gcc = set(), set()
    for s in symbols:
        if not s["undefined"]:
            continue
        v = s["version"]
        if v is None:
            if plugin and s["name"].startswith("XPLM"):
                continue
            if s["weak"] and WEAK_OK.match(s["name"]):
                continue
            fail(f"{name}: undefined symbol {s['name']} without a version "
                 f"(nothing in glibc 2.31 provides it; the load would fail)")
        elif v.startswith("GLIBC_") and re.fullmatch(r"GLIBC_[\d.]+", v):
            glibc.add(v)
            if version_key(v) > GLIBC_MAX:
                fail(f"{name}: {s['name']} needs {v}, above glibc 2.31")
        elif v.startswith(("GLIBCXX_", "CXXABI_")):
            fail(f"{name}: {s['name']} needs {v}: the C++ runtime must be linked in")
        elif v.startswith("GCC_"):
            gcc.add(v)
            if v not in gcc_versions:
                fail(f"{name}: {s['name']} needs {v}, which Debian 11's libgcc_s.so.1 lacks")
        else:
            fail(f"{name}: {s['name']} needs version {v}")
    libs = needed(path)
    for lib in libs:
        if lib not in ALLOWED_NEEDED:
            fail(f"{name}: needs {lib}, which is not the C library's own or libgcc_s.so.1")
    if plugin:
        exported = {s["name"] for s in symbols if not s["undefined"] and s["global"]}
        if exported != ENTRY_POINTS:
            fail(f"{name}: exports {sorted(exported)}, not exactly the five entry points")
    print(f"{name}: highest {max(glibc, key=version_key, default='-')}"
          f" and {max(gcc, key=version_key, default='no GCC_')}; needs {' '.join(libs)}")


def libgcc_versions(root: Path) -> set[str]:
    lib = root / "lib/x86_64-linux-gnu/libgcc_s.so.1"
    return {s["version"] for s in dynamic_symbols(lib) if not s["undefined"] and s["version"]}


def ports_free(first: int, count: int) -> bool:
    for port in range(first, first + count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", port))
            s.listen(1)
        except OSError:
            return False
        finally:
            s.close()
    return True


def own_port_base() -> int:
    """Ten free ports below the kernel's ephemeral range: the fixed range may be taken."""
    start = os.getpid() % 1000
    for i in range(1000):
        base = 22000 + ((start + i) % 1000) * 10
        if ports_free(base, 10):
            return base
    raise RuntimeError("no ten consecutive free ports between 22000 and 32000")


class Lines:
    """Lines from the plug-in, each waited for with a deadline."""

    def __init__(self, sock: socket.socket):
        self.sock = sock
        self.buf = b""

    def next(self, timeout_s: float) -> bytes | None:
        deadline = time.monotonic() + timeout_s
        while b"\n" not in self.buf:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            self.sock.settimeout(remaining)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not data:
                return None
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return line

    def until(self, want, timeout_s: float, what: str) -> tuple[dict, bytes] | None:
        """The first message for which want(msg) holds, within timeout_s."""
        deadline = time.monotonic() + timeout_s
        while True:
            line = self.next(max(0.0, deadline - time.monotonic()))
            if line is None:
                fail(f"no {what} within {timeout_s:g} s")
                return None
            msg = decode(line)
            if want(msg):
                return msg, line


BARE = re.compile(rb'(?<=[:\[,])(-?nan|-?inf)(?=[,}\]])')


def decode(line: bytes) -> dict:
    """A plug-in line as JSON; bare nan and inf become strings."""
    return json.loads(BARE.sub(rb'"\1"', line))


TEL_VALUE = re.compile(rb'"(\d+)":(-?nan|-?inf|-?[0-9][0-9.e+-]*|"[^"]*")')


def check_numbers(line: bytes) -> int:
    """Every finite value of a tel line written as C's %.17g writes it; returns how many."""
    count = 0
    for key, raw in TEL_VALUE.findall(line.split(b'"v":', 1)[1]):
        text = raw.decode()
        if text.startswith('"') or text.lstrip("-") in ("nan", "inf"):
            continue
        count += 1
        if "%.17g" % float(text) != text:
            fail(f"value {text} of id {key.decode()} is not written with 17 significant digits")
    return count


def session(root: Path, plugin: Path, sim: Path) -> None:
    stage = root / STAGE.lstrip("/")
    shutil.rmtree(stage, ignore_errors=True)
    stage.mkdir(parents=True)
    shutil.copy2(sim, stage / "corvane-sim")
    shutil.copy2(plugin, stage / "CorvanePlugin.xpl")
    port_file = stage / "xp/Resources/plugins/CorvanePlugin/port.txt"
    libc = subprocess.run([shutil.which("chroot") or "/usr/sbin/chroot", str(root),
                           "/lib/x86_64-linux-gnu/libc.so.6"], capture_output=True, text=True)
    print(f"root: {root}: {libc.stdout.splitlines()[0] if libc.stdout else libc.stderr.strip()}")

    base = own_port_base()
    log_path = stage / "sim.log"
    # A clean environment: nothing of the build machine's (LD_LIBRARY_PATH, LD_PRELOAD) leaks
    # in; the plug-in moves to this run's own ports and uses the default session token.
    args = [shutil.which("chroot") or "/usr/sbin/chroot", str(root), "/usr/bin/env", "-i",
            "PATH=/usr/bin:/bin", f"CORVANE_TEST_BASE_PORT={base}",
            f"{STAGE}/corvane-sim", "--root", f"{STAGE}/xp", "--plugin",
            f"{STAGE}/CorvanePlugin.xpl", "--seconds", "120"]
    with open(log_path, "w") as log:
        proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=log,
                                stderr=subprocess.STDOUT, text=True)
    try:
        drive(proc, port_file)
    finally:
        if proc.poll() is None:
            try:
                proc.stdin.write("quit\n")
                proc.stdin.flush()
                proc.stdin.close()
            except OSError:
                pass
            try:
                proc.wait(timeout=STEP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                fail("corvane-sim did not end on quit")
        if proc.returncode != 0:
            fail(f"corvane-sim ended with status {proc.returncode}")
        if failures:
            print(f"--- corvane-sim's output ({log_path}):")
            print(log_path.read_text(errors="replace")[-4000:])
        else:
            shutil.rmtree(stage, ignore_errors=True)


def drive(proc: subprocess.Popen, port_file: Path) -> None:
    deadline = time.monotonic() + START_TIMEOUT_S
    port = None
    while port is None:
        if proc.poll() is not None:
            fail(f"corvane-sim exited with {proc.returncode} before listening")
            return
        try:
            text = port_file.read_text().strip()
            port = int(text) if text.isdigit() else None
        except OSError:
            pass
        if port is None:
            if time.monotonic() > deadline:
                fail(f"no port file within {START_TIMEOUT_S:g} s")
                return
            time.sleep(0.05)

    # What the process runs on: the root's C library, and the plug-in.
    maps = Path(f"/proc/{proc.pid}/maps").read_text()
    if "/lib/x86_64-linux-gnu/libc-2.31.so" not in maps:
        fail("corvane-sim does not run on the root's glibc 2.31")
    if f"{STAGE}/xp/Resources/plugins/CorvanePlugin/lin_x64/CorvanePlugin.xpl" not in maps \
            and f"{STAGE}/CorvanePlugin.xpl" not in maps:
        fail("the plug-in is not mapped into corvane-sim")
    print(f"corvane-sim in the root: listening on port {port}, on libc-2.31.so, plug-in loaded")

    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        lines = Lines(sock)
        got = lines.until(lambda m: True, STEP_TIMEOUT_S, "hello")
        if not got:
            return
        hello, raw = got
        print(f"hello: {raw.decode()}")
        if hello.get("t") != "hello" or hello.get("proto") != 1 or hello.get("arch") != "x86_64" \
                or not re.fullmatch(r"[0-9a-f]{40}", str(hello.get("build_id"))):
            fail(f"unexpected hello {raw!r}")
            return
        sock.sendall(json.dumps({"t": "auth", "token": DEFAULT_TOKEN},
                                separators=(",", ":")).encode() + b"\n")
        if not lines.until(lambda m: m.get("t") == "tel", STEP_TIMEOUT_S, "first tel after auth"):
            return
        fields = [
            {"name": "sim/flightmodel/position/elevation", "type": 4, "hz": 20, "eps": 0, "peak": 0},
            {"name": "sim/flightmodel/position/indicated_airspeed", "type": 2, "hz": 10,
             "eps": 0.001, "peak": 1},
            {"name": "sim/flightmodel2/engines/N1_percent[0]", "type": 2, "hz": 5, "eps": 0.25,
             "peak": 3},
            {"name": "sim/aircraft/engine/acf_num_engines", "type": 1, "hz": 1, "eps": 0, "peak": 0},
            {"name": "sim/aircraft/view/acf_ICAO", "type": 32, "hz": 1, "eps": 0, "peak": 0},
            {"name": "sim/corvane/check/no_such_dataref", "type": 2, "hz": 1, "eps": 0, "peak": 0},
        ]
        sock.sendall(json.dumps({"fields": fields, "commands": []},
                                separators=(",", ":")).encode() + b"\n")
        got = lines.until(lambda m: m.get("t") == "cfgack", STEP_TIMEOUT_S, "cfgack")
        if not got:
            return
        ack, raw = got
        print(f"cfgack: {raw.decode()}")
        avail = [f.get("avail") for f in ack.get("fields", [])]
        types = [f.get("type") for f in ack.get("fields", [])]
        # An element of an array dataref is read as the array (8).
        if avail != [1, 1, 1, 1, 1, 0] or types[:5] != [4, 2, 8, 1, 32]:
            fail(f"cfgack does not match the configuration: {raw!r}")
        got = lines.until(lambda m: m.get("t") == "tel" and m.get("kf") == 1, STEP_TIMEOUT_S,
                          "keyframe after the cfgack")
        if not got:
            return
        kf, raw = got
        print(f"keyframe: {raw.decode()}")
        numbers = check_numbers(raw)
        want = {"0", "1", "2", "3", "4", "100001", "100002"}
        if not want <= set(kf.get("v", {})):
            fail(f"keyframe lacks {sorted(want - set(kf.get('v', {})))}")
        if kf["v"].get("4") != "C172":
            fail(f"the aircraft's ICAO type arrived as {kf['v'].get('4')!r}, not \"C172\"")
        deltas, elevations = 0, {kf["v"].get("0")}
        deadline = time.monotonic() + STEP_TIMEOUT_S
        last = b""
        while deltas < 5 or len(elevations) < 3:
            got = lines.until(lambda m: m.get("t") == "tel",
                              max(0.0, deadline - time.monotonic()), "five deltas")
            if not got:
                return
            tel, raw = got
            numbers += check_numbers(raw)
            if tel.get("kf") != 0:
                continue        # another keyframe (an aircraft load) is no delta
            deltas += 1
            if "0" in tel["v"]:
                elevations.add(tel["v"]["0"])
            last = raw
        print(f"deltas: {deltas} lines, {numbers} numbers, elevation moved through "
              f"{len(elevations)} values; last: {last.decode()}")
        sock.sendall(b'{"t":"profile","n":50}\n')
        got = lines.until(lambda m: m.get("t") == "prof", STEP_TIMEOUT_S, "prof")
        if not got:
            return
        prof, raw = got
        print(f"prof: {raw.decode()}")
        ids = [r.get("id") for r in prof.get("r", [])]
        if sorted(ids) != [0, 1, 2, 3, 4]:
            fail(f"prof lists ids {ids}, not the five fields that exist")
        for ns in re.findall(rb'"ns":([^,}]*)', raw):
            if "%.2f" % float(ns) != ns.decode():
                fail(f"read cost {ns.decode()} is not written with two decimals")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=str(TOP / "build" / "portable"))
    ap.add_argument("--root", default=os.environ.get("CORVANE_DEBIAN11_ROOT",
                                                     str(TOP / "build" / "debian11-root")))
    ap.add_argument("--plugin", help="the plug-in to check (default: the build's)")
    args = ap.parse_args()
    build, root = Path(args.build), Path(args.root)
    plugin = Path(args.plugin or build / "CorvanePlugin" / "lin_x64" / "CorvanePlugin.xpl")
    sim = build / "corvane-sim"
    if not (root / ".corvane-root").is_file():
        print(f"FAIL: no Debian 11 root at {root} (scripts/debian11-root.sh makes it)")
        return 1
    gcc_versions = libgcc_versions(root)
    check_binary(plugin, plugin=True, gcc_versions=gcc_versions)
    check_binary(sim, plugin=False, gcc_versions=gcc_versions)
    if plugin.is_file() and sim.is_file():
        # Even after a symbol failure: what the loader says about it belongs in the report.
        session(root, plugin, sim)
    if failures:
        print(f"portable check: {len(failures)} failure(s)")
        return 1
    print("portable check: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
