#!/usr/bin/env bash
# Runs a command of the build machine with the Debian 11 root (scripts/debian11-root.sh) ready
# to be entered with chroot as a whole system: in a mount namespace of the command's own, the
# root gets /proc, /sys and /dev, and the build machine's /tmp, this checkout and the shared data
# folder beside it (when there is one) at their own paths, so that a program started in the root (scripts/debian11-sim.sh) sees the folders a test
# gives it. The mounts exist for the command only and end with it; nothing outside sees them.
#   scripts/in-debian11.sh COMMAND [ARG...]      (as root; CORVANE_DEBIAN11_ROOT as there)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
root=${CORVANE_DEBIAN11_ROOT:-$top/build/debian11-root}
if [ ! -f "$root/.corvane-root" ]; then
  echo "in-debian11: no Debian 11 root at $root (scripts/debian11-root.sh makes it)" >&2
  exit 1
fi
if [ "${CORVANE_IN_DEBIAN11:-}" != "$root" ]; then
  export CORVANE_IN_DEBIAN11=$root CORVANE_DEBIAN11_ROOT=$root
  exec unshare --mount --propagation private -- "$0" "$@"
fi
mount -t proc proc "$root/proc"
mount --bind /sys "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /tmp "$root/tmp"
mkdir -p "$root$top"
mount --bind "$top" "$root$top"
# X-Plane 12's dataref and command lists beside the checkout, which tests hand to corvane-sim,
# read-only at their own path.
shared=$(cd "$top/.." && pwd)/shared
if [ -d "$shared" ]; then
  mkdir -p "$root$shared"
  mount --bind "$shared" "$root$shared"
  mount -o remount,bind,ro "$root$shared" 2>/dev/null || true
fi
"$@"
