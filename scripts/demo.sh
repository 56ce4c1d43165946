#!/usr/bin/env bash
# ./run demo: a whole session with the icrw tool against the simulated
# reader (icrw-sim, a fresh card in a temporary folder), then the decoded
# frame trace of that session. With --port N or --device PATH the same
# session runs against a real reader instead; it writes block 12 and file
# 01 of application 0001 of the card in the field.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/native}
ICRW_BIN=$BUILD_DIR/icrw
SIM_BIN=$BUILD_DIR/icrw-sim
SIM_WORK=$(mktemp -d)
# shellcheck source=scripts/sim-helpers.sh
source scripts/sim-helpers.sh
trap 'sim_stop; rm -rf "$SIM_WORK"' EXIT

LINK=()
while (($#)); do
    case $1 in
        --port | --device) LINK=("$1" "$2"); shift 2 ;;
        *) echo "usage: ./run demo [--port N | --device PATH]" >&2; exit 2 ;;
    esac
done

heading() { printf '\n== %s\n' "$1"; }

# step [--fails] ARGS...: shows and runs one icrw command; --fails marks a
# command that is meant to be refused by the card.
TRACES=()
step() {
    local expect=0
    if [[ $1 == --fails ]]; then expect=1; shift; fi
    local trace=$SIM_WORK/step-${#TRACES[@]}.trace rc=0
    echo "\$ icrw $*"
    "$ICRW_BIN" "${LINK[@]}" --trace "$trace" "$@" 2>&1 || rc=$?
    TRACES+=("$trace")
    if ((rc != expect)); then
        echo "demo: 'icrw $*' ended with exit code $rc" >&2
        exit 1
    fi
}

if ((${#LINK[@]} == 0)); then
    sim_start card
    LINK=(--device "$SIM_DEVICE")
    echo "icrw demo: a session with the simulated reader icrw-sim on $SIM_DEVICE"
else
    echo "icrw demo: a session with the reader at ${LINK[*]}"
fi
echo "Each icrw command opens the reader (setting its clock), does its work and closes it."

heading "Reader information and buzzer"
step info
step beep 1 500

heading "The card in the field"
step card

heading "Card memory, with key A FFFFFFFFFFFF loaded for every sector"
# The dump's 80 exchanges are left out of the trace below.
# The key comes from standard input: a key on the command line is refused,
# since every user of the machine can read it there.
echo "\$ echo FFFFFFFFFFFF | icrw dump --key -"
echo FFFFFFFFFFFF | "$ICRW_BIN" "${LINK[@]}" dump --key -

heading "Write block 12, read it back"
step write 12 00112233445566778899AABBCCDDEEFF
step read 12

heading "File 01 of application 0001: write \"Hello\", read it back"
step file write 0001 01 0 48656C6C6F
step file read 0001 01 0 5

heading "Purse in sector 4: its value, then a debit beyond it"
step purse check 4
step --fails purse debit 5000 4

heading "CPU card and SAM"
step apdu 00A40000021001
step sam reset

heading "Decoded trace of the session (icrw trace)"
cat "${TRACES[@]}" >"$SIM_WORK/session.trace"
"$ICRW_BIN" trace "$SIM_WORK/session.trace"
