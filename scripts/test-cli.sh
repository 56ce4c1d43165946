#!/usr/bin/env bash
# Tests of the icrw tool against the simulated reader, and of the installed
# package: exit codes and messages, JSON output, the trace of a session
# with noise, resends and repeat requests decoded, malformed traces, and a
# small C program built against the installed tree with find_package(icrw)
# and with pkg-config. Ends with "icrw-stage: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/native}
ICRW=$BUILD_DIR/icrw
SIM_BIN=$BUILD_DIR/icrw-sim
SIM_WORK=$(mktemp -d)
WORK=$SIM_WORK
# Messages are compared as UTF-8, the tool's default for a plain locale.
export LC_ALL=C.UTF-8
# shellcheck source=scripts/sim-helpers.sh
source scripts/sim-helpers.sh
trap 'sim_stop; rm -rf "$WORK"' EXIT

PASSED=0
FAILED=0

record() {
    if [[ $1 == ok ]]; then
        PASSED=$((PASSED + 1))
        echo "ok   $2"
    else
        FAILED=$((FAILED + 1))
        echo "FAIL $2: $3"
        sed 's/^/     | /' <<<"$4" | head -20
    fi
}

# check NAME EXIT PATTERN COMMAND...: the command exits with EXIT and, when
# PATTERN is not empty, a line of its output (both streams) matches it.
check() {
    local name=$1 want=$2 pattern=$3
    shift 3
    local out rc=0
    out=$("$@" 2>&1) || rc=$?
    if [[ $rc == "$want" ]] && { [[ -z $pattern ]] || grep -qE -- "$pattern" <<<"$out"; }; then
        record ok "$name"
    else
        record fail "$name" "exit $rc (wanted $want)${pattern:+, output should match /$pattern/}" "$out"
    fi
}

# check_json NAME EXIT EXPRESSION COMMAND...: standard output is one JSON
# object j for which the Python EXPRESSION holds.
check_json() {
    local name=$1 want=$2 expression=$3
    shift 3
    local out rc=0
    out=$("$@" 2>/dev/null) || rc=$?
    if [[ $rc == "$want" ]] &&
        python3 -c 'import json, sys; j = json.loads(sys.stdin.read()); sys.exit(0 if eval(sys.argv[1]) else 1)' \
            "$expression" <<<"$out" 2>/dev/null; then
        record ok "$name"
    else
        record fail "$name" "exit $rc (wanted $want), JSON should satisfy: $expression" "$out"
    fi
}

if [[ ! -x $ICRW || ! -x $SIM_BIN ]]; then
    echo "icrw and icrw-sim are not built in $BUILD_DIR"
    echo "icrw-stage: 0 passed, 1 failed"
    exit 1
fi

echo "-- usage errors and link failures"
check "no subcommand is a usage error" 2 "" "$ICRW"
check "an unknown subcommand is a usage error" 2 "" "$ICRW" frobnicate
check "--help succeeds" 0 "Subcommands:" "$ICRW" --help
check "a block out of range is refused" 2 "" "$ICRW" read 64
check "block data that is not hex is refused" 2 'HEX must be 32 hex digits' "$ICRW" write 4 XYZ
check "a short key is refused" 2 "" "$ICRW" read 4 --key 12
check_json "a usage error in JSON" 2 'j["ok"] is False and j["exit"] == 2 and "sector" in j["message"]' \
    "$ICRW" --json purse check 99
check "a missing device is a link failure" 3 'open_reader: 端口1打开错误。 \(error 10019\)' \
    "$ICRW" --device "$WORK/no-such-tty" card
check_json "a link failure in JSON" 3 \
    'j["command"] == "card" and j["exit"] == 3 and j["error"] == 10019 and j["call"] == "open_reader"' \
    "$ICRW" --json --port 4 --device "$WORK/no-such-tty" card
check "time prints the time text" 0 '^[0-9]{14}$' "$ICRW" time

echo "-- against icrw-sim"
sim_start plain || exit 1
I=("$ICRW" --device "$SIM_DEVICE")
KEY=(--key FFFFFFFFFFFF)
check "info shows the reader information" 0 '^reader information: 49 43 52 57' "${I[@]}" info
check "beep" 0 '^beep: 2 x 500' "${I[@]}" beep 2 500
check "card shows the serial number" 0 '^serial number: [0-9A-F]{10}$' "${I[@]}" card
check_json "card in JSON" 0 'j["ok"] is True and len(j["serial"]) == 10' "${I[@]}" --json card
check "a read without a loaded key fails with the card's message" 1 \
    'readblock_h: 卡片认证失败。 \(error 21\)' "${I[@]}" read 4
check_json "a card failure in JSON" 1 \
    'j["ok"] is False and j["exit"] == 1 and j["error"] == 21 and j["message"] == "卡片认证失败。"' \
    "${I[@]}" --json read 4
check "a dump with a wrong key marks every sector unreadable" 0 \
    '^ +15 +-- +unreadable: 卡片认证失败。 \(error 21\)' "${I[@]}" dump --key A0A1A2A3A4A5
check "a dump shows the card table with its trailers" 0 \
    '^ +63  000000000000 FF078069 FFFFFFFFFFFF +trailer' "${I[@]}" dump "${KEY[@]}"
check_json "a dump in JSON" 0 \
    'len(j["sectors"]) == 16 and all(s["readable"] and len(s["blocks"]) == 4 for s in j["sectors"])' \
    "${I[@]}" --json dump
check "a trailer write is the library's refusal" 2 'writeblock_h: 参数2错误。 \(error 10004\)' \
    "${I[@]}" write 3 00112233445566778899AABBCCDDEEFF
check "write a block" 0 'block 12 written' "${I[@]}" write 12 00112233445566778899aabbccddeeff
check_json "the block reads back" 0 'j["block"] == 12 and j["data"] == "00112233445566778899AABBCCDDEEFF"' \
    "${I[@]}" --json read 12
check "write a file" 0 'file 0001/01 at 5 written: CAFE' "${I[@]}" file write 0001 01 5 CAFE
check_json "the file reads back" 0 'j["data"] == "0000CAFE00"' "${I[@]}" --json file read 0001 01 3 5
check "check a purse by sector" 0 'purse sector 4 checked: value 1000' "${I[@]}" purse check 4
check "a debit beyond the value is refused by the card" 1 \
    'decrement_purse: 钱包金额不足。 \(error 30\)' "${I[@]}" purse debit 5000 4
check_json "a debit answers the new value" 0 'j["value"] == 700 and j["amount"] == 300' \
    "${I[@]}" --json purse debit 300 4
check "check a purse by file" 0 'purse file 0001/02 checked: value 500' "${I[@]}" purse check 0001 02
check "an APDU to the CPU card" 0 '^response: 90 00$' "${I[@]}" apdu 00A40000021001
check "reset the SAM" 0 '^SAM reset: 3B' "${I[@]}" sam reset
check "an APDU to the SAM" 0 '90 00$' "${I[@]}" sam apdu 0084000008
sim_stop

echo "-- traces"
# The first faulty answer is an E0 with a wrong BCC, the second only damaged.
sim_start faulty --fault-after 1 --e0 1 --bad-bcc 2 --noise 3 || exit 1
TRACE=$WORK/session.trace
check "a session with a trace" 0 '^block 4:' \
    "$ICRW" --device "$SIM_DEVICE" --trace "$TRACE" read 4 "${KEY[@]}"
check "the trace shows the resend after E0" 0 ' -> .* open-card; bcc ok; resend 1' "$ICRW" trace "$TRACE"
check "the trace shows the damaged answer" 0 '<- .* ok serial=[0-9A-F]{10}; bcc BAD .*the library asks for a repeat' "$ICRW" trace "$TRACE"
check "the trace shows the repeat request" 0 ' -> 60 01 E0 81 03 +repeat-request' "$ICRW" trace "$TRACE"
check "the trace shows noise before answers" 0 '^ +[0-9]+ <- \[[0-9A-F ]{8}\] 60 ' "$ICRW" trace "$TRACE"
check "the trace shows the load-key key redacted" 0 \
    'load-key key=A key-number=1 key-bytes=redacted' "$ICRW" trace "$TRACE"
check "the trace shows the block read" 0 '<- .* ok data=' "$ICRW" trace "$TRACE"
check_json "the trace in JSON is well formed" 0 \
    'j["malformed"] == 0 and j["records"][0]["name"] == "clock-set" and j["records"][0]["direction"] == "request"' \
    "$ICRW" --json trace "$TRACE"
sim_stop

sim_start slow --baud 9600 || exit 1
check "--baud tries that speed first" 0 '^serial number:' \
    "$ICRW" --device "$SIM_DEVICE" --baud 9600 --trace "$WORK/baud.trace" card
check_json "so the first clock-set is answered" 0 \
    'j["records"][1]["direction"] == "answer" and j["records"][1]["name"] == "ok"' \
    "$ICRW" --json trace "$WORK/baud.trace"
sim_stop

printf '\x00\x01garbage\r\ns:\x60\x05\x36' >"$WORK/broken.trace"
check "a malformed trace is reported, not a crash" 1 'MALFORMED' "$ICRW" trace "$WORK/broken.trace"
check "a trace file that does not exist is a usage error" 2 'cannot read' "$ICRW" trace "$WORK/none"
check "a directory given as the trace is a usage error, not a crash" 2 'cannot read' "$ICRW" trace "$WORK"
head -c $((4 * 1024 * 1024 + 1)) /dev/zero >"$WORK/huge.trace"
check "a trace over 4 MiB is refused" 2 'larger than 4 MiB' "$ICRW" trace "$WORK/huge.trace"
check "an endless device as the trace is refused" 2 'larger than 4 MiB' "$ICRW" trace /dev/zero

echo "-- parse errors"
check "an unknown command is named" 2 'unknown command "bogus"' "$ICRW" bogus
check "an empty device is refused" 2 'needs a path' "$ICRW" --device "" info
check_json "a parse error in JSON" 2 'j["ok"] is False and j["exit"] == 2 and "range" in j["message"]' \
    "$ICRW" --json --device /dev/null read 64
check_json "an unknown command in JSON" 2 'j["command"] == "bogus" and j["exit"] == 2' "$ICRW" --json bogus

echo "-- installed package"
PREFIX=$WORK/prefix
if cmake --install "$BUILD_DIR" --prefix "$PREFIX" >"$WORK/install.log" 2>&1; then
    record ok "cmake --install"
else
    record fail "cmake --install" "install failed" "$(cat "$WORK/install.log")"
fi
check "the installed icrw runs from its prefix" 0 '^[0-9]{14}$' "$PREFIX/bin/icrw" time
check "the installed tree has icrw-sim" 0 'usage: icrw-sim' "$PREFIX/bin/icrw-sim" --help
check "a consumer configures with find_package(icrw)" 0 "" \
    cmake -S tests/cmake-package -B "$WORK/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$PREFIX"
check "the consumer builds" 0 "" cmake --build "$WORK/consumer"
check "the consumer runs against the installed library" 0 '^icrw consumer ok$' "$WORK/consumer/icrw_consumer"
PC_FLAGS=$(PKG_CONFIG_PATH=$PREFIX/lib/pkgconfig pkg-config --cflags --libs icrw 2>&1)
# shellcheck disable=SC2086
check "a consumer builds with pkg-config" 0 "" \
    cc -Wall -Wextra -Werror tests/cmake-package/consumer.c $PC_FLAGS -Wl,-rpath,"$PREFIX/lib" \
    -o "$WORK/pc-consumer"
check "the pkg-config consumer runs" 0 '^icrw consumer ok$' "$WORK/pc-consumer"

echo "icrw-stage: $PASSED passed, $FAILED failed"
((FAILED == 0))
