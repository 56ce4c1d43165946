#!/usr/bin/env bash
# Tests of the pcsc-lite driver: Debian's pcscd loads libifd-icrw.so for
# readers on icrw-sim, and only clients we did not write talk to it:
# pcsc_scan, scriptor and pyscard (Debian's /usr/bin/python3). pcscd runs in
# the foreground with -c naming a folder of this test, in a private mount
# namespace with a tmpfs of its own on /run/pcscd, so it never meets a
# system pcscd; each simulator's pty is reached through a link this test
# owns, so that a restarted simulator is found at the same path.
#
# One reader: both slots listed, card removal and return seen (also a
# removal shorter than a presence poll, learnt inside a command), the field's
# commands, the SAM, a script, two clients, no key in any log, a reader that
# stops answering and comes back. Two readers: both at once under distinct
# names, a reader without a SAM. Then a killed pcscd, after which an
# unprivileged user opens the port. Ends with "icrw-stage: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

# shellcheck source=scripts/lib.sh
source scripts/lib.sh
# shellcheck source=scripts/pcsc-helpers.sh
source scripts/pcsc-helpers.sh "$0" "$@"
CHECKS=tests/pcsc/pcsc_checks.py

for need in pcscd pcsc_scan scriptor; do
    command -v "$need" >/dev/null || { record fail "$need is installed" "missing"; finish; }
done
if [[ ! -f $DRIVER || ! -x $SIM_BIN ]] || ! "$PY" -c 'import smartcard' 2>/dev/null; then
    record fail "the driver, the simulator and pyscard are there" "look in $BUILD_DIR and for python3-pyscard"
    finish
fi
pcsc_private_run || { record fail "a private /run/pcscd" "mount failed"; finish; }

# The slot's events as pcsc_scan shows them, while something happens.
pcsc_scan_during() {
    local out=$WORK/scan.out
    pcsc_scan -n >"$out" 2>&1 &
    local scan=$!
    sleep 1
    "$@"
    sleep 1.5
    kill "$scan" 2>/dev/null
    wait "$scan" 2>/dev/null
    sed 's/\x1b\[[0-9;]*[A-Za-z]//g' "$out"
}

echo "-- one reader"
sim_card a 11223344AA
sim_up a || finish
pcscd_up one a || finish
check "pcsc_scan lists the reader's field" 0 '^0: icrw 00 00$' timeout 10 pcsc_scan -r
check "and its SAM" 0 '^1: icrw 00 01$' timeout 10 pcsc_scan -r
pycheck field "icrw 00 00" "$WORK/a.img"
pycheck sam "icrw 00 01"
printf '00 A4 00 00 02 10 01\n80 5C 00 02 04\n' >"$WORK/script.apdu"
check "scriptor sends a script to the CPU card" 0 '^< ([0-9A-F]{2} ){4}90 00 : Normal processing' \
    timeout 20 scriptor -r "icrw 00 00" "$WORK/script.apdu"
pycheck exclusive "icrw 00 00"
pycheck shared "icrw 00 00"
move_card() {
    sim_say a remove
    sleep 1.5
    sim_say a present
}
scan=$(pcsc_scan_during move_card)
check "pcsc_scan sees the card taken out of the field" 0 'Card removed' echo "$scan"
check "and put back" 0 'Card inserted' sed -n '/Card removed/,$p' <<<"$scan"

# A key free of 00 and FF bytes, so that no two of its bytes stand side by
# side in a log by chance.
KEY=5AC3963CA569
pycheck keys "icrw 00 00" "$KEY"

# Out of the field for 50 ms, less than one presence poll, mid-read.
pycheck flicker "icrw 00 00" "$WORK/a.in"
pycheck silent "icrw 00 00" "$WORK/a.in"
# The adapter pulled, then a new simulator on the same card behind the link.
sim_down a
sim_up a || finish
pycheck recover "icrw 00 00" 20
check "pcscd's log says the line failed" 0 'icrw: reader 0: the line failed' cat "$WORK/one.log"
pycheck slot "icrw 00 00" "$KEY"
pcscd_down
# Once pcscd has let the reader go, its key slot for sector 2 no longer
# opens the sector: a read without the key fails, one with it works.
reader_keeps_no_key() {
    "$PY" - "$BUILD_DIR/libicrw.so" "$WORK/a.tty" "$KEY" <<'PY'
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
lib.icrw_map_port(70, sys.argv[2].encode())
clock, serial, out = (ctypes.create_string_buffer(n) for n in (32, 16, 33))
lib.get_time(clock)
if lib.open_reader(70, clock) != 0 or lib.opencard_h(serial) != 0:
    sys.exit("the reader did not open")
without = lib.readblock_h(0, 8, out)
lib.loadkey_h(0, 2, sys.argv[3].encode())
with_key = lib.readblock_h(0, 8, out)
lib.close_reader()
print("read without the key: %d, with it: %d" % (without, with_key))
sys.exit(0 if without != 0 and with_key == 0 else 1)
PY
}
check "after pcscd, the reader's key slot no longer opens the sector" 0 'without the key: 1, with it: 0' \
    reader_keeps_no_key
# The trace is complete once pcscd has closed the reader.
traces=("$WORK"/reader*.trace)
check "the library's trace was written" 0 '' test -s "${traces[0]}"
check "no two key bytes in pcscd's log or the library's trace" 0 '' key_runs "$WORK/one.log" "${traces[@]}"

# A card formatted and given a URI by icrw, then read through PC/SC alone.
sim_card c 1020304050
sim_up c || finish
for s in $(seq 0 15); do echo "$s 00112233445$((s % 10)) 665544332211"; done >"$WORK/new.keys"
chmod 600 "$WORK/new.keys"
check "icrw formats a card with two NDEF sectors" 0 'written and verified' \
    "$BUILD_DIR/icrw" --device "$WORK/c.tty" format --new-keys "$WORK/new.keys" --ndef 2 --yes
check "and writes a URI on it" 0 'written to sector 1' \
    "$BUILD_DIR/icrw" --device "$WORK/c.tty" ndef write --uri https://example.com/pcsc
pcscd_up ndef c || finish
pycheck ndef "icrw 00 00" https://example.com/pcsc
pcscd_down
sim_down c

echo "-- two readers"
sim_card b 5566778899
sim_up b --no-sam --log "$WORK/b.log" || finish
if pcscd_up two a b; then
    check "pcscd names the second reader apart" 0 '^2: icrw 01 00$' timeout 10 pcsc_scan -r
    pycheck parallel "icrw 00 00" "$WORK/a.img" "icrw 01 00" "$WORK/b.img"
    pycheck empty "icrw 01 01"
    pycheck vendor "icrw 01 00" "$WORK/b.img" "$WORK/b.in" "$WORK/b.out" "$WORK/b.log"
    pycheck sam "icrw 00 01"
else
    record fail "pcscd brings up two readers" "see above"
fi
pcscd_down
sim_down a
sim_down b

echo "-- a killed pcscd"
# The simulator, and the tool that opens the port after pcscd, run as
# nobody from a folder every user may enter: a superuser passes the
# kernel's exclusive-open flag, which on a pty outlives its holder.
SHARED=$(mktemp -d)
chmod 755 "$SHARED"
cp "$SIM_BIN" "$ICRW" "$BUILD_DIR"/libicrw.so* "$SHARED/"
chown nobody "$SHARED"
SIM_DIR=$SHARED SIM_EXE=$SHARED/icrw-sim SIM_AS=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
sim_up c || finish
if pcscd_up three c; then
    pycheck sam "icrw 00 01"
    pcscd_down -KILL
    check "after a killed pcscd, an unprivileged user opens the port" 0 '^serial number' \
        setpriv --reuid=nobody --regid=nogroup --clear-groups env LD_LIBRARY_PATH="$SHARED" \
        "$SHARED/icrw" --device "$SHARED/c.tty" card
else
    record fail "pcscd brings up the reader of an unprivileged simulator" "see above"
fi
sim_down c
unset SIM_DIR SIM_EXE SIM_AS
finish
