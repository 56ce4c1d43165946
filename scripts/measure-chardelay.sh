#!/usr/bin/env bash
# What ser2net's chardelay costs each exchange: read-block exchanges of the
# library through ser2net over raw TCP and RFC 2217, with ser2net's default
# options and with "chardelay: false", against icrw-sim at 115200 bit/s
# (answers paced at the line's speed, 3 ms of reader time). Prints the
# median of ROUNDS rounds of COUNT exchanges per setting and line, and the
# wire's own limit for the exchange.
#   scripts/measure-chardelay.sh [ROUNDS [COUNT]]    (default 5 rounds of 200)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
# shellcheck source=scripts/lib.sh
source scripts/lib.sh
sim_stage
rounds=${1:-5}
count=${2:-200}
bench_net=$BUILD_DIR/bench/icrw-bench-net
ser2net=$(command -v ser2net || echo /usr/sbin/ser2net)
for tool in "$bench_net" "$SIM_BIN" "$ser2net"; do
    [[ -x $tool ]] || { echo "measure-chardelay: $tool is missing" >&2; exit 2; }
done
server_pid=
trap '[[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null; sim_stop; rm -rf "$WORK"' EXIT

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

sim_start chardelay || exit 2
raw=$(free_port)
telnet=$(free_port)
# start_server OPTION...: ser2net on both lines with the options given.
start_server() {
    local options=("    kickolduser: true" "$@")
    printf '%s\n' "connection: &raw" "  accepter: tcp,127.0.0.1,$raw" \
        "  connector: serialdev,$SIM_DEVICE,115200n81,local" "  options:" "${options[@]}" \
        "connection: &rfc2217" "  accepter: telnet(rfc2217),tcp,127.0.0.1,$telnet" \
        "  connector: serialdev,$SIM_DEVICE,115200n81,local" "  options:" "${options[@]}" >"$WORK/ser2net.yaml"
    "$ser2net" -n -u -c "$WORK/ser2net.yaml" -P "$WORK/ser2net.pid" >"$WORK/ser2net.log" 2>&1 &
    server_pid=$!
    sleep 0.5
}
stop_server() {
    kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    server_pid=
}

for setting in default chardelay-false; do
    if [[ $setting == default ]]; then start_server; else start_server "    chardelay: false"; fi
    for round in $(seq "$rounds"); do
        for url in "tcp://127.0.0.1:$raw" "rfc2217://127.0.0.1:$telnet"; do
            sleep 0.2
            "$bench_net" library "$url" "$count" | sed "s|^|$setting ${url%%:*} round=$round |" >>"$WORK/figures"
        done
    done
    stop_server
done

python3 - "$WORK/figures" <<'EOF'
import re, statistics, sys
per = {}
for line in open(sys.argv[1]):
    words = line.split()
    us = re.search(r"us_per_exchange=([0-9.]+)", line)
    if us:
        per.setdefault((words[0], words[1]), []).append(float(us.group(1)))
# Read block at 115200 bit/s: 7 bytes out and 21 back, ten bits a byte,
# plus the reader's 3 ms.
wire = (7 + 21) * 10 / 115200 * 1e6 + 3000
print(f"the wire's limit: {wire:8.0f} us per exchange")
for (setting, line), figures in sorted(per.items()):
    m = statistics.median(figures)
    print(f"{setting:15s} {line:8s} {m:8.0f} us per exchange, {m / wire:5.2f} x the wire (median of {len(figures)})")
EOF
