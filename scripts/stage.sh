#!/usr/bin/env bash
# How ctest runs one test stage (cmake/stages.cmake): scripts/stage.sh
# COUNTS COMMAND... runs the command from the top of the tree, its output
# shown as it comes, and writes the stage's counts "PASSED FAILED" to the
# file COUNTS, read from the output's last result line (result_counts in
# scripts/lib.sh). A stage that exits non-zero without a failed check, or
# ends without a result line, counts one failure more. Exits non-zero when
# the stage failed, so that ctest reports it.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
# shellcheck source=scripts/lib.sh
source scripts/lib.sh

counts_file=$1
shift
log=$(mktemp)
trap 'rm -f "$log"' EXIT
rc=0
"$@" 2>&1 </dev/null | tee "$log" || rc=${PIPESTATUS[0]}
read -r passed failed <<<"$(result_counts "$log")"
if [[ -z ${passed:-} ]]; then
  echo "stage: no result line (exit $rc)"
  passed=0 failed=1
elif ((rc != 0 && failed == 0)); then
  echo "stage: exit $rc without a failed check"
  failed=1
fi
mkdir -p "$(dirname "$counts_file")"
echo "$passed $failed" >"$counts_file"
((rc == 0 && failed == 0))
