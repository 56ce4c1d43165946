#!/usr/bin/env bash
# What the PC/SC road costs: a READ BINARY through pcscd and the driver
# against readblock called directly, on the same simulated reader (paced at
# 115200 bit/s, 3 ms per command), and what pcscd's presence polling costs
# the line while no application uses the reader: requests per second with
# the field empty, with a card that is not powered, and with a card held
# powered by an idle client (counted by the simulator). Part of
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
