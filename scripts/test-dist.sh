#!/usr/bin/env bash
# The release bundles of scripts/dist.sh, each unpacked into an empty
# folder and used from there alone, as a user would:
#
#   linux tarball   a C program built against it with CMake (find_package)
#                   and with pkg-config, and run; its tools tell the version
#   Debian package  its fields, and the same CMake build against its tree
#   windows zip     a program linked against x64/libicrw.dll.a by MinGW and
#                   one linked against x86/icrw.lib by lld-link, each run
#                   under Wine beside the bundle's DLL; icrw.exe of both
#                   architectures tells the version
#
# Ends with "icrw-stage: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PASSED=0
FAILED=0
check() {
  local name=$1; shift
  local log
  log=$(mktemp)
  if "$@" >"$log" 2>&1; then
    PASSED=$((PASSED + 1)); echo "ok - $name"
  else
    FAILED=$((FAILED + 1)); echo "not ok - $name"; sed 's/^/    /' "$log" | tail -20
  fi
  rm -f "$log"
}
finish() {
  echo "icrw-stage: $PASSED passed, $FAILED failed"
  ((FAILED == 0))
  exit
}

WORK=$(mktemp -d)
export WINEPREFIX=$WORK/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
trap 'wineserver -k >/dev/null 2>&1; rm -rf "$WORK"' EXIT

if ! DIST_DIR=$WORK/dist bash scripts/dist.sh; then
  check "scripts/dist.sh makes the bundles" false
  finish
fi
VERSION=$(cat build/native/icrw-version.txt)
ZIP=$WORK/dist/icrw-$VERSION-windows.zip
TARBALL=$WORK/dist/icrw-$VERSION-linux-x86_64.tar.gz
DEB=$(ls "$WORK"/dist/*.deb | head -1)

# ---- Linux ---------------------------------------------------------------
cmake_consumer() {
  local prefix=$1 out=$2
  cmake -S "$ROOT/tests/cmake-package" -B "$out" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null &&
    cmake --build "$out" >/dev/null && "$out/icrw_consumer" | grep -qx "icrw consumer ok"
}
pkg_config_consumer() {
  local root=$1 flags
  flags=$(PKG_CONFIG_PATH=$root/lib/pkgconfig pkg-config --cflags --libs icrw) &&
    # shellcheck disable=SC2086
    cc -Wall -Wextra -Werror "$ROOT/tests/cmake-package/consumer.c" $flags -Wl,-rpath,"$root/lib" \
      -o "$WORK/pc_consumer" && "$WORK/pc_consumer" | grep -qx "icrw consumer ok"
}
tools_tell_version() {
  local bin=$1
  "$bin/icrw" --version | grep -q "$VERSION" && "$bin/icrw-sim" --version | grep -q "$VERSION"
}
mkdir -p "$WORK/linux"
tar -C "$WORK/linux" -xzf "$TARBALL"
LINUX=$WORK/linux/icrw-$VERSION-linux-x86_64
check "linux tarball: CMake consumer" cmake_consumer "$LINUX" "$WORK/linux-consumer"
check "linux tarball: pkg-config consumer" pkg_config_consumer "$LINUX"
# The module loads the library of its own installation.
python_module_loads() {
  local root=$1 dir
  dir=$(dirname "$(find "$root/lib" -name icrw.py -path '*-packages/*' | head -1)") &&
    PYTHONPATH=$dir python3 -c 'import icrw, sys; sys.exit(not icrw.library_path().startswith(sys.argv[1]))' "$root/lib/"
}
check "linux tarball: python module loads the bundle's library" python_module_loads "$LINUX"
check "linux tarball: tools tell the version" tools_tell_version "$LINUX/bin"

deb_fields() {
  dpkg-deb -f "$DEB" Package Version | tr '\n' ' ' | grep -q "Package: icrw Version: $VERSION"
}
mkdir -p "$WORK/deb"
dpkg-deb -x "$DEB" "$WORK/deb"
check "debian package: name and version" deb_fields
check "debian package: CMake consumer" cmake_consumer "$WORK/deb/usr" "$WORK/deb-consumer"
check "debian package: python module loads the package's library" python_module_loads "$WORK/deb/usr"

# ---- Windows -------------------------------------------------------------
mkdir -p "$WORK/windows"
(cd "$WORK/windows" && unzip -q "$ZIP")
WIN=$WORK/windows/icrw-$VERSION-windows
timeout 180 wineboot -i >/dev/null 2>&1

run_in_bundle() {
  local exe=$1
  (cd "$(dirname "$exe")" && timeout 120 wine "$(basename "$exe")") | grep -q "icrw import consumer ok"
}
mingw_consumer() {
  x86_64-w64-mingw32-gcc -ffreestanding -nostdlib -Wall -Wextra -Werror -I"$WIN/include" \
    "$ROOT/tests/windows/import_consumer.c" -L"$WIN/x64" -licrw -lkernel32 -e consumer_start \
    -o "$WIN/x64/consumer.exe" && run_in_bundle "$WIN/x64/consumer.exe"
}
msvc_consumer() {
  printf 'LIBRARY kernel32.dll\nEXPORTS\nGetStdHandle@4\nWriteFile@20\nExitProcess@4\n' >"$WORK/kernel32.def"
  llvm-dlltool -m i386 -k -d "$WORK/kernel32.def" -l "$WORK/kernel32.lib" &&
    clang --target=i686-pc-windows-msvc -ffreestanding -fno-builtin -Wall -Wextra -Werror -I"$WIN/include" \
      -c "$ROOT/tests/windows/import_consumer.c" -o "$WORK/consumer.obj" &&
    lld-link /nologo /entry:consumer_start /subsystem:console /nodefaultlib /out:"$WIN/x86/consumer.exe" \
      "$WORK/consumer.obj" "$WIN/x86/icrw.lib" "$WORK/kernel32.lib" && run_in_bundle "$WIN/x86/consumer.exe"
}
exe_tells_version() {
  (cd "$WIN/$1" && timeout 120 wine icrw.exe --version) | grep -q "$VERSION"
}
check "windows zip: x64 consumer against libicrw.dll.a" mingw_consumer
check "windows zip: x86 consumer against icrw.lib (lld-link)" msvc_consumer
check "windows zip: x86/icrw.exe tells the version" exe_tells_version x86
check "windows zip: x64/icrw.exe tells the version" exe_tells_version x64
check "windows zip: headers, bindings, docs and license" test -f "$WIN/include/icrw/icrw.h" -a -d "$WIN/bindings" \
  -a -f "$WIN/docs/errors.md" -a -f "$WIN/LICENSE"
finish
