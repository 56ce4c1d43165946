# shellcheck shell=bash
# Shell functions shared by ./run and the test stages.

# Prints "PASSED FAILED" from the last result line of a log: a stage's
# "icrw-stage: N passed, M failed", a step's "NAME: N passed, M failed", or
# CTest's "...tests passed, M tests failed out of T". Prints nothing when
# the log has no result line.
result_counts() {
  local log=$1 line
  line=$(grep -E '(^|: )[0-9]+ passed, [0-9]+ failed' "$log" | tail -1 || true)
  if [[ -n $line ]]; then
    sed -E 's/^(.*: )?([0-9]+) passed, ([0-9]+) failed.*/\2 \3/' <<<"$line"
    return
  fi
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1 || true)
  [[ -n $line ]] || return 0
  sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2 \1/' <<<"$line" |
    { read -r total failed; echo "$((total - failed)) $failed"; }
}

# stage_totals COUNTS_DIR [FAILED_LOG]: prints "PASSED FAILED", the sums of
# the stages' counts files in COUNTS_DIR (scripts/stage.sh writes them),
# with one failure more for each stage that CTest's FAILED_LOG
# (Testing/Temporary/LastTestsFailed.log: "N:NAME" lines) names and that
# left no counts: one stopped at its time-out, or never run because the
# stage it needs failed.
stage_totals() {
  local dir=$1 failed_log=${2:-} passed=0 failed=0 file p f line
  for file in "$dir"/*; do
    [[ -f $file ]] || continue
    read -r p f <"$file"
    passed=$((passed + ${p:-0})) failed=$((failed + ${f:-1}))
  done
  if [[ -n $failed_log && -f $failed_log ]]; then
    while IFS= read -r line; do
      [[ -n $line && ! -f $dir/${line#*:} ]] && failed=$((failed + 1))
    done <"$failed_log"
  fi
  echo "$passed $failed"
}

# ---- Checks of a test stage -------------------------------------------------
# A stage sources this file, runs its checks and ends with `finish`, which
# prints "icrw-stage: N passed, M failed" and exits non-zero on a failure.
# CHECK_WRAP, an array, goes before each checked command (a time-out, say).
# ICRW_CHECKS, an extended regular expression, picks the checks to run by
# name (ICRW_CHECKS='busy port' bash scripts/test-cli.sh): check and the
# stages' own check functions skip the others, which are not counted. The
# stage's setup still runs, but a check that a later one builds on may be
# skipped with it; a group of checks that one program makes runs whole.

PASSED=0
FAILED=0

# wanted NAME: whether ICRW_CHECKS picks the check NAME (every check when
# it is unset or empty). A stage's own check functions ask it before they
# run their command.
wanted() {
    [[ -z ${ICRW_CHECKS:-} ]] || grep -qE -- "$ICRW_CHECKS" <<<"$1"
}

# record ok|fail NAME [WHY OUTPUT]: counts one check and prints its line; a
# failure shows why and the start of the output. It counts whatever it is
# given, so that a stage's setup failing is never filtered away.
record() {
    if [[ $1 == ok ]]; then
        PASSED=$((PASSED + 1))
        echo "ok   $2"
    else
        FAILED=$((FAILED + 1))
        echo "FAIL $2: ${3:-}"
        sed 's/^/     | /' <<<"${4:-}" | head -30
    fi
}

# check NAME EXIT PATTERN COMMAND...: the command exits with EXIT and, when
# PATTERN is not empty, a line of its output (both streams, carriage
# returns removed) matches the extended regular expression PATTERN.
check() {
    local name=$1 want=$2 pattern=$3
    shift 3
    wanted "$name" || return 0
    local out rc=0
    out=$(${CHECK_WRAP[@]+"${CHECK_WRAP[@]}"} "$@" 2>&1) || rc=$?
    out=${out//$'\r'/}
    if [[ $rc == "$want" ]] && { [[ -z $pattern ]] || grep -qE -- "$pattern" <<<"$out"; }; then
        record ok "$name"
    else
        record fail "$name" "exit $rc (wanted $want)${pattern:+, output should match /$pattern/}" "$out"
    fi
}

finish() {
    echo "icrw-stage: $PASSED passed, $FAILED failed"
    ((FAILED == 0))
    exit
}

# sim_stage: sets up a stage that drives icrw-sim, run from the top of the
# tree: SIM_BIN from BUILD_DIR (default build/native), a temporary folder
# WORK (also SIM_WORK) removed at exit with the simulator stopped, the
# sim_* functions of scripts/sim-helpers.sh, and messages in UTF-8.
sim_stage() {
    BUILD_DIR=${BUILD_DIR:-build/native}
    SIM_BIN=$BUILD_DIR/icrw-sim
    SIM_WORK=$(mktemp -d)
    WORK=$SIM_WORK
    export LC_ALL=C.UTF-8
    # shellcheck source=scripts/sim-helpers.sh
    source scripts/sim-helpers.sh
    trap 'sim_stop; rm -rf "$WORK"' EXIT
}
