#!/bin/sh
# Usage: sh bench/real_guest.sh [SUSPENDS]      (about two minutes with 20)
#
# Real-guest benchmark: the wrapper and the stand-in with a real guest (the
# guest kit's image with tests/e2e/guests/rows.sh as its job, 256 MB of
# memory), booted under QEMU (TCG). Builds the ci preset's quarvel,
# client-sim and stand-in and a guest image with the kit (needs QEMU and
# the kit's tools: scripts/install-deps.sh as root). Not a test; prints:
#   - the time from quarvel starting to the guest's first progress line,
#     split into the wrapper's own part (up to the start of its startvm
#     call) and the stand-in's boot (from there to the line);
#   - over SUSPENDS (default 20) suspends and resumes through the client,
#     the time from the client's suspend to the guest's counter stopping
#     (its last line, at the host's clock: the file's modification time)
#     and from the client's resume to its going on (its next line, placed on
#     the host's clock through the guest's uptime in the lines), minimum,
#     median and maximum;
#   - a checkpoint's duration (the wrapper's snapshot call, start to end).
# Targets: suspend to the guest stopping, median <= 0.3 s and max <= 1 s;
# the wrapper's own part of the start-up <= 1 s. Each VBoxManage call goes
# through a small timing shim in front of the stand-in, which adds a few
# milliseconds to every call (to the wrapper's part too). Interrupted, it
# ends its jobs, VMs and guests and removes its temporary folder.
set -eu
. "$(dirname "$0")/common.sh"
bench_help "$@"
[ "$#" -le 1 ] || bench_refuse "at most one argument (SUSPENDS), got: $*"
suspends=${1:-20}
bench_is_count "$suspends" 1 || bench_refuse "SUSPENDS must be a whole number, 1 or more: $suspends"
cd "$(dirname "$0")/.."
bench_build quarvel client-sim vbox-sim
bench_guest_image
bench_start
work=$bench_work
bench_timing_shim "$work/bin" "$build/sim/bin/VBoxManage"
bench_path=$work/bin

fail() {
  echo "real_guest.sh: $*" >&2
  [ -z "${dir:-}" ] || tail -n 30 "$dir/client.log" "$slot/stderr.txt" >&2 2>/dev/null || true
  exit 1
}

# 1. Start-up and suspensions.
echo "start-up and $suspends suspensions ..." >&2
bench_guest_start run_pauses ticker "<job_duration>86400</job_duration>
<minimum_checkpoint_interval>86400</minimum_checkpoint_interval>
<enable_shared_directory/>
<fraction_done_filename>shared/progress</fraction_done_filename>"
bench_wait_for '[ -n "$(pgrep -P "$sim" -x quarvel || true)" ]' 60 || fail "no wrapper started"
quarvel_start=$(bench_started_at "$(pgrep -P "$sim" -x quarvel)")
bench_wait_for '[ -s "$slot/shared/progress" ]' 300 || fail "no progress line from the guest"
first_progress=$(bench_mtime "$slot/shared/progress")
startvm=$(awk '$4 == "startvm" { print $1; exit }' "$work/bin/calls.timed")
[ -n "$startvm" ] || fail "no startvm call"
# The VBoxManage calls before startvm: their count and time together.
before=$(awk -v s="$startvm" '$1 < s { n++; t += $2 - $1 } END { printf "%d %.3f", n, t }' \
  "$work/bin/calls.timed")
echo "$quarvel_start $startvm $first_progress $before" >"$work/startup"

bench_suspend_rounds "$suspends" || fail "suspensions"
bench_suspend_delays
cp "$dir/stop_delays" "$dir/go_delays" "$work/"
bench_guest_stop

# 2. A checkpoint (the first after 20 s of run time).
echo "a checkpoint ..." >&2
bench_guest_start run_checkpoint counter "<job_duration>86400</job_duration>
<minimum_checkpoint_interval>2</minimum_checkpoint_interval>
<enable_shared_directory/>" --checkpoint-period 20
bench_wait_for 'grep -q " Checkpoint completed\." "$slot/stderr.txt" 2>/dev/null' 300 ||
  fail "no checkpoint"
awk '$4 == "snapshot" && $6 == "take" { printf "%.3f\n", $2 - $1; exit }' "$work/bin/calls.timed" \
  >"$work/checkpoint"
bench_guest_stop

qemu=$(qemu-system-x86_64 --version | sed -n '1s/.*version \([^ ]*\).*/\1/p')
echo "Real-guest benchmark: QEMU $qemu (TCG), $(nproc) cores, a 256 MB guest"
echo
read -r q s p n t <"$work/startup"
awk -v q="$q" -v s="$s" -v p="$p" -v n="$n" -v t="$t" 'BEGIN {
  printf "start-up, quarvel start to the guest'"'"'s first progress line: %.2f s\n", p - q
  printf "  the wrapper'"'"'s own part (to its startvm call):      %.2f s (target <= 1 s)\n", s - q
  printf "    of which its %d VBoxManage calls before startvm:  %.2f s\n", n, t
  printf "  the stand-in'"'"'s boot (startvm to the line):          %.2f s\n", p - s
}'
bench_summary "suspend to the guest's counter stopping" "$work/stop_delays"
bench_summary "resume to the guest's counter going on" "$work/go_delays"
echo "(targets: suspend to stopping, median <= 0.3 s and max <= 1 s)"
echo "checkpoint (snapshot take, 256 MB guest): $(cat "$work/checkpoint") s"
