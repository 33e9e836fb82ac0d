#!/usr/bin/python3
"""Tries the release zip the way a new user on Linux would, following its README.txt.

    scripts/check-package.py build/package/CorvanePlugin-VERSION-BUILDID.zip
                             [--sim build/portable/corvane-sim]

1. Unzips it into a fresh folder: CorvanePlugin/ (lin_x64 and win_x64 plug-ins,
   VERSION.txt), the client's wheel and README.txt, which names that wheel, the plug-in
   folder's place and the session token.
2. Puts CorvanePlugin/ into a simulator folder's Resources/plugins/ and starts corvane-sim
   there with that copy of the plug-in, with a session token of the user's own in
   CORVANE_SESSION_TOKEN.
3. Makes a fresh virtual environment (python3 -m venv), installs the wheel into it offline
   and runs that environment's corvane command, nothing of this checkout on its path:
   --version, ident and tail with the same token in the environment.

The plug-in listens on ten free ports of this run's own (CORVANE_TEST_BASE_PORT), so that a
simulator holding 49100-49109 on this machine changes nothing. Exit status 0 when
everything holds; the folder is removed then and kept, to look at, otherwise.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent
DEFAULT_TOKEN = "qtn-vb-4Hw8Ys2LcR6f"
USER_TOKEN = "my-own-token-7Qx"
ELEVATION = "sim/flightmodel/position/elevation"
START_TIMEOUT_S = 20.0

failures: list[str] = []


def fail(what: str) -> None:
    failures.append(what)
    print(f"check-package: FAIL {what}", file=sys.stderr)


def user_env(**extra: str) -> dict[str, str]:
    """A user's shell: no PYTHONPATH into this checkout, no corvane or pip settings."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("PYTHON", "CORVANE_", "PIP_", "VIRTUAL_ENV"))}
    env["PIP_NO_INDEX"] = "1"
    env.update(extra)
    return env


def run(args: list, cwd: Path, **env: str) -> subprocess.CompletedProcess | None:
    r = subprocess.run([str(a) for a in args], cwd=cwd, capture_output=True, text=True,
                       timeout=120, env=user_env(**env))
    if r.returncode != 0:
        fail(f"{' '.join(map(str, args))}: exit {r.returncode}\n{r.stdout[-1500:]}"
             f"{r.stderr[-2500:]}")
        return None
    return r


def ports_free(first: int, count: int) -> bool:
    for port in range(first, first + count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", port))
        except OSError:
            return False
        finally:
            s.close()
    return True


def own_port_base() -> int:
    start = os.getpid() % 1000
    for i in range(1000):
        base = 22000 + ((start + i) % 1000) * 10
        if ports_free(base, 10):
            return base
    raise RuntimeError("no ten consecutive free ports between 22000 and 32000")


def check_contents(folder: Path, version: str) -> Path | None:
    """The zip's top level, and what README.txt tells. Returns the wheel."""
    wheels = sorted(folder.glob("corvane-*.whl"))
    want = {"CorvanePlugin", "README.txt"}
    top = {p.name for p in folder.iterdir()}
    if not want <= top or len(wheels) != 1 or len(top) != 3:
        fail(f"the zip holds {sorted(top)}: want CorvanePlugin/, README.txt and one "
             f"corvane-*.whl")
        return None
    for arch in ("lin_x64", "win_x64"):
        if not (folder / "CorvanePlugin" / arch / "CorvanePlugin.xpl").is_file():
            fail(f"no CorvanePlugin/{arch}/CorvanePlugin.xpl")
    wheel = wheels[0]
    if wheel.name != f"corvane-{version}-py3-none-any.whl":
        fail(f"the wheel {wheel.name} is not of version {version}")
    text = (folder / "README.txt").read_text(encoding="utf-8", errors="replace")
    for needle in (wheel.name, "Resources/plugins", "Resources\\plugins", DEFAULT_TOKEN,
                   "CORVANE_SESSION_TOKEN", "py -m pip install", "python3 -m pip install",
                   "python3 -m venv", "corvane tail", f"Corvane {version}"):
        if needle not in text:
            fail(f"README.txt does not say {needle!r}")
    return wheel


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("zip", type=Path)
    p.add_argument("--sim", type=Path, default=TOP / "build/portable/corvane-sim",
                   help="the corvane-sim that loads the zip's Linux plug-in")
    args = p.parse_args()
    version = re.match(r"CorvanePlugin-([0-9.]+)-[0-9a-f]+\.zip$", args.zip.name)
    if version is None:
        print(f"check-package: {args.zip} is not named CorvanePlugin-VERSION-BUILDID.zip",
              file=sys.stderr)
        return 1
    version = version.group(1)
    work = Path(tempfile.mkdtemp(prefix="corvane-package-check-"))
    print(f"check-package: trying {args.zip} in {work}")

    unzipped = work / "download"
    unzipped.mkdir()
    r = run(["unzip", "-q", args.zip.resolve()], unzipped)
    with zipfile.ZipFile(args.zip) as z:
        bad = z.testzip()
    if r is None or bad is not None:
        fail(f"the zip does not unzip whole ({bad or 'unzip failed'})")
        return 1
    wheel = check_contents(unzipped, version)
    if wheel is None:
        return 1

    # The folder goes into the simulator's Resources/plugins/.
    xp = work / "X-Plane 12"
    plugins = xp / "Resources" / "plugins"
    plugins.mkdir(parents=True)
    shutil.copytree(unzipped / "CorvanePlugin", plugins / "CorvanePlugin")
    xpl = plugins / "CorvanePlugin" / "lin_x64" / "CorvanePlugin.xpl"
    port_file = plugins / "CorvanePlugin" / "port.txt"
    sim_log = work / "corvane-sim.log"
    with open(sim_log, "w") as log:
        sim = subprocess.Popen([args.sim, "--root", xp, "--plugin", xpl, "--seconds", "120"],
                               stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT,
                               text=True, env=dict(os.environ, CORVANE_SESSION_TOKEN=USER_TOKEN,
                                                   CORVANE_TEST_BASE_PORT=str(own_port_base())))
    try:
        deadline = time.monotonic() + START_TIMEOUT_S
        while not port_file.is_file() and sim.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        if not port_file.is_file():
            fail(f"corvane-sim with the zip's plug-in wrote no port file:\n"
                 f"{sim_log.read_text(errors='replace')[-2000:]}")
            return 1

        venv = work / "venv"
        steps = [["/usr/bin/python3", "-m", "venv", venv],
                 [venv / "bin/python", "-m", "pip", "install", wheel]]
        if any(run(step, unzipped) is None for step in steps):
            return 1
        corvane = venv / "bin" / "corvane"
        r = run([corvane, "--version"], work)
        if r is not None and r.stdout.strip() != f"corvane {version}":
            fail(f"corvane --version says {r.stdout.strip()!r}")
        r = run([corvane, "ident", "--root", xp], work, CORVANE_SESSION_TOKEN=USER_TOKEN)
        if r is not None and "icao     C172" not in r.stdout:
            fail(f"corvane ident:\n{r.stdout}")
        r = run([corvane, "tail", "--plain", "--seconds", "2", "--root", xp, f"{ELEVATION}:hz=5"],
                work, CORVANE_SESSION_TOKEN=USER_TOKEN)
        if r is not None:
            values = re.findall(re.escape(ELEVATION) + r"=([-0-9.e+]+)", r.stdout)
            if len(values) < 3 or not all(1400 < float(v) < 1600 for v in values):
                fail(f"corvane tail showed no elevation:\n{r.stdout[-1500:]}")
        # The default token is refused by a simulator that has its own.
        wrong = subprocess.run([corvane, "ident", "--root", xp], cwd=work, capture_output=True,
                               text=True, timeout=60, env=user_env())
        if wrong.returncode != 2 or "was not accepted" not in wrong.stderr:
            fail(f"corvane ident with the default token: exit {wrong.returncode}\n{wrong.stderr}")
    finally:
        if sim.poll() is None:
            try:
                sim.stdin.write("quit\n")
                sim.stdin.close()
                sim.wait(timeout=15)
            except (OSError, subprocess.TimeoutExpired):
                sim.kill()
                sim.wait()
        if sim.returncode != 0:
            fail(f"corvane-sim ended with status {sim.returncode}:\n"
                 f"{sim_log.read_text(errors='replace')[-2000:]}")
    if failures:
        print(f"check-package: {len(failures)} failures; the folder is kept: {work}",
              file=sys.stderr)
        return 1
    shutil.rmtree(work)
    print(f"check-package: {args.zip.name}: unzipped, the plug-in loaded from "
          f"Resources/plugins/CorvanePlugin, the wheel installed into a fresh virtual "
          f"environment, and its corvane read the simulator with the user's token")
    return 0


if __name__ == "__main__":
    sys.exit(main())
