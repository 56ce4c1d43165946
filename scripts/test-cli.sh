#!/usr/bin/env bash
# Tests of the icrw tool against the simulated reader, and of the installed
# package: exit codes and messages, JSON output, the diagnosis of a port
# that is missing, busy or forbidden, probing each line speed, a debit whose
# close or answer is lost, sessions of several commands, keys kept off the
# command line and out of messages, owner-only key files and card images,
# dumps restored onto a second card, the trace of a session with noise, resends
# and repeat requests decoded, hostile traces decoded in bounded memory,
# and a small C program built against the installed tree with
# find_package(icrw) and with pkg-config. Ends with
# "icrw-stage: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
# shellcheck source=scripts/lib.sh
source scripts/lib.sh
# Messages are compared as UTF-8, the tool's default for a plain locale.
sim_stage
ICRW=$BUILD_DIR/icrw

# check_json NAME EXIT EXPRESSION COMMAND...: standard output is one JSON
# object j for which the Python EXPRESSION holds.
check_json() {
    local name=$1 want=$2 expression=$3
    shift 3
    wanted "$name" || return 0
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
    record fail "icrw and icrw-sim are built" "not in $BUILD_DIR"
    finish
fi

# check_clean NAME EXIT PATTERN SECRET COMMAND...: as check, and nothing
# the command prints matches the extended regular expression SECRET.
check_clean() {
    local name=$1 want=$2 pattern=$3 secret=$4
    shift 4
    wanted "$name" || return 0
    local out rc=0
    out=$("$@" 2>&1) || rc=$?
    if [[ $rc == "$want" ]] && { [[ -z $pattern ]] || grep -qE -- "$pattern" <<<"$out"; } &&
        ! grep -qE -- "$secret" <<<"$out"; then
        record ok "$name"
    else
        record fail "$name" "exit $rc (wanted $want), output should match /$pattern/ and never /$secret/" "$out"
    fi
}

# private FILE: makes FILE readable by its owner alone, as key files must be.
private() { chmod 600 "$@"; }

# on_terminal LINES COMMAND...: runs the command with its standard streams
# on a pseudo-terminal, typing each line of LINES at its prompt (PROMPT,
# default "icrw> ") and then end of input, and prints what the terminal
# showed.
on_terminal() {
    python3 - "$@" <<'PY'
import os, pty, select, subprocess, sys, time
prompt = os.environ.get("PROMPT", "icrw> ").encode()
lines = sys.argv[1].split("\n") if sys.argv[1] else []
master, slave = pty.openpty()
child = subprocess.Popen(sys.argv[2:], stdin=slave, stdout=slave, stderr=slave)
os.close(slave)
shown = b""
def read_for(seconds):
    """Collects output for a while; False once the terminal is closed."""
    global shown
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if select.select([master], [], [], 0.05)[0]:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                return False
            if not chunk:
                return False
            shown += chunk
    return True
typed = 0
for line in lines:
    # Each line waits for the prompt that follows what was typed before.
    deadline = time.monotonic() + 60
    while not (len(shown) > typed and shown.endswith(prompt)) and child.poll() is None \
            and time.monotonic() < deadline:
        read_for(0.05)
    os.write(master, line.encode() + b"\n")
    typed = len(shown)
if lines:
    os.write(master, b"\x04")
while read_for(0.2) and child.poll() is None:
    pass
read_for(0.2)
sys.stdout.write(shown.decode("utf-8", "replace").replace("\r\n", "\n"))
sys.exit(child.wait(timeout=120))
PY
}

echo "-- usage errors and link failures"
check "no subcommand is a usage error" 2 "" "$ICRW"
check "an unknown subcommand is a usage error" 2 "" "$ICRW" frobnicate
check "--help succeeds" 0 "Subcommands:" "$ICRW" --help
check "a block out of range is refused" 2 "" "$ICRW" read 64
check "block data that is not hex is refused" 2 'HEX must be 32 hex digits' "$ICRW" write 4 XYZ
# Every command that takes keys refuses one on its command line, without
# quoting it, and names the safe ways.
SAFE_WAYS='--key - \(standard input\), --keys FILE, ICRW_KEY or ICRW_KEYS'
for command in "read 4" "write 4 00112233445566778899AABBCCDDEEFF" "dump" "restore card.bin" \
    "writekey 5 -" "file read 0001 01 0 4" "purse check 4" "ui --no-browser"; do
    # shellcheck disable=SC2086
    check_clean "$command refuses a key on its command line" 2 "$SAFE_WAYS" 'A0A1|A2A3|A4A5' \
        "$ICRW" $command --key A0A1A2A3A4A5
done
check_clean "so does --key=HEX" 2 "$SAFE_WAYS" 'A0A1|A2A3|A4A5' "$ICRW" read 4 --key=A0A1A2A3A4A5
check_clean "and a key given as the key file's name" 2 "$SAFE_WAYS" 'A0A1|A2A3|A4A5' \
    "$ICRW" read 4 --keys A0A1A2A3A4A5
check_clean "writekey refuses a trailer on its command line" 2 \
    'a trailer on the command line is refused.*standard input, or a file only you may read \(chmod 600\)' \
    'A0A1|A2A3|A4A5|8069' "$ICRW" writekey 5 A0A1A2A3A4A5FF078069FFFFFFFFFFFF
check_clean "a key among unexpected words is shown by its length" 2 'unexpected arguments.*\(12 hex digits\)' \
    'A0A1|A2A3|A4A5' "$ICRW" read 4 A0A1A2A3A4A5
check "help offers no key on the command line" 0 '^  --key -  +read the key' "$ICRW" read --help
check "nor does the workbench's help" 0 '^  --key -  +read the key' "$ICRW" ui --help
check_json "a usage error in JSON" 2 'j["ok"] is False and j["exit"] == 2 and "sector" in j["message"]' \
    "$ICRW" --json purse check 99
check "a missing device is a link failure" 3 'open_reader: 端口1打开错误。 \(error 10019: the port cannot be opened\)' \
    "$ICRW" --device "$WORK/no-such-tty" card
check_json "a link failure in JSON" 3 \
    'j["command"] == "card" and j["exit"] == 3 and j["error"] == 10019 and j["call"] == "open_reader"' \
    "$ICRW" --json --port 4 --device "$WORK/no-such-tty" card
check "time prints the time text" 0 '^[0-9]{14}$' "$ICRW" time

echo "-- against icrw-sim"
sim_start plain || exit 1
I=("$ICRW" --device "$SIM_DEVICE")
for s in $(seq 0 15); do echo "$s FFFFFFFFFFFF FFFFFFFFFFFF"; done >"$WORK/ff.keys"
private "$WORK/ff.keys"
KEY=(--keys "$WORK/ff.keys")
check "info shows the reader information" 0 '^reader information: 49 43 52 57' "${I[@]}" info
check "beep" 0 '^beep: 2 x 500' "${I[@]}" beep 2 500
check "card shows the serial number" 0 '^serial number: [0-9A-F]{10}$' "${I[@]}" card
check_json "card in JSON" 0 'j["ok"] is True and len(j["serial"]) == 10' "${I[@]}" --json card
check "a read without a loaded key fails with the card's message" 1 \
    'readblock_h: 卡片认证失败。 \(error 21: the card refused the key\); the reader answered status 81$' "${I[@]}" read 4
check_json "a card failure in JSON" 1 \
    'j["ok"] is False and j["exit"] == 1 and j["error"] == 21 and j["message"] == "卡片认证失败。" and j["explanation"] == "the card refused the key"' \
    "${I[@]}" --json read 4
check "an authentication failure names the sector and key number" 1 \
    'sector 1 refused key A \(key number 1 in the reader.*--keys FILE' "${I[@]}" read 4
check_clean "and its hint names the safe ways alone" 1 "give the sector's key with --keys FILE, --key - \\(standard input\\), ICRW_KEY or ICRW_KEYS\$" \
    'key HEX' "${I[@]}" read 4
# Under the transport configuration FF 07 80 key B is readable: the card
# refuses it as a key, however right its bytes.
check_clean "a refused key B that is readable says so" 1 \
    "^icrw: sector 1 refused key B \\(key number 1 in the reader\\): key B is readable here, so the card does not accept it as a key; use key A for this sector$" \
    'that key is wrong' env ICRW_KEY=FFFFFFFFFFFF "${I[@]}" read 4 --key-b
printf '1 - FFFFFFFFFFFF\n' >"$WORK/b-only.keys"
private "$WORK/b-only.keys"
check "without key A the hint names both causes" 1 \
    'that key is wrong, or key B is readable here, so the card does not accept it as a key; give key A too' \
    "${I[@]}" read 4 --key-b --keys "$WORK/b-only.keys"
check_json "and in a dump's JSON, for every block" 6 \
    'all(not b["read"] and b["failure"]["error"] == 21 and "key B is readable here" in b["failure"]["hint"] for s in j["sectors"] for b in s["blocks"])' \
    env ICRW_KEY=FFFFFFFFFFFF "${I[@]}" --json dump --key-b
check "a dump with a wrong key marks every sector's blocks unread and is partial" 6 \
    '^ +15 +60-63  not read: 卡片认证失败。 \(error 21: the card refused the key, reader status 81\)$' env ICRW_KEY=A0A1A2A3A4A5 "${I[@]}" dump
check "a dump shows trailers decoded, keys masked" 0 \
    '^ +63  key A \*{12}  access FF0780  GPB 69  key B \*{12}$' "${I[@]}" dump "${KEY[@]}"
check "a dump names the access conditions in words" 0 \
    'trailer 63 \[001\]: key A read never, write A; access bits read A, write A' "${I[@]}" dump
check_json "a complete dump in JSON" 0 \
    'j["complete"] and j["missing"] == [] and len(j["sectors"]) == 16 and all(s["complete"] and len(s["blocks"]) == 4 and s["blocks"][3]["trailer"]["access"] == "FF0780" for s in j["sectors"])' \
    "${I[@]}" --json dump
check "a trailer read is decoded with its keys masked" 0 '^block 7 \(trailer\): key A \*{12}' "${I[@]}" read 7
check "a trailer write is the library's refusal" 2 'writeblock_h: 参数2错误。 \(error 10004: argument 2 refused\)' \
    "${I[@]}" write 3 00112233445566778899AABBCCDDEEFF
check "write a block" 0 'block 12 written' "${I[@]}" write 12 00112233445566778899aabbccddeeff
check_json "the block reads back" 0 'j["block"] == 12 and j["data"] == "00112233445566778899AABBCCDDEEFF"' \
    "${I[@]}" --json read 12
check "write a file" 0 'file 0001/01 at 5 written: CAFE' "${I[@]}" file write 0001 01 5 CAFE
check_json "the file reads back" 0 'j["data"] == "0000CAFE00"' "${I[@]}" --json file read 0001 01 3 5
check "check a purse by sector" 0 'purse sector 4 checked: value 1000' "${I[@]}" purse check 4
check "a debit beyond the value is refused by the card" 1 \
    'decrement_purse: 钱包金额不足。 \(error 30: not enough value in the purse\)' "${I[@]}" purse debit 5000 4
check_json "a debit answers the new value" 0 'j["value"] == 700 and j["amount"] == 300' \
    "${I[@]}" --json purse debit 300 4
check "check a purse by file" 0 'purse file 0001/02 checked: value 500' "${I[@]}" purse check 0001 02
# The purse file 0001/02 lies in sector 2: a wrong key A there, then none.
for s in 0 1 3 4 5 6 7 8 9 10 11 12 13 14 15; do echo "$s FFFFFFFFFFFF FFFFFFFFFFFF"; done >"$WORK/no2.keys"
{ cat "$WORK/no2.keys"; echo "2 A0A1A2A3A4A5 FFFFFFFFFFFF"; } >"$WORK/wrong2.keys"
chmod 600 "$WORK/no2.keys" "$WORK/wrong2.keys"
check "a purse file refused for a wrong key says a key A given is wrong" 1 \
    "^icrw: the reader finds the file's sectors through the directory and uses key A of each: key A from the key file .*wrong2.keys is wrong for one of them" \
    "${I[@]}" purse check 0001 02 --keys "$WORK/wrong2.keys"
check "a purse file refused for a missing key names the sector" 1 \
    "key file .*no2.keys has no key A for sector 2, whose slot holds whatever was loaded before" \
    "${I[@]}" purse check 0001 02 --keys "$WORK/no2.keys"
# GET BALANCE answers only after SELECT of 1001 on the same card.
check "several APDUs in one run split SW1 SW2 from the data" 0 '^<- 00 00 27 10  SW 90 00$' \
    "${I[@]}" apdu 00A40000021001 805C000204
check_json "several APDUs in one run, in JSON" 0 \
    '[e["sw1"] + e["sw2"] for e in j["exchanges"]] == ["9000", "9000"] and j["exchanges"][1]["data"] == "00002710"' \
    "${I[@]}" --json apdu 00A40000021001 805C000204
check "reset the SAM" 0 '^SAM reset: 3B' "${I[@]}" sam reset
check "an APDU to the SAM" 0 '90 00$' "${I[@]}" sam apdu 0084000008
sim_stop

echo "-- finding and diagnosing the reader"
check "a missing device names the system's error" 3 \
    "cannot open $WORK/no-such-tty: no such device \\(is the reader plugged in" \
    "$ICRW" --device "$WORK/no-such-tty" info
sim_start diag || exit 1
check "ICRW_DEVICE is the default device" 0 '^serial number: ' env ICRW_DEVICE="$SIM_DEVICE" "$ICRW" card
check "ICRW_BAUD is checked like --baud" 2 'ICRW_BAUD must be 9600' env ICRW_BAUD=1234 ICRW_DEVICE="$SIM_DEVICE" "$ICRW" card
check "ICRW_PORT is checked like --port" 2 'ICRW_PORT must be a COM port number' env ICRW_PORT=999 "$ICRW" card
check_json "ICRW_PORT names the port that ICRW_DEVICE maps" 3 'j["message"] == "端口7打开错误。"' \
    env ICRW_PORT=7 ICRW_DEVICE="$WORK/no-such-tty" "$ICRW" --json card
check "--device wins over ICRW_DEVICE" 0 '^serial number: ' \
    env ICRW_DEVICE="$WORK/no-such-tty" "$ICRW" --device "$SIM_DEVICE" card
# A shell holds the reader open while a second run tries the same port.
mkfifo "$WORK/hold.fifo"
"$ICRW" --device "$SIM_DEVICE" shell <"$WORK/hold.fifo" >"$WORK/hold.out" 2>&1 &
HOLD_PID=$!
exec {HOLD_FD}>"$WORK/hold.fifo"
echo info >&$HOLD_FD
for _ in $(seq 50); do grep -q 'reader information' "$WORK/hold.out" && break; sleep 0.1; done
check "a busy port says so" 3 "cannot open $SIM_DEVICE: busy \\(another program holds the port" \
    "$ICRW" --device "$SIM_DEVICE" info
check_json "a busy port in JSON names the system's error" 3 \
    'j["os_error"]["device"] == "'"$SIM_DEVICE"'" and j["os_error"]["text"] == "busy" and j["call"] == "open_reader"' \
    "$ICRW" --json --device "$SIM_DEVICE" info
exec {HOLD_FD}>&-
wait "$HOLD_PID"
# The tool and its library copied to a folder every user may enter: the
# checkout may sit in a folder only its owner can enter.
SHARED_BIN=$(mktemp -d)
chmod 755 "$SHARED_BIN"
cp "$ICRW" "$(dirname "$ICRW")"/libicrw.so* "$SHARED_BIN/"
chmod -R a+rX "$SHARED_BIN"
check "a device the user may not open says who may" 3 \
    "cannot open $SIM_DEVICE: permission denied \\((add yourself to the [a-z]+ group|only root may open it)\\)" \
    setpriv --reuid=nobody --regid=nogroup --clear-groups env LD_LIBRARY_PATH="$SHARED_BIN" \
    "$SHARED_BIN/$(basename "$ICRW")" --device "$SIM_DEVICE" info
rm -rf "$SHARED_BIN"
check "the reader's status byte is shown with its message" 1 \
    'readfile_h: 读文件失败。 \(error 9: the card refused the file read\); the reader answered status 80$' "$ICRW" --device "$SIM_DEVICE" file read 0009 01 0 4 "${KEY[@]}"
sim_stop
for baud in 9600 19200 38400 115200; do
    sim_start "probe$baud" --baud "$baud" || exit 1
    check "probe finds a reader at $baud bps" 0 "^$SIM_DEVICE: a reader answered at $baud bps" "$ICRW" probe "$SIM_DEVICE"
    if [[ $baud == 9600 ]]; then
        # The slowest speed is found last: seconds, with a progress line.
        check "a probe on a terminal shows its progress" 0 "probing $SIM_DEVICE \\(1 of 1\\)" \
            on_terminal "" "$ICRW" probe "$SIM_DEVICE"
        check "ICRW_BAUD is the speed tried first" 0 '^serial number:' \
            env ICRW_BAUD=9600 "$ICRW" --device "$SIM_DEVICE" --trace "$WORK/env-baud.trace" card
        check_json "so the first clock-set is answered" 0 \
            'j["records"][1]["direction"] == "answer" and j["records"][1]["name"] == "ok"' \
            "$ICRW" --json trace "$WORK/env-baud.trace"
    fi
    sim_stop
done
sim_start probe-silent --ignore 1000 || exit 1
check "probe of a silent device says in English that nothing answered" 3 \
    "^$SIM_DEVICE: no reader \\(no answer from the reader in time: 读端口1数据超时。, error 10021\\)$" \
    "$ICRW" probe "$SIM_DEVICE"
sim_stop
check_json "probe of a missing device reports no reader" 3 \
    'j["devices"][0]["answered"] is False and j["devices"][0]["os_error"]["text"] == "no such device"' \
    "$ICRW" --json probe "$WORK/no-such-tty"
check_json "ports lists devices as JSON" 0 'isinstance(j["ports"], list)' "$ICRW" --json ports

echo "-- a value operation is never hidden"
# Requests: clock set, open card, load key, check, debit, close. The close
# alone goes unanswered.
sim_start hidden --fault-after 5 --ignore 1 || exit 1
check "a debit before a failed close is reported, with the close as a warning" 4 \
    'debited by 300: value 1000 -> 700' "$ICRW" --device "$SIM_DEVICE" purse debit 300 4 "${KEY[@]}"
check "so the card was debited once" 0 'value 700$' "$ICRW" --device "$SIM_DEVICE" purse check 4 "${KEY[@]}"
sim_stop
sim_start hidden_json --fault-after 5 --ignore 1 || exit 1
check_json "in JSON the result stays and the warning is added" 4 \
    'j["value"] == 700 and j["warning"]["call"] == "close_reader" and j["exit"] == 4' \
    "$ICRW" --json --device "$SIM_DEVICE" purse debit 300 4 "${KEY[@]}"
sim_stop
sim_start lost_request --fault-after 4 --ignore 1 || exit 1
check "a debit that never reached the card is read back as not done" 3 \
    'still 1000: the card was not debited, so the operation may be tried again' \
    "$ICRW" --device "$SIM_DEVICE" purse debit 300 4 "${KEY[@]}"
sim_stop
sim_start lost_answer --fault-after 4 --bad-bcc 5 || exit 1
check_json "a debit whose answer was lost is read back as done" 4 \
    'j["took_effect"] is True and j["value"] == 700 and j["before"] == 1000' \
    "$ICRW" --json --device "$SIM_DEVICE" purse debit 300 4 "${KEY[@]}"
sim_stop
sim_start credit || exit 1
check "a credit to a value file" 0 'credited by 25: value 500 -> 525' \
    "$ICRW" --device "$SIM_DEVICE" purse credit 25 0001 02 "${KEY[@]}"
sim_stop
# A credit by file: clock set, open card, key A of 16 sectors, check; the
# credit's answers come back damaged until the library gives up.
sim_start lost_credit --fault-after 19 --bad-bcc 5 || exit 1
check_json "a credit whose answer was lost is read back as done" 4 \
    'j["took_effect"] is True and j["before"] == 500 and j["value"] == 525 and j["warning"]["call"] == "increment"' \
    "$ICRW" --json --device "$SIM_DEVICE" purse credit 25 0001 02 "${KEY[@]}"
check "so it was credited once" 0 'value 525$' "$ICRW" --device "$SIM_DEVICE" purse check 0001 02 "${KEY[@]}"
sim_stop

echo "-- sessions"
sim_start shell || exit 1
# GET BALANCE answers only after SELECT of 1001 in the same card session.
check "a shell session of several APDUs keeps the card open" 0 '^<- 00 00 27 10  SW 90 00$' \
    sh -c 'printf "%s\n" "# a CPU card purse" "apdu 00A40000021001" "apdu 805C000204" "card" | "$1" --device "$2" shell' \
    _ "$ICRW" "$SIM_DEVICE"
# The terminal's lines joined by "|", to match several in a row.
terminal_lines() { on_terminal "$@" | tr '\n' '|'; }
check "a shell on a terminal prompts and goes on after a failure" 0 \
    '\|icrw> read 4\|icrw: readblock_h: .*\|icrw> history\|1  card\|2  read 4\|3  card\|icrw> \|?$' \
    terminal_lines $'card\nread 4\n!1\nhistory' "$ICRW" --device "$SIM_DEVICE" shell
check "a recalled line is shown and run" 0 '\|icrw> !!\|card\|serial number: [0-9A-F]{10}\|' \
    terminal_lines $'card\n!!' "$ICRW" --device "$SIM_DEVICE" shell
check "a shell from standard input stops at the first failure" 1 'readblock_h' \
    sh -c 'printf "%s\n" "read 4" "beep" | "$1" --device "$2" shell' _ "$ICRW" "$SIM_DEVICE"
printf '%s\n' "read 12 --keys $WORK/ff.keys" "write 12 0102030405060708090A0B0C0D0E0F10" "read 12" >"$WORK/commands.txt"
check "run FILE runs every line on one reader" 0 '^block 12: 01020304 05060708 090A0B0C 0D0E0F10$' \
    "$ICRW" --device "$SIM_DEVICE" run "$WORK/commands.txt"
check "keys from standard input" 0 '^block 12: 01020304' \
    sh -c 'echo FFFFFFFFFFFF | "$1" --device "$2" read 12 --key -' _ "$ICRW" "$SIM_DEVICE"
check "keys from the environment" 0 '^block 12: 01020304' \
    env ICRW_KEY=FFFFFFFFFFFF "$ICRW" --device "$SIM_DEVICE" read 12
PROMPT="not shown): " check_clean "a key typed on a terminal is not echoed" 0 '^block 12: 01020304' \
    'FFFFFFFFFFFF' on_terminal FFFFFFFFFFFF "$ICRW" --device "$SIM_DEVICE" read 12 --key -
check_clean "a malformed key from standard input is described, not quoted" 2 \
    'the key on standard input must be 12 hex digits: character 7 is not a hex digit' 'A0A1|A2A3|A4A5' \
    sh -c 'echo A0A1A2X3A4A5 | "$1" --device "$2" read 12 --key -' _ "$ICRW" "$SIM_DEVICE"
check_clean "and so is one in ICRW_KEY" 2 'ICRW_KEY must be 12 hex digits: it has 11 characters' 'A0A1|A2A3' \
    env ICRW_KEY=A0A1A2A3A4A "$ICRW" --device "$SIM_DEVICE" read 12
check "a key on a session's line is refused too" 2 "$SAFE_WAYS" \
    sh -c 'echo "read 12 --key FFFFFFFFFFFF" | "$1" --device "$2" shell' _ "$ICRW" "$SIM_DEVICE"
# A bad line is quoted escaped and cut; a failed recall ends a script.
printf '%s\n' "card" "!7" "card" >"$WORK/recall.txt"
check "a failed recall in a command file ends run with exit 1" 1 'no such line in the history: "!7"$' \
    "$ICRW" --device "$SIM_DEVICE" run "$WORK/recall.txt"
check "so the line after it does not run" 0 '^1$' \
    sh -c '"$1" --device "$2" run "$3" 2>/dev/null | grep -c "^serial number"' _ "$ICRW" "$SIM_DEVICE" "$WORK/recall.txt"
{ printf "card '\033[2J"; printf 'y%.0s' $(seq 200); printf '\n'; } >"$WORK/long.txt"
check "a bad line is quoted escaped and cut to 80 characters" 2 \
    "a quote ' is not closed: \"card '\\\\x1B\\[2Jy{64}\\.\\.\\.\"\$" "$ICRW" --device "$SIM_DEVICE" run "$WORK/long.txt"
check "an unknown command is quoted escaped" 2 'unknown command "bo\\x1B\[2Jgus"' \
    sh -c 'printf "bo\033[2Jgus\n" | "$1" --device "$2" shell' _ "$ICRW" "$SIM_DEVICE"
sim_stop

echo "-- key files, dumps and restores"
cat >"$WORK/keys.txt" <<'KEYS'
# sector key A       key B
5        A0A1A2A3A4A5 FFFFFFFFFFFF
KEYS
for s in 0 1 2 3 4 6 7 8 9 10 11 12 13 14 15; do echo "$s FFFFFFFFFFFF FFFFFFFFFFFF" >>"$WORK/keys.txt"; done
# Trailers come from a file only their owner may read, or standard input.
echo A0A1A2A3A4A5FF178069FFFFFFFFFFFF >"$WORK/bad-bits.trailer"
printf 'A0A1A2A3A4A5 FF078069\nFFFFFFFFFFFF\n' >"$WORK/new.trailer"
echo A0A1A2A3A4A5FF078069FFFFFFFFFFF >"$WORK/short.trailer"
echo A0A1A2A3A4A5FF078069FFFFFFFFFFFF >"$WORK/shared.trailer"
cp "$WORK/keys.txt" "$WORK/shared.keys"
private "$WORK/keys.txt" "$WORK"/{bad-bits,new,short}.trailer
chmod 644 "$WORK/shared.keys" "$WORK/shared.trailer"
check "a key file others may read is refused, naming chmod 600" 2 \
    "the key file $WORK/shared.keys may be read by other users: make it yours alone with chmod 600 $WORK/shared.keys" \
    "$ICRW" read 21 --keys "$WORK/shared.keys"
check "so is one named by ICRW_KEYS" 2 'may be read by other users: make it yours alone with chmod 600' \
    env ICRW_KEYS="$WORK/shared.keys" "$ICRW" read 21
check "and a trailer file" 2 "the trailer file $WORK/shared.trailer may be read by other users.*chmod 600" \
    "$ICRW" writekey 5 "$WORK/shared.trailer" "${KEY[@]}"
check_clean "a malformed trailer is described by its length, not quoted" 2 \
    "the trailer in $WORK/short.trailer must be 32 hex digits: it has 31 characters" 'A0A1|A2A3|A4A5|FFFF' \
    "$ICRW" writekey 5 "$WORK/short.trailer" "${KEY[@]}"
check_clean "and one from standard input by the place of its fault" 2 \
    'the trailer on standard input must be 32 hex digits: character 3 is not a hex digit' 'A0|A1A2|A3A4|FFFF' \
    sh -c 'echo A0Z1A2A3A4A5FF078069FFFFFFFFFFFF | "$@"' _ "$ICRW" writekey 5 - "${KEY[@]}"
check "the trailer and the key cannot both come from standard input" 2 'cannot both come from standard input' \
    sh -c 'echo A0A1A2A3A4A5FF078069FFFFFFFFFFFF | "$@"' _ "$ICRW" writekey 5 - --key -
sim_start card_a || exit 1
A=("$ICRW" --device "$SIM_DEVICE")
check "writekey refuses access bits whose copies do not match" 2 'do not match their inverted copies' \
    "${A[@]}" --trace "$WORK/refused.trace" writekey 5 "$WORK/bad-bits.trailer" "${KEY[@]}"
check "so nothing was sent" 2 'cannot read the trace file' "$ICRW" trace "$WORK/refused.trace"
# The simulated card, as a real one, refuses such a trailer itself.
check "writekey --force sends them all the same" 1 'writekey_h: ' \
    sh -c '"$@" <"$0"' "$WORK/bad-bits.trailer" "${A[@]}" writekey 5 - --force "${KEY[@]}"
check "writekey sets a new key A" 0 'sector 5 trailer written' \
    "${A[@]}" writekey 5 "$WORK/new.trailer" "${KEY[@]}"
check "data written on card A" 0 'written' "${A[@]}" write 21 CAFEBABE000000000000000000000001 --keys "$WORK/keys.txt"
check "a dump with a sector whose key it lacks is partial" 6 '^4 of 64 blocks could not be read: 20-23$' \
    "${A[@]}" dump "${KEY[@]}"
check "keys from a key file named by ICRW_KEYS" 0 '^block 21: CAFEBABE' env ICRW_KEYS="$WORK/keys.txt" "${A[@]}" read 21
check "dump --keys --output writes the card image" 0 'card image written to' \
    "${A[@]}" dump --keys "$WORK/keys.txt" --output "$WORK/a.bin"
check "the image is 1024 bytes with key A of sector 5 in its trailer" 0 '^1024 a0a1a2a3a4a5$' \
    sh -c 'printf "%s %s\n" "$(wc -c <"$1")" "$(od -An -tx1 -j $((23 * 16)) -N 6 "$1" | tr -d " \n")"' _ "$WORK/a.bin"
check "the image is its owner's alone" 0 '^600 regular file$' stat -c '%a %F' "$WORK/a.bin"
# Links planted at the image's name and at its temporary file's are
# replaced or passed by, never written through.
echo keep >"$WORK/victim"
chmod 644 "$WORK/victim"
ln -s "$WORK/victim" "$WORK/planted.bin"
ln -s "$WORK/victim" "$WORK/planted.bin.partial"
check "dump --output writes through no planted link" 0 'card image written to' \
    "${A[@]}" dump --keys "$WORK/keys.txt" --output "$WORK/planted.bin"
check "so the link's target is untouched" 0 '^keep$' cat "$WORK/victim"
check "and the image stands in the link's place, owner-only" 0 '^600 regular file 1024$' \
    stat -c '%a %F %s' "$WORK/planted.bin"
check "and the link at the temporary name is left as it was" 0 '^symbolic link$' stat -c '%F' "$WORK/planted.bin.partial"
check "an image replaces a shared file with an owner-only one" 0 '^600$' \
    sh -c 'echo old >"$1" && chmod 644 "$1" && "$2" --device "$3" dump --keys "$4" --output "$1" >/dev/null && stat -c %a "$1"' \
    _ "$WORK/shared.bin" "$ICRW" "$SIM_DEVICE" "$WORK/keys.txt"
sim_stop
# A card whose access bits lock some blocks: in sector 6 block 24 (bits
# 111) but not blocks 25 and 26 (000) nor the trailer (001); in sector 7
# every data block (00F0FF: all 111), while its trailer's access bits stay
# readable.
"$SIM_BIN" --card "$WORK/locked.img" </dev/null >/dev/null 2>&1
sed -i -e 's/^block 25 .*/block 25 25252525252525252525252525252525/' \
    -e 's/^block 27 .*/block 27 FFFFFFFFFFFFEE169169FFFFFFFFFFFF/' \
    -e 's/^block 31 .*/block 31 FFFFFFFFFFFF00F0FF69FFFFFFFFFFFF/' "$WORK/locked.img"
sim_start locked || exit 1
L=("$ICRW" --device "$SIM_DEVICE")
check "a dump marks a block the access bits lock, with the card's reason" 6 \
    '^ +6 +24  not read: 读数据块失败。 \(error 12: the card refused the block read, reader status 80\)$' "${L[@]}" dump "${KEY[@]}"
check "and reads the blocks of the sector that they leave readable" 0 \
    '^ +25  25252525 25252525 25252525 25252525$' sh -c '"$@"; test $? = 6' _ "${L[@]}" dump "${KEY[@]}"
check "and a trailer whose access bits stay readable" 0 '^ +31  key A \*{12}  access 00F0FF  GPB 69' \
    sh -c '"$@"; test $? = 6' _ "${L[@]}" dump "${KEY[@]}"
check_json "a partial dump in JSON names each missing block and its reason" 6 \
    '(not j["complete"] and j["missing"] == [24, 28, 29, 30] and j["sectors"][6]["blocks"][1]["data"] == "25" * 16
     and j["sectors"][6]["blocks"][0]["failure"]["status"] == 0x80 and j["sectors"][6]["blocks"][0]["failure"]["error"] == 12
     and not j["sectors"][7]["complete"] and j["sectors"][7]["blocks"][3]["trailer"]["access"] == "00F0FF"
     and "output" not in j)' "${L[@]}" --json dump "${KEY[@]}"
check "--output refuses an image with missing blocks" 6 \
    '^the card image was not written: blocks 24, 28-30 are missing; --partial writes it with zeros in their place$' \
    "${L[@]}" dump "${KEY[@]}" --output "$WORK/locked.bin"
check "so no image is there" 1 '' test -e "$WORK/locked.bin"
check "--partial writes it and names the blocks it filled with zeros" 6 \
    '^card image written to .*locked.bin, with zeros in place of blocks 24, 28-30$' \
    "${L[@]}" dump "${KEY[@]}" --output "$WORK/locked.bin" --partial
check "the image holds zeros for block 24, the blocks read, and the key file's key A in a trailer" 0 \
    '^0{32} (25){16} f{12}ee169169f{12}$' \
    sh -c 'for b in 24 25 27; do od -An -tx1 -j $((b * 16)) -N 16 "$1" | tr -d " \n"; echo; done | paste -sd " "' \
    _ "$WORK/locked.bin"
check_json "and the JSON says it was written" 6 'j["written"] is True and j["missing"] == [24, 28, 29, 30]' \
    "${L[@]}" --json dump "${KEY[@]}" --output "$WORK/locked2.bin" --partial
check "--partial without --output is a usage error" 2 '--partial is about the image: it needs --output FILE' "${L[@]}" dump --partial
sim_stop
sim_start card_b || exit 1
B=("$ICRW" --device "$SIM_DEVICE")
cp "$WORK/a.bin" "$WORK/shared-a.bin"
chmod 644 "$WORK/shared-a.bin"
check "restore refuses an image others may read" 2 "the card image $WORK/shared-a.bin may be read by other users.*chmod 600" \
    "${B[@]}" restore "$WORK/shared-a.bin" "${KEY[@]}"
check "restore --trailers needs confirming" 2 'confirm with --yes' "${B[@]}" restore "$WORK/a.bin" --trailers "${KEY[@]}" </dev/null
check "restore writes the data blocks only" 0 'restored 47 data blocks from' \
    "${B[@]}" restore "$WORK/a.bin" "${KEY[@]}"
check "so the second card keeps its own keys" 0 '^block 21: CAFEBABE' "${B[@]}" read 21 "${KEY[@]}"
check "restore onto a second card" 0 'restored 47 data blocks and 16 trailers' \
    "${B[@]}" restore "$WORK/a.bin" --trailers --yes "${KEY[@]}"
check "the second card answers to the restored key" 0 '^block 21: CAFEBABE' env ICRW_KEY=A0A1A2A3A4A5 "${B[@]}" read 21
check "the key file may be the image itself" 0 'card image written' \
    "${B[@]}" dump --keys "$WORK/a.bin" --output "$WORK/b.bin"
check "the two cards' images are the same" 0 '' cmp "$WORK/a.bin" "$WORK/b.bin"
sim_stop
sim_start card_c --no-card || exit 1
check "card --wait gives up after its time-out" 1 'no card came into the field within 1 s' \
    "$ICRW" --device "$SIM_DEVICE" card --wait --timeout 1
(sleep 1.5 && sim_control present) &
PRESENT_PID=$!
check "card --wait answers once a card comes" 0 '^serial number: [0-9A-F]{10}$' \
    "$ICRW" --device "$SIM_DEVICE" card --wait --timeout 60
wait "$PRESENT_PID"
sim_stop

echo "-- traces"
echo "-- key B where the access bits keep it secret"
sim_start key_b || exit 1
Kb=("$ICRW" --device "$SIM_DEVICE")
# Trailer condition 011: key B is not readable, so the card takes it as a key.
echo FFFFFFFFFFFF7F078869B0B1B2B3B4B5 >"$WORK/secret-b.trailer"
printf '5 FFFFFFFFFFFF A0A1A2A3A4A5\n' >"$WORK/wrong-b.keys"
printf '5 FFFFFFFFFFFF B0B1B2B3B4B5\n' >"$WORK/right-b.keys"
private "$WORK/secret-b.trailer" "$WORK/wrong-b.keys" "$WORK/right-b.keys"
check "a trailer that keeps key B secret is written" 0 'sector 5 trailer written' \
    "${Kb[@]}" writekey 5 "$WORK/secret-b.trailer" "${KEY[@]}"
check_clean "a wrong key B there is called wrong" 1 \
    'sector 5 refused key B \(key number 5 in the reader, loaded from the key file .*\): that key is wrong; give' \
    'readable' "${Kb[@]}" read 20 --key-b --keys "$WORK/wrong-b.keys"
check "and the right one reads" 0 '^block 20: ' "${Kb[@]}" read 20 --key-b --keys "$WORK/right-b.keys"
sim_stop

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
check "an endless device as the trace is refused" 2 'not a regular file' "$ICRW" trace /dev/zero
mkfifo "$WORK/trace.fifo"
check "a FIFO without a writer is refused, not waited on" 2 'not a regular file' timeout 10 "$ICRW" trace "$WORK/trace.fifo"
check "a trace from standard input" 0 '^[0-9]+ records$' sh -c '"$1" trace - <"$2"' _ "$ICRW" "$TRACE"
check "--trace \"\" is refused" 2 'needs a file name' "$ICRW" --trace "" time
# A trace file another user planted (tests run as root: a file of nobody)
# is refused with the system's reason, and left as its owner made it.
if [[ $(id -u) == 0 ]]; then
    printf 'planted' >"$WORK/planted.trace"
    chown 65534:65534 "$WORK/planted.trace" && chmod 0666 "$WORK/planted.trace"
    check "another user's trace file is refused with the reason" 2 'cannot write the trace file .*: Operation not permitted' \
        "$ICRW" --device "$SIM_DEVICE" --trace "$WORK/planted.trace" card
    check "and keeps what it held" 0 '^planted$' cat "$WORK/planted.trace"
fi

# check_memory NAME EXIT FILE ARGS...: decoding FILE exits with EXIT (and
# so runs to its end) and stays under 64 MB of resident memory (the
# process's maximum, from GNU time).
check_memory() {
    local name=$1 want=$2 file=$3
    shift 3
    wanted "$name" || return 0
    local kb rc=0
    rm -f "$WORK/rss"
    /usr/bin/time -f '%M' -o "$WORK/rss" "$ICRW" "$@" trace "$file" >/dev/null 2>&1 || rc=$?
    kb=$(tail -1 "$WORK/rss" 2>/dev/null)
    if [[ $rc == "$want" && $kb =~ ^[0-9]+$ ]] && ((kb < 64 * 1024)); then
        record ok "$name ($kb KiB)"
    else
        record fail "$name" "exit $rc (wanted $want), maximum resident size ${kb:-unknown} KiB (limit 65536)" ""
    fi
}
# A crafted trace of empty records (each mark alone), 4 MiB and 100 MiB;
# and 100 MiB of repeated real sessions after a long run of garbage, which
# is malformed (exit 1).
python3 -c 'import sys; sys.stdout.buffer.write(b"\r\ns:" * (1 << 20))' >"$WORK/empty-4m.trace"
python3 -c 'import sys; sys.stdout.buffer.write(b"\r\ns:" * (25 << 20))' >"$WORK/empty-100m.trace"
python3 - "$TRACE" "$WORK/mixed-100m.trace" <<'PY'
import sys
session = open(sys.argv[1], "rb").read()
with open(sys.argv[2], "wb") as out:
    out.write(b"\x00" * (20 << 20))
    while out.tell() < 100 << 20:
        out.write(session)
PY
check_memory "a 4 MiB trace of empty records decodes in bounded memory" 0 "$WORK/empty-4m.trace"
check_memory "the same trace as JSON" 0 "$WORK/empty-4m.trace" --json
check_memory "a 100 MiB trace of empty records" 0 "$WORK/empty-100m.trace"
check_memory "a 100 MiB trace of garbage and sessions, as JSON" 1 "$WORK/mixed-100m.trace" --json
check "every empty record is decoded" 0 '^1048576 records$' "$ICRW" trace "$WORK/empty-4m.trace"
check_json "a long garbage run is one record, its bytes counted" 0 \
    'j["records"][0]["name"] == "garbage" and j["records"][0]["problems"][0] == "20971520 bytes outside any record"' \
    sh -c '"$1" --json trace "$2" | head -c 100000 | sed "s/,{\"direction.*/],\"x\":0}/"' _ "$ICRW" "$WORK/mixed-100m.trace"
rm -f "$WORK"/*-100m.trace

echo "-- card layouts: the directory, NDEF, value blocks, access bits"
check "value encode gives the three copies and the address" 0 '^FBFFFFFF 04000000 FBFFFFFF 03FC03FC$' \
    "$ICRW" value encode -5 --address 3
check "value decode reads it back" 0 '^value -5, address 3$' "$ICRW" value decode FBFFFFFF04000000FBFFFFFF03FC03FC
check "value decode names a broken copy" 1 'the three copies of the value do not agree' \
    "$ICRW" value decode FBFFFFFF04000001FBFFFFFF03FC03FC
check "access encode takes numbers or bits" 0 '^access bytes 787788$' "$ICRW" access encode 4 100 4 011
check_json "access decode in JSON" 0 'j["conditions"] == [0, 0, 0, 1] and len(j["rights"]) == 4' \
    "$ICRW" --json access decode FF0780
check "access decode refuses bits unlike their inverted copies" 1 'do not match their inverted copies' \
    "$ICRW" access decode FF0781
check "access encode refuses a condition above 7" 2 'not "8"' "$ICRW" access encode 0 0 8 1
sim_stop
sim_start layouts || exit 1
L=("$ICRW" --device "$SIM_DEVICE")
check "mad shows the default card's directory" 0 '^     1  0001    0100  application$' "${L[@]}" mad "${KEY[@]}"
# A directory with NDEF in sectors 3 and 4, its check byte computed here
# (CRC-8, polynomial 1D, preset C7) and written by hand.
DIRECTORY=$(python3 -c '
body = bytes([0, 0, 0, 0, 0, 0x03, 0xE1, 0x03, 0xE1]) + bytes(22)
crc = 0xC7
for b in body:
    crc ^= b
    for _ in range(8):
        crc = ((crc << 1) ^ 0x1D) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
print((bytes([crc]) + body).hex().upper())')
"${L[@]}" write 1 "${DIRECTORY:0:32}" "${KEY[@]}" >/dev/null
"${L[@]}" write 2 "${DIRECTORY:32:32}" "${KEY[@]}" >/dev/null
check "mad shows NDEF in both notations" 0 '^     3  03E1    E103  NDEF$' "${L[@]}" mad "${KEY[@]}"
check_json "mad in JSON" 0 \
    'j["directory"]["problem"] is None and [s["sector"] for s in j["directory"]["sectors"] if s["name"] == "NDEF"] == [3, 4]' \
    "${L[@]}" --json mad "${KEY[@]}"
check "ndef write of a URI" 0 'written to sector 3 of card' "${L[@]}" ndef write --uri https://example.com/a "${KEY[@]}"
check "ndef read shows it" 0 '^  1: URI https://example.com/a$' "${L[@]}" ndef read "${KEY[@]}"
check "ndef write of a text" 0 'written to sector 3' "${L[@]}" ndef write --text 读卡器 --lang zh "${KEY[@]}"
check "ndef read shows the text" 0 '^  1: text \[zh\] 读卡器$' "${L[@]}" ndef read "${KEY[@]}"
printf '\xd1\x01\x50\x54\x02en%s' "$(printf 'x%.0s' $(seq 77))" >"$WORK/long.ndef"
check "ndef write of a message file spanning two sectors" 0 'written to sectors 3, 4' \
    "${L[@]}" ndef write --message "$WORK/long.ndef" "${KEY[@]}"
check "ndef read --output writes the raw message" 0 'message written to' \
    "${L[@]}" ndef read --output "$WORK/back.ndef" "${KEY[@]}"
check "and it is the message written" 0 "" cmp "$WORK/long.ndef" "$WORK/back.ndef"
head -c 120 /dev/zero | tr '\0' 'x' >"$WORK/big.txt"
check "a message larger than the NDEF sectors is refused" 1 'does not fit' \
    "${L[@]}" ndef write --text "$(cat "$WORK/big.txt")" "${KEY[@]}"
check "a file that is no NDEF message is refused before the card" 2 'is not an NDEF message' \
    "${L[@]}" ndef write --message "$WORK/big.txt" "${KEY[@]}"
check "ndef write needs one source" 2 'give one of --uri, --text and --message' \
    "${L[@]}" ndef write --uri x --text y "${KEY[@]}"
check "ndef read without keys tries the public keys and names the sector" 1 'sector 0 refused key A' \
    "${L[@]}" ndef read

echo "-- format"
sim_stop
sim_start format || exit 1
F=("$ICRW" --device "$SIM_DEVICE")
for s in $(seq 0 15); do printf '%d 0011223344%02X 66554433221%X\n' "$s" "$s" $((s % 16)); done >"$WORK/new.keys"
private "$WORK/new.keys"
check "format --dry-run shows the blocks and writes nothing" 0 'nothing written \(--dry-run\)' \
    "${F[@]}" format --new-keys "$WORK/new.keys" --ndef 2 --dry-run
check "so the card keeps its transport keys" 0 'key A \*{12}  access FF0780' "${F[@]}" read 3 "${KEY[@]}"
check "format asks before writing" 2 'confirm with --yes' "${F[@]}" format --new-keys "$WORK/new.keys" --ndef 2 </dev/null
check_clean "format keeps the keys of its plan masked" 0 'access 787788  GPB C1' '0011223344|6655443322' \
    "${F[@]}" format --new-keys "$WORK/new.keys" --ndef 2 --dry-run
REQUESTS_BEFORE=$(sim_status | python3 -c 'import json, sys; print(json.load(sys.stdin)["requests"])')
check "format writes and verifies every block" 0 'written and verified: 8 data blocks and the trailers of sectors 0, 1, 2, 3' \
    "${F[@]}" format --new-keys "$WORK/new.keys" --ndef 2 --yes
FORMAT_REQUESTS=$(($(sim_status | python3 -c 'import json, sys; print(json.load(sys.stdin)["requests"])') - REQUESTS_BEFORE))
check "the formatted card's directory reads with its public key" 0 '^     2  03E1    E103  NDEF$' "${F[@]}" mad
check "its empty NDEF area reads with the NDEF public key" 0 'NDEF message of 0 bytes, 0 records' "${F[@]}" ndef read
check "a URI written on it" 0 'written to sector 1' "${F[@]}" ndef write --uri https://example.com/formatted
check "is read back" 0 '^  1: URI https://example.com/formatted$' "${F[@]}" ndef read
check "Python reads the URI and selects the NDEF application by its stored identifier" 0 '^https://example.com/formatted$' \
    env ICRW_LIBRARY="$BUILD_DIR/libicrw.so" PYTHONPATH=python PYTHONDONTWRITEBYTECODE=1 python3 -c '
import sys, icrw
with icrw.Reader(device=sys.argv[1]) as reader:
    reader.open_card()
    records = icrw.ndef_records(reader.read_ndef())
    reader.select_application("03E1")
    print(icrw.record_uri(records[0]))' "$SIM_DEVICE"
check "another sector has the key file's keys" 0 'access 7F0788  GPB 69' "${F[@]}" read 23 --keys "$WORK/new.keys"
check "a card that is formatted already does not open with the transport keys" 1 'sector 0 refused key A' \
    "${F[@]}" format --new-keys "$WORK/new.keys" --yes
# A trailer the card refuses partway (sector 3's may be written with key B
# alone): the sectors before it have the new keys (sector 2 those of the
# key file), it and those after keep their old ones.
sim_stop
sim_start format-refused || exit 1
F=("$ICRW" --device "$SIM_DEVICE")
printf '%s\n' FFFFFFFFFFFF7F078869A0B0C0D0E0F0 >"$WORK/locked.trailer"
private "$WORK/locked.trailer"
"${F[@]}" writekey 3 "$WORK/locked.trailer" "${KEY[@]}" >/dev/null
check "a refused trailer write names each sector's keys" 1 \
    'sectors with the new keys: 0, 1, 2; sectors with their old keys: 3, 4, 5' \
    "${F[@]}" format --new-keys "$WORK/new.keys" --ndef 1 --yes
check "and sector 2 has them" 0 'access 7F0788  GPB 69' "${F[@]}" read 11 --keys "$WORK/new.keys"
# A reader that falls silent partway through the trailers: the failure
# names the sectors that have the new keys, and each of them opens with
# its new key A while the others still open with the transport key.
sim_stop
sim_start format-fault || exit 1
F=("$ICRW" --device "$SIM_DEVICE")
sim_control fault --fault-after $((FORMAT_REQUESTS - 20)) --ignore 100000
CUT_RC=0
"${F[@]}" --json format --new-keys "$WORK/new.keys" --ndef 2 --yes >"$WORK/cut.json" 2>/dev/null || CUT_RC=$?
check_json "a format cut short names the sectors with the new keys" 3 \
    '"sectors with the new keys: 0, 1, 2, " in j["hint"] and "sectors with their old keys: " in j["hint"]' \
    sh -c 'cat "$1"; exit "$2"' _ "$WORK/cut.json" "$CUT_RC"
HINT=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get("hint", ""))' "$WORK/cut.json")
sim_control fault
NEW_SECTORS=$(sed -nE 's/.*sectors with the new keys: ([0-9, ]+);.*/\1/p' <<<"$HINT" | tr -d ' ' | tr ',' ' ')
OLD_SECTORS=$(sed -nE 's/.*sectors with their old keys: ([0-9, ]+)$/\1/p' <<<"$HINT" | tr -d ' ' | tr ',' ' ')
check "the failure accounts for every sector" 0 '' test "$(wc -w <<<"$NEW_SECTORS $OLD_SECTORS")" -ge 15
for s in $NEW_SECTORS; do
    case $s in 0) key=A0A1A2A3A4A5 ;; 1 | 2) key=D3F7D3F7D3F7 ;; *) key=$(printf '0011223344%02X' "$s") ;; esac
    printf '%d %s -\n' "$s" "$key" >"$WORK/sector.keys"
    private "$WORK/sector.keys"
    check "sector $s named with the new keys opens with its new key A" 0 'trailer' \
        "${F[@]}" read $((4 * s + 3)) --keys "$WORK/sector.keys"
done
for s in $OLD_SECTORS; do
    check "sector $s named with its old keys opens with the transport key" 0 'trailer' \
        "${F[@]}" read $((4 * s + 3)) "${KEY[@]}"
done

echo "-- parse errors"
check "an unknown command is named" 2 'unknown command "bogus"' "$ICRW" bogus
check "an empty device is refused" 2 'needs a device path' "$ICRW" --device "" info
check_json "a parse error in JSON" 2 \
    'j["ok"] is False and j["exit"] == 2 and j["command"] == "read" and "0 to 63" in j["message"]' \
    "$ICRW" --json --device /dev/null read 64
check "a missing argument in the tool's words" 2 'read: BLOCK is missing' "$ICRW" read
check "an option without its value in the tool's words" 2 'read: --key needs a value' "$ICRW" read 4 --key
check "a nested command without its command" 2 '"purse" needs one of its commands' "$ICRW" purse
check "a negative amount is a usage error" 2 'AMOUNT: must be a whole number from 0' "$ICRW" purse debit -5 4
check_json "JSON of a nested command's usage error names it whole" 2 'j["command"] == "purse debit"' \
    "$ICRW" --json purse debit -5 4
check "--version shows the project version" 0 "^icrw $(sed -nE 's/^project\(icrw VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)$" \
    "$ICRW" --version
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

finish
