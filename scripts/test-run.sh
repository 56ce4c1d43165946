#!/usr/bin/env bash
# How ./run test runs its stages, with stand-in stages in place of the real
# ones: stages side by side as many at a time as the CPUs allow, each
# stage's output whole and in one piece, the stages named alone with no
# other beside them, a waiting stage in a lane of its own beside the
# slots, the counts of every stage in the final totals, and
# every stage of the tree in the list, the long ones first. Ends with
# "icrw-stage: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=run
source ./run
set +e
ALONE_STAGES_OF_RUN=("${ALONE_STAGES[@]}")
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# wait_for FILE: up to PAIR_WAIT seconds (default 10).
wait_for() {
    local i
    for ((i = 0; i < ${PAIR_WAIT:-10} * 20; i++)); do
        [[ -e $1 ]] && return 0
        sleep 0.05
    done
    return 1
}

# The stand-in stages, by name:
#   pair-a, pair-b   each waits for the other to have started (they fail
#                    when run one after the other), printing three lines
#                    with pauses between them
#   lonely           fails when another stage is running as it starts, or
#                    starts while it runs
#   plain-N          runs a moment, checking that lonely is not running
#   mixed            2 passed, 1 failed, exit 1
#   silent           exit 0 without a result line
run_stage_command() {
    local name=$1 other
    touch "$WORK/running.$name"
    case $name in
        pair-a | pair-b)
            other="pair-b"
            [[ $name == pair-b ]] && other="pair-a"
            touch "$WORK/started.$name"
            echo "$name: 1"
            if ! wait_for "$WORK/started.$other"; then
                echo "$name: $other never ran beside it"
                echo "icrw-stage: 0 passed, 1 failed"
                rm -f "$WORK/running.$name"
                return 1
            fi
            sleep 0.2
            echo "$name: 2"
            sleep 0.2
            echo "$name: 3"
            echo "icrw-stage: 3 passed, 0 failed"
            ;;
        lonely)
            local others="" file round
            for round in 1 2; do
                for file in "$WORK"/running.*; do
                    [[ -e $file && $file != */running.lonely ]] && others+=" ${file##*/running.}"
                done
                ((round == 1)) && sleep 0.5
            done
            if [[ -n $others ]]; then
                echo "lonely ran beside: $others"
                echo "icrw-stage: 0 passed, 1 failed"
            else
                echo "icrw-stage: 1 passed, 0 failed"
            fi
            ;;
        plain-*)
            sleep 0.1
            if [[ -e $WORK/running.lonely ]]; then
                echo "$name ran beside lonely"
                echo "icrw-stage: 0 passed, 1 failed"
            else
                echo "icrw-stage: 1 passed, 0 failed"
            fi
            ;;
        mixed)
            echo "icrw-stage: 2 passed, 1 failed"
            rm -f "$WORK/running.$name"
            return 1
            ;;
        silent) echo "nothing to report" ;;
    esac
    rm -f "$WORK/running.$name"
}

# stages SLOTS NAME...: the stages run as ./run test runs them, in a
# subshell (the totals are its own); prints their output, then the totals.
stages() {
    local slots=$1
    shift
    rm -f "$WORK"/running.* "$WORK"/started.*
    (
        export ICRW_TEST_STAGES=$slots
        PASSED=0 FAILED=0 STAGES_FAILED=()
        run_stages "$@"
        echo "totals: $PASSED passed, $FAILED failed; failed stages: ${STAGES_FAILED[*]}"
    ) 2>&1
}

# in_one_piece OUTPUT NAME: the stage's lines are together, between its
# "== NAME" line and its result line.
in_one_piece() {
    awk -v name="$2" '
        $0 == "== " name { inside = 1; seen = 1; next }
        inside && index($0, "== " name ": ") == 1 { inside = 0; next }
        index($0, name ": ") == 1 && !inside { stray = 1 }
        END { exit (seen && !stray) ? 0 : 1 }' <<<"$1"
}

echo "-- two stages side by side"
out=$(stages 2 pair-a pair-b)
check "two slots run two stages at once" 0 '^totals: 6 passed, 0 failed; failed stages: $' echo "$out"
for name in pair-a pair-b; do
    if in_one_piece "$out" "$name"; then record ok "$name's output is in one piece"
    else record fail "$name's output is in one piece" "interleaved" "$out"; fi
done
check "each stage ends with its result line and time" 0 '^== pair-b: 3 passed, 0 failed \([0-9]+ s\)$' echo "$out"

echo "-- one slot: one stage after the other"
out=$(PAIR_WAIT=1 stages 1 pair-a pair-b)
# pair-a waits for pair-b in vain; pair-b finds that pair-a has been.
check "one slot runs the stages one at a time" 0 '^totals: 3 passed, 1 failed; failed stages: pair-a$' echo "$out"

echo "-- a waiting stage beside the one slot"
out=$(WAITING_STAGES=(pair-a); stages 1 pair-a pair-b)
check "a waiting stage runs in its own lane" 0 '^totals: 6 passed, 0 failed; failed stages: $' echo "$out"
out=$(WAITING_STAGES=(pair-a pair-b); PAIR_WAIT=1 stages 1 plain-1 pair-a pair-b)
check "a second waiting stage takes the slot" 0 '^totals: 7 passed, 0 failed; failed stages: $' echo "$out"

echo "-- a stage that runs alone"
ALONE_STAGES=(lonely)
out=$(stages 3 plain-1 plain-2 lonely plain-3 plain-4)
check "nothing runs beside an alone stage" 0 '^totals: 5 passed, 0 failed; failed stages: $' echo "$out"
check "the alone stage still reports" 0 '^== lonely: 1 passed, 0 failed \([0-9]+ s\)$' echo "$out"

echo "-- counts"
out=$(stages 2 mixed silent plain-1)
check "failed checks and silent stages add up" 0 \
    '^totals: 3 passed, 2 failed; failed stages: (mixed silent \(no result line\)|silent \(no result line\) mixed)$' echo "$out"
check "a failing stage shows its exit" 0 '^== mixed: 2 passed, 1 failed, exit 1 \([0-9]+ s\)$' echo "$out"
check "a stage without a result line says so" 0 '^== silent: no result line \([0-9]+ s\)$' echo "$out"

echo "-- how many at once"
for pair in 1:1 2:1 4:1 8:2 15:3 64:16; do
    cpus=${pair%%:*} want=${pair#*:}
    got=$(build_jobs() { echo "$cpus"; }; unset ICRW_TEST_STAGES; stage_slots)
    if [[ $got == "$want" ]]; then record ok "$cpus CPUs: $want at a time"
    else record fail "$cpus CPUs: $want at a time" "got $got"; fi
done
got=$(ICRW_TEST_STAGES=5 stage_slots)
check "ICRW_TEST_STAGES sets how many" 0 '^5$' echo "$got"

echo "-- the stages of this tree"
ALONE_STAGES=("${ALONE_STAGES_OF_RUN[@]}")
mapfile -t listed < <(test_stages)
expected=("native tests" "sanitizer tests (ASan/UBSan)" "thread tests (TSan)")
for script in scripts/test-*.sh; do expected+=("$(basename "$script" .sh)"); done
missing=() doubled=()
for name in "${expected[@]}"; do
    n=0
    for item in "${listed[@]}"; do [[ $item == "$name" ]] && n=$((n + 1)); done
    ((n == 0)) && missing+=("$name")
    ((n > 1)) && doubled+=("$name")
done
if ((${#missing[@]} == 0 && ${#doubled[@]} == 0 && ${#listed[@]} == ${#expected[@]})); then
    record ok "every stage once"
else
    record fail "every stage once" "missing: ${missing[*]:-none}; twice: ${doubled[*]:-none}" "$(printf '%s\n' "${listed[@]}")"
fi
check "the longest stage starts first" 0 "^${LONG_STAGES[0]}\$" echo "${listed[0]}"
check "test-dist runs alone" 0 "" in_list test-dist "${ALONE_STAGES_OF_RUN[@]}"
check "the alone stages come last" 0 '^test-dist$' echo "${listed[-1]}"

finish
