#!/usr/bin/env bash
# The release bundles, from the builds of ./run build (native, win32,
# win64), into dist/:
#
#   icrw-VERSION-windows.zip        x86/ and x64/: icrw.dll, icrw.dll.debug,
#                                   icrw.lib, libicrw.dll.a, icrw.def,
#                                   icrw.exe, icrw.exe.debug; include/;
#                                   bindings/ with their samples; docs/;
#                                   README files; LICENSE
#   icrw-VERSION-linux-x86_64.tar.gz the installed tree, stripped: library,
#                                   tools, headers, CMake package, icrw.pc,
#                                   Python module, LICENSE
#   icrw_VERSION_amd64.deb          the same tree under /usr (CPack)
#
# VERSION is the project version, read from the builds (icrw-version.txt,
# written by CMake); every build must carry the same one. A piece that is
# missing stops the bundle with a message naming it: nothing is skipped.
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

# Copies a program of a Windows build as the DLL is shipped: stripped, its
# debug information in PROGRAM.debug beside it, named by a debug link.
split_debug() {
  local build=$1 name=$2 dir=$3 objcopy strip
  objcopy=$(build_tool "$build" CMAKE_OBJCOPY) strip=$(build_tool "$build" CMAKE_STRIP)
  cp "$build/$name" "$dir/"
  "$objcopy" --only-keep-debug "$dir/$name" "$dir/$name.debug"
  "$strip" --strip-all "$dir/$name"
  (cd "$dir" && "$objcopy" --add-gnu-debuglink="$name.debug" "$name")
}

WIN=$WORK/icrw-$VERSION-windows
for pair in x86:win32 x64:win64; do
  dir=$WIN/${pair%%:*} build=build/${pair#*:}
  mkdir -p "$dir"
  for file in icrw.dll icrw.dll.debug icrw.lib libicrw.dll.a; do
    need_file "$build/$file" "build the ${pair#*:} preset (./run build)"
    cp "$build/$file" "$dir/"
  done
  # The .def the import libraries are made from: the exports at their
  # ordinals, with the stdcall decoration in the 32-bit one.
  need_file "$build/icrw-import.def" "build the ${pair#*:} preset (./run build)"
  cp "$build/icrw-import.def" "$dir/icrw.def"
  need_file "$build/icrw.exe" "the command-line tool built for Windows (${pair#*:} preset)"
  split_debug "$build" icrw.exe "$dir"
done
mkdir -p "$WIN/include/icrw" "$WIN/docs"
cp include/icrw/icrw.h include/icrw/icrw_ext.h "$WIN/include/icrw/"
cp -r bindings "$WIN/"
cp docs/*.md "$WIN/docs/"
cp README*.md LICENSE "$WIN/"
rm -f "$DIST/icrw-$VERSION-windows.zip"
(cd "$WORK" && zip -qr -X "$DIST/icrw-$VERSION-windows.zip" "icrw-$VERSION-windows")
echo "dist: $DIST/icrw-$VERSION-windows.zip"

# ---- Linux -----------------------------------------------------------------
need_file "$NATIVE/libicrw.so" "build the native preset (./run build)"
LINUX=$WORK/icrw-$VERSION-linux-x86_64
# Stripped, as the Debian package is (CPACK_STRIP_FILES).
cmake --install "$NATIVE" --prefix "$LINUX" --strip >/dev/null
cp LICENSE "$LINUX/"
for piece in lib/libicrw.so bin/icrw bin/icrw-sim include/icrw/icrw.h lib/cmake/icrw/icrw-config.cmake \
             lib/pkgconfig/icrw.pc; do
  [[ -e $LINUX/$piece ]] || fail "the installed tree lacks $piece"
done
# The Python module sits in the site folder this machine's python3 names.
[[ -n $(find "$LINUX/lib" -name icrw.py -path '*-packages/*') ]] || fail "the installed tree lacks the Python module"
tar -C "$WORK" -czf "$DIST/icrw-$VERSION-linux-x86_64.tar.gz" "icrw-$VERSION-linux-x86_64"
echo "dist: $DIST/icrw-$VERSION-linux-x86_64.tar.gz"

(cd "$NATIVE" && cpack -G DEB -B "$WORK/cpack" >/dev/null)
debs=("$WORK"/cpack/*.deb)
deb=${debs[0]}
[[ -f $deb ]] || fail "cpack made no Debian package"
cp "$deb" "$DIST/"
echo "dist: $DIST/$(basename "$deb")"
