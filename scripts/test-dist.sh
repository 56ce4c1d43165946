#!/usr/bin/env bash
# The bundles and packages of scripts/dist.sh, each used as a user would,
# from an empty folder:
#
#   bundles         what each holds, against the lists below
#   linux tarball   a C program built against it with CMake (find_package)
#                   and with pkg-config, and run; the Python module loads
#                   the bundle's library
#   Debian packages lintian (no error, no warning) for each package of
#                   PACKAGES, their fields and dependencies, the documents
#                   their files point to, shipped beside them, the symbols
#                   file against the library; unpacked with dpkg -x, the
#                   same C programs, the Python module with the package's
#                   library, the manual pages
#   Python          the wheel and the sdist, each installed offline into a
#                   fresh virtual environment: the module runs a session
#                   against icrw-sim with the library it carries (or the
#                   one ICRW_LIBRARY names)
#   Node, Java, .NET the npm package, the jar (with its POM beside it) and
#                   the .nupkg hold the files of their lists, with the
#                   libraries of the bundles; their sessions run in the
#                   stages test-node, test-java and test-nuget
#   windows zip     for x86 and x64, a program linked against icrw.lib by
#                   lld-link and one linked against libicrw.dll.a by MinGW,
#                   each run under Wine beside the bundle's DLL; the DLL's
#                   version resource
#   installed       as root only, last: the packages installed with apt-get
#                   as a user would, then Debian's python3 runs a session
#                   against /usr/bin/icrw-sim, the C programs build and run
#                   with the system's pkg-config and CMake, man finds the
#                   pages; then purged. A trap purges them however the stage
#                   ends, and a machine that has any of them installed
#                   already is left alone.
#
# And one version throughout: the project version that CMake wrote is what
# the tools, the DLLs' version resources, icrw.pc, the CMake package, the
# Debian packages and the Python packages say.
#
# Ends with "icrw-stage: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
ROOT=$PWD
PASSED=0
FAILED=0
check() {
  local name=$1; shift
  # ICRW_CHECKS picks checks by name, as in scripts/lib.sh.
  [[ -z ${ICRW_CHECKS:-} ]] || grep -qE -- "$ICRW_CHECKS" <<<"$name" || return 0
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

# The Debian packages of debian/control, one a name. Another package is its
# stanza in debian/control, its debian/NAME.install (and .lintian-overrides)
# and its name here; every check of a package runs for each.
PACKAGES=(libicrw0 libicrw-dev icrw-tools python3-icrw libifd-icrw)
ARCH=$(dpkg --print-architecture)
MULTIARCH=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
VERSION=$(cat build/native/icrw-version.txt)
DEB_VERSION=$(dpkg-parsechangelog -l debian/changelog -S Version)

# What each bundle holds, relative to its top folder. An entry ending in /
# stands for every file of that folder of the checkout; an entry with * is
# a pattern that one file of the bundle matches.
WINDOWS_FILES=(
  x86/icrw.dll x86/icrw.lib x86/libicrw.dll.a x86/icrw.def x86/icrw.exe x86/icrw-sim.exe
  x64/icrw.dll x64/icrw.lib x64/libicrw.dll.a x64/icrw.def x64/icrw.exe x64/icrw-sim.exe
  include/icrw/icrw.h include/icrw/icrw_ext.h bindings/ docs/ README.md README.zh-CN.md LICENSE
)
WINDOWS_DEBUG_FILES=(x86/icrw.dll.debug x86/icrw.exe.debug x86/icrw-sim.exe.debug
  x64/icrw.dll.debug x64/icrw.exe.debug x64/icrw-sim.exe.debug LICENSE)
LINUX_FILES=(
  bin/icrw bin/icrw-sim include/icrw/icrw.h include/icrw/icrw_ext.h include/icrw/icrw_posix.h
  lib/libicrw.so lib/libicrw.so.0 "lib/libicrw.so.$VERSION"
  lib/cmake/icrw/icrw-config.cmake lib/cmake/icrw/icrw-config-version.cmake
  lib/cmake/icrw/icrw-targets.cmake "lib/cmake/icrw/icrw-targets-*.cmake" lib/pkgconfig/icrw.pc
  "lib/python3*/*-packages/icrw.py" "lib/python3*/*-packages/icrw-library-dir.txt"
  "lib/python3*/*-packages/icrw-stubs/__init__.pyi"
  share/man/man1/icrw.1 share/man/man1/icrw-sim.1 docs/ README.md README.zh-CN.md LICENSE
  lib/pcsc/drivers/serial/libifd-icrw.so etc/reader.conf.d/libifd-icrw
)
WHEEL_FILES=(icrw.py icrw-stubs/__init__.pyi icrw.libs/libicrw.so.0 icrw.libs/LICENSE
  "icrw-$VERSION.dist-info/METADATA" "icrw-$VERSION.dist-info/WHEEL"
  "icrw-$VERSION.dist-info/RECORD" "icrw-$VERSION.dist-info/top_level.txt")
NPM_FILES=(package/package.json package/index.js package/index.d.ts package/README.md package/README.zh-CN.md
  package/lib/library.js package/lib/worker.js package/lib/native.g.js package/lib/native.g.d.ts
  package/native/linux-x64/libicrw.so.0 package/native/win32-ia32/icrw.dll package/native/win32-x64/icrw.dll)
# (Nested classes by a pattern: bundle_holds takes no "$" in a literal name.)
JAR_FILES=(META-INF/MANIFEST.MF META-INF/maven/org.icrw/icrw/pom.xml
  org/icrw/IcrwLibrary.class 'org/icrw/IcrwLibrary*StdCall.class' org/icrw/Reader.class 'org/icrw/Reader*Call.class' 'org/icrw/Reader*Hint.class'
  org/icrw/IcrwException.class 'org/icrw/IcrwException*OsError.class'
  linux-x86-64/libicrw.so win32-x86/icrw.dll win32-x86-64/icrw.dll)
NUPKG_FILES=("[Content_Types].xml" _rels/.rels Icrw.nuspec README.md lib/net45/Icrw.dll
  runtimes/linux-x64/native/libicrw.so runtimes/win-x86/native/icrw.dll runtimes/win-x64/native/icrw.dll)

# bundle_holds DIR ENTRY...: the files and links under DIR are the entries,
# no more, no fewer.
bundle_holds() {
  local dir=$1 entry file found status=0
  shift
  local -a literal=() patterns=() have=()
  for entry in "$@"; do
    if [[ $entry == */ ]]; then
      mapfile -t -O "${#literal[@]}" literal < <(cd "$ROOT" && find "${entry%/}" \( -type f -o -type l \))
    elif [[ $entry == *"*"* ]]; then
      patterns+=("$entry")
    else
      literal+=("$entry")
    fi
  done
  mapfile -t have < <(cd "$dir" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)
  declare -A want=() matched=()
  for entry in "${literal[@]}"; do want[$entry]=1; done
  for file in "${have[@]}"; do
    if [[ -n ${want[$file]:-} ]]; then unset "want[$file]"; continue; fi
    found=
    for entry in "${patterns[@]}"; do
      # shellcheck disable=SC2053
      [[ $file == $entry ]] && { found=$entry; break; }
    done
    if [[ -n $found && -z ${matched[$found]:-} ]]; then matched[$found]=1; continue; fi
    echo "unexpected: $file"; status=1
  done
  for entry in "${!want[@]}"; do echo "missing: $entry"; status=1; done
  for entry in "${patterns[@]}"; do
    [[ -n ${matched[$entry]:-} ]] || { echo "missing: $entry"; status=1; }
  done
  return $status
}

WORK=$(mktemp -d)
export WINEPREFIX=$WORK/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
# shellcheck disable=SC2034 # read by scripts/sim-helpers.sh
SIM_WORK=$WORK
# shellcheck source=scripts/sim-helpers.sh
source scripts/sim-helpers.sh
INSTALLED=
purge_packages() {
  [[ -n $INSTALLED ]] || return 0
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${PACKAGES[@]}" >/dev/null 2>&1
  INSTALLED=
}
cleanup() {
  purge_packages
  sim_stop
  wineserver -k >/dev/null 2>&1
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if ! DIST_DIR=$WORK/dist bash scripts/dist.sh; then
  check "scripts/dist.sh makes the bundles and packages" false
  finish
fi
DIST=$WORK/dist
ZIP=$DIST/icrw-$VERSION-windows.zip
DEBUG_ZIP=$DIST/icrw-$VERSION-windows-debug.zip
TARBALL=$DIST/icrw-$VERSION-linux-x86_64.tar.gz
WHEEL=$DIST/icrw-$VERSION-py3-none-linux_x86_64.whl
SDIST=$DIST/icrw-$VERSION.tar.gz
NPM=$DIST/icrw-$VERSION.tgz
JAR=$DIST/maven/org/icrw/icrw/$VERSION/icrw-$VERSION.jar
NUPKG=$DIST/Icrw.$VERSION.nupkg
deb_of() { echo "$DIST/${1}_${DEB_VERSION}_$ARCH.deb"; }

# ---- C programs and the Python module on a tree ----------------------------
# cmake_consumer PREFIX OUT: tests/cmake-package built against PREFIX (or
# the system's, for an empty one) and run.
cmake_consumer() {
  local prefix=$1 out=$2
  cmake -S "$ROOT/tests/cmake-package" -B "$out" -G Ninja ${prefix:+-DCMAKE_PREFIX_PATH="$prefix"} >/dev/null &&
    cmake --build "$out" >/dev/null && "$out/icrw_consumer" | grep -qx "icrw consumer ok"
}
# pkg_config_consumer PCDIR LIBDIR: the same source built with the flags of
# pkg-config (PCDIR's icrw.pc, or the system's for an empty one).
pkg_config_consumer() {
  local pcdir=$1 libdir=$2 flags
  flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs icrw) || return 1
  echo "pkg-config: $flags"
  # shellcheck disable=SC2086
  cc -Wall -Wextra -Werror "$ROOT/tests/cmake-package/consumer.c" $flags ${libdir:+-Wl,-rpath,"$libdir"} \
    -o "$WORK/pc_consumer" && "$WORK/pc_consumer" | grep -qx "icrw consumer ok"
}
tool_tells_version() {
  "$1" --version | grep -qx "$(basename "$1") $VERSION"
}
package_versions() {
  local libdir=$1
  [[ $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --modversion icrw) == "$VERSION" ]] &&
    grep -q "PACKAGE_VERSION \"$VERSION\"" "$libdir/cmake/icrw/icrw-config-version.cmake"
}
# python_session PYTHON SIM LIBRARY [ENV...]: PYTHON imports icrw from a
# folder of its own, with ICRW_LIBRARY and PYTHONPATH unset unless ENV sets
# them, and reads the reader information and the card's serial number of a
# simulator SIM; the module and the library it loaded must be the
# installation's: the real path of the loaded libicrw starts with LIBRARY.
SESSIONS=0
python_session() {
  local python=$1 sim=$2 library=$3 out loaded
  shift 3
  SESSIONS=$((SESSIONS + 1))
  SIM_BIN=$sim sim_start "python-$SESSIONS" || return 1
  out=$(cd "$WORK" && env -u ICRW_LIBRARY -u PYTHONPATH "$@" "$python" -c '
import icrw, sys
with icrw.Reader(device=sys.argv[1]) as reader:
    info, serial = reader.reader_info().hex(), reader.open_card().hex()
maps = [line.split()[-1] for line in open("/proc/self/maps") if "libicrw" in line]
print(icrw.__file__, maps[0], info, serial)' "$SIM_DEVICE")
  local rc=$?
  sim_stop
  echo "$out"
  ((rc == 0)) || return 1
  read -r _ loaded _ <<<"$out"
  [[ $(realpath "$loaded") == "$(realpath -m "$library")"* ]] || { echo "loaded $loaded, not $library"; return 1; }
}

# ---- Node, Java and .NET packages -------------------------------------------
# package_holds NAME ARCHIVE LIST...: ARCHIVE unpacked holds LIST.
package_holds() {
  local name=$1 archive=$2 dir=$WORK/packages/$1
  shift 2
  mkdir -p "$dir" || return 1
  case $archive in
    *.tgz) tar -C "$dir" -xzf "$archive" ;;
    *) (cd "$dir" && unzip -q "$archive") ;;
  esac || return 1
  bundle_holds "$dir" "$@"
}
check "npm package: holds the files of its list" package_holds npm "$NPM" "${NPM_FILES[@]}"
jar_holds() { [[ -f ${JAR%.jar}.pom ]] || { echo "no POM beside $JAR"; return 1; }; package_holds jar "$JAR" "${JAR_FILES[@]}"; }
check "jar: holds the files of its list, its POM beside it" jar_holds
check "nupkg: holds the files of its list" package_holds nupkg "$NUPKG" "${NUPKG_FILES[@]}"
check "nupkg: parts and metadata" python3 tests/bindings/check_nupkg.py "$NUPKG" "$VERSION" linux-x64 win-x86 win-x64

# ---- Linux tarball ----------------------------------------------------------
mkdir -p "$WORK/linux"
tar -C "$WORK/linux" -xzf "$TARBALL"
LINUX=$WORK/linux/icrw-$VERSION-linux-x86_64
check "linux tarball: holds the files of its list" bundle_holds "$LINUX" "${LINUX_FILES[@]}"
check "linux tarball: CMake consumer" cmake_consumer "$LINUX" "$WORK/linux-consumer"
check "linux tarball: pkg-config consumer" pkg_config_consumer "$LINUX/lib/pkgconfig" "$LINUX/lib"
tarball_python() {
  local site
  site=$(dirname "$(find "$LINUX/lib" -name icrw.py -path '*-packages/*' | head -1)")
  python_session python3 "$LINUX/bin/icrw-sim" "$LINUX/lib/" PYTHONPATH="$site"
}
check "linux tarball: the Python module runs a session with the bundle's library" tarball_python
check "linux tarball: icrw tells the version" tool_tells_version "$LINUX/bin/icrw"
check "linux tarball: icrw-sim tells the version" tool_tells_version "$LINUX/bin/icrw-sim"
check "linux tarball: icrw.pc and the CMake package carry the version" package_versions "$LINUX/lib"

# ---- Debian packages: the files ---------------------------------------------
# The packages built are those of PACKAGES (and their -dbgsym packages),
# which are those of debian/control.
built_packages() {
  local want have
  want=$(printf '%s\n' "${PACKAGES[@]}" | sort)
  [[ $(sed -n 's/^Package: *//p' debian/control | sort) == "$want" ]] ||
    { echo "debian/control's packages are not PACKAGES: ${PACKAGES[*]}"; return 1; }
  have=$(cd "$DIST" && ls ./*.deb | sed -E 's|^\./([^_]+)_.*|\1|; /-dbgsym$/d' | sort)
  echo "built: $have"
  [[ $have == "$want" ]]
}
check "debian: the packages of debian/control are built" built_packages
check "debian: debian/changelog is the project version $VERSION" test "${DEB_VERSION%-*}" = "$VERSION"
lintian_clean() {
  local package=$1 files=("$(deb_of "$1")")
  [[ -f ${files[0]} ]] || { echo "no ${files[0]}"; return 1; }
  [[ -f $(deb_of "$package-dbgsym") ]] && files+=("$(deb_of "$package-dbgsym")")
  lintian --fail-on error,warning "${files[@]}"
}
fields() {
  local package=$1 deb
  deb=$(deb_of "$1")
  [[ $(dpkg-deb -f "$deb" Package) == "$package" && $(dpkg-deb -f "$deb" Version) == "$DEB_VERSION" ]]
}
for package in "${PACKAGES[@]}"; do
  check "debian: $package passes lintian with no error or warning" lintian_clean "$package"
  check "debian: $package is version $DEB_VERSION" fields "$package"
done
depends_on() {
  local depends
  depends=$(dpkg-deb -f "$(deb_of "$1")" Depends)
  echo "$1 depends on: $depends"
  grep -qE "(^|, )$2" <<<"$depends"
}
# ctypes loads the library, which dh_shlibdeps cannot see.
check "debian: python3-icrw depends on libicrw0 of its own version" \
  depends_on python3-icrw "libicrw0 \\(= ${DEB_VERSION//./\\.}\\)"
check "debian: icrw-tools depends on the cpp-httplib library the tool links" \
  depends_on icrw-tools "libcpp-httplib[0-9.]+ "

# Each package ships, in its own /usr/share/doc/PACKAGE/, the documents its
# files point to: docs/NAME.md of the sources named in a header, a manual
# page, the pcsc-lite configuration or the Python module, and the
# documents those link to.
package_docs() {
  local tree=$WORK/docs-$1
  dpkg-deb -x "$(deb_of "$1")" "$tree" && python3 scripts/check-package-docs.py "$tree" "$1"
}
for package in "${PACKAGES[@]}"; do
  check "debian: $package ships the documents its files point to" package_docs "$package"
done
# The check notices a document left out.
document_left_out_is_noticed() {
  local tree=$WORK/docs-icrw-tools out
  rm -f "$tree"/usr/share/doc/icrw-tools/errors.md*
  out=$(python3 scripts/check-package-docs.py "$tree" icrw-tools) && return 1
  grep -q '^missing: usr/share/doc/icrw-tools/cli.md.gz points to errors.md, which /usr/share/doc/icrw-tools/ lacks$' <<<"$out"
}
check "debian: a document left out of a package is noticed" document_left_out_is_noticed

DEB=$WORK/deb
for package in "${PACKAGES[@]}"; do dpkg-deb -x "$(deb_of "$package")" "$DEB"; done
DEB_LIB=$DEB/usr/lib/$MULTIARCH
# debian/libicrw0.symbols names the exports of icrw.def, which are those of
# the packaged library.
symbols_file() {
  local def symbols exported
  def=$(sed -nE 's/^[ \t]+([A-Za-z_][A-Za-z0-9_]*).*/\1/p' src/entry/icrw.def | sort)
  symbols=$(sed -nE 's/^ ([A-Za-z_][A-Za-z0-9_]*)@Base .*/\1/p' debian/libicrw0.symbols | sort)
  exported=$(nm -D --defined-only "$DEB_LIB/libicrw.so.0" | awk '{print $3}' | sort)
  diff <(echo "$def") <(echo "$symbols") && diff <(echo "$def") <(echo "$exported")
}
check "debian: the symbols file names icrw.def's functions, which the library exports" symbols_file
check "debian (dpkg -x): CMake consumer" cmake_consumer "$DEB/usr" "$WORK/deb-consumer"
check "debian (dpkg -x): pkg-config consumer" pkg_config_consumer "$DEB_LIB/pkgconfig" "$DEB_LIB"
check "debian (dpkg -x): icrw.pc and the CMake package carry the version" package_versions "$DEB_LIB"
check "debian (dpkg -x): Debian's python3 runs a session with the package's library" \
  python_session /usr/bin/python3 "$DEB/usr/bin/icrw-sim" "$DEB_LIB/libicrw.so" \
  PYTHONPATH="$DEB/usr/lib/python3/dist-packages" LD_LIBRARY_PATH="$DEB_LIB"
deb_tool_version() { LD_LIBRARY_PATH=$DEB_LIB tool_tells_version "$DEB/usr/bin/$1"; }
check "debian (dpkg -x): icrw tells the version" deb_tool_version icrw
check "debian (dpkg -x): icrw-sim tells the version" deb_tool_version icrw-sim
# The pages are made from the tools' help: each subcommand has its section,
# and man reads them without a warning.
man_pages() {
  local page=$DEB/usr/share/man/man1/icrw.1.gz sub missing=0
  for sub in $(LD_LIBRARY_PATH=$DEB_LIB "$DEB/usr/bin/icrw" --help | sed -n '/^Subcommands:/,$s/^  \([a-z]*\) .*/\1/p'); do
    zcat "$page" | grep -qx "\\.SS \"icrw $sub\"" || { echo "no section for icrw $sub"; missing=1; }
  done
  [[ $(MANPATH=$DEB/usr/share/man man -w icrw-sim) == "$DEB/usr/share/man/man1/icrw-sim.1.gz" ]] || return 1
  for page in "$DEB"/usr/share/man/man1/*.1.gz; do
    [[ -z $(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) ]] || { echo "man warns on $page"; missing=1; }
  done
  return $missing
}
check "debian (dpkg -x): the manual pages tell each subcommand, and man reads them cleanly" man_pages

# ---- Python: wheel and sdist, offline ---------------------------------------
# The wheel carries the library; with ICRW_LIBRARY, the module loads that one.
wheel_holds() {
  mkdir -p "$WORK/wheel" && (cd "$WORK/wheel" && unzip -q "$WHEEL") &&
    bundle_holds "$WORK/wheel" "${WHEEL_FILES[@]}" &&
    grep -qx "Tag: py3-none-linux_x86_64" "$WORK/wheel/icrw-$VERSION.dist-info/WHEEL" &&
    grep -qx "Root-Is-Purelib: false" "$WORK/wheel/icrw-$VERSION.dist-info/WHEEL"
}
check "python: the wheel is py3-none-linux_x86_64 and holds the module and the library" wheel_holds
venv_install() {
  local venv=$1
  shift
  /usr/bin/python3 -m venv "$@" "$venv" &&
    "$venv/bin/python" -m pip install --no-index --no-cache-dir --disable-pip-version-check \
      ${NO_BUILD_ISOLATION:+--no-build-isolation} "${PACKAGE:?}"
}
wheel_session() {
  PACKAGE=$WHEEL venv_install "$WORK/venv-wheel" || return 1
  python_session "$WORK/venv-wheel/bin/python" build/native/icrw-sim "$(realpath "$WORK/venv-wheel")/"
}
check "python: the wheel installs offline into a fresh venv and runs a session with its library" wheel_session
override_library() {
  mkdir -p "$WORK/override" && cp build/native/libicrw.so.0 "$WORK/override/"
  python_session "$WORK/venv-wheel/bin/python" build/native/icrw-sim "$WORK/override/libicrw.so.0" \
    ICRW_LIBRARY="$WORK/override/libicrw.so.0"
}
check "python: ICRW_LIBRARY overrides the wheel's library" override_library
sdist_holds() {
  local list
  list=$(tar -tzf "$SDIST") || return 1
  for file in CMakeLists.txt LICENSE src/entry/icrw.def src/entry/posix.cmake include/icrw/icrw.h \
              packaging/CMakeLists.txt; do
    grep -qx "icrw-$VERSION/library/$file" <<<"$list" || { echo "no library/$file"; return 1; }
  done
  grep -qx "icrw-$VERSION/setup.py" <<<"$list" && grep -qx "icrw-$VERSION/tests/test_icrw.py" <<<"$list" &&
    grep -qx "icrw-$VERSION/icrw.pyi" <<<"$list"
}
check "python: the sdist carries the module, its type stub, its tests and the library's sources" sdist_holds
# pip builds the library from the sdist's sources with Debian's setuptools
# and wheel, which the venv sees through the system's site packages.
sdist_session() {
  CMAKE_BUILD_PARALLEL_LEVEL=$(nproc) NO_BUILD_ISOLATION=1 PACKAGE=$SDIST \
    venv_install "$WORK/venv-sdist" --system-site-packages || return 1
  python_session "$WORK/venv-sdist/bin/python" build/native/icrw-sim "$(realpath "$WORK/venv-sdist")/"
}
check "python: the sdist builds its library offline in a fresh venv and runs a session" sdist_session

# ---- Windows zips -----------------------------------------------------------
mkdir -p "$WORK/windows"
(cd "$WORK/windows" && unzip -q "$ZIP" && unzip -q "$DEBUG_ZIP")
WIN=$WORK/windows/icrw-$VERSION-windows
WIN_DEBUG=$WORK/windows/icrw-$VERSION-windows-debug
check "windows zip: holds the files of its list" bundle_holds "$WIN" "${WINDOWS_FILES[@]}"
check "windows debug zip: holds the files of its list" bundle_holds "$WIN_DEBUG" "${WINDOWS_DEBUG_FILES[@]}"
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
sim_tells_version() {
  (cd "$WIN/$1" && timeout 120 wine icrw-sim.exe --version) | tr -d '\r' | grep -qx "icrw-sim $VERSION"
}
# icrw vpcd, vsmartcard's virtual card side, is in the zip's icrw.exe.
exe_has_vpcd() {
  (cd "$WIN/$1" && timeout 120 wine icrw.exe vpcd --help) | tr -d '\r' | grep -q -- '--vpcd'
}
# The version resource's FileVersion and ProductVersion texts (UTF-16), and
# LICENSE's copyright line.
dll_resource() {
  local copyright
  copyright=$(grep -m1 '^Copyright ' LICENSE)
  [[ $(strings -el "$WIN/$1/icrw.dll" | grep -cx "$VERSION") -ge 2 ]] &&
    strings -el "$WIN/$1/icrw.dll" | grep -qxF "$copyright"
}
# The stripped programs name their debug files, which the debug zip holds.
debug_links() {
  local file
  for file in icrw.dll icrw.exe icrw-sim.exe; do
    objdump -h "$WIN/$1/$file" | grep -q gnu_debuglink && ! objdump -h "$WIN/$1/$file" | grep -q '\.debug_info' &&
      objdump -h "$WIN_DEBUG/$1/$file.debug" | grep -q '\.debug_info' || { echo "$1/$file"; return 1; }
  done
}
for arch in x86 x64; do
  check "windows zip: $arch programs are stripped, their debug files in the debug zip" debug_links "$arch"
  for library in icrw.lib libicrw.dll.a; do
    check "windows zip: $arch consumer linked against $library" consumer "$arch" "$library"
  done
  check "windows zip: $arch/icrw.exe tells the version" exe_tells_version "$arch"
  check "windows zip: $arch/icrw-sim.exe tells the version" sim_tells_version "$arch"
  check "windows zip: $arch/icrw.exe has icrw vpcd" exe_has_vpcd "$arch"
  check "windows zip: $arch/icrw.dll carries the version and the copyright in its resource" dll_resource "$arch"
done
wineserver -k >/dev/null 2>&1

# ---- Installed with apt-get, then purged ------------------------------------
# Last, and only as root: while the packages are installed every program of
# this machine sees their library and module.
installed_before() {
  dpkg-query -W -f '${Package} ${db:Status-Status}\n' "${PACKAGES[@]}" 2>/dev/null | awk '$2 == "installed" {print $1}'
}
if [[ $(id -u) -ne 0 ]]; then
  echo "# not root: the packages are not installed (the dpkg -x checks above stand in)"
  finish
fi
if [[ -n $(installed_before) ]]; then
  check "installed: none of the packages is installed before the test ($(installed_before | tr '\n' ' '))" false
  finish
fi
install_packages() {
  local debs=()
  for package in "${PACKAGES[@]}"; do debs+=("$(deb_of "$package")"); done
  INSTALLED=1
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${debs[@]}"
}
check "installed: apt-get installs the packages" install_packages
check "installed: Debian's python3 imports icrw and runs a session against icrw-sim" \
  python_session /usr/bin/python3 /usr/bin/icrw-sim "/usr/lib/$MULTIARCH/libicrw.so.0"
check "installed: the module is Debian python3's" \
  env -u PYTHONPATH /usr/bin/python3 -c 'import icrw, sys; sys.exit(icrw.__file__ != "/usr/lib/python3/dist-packages/icrw.py")'
check "installed: pkg-config --libs icrw, and a program built with it" pkg_config_consumer "" ""
check "installed: a CMake find_package(icrw) consumer" cmake_consumer "" "$WORK/installed-consumer"
check "installed: man -w icrw finds the page" bash -c '[[ $(man -w icrw) == /usr/share/man/man1/icrw.1.gz ]]'
check "installed: icrw tells the version" tool_tells_version /usr/bin/icrw
purged() {
  purge_packages
  [[ -z $(installed_before) ]] && [[ ! -e /usr/lib/python3/dist-packages/icrw.py ]] &&
    [[ ! -e /usr/lib/$MULTIARCH/libicrw.so.0 ]]
}
check "installed: apt-get purge removes them again" purged
finish
