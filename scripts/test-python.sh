#!/usr/bin/env bash
# The Python binding (python/icrw.py) against icrw-sim, with unittest: the
# methods, their errors, the package installed with pip into a fresh
# virtual environment (offline) and with cmake --install. The tests start
# and stop their own simulators; this script points them at the build.
# Ends with "icrw-stage: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
BUILD_DIR=${BUILD_DIR:-build/native}
export ICRW_LIBRARY=$PWD/$BUILD_DIR/libicrw.so
export ICRW_SIM=$PWD/$BUILD_DIR/icrw-sim
export ICRW_BUILD_DIR=$PWD/$BUILD_DIR
if [[ ! -f $ICRW_LIBRARY || ! -x $ICRW_SIM ]]; then
    echo "libicrw.so and icrw-sim are not built in $BUILD_DIR"
    echo "icrw-stage: 0 passed, 1 failed"
    exit 1
fi
PYTHONDONTWRITEBYTECODE=1 exec python3 python/tests/test_icrw.py
