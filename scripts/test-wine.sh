#!/usr/bin/env bash
# The Windows stage of ./run test: the win32 build under Wine.
#
#   1. the export and import tables of icrw.dll and the test programs
#   2. the unit suite, cross-built, in one Wine process
#   3. every export through stdcall pointers (tests/windows/dll_test.c)
#   4. real exchanges over \\.\COMn to a reader on a pty
#      (tests/windows/wine_harness.py)
#   5. the integration scenarios against icrw-sim (from the native build)
#
# Each run gets a private WINEPREFIX, initialised once and removed at the
# end; every process started here is ended by pid, and the prefix's
# wineserver with wineserver -k. Ends with "icrw-stage: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${WIN32_BUILD_DIR:-build/win32}
NATIVE_BUILD=${NATIVE_BUILD_DIR:-build/native}
OBJDUMP=${OBJDUMP:-i686-w64-mingw32-objdump}

PASSED=0
FAILED=0
stage_fail() { echo "not ok - $1"; FAILED=$((FAILED + 1)); }

# shellcheck source=scripts/lib.sh
source scripts/lib.sh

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

# Runs a step (a command under a time limit, or a function of this script
# that sets its own), showing its failures and counting its result line.
step() {
  local name=$1 limit=$2; shift 2
  local log rc=0
  log=$(mktemp)
  echo "-- $name"
  if [[ $(type -t "$1") == function ]]; then
    "$@" >"$log" 2>&1 || rc=$?
  else
    timeout --kill-after=10 "$limit" "$@" >"$log" 2>&1 || rc=$?
  fi
  grep -vE '^ok - ' "$log" | grep -vE '^\[ *(RUN|OK) *\]' || true
  count_step "$name" "$rc" "$log"
  rm -f "$log"
}

# GoogleTest's summary as "N passed, M failed".
unit_suite() {
  local out rc=0
  out=$(timeout --kill-after=10 600 "$WINE" "$BUILD/tests/icrw_unit_tests.exe" --gtest_color=no 2>&1) || rc=$?
  printf '%s\n' "$out" | grep -E '^\[  (FAILED|PASSED|SKIPPED) |^\[==========\]|Failure|error' || true
  local p f
  p=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?\..*/\1/p' <<<"$out" | tail -1)
  f=$(sed -nE 's/^\[  FAILED  \] ([0-9]+) tests?, listed below:.*/\1/p' <<<"$out" | tail -1)
  [[ -z $p ]] && { echo "unit suite: no GoogleTest summary"; return 1; }
  echo "unit suite: ${p} passed, ${f:-0} failed"
  return $rc
}

if [[ ! -f $BUILD/icrw.dll ]]; then
  echo "test-wine: $BUILD/icrw.dll is missing: build the win32 preset first"
  echo "icrw-stage: 0 passed, 1 failed"
  exit 1
fi
WINE=$(command -v wine || true)
if [[ -z $WINE ]]; then
  echo "test-wine: wine is not installed"
  echo "icrw-stage: 0 passed, 1 failed"
  exit 1
fi

step "export and import tables" 60 python3 tests/windows/check_dll_tables.py \
  --objdump "$OBJDUMP" --header include/icrw/icrw.h --ext-header include/icrw/icrw_ext.h --dll "$BUILD/icrw.dll" \
  "$BUILD/tests/icrw_unit_tests.exe" "$BUILD/icrw_dll_test.exe"

WINEPREFIX=$(mktemp -d -t icrw-wine.XXXXXX)
export WINEPREFIX WINEDEBUG=-all
# No .NET or HTML engine: the prefix needs neither, and wineboot would
# otherwise try to install them.
export WINEDLLOVERRIDES="mscoree=;mshtml="
# Wine's C runtime reads TZ in its own form; "CST-8" gives UTC+8 to both
# Wine and its runtime where a zone name would leave the runtime at UTC.
export TZ=CST-8
cleanup() {
  WINEPREFIX=$WINEPREFIX wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

echo "-- initialising a private Wine prefix"
if ! timeout --kill-after=10 180 wineboot -i >/dev/null 2>&1; then
  stage_fail "wineboot -i"
  echo "icrw-stage: $PASSED passed, $FAILED failed"
  exit 1
fi

step "unit suite under Wine" 600 unit_suite
step "every export through stdcall pointers" 300 \
  bash -c 'cd "$1" && exec "$2" icrw_dll_test.exe icrw.dll exports' _ "$BUILD" "$WINE"
step "exchanges over \\\\.\\COMn to a pty" 300 \
  python3 tests/windows/wine_harness.py --wine "$WINE" --bin-dir "$BUILD" exchanges

SIM=$NATIVE_BUILD/icrw-sim
if [[ ! -x $SIM ]]; then
  stage_fail "integration scenarios: no icrw-sim in $NATIVE_BUILD"
else
  step "integration scenarios against icrw-sim" 600 \
    python3 tests/windows/wine_harness.py --wine "$WINE" --bin-dir "$BUILD" --sim "$SIM" scenarios
fi

echo "icrw-stage: $PASSED passed, $FAILED failed"
((FAILED == 0))
