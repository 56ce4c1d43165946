#!/usr/bin/env bash
# The release bundles of scripts/dist.sh, each unpacked into an empty
# folder and used from there alone, as a user would:
#
#   linux tarball   a C program built against it with CMake (find_package)
#                   and with pkg-config, and run; the Python module loads
#                   the bundle's library
#   Debian package  its fields, and the same CMake build against its tree
#   windows zip     for x86 and x64, a program linked against icrw.lib by
#                   lld-link and one linked against libicrw.dll.a by MinGW,
#                   each run under Wine beside the bundle's DLL; what each
#                   folder holds
#
# And one version throughout: the project version that CMake wrote is what
# icrw and icrw-sim (Linux), icrw.exe (x86, x64), the DLLs' version
# resources, icrw.pc, the CMake package and the Debian package say.
#
# Ends with "icrw-stage: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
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
  flags=$(PKG_CONFIG_PATH=$root/lib/pkgconfig pkg-config --cflags --libs icrw) || return 1
  # shellcheck disable=SC2086
  cc -Wall -Wextra -Werror "$ROOT/tests/cmake-package/consumer.c" $flags -Wl,-rpath,"$root/lib" \
    -o "$WORK/pc_consumer" && "$WORK/pc_consumer" | grep -qx "icrw consumer ok"
}
tool_tells_version() {
  "$1" --version | grep -qx "$(basename "$1") $VERSION"
}
package_versions() {
  local root=$1
  [[ $(PKG_CONFIG_PATH=$root/lib/pkgconfig pkg-config --modversion icrw) == "$VERSION" ]] &&
    grep -q "PACKAGE_VERSION \"$VERSION\"" "$root/lib/cmake/icrw/icrw-config-version.cmake"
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
check "linux tarball: icrw tells the version" tool_tells_version "$LINUX/bin/icrw"
check "linux tarball: icrw-sim tells the version" tool_tells_version "$LINUX/bin/icrw-sim"
check "linux tarball: icrw.pc and the CMake package carry the version" package_versions "$LINUX"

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
# consumer ARCH LIBRARY: a program linked against one of the bundle's
# import libraries of ARCH (x86, x64) with the bundle's headers
# (scripts/import-consumer.sh), run under Wine beside the bundle's DLL.
consumer() {
  local arch=$1 library=$2 target=x86_64 exe
  [[ $arch == x86 ]] && target=i686
  exe=$WIN/$arch/consumer-${library%%.*}.exe
  bash "$ROOT/scripts/import-consumer.sh" "$target" "$WIN/$arch/$library" "$WIN/include" "$exe" &&
    run_in_bundle "$exe"
}
exe_tells_version() {
  (cd "$WIN/$1" && timeout 120 wine icrw.exe --version) | tr -d '\r' | grep -qx "icrw $VERSION"
}
# The version resource's FileVersion and ProductVersion texts (UTF-16).
dll_resource_version() {
  [[ $(strings -el "$WIN/$1/icrw.dll" | grep -cx "$VERSION") -ge 2 ]]
}
# What each architecture's folder holds; the stripped programs name their
# debug files.
arch_folder() {
  local dir=$WIN/$1 file
  for file in icrw.dll icrw.dll.debug icrw.lib libicrw.dll.a icrw.def icrw.exe icrw.exe.debug; do
    [[ -s $dir/$file ]] || { echo "no $1/$file"; return 1; }
  done
  objdump -h "$dir/icrw.exe" | grep -q gnu_debuglink && ! objdump -h "$dir/icrw.exe" | grep -q '\.debug_info'
}
for arch in x86 x64; do
  check "windows zip: $arch holds the DLL, import libraries, .def, icrw.exe and debug files" arch_folder "$arch"
  for library in icrw.lib libicrw.dll.a; do
    check "windows zip: $arch consumer linked against $library" consumer "$arch" "$library"
  done
  check "windows zip: $arch/icrw.exe tells the version" exe_tells_version "$arch"
  check "windows zip: $arch/icrw.dll carries the version in its resource" dll_resource_version "$arch"
done
check "windows zip: headers, bindings, docs and license" test -f "$WIN/include/icrw/icrw.h" -a -d "$WIN/bindings" \
  -a -f "$WIN/docs/errors.md" -a -f "$WIN/LICENSE"
finish
