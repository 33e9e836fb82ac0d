#!/usr/bin/env bash
# Builds the plug-in for Linux and Windows and assembles the drop-in folder the simulator
# loads, CorvanePlugin/ with lin_x64/CorvanePlugin.xpl and win_x64/CorvanePlugin.xpl, stripped
# of debug information, zipped as build/package/CorvanePlugin-VERSION-BUILDID.zip (BUILDID: the
# first 12 characters of the 40-character build identifier both binaries carry).
# The Linux plug-in is the portable preset's, built against Debian 11's glibc 2.31 so that it
# loads on every Linux from Ubuntu 20.04 and Debian 11 on (docs/platforms.md); the copy that goes
# into the folder is checked as scripts/check-portable.py checks it, in a Debian 11 root, first.
# Run as root: the root is made with mmdebstrap and entered with chroot.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/debian11-root.sh >/dev/null
cmake --preset portable >/dev/null
# corvane-sim of the same build loads the plug-in in the root
cmake --build --preset portable --target CorvanePlugin corvane-sim
cmake --preset windows >/dev/null
cmake --build --preset windows --target CorvanePlugin

version=$(sed -n 's/^project(corvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
build_id() { sed -n 's/^#define CORVANE_BUILD_ID "\([0-9a-f]*\)"$/\1/p' "build/$1/generated/corvane_build_id.h"; }
id=$(build_id portable)
if [ -z "$version" ] || [ ${#id} -ne 40 ] || [ "$id" != "$(build_id windows)" ]; then
  echo "package: the two builds must carry the same 40-character build identifier" >&2
  exit 1
fi

name="CorvanePlugin-$version-${id:0:12}"
out=build/package
rm -rf "$out/$name" "$out/$name.zip"
mkdir -p "$out/$name/CorvanePlugin/lin_x64" "$out/$name/CorvanePlugin/win_x64"
strip --strip-debug -o "$out/$name/CorvanePlugin/lin_x64/CorvanePlugin.xpl" \
  build/portable/CorvanePlugin/lin_x64/CorvanePlugin.xpl
x86_64-w64-mingw32-strip --strip-debug -o "$out/$name/CorvanePlugin/win_x64/CorvanePlugin.xpl" \
  build/windows/CorvanePlugin/win_x64/CorvanePlugin.xpl
scripts/check-portable.py --plugin "$out/$name/CorvanePlugin/lin_x64/CorvanePlugin.xpl" || {
  echo "package: the Linux plug-in does not pass on Debian 11 (glibc 2.31); nothing zipped" >&2
  exit 1
}
printf 'Corvane %s, build %s\n' "$version" "$id" >"$out/$name/CorvanePlugin/VERSION.txt"
# Fixed times and order, so the same build gives the same archive.
find "$out/$name" -exec touch -h -d @0 {} +
(cd "$out/$name" && find CorvanePlugin | LC_ALL=C sort | zip -q -X -D "../$name.zip" -@)
echo "package: $out/$name.zip"
unzip -l "$out/$name.zip" | sed -n '4,$p' | head -n -2
