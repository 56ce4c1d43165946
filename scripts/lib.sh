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
