#!/usr/bin/env bash
# ./run bench: the library's cost next to the line's.
#
# 1. Host cost with an in-memory port (Google Benchmark, median of
#    repetitions): one read-block exchange, the status report and query, the
#    hex codec per KiB. Target: under 1 us per exchange.
# 2. Read-block exchanges over a pseudo-terminal against bench/'s echo
#    reader, by the length-byte minimal C client (start byte, LEN and status,
#    then the rest by LEN), the byte-wise one (a read() per byte) and
#    through libicrw, in alternating rounds of the same run; the ratios are
#    the medians of the per-round ratios, against the length-byte client.
#    Target: library / minimal at most 1.05 in wall time. The byte-wise
#    client's poll()-per-byte variant is shown for scale.
# 2b. Read-block exchanges on icrw-sim's paced line at 115200 bit/s, by the
#    length-byte minimal client and through libicrw, in alternating rounds;
#    then each once more under perf stat, at two counts, for the system
#    calls per exchange (the difference of the two runs, so that the set-up
#    drops out). Targets: CPU time per exchange at most 1.0 times, system
#    calls at most 1.2 times the minimal client's.
# 3. A whole card dump (16 keys loaded, 64 blocks read) against icrw-sim on
#    its paced line at 9600 and 115200 bit/s, through libicrw and by a
#    minimal client, in alternating runs: each against the wire time plus
#    the simulator's latency, and what the library adds over the minimal
#    client. Targets: at most 2 % of that time at 115200, 0.5 % at 9600.
# 4. Read-block exchanges with icrw-sim (paced at 115200 bit/s) through
#    ser2net, in alternating rounds through the same server: a minimal
#    client on a plain socket (and the same with TCP_QUICKACK, the stronger
#    yardstick, which the ratios use), libicrw over tcp:// and over
#    rfc2217:// with its purges; pyserial's rfc2217:// with and without
#    purges for reference. Targets: tcp:// at most 1.1 times the minimal
#    client, rfc2217:// at most 1.2 times.
# 5. Block reads on two readers (two icrw-sim on their paced lines at
#    115200) through two sessions: from two threads at once, against the
#    same reads made one reader after the other, in alternating runs.
#    Target: the parallel wall time at most 0.6 of the sequential.
#
# Runs on the binaries of build/native (./run bench builds them first), or
# of ICRW_BENCH_BUILD. ICRW_BENCH_ROUNDS and ICRW_BENCH_COUNT set the rounds
# and the exchanges per client and round, ICRW_BENCH_DUMP_RUNS the dump
# runs per client and speed, ICRW_BENCH_PACED_ROUNDS and
# ICRW_BENCH_PACED_COUNT the paced line's, ICRW_BENCH_NET_ROUNDS and ICRW_BENCH_NET_COUNT
# the rounds and exchanges of the network part. Exits 1 when a target is missed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${ICRW_BENCH_BUILD:-build/native}
bin=$build/bench
rounds=${ICRW_BENCH_ROUNDS:-21}
count=${ICRW_BENCH_COUNT:-2000}
dump_runs=${ICRW_BENCH_DUMP_RUNS:-6}
sim=$build/icrw-sim
net_rounds=${ICRW_BENCH_NET_ROUNDS:-7}
net_count=${ICRW_BENCH_NET_COUNT:-200}
paced_rounds=${ICRW_BENCH_PACED_ROUNDS:-7}
paced_count=${ICRW_BENCH_PACED_COUNT:-200}
for program in icrw_bench_host icrw-echo-reader icrw-bench-bytewise icrw-bench-library icrw-bench-paced icrw-bench-dump \
  icrw-bench-net icrw-bench-sessions; do
  if [[ ! -x $bin/$program ]]; then
    echo "bench: $bin/$program is missing; build first (./run bench does)" >&2
    exit 2
  fi
done

work=$(mktemp -d)
reader_pid=
server_pid=
session_sims=()
cleanup() {
  [[ -n $reader_pid ]] && kill "$reader_pid" 2>/dev/null && wait "$reader_pid" 2>/dev/null
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  for pid in "${session_sims[@]}"; do kill "$pid" 2>/dev/null; done
  [[ -n ${SIM_PID:-} ]] && sim_stop
  rm -rf "$work"
}
trap cleanup EXIT

echo "== host cost, in-memory port (median of 5 repetitions)"
"$bin/icrw_bench_host" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_format=json --benchmark_out="$work/host.json" --benchmark_out_format=json >/dev/null

# The reader and the clients each get a CPU of their own when there are
# enough: a wake-up across CPUs then costs the same every time, which takes
# most of the scatter out of the per-round figures.
reader_cpu=()
client_cpu=()
cpus=$(nproc 2>/dev/null || echo 1)
if command -v taskset >/dev/null && ((cpus >= 3)); then
  reader_cpu=(taskset -c $((cpus - 1)))
  client_cpu=(taskset -c $((cpus - 2)))
fi

echo "== read-block exchanges over a pty: $rounds rounds of $count per client"
"${reader_cpu[@]}" "$bin/icrw-echo-reader" 900 >"$work/reader" &
reader_pid=$!
device=
for _ in $(seq 50); do
  device=$(head -n 1 "$work/reader" 2>/dev/null || true)
  [[ -n $device ]] && break
  sleep 0.1
done
if [[ -z $device ]]; then
  echo "bench: the echo reader did not start" >&2
  exit 2
fi

# Alternate which client goes first, so that a drift of the machine's load
# during the run weighs on both alike.
for round in $(seq "$rounds"); do
  case $((round % 3)) in
    0) order="length bytewise library" ;;
    1) order="library length bytewise" ;;
    *) order="bytewise library length" ;;
  esac
  for client in $order; do
    case $client in
      length) "${client_cpu[@]}" "$bin/icrw-bench-bytewise" "$device" "$count" length ;;
      *) "${client_cpu[@]}" "$bin/icrw-bench-$client" "$device" "$count" ;;
    esac | sed "s/^/round=$round /" >>"$work/pty"
  done
  "${client_cpu[@]}" "$bin/icrw-bench-bytewise" "$device" "$count" poll | sed "s/^/round=$round /" >>"$work/pty"
done

kill "$reader_pid" 2>/dev/null && wait "$reader_pid" 2>/dev/null
reader_pid=

# A fresh simulator for every run: the dump changes its line speed.
# shellcheck source=scripts/sim-helpers.sh
source scripts/sim-helpers.sh
SIM_BIN=$sim
SIM_WORK=$work
SIM_PREFIX=("${reader_cpu[@]}")
echo "== read-block exchanges on icrw-sim's paced line at 115200: $paced_rounds rounds of $paced_count per client"
sim_start paced || exit 2
for round in $(seq "$paced_rounds"); do
  if ((round % 2)); then order="length library"; else order="library length"; fi
  for client in $order; do
    "${client_cpu[@]}" "$bin/icrw-bench-paced" "$SIM_DEVICE" "$paced_count" "$client" \
      | sed "s/^/round=$round /" >>"$work/paced"
  done
done
# System calls per exchange: the calls of a run of 250 exchanges less
# those of a run of 50, over 200, counted by the kernel (perf stat on the
# raw_syscalls:sys_enter tracepoint). strace -c, the fallback, slows every
# call down so much that bytes pile up between reads: it undercounts a
# client that wakes for each byte.
count_calls() {
  local client=$1 n=$2 out=$work/calls-$1-$2
  if perf stat -x, -o "$out" -e raw_syscalls:sys_enter -- \
    "$bin/icrw-bench-paced" "$SIM_DEVICE" "$n" "$client" >/dev/null 2>&1; then
    awk -F, '/raw_syscalls:sys_enter/ {print $1}' "$out"
  elif command -v strace >/dev/null &&
    strace -f -c -U name,calls -o "$out" "$bin/icrw-bench-paced" "$SIM_DEVICE" "$n" "$client" >/dev/null; then
    echo "bench: perf stat failed; strace's counts undercount the byte-wise waits" >&2
    awk '$1 == "total" {print $2}' "$out"
  fi
}
for client in length library; do
  for n in 50 250; do
    calls=$(count_calls "$client" "$n" || true)
    [[ -n $calls ]] && echo "$client n=$n calls=$calls" >>"$work/calls"
  done
done
[[ -s $work/calls ]] || echo "bench: neither perf (Debian: linux-perf) nor strace counted the system calls" >&2
sim_stop

echo "== card dumps over icrw-sim's paced line: $dump_runs runs per client and speed"
for speed in 115200 9600; do
  rounds=3
  ((speed == 9600)) && rounds=1
  for run in $(seq "$dump_runs"); do
    if ((run % 2)); then order="library minimal"; else order="minimal library"; fi
    for client in $order; do
      mode=()
      [[ $client == minimal ]] && mode=(minimal)
      sim_start "dump-$speed-$run-$client" || exit 2
      "${client_cpu[@]}" "$bin/icrw-bench-dump" "$SIM_DEVICE" "$speed" "$rounds" "${mode[@]}" \
        | sed "s/^/run=$run /" >>"$work/dump"
      sim_stop
    done
  done
done

# A port of 127.0.0.1 that is free now.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# A Python that has pyserial (Debian: python3-serial), for the reference.
pyserial_python=
for candidate in python3 /usr/bin/python3; do
  if "$candidate" -c 'import serial.rfc2217' 2>/dev/null; then pyserial_python=$candidate; break; fi
done

echo "== read-block exchanges through ser2net: $net_rounds rounds of $net_count per client"
ser2net=$(command -v ser2net || echo /usr/sbin/ser2net)
[[ -x $ser2net ]] || { echo "bench: ser2net is missing (Debian: ser2net)" >&2; exit 2; }
sim_start net || exit 2
raw_port=$(free_port)
telnet_port=$(free_port)
printf '%s\n' "connection: &raw" "  accepter: tcp,127.0.0.1,$raw_port" \
  "  connector: serialdev,$SIM_DEVICE,115200n81,local" \
  "connection: &rfc2217" "  accepter: telnet(rfc2217),tcp,127.0.0.1,$telnet_port" \
  "  connector: serialdev,$SIM_DEVICE,115200n81,local" >"$work/ser2net.yaml"
"${reader_cpu[@]}" "$ser2net" -n -u -c "$work/ser2net.yaml" -P "$work/ser2net.pid" >"$work/ser2net.log" 2>&1 &
server_pid=$!
sleep 0.5
net_client() {
  case $1 in
    socket) "${client_cpu[@]}" "$bin/icrw-bench-net" socket 127.0.0.1 "$raw_port" "$net_count" ;;
    socket-quickack) "${client_cpu[@]}" "$bin/icrw-bench-net" socket 127.0.0.1 "$raw_port" "$net_count" quickack ;;
    library-tcp) "${client_cpu[@]}" "$bin/icrw-bench-net" library "tcp://127.0.0.1:$raw_port" "$net_count" ;;
    library-rfc2217) "${client_cpu[@]}" "$bin/icrw-bench-net" library "rfc2217://127.0.0.1:$telnet_port" "$net_count" ;;
  esac
}
net_clients=(socket socket-quickack library-tcp library-rfc2217)
for round in $(seq "$net_rounds"); do
  for i in "${!net_clients[@]}"; do
    # Each round starts with another client. ser2net closes the device a
    # moment after a client leaves, before the next may open it.
    sleep 0.2
    net_client "${net_clients[$(((i + round) % ${#net_clients[@]}))]}" | sed "s/^/round=$round /" >>"$work/net"
  done
done
if [[ -n $pyserial_python ]]; then
  for mode in nopurge purge; do
    sleep 0.2
    "$pyserial_python" bench/pyserial_client.py "rfc2217://127.0.0.1:$telnet_port" 50 "$mode" >>"$work/pyserial" ||
      echo "bench: pyserial's $mode run failed" >&2
  done
fi
kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
server_pid=
sim_stop


# Two simulators at once, each fed by a FIFO held open here until the end.
session_runs=${ICRW_BENCH_SESSION_RUNS:-6}
session_count=${ICRW_BENCH_SESSION_COUNT:-200}
session_devices=()
for i in 0 1; do
  mkfifo "$work/sessions$i.in"
  "$sim" --card "$work/sessions$i.img" <"$work/sessions$i.in" >"$work/sessions$i.out" 2>"$work/sessions$i.err" &
  session_sims+=($!)
  # Held open, so that the simulator never reads the end of its input.
  # shellcheck disable=SC2034
  exec {fd}>"$work/sessions$i.in"
  for _ in $(seq 100); do [[ -s $work/sessions$i.out ]] && break; sleep 0.05; done
  session_devices+=("$(head -n 1 "$work/sessions$i.out")")
done
echo "== two readers through two sessions, at once and one after the other: $session_runs runs"
for run in $(seq "$session_runs"); do
  if ((run % 2)); then order="parallel sequential"; else order="sequential parallel"; fi
  for mode in $order; do
    "$bin/icrw-bench-sessions" "${session_devices[@]}" "$session_count" "$mode" | sed "s/^/run=$run /" >>"$work/sessions"
  done
done

python3 - "$work/host.json" "$work/pty" "$work/dump" "$work/net" "$work/pyserial" "$work/sessions" \
  "$work/paced" "$work/calls" <<'PY'
import json, os, statistics, sys

host_path, pty_path, dump_path, net_path, pyserial_path, sessions_path, paced_path, calls_path = sys.argv[1:9]
SCALE = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
median = {}
for b in json.load(open(host_path))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        median[b["run_name"]] = b["real_time"] * SCALE[b["time_unit"]]

exchange_ns = median["BM_ReadBlockExchange"]
print(f"read-block exchange, in-memory port   {exchange_ns:8.0f} ns")
print(f"report_status (reader status byte)    {median['BM_ReportStatus']:8.1f} ns")
print(f"getwyicerror, message group row       {median['BM_Getwyicerror/status:1']:8.1f} ns")
print(f"getwyicerror, port message            {median['BM_Getwyicerror/status:10021']:8.1f} ns")
print(f"hextoascii per KiB of hex text        {median['BM_HexToAsciiPerKiB']:8.0f} ns")
print(f"asciitohex per KiB of hex text        {median['BM_AsciiToHexPerKiB']:8.0f} ns")

rounds = {}
for line in open(pty_path):
    fields = dict(f.split("=", 1) for f in line.split()[1:] if "=" in f)
    round_number = int(line.split()[0].split("=")[1])
    name = line.split()[1]
    rounds.setdefault(round_number, {})[name] = {k: float(v) for k, v in fields.items()}

def med(name, field="us_per_exchange"):
    return statistics.median(r[name][field] for r in rounds.values())

def per_round(name, anchor, field="us_per_exchange"):
    return [r[name][field] / r[anchor][field] for r in rounds.values()]

ratios = per_round("library", "length")
cpu_ratios = per_round("library", "length", "cpu_us_per_exchange")
ratio = statistics.median(ratios)
length, bytewise, library, polled = med("length"), med("bytewise"), med("library"), med("bytewise-poll")
print(f"pty, minimal client by LEN (anchor)   {length:8.2f} us per exchange, {1e6 / length:6.0f} per s")
print(f"pty, minimal client byte by byte      {bytewise:8.2f} us per exchange, {1e6 / bytewise:6.0f} per s")
print(f"pty, libicrw readblock_h              {library:8.2f} us per exchange, {1e6 / library:6.0f} per s")
print(f"pty, byte by byte, poll() per byte    {polled:8.2f} us per exchange "
      f"({(polled - bytewise) / 21:+.2f} us per answer byte)")
print(f"pty ratio library / minimal by LEN    {ratio:8.3f} (median of {len(ratios)} rounds; "
      f"range {min(ratios):.3f} to {max(ratios):.3f}; "
      f"{statistics.median(per_round('library', 'bytewise')):.3f} against byte by byte)")
print(f"pty CPU time per exchange, by LEN     {med('length', 'cpu_us_per_exchange'):8.2f} us, "
      f"byte by byte {med('bytewise', 'cpu_us_per_exchange'):.2f} us, "
      f"libicrw {med('library', 'cpu_us_per_exchange'):.2f} us, "
      f"ratio {statistics.median(cpu_ratios):.3f} against by LEN")

paced = {}
for line in open(paced_path):
    words = line.split()
    fields = dict(w.split("=", 1) for w in words[2:] if "=" in w)
    paced.setdefault(int(words[0].split("=")[1]), {})[words[1]] = {k: float(v) for k, v in fields.items()}
paced_cpu = statistics.median(r["library"]["cpu_us_per_exchange"] / r["length"]["cpu_us_per_exchange"]
                              for r in paced.values())
for name in ["length", "library"]:
    print(f"paced 115200, {name:8s}                {statistics.median(r[name]['us_per_exchange'] for r in paced.values()):8.0f} us "
          f"per exchange, CPU {statistics.median(r[name]['cpu_us_per_exchange'] for r in paced.values()):.2f} us")
print(f"paced CPU ratio library / by LEN      {paced_cpu:8.3f} (median of {len(paced)} rounds)")
calls = {}
if os.path.exists(calls_path):
    for line in open(calls_path):
        words = line.split()
        fields = dict(w.split("=", 1) for w in words[1:])
        calls.setdefault(words[0], {})[int(fields["n"])] = int(fields["calls"])
per_exchange = {k: (v[250] - v[50]) / 200 for k, v in calls.items() if 50 in v and 250 in v}
paced_calls = None
if len(per_exchange) == 2:
    paced_calls = per_exchange["library"] / per_exchange["length"]
    print(f"paced system calls per exchange       by LEN {per_exchange['length']:.1f}, "
          f"libicrw {per_exchange['library']:.1f}, ratio {paced_calls:.3f}")

# The simulator's default processing time per command (tools/sim/options.h).
LATENCY_US = 3000
dumps = {}
for line in open(dump_path):
    words = line.split()
    run, client = int(words[0].split("=")[1]), words[1]
    fields = dict(w.split("=", 1) for w in words[2:])
    key = (int(fields["speed"]), client)
    dumps.setdefault(key, {}).setdefault(run, []).append(float(fields["us"]))
dump_targets = {115200: 2.0, 9600: 0.5}
dump_missed = []
for speed, limit in dump_targets.items():
    exchanges = 80
    wire = 2080 * 10 * 1e6 / speed
    line_us = wire + exchanges * LATENCY_US
    runs = sorted(dumps[(speed, "dump")])
    library = statistics.median(statistics.median(dumps[(speed, "dump")][r]) for r in runs)
    minimal = statistics.median(statistics.median(dumps[(speed, "minimal")][r]) for r in runs)
    added = [(statistics.median(dumps[(speed, "dump")][r]) - statistics.median(dumps[(speed, "minimal")][r]))
             / line_us * 100 for r in runs]
    share = statistics.median(added)
    print(f"dump at {speed:6d}: wire {wire / 1e3:7.1f} ms + latency {exchanges * LATENCY_US / 1e3:.0f} ms "
          f"= {line_us / 1e3:7.1f} ms; libicrw {library / 1e3:7.1f} ms ({(library / line_us - 1) * 100:+.2f} %), "
          f"minimal {minimal / 1e3:7.1f} ms ({(minimal / line_us - 1) * 100:+.2f} %)")
    print(f"dump at {speed:6d}: the library adds {share:+.2f} % (median of {len(added)} runs; "
          f"range {min(added):+.2f} to {max(added):+.2f})")
    if share > limit:
        dump_missed.append(f"library adds at most {limit} % to a dump at {speed}")

session_runs = {}
for line in open(sessions_path):
    words = line.split()
    fields = dict(w.split("=", 1) for w in words[2:])
    session_runs.setdefault(int(words[0].split("=")[1]), {})[fields["mode"]] = float(fields["us"])
session_ratios = [r["parallel"] / r["sequential"] for r in session_runs.values()]
session_ratio = statistics.median(session_ratios)
print(f"two sessions at once / one after other {session_ratio:8.3f} (median of {len(session_ratios)} runs; "
      f"range {min(session_ratios):.3f} to {max(session_ratios):.3f}; sequential "
      f"{statistics.median(r['sequential'] for r in session_runs.values()) / 1e3:.0f} ms)")

missed = list(dump_missed)
if session_ratio > 0.6:
    missed.append("two sessions at once at most 0.6 of one after the other")
if exchange_ns >= 1000:
    missed.append("host cost per exchange under 1 us")
if ratio > 1.05:
    missed.append("pty ratio at most 1.05")
if paced_cpu > 1.0:
    missed.append("paced CPU at most 1.0 x the minimal client")
if paced_calls is None or paced_calls > 1.2:
    missed.append("paced system calls at most 1.2 x the minimal client")
net = {}
for line in open(net_path):
    words = line.split()
    fields = dict(w.split("=", 1) for w in words[2:] if "=" in w)
    net.setdefault(int(words[0].split("=")[1]), {})[words[1]] = float(fields["us_per_exchange"])
net = {r: v for r, v in net.items() if len(v) == 4}
net_targets = {"library-tcp": 1.1, "library-rfc2217": 1.2}
for name in ["socket", "socket-quickack", "library-tcp", "library-rfc2217"]:
    if net:
        us = statistics.median(v[name] for v in net.values())
        print(f"ser2net, {name:24s}  {us:8.0f} us per exchange, {1e6 / us:6.0f} per s")
if os.path.exists(pyserial_path):
    for line in open(pyserial_path):
        words = line.split()
        us = float(dict(w.split("=", 1) for w in words[1:])["us_per_exchange"])
        print(f"ser2net, {words[0]:24s}  {us:8.0f} us per exchange (reference)")
for name, limit in net_targets.items():
    ratios = [v[name] / v["socket-quickack"] for v in net.values()]
    if not ratios:
        missed.append(f"{name} at most {limit} x the minimal client")
        continue
    r = statistics.median(ratios)
    plain = statistics.median(v[name] / v["socket"] for v in net.values())
    print(f"ser2net ratio {name} / minimal     {r:8.3f} (median of {len(ratios)} rounds; range "
          f"{min(ratios):.3f} to {max(ratios):.3f}; {plain:.3f} against the plain socket)")
    if r > limit:
        missed.append(f"{name} at most {limit} x the minimal client")
for target in ["host cost per exchange under 1 us", "pty ratio at most 1.05",
               "paced CPU at most 1.0 x the minimal client", "paced system calls at most 1.2 x the minimal client"] + \
        [f"library adds at most {l} % to a dump at {s}" for s, l in dump_targets.items()] + \
        [f"{n} at most {l} x the minimal client" for n, l in net_targets.items()] + \
        ["two sessions at once at most 0.6 of one after the other"]:
    print(f"target {target}: {'MISSED' if target in missed else 'met'}")
sys.exit(1 if missed else 0)
PY
