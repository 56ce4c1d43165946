#!/usr/bin/env bash
# The Windows stage of ./run test: the win32 (i686) and win64 (x86_64)
# builds under Wine, the two side by side, each in a private WINEPREFIX.
# For each:
#
#   1. the export and import tables of icrw.dll and the test programs, and
#      the import libraries' members (tests/windows/check_dll_tables.py)
#   2. the unit suite, cross-built, in one Wine process
#   3. every export through function pointers (tests/windows/dll_test.c;
#      the stdcall stack discipline in the 32-bit build)
#   4. the version resource
#   5. a program built as MSVC's tools build it (clang for the
#      *-pc-windows-msvc target, lld-link) against icrw.lib alone, and one
#      built by MinGW against libicrw.dll.a alone
#   6. real exchanges over \\.\COMn to a reader on a pty
#      (tests/windows/wine_harness.py)
#   7. the integration scenarios of tests/scenarios against icrw-sim (from
#      the native build), through libicrw.dll.a
#   7b. an application that calls only the 68 functions, pointed at the
#      simulator's TCP line by ICRW_PORTS and by icrw.ini beside the DLL
#   8. the session cases of tests/scenarios/sessions.c and the wait cases
#      of tests/scenarios/waits.c against two
#      icrw-sim processes, and the exit and FreeLibrary of a process whose
#      threads are inside calls
#   9. 10 000 loads and unloads with the port opened and left open
#
# Every process started here is ended by pid, and each prefix's wineserver
# with wineserver -k. Ends with "icrw-stage: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
NATIVE_BUILD=${NATIVE_BUILD_DIR:-build/native}
RELOAD_CYCLES=${RELOAD_CYCLES:-10000}

# shellcheck source=scripts/lib.sh
source scripts/lib.sh

# One architecture's steps; prints "ok"/"not ok" lines and its own
# "icrw-stage-ARCH: N passed, M failed".
wine_arch() {
  local preset=$1 arch=$2
  local build=build/$preset prefix_tools=$arch-w64-mingw32
  local PASSED=0 FAILED=0
  stage_fail() { echo "not ok - $preset: $1"; FAILED=$((FAILED + 1)); }

  # Adds the counts of a step's result line; a step that printed none, or
  # exited non-zero without a failure, counts as one failure.
  count_step() {
    local name=$1 rc=$2 log=$3 counts p f
    counts=$(result_counts "$log")
    if [[ -z $counts ]]; then
      stage_fail "$name: no result line (exit status $rc)"
      return
    fi
    read -r p f <<<"$counts"
    PASSED=$((PASSED + p))
    FAILED=$((FAILED + f))
    if [[ $rc -ne 0 && $f -eq 0 ]]; then stage_fail "$name: exit status $rc"; fi
  }

  # Runs a step (a command under a time limit, or a function of this
  # script that sets its own), showing its failures and counting its
  # result line; ICRW_CHECKS picks steps by "PRESET: STEP" (scripts/lib.sh).
  step() {
    local name=$1 limit=$2; shift 2
    local log rc=0
    wanted "$preset: $name" || return 0
    log=$(mktemp)
    echo "-- $preset: $name"
    if [[ $(type -t "$1") == function ]]; then
      "$@" >"$log" 2>&1 || rc=$?
    else
      timeout --kill-after=10 "$limit" "$@" >"$log" 2>&1 || rc=$?
    fi
    grep -vE '^ok - ' "$log" | grep -vE '^\[ *(RUN|OK) *\]' | sed "s/^/   /" || true
    count_step "$name" "$rc" "$log"
    rm -f "$log"
  }

  # GoogleTest's summary as "N passed, M failed".
  unit_suite() {
    local out rc=0
    out=$(timeout --kill-after=10 600 "$WINE" "$build/tests/icrw_unit_tests.exe" --gtest_color=no 2>&1) || rc=$?
    printf '%s\n' "$out" | grep -E '^\[  (FAILED|PASSED|SKIPPED) |^\[==========\]|Failure|error' || true
    local p f
    p=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?\..*/\1/p' <<<"$out" | tail -1)
    f=$(sed -nE 's/^\[  FAILED  \] ([0-9]+) tests?, listed below:.*/\1/p' <<<"$out" | tail -1)
    [[ -z $p ]] && { echo "unit suite: no GoogleTest summary"; return 1; }
    echo "unit suite: ${p} passed, ${f:-0} failed"
    return $rc
  }

  # A program compiled with nothing but the headers and linked against one
  # import library of the build (scripts/import-consumer.sh), run beside
  # the DLL.
  import_consumer() {
    local library=$1 work out rc=0
    work=$(mktemp -d)
    if bash scripts/import-consumer.sh "$arch" "$build/$library" include "$work/consumer.exe"; then
      cp "$build/icrw.dll" "$work/"
      out=$(cd "$work" && timeout --kill-after=10 120 "$WINE" consumer.exe 2>&1) || rc=$?
      echo "$out"
    else
      rc=1
    fi
    rm -rf "$work"
    if [[ $rc -eq 0 && $out == *"icrw import consumer ok"* ]]; then
      echo "import consumer: 1 passed, 0 failed"
    else
      echo "import consumer: 0 passed, 1 failed (exit status $rc)"
    fi
  }

  if [[ ! -f $build/icrw.dll ]]; then
    echo "not ok - $preset: $build/icrw.dll is missing: build the $preset preset first"
    echo "icrw-stage-$preset: 0 passed, 1 failed"
    return 1
  fi

  local WINEPREFIX
  WINEPREFIX=$(mktemp -d -t "icrw-wine-$preset.XXXXXX")
  export WINEPREFIX
  # shellcheck disable=SC2064
  trap "WINEPREFIX=$WINEPREFIX wineserver -k >/dev/null 2>&1; rm -rf $WINEPREFIX" EXIT

  step "export, import and import-library tables" 60 python3 tests/windows/check_dll_tables.py \
    --objdump "$prefix_tools-objdump" --nm "$prefix_tools-nm" --header include/icrw/icrw.h \
    --ext-header include/icrw/icrw_ext.h --dll "$build/icrw.dll" --dll-debug "$build/icrw.dll.debug" \
    --import-def "$build/icrw-import.def" --static-lib "$build/libicrw_static.a" --lib "$build/icrw.lib" \
    "$build/tests/icrw_unit_tests.exe" "$build/icrw_dll_test.exe" "$build/icrw.exe"

  echo "-- $preset: initialising a private Wine prefix"
  if ! timeout --kill-after=10 180 wineboot -i >/dev/null 2>&1; then
    stage_fail "wineboot -i"
    echo "icrw-stage-$preset: $PASSED passed, $FAILED failed"
    return 1
  fi

  local version word
  version=$(cat "$build/icrw-version.txt")
  word=$([[ $arch == i686 ]] && echo 32-bit || echo 64-bit)
  step "unit suite under Wine" 600 unit_suite
  step "every export through function pointers" 300 \
    bash -c 'cd "$1" && exec "$2" icrw_dll_test.exe icrw.dll exports' _ "$build" "$WINE"
  step "version resource" 60 \
    bash -c 'cd "$1" && exec "$2" icrw_dll_test.exe icrw.dll version "$3" "$4"' _ "$build" "$WINE" "$version" "$word"
  step "a program linked against icrw.lib by lld-link" 300 import_consumer icrw.lib
  step "a program linked against libicrw.dll.a by MinGW" 300 import_consumer libicrw.dll.a
  step "exchanges over \\\\.\\COMn to a pty" 300 \
    python3 tests/windows/wine_harness.py --wine "$WINE" --bin-dir "$build" exchanges
  if [[ ! -x $NATIVE_BUILD/icrw-sim ]]; then
    stage_fail "integration scenarios: no icrw-sim in $NATIVE_BUILD"
  else
    step "integration scenarios against icrw-sim" 900 \
      python3 tests/windows/wine_harness.py --wine "$WINE" --bin-dir "$build" --sim "$NATIVE_BUILD/icrw-sim" \
        --win-sim "$build/icrw-sim.exe" scenarios
    step "an application of the 68 functions reaches icrw-sim through the configured port map" 300 \
      env WINE="$WINE" bash tests/integration/configured_ports.sh wine "$build/icrw_plain_application.exe" \
        "$NATIVE_BUILD/icrw-sim"
    step "session and wait cases against two icrw-sim, exit and FreeLibrary with busy threads" 600 \
      python3 tests/windows/wine_harness.py --wine "$WINE" --bin-dir "$build" --sim "$NATIVE_BUILD/icrw-sim" sessions
  fi
  step "$RELOAD_CYCLES loads and unloads with the port open" 1200 \
    python3 tests/windows/wine_harness.py --wine "$WINE" --bin-dir "$build" --cycles "$RELOAD_CYCLES" \
      --timeout 1100 reload

  echo "icrw-stage-$preset: $PASSED passed, $FAILED failed"
  ((FAILED == 0))
}

WINE=$(command -v wine || true)
if [[ -z $WINE ]]; then
  echo "test-wine: wine is not installed"
  echo "icrw-stage: 0 passed, 1 failed"
  exit 1
fi
export WINEDEBUG=-all
# No .NET or HTML engine: the prefixes need neither, and wineboot would
# otherwise try to install them.
export WINEDLLOVERRIDES="mscoree=;mshtml="
# Wine's C runtime reads TZ in its own form; "CST-8" gives UTC+8 to both
# Wine and its runtime where a zone name would leave the runtime at UTC.
export TZ=CST-8

# The two architectures side by side, each to its own log, shown in turn.
LOGS=$(mktemp -d)
trap 'rm -rf "$LOGS"' EXIT
PIDS=()
for pair in win32:i686 win64:x86_64; do
  ( wine_arch "${pair%%:*}" "${pair#*:}" ) >"$LOGS/${pair%%:*}" 2>&1 &
  PIDS+=($!)
done
for pid in "${PIDS[@]}"; do wait "$pid" || true; done

TOTAL_PASSED=0
TOTAL_FAILED=0
for preset in win32 win64; do
  cat "$LOGS/$preset"
  line=$(grep -E "^icrw-stage-$preset: " "$LOGS/$preset" | tail -1)
  if [[ -z $line ]]; then
    echo "not ok - $preset: no result line"
    TOTAL_FAILED=$((TOTAL_FAILED + 1))
    continue
  fi
  read -r p f < <(sed -E 's/.*: ([0-9]+) passed, ([0-9]+) failed/\1 \2/' <<<"$line")
  TOTAL_PASSED=$((TOTAL_PASSED + p))
  TOTAL_FAILED=$((TOTAL_FAILED + f))
done
echo "icrw-stage: $TOTAL_PASSED passed, $TOTAL_FAILED failed"
((TOTAL_FAILED == 0))
