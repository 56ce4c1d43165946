#!/usr/bin/env bash
# The in-memory read-block exchange of another revision beside this tree's,
# in one run: scripts/bench-host-compare.sh REV [ROUNDS]
#
# Builds bench/host_cost.cpp of REV (git archive into a temporary folder,
# RelWithDebInfo as the native preset, two jobs) and uses this tree's
# build/native (or ICRW_BENCH_BUILD) for the other. The two then run in
# alternating rounds (default 5), each round the median of five
# repetitions of BM_ReadBlockExchange, pinned to one CPU when taskset is
# there, so that the machine's drift weighs on both alike. Prints each
# side's median over the rounds and the ratio of the medians.
set -euo pipefail
cd "$(dirname "$0")/.."
rev=${1:?usage: scripts/bench-host-compare.sh REV [ROUNDS]}
rounds=${2:-5}
build=${ICRW_BENCH_BUILD:-build/native}
ours=$build/bench/icrw_bench_host
[[ -x $ours ]] || { echo "bench: $ours is missing; build the native preset first" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tree"
git archive "$rev" | tar -x -C "$work/tree"
cmake -S "$work/tree" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; exit 2; }
cmake --build "$work/build" -j 2 --target icrw_bench_host >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; exit 2; }
theirs=$work/build/bench/icrw_bench_host

pin=()
command -v taskset >/dev/null && (($(nproc) >= 2)) && pin=(taskset -c $(($(nproc) - 1)))
run() {
  "${pin[@]}" "$1" --benchmark_filter='^BM_ReadBlockExchange$' --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_format=json 2>/dev/null
}
for round in $(seq "$rounds"); do
  if ((round % 2)); then order="before after"; else order="after before"; fi
  for side in $order; do
    binary=$ours
    [[ $side == before ]] && binary=$theirs
    run "$binary" | python3 -c '
import json, sys
SCALE = {"ns": 1.0, "us": 1e3, "ms": 1e6}
for b in json.load(sys.stdin)["benchmarks"]:
    if b.get("aggregate_name") == "median":
        print(sys.argv[1], b["real_time"] * SCALE[b["time_unit"]])
' "$side" >>"$work/figures"
  done
done
python3 - "$work/figures" "$rev" <<'PY'
import statistics, sys
figures = {}
for line in open(sys.argv[1]):
    side, ns = line.split()
    figures.setdefault(side, []).append(float(ns))
before, after = statistics.median(figures["before"]), statistics.median(figures["after"])
print(f"read-block exchange, in-memory port: {sys.argv[2]} {before:.0f} ns "
      f"({min(figures['before']):.0f} to {max(figures['before']):.0f}), this tree {after:.0f} ns "
      f"({min(figures['after']):.0f} to {max(figures['after']):.0f}); "
      f"{(1 - after / before) * 100:.1f} % less, median of {len(figures['after'])} alternating rounds")
PY
