#!/bin/sh
# Usage: sh bench/hypervisors.sh [SUSPENDS [WINDOW]]   (about twelve minutes)
# CHECKPOINTS=N sh bench/hypervisors.sh takes N checkpoints instead of 3.
#
# Hypervisor benchmark: the same real guest (the guest kit's image with
# tests/e2e/guests/rows.sh as its job, 256 MB of memory, under TCG) and the
# same job through both routes to QEMU in one run, one after the other:
# quarvel driving QEMU itself (--hypervisor qemu, with <allow_emulation/>),
# and quarvel driving the VirtualBox stand-in, which boots the guest under
# QEMU. Builds the ci preset's quarvel, client-sim and stand-in and a guest
# image with the kit (needs QEMU and the kit's tools:
# scripts/install-deps.sh as root). For each route, in a table:
#   - start-up: from quarvel starting to the end of its own part (the fork
#     of QEMU on the direct route, the start of the startvm call through
#     the stand-in) and on to the guest's first progress line;
#   - supervision: the wrapper's CPU seconds per minute over WINDOW
#     (default 60) seconds without client requests (all its threads, and
#     apart from that the children it waited for: the VBoxManage calls);
#   - over SUSPENDS (default 20) suspends and resumes through the client,
#     the time to the guest's own counter stopping and going on again
#     (minimum, median, maximum);
#   - CHECKPOINTS (default 3) checkpoints of a guest that holds the shared
#     folder: each one's
#     time (from the log's "Creating new snapshot for VM." to its
#     "Checkpoint completed.") and the slot's growth on disk per
#     checkpoint;
#   - the disk cost per slot: what the hypervisor's files add to the slot
#     (and to the stand-in's VBOX_USER_HOME) beyond the job's disk image,
#     once the guest runs and after the checkpoints.
# Targets for the direct route: its own start-up part <= 0.3 s; suspend to
# the guest stopping, median <= 0.05 s; supervision CPU no more than the
# stand-in route's. Each VBoxManage call goes through a small timing shim in
# front of the stand-in, which adds a few milliseconds to that route's
# calls. Interrupted, it ends its jobs, VMs and guests and removes its
# temporary folder.
set -eu
. "$(dirname "$0")/common.sh"
bench_help "$@"
[ "$#" -le 2 ] || bench_refuse "at most two arguments (SUSPENDS WINDOW), got: $*"
suspends=${1:-20}
window=${2:-60}
bench_is_count "$suspends" 1 || bench_refuse "SUSPENDS must be a whole number, 1 or more: $suspends"
bench_is_count "$window" 1 ||
  bench_refuse "WINDOW must be a whole number of seconds, 1 or more: $window"
checkpoints=${CHECKPOINTS:-3}
bench_is_count "$checkpoints" 1 ||
  bench_refuse "CHECKPOINTS must be a whole number, 1 or more: $checkpoints"
cd "$(dirname "$0")/.."
bench_build quarvel client-sim vbox-sim
bench_guest_image
bench_start
work=$bench_work
bench_timing_shim "$work/bin" "$build/sim/bin/VBoxManage"

fail() {
  echo "hypervisors.sh: $route: $*" >&2
  [ -z "${dir:-}" ] || tail -n 30 "$dir/client.log" "$slot/stderr.txt" >&2 2>/dev/null || true
  exit 1
}

# Allocated kilobytes under the folders given.
disk_kib() { du -skc "$@" 2>/dev/null | tail -n 1 | cut -f 1; }
# What the hypervisor's files take: the slot and the stand-in's home,
# without the job's disk image.
hypervisor_kib() {
  echo $(($(disk_kib "$slot" "$dir/vbox_home") - $(disk_kib "$slot/vm_image.vdi")))
}

# The pid of the wrapper under this job's client-sim, once there is one.
wrapper_pid() { pgrep -P "$sim" -x quarvel || true; }

# run ROUTE: both jobs of a route; its figures go to $work/ROUTE.*.
run() {
  route=$1
  case "$route" in
    qemu)
      bench_path=""
      elements="<allow_emulation/>"
      set -- -- --hypervisor qemu
      ;;
    stand_in)
      bench_path=$work/bin
      elements=""
      set --
      ;;
  esac

  # 1. Start-up, supervision and suspensions: the guest writes lines as
  # fast as it can and takes no checkpoint.
  echo "$route: start-up, a ${window} s window and $suspends suspensions ..." >&2
  bench_guest_start "${route}_pauses" ticker "$elements
<job_duration>86400</job_duration>
<minimum_checkpoint_interval>86400</minimum_checkpoint_interval>
<enable_shared_directory/>
<fraction_done_filename>shared/progress</fraction_done_filename>" "$@"
  bench_wait_for '[ -n "$(wrapper_pid)" ]' 60 || fail "no wrapper started"
  wrapper=$(wrapper_pid)
  quarvel_start=$(bench_started_at "$wrapper")
  bench_wait_for '[ -s "$slot/shared/progress" ]' 300 || fail "no progress line from the guest"
  first_progress=$(bench_mtime "$slot/shared/progress")
  if [ "$route" = qemu ]; then
    # The QEMU that runs the guest: the wrapper's child that is still there.
    qemu_pid=$(pgrep -P "$wrapper" 'qemu-system' | head -n 1)
    [ -n "$qemu_pid" ] || fail "no QEMU under the wrapper"
    own_end=$(bench_started_at "$qemu_pid")
  else
    own_end=$(awk '$4 == "startvm" { print $1; exit }' "$work/bin/calls.timed")
    [ -n "$own_end" ] || fail "no startvm call"
  fi
  echo "$quarvel_start $own_end $first_progress" >"$work/$route.startup"
  hypervisor_kib >"$work/$route.disk_running"

  sleep 3 # the start-up's own work is over
  own0=$(bench_cpu_seconds "$wrapper")
  children0=$(bench_children_cpu_seconds "$wrapper")
  t0=$(bench_now)
  sleep "$window"
  own1=$(bench_cpu_seconds "$wrapper")
  children1=$(bench_children_cpu_seconds "$wrapper")
  t1=$(bench_now)
  [ -n "$own1" ] && [ -n "$children1" ] || fail "the wrapper ended during the window"
  echo "$own0 $own1 $children0 $children1 $t0 $t1" >"$work/$route.cpu"

  bench_suspend_rounds "$suspends" || fail "suspensions"
  bench_suspend_delays
  cp "$dir/stop_delays" "$work/$route.stop_delays"
  cp "$dir/go_delays" "$work/$route.go_delays"
  bench_guest_stop

  # 2. Checkpoints of a guest that holds the shared folder: the first after
  # 18 s of run time, then one each 15 s.
  echo "$route: $checkpoints checkpoints ..." >&2
  bench_guest_start "${route}_checkpoints" counter "$elements
<job_duration>86400</job_duration>
<minimum_checkpoint_interval>2</minimum_checkpoint_interval>
<enable_shared_directory/>" --checkpoint-period 15 "$@"
  bench_wait_for '[ -s "$slot/shared/counter" ]' 300 || fail "the guest does not count"
  hypervisor_kib >"$work/$route.disk_before"
  : >"$work/$route.checkpoints"
  n=1
  while [ "$n" -le "$checkpoints" ]; do
    bench_wait_for '[ "$(grep -c " Checkpoint completed\." "$slot/stderr.txt")" -ge "$n" ]' 300 ||
      fail "no checkpoint $n"
    echo "$(hypervisor_kib)" >>"$work/$route.disk_after"
    n=$((n + 1))
  done
  # Each checkpoint's time: its two lines, at the wall time they appeared.
  bench_wait_for '[ "$(grep -c " Checkpoint completed\." "$dir/stderr.stamped")" -ge "$checkpoints" ]' 10 ||
    fail "the log's lines were not seen"
  awk '/ Creating new snapshot for VM\.$/ { start = $1 }
       / Checkpoint completed\.$/ && start { printf "%.3f\n", $1 - start; start = 0 }' \
    "$dir/stderr.stamped" >"$work/$route.checkpoints"
  bench_guest_stop
}

for route in qemu stand_in; do run "$route"; done

qemu=$(qemu-system-x86_64 --version | sed -n '1s/.*version \([^ ]*\).*/\1/p')
echo "Hypervisor benchmark: QEMU $qemu (TCG), $(nproc) cores, a 256 MB guest;"
echo "quarvel -> QEMU (direct) and quarvel -> VirtualBox stand-in -> QEMU (stand-in)"
echo
# figure ROUTE: one route's column values, one per line.
figure() {
  read -r q own p <"$work/$1.startup"
  read -r o0 o1 c0 c1 t0 t1 <"$work/$1.cpu"
  awk -v q="$q" -v own="$own" -v p="$p" -v o0="$o0" -v o1="$o1" -v c0="$c0" -v c1="$c1" \
    -v t0="$t0" -v t1="$t1" 'BEGIN {
      minutes = (t1 - t0) / 60
      printf "%.2f s\n%.2f s\n%.4f s\n%.4f s\n", own - q, p - own, (o1 - o0) / minutes, (c1 - c0) / minutes
    }'
  for kind in stop_delays go_delays; do
    sort -n "$work/$1.$kind" | awk '{ v[NR] = $1 } END {
      median = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%.3f s\n%.3f-%.3f s\n", median, v[1], v[NR] }'
  done
  sort -n "$work/$1.checkpoints" | awk '{ v[NR] = $1; t += $1 } END {
    printf "%.2f s\n%.2f-%.2f s\n", t / NR, v[1], v[NR] }'
  before=$(cat "$work/$1.disk_before")
  last=$(tail -n 1 "$work/$1.disk_after")
  awk -v b="$before" -v l="$last" -v n="$checkpoints" -v r="$(cat "$work/$1.disk_running")" 'BEGIN {
    printf "%.1f MB\n%.1f MB\n%.1f MB\n", (l - b) / n / 1024, r / 1024, l / 1024 }'
}
figure qemu >"$work/qemu.column"
figure stand_in >"$work/stand_in.column"
cat >"$work/labels" <<LABELS
start-up: the wrapper's own part
start-up: on to the first progress line
supervision CPU, wrapper, s/minute
supervision CPU, its calls, s/minute
suspend to the guest stopping, median
  min-max
resume to the guest going on, median
  min-max
checkpoint time, mean of $checkpoints
  min-max
disk growth per checkpoint
disk cost per slot, guest running
disk cost per slot, after $checkpoints checkpoints
LABELS
printf '%-42s %14s %14s\n' "" "direct" "stand-in"
paste -d '|' "$work/labels" "$work/qemu.column" "$work/stand_in.column" |
  awk -F '|' '{ printf "%-42s %14s %14s\n", $1, $2, $3 }'
echo
echo "(targets, direct route: own start-up part <= 0.3 s, suspend to stopping median"
echo " <= 0.05 s, supervision CPU no more than the stand-in route's. The disk cost is"
echo " what the hypervisor's files add beyond the job's disk image, $(($(disk_kib "$bench_image") / 1024)) MB here.)"
