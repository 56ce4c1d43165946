#!/usr/bin/env bash
# Test stage of ./run test: every fuzz target for a short bounded time.
#
# Builds the fuzzers (scripts/fuzz.sh, in build/fuzz) and runs them side by
# side for ICRW_TEST_FUZZ_SECONDS each (default 15; the trace redaction
# property at least 60, so the stage takes about a minute of wall time with
# the others alongside), starting from the committed seeds alone, so that
# the stage takes the same time on every machine however long ./run fuzz
# has run there. Ends with "icrw-stage: N passed, M failed", one count per
# target.
set -euo pipefail
cd "$(dirname "$0")/.." || exit 1
ICRW_FUZZ_FRESH=1 exec bash scripts/fuzz.sh "${ICRW_TEST_FUZZ_SECONDS:-15}"
