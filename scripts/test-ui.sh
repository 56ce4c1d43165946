#!/usr/bin/env bash
# The workbench (icrw ui) in headless Chromium against its own simulator:
# tests/browser/workbench_test.py drives the page and checks the server's
# refusals. Installs Chromium, its driver and Selenium from Debian when
# they are missing and this runs as root. Saves the screenshot of the main
# view as build/native/workbench.png. Ends with
# "icrw-stage: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
BUILD_DIR=${BUILD_DIR:-build/native}
ICRW=$BUILD_DIR/icrw
# Debian's Selenium is a module of the system's Python.
PYTHON=/usr/bin/python3

missing=()
command -v chromium >/dev/null 2>&1 || missing+=(chromium)
command -v chromedriver >/dev/null 2>&1 || missing+=(chromium-driver)
"$PYTHON" -c 'import selenium' >/dev/null 2>&1 || missing+=(python3-selenium)
if ((${#missing[@]})); then
    if [[ $(id -u) -ne 0 ]]; then
        echo "missing Debian packages: ${missing[*]} (as root: apt-get install ${missing[*]})"
        echo "icrw-stage: 0 passed, 1 failed"
        exit 1
    fi
    echo "== installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [[ ! -x $ICRW || ! -x $BUILD_DIR/icrw-sim ]]; then
    echo "icrw and icrw-sim are not built in $BUILD_DIR"
    echo "icrw-stage: 0 passed, 1 failed"
    exit 1
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
# The whole run is bounded: a hung browser must not stall ./run test.
timeout 300 "$PYTHON" tests/browser/workbench_test.py "$ICRW" "$BUILD_DIR/workbench.png" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
line=$(grep -E '^workbench: [0-9]+ passed, [0-9]+ failed' "$log" | tail -1)
if [[ -z $line ]]; then
    echo "the browser test ended without its result (exit $rc)"
    echo "icrw-stage: 0 passed, 1 failed"
    exit 1
fi
passed=$(sed -E 's/^workbench: ([0-9]+) passed.*/\1/' <<<"$line")
failed=$(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$line")
((rc != 0 && failed == 0)) && failed=1
echo "icrw-stage: $passed passed, $failed failed"
((failed == 0))
