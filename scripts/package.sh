#!/usr/bin/env bash
# Builds the plug-in for Linux and Windows and assembles the drop-in folder the simulator
# loads, CorvanePlugin/ with lin_x64/CorvanePlugin.xpl and win_x64/CorvanePlugin.xpl, stripped
# of debug information, zipped as build/package/CorvanePlugin-VERSION-BUILDID.zip (BUILDID: the
# first 12 characters of the 40-character build identifier both binaries carry). Beside the
# folder the zip holds the Python client as a wheel, corvane-VERSION-py3-none-any.whl (built
# offline: pip without build isolation, from a copy of clients/python), and README.txt: where
# the folder goes, the session token, how to install and run the client on Windows and Linux.
# The zip is then tried as a new user would (scripts/check-package.py): unzipped, the folder
# put into a simulator folder's Resources/plugins/ and loaded by corvane-sim, the wheel
# installed into a fresh virtual environment whose corvane command reads the simulator.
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

client_version=$(sed -n 's/^version = "\([0-9.]*\)"$/\1/p' clients/python/pyproject.toml)
package_version=$(sed -n 's/^__version__ = "\([0-9.]*\)"$/\1/p' clients/python/corvane/__init__.py)
if [ "$client_version" != "$version" ] || [ "$package_version" != "$version" ]; then
  echo "package: the client's version (pyproject.toml $client_version, corvane/__init__.py" \
    "$package_version) is not the plug-in's $version" >&2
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

# The client's wheel, built from a copy so that the build leaves nothing in the tree; the
# files inside it get a fixed time (1980-01-01, the first a zip can hold).
wheel="corvane-$version-py3-none-any.whl"
src=$(mktemp -d)
trap 'rm -rf "$src"' EXIT
mkdir "$src/client"
cp clients/python/pyproject.toml clients/python/README.md "$src/client/"
cp -r clients/python/corvane "$src/client/"
find "$src/client" -name __pycache__ -prune -exec rm -rf {} +
SOURCE_DATE_EPOCH=315532800 PIP_NO_INDEX=1 /usr/bin/python3 -m pip wheel --quiet \
  --no-build-isolation --no-deps -w "$out/$name" "$src/client"
if [ ! -f "$out/$name/$wheel" ]; then
  echo "package: no $wheel was built" >&2
  exit 1
fi
# What the user reads first, with Windows line ends (Notepad of any age shows them).
sed -e "s/@VERSION@/$version/g" -e "s/@BUILD@/${id:0:12}/g" -e "s/@WHEEL@/$wheel/g" \
  -e 's/$/\r/' scripts/package-README.txt >"$out/$name/README.txt"

# Fixed times and order, so the same build gives the same archive.
find "$out/$name" -exec touch -h -d @0 {} +
(cd "$out/$name" && { find CorvanePlugin; echo README.txt; echo "$wheel"; } | LC_ALL=C sort |
  zip -q -X -D "../$name.zip" -@)
echo "package: $out/$name.zip"
unzip -l "$out/$name.zip" | sed -n '4,$p' | head -n -2
# As a new user: unzipped, the folder into Resources/plugins, the wheel into a fresh virtual
# environment, whose corvane reads corvane-sim running the zip's plug-in.
scripts/check-package.py --sim build/portable/corvane-sim "$out/$name.zip"
