#!/usr/bin/env bash
# What the PC/SC road costs: a READ BINARY through pcscd and the driver
# against readblock called directly, on the same simulated reader (paced at
# 115200 bit/s, 3 ms per command), and what pcscd's presence polling costs
# the line while no application uses the reader: requests per second with
# the field empty, with a card that is not powered, and with a card held
# powered by an idle client (counted by the simulator). Then READ BINARY
# through vsmartcard's vpcd (icrw vpcd on a second simulator) beside READ
# BINARY through our driver, in one pcscd, in alternating runs: the vpcd
# road must cost at most 1.2 times ours, or the script fails. Part of
# ./run bench; docs/performance.md gives the figures.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
# shellcheck source=scripts/pcsc-helpers.sh
source scripts/pcsc-helpers.sh "$0" "$@"
ROUNDS=${ROUNDS:-300}
pcsc_private_run || { echo "bench-pcsc: no private /run/pcscd" >&2; exit 1; }

requests() { sim_status_of a | sed -E 's/.*"requests":([0-9]+).*/\1/'; }
sim_status_of() {
    local before
    before=$(wc -l <"$WORK/$1.out")
    sim_say "$1" status
    for _ in $(seq 100); do
        (($(wc -l <"$WORK/$1.out") > before)) && { tail -n 1 "$WORK/$1.out"; return; }
        sleep 0.02
    done
}
# polling LABEL SECONDS: the simulator's requests per second meanwhile.
polling() {
    local start end
    start=$(requests)
    sleep "$2"
    end=$(requests)
    printf 'presence polling, %-28s %5.2f requests/s\n' "$1:" "$(bc -l <<<"($end - $start) / $2")"
}

sim_up a || exit 1
echo "readblock called directly, $ROUNDS rounds:"
ICRW_LIBRARY=$BUILD_DIR/libicrw.so PYTHONPATH=python "$PY" - "$WORK/a.tty" "$ROUNDS" <<'PY'
import sys, time, icrw
with icrw.Reader(1, device=sys.argv[1]) as reader:
    reader.open_card()
    reader.load_key(1, "FFFFFFFFFFFF")
    reader.read_block(4)
    rounds = int(sys.argv[2])
    start = time.perf_counter()
    for _ in range(rounds):
        reader.read_block(4)
    print("  %.2f ms per block" % ((time.perf_counter() - start) / rounds * 1e3))
PY
pcscd_up bench a || exit 1
echo "READ BINARY through pcscd (pyscard), $ROUNDS rounds:"
"$PY" - "$ROUNDS" <<'PY'
import sys, time
from smartcard.System import readers
card = [r for r in readers() if str(r) == "icrw 00 00"][0].createConnection()
card.connect()
card.transmit([0xFF, 0x82, 0x00, 0x00, 0x06] + [0xFF] * 6)
assert card.transmit([0xFF, 0x86, 0, 0, 5, 1, 0, 4, 0x60, 0])[1:] == (0x90, 0)
rounds = int(sys.argv[1])
start = time.perf_counter()
for _ in range(rounds):
    data, sw1, sw2 = card.transmit([0xFF, 0xB0, 0x00, 0x04, 0x10])
    assert (sw1, sw2) == (0x90, 0) and len(data) == 16
print("  %.2f ms per block" % ((time.perf_counter() - start) / rounds * 1e3))
PY
# pcscd powers a new card up and, unused, down again; the field polls settle.
sleep 2
polling "a card, not powered" 10
exec {HOLD}> >("$PY" -c '
import sys
from smartcard.System import readers
card = [r for r in readers() if str(r) == "icrw 00 00"][0].createConnection()
card.connect()
sys.stdin.read()
')
sleep 2
polling "a card held powered, idle" 10
exec {HOLD}>&-
sim_say a remove
sleep 2
polling "an empty field" 10
pcscd_down

if [[ ! -f $VPCD_LIB ]]; then
    echo "bench-pcsc: vsmartcard-vpcd is not installed; no vpcd figures" >&2
    exit 1
fi
sim_say a present
sim_up b || exit 1
vpcd_pcscd_up side a || exit 1
vpcd_serve b
echo "READ BINARY through vpcd and through our driver, side by side, $ROUNDS rounds each:"
"$PY" - "$ROUNDS" "$VPCD 00 00" "icrw 00 00" <<'PY'
import statistics, sys, time
from smartcard.System import readers
rounds, names = int(sys.argv[1]), sys.argv[2:]

def connect(name):
    deadline = time.monotonic() + 10
    while True:
        try:
            card = [r for r in readers() if str(r) == name][0].createConnection()
            card.connect()
            break
        except Exception:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)
    card.transmit([0xFF, 0x82, 0x00, 0x00, 0x06] + [0xFF] * 6)
    assert card.transmit([0xFF, 0x86, 0, 0, 5, 1, 0, 4, 0x60, 0])[1:] == (0x90, 0)
    return card

cards = [connect(name) for name in names]
per_block = {name: [] for name in names}
# Alternating runs of a tenth of the rounds each, so that both roads meet
# the same machine.
for _ in range(10):
    for name, card in zip(names, cards):
        start = time.perf_counter()
        for _ in range(rounds // 10):
            data, sw1, sw2 = card.transmit([0xFF, 0xB0, 0x00, 0x04, 0x10])
            assert (sw1, sw2) == (0x90, 0) and len(data) == 16
        per_block[name].append((time.perf_counter() - start) / (rounds // 10) * 1e3)
vpcd, ours = (statistics.median(per_block[n]) for n in names)
print("  through vpcd:       %.2f ms per block" % vpcd)
print("  through our driver: %.2f ms per block" % ours)
ratio = vpcd / ours
print("  vpcd / our driver:  %.3f (at most 1.2)" % ratio)
sys.exit(0 if ratio <= 1.2 else 1)
PY
rc=$?
vpcd_stop

# The Windows build has no TCP_QUICKACK: the same READ BINARY through vpcd
# with icrw.exe under Wine, for the record (no target).
WIN_ICRW=${WIN_BUILD_DIR:-build/win64}/icrw.exe
if [[ -f $WIN_ICRW ]] && command -v wine >/dev/null; then
    WINEPREFIX=$(mktemp -d -t icrw-bench-wine.XXXXXX)
    export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
    if timeout --kill-after=10 180 wineboot -i >/dev/null 2>&1; then
        ln -sfn "$(readlink "$WORK/b.tty")" "$WINEPREFIX/dosdevices/com7"
        wine "$WIN_ICRW" --port 7 vpcd >"$WORK/vpcd-wine.out" 2>&1 &
        echo "READ BINARY through vpcd, the Windows build under Wine, $ROUNDS rounds:"
        "$PY" - "$ROUNDS" "$VPCD 00 00" <<'PY'
import sys, time
from smartcard.System import readers
rounds, name = int(sys.argv[1]), sys.argv[2]
deadline = time.monotonic() + 30
while True:
    try:
        card = [r for r in readers() if str(r) == name][0].createConnection()
        card.connect()
        break
    except Exception:
        if time.monotonic() > deadline:
            raise
        time.sleep(0.3)
card.transmit([0xFF, 0x82, 0x00, 0x00, 0x06] + [0xFF] * 6)
assert card.transmit([0xFF, 0x86, 0, 0, 5, 1, 0, 4, 0x60, 0])[1:] == (0x90, 0)
start = time.perf_counter()
for _ in range(rounds):
    data, sw1, sw2 = card.transmit([0xFF, 0xB0, 0x00, 0x04, 0x10])
    assert (sw1, sw2) == (0x90, 0) and len(data) == 16
print("  %.2f ms per block" % ((time.perf_counter() - start) / rounds * 1e3))
PY
        wineserver -k >/dev/null 2>&1
    fi
    rm -rf "$WINEPREFIX"
fi
pcscd_down
exit "$rc"
