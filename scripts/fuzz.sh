#!/usr/bin/env bash
# ./run fuzz [SECONDS]: build the libFuzzer targets and run each of them.
# scripts/fuzz.sh --build-only builds them and stops (the fixture that
# ./run test's fuzz stage needs).
#
# Configures its own clang build (build/fuzz, or ICRW_FUZZ_BUILD) with
# AddressSanitizer, UndefinedBehaviorSanitizer and coverage instrumentation
# for the library and the simulator, builds every target of fuzz/, and runs
# them side by side, each for SECONDS (default 60), or for the floor of
# seconds below when a target has one (its property needs the time to
# reach deep mutations; the others run alongside). Each starts from its
# committed seeds (fuzz/corpus/<target>) and keeps what it finds in
# build/fuzz/corpus/<target>; a crash leaves its input in
# build/fuzz/artifacts. With ICRW_FUZZ_FRESH=1 the found inputs go to a
# temporary folder instead, so that the run starts from the seeds alone and
# its length does not grow with earlier runs. Prints executions and seconds
# per target, and ends with "icrw-stage: N passed, M failed"; exits 1 when
# a target failed.
set -euo pipefail
cd "$(dirname "$0")/.."

build_only=0
if [[ ${1:-} == --build-only ]]; then build_only=1; shift; fi
seconds=${1:-60}
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  echo "usage: scripts/fuzz.sh [--build-only] [SECONDS]" >&2
  exit 2
fi
build=${ICRW_FUZZ_BUILD:-build/fuzz}
for tool in clang clang++ cmake ninja; do
  if ! command -v "$tool" >/dev/null; then
    echo "fuzz: $tool is missing (./run installs it)" >&2
    echo "icrw-stage: 0 passed, 1 failed"
    exit 1
  fi
done

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
jobs=${ICRW_FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
echo "== building the fuzzers in $build"
if ! { CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja \
         -DCMAKE_BUILD_TYPE=RelWithDebInfo -DICRW_SANITIZE=ON -DICRW_BUILD_FUZZERS=ON -DICRW_BUILD_TESTS=OFF -DICRW_WERROR=ON \
         -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link &&
       cmake --build "$build" --target icrw_fuzzers -j "$jobs"; } >"$logs/build.log" 2>&1; then
  tail -n 60 "$logs/build.log"
  echo "fuzz: the fuzzers did not build" >&2
  echo "icrw-stage: 0 passed, 1 failed"
  exit 1
fi

mapfile -t fuzzers < <(find "$build/fuzz" -maxdepth 1 -type f -name '*_fuzz' -perm -u+x -printf '%f\n' | sort)
if ((${#fuzzers[@]} == 0)); then
  echo "fuzz: no fuzz targets were built" >&2
  echo "icrw-stage: 0 passed, 1 failed"
  exit 1
fi

if ((build_only)); then
  echo "built ${#fuzzers[@]} fuzzers"
  echo "icrw-stage: 1 passed, 0 failed"
  exit 0
fi

# Targets that run at least this long whatever SECONDS says.
declare -A floor_seconds=([trace_redaction_fuzz]=60)

mkdir -p "$build/artifacts"
echo "== running ${#fuzzers[@]} fuzzers side by side, ${seconds} s each (at least ${floor_seconds[trace_redaction_fuzz]} s for trace_redaction_fuzz)"
declare -A pids
corpus_root=$build/corpus
[[ ${ICRW_FUZZ_FRESH:-0} == 1 ]] && corpus_root=$logs/corpus
for name in "${fuzzers[@]}"; do
  corpus=$corpus_root/$name
  mkdir -p "$corpus"
  seeds=()
  [[ -d fuzz/corpus/$name ]] && seeds=("fuzz/corpus/$name")
  run_for=$seconds
  floor=${floor_seconds[$name]:-0}
  if ((floor > run_for)); then run_for=$floor; fi
  "$build/fuzz/$name" -max_total_time="$run_for" -timeout=10 -rss_limit_mb=2048 \
    -use_value_profile=1 -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" \
    "$corpus" "${seeds[@]}" >"$logs/$name.log" 2>&1 &
  pids[$name]=$!
done

passed=0
failed=0
for name in "${fuzzers[@]}"; do
  rc=0
  wait "${pids[$name]}" || rc=$?
  runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$logs/$name.log" | tail -n 1)
  took=$(sed -nE 's/^Done [0-9]+ runs in ([0-9]+) second.*/\1/p' "$logs/$name.log" | tail -n 1)
  units=$(find "$corpus_root/$name" -type f | wc -l)
  if ((rc == 0)); then
    passed=$((passed + 1))
    printf '%-24s clean: %s executions in %s s, corpus %s inputs\n' "$name" "${runs:-?}" "${took:-?}" "$units"
  else
    failed=$((failed + 1))
    printf '%-24s FAILED (exit %s) after %s executions; log tail:\n' "$name" "$rc" "${runs:-?}"
    tail -n 40 "$logs/$name.log" | sed 's/^/    /'
  fi
done
echo "icrw-stage: $passed passed, $failed failed"
((failed == 0))
