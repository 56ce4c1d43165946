#!/usr/bin/env bash
# The release bundles and packages, into dist/:
#
#   icrw-VERSION-windows.zip        x86/ and x64/: icrw.dll, icrw.lib,
#                                   libicrw.dll.a, icrw.def, icrw.exe,
#                                   icrw-sim.exe (the programs stripped);
#                                   include/; bindings/
#                                   with their samples; docs/; README files;
#                                   LICENSE. From the win32 and win64 builds.
#   icrw-VERSION-windows-debug.zip  the debug information of the DLLs and of
#                                   the programs (x86/, x64/: *.debug), which the
#                                   stripped programs name by a debug link
#   icrw-VERSION-linux-x86_64.tar.gz the installed tree of the native build,
#                                   stripped: library, tools and their manual
#                                   pages, headers, CMake package, icrw.pc,
#                                   Python module; README files, docs/,
#                                   LICENSE
#   *_VERSION-R_amd64.deb           the Debian packages of debian/control
#                                   (and their -dbgsym packages), built by
#                                   dpkg-buildpackage from a copy of the tree
#   icrw-VERSION-py3-none-linux_x86_64.whl, icrw-VERSION.tar.gz
#                                   the Python wheel, which carries the
#                                   Debian package's libicrw.so.0, and the
#                                   sdist, which carries the C sources
#   icrw-VERSION.tgz                the npm package of the Node binding
#                                   (scripts/pack-node.sh)
#   maven/org/icrw/icrw/VERSION/    the Java binding's jar and POM in the
#                                   Maven layout (scripts/pack-java.sh)
#   Icrw.VERSION.nupkg              the NuGet package of the C# binding
#                                   (scripts/pack-nuget.sh)
#                                   The three carry the stripped libraries
#                                   of the Windows zip and the Linux tarball.
#
# VERSION is the project version, read from the builds (icrw-version.txt,
# written by CMake); every build, debian/changelog and the Python module
# must carry the same one. A piece that is missing stops the bundle with a
# message naming it: nothing is skipped. DEB_JOBS sets the Debian build's
# jobs (default: every CPU).
set -euo pipefail
cd "$(dirname "$0")/.."
DIST=${DIST_DIR:-dist}
NATIVE=build/native

fail() { echo "dist: $*" >&2; exit 1; }

need_file() { [[ -f $1 ]] || fail "$1 is missing: $2"; }

VERSION=""
for build in "$NATIVE" build/win32 build/win64; do
  need_file "$build/icrw-version.txt" "build the ${build#build/} preset first (./run build)"
  v=$(cat "$build/icrw-version.txt")
  [[ -z $VERSION || $v == "$VERSION" ]] || fail "$build is version $v, not $VERSION: build again"
  VERSION=$v
done

need_file LICENSE "the license file"
[[ -d bindings && -n $(ls bindings) ]] || fail "bindings/ is missing: the generated language declarations and samples"

mkdir -p "$DIST"
DIST=$(cd "$DIST" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# ---- Windows ---------------------------------------------------------------
# A tool of a Windows build, as its CMake cache names it (CMAKE_OBJCOPY,
# CMAKE_STRIP): the MinGW binutils of that build's target.
build_tool() {
  local tool
  tool=$(sed -n "s/^$2:FILEPATH=//p" "$1/CMakeCache.txt")
  [[ -n $tool ]] || fail "$1/CMakeCache.txt names no $2: configure the ${1#build/} preset again"
  echo "$tool"
}

# Copies a program of a Windows build as the DLL is shipped: stripped into
# DIR, its debug information in PROGRAM.debug into DEBUG_DIR, named by a
# debug link.
split_debug() {
  local build=$1 name=$2 dir=$3 debug_dir=$4 objcopy strip
  objcopy=$(build_tool "$build" CMAKE_OBJCOPY) strip=$(build_tool "$build" CMAKE_STRIP)
  cp "$build/$name" "$dir/"
  "$objcopy" --only-keep-debug "$dir/$name" "$debug_dir/$name.debug"
  "$strip" --strip-all "$dir/$name"
  (cd "$dir" && "$objcopy" --add-gnu-debuglink="$debug_dir/$name.debug" "$name")
}

WIN=$WORK/icrw-$VERSION-windows
WIN_DEBUG=$WORK/icrw-$VERSION-windows-debug
for pair in x86:win32 x64:win64; do
  arch=${pair%%:*} build=build/${pair#*:}
  dir=$WIN/$arch debug_dir=$WIN_DEBUG/$arch
  mkdir -p "$dir" "$debug_dir"
  for file in icrw.dll icrw.lib libicrw.dll.a; do
    need_file "$build/$file" "build the ${pair#*:} preset (./run build)"
    cp "$build/$file" "$dir/"
  done
  need_file "$build/icrw.dll.debug" "build the ${pair#*:} preset (./run build)"
  cp "$build/icrw.dll.debug" "$debug_dir/"
  # The .def the import libraries are made from: the exports at their
  # ordinals, with the stdcall decoration in the 32-bit one.
  need_file "$build/icrw-import.def" "build the ${pair#*:} preset (./run build)"
  cp "$build/icrw-import.def" "$dir/icrw.def"
  need_file "$build/icrw.exe" "the command-line tool built for Windows (${pair#*:} preset)"
  split_debug "$build" icrw.exe "$dir" "$debug_dir"
  need_file "$build/icrw-sim.exe" "the simulator built for Windows (${pair#*:} preset)"
  split_debug "$build" icrw-sim.exe "$dir" "$debug_dir"
done
mkdir -p "$WIN/include/icrw"
cp include/icrw/icrw.h include/icrw/icrw_ext.h "$WIN/include/icrw/"
cp -r bindings "$WIN/"
cp -r docs README*.md LICENSE "$WIN/"
cp LICENSE "$WIN_DEBUG/"
for bundle in "icrw-$VERSION-windows" "icrw-$VERSION-windows-debug"; do
  rm -f "$DIST/$bundle.zip"
  (cd "$WORK" && zip -qr -X "$DIST/$bundle.zip" "$bundle")
  echo "dist: $DIST/$bundle.zip"
done

# ---- Linux -----------------------------------------------------------------
need_file "$NATIVE/libicrw.so" "build the native preset (./run build)"
LINUX=$WORK/icrw-$VERSION-linux-x86_64
cmake --install "$NATIVE" --prefix "$LINUX" --strip >/dev/null
cp -r docs README*.md LICENSE "$LINUX/"
for piece in lib/libicrw.so bin/icrw bin/icrw-sim include/icrw/icrw.h lib/cmake/icrw/icrw-config.cmake \
             lib/pkgconfig/icrw.pc share/man/man1/icrw.1 share/man/man1/icrw-sim.1; do
  [[ -e $LINUX/$piece ]] || fail "the installed tree lacks $piece (the manual pages need help2man)"
done
# The Python module sits in the site folder this machine's python3 names.
[[ -n $(find "$LINUX/lib" -name icrw.py -path '*-packages/*') ]] || fail "the installed tree lacks the Python module"
tar -C "$WORK" -czf "$DIST/icrw-$VERSION-linux-x86_64.tar.gz" "icrw-$VERSION-linux-x86_64"
echo "dist: $DIST/icrw-$VERSION-linux-x86_64.tar.gz"

# ---- Debian ----------------------------------------------------------------
# dpkg-buildpackage writes beside the tree it builds, so it builds a copy in
# a folder of our own: the checkout's files, tracked or not, but not what
# git ignores (build/, dist/). The tests ran already: nocheck. Debian's own
# python3 and tools come first on PATH, whatever python3 the caller has.
copy_tree() {
  local to=$1
  mkdir -p "$to"
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -C "$to" -xf -
  else
    tar --exclude=./build --exclude=./dist -cf - . | tar -C "$to" -xf -
  fi
}
deb_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
[[ ${deb_version%-*} == "$VERSION" ]] || fail "debian/changelog says $deb_version, not $VERSION-N: add an entry"
SOURCE=$WORK/debian-build/icrw-$VERSION
copy_tree "$SOURCE"
export PATH=/usr/bin:/bin:$PATH
jobs=${DEB_JOBS:-$(nproc 2>/dev/null || echo 2)}
if ! (cd "$SOURCE" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" DEB_BUILD_PROFILES=nocheck dpkg-buildpackage -us -uc -b \
        >"$WORK/debian-build.log" 2>&1); then
  tail -40 "$WORK/debian-build.log" >&2
  fail "dpkg-buildpackage failed (the end of its log is above)"
fi
for deb in "$WORK"/debian-build/*.deb; do
  mv "$deb" "$DIST/"
  echo "dist: $DIST/$(basename "$deb")"
done

# ---- Python ----------------------------------------------------------------
# The wheel carries the library of libicrw0, compiled once with the Debian
# packages; the sdist carries the sources. Both are built from the copy
# (setuptools writes build/ and icrw.egg-info/ beside setup.py) with Debian's
# build, setuptools and wheel, offline.
/usr/bin/python3 -c 'import build, setuptools, wheel' 2>/dev/null ||
  fail "the Python packages need python3-build, python3-setuptools and python3-wheel"
library_deb=$(ls "$DIST"/libicrw0_"$deb_version"_*.deb)
dpkg-deb -x "$library_deb" "$WORK/libicrw0"
library=$(find "$WORK/libicrw0" -name libicrw.so.0 | head -1)
[[ -n $library ]] || fail "$library_deb holds no libicrw.so.0"
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l debian/changelog -S Timestamp) ICRW_WHEEL_LIBRARY=$library \
  /usr/bin/python3 -m build --no-isolation --sdist --wheel --outdir "$WORK/python" "$SOURCE/python" \
  >"$WORK/python-build.log" 2>&1 || { tail -30 "$WORK/python-build.log" >&2; fail "the Python build failed"; }
for file in "$WORK"/python/*; do
  mv "$file" "$DIST/"
  echo "dist: $DIST/$(basename "$file")"
done

# ---- Node, Java and .NET ---------------------------------------------------
# Each carries the libraries for linux-x64, 32-bit and 64-bit Windows: the
# stripped copies of the bundles above.
command -v npm >/dev/null 2>&1 || fail "the npm package needs npm, which comes with node (18 or later)"
export ICRW_PACK_LINUX ICRW_PACK_WIN32=$WIN/x86/icrw.dll ICRW_PACK_WIN64=$WIN/x64/icrw.dll
ICRW_PACK_LINUX=$(realpath "$LINUX/lib/libicrw.so.0")
echo "dist: $(bash scripts/pack-node.sh "$DIST" --all | tail -n 1)"
rm -rf "$DIST/maven"
echo "dist: $(bash scripts/pack-java.sh "$DIST/maven" --all | tail -n 1)"
echo "dist: $(bash scripts/pack-nuget.sh "$DIST" --all | tail -n 1)"
