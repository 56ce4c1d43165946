#!/usr/bin/env bash
# How ./run test runs and counts its stages, with stand-in stages in a
# tree of their own registered through cmake/stages.cmake: the closing
# line sums the stages' checks, a stage that fails without a counted
# failure (a crash, no result line, a time-out, a fixture that failed)
# adds one, a run picked with ctest's arguments counts only what ran, and
# a script with no line of its own still runs. Then the stages of this
# tree as CTest lists them, and ICRW_CHECKS picking a stage's checks. Ends
# with "icrw-stage: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
# shellcheck source=run
source ./run
set +e
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# ---- stand-in stages ---------------------------------------------------------
TREE=$WORK/tree
mkdir -p "$TREE/scripts" "$TREE/cmake" "$TREE/stages"
cp scripts/stage.sh scripts/lib.sh "$TREE/scripts/"
cp cmake/stages.cmake "$TREE/cmake/"
# stand_in NAME BODY: scripts/NAME.sh of the stand-in tree.
stand_in() { printf '#!/usr/bin/env bash\n%s\n' "$2" >"$TREE/scripts/$1.sh"; }
stand_in test-good 'echo "icrw-stage: 3 passed, 0 failed"'
stand_in test-mixed 'echo "icrw-stage: 2 passed, 1 failed"; exit 1'
stand_in test-silent 'echo "nothing counted"'
stand_in test-crash 'echo "icrw-stage: 4 passed, 0 failed"; exit 3'
stand_in test-ctest 'echo "80% tests passed, 1 tests failed out of 5"; exit 8'
stand_in test-hang 'exec sleep 30'
stand_in test-unlisted 'echo "icrw-stage: 1 passed, 0 failed"'
stand_in make-fixture 'echo "icrw-stage: 0 passed, 1 failed"; exit 1'
stand_in test-needs 'echo "icrw-stage: 5 passed, 0 failed"'
cat >"$TREE/stages/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(stand_ins NONE)
enable_testing()
get_filename_component(ICRW_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/.. ABSOLUTE)
set(ICRW_STAGE_COUNTS ${CMAKE_CURRENT_BINARY_DIR}/counts)
set(ICRW_STAGE_TIMEOUT 3 CACHE STRING "")
set(ICRW_STAGE_JOBS 2 CACHE STRING "")
include(${ICRW_SOURCE_DIR}/cmake/stages.cmake)
icrw_stage(test-good    COST 5 LABELS good)
icrw_stage(test-mixed   LABELS bad)
icrw_stage(test-silent  LABELS bad)
icrw_stage(test-crash   LABELS bad)
icrw_stage(test-ctest   LABELS bad PROCESSORS 2)
icrw_stage(test-hang    LABELS bad)
icrw_stage(make-fixture LABELS bad SETUP made)
icrw_stage(test-needs   LABELS bad NEEDS made)
icrw_stage(test-named   LABELS good COMMAND bash scripts/test-good.sh)
icrw_stage_scripts()
CMAKE

# run_totals NAME WANT_EXIT WANT_LINE CTEST_ARGS...: run_stages over the
# stand-ins ends with WANT_EXIT and the closing line WANT_LINE.
run_totals() {
    local name=$1 want=$2 line=$3
    shift 3
    wanted "$name" || return 0
    local out rc=0 last
    out=$(run_stages "$TREE/stages" "$WORK/build" "$@" 2>&1) || rc=$?
    printf '%s\n' "$out" >"$WORK/last.out"
    last=$(tail -n 1 <<<"$out")
    if [[ $rc == "$want" && $last == "$line" ]]; then
        record ok "$name"
    else
        record fail "$name" "exit $rc (wanted $want), closing line \"$last\" (wanted \"$line\")" "$out"
    fi
}

echo "-- stand-in stages"
# Passed: good 3, mixed 2, crash 4, ctest 4, unlisted 1, named 3. Failed:
# mixed 1, and one each for silent, crash, ctest, hang, make-fixture and
# needs (never run).
run_totals "every stage's checks summed, each failure without a count adds one" 1 "icrw: 17 passed, 7 failed"
check "the time-out stops a hung stage" 0 'test-hang .*Timeout' cat "$WORK/last.out"
run_totals "a run picked by label counts only its stages, nothing of the run before" 0 "icrw: 6 passed, 0 failed" -L good
run_totals "a script with no line runs with the defaults" 0 "icrw: 1 passed, 0 failed" -L unlisted
run_totals "a stage picked by name brings the fixture it needs" 1 "icrw: 0 passed, 2 failed" -R test-needs
check "a stage without a line is named before the run" 0 'no line in .*: test-unlisted $' \
    run_stages "$TREE/stages" "$WORK/build" -L unlisted
check "a stage's output reaches ctest's" 0 'icrw-stage: 3 passed, 0 failed' \
    ctest --test-dir "$WORK/build" -V -R '^test-good$'

echo "-- the stages of this tree"
cmake -S tests/stages -B "$WORK/ours" >/dev/null
# stage_names CTEST_ARGS...: the names ctest -N lists, one a line, sorted.
stage_names() { ctest --test-dir "$WORK/ours" -N "$@" | sed -nE 's/^ *Test +#[0-9]+: //p' | sort; }
check "ctest -N -L wine lists the Wine stages" 0 '' \
    test "$(stage_names -L wine | tr '\n' ' ')" = "test-cli-wine test-examples test-vpcd test-wine "
missing=()
for script in scripts/test-*.sh; do
    stage_names | grep -qx "$(basename "$script" .sh)" || missing+=("$script")
done
if ((${#missing[@]} == 0)); then record ok "every scripts/test-*.sh is a stage"
else record fail "every scripts/test-*.sh is a stage" "missing: ${missing[*]}"; fi
check "the fuzzers' stage needs their build" 0 '' \
    grep -q '"FIXTURES_REQUIRED".*"fuzz-build"' <(ctest --test-dir "$WORK/ours" -N -R '^test-fuzz$' --show-only=json-v1 | tr -d ' \n')
check "the stage that installs packages runs alone" 0 '' \
    grep -q '"RUN_SERIAL","value":true' <(ctest --test-dir "$WORK/ours" -N -R '^test-dist$' --show-only=json-v1 | tr -d ' \n')

echo "-- ICRW_CHECKS picks a stage's checks"
cat >"$WORK/picked.sh" <<'SH'
cd "$1" || exit 1
source scripts/lib.sh
check "the first check" 0 '' true
check "the second check" 0 '' false
finish
SH
check "only the picked check runs and counts" 0 '^icrw-stage: 1 passed, 0 failed$' \
    env ICRW_CHECKS='first' bash "$WORK/picked.sh" "$PWD"
check "with no filter every check runs" 1 '^icrw-stage: 1 passed, 1 failed$' \
    env -u ICRW_CHECKS bash "$WORK/picked.sh" "$PWD"
finish
