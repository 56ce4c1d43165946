#!/usr/bin/env bash
# The station agent (icrw serve) against icrw-sim and Debian's mosquitto:
# tests/serve/serve_test.py checks the API and its refusals, the journal
# under lost answers and under kill -9 at random points of 200 debits,
# and the MQTT messages through a persistent broker and mosquitto_sub;
# tests/browser/agent_test.py drives a page of an allowed origin and one of
# another in headless Chromium. Ends with "icrw-stage: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
BUILD_DIR=${BUILD_DIR:-build/native}
ICRW=$BUILD_DIR/icrw
PYTHON=/usr/bin/python3

missing=()
command -v mosquitto >/dev/null 2>&1 || [[ -x /usr/sbin/mosquitto ]] || missing+=(mosquitto)
command -v mosquitto_sub >/dev/null 2>&1 || missing+=(mosquitto-clients)
if ((${#missing[@]})); then
    echo "missing Debian packages: ${missing[*]} (as root: apt-get install ${missing[*]})"
    echo "icrw-stage: 0 passed, 1 failed"
    exit 1
fi
export PATH=$PATH:/usr/sbin
if [[ ! -x $ICRW || ! -x $BUILD_DIR/icrw-sim ]]; then
    echo "icrw and icrw-sim are not built in $BUILD_DIR"
    echo "icrw-stage: 0 passed, 1 failed"
    exit 1
fi

passed=0
failed=0
run_part() {
    local name=$1 log rc line
    shift
    log=$(mktemp)
    # Bounded: a hang must not stall ./run test.
    timeout 400 "$PYTHON" "$@" 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
    line=$(grep -E "^$name: [0-9]+ passed, [0-9]+ failed" "$log" | tail -1)
    rm -f "$log"
    if [[ -z $line ]]; then
        echo "$1 ended without its result (exit $rc)"
        failed=$((failed + 1))
        return
    fi
    local p f
    p=$(sed -E "s/^$name: ([0-9]+) passed.*/\1/" <<<"$line")
    f=$(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$line")
    ((rc != 0 && f == 0)) && f=1
    passed=$((passed + p))
    failed=$((failed + f))
}

run_part serve tests/serve/serve_test.py "$ICRW" "$BUILD_DIR/icrw-sim"
if [[ -f tests/browser/agent_test.py ]]; then
    run_part agent tests/browser/agent_test.py "$ICRW" "$BUILD_DIR/icrw-sim"
fi
echo "icrw-stage: $passed passed, $failed failed"
((failed == 0))
