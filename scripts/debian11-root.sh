#!/usr/bin/env bash
# Makes the Debian 11 ("bullseye", glibc 2.31) root that the portable preset builds against
# (its --sysroot) and that the test runs the portable corvane-sim and plug-in in (chroot):
# build/debian11-root, made once with mmdebstrap (as root) and kept; a later run that finds it
# complete does nothing. Prints the root's path.
#
# CORVANE_DEBIAN11_ROOT chooses another folder. CORVANE_DEBIAN11_MIRROR replaces the mirror:
# once Debian 11's long-term support ends, deb.debian.org stops serving it and
# http://archive.debian.org/debian serves it instead.
set -euo pipefail
cd "$(dirname "$0")/.."
root=${CORVANE_DEBIAN11_ROOT:-$PWD/build/debian11-root}
# What the root holds; a root made from another recipe is made again.
recipe="bullseye essential libc6-dev linux-libc-dev zlib1g-dev relative-links 2"
stamp="$root/.corvane-root"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$recipe" ]; then
  echo "debian11-root: $root, kept from an earlier run" >&2
  echo "$root"
  exit 0
fi

started=$SECONDS
new="$root.new"
rm -rf "$new" "$root"
mkdir -p "$(dirname "$root")"
mirrors=()
[ -z "${CORVANE_DEBIAN11_MIRROR:-}" ] || mirrors=("deb $CORVANE_DEBIAN11_MIRROR bullseye main")
# The essential packages (the C library, libgcc_s, a shell), the C library's headers and link
# files, and zlib's static library, which the plug-in carries inside; no compiler: GCC comes
# from the build machine.
mmdebstrap --quiet --variant=essential --include=libc6-dev,linux-libc-dev,zlib1g-dev \
  bullseye "$new" "${mirrors[@]}" >&2

# Links inside the root that name an absolute path (/lib64/ld-linux-x86-64.so.2,
# usr/lib/x86_64-linux-gnu/libpthread.so -> /lib/...) would, used as a sysroot, lead to the
# build machine's own libraries and mix the two systems silently. Relative, they mean the same
# inside the root (chroot) and stay inside it from outside.
/usr/bin/python3 - "$new" <<'EOF'
import os, sys
root = sys.argv[1]
count = 0
for dirpath, dirnames, filenames in os.walk(root):
    for name in dirnames + filenames:
        path = os.path.join(dirpath, name)
        if not os.path.islink(path):
            continue
        target = os.readlink(path)
        if not target.startswith("/"):
            continue
        os.unlink(path)
        os.symlink(os.path.relpath(root + target, dirpath), path)
        count += 1
print(f"debian11-root: {count} absolute links made relative", file=sys.stderr)
EOF
echo "$recipe" >"$new/.corvane-root"
mv "$new" "$root"
echo "debian11-root: made $root in $((SECONDS - started)) s" >&2
echo "$root"
