#!/usr/bin/env bash
# The shell scripts under shellcheck at warning level, following what they
# source (-x): ./run and every scripts/*.sh, one check a file, each named
# for its file (ICRW_CHECKS='test-cli' picks one). Installs nothing: ./run
# test installs Debian's shellcheck. Ends with
# "icrw-stage: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
# shellcheck source=scripts/lib.sh
source scripts/lib.sh

if ! command -v shellcheck >/dev/null 2>&1; then
    record fail "shellcheck is installed" "missing (as root: apt-get install shellcheck)"
    finish
fi
for script in run scripts/*.sh; do
    check "$script is clean under shellcheck -x -S warning" 0 '' shellcheck -x -S warning "$script"
done
finish
