#!/usr/bin/env bash
# Builds and runs the whole suite in the three presets: default, asan (Address and
# UndefinedBehavior sanitizers) and tsan (ThreadSanitizer).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan tsan)
for p in "${presets[@]}"; do
  echo "=== preset $p"
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p"
  if [ "$p" = tsan ]; then
    # ThreadSanitizer's shadow memory does not fit the address space layout of kernels with
    # high mmap randomisation; run its tests without it.
    setarch "$(uname -m)" -R ctest --preset "$p"
  else
    ctest --preset "$p"
  fi
  if [ "$p" = default ]; then
    echo "=== tick cost on the stand-in simulator (figures, not a pass/fail test)"
    build/default/bench/corvane_bench --benchmark_min_time=0.2
  fi
  if [ "$p" = default ] && [ -d clients/python/tests ]; then
    echo "=== python client against the plug-in in corvane-sim"
    CORVANE_SIM="$PWD/build/default/corvane-sim" PYTHONPATH="$PWD/clients/python" \
      /usr/bin/python3 -m pytest -q -p no:cacheprovider clients/python/tests
  fi
done
