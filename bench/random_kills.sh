#!/bin/sh
# Usage: sh bench/random_kills.sh [--hypervisor qemu [--as-account]] [KILLS]
#
# Kill benchmark: KILLS (default 50, in each of the two seeded halves)
# kills -9 of the wrapper at pseudo-random moments of a job's life, each
# followed by restarts as the client makes them; prints how many jobs
# finished with status 0 and how long it took. The test suite runs the
# same two halves of 25 kills each.
#
# With --hypervisor qemu, KILLS (default 10) jobs in a real guest (the
# guest kit's image of the real-guest rows, counting in its shared folder)
# under quarvel driving QEMU itself (TCG), three at a time: each is killed
# once at a seeded moment up to 20 s after its first checkpoint and
# restarted by client-sim; every job must end with status 0, its guest's
# counter going on from a snapshot, and no QEMU left running. About two
# minutes for every three kills. --as-account runs the jobs as an ordinary
# account, as volunteers run them (tests/support/as-account.sh: as root it
# makes one and drops to it; otherwise the account is ordinary already).
#
# Interrupted, it leaves no process or folder.
set -eu
. "$(dirname "$0")/common.sh"
bench_help "$@"
hypervisor=virtualbox
if [ "${1:-}" = "--hypervisor" ]; then
  [ "${2:-}" = qemu ] || bench_refuse "--hypervisor takes qemu, got: ${2:-nothing}"
  hypervisor=qemu
  shift 2
fi
as_account=
if [ "${1:-}" = "--as-account" ]; then
  [ "$hypervisor" = qemu ] || bench_refuse "--as-account goes with --hypervisor qemu"
  as_account=1
  shift
fi
[ "$#" -le 1 ] || bench_refuse "at most one argument (KILLS), got: $*"
if [ "$hypervisor" = qemu ]; then kills=${1:-10}; else kills=${1:-50}; fi
bench_is_count "$kills" 1 || bench_refuse "KILLS must be a whole number, 1 or more: $kills"
cd "$(dirname "$0")/.."
start=$(date +%s)
export QUARVEL_RANDOM_KILLS="$kills"
status=0
if [ "$hypervisor" = qemu ]; then
  bench_build real_guest_test quarvel client-sim
  bench_guest_image
  bench_start
  if [ -n "$as_account" ]; then
    # The account reaches its folders inside the work folder.
    chmod 0711 "$bench_work"
    bench_runner="sh tests/support/as-account.sh"
  fi
  bench_run_e2e "Route/RealGuestOnQemu.RandomKillsGoOnFromASnapshot/*" \
    '^random kills|^\[  (PASSED|FAILED|SKIPPED) ' real_guest_test || status=$?
else
  bench_build e2e_test quarvel client-sim vbox-sim
  bench_start
  bench_run_e2e "EndToEndRandomKills.*" '^random kills|^\[  (PASSED|FAILED) ' || status=$?
fi
echo "total: $(($(date +%s) - start)) s"
exit "$status"
