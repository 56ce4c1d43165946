#!/usr/bin/env bash
# Tests of `icrw vpcd` with vsmartcard's own virtual reader: Debian's
# vsmartcard-vpcd in a pcscd of this test, in the private mount namespace
# the driver's tests use (scripts/pcsc-helpers.sh), configured by a folder
# of the test's own with a copy of libifdvpcd.so under a private name (the
# installed files are never edited). `icrw vpcd` serves an icrw-sim reader
# to it; only clients we did not write talk to pcscd: pyscard, scriptor,
# pcsc_scan and Java's javax.smartcardio.
#
# The field and the SAM through vpcd (the driver's PC/SC checks and the
# reader's own commands), card removal and insertion within 1.5 s, pcscd
# killed and started again under a running `icrw vpcd`, the simulator
# killed mid-APDU, no key in any log; then Java debits a purse, reads a file
# and sounds the buzzer through vpcd and through our own driver, side by
# side in one pcscd. Ends with "icrw-stage: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

# shellcheck source=scripts/lib.sh
source scripts/lib.sh
# shellcheck source=scripts/pcsc-helpers.sh
source scripts/pcsc-helpers.sh "$0" "$@"
CHECKS=tests/pcsc/pcsc_checks.py
# The Wine part's prefix and server go with the rest at exit.
wine_cleanup() {
    [[ -n ${WINEPREFIX:-} ]] || return 0
    wineserver -k >/dev/null 2>&1
    rm -rf "$WINEPREFIX"
}
trap 'wine_cleanup; cleanup' EXIT
JAVA_CHECK=tests/pcsc/SmartcardCheck.java
# A key free of 00 and FF bytes, so that no two of its bytes stand side by
# side in a log by chance.
KEY=5AC3963CA569

for need in pcscd pcsc_scan scriptor java; do
    command -v "$need" >/dev/null || { record fail "$need is installed" "missing"; finish; }
done
[[ -f $VPCD_LIB ]] || { record fail "vsmartcard-vpcd is installed" "no libifdvpcd.so"; finish; }
if [[ ! -f $DRIVER || ! -x $SIM_BIN || ! -x $ICRW ]] || ! "$PY" -c 'import smartcard' 2>/dev/null; then
    record fail "the driver, icrw, the simulator and pyscard are there" "look in $BUILD_DIR"
    finish
fi
# Java finds pcsc-lite's client library by this property.
PCSCLITE_LIB=$(ldconfig -p | awk '/libpcsclite\.so\.1 .*x86-64|libpcsclite\.so\.1 \(libc6\)/ {print $NF; exit}')
pcsc_private_run || { record fail "a private /run/pcscd" "mount failed"; finish; }

# until_present READER: waits up to 10 s for a card in the slot.
until_present() {
    "$PY" - "$1" <<'PY'
import sys, time
import smartcard.scard as S
_, c = S.SCardEstablishContext(S.SCARD_SCOPE_USER)
end = time.monotonic() + 10
state = S.SCARD_STATE_UNAWARE
while time.monotonic() < end:
    hr, states = S.SCardGetStatusChange(c, 500, [(sys.argv[1], state)])
    if hr == S.SCARD_S_SUCCESS:
        state = states[0][1] & ~S.SCARD_STATE_CHANGED
        if state & S.SCARD_STATE_PRESENT:
            sys.exit(0)
sys.exit(1)
PY
}
# javacheck TERMINAL AMOUNT: the Java client's checks, counted as pycheck's;
# its "value" line into JAVA_VALUE.
JAVA_VALUE=
javacheck() {
    local out line rc=0
    out=$(timeout 120 java -Dsun.security.smartcardio.library="$PCSCLITE_LIB" "$JAVA_CHECK" "$@" 2>&1) || rc=$?
    JAVA_VALUE=
    while IFS= read -r line; do
        case $line in
            "ok   "*) record ok "${line#ok   }" ;;
            "FAIL "*) record fail "${line#FAIL }" ;;
            "value "*) JAVA_VALUE=${line#value } ;;
            *) [[ -n $line ]] && echo "     | $line" ;;
        esac
    done <<<"$out"
    [[ $rc -eq 0 || $out == *FAIL* ]] || record fail "java ran to its end" "exit $rc"
}
image_value() {
    "$PY" - "$1" "$2" <<'PY'
import sys
for line in open(sys.argv[1]):
    w = line.split()
    if len(w) == 3 and w[0] == "block" and int(w[1]) == int(sys.argv[2]):
        print(int.from_bytes(bytes.fromhex(w[2])[:4], "little", signed=True))
PY
}

echo "-- icrw vpcd in vsmartcard's reader"
check "icrw vpcd without a reader exits 3 and says so" 3 'no reader answers on' \
    "$ICRW" --device "$WORK/nothing.tty" vpcd
check "a --vpcd port without room for slot 1 is refused" 2 'PORT 1 to 65534' "$ICRW" vpcd --vpcd 127.0.0.1:65535
sim_card a 11223344AA
sim_up a --log "$WORK/a.log" || finish
vpcd_pcscd_up one || finish
vpcd_serve a --vpcd 127.0.0.1
check "pcsc_scan lists vpcd's slot 0" 0 "^0: $VPCD 00 00\$" timeout 10 pcsc_scan -r
check "and its slot 1" 0 "^1: $VPCD 00 01\$" timeout 10 pcsc_scan -r
check "the field's card comes up in slot 0" 0 '' until_present "$VPCD 00 00"
check "and the SAM in slot 1" 0 '' until_present "$VPCD 00 01"
pycheck events "$VPCD 00 00" "$WORK/a.in"
pycheck vendor "$VPCD 00 00" "$WORK/a.img" "$WORK/a.in" "$WORK/a.out" "$WORK/a.log"
check "the field's card comes back after the lost debit" 0 '' until_present "$VPCD 00 00"
javacheck "$VPCD 00 00" 4
check "the simulator's purse holds the value Java was given" 0 "^${JAVA_VALUE:-none}\$" image_value "$WORK/a.img" 9
pycheck field "$VPCD 00 00" "$WORK/a.img"
pycheck sam "$VPCD 00 01"
pycheck exclusive "$VPCD 00 00"
printf '00 A4 00 00 02 10 01\n80 5C 00 02 04\n' >"$WORK/script.apdu"
check "scriptor sends a script to the CPU card" 0 '^< ([0-9A-F]{2} ){4}90 00 : Normal processing' \
    timeout 20 scriptor -r "$VPCD 00 00" "$WORK/script.apdu"
pycheck keys "$VPCD 00 00" "$KEY"

echo "-- pcscd killed and started again"
pcscd_down -KILL
vpcd_pcscd_up two || finish
pycheck recover "$VPCD 00 00" 20
pycheck sam "$VPCD 00 01"
check "icrw vpcd saw vpcd go and connected again" 0 'vpcd went away' cat "$WORK/vpcd.out"

echo "-- the simulator killed mid-APDU"
pycheck killed "$VPCD 00 00" "${SIM_PID[a]}"
sim_down a
sim_up a --log "$WORK/a.log" || finish
pycheck recover "$VPCD 00 00" 20
pcscd_down
# Not through check, whose command runs in a subshell that cannot wait.
if vpcd_stop; then record ok "icrw vpcd ends on Ctrl-C with exit 0"; else record fail "icrw vpcd ends on Ctrl-C" "exit $?"; fi
traces=("$WORK"/reader*.trace)
check "the library's trace was written" 0 '' test -s "${traces[0]}"
check "no two key bytes in pcscd's logs, the trace or icrw vpcd's output" 0 '' \
    key_runs "$WORK/one.log" "$WORK/two.log" "$WORK/vpcd.out" "${traces[@]}"

echo "-- Java through our driver and through vpcd, side by side"
sim_card b 5566778899
sim_up b --log "$WORK/b.log" || finish
sim_card c 0102030405
sim_up c --log "$WORK/c.log" || finish
vpcd_pcscd_up three c || finish
vpcd_serve b
check "vpcd's field comes up" 0 '' until_present "$VPCD 00 00"
javacheck "$VPCD 00 00" 7
check "through vpcd: the simulator's purse holds what Java was told" 0 "^${JAVA_VALUE:-none}\$" \
    image_value "$WORK/b.img" 9
check "through vpcd: the simulator sounded the buzzer" 0 '\| beep' cat "$WORK/b.log"
javacheck "icrw 00 00" 9
check "through our driver: the simulator's purse holds what Java was told" 0 "^${JAVA_VALUE:-none}\$" \
    image_value "$WORK/c.img" 9
check "through our driver: the simulator sounded the buzzer" 0 '\| beep' cat "$WORK/c.log"
check "icrw vpcd told of each card it served" 0 'slot 0 \(field\): card present, connected to vpcd at 127.0.0.1:35963' \
    cat "$WORK/vpcd.out"
vpcd_stop
pcscd_down

echo "-- icrw.exe vpcd under Wine, with the simulator on its TCP line"
WIN_ICRW=${WIN_BUILD_DIR:-build/win64}/icrw.exe
if [[ -f $WIN_ICRW ]] && command -v wine >/dev/null; then
    WINEPREFIX=$(mktemp -d -t icrw-vpcd-wine.XXXXXX)
    export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
    if timeout --kill-after=10 180 wineboot -i >/dev/null 2>&1; then
        sim_card d 0A0B0C0D0E
        # The reader a Windows developer has without hardware: the
        # simulator's TCP line, reached as tcp://HOST:PORT.
        sim_up d --log "$WORK/d.log" --listen 127.0.0.1:0 || finish
        SIM_URL=$(head -n 1 "$WORK/d.out")
        vpcd_pcscd_up four || finish
        wine "$WIN_ICRW" --device "$SIM_URL" vpcd >"$WORK/vpcd-wine.out" 2>&1 &
        check "the Windows build's field comes up in vpcd's slot 0" 0 '' until_present "$VPCD 00 00"
        check "and its SAM in slot 1" 0 '' until_present "$VPCD 00 01"
        pycheck events "$VPCD 00 00" "$WORK/d.in"
        pycheck vendor "$VPCD 00 00" "$WORK/d.img" "$WORK/d.in" "$WORK/d.out" "$WORK/d.log"
        check "the field's card comes back after the lost debit" 0 '' until_present "$VPCD 00 00"
        javacheck "$VPCD 00 00" 3
        check "through the Windows build: the simulator's purse holds what Java was told" 0 \
            "^${JAVA_VALUE:-none}\$" image_value "$WORK/d.img" 9
        pycheck field "$VPCD 00 00" "$WORK/d.img"
        pycheck sam "$VPCD 00 01"
        pycheck keys "$VPCD 00 00" "$KEY"
        pcscd_down
        wineserver -k >/dev/null 2>&1
        check "no two key bytes in pcscd's log or the Windows build's output" 0 '' \
            key_runs "$WORK/four.log" "$WORK/vpcd-wine.out"
    else
        record fail "wineboot -i" "Wine could not make its prefix"
    fi
    wine_cleanup
    unset WINEPREFIX
else
    record fail "the Windows build of icrw and Wine are there" "build the win64 preset; install wine"
fi
finish