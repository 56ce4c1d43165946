#!/usr/bin/env bash
# A compiler and linker launcher for scripts/measure-build.sh: runs the
# command it is given and appends "CPU-MILLISECONDS<TAB>OUTPUT" to the file
# ICRW_CPU_LOG, the CPU time (user and system) the command took and the
# file named after its -o. On a machine that others share, this is what a
# job cost, where ninja's own log also counts the time it waited for a CPU.
out="?" prev=""
for arg; do
  [[ $prev == -o ]] && out=$arg
  prev=$arg
done
rc=0
"$@" || rc=$?
# The second line of `times`: the user and system time of the shell's
# children, which is the command alone ("0m1.234s 0m0.056s"). Written to
# a file: in a pipe, `times` would run in a subshell that has no children.
times >"$ICRW_CPU_LOG.$$"
awk -v out="$out" 'NR == 2 {
  split($1, u, /[ms]/); split($2, s, /[ms]/)
  printf "%d\t%s\n", ((u[1] + s[1]) * 60 + u[2] + s[2]) * 1000, out }' "$ICRW_CPU_LOG.$$" >>"$ICRW_CPU_LOG"
rm -f "$ICRW_CPU_LOG.$$"
exit $rc
