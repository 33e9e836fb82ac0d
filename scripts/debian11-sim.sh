#!/bin/sh
# The portable build's corvane-sim run inside the Debian 11 root, called like corvane-sim (the
# Python suite's CORVANE_SIM). Paths given to it must be visible in the root: run the caller under
# scripts/in-debian11.sh. The build machine's loader settings stay outside. exec all the way
# down: signals sent to this process reach corvane-sim.
top=$(cd "$(dirname "$0")/.." && pwd)
root=${CORVANE_DEBIAN11_ROOT:-$top/build/debian11-root}
exec /usr/sbin/chroot "$root" /usr/bin/env -u LD_LIBRARY_PATH -u LD_PRELOAD -u LD_AUDIT \
  "$top/build/portable/corvane-sim" "$@"
