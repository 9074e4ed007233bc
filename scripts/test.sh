#!/bin/sh
# Builds everything with warnings as errors and runs every test.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"
# Most tests wait on processes and clocks rather than compute, so more of
# them run at once than there are cores (at least 12, even on two cores).
test_jobs=$((jobs * 3))
[ "$test_jobs" -ge 12 ] || test_jobs=12
ctest --preset ci -j "$test_jobs"
# No test may leave a stand-in VM process behind.
sh scripts/check-stand-in-vms.sh build/ci
