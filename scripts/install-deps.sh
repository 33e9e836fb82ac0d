#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, test and run Corvane (as root).
set -euo pipefail
packages=(g++ cmake ninja-build git libgtest-dev libgmock-dev libbenchmark-dev locales-all
          # zlib, linked into the plug-in for the deflated stream, on Linux and for Windows.
          zlib1g-dev libz-mingw-w64-dev
          python3 python3-pytest util-linux
          # Fuzzing: clang with libFuzzer and the sanitizer runtimes.
          clang libclang-rt-14-dev
          # Windows: the cross compiler (its -posix variant has std::thread), GoogleTest's
          # sources to build with it, and wine to run what it builds (wine brings the command).
          g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest wine wine64 zip
          # MQTT bridge: the broker its tests start, the client library, certificates for TLS.
          mosquitto mosquitto-clients python3-paho-mqtt openssl
          # corvane plot; corvane web with the chart library it serves, and the headless
          # browser its tests drive
          python3-matplotlib libjs-chart.js chromium chromium-driver python3-selenium
          # The shipped Linux plug-in: the Debian 11 root it is built against and tested in
          # (mmdebstrap; chroot and unshare come with coreutils and util-linux).
          mmdebstrap
          # The Python client as a wheel, built offline (pip without build isolation), and the
          # fresh virtual environment it is installed into to be tried; unzip to try the zip.
          python3-pip python3-setuptools python3-wheel python3-venv unzip)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
