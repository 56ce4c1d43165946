#!/usr/bin/env bash
# icrw.exe under Wine against icrw-sim: the Windows builds of the tool
# (win32, and win64 where that preset exists) reach the simulated reader
# through a COM port, the pseudo-terminal of icrw-sim linked as
# $WINEPREFIX/dosdevices/com7, and run the commands whose Windows code
# differs: the port by number, the COM port list, the console text, keys
# from standard input, the environment and a key file (never the command
# line), card images written beside their name and renamed over it past
# planted links, a session from standard input, a probe, and a debit whose
# close goes unanswered. Ends with "icrw-stage: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
# shellcheck source=scripts/lib.sh
source scripts/lib.sh
BUILD_DIR=${NATIVE_BUILD_DIR:-build/native}
sim_stage
# Wine may hang on a broken prefix: no check waits longer than two minutes.
CHECK_WRAP=(timeout --kill-after=10 120)

# The Windows presets this tree defines; each must have been built.
PRESETS=()
for preset in win32 win64; do
    grep -q "\"name\": \"$preset\"" CMakePresets.json && PRESETS+=("$preset")
done

WINE=$(command -v wine || true)
if [[ -z $WINE || ! -x $SIM_BIN ]]; then
    record fail "test-cli-wine can run" "needs wine and $SIM_BIN"
    finish
fi

WINEPREFIX=$(mktemp -d -t icrw-cli-wine.XXXXXX)
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
cleanup() {
    sim_stop
    WINEPREFIX=$WINEPREFIX wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX" "$WORK"
}
trap cleanup EXIT
if ! timeout --kill-after=10 180 wineboot -i >/dev/null 2>&1; then
    record fail "wineboot -i" "Wine could not make its prefix"
    finish
fi

# Starts a simulator and links its pty as COM7.
com7() {
    sim_start "$@" || return 1
    ln -sfn "$SIM_DEVICE" "$WINEPREFIX/dosdevices/com7"
}

for s in $(seq 0 15); do echo "$s FFFFFFFFFFFF FFFFFFFFFFFF"; done >"$WORK/keys.txt"
chmod 600 "$WORK/keys.txt"
for preset in "${PRESETS[@]}"; do
    EXE=build/$preset/icrw.exe
    echo "-- $preset: $EXE"
    if [[ ! -f $EXE ]]; then
        record fail "$preset: icrw.exe is built" "no $EXE: build the $preset preset first" ""
        continue
    fi
    W=("$WINE" "$EXE")
    P=("${W[@]}" --port 7)
    check "$preset: --version" 0 '^icrw [0-9]+\.[0-9]+\.[0-9]+$' "${W[@]}" --version
    check "$preset: ports lists the COM ports" 0 '^COM1 ' "${W[@]}" ports
    check "$preset: a port with no device names it" 3 \
        'cannot open \\\\\.\\COM9: no such port \(is the reader plugged in' "${W[@]}" --port 9 info

    com7 "$preset-plain" || continue
    check "$preset: card over COM7" 0 '^serial number: 1A2B3C4D5E$' "${P[@]}" card
    check "$preset: the library's message in the console's code page" 1 \
        'readblock_h: 卡片认证失败。 \(error 21: the card refused the key\).*|sector 1 refused key A' "${P[@]}" read 4
    check "$preset: JSON" 0 '"serial":"1A2B3C4D5E"' "${P[@]}" --json card
    check "$preset: a key on the command line is refused" 2 \
        '--key - \(standard input\), --keys FILE, ICRW_KEY or ICRW_KEYS' "${P[@]}" read 4 --key FFFFFFFFFFFF
    check "$preset: a dump with the key from standard input, written to a card image" 0 'card image written to card.bin' \
        sh -c 'cd "$1" && echo FFFFFFFFFFFF | "$2" "$3" --port 7 dump --key - --output card.bin' _ "$WORK" "$WINE" "$PWD/$EXE"
    check "$preset: the image holds 1024 bytes" 0 '^1024$' sh -c 'wc -c <"$1"' _ "$WORK/card.bin"
    # Links planted at the image's name and its temporary name are passed by.
    rm -f "$WORK/victim" "$WORK/planted.bin" "$WORK/planted.bin.partial"
    echo keep >"$WORK/victim"
    ln -s victim "$WORK/planted.bin"
    ln -s victim "$WORK/planted.bin.partial"
    check "$preset: a dump with a key file replaces a planted link" 0 'card image written to planted.bin' \
        sh -c 'cd "$1" && "$2" "$3" --port 7 dump --keys keys.txt --output planted.bin' _ "$WORK" "$WINE" "$PWD/$EXE"
    check "$preset: so the link's target is untouched and the image is a file" 0 '^keep regular file 1024$' \
        sh -c 'echo "$(cat "$1/victim") $(stat -c "%F %s" "$1/planted.bin")"' _ "$WORK"
    check "$preset: and no temporary file is left" 0 '^1$' \
        sh -c 'ls "$1" | grep -c "planted\.bin\..*partial"' _ "$WORK"
    check "$preset: a failed recall from standard input ends the session with exit 1" 1 \
        'no such line in the history: "!5"' sh -c 'printf "!5\r\ncard\r\n" | "$@" --port 7 shell' _ "${W[@]}"
    check "$preset: a session of APDUs from standard input" 0 '^<- 00 00 27 10  SW 90 00$' \
        sh -c 'printf "apdu 00A40000021001\r\napdu 805C000204\r\n" | "$@" --port 7 shell' _ "${W[@]}"
    check "$preset: a trace written and decoded" 0 '^[0-9]+ records$' \
        sh -c 'cd "$1" && "$2" "$3" --port 7 --trace s.trace card && "$2" "$3" trace s.trace' _ "$WORK" "$WINE" "$PWD/$EXE"
    sim_stop

    com7 "$preset-slow" --baud 9600 || continue
    check "$preset: probe finds the reader's speed" 0 '^7: a reader answered at 9600 bps' "${W[@]}" probe 7
    sim_stop

    com7 "$preset-hidden" --fault-after 5 --ignore 1 || continue
    check "$preset: a debit before a failed close is reported" 4 'debited by 300: value 1000 -> 700' \
        env ICRW_KEY=FFFFFFFFFFFF "${P[@]}" purse debit 300 4
    check "$preset: and made once, with a key file named by ICRW_KEYS" 0 'value 700$' \
        env ICRW_KEYS=keys.txt sh -c 'cd "$1" && "$2" "$3" --port 7 purse check 4' _ "$WORK" "$WINE" "$PWD/$EXE"
    sim_stop
done

finish
