#!/bin/sh
# Kill benchmark: KILLS (default 50, in each of the two seeded halves)
# kills -9 of the wrapper at pseudo-random moments of a job's life, each
# followed by restarts as the client makes them; prints how many jobs
# finished with status 0 and how long it took. The test suite runs the
# same two halves of 25 kills each.
# Usage: sh bench/random_kills.sh [KILLS]
set -eu
cd "$(dirname "$0")/.."
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$(nproc 2>/dev/null || echo 2)" --target e2e_test quarvel \
  client-sim vbox-sim >/dev/null
start=$(date +%s)
QUARVEL_RANDOM_KILLS=${1:-50} build/ci/tests/e2e/e2e_test \
  --gtest_filter='EndToEndRandomKills.*' 2>&1 | grep -E '^random kills|^\[  (PASSED|FAILED) '
echo "total: $(( $(date +%s) - start )) s"
