#!/usr/bin/env bash
# Builds and runs the whole suite in the presets: default, portable (the Linux plug-in as it
# ships, built against Debian 11's glibc 2.31: its symbol versions checked, then loaded and
# driven inside a Debian 11 root, and the Python client's suite run against it there), asan
# (Address and UndefinedBehavior sanitizers), tsan (ThreadSanitizer), fuzz (the libFuzzer
# targets: their regression cases, then FUZZ_SECONDS, default 30, of fuzzing each;
# fuzz/README.md says how to run them longer) and windows (the plug-in, corvane-sim.exe and
# every test cross-built with mingw-w64; the GoogleTest suites and the Python client's suite
# run under wine).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default portable asan tsan fuzz windows)

# The windows preset's wine server runs persistent; end it however this script ends.
stop_wine() {
  if [ -d build/windows/wineprefix ]; then
    WINEPREFIX="$PWD/build/windows/wineprefix" wineserver -k >/dev/null 2>&1 || true
    WINEPREFIX="$PWD/build/windows/wineprefix" wineserver -w >/dev/null 2>&1 || true
  fi
}
trap stop_wine EXIT

python_suite() {
  local sim=$1
  shift
  if [ -d clients/python/tests ]; then
    echo "=== python client against the plug-in in $sim"
    # Screenshots of the web page go under build/, whichever simulator the suite runs.
    CORVANE_SIM="$PWD/$sim" PYTHONPATH="$PWD/clients/python" \
      CORVANE_ARTIFACTS="$PWD/build/test-artifacts/$(basename "$(dirname "$sim")")" \
      "$@" /usr/bin/python3 -m pytest -q -p no:cacheprovider clients/python/tests
  fi
}

for p in "${presets[@]}"; do
  echo "=== preset $p"
  started=$SECONDS
  if [ "$p" = portable ]; then
    # The Debian 11 root the preset builds against and its tests run in: made once (about a
    # minute), then kept in build/debian11-root.
    scripts/debian11-root.sh >/dev/null
  fi
  cmake --preset "$p" >/dev/null
  if [ "$p" = windows ]; then
    # Start the wine server and its prefix's programs detached from every pipe before anything
    # runs under wine (build/windows/wine-run does it, once); boot while the build runs.
    build/windows/wine-run cmd.exe /c exit 0 </dev/null >/dev/null 2>&1 &
    boot=$!
  fi
  cmake --build --preset "$p"
  if [ "$p" = windows ]; then
    wait "$boot" || true
  fi
  if [ "$p" = tsan ]; then
    # ThreadSanitizer's shadow memory does not fit the address space layout of kernels with
    # high mmap randomisation; run its tests without it.
    setarch "$(uname -m)" -R ctest --preset "$p"
  elif [ "$p" = portable ]; then
    # No GoogleTest suite here (the other presets run it); the shipped plug-in's own checks,
    # then the Python client's suite with corvane-sim and the plug-in inside the root.
    echo "=== the portable plug-in: symbol versions, and a session with it inside Debian 11"
    scripts/in-debian11.sh scripts/check-portable.py
    python_suite scripts/debian11-sim.sh scripts/in-debian11.sh
  else
    ctest --preset "$p"
  fi
  if [ "$p" = fuzz ]; then
    for target in fuzz_recognisers fuzz_numbers fuzz_config fuzz_session; do
      echo "=== fuzzing $target for ${FUZZ_SECONDS:-30} s"
      # A corpus of this build's own, seeded from the repository's, so fuzzing never writes
      # into the source tree; a crash input lands in build/fuzz/crashes.
      mkdir -p "build/fuzz/corpus/$target" build/fuzz/crashes
      cp -n "fuzz/corpus/$target"/* "build/fuzz/corpus/$target/"
      "build/fuzz/fuzz/$target" -max_total_time="${FUZZ_SECONDS:-30}" -timeout=10 -dict=fuzz/corvane.dict \
        -print_final_stats=1 -artifact_prefix="build/fuzz/crashes/$target-" "build/fuzz/corpus/$target" \
        2>&1 | grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)|ERROR|SUMMARY|broken|differs' \
        || true
      if ls "build/fuzz/crashes/$target-"* >/dev/null 2>&1; then
        echo "$target found an input that breaks it: build/fuzz/crashes/ (keep it in fuzz/regress/$target once mended)"
        exit 1
      fi
    done
  fi
  if [ "$p" = default ]; then
    echo "=== tick cost on the stand-in simulator (figures, not a pass/fail test)"
    build/default/bench/corvane_bench --benchmark_min_time=0.2
    python_suite build/default/corvane-sim
  fi
  if [ "$p" = windows ]; then
    # corvane-sim.exe under wine, started by a script that takes corvane-sim's arguments.
    CORVANE_SIM_UNDER_WINE=1 python_suite build/windows/corvane-sim
    stop_wine
  fi
  echo "=== preset $p took $((SECONDS - started)) s"
done

# With both shipped builds made, the drop-in folder the simulator loads, zipped.
if [[ " ${presets[*]} " == *" portable "* && " ${presets[*]} " == *" windows "* ]]; then
  echo "=== drop-in folder"
  scripts/package.sh
fi
