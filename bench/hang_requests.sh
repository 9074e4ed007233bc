#!/bin/sh
# Usage: sh bench/hang_requests.sh
# STAGES="poll pause" sh bench/hang_requests.sh runs only those stages
# (version, create, startvm, poll, pause, snapshot).
#
# Hung-call benchmark: for a VBoxManage call that hangs at each stage
# (version query, VM creation, startvm, the per-second state query, pause,
# snapshot take), the time from the client's quit, abort or loss to the end
# of the job, and the part of it after the VM's power-off. Runs the
# end-to-end cases one at a time, so that the figures are not those of a
# loaded machine. The client's loss is seen within 10 s by design (its
# process is probed every 10 s); an abort includes the teardown's 5 s pause
# and the finish's 2 s grace. Interrupted, it leaves no process or folder.
set -eu
. "$(dirname "$0")/common.sh"
bench_help "$@"
[ "$#" -eq 0 ] || bench_refuse "no arguments expected, got: $*"
stages=${STAGES:-version create startvm poll pause snapshot}
[ -n "$stages" ] || bench_refuse "STAGES names no stage"
filter=""
for stage in $stages; do
  case $stage in
    version | create | startvm | poll | pause | snapshot) ;;
    *) bench_refuse "STAGES must name stages of version, create, startvm, poll, pause, snapshot: $stage" ;;
  esac
  filter="$filter${filter:+:}EndToEnd/HungCall.*/${stage}_*"
done
cd "$(dirname "$0")/.."
bench_build e2e_test quarvel client-sim vbox-sim
bench_start
bench_run_e2e "$filter" '^request-to-exit|^\[  (PASSED|FAILED) '
