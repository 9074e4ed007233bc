#!/bin/sh
# Usage: sh bench/random_kills.sh [KILLS]
#
# Kill benchmark: KILLS (default 50, in each of the two seeded halves)
# kills -9 of the wrapper at pseudo-random moments of a job's life, each
# followed by restarts as the client makes them; prints how many jobs
# finished with status 0 and how long it took. The test suite runs the
# same two halves of 25 kills each. Interrupted, it leaves no process or
# folder.
set -eu
. "$(dirname "$0")/common.sh"
bench_help "$@"
[ "$#" -le 1 ] || bench_refuse "at most one argument (KILLS), got: $*"
kills=${1:-50}
bench_is_count "$kills" 1 || bench_refuse "KILLS must be a whole number, 1 or more: $kills"
cd "$(dirname "$0")/.."
bench_build e2e_test quarvel client-sim vbox-sim
bench_start
start=$(date +%s)
export QUARVEL_RANDOM_KILLS="$kills"
status=0
bench_run_e2e "EndToEndRandomKills.*" '^random kills|^\[  (PASSED|FAILED) ' || status=$?
echo "total: $(($(date +%s) - start)) s"
exit "$status"
