#!/usr/bin/env bash
# The error references docs/errors.md and docs/errors.zh-CN.md list every
# error number and message of the library's message tables, and the check
# notices a reference that drops a message or names a number the library
# never gives. Ends with "icrw-stage: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.."
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
PASSED=0
FAILED=0

# expect NAME EXIT PATTERN COMMAND...
expect() {
    local name=$1 want=$2 pattern=$3
    shift 3
    local out rc=0
    out=$("$@" 2>&1) || rc=$?
    if [[ $rc == "$want" ]] && grep -qE -- "$pattern" <<<"$out"; then
        PASSED=$((PASSED + 1))
        echo "ok   $name"
    else
        FAILED=$((FAILED + 1))
        echo "FAIL $name: exit $rc (wanted $want), output should match /$pattern/"
        sed 's/^/     | /' <<<"$out" | head -20
    fi
}

for doc in docs/errors.md docs/errors.zh-CN.md; do
    expect "$doc lists every error number and message" 0 "^ok" python3 scripts/check-error-docs.py "$doc"
done

grep -v '钱包格式错误。' docs/errors.md >"$WORK/dropped.md"
expect "a dropped message is noticed" 1 'error 31 with "钱包格式错误。" is missing' \
    python3 scripts/check-error-docs.py "$WORK/dropped.md"
{ cat docs/errors.md; echo '| 11 | "读数据块失败。" | never given | - |'; } >"$WORK/extra.md"
expect "a number the library never gives is noticed" 1 "error 11 is not one the library gives" \
    python3 scripts/check-error-docs.py "$WORK/extra.md"

echo "icrw-stage: $PASSED passed, $FAILED failed"
((FAILED == 0))
