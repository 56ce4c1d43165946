#!/usr/bin/env bash
# What the build and the test run cost, as the table of docs/performance.md.
#
#   scripts/measure-build.sh compile [--rev REV] [PRESET...]
#       builds each preset (default: all five) in a clean folder of its own,
#       one after the other, pinned to CPUS (default 0,1) with JOBS jobs
#       (default 2), and sums ninja's own log: for every output the last
#       entry's end minus start, in job-seconds. On a shared machine a job
#       that waits for a CPU counts its wait too, so the compilers and
#       linkers also run under scripts/cpu-time-launcher.sh, whose CPU
#       seconds (user and system) are a second table. The figures are split into
#       the library, the tools, the test programs, the benchmarks, other
#       objects, and the links and generated files. With --rev the tree of
#       that git revision is measured (git archive into a temporary folder),
#       else this tree as it stands in git plus its uncommitted changes.
#   scripts/measure-build.sh run-test [--rev REV] [--two-cpus]
#       clones this repository (REV, default HEAD) into a fresh temporary
#       folder beside a link to ../shared, as CI has it, and times
#       ./run test there twice: on every CPU, then pinned to CPUS (with
#       --two-cpus only the pinned run). Prints
#       the wall time of each run and of each of its stages. The packages
#       must be installed already.
#
# CPUS and JOBS come from the environment. The machine's load average is
# printed before and after: the figures mean little on a busy machine.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
CPUS=${CPUS:-0,1}
JOBS=${JOBS:-2}
PRESETS_ALL=(native asan tsan win32 win64)

# preset_targets PRESETS_JSON PRESET: the targets the build preset names, a line each.
preset_targets() {
  python3 - "$1" "$2" <<'PY'
import json, sys
presets = json.load(open(sys.argv[1])).get("buildPresets", [])
for p in presets:
    if p.get("name") == sys.argv[2]:
        print("\n".join(p.get("targets", [])))
PY
}

usage() { sed -n '2,/^set /p' "$0" | sed -n 's/^# \{0,1\}//p' >&2; exit 2; }

load() { echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs)"; }

# source_tree REV DEST: the tree to measure, copied into DEST.
source_tree() {
  local rev=$1 dest=$2
  mkdir -p "$dest"
  if [[ -n $rev ]]; then
    git archive "$rev" | tar -x -C "$dest"
  else
    # What git tracks, with the working tree's changes, and new files not
    # yet committed (but nothing ignored, such as build folders).
    git ls-files -z --cached --others --exclude-standard |
      while IFS= read -r -d '' f; do [[ -e $f ]] && printf '%s\0' "$f"; done |
      tar --null -T - -c | tar -x -C "$dest"
  fi
}

# ninja_seconds LOG: "library tools tests bench other links total", in
# job-seconds, from a .ninja_log (format v5: start end mtime output hash,
# times in milliseconds). An output built more than once counts its last
# entry only.
ninja_seconds() {
  awk -F'\t' '
    /^#/ { next }
    { took[$4] = $2 - $1 }
    function kind(out,   dir, src) {
      if (out !~ /\.(o|obj|gch|pch)$/) return "links"
      # Objects sit at [dir/]CMakeFiles/<target>.dir/<source path>.o
      dir = out; sub(/CMakeFiles\/.*$/, "", dir)
      if (out ~ /CMakeFiles\/[^\/]*_tests?\.dir\// || out ~ /CMakeFiles\/icrw_test_support\.dir\// ||
          dir ~ /^tests\// || out ~ /\.dir\/tests\//) return "tests"
      if (dir ~ /^tools\//) return "tools"
      if (dir ~ /^bench\//) return "bench"
      src = out; sub(/^.*CMakeFiles\/[^\/]*\.dir\//, "", src)
      if (dir == "" && src ~ /^src\//) return "library"
      return "other"
    }
    END {
      for (o in took) sum[kind(o)] += took[o]
      n = split("library tools tests bench other links", k, " ")
      line = ""; total = 0
      for (i = 1; i <= n; i++) { line = line sprintf("%.0f ", sum[k[i]] / 1000); total += sum[k[i]] }
      printf "%s%.0f\n", line, total / 1000
    }' "$1"
}

cmd_compile() {
  local rev="" presets=()
  while (($#)); do
    case $1 in
      --rev) rev=$2; shift 2 ;;
      -*) usage ;;
      *) presets+=("$1"); shift ;;
    esac
  done
  ((${#presets[@]})) || presets=("${PRESETS_ALL[@]}")
  WORK=$(mktemp -d)
  trap 'rm -rf "$WORK"' EXIT
  local work=$WORK
  source_tree "$rev" "$work/src"
  local what
  what=$(git rev-parse --short "${rev:-HEAD}")
  [[ -z $rev ]] && ! git diff --quiet HEAD && what="$what with uncommitted changes"
  echo "compile CPU of $what: clean folders, taskset -c $CPUS, $JOBS jobs"
  load
  echo
  echo "| Preset | Library | Tools | Tests | Benchmarks | Other | Links and generated | Total | Wall |"
  echo "|---|---|---|---|---|---|---|---|---|"
  local preset sums=(0 0 0 0 0 0 0) cpu_sums=(0 0 0 0 0 0 0) row i start wall total_wall=0 cpu_rows=()
  local launcher=$ROOT/scripts/cpu-time-launcher.sh
  for preset in "${presets[@]}"; do
    local build=$work/build-$preset
    export ICRW_CPU_LOG=$work/$preset.cpu
    : >"$ICRW_CPU_LOG"
    if ! (cd "$work/src" && cmake --preset "$preset" -B "$build" -DICRW_WERROR=ON \
            -DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" \
            -DCMAKE_C_LINKER_LAUNCHER="$launcher" -DCMAKE_CXX_LINKER_LAUNCHER="$launcher" \
            >"$work/$preset.log" 2>&1); then
      echo "$preset: configuring failed" >&2; tail -20 "$work/$preset.log" >&2; exit 1
    fi
    start=$SECONDS
    # What ./run builds: the build preset's own targets, where it names any.
    local targets=()
    mapfile -t targets < <(preset_targets "$work/src/CMakePresets.json" "$preset")
    if ! taskset -c "$CPUS" cmake --build "$build" -j "$JOBS" ${targets[@]+--target "${targets[@]}"} \
        >>"$work/$preset.log" 2>&1; then
      echo "$preset: the build failed" >&2; tail -40 "$work/$preset.log" >&2; exit 1
    fi
    wall=$((SECONDS - start)); total_wall=$((total_wall + wall))
    read -r -a row < <(ninja_seconds "$build/.ninja_log")
    for i in "${!row[@]}"; do sums[i]=$((sums[i] + row[i])); done
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s s |\n' "$preset" "${row[@]}" "$wall"
    # The launcher's log, in ninja's columns: start 0, end the CPU time.
    awk -F'\t' '{ printf "0\t%s\t0\t%s\t0\n", $1, $2 }' "$ICRW_CPU_LOG" >"$ICRW_CPU_LOG.ninja"
    read -r -a row < <(ninja_seconds "$ICRW_CPU_LOG.ninja")
    for i in "${!row[@]}"; do cpu_sums[i]=$((cpu_sums[i] + row[i])); done
    cpu_rows+=("$(printf '| %s | %s | %s | %s | %s | %s | %s | %s |' "$preset" "${row[@]}")")
    rm -rf "$build"
  done
  printf '| all | %s | %s | %s | %s | %s | %s | **%s** | %s s |\n' "${sums[@]}" "$total_wall"
  echo
  echo "CPU seconds of the same builds (user and system, from the launcher):"
  echo
  echo "| Preset | Library | Tools | Tests | Benchmarks | Other | Links and generated | Total |"
  echo "|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${cpu_rows[@]}"
  printf '| all | %s | %s | %s | %s | %s | %s | **%s** |\n' "${cpu_sums[@]}"
  local tools=${sums[1]} total=${sums[6]}
  echo
  echo "job-seconds: tools $((100 * tools / (total > 0 ? total : 1))) %, tests $((100 * sums[2] / (total > 0 ? total : 1))) % of the total"
  total=${cpu_sums[6]}
  echo "CPU seconds: tools $((100 * cpu_sums[1] / (total > 0 ? total : 1))) %, tests $((100 * cpu_sums[2] / (total > 0 ? total : 1))) % of the total"
  load
}

# run_timed LABEL CLONE PREFIX...: ./run test in CLONE, its whole output
# kept; prints the stages' times and the whole run's.
run_timed() {
  local label=$1 clone=$2; shift 2
  local log=$clone/../run-test-$label.log start rc=0
  start=$SECONDS
  (cd "$clone" && "$@" ./run test) >"$log" 2>&1 || rc=$?
  local wall=$((SECONDS - start))
  echo "### $label: $(grep -E '^icrw: [0-9]+ passed' "$log" | tail -1) (exit $rc), $((wall / 60)) min $((wall % 60)) s"
  echo
  echo "| Stage | Wall |"
  echo "|---|---|"
  # ./run prints "== built PRESET (S s)" after each build, and ctest
  # "N/T Test #I: STAGE .... Passed S sec" as each stage ends.
  sed -nE -e 's/^== (built [^ ]+) \(([0-9]+) s\)$/| \1 | \2 s |/p' \
    -e 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) [ .*]*([A-Za-z][A-Za-z ]*[a-z]) +([0-9]+)\.[0-9]+ sec$/| \1 (\2) | \3 s |/p' "$log"
  echo
  if ((rc != 0)); then
    echo "(the run failed; its log: $log)"
  fi
}

cmd_run_test() {
  local rev=HEAD labels=(all-cpus two-cpus)
  while (($#)); do
    case $1 in
      --rev) rev=$2; shift 2 ;;
      --two-cpus) labels=(two-cpus); shift ;;
      *) usage ;;
    esac
  done
  [[ -d $ROOT/../shared ]] || { echo "run-test: ../shared is missing beside this tree" >&2; exit 1; }
  local label prefix
  for label in "${labels[@]}"; do
    local tmp
    tmp=$(mktemp -d)
    ln -s "$(cd "$ROOT/../shared" && pwd)" "$tmp/shared"
    git clone -q "$ROOT" "$tmp/main"
    git -C "$tmp/main" checkout -q "$(git rev-parse "$rev")"
    echo "./run test of $(git rev-parse --short "$rev") from a fresh clone ($label)"
    load
    prefix=(env)
    [[ $label == two-cpus ]] && prefix=(taskset -c "$CPUS")
    run_timed "$label" "$tmp/main" "${prefix[@]}"
    load
    echo
    # The log stays when the run failed.
    grep -qE '^icrw: [0-9]+ passed, 0 failed' "$tmp/run-test-$label.log" && rm -rf "$tmp"
  done
}

case "${1:-}" in
  compile) shift; cmd_compile "$@" ;;
  run-test) shift; cmd_run_test "$@" ;;
  *) usage ;;
esac
