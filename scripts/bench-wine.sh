#!/usr/bin/env bash
# The Windows DLL's cost on a serial line, under Wine, side by side with the
# least a Win32 host can do (bench/win32_client.c, bench/win32_paced_client.c):
#
#   1. read-block exchanges against the echo reader (bench/echo_reader.c,
#      which answers at once) over \\.\COM7, a pty: the length-byte Win32
#      client (the anchor: start, LEN and status in one ReadFile, the rest
#      by LEN in one more), the byte-wise one, and icrw.dll; the median
#      time per exchange of each, and the DLL's ratio to the anchor
#      (target: at most 1.0);
#   2. the same on icrw-sim's paced line at 115200: the CPU time per
#      exchange of the length-byte client and of icrw.dll (target: at most
#      1.2 times the anchor's).
#
# For each of the win32 and win64 builds (BENCH_WINE_PRESETS). Needs the
# native build (the echo reader, the simulator) and the Windows builds.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
NATIVE=${NATIVE_BUILD_DIR:-build/native}
PRESETS=${BENCH_WINE_PRESETS:-win32 win64}
ROUNDS=${BENCH_WINE_ROUNDS:-5}
COUNT=${BENCH_WINE_COUNT:-2000}
PACED_COUNT=${BENCH_WINE_PACED_COUNT:-1000}
WINE=${WINE:-wine}
work=$(mktemp -d)
export WINEDEBUG=-all WINEPREFIX=$work/prefix
reader_pid=
cleanup() {
  [[ -n $reader_pid ]] && kill "$reader_pid" 2>/dev/null
  [[ -n ${SIM_PID:-} ]] && sim_stop
  wineserver -k >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

for program in "$NATIVE/bench/icrw-echo-reader" "$NATIVE/icrw-sim"; do
  [[ -x $program ]] || { echo "bench-wine: $program is missing; build the native preset" >&2; exit 2; }
done
mkdir -p "$WINEPREFIX"
# The prefix's server, started here with its output discarded: it takes
# each pty it opens as its terminal, and the hang-up when a reader's pty
# closes makes it print its objects.
wineserver -p >/dev/null 2>&1
wineboot -i >/dev/null 2>&1

# link_com7 DEVICE: COM7 of the prefix is DEVICE (a pty).
link_com7() {
  rm -f "$WINEPREFIX/dosdevices/com7"
  ln -s "$1" "$WINEPREFIX/dosdevices/com7"
}

# median FILE NAME FIELD: the median of FIELD over the lines of NAME.
median() {
  grep -E "^(round=[0-9]+ )?$2 " "$1" | sed -E "s/.* $3=([0-9.]+).*/\\1/" | sort -n |
    awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "?" }'; }

# shellcheck source=scripts/sim-helpers.sh
source scripts/sim-helpers.sh
SIM_BIN=$NATIVE/icrw-sim
SIM_WORK=$work

status=0
for preset in $PRESETS; do
  bin=build/$preset
  for program in icrw.dll icrw-bench-win32.exe icrw-bench-library.exe icrw-bench-win32-paced.exe; do
    [[ -e $bin/$program ]] || { echo "bench-wine: $bin/$program is missing; build the $preset preset" >&2; exit 2; }
  done
  echo "== $preset: read-block exchanges against the echo reader over COM7: $ROUNDS rounds of $COUNT per client"
  "$NATIVE/bench/icrw-echo-reader" 900 >"$work/reader" &
  reader_pid=$!
  device=
  for _ in $(seq 50); do
    device=$(head -n 1 "$work/reader" 2>/dev/null || true)
    [[ -n $device ]] && break
    sleep 0.1
  done
  [[ -n $device ]] || { echo "bench-wine: the echo reader did not start" >&2; exit 2; }
  link_com7 "$device"
  out=$work/$preset-echo
  : >"$out"
  for round in $(seq "$ROUNDS"); do
    case $((round % 3)) in
      0) order="length bytewise library" ;;
      1) order="library length bytewise" ;;
      *) order="bytewise library length" ;;
    esac
    for client in $order; do
      case $client in
        library) (cd "$bin" && "$WINE" icrw-bench-library.exe '\\.\COM7' "$COUNT") ;;
        *) (cd "$bin" && "$WINE" icrw-bench-win32.exe COM7 "$COUNT" "$client") ;;
      esac | tr -d '\r' | sed "s/^/round=$round /" >>"$out"
    done
  done
  kill "$reader_pid" 2>/dev/null && wait "$reader_pid" 2>/dev/null
  reader_pid=
  anchor=$(median "$out" win32-length us_per_exchange)
  bytewise=$(median "$out" win32-bytewise us_per_exchange)
  library=$(median "$out" library us_per_exchange)
  echo "win32 length-byte client (anchor) ${anchor:-?} us per exchange"
  echo "win32 byte-wise client            ${bytewise:-?} us per exchange"
  echo "icrw.dll                          ${library:-?} us per exchange ($(ratio "$library" "$anchor") x the anchor; target at most 1.0)"

  echo "== $preset: read-block exchanges on icrw-sim's paced line at 115200: $ROUNDS rounds of $PACED_COUNT per client"
  sim_start "paced-$preset" || exit 2
  link_com7 "$SIM_DEVICE"
  out=$work/$preset-paced
  : >"$out"
  for round in $(seq "$ROUNDS"); do
    if ((round % 2)); then order="length library"; else order="library length"; fi
    for client in $order; do
      (cd "$bin" && "$WINE" icrw-bench-win32-paced.exe COM7 "$PACED_COUNT" "$client") | tr -d '\r' |
        sed "s/^/round=$round /" >>"$out"
    done
  done
  sim_stop
  anchor_cpu=$(median "$out" win32-length cpu_us_per_exchange)
  library_cpu=$(median "$out" library cpu_us_per_exchange)
  anchor_wall=$(median "$out" win32-length us_per_exchange)
  library_wall=$(median "$out" library us_per_exchange)
  echo "win32 length-byte client (anchor) ${anchor_cpu:-?} us CPU, ${anchor_wall:-?} us per exchange"
  echo "icrw.dll                          ${library_cpu:-?} us CPU ($(ratio "$library_cpu" "$anchor_cpu") x the anchor; target at most 1.2), ${library_wall:-?} us per exchange"
  [[ -n $anchor && -n $library && -n $anchor_cpu && -n $library_cpu ]] || status=1
done
exit "$status"
