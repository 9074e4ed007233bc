#!/bin/sh
# Usage: sh bench/supervision.sh [WINDOW]      (about 12 minutes with 120)
# SIZES="0 100" sh bench/supervision.sh runs only those log sizes (MB);
# SUSPENDS=4 makes 4 suspends and resumes over all runs instead of 30.
#
# Supervision benchmark: what the wrapper costs the host while it supervises
# a VM, with the VM's log (VBox.log) at 0, 1, 10 and 100 MB, measured on the
# stand-ins against a floor program (bench/floor.cc) that does only the
# per-second work a supervisor cannot avoid, run against the same VM at the
# same time.
#
# For each log size it starts a job under the client stand-in, waits until
# the VM runs, grows the VM's log to the size (appending filler lines, as a
# chatty guest would), starts the floor, and then:
#   - over a window of WINDOW seconds (default 120) without client requests,
#     while a line a second is still appended to the log, measures the CPU
#     time (user + system, all threads, without children) of the wrapper
#     and of the floor, from /proc/PID/task/*/sched;
#   - suspends and resumes the job through the client 30 times (SUSPENDS)
#     in all over the four runs, and times each suspend to the stand-in's receipt of
#     "controlvm ... pause" and each resume to "controlvm ... resume";
#   - takes the wrapper's peak resident memory (VmHWM).
# The wrapper is the child process of this run's own client stand-in, found
# by that pid. Prints one table and the delays' minimum, median and maximum.
# Interrupted, it leaves no process or folder behind.
set -eu
. "$(dirname "$0")/common.sh"
bench_help "$@"
[ "$#" -le 1 ] || bench_refuse "at most one argument (WINDOW), got: $*"
window=${1:-120}
bench_is_count "$window" 1 || bench_refuse "WINDOW must be a whole number of seconds, 1 or more: $window"
sizes=${SIZES:-0 1 10 100}
[ -n "$sizes" ] || bench_refuse "SIZES names no log size"
for size in $sizes; do
  bench_is_count "$size" 0 || bench_refuse "SIZES must be whole numbers of MB: $size"
done
suspends=${SUSPENDS:-30}
bench_is_count "$suspends" 1 || bench_refuse "SUSPENDS must be a whole number, 1 or more: $suspends"
cd "$(dirname "$0")/.."
bench_build quarvel client-sim vbox-sim supervision-floor
bench_start
work=$bench_work
export PATH="$build/sim/bin:$PATH"

sim=""
floor=""

peak_kib() {
  awk '/^VmHWM:/ {print $2}' /proc/"$1"/status 2>/dev/null || echo 0
}

# run SIZE_MB CYCLES: one job; appends "size cpu_wrapper cpu_floor minutes
# peak_kib calls_per_minute" to $work/results and the delays to
# $work/pauses and $work/resumes.
run() {
  size=$1
  cycles=$2
  dir=$work/run_$size
  slot=$dir/slot
  mkdir -p "$slot"
  export VBOX_USER_HOME="$dir/vbox_home"
  cat > "$slot/vbox_job.xml" <<JOB
<vbox_job>
  <os_name>Linux26</os_name>
  <memory_size_mb>256</memory_size_mb>
  <job_duration>86400</job_duration>
  <minimum_checkpoint_interval>86400</minimum_checkpoint_interval>
</vbox_job>
JOB
  printf '#!quarvel-guest\nidle\n' > "$slot/vm_image.vdi"
  mkfifo "$dir/commands"
  "$build/sim/client/client-sim" --slot "$slot" --interactive -- "$build/driver/quarvel" \
    < "$dir/commands" > "$dir/client.log" 2>&1 &
  sim=$!
  exec 3> "$dir/commands"

  wrapper=""
  bench_wait_for '[ -n "$(pgrep -P "$sim" -x quarvel || true)" ]' 30 ||
    { echo "no wrapper started (see $dir/client.log)" >&2; exit 1; }
  wrapper=$(pgrep -P "$sim" -x quarvel)
  bench_wait_for 'grep -q "Successfully started VM" "$slot/stderr.txt" 2>/dev/null' 180 ||
    { echo "the VM did not start" >&2; cat "$slot/stderr.txt" >&2; exit 1; }
  vm_pid=$(sed -n "s/.*Successfully started VM. (PID = '\([0-9]*\)').*/\1/p" "$slot/stderr.txt")
  log=$(ls "$slot"/talve_*/Logs/VBox.log)
  vm=$(basename "$(dirname "$(dirname "$log")")")

  if [ "$size" -gt 0 ]; then
    # Lines none of which the wrapper's log readers look for; the last one
    # is completed.
    yes "00:00:05.000000 VMMDev: filler written by the benchmark to make the log large ........" |
      head -c $((size * 1048576)) >> "$log"
    echo >> "$log"
  fi
  "$build/bench/supervision-floor" "$vm" "$log" "$vm_pid" 2> "$dir/floor.log" &
  floor=$!
  sleep 3  # the wrapper's copy catches up, the floor settles

  w0=$(bench_cpu_seconds "$wrapper")
  f0=$(bench_cpu_seconds "$floor")
  t0=$(bench_now)
  i=0
  while [ "$i" -lt "$window" ]; do
    echo "00:00:06.000000 VMMDev: one more line from a chatty guest" >> "$log"
    sleep 1
    i=$((i + 1))
  done
  w1=$(bench_cpu_seconds "$wrapper")
  f1=$(bench_cpu_seconds "$floor")
  t1=$(bench_now)
  calls=$(awk -v t0="$t0" -v t1="$t1" '$1 >= t0 && $1 <= t1' "$VBOX_USER_HOME/calls.log" | wc -l)

  # Suspends and resumes at changing phases of the wrapper's one-second pass.
  c=0
  while [ "$c" -lt "$cycles" ]; do
    echo suspend >&3
    sleep "$(awk -v c="$c" 'BEGIN {printf "%.3f", 1.5 + (c * 0.377) % 1}')"
    echo resume >&3
    sleep "$(awk -v c="$c" 'BEGIN {printf "%.3f", 1.5 + (c * 0.619) % 1}')"
    c=$((c + 1))
  done
  sleep 1
  peak=$(peak_kib "$wrapper")
  echo quit >&3
  exec 3>&-
  (sleep 120 && kill "$sim" 2>/dev/null) &
  watchdog=$!
  wait "$sim" || true
  sim=""
  kill "$watchdog" 2>/dev/null || true
  wait "$watchdog" 2>/dev/null || true
  kill "$floor" 2>/dev/null || true
  wait "$floor" || true
  floor=""

  [ -n "$w0" ] && [ -n "$w1" ] && [ -n "$f0" ] && [ -n "$f1" ] ||
    { echo "a process ended during the window (see $dir)" >&2; exit 1; }
  echo "$size $w0 $w1 $f0 $f1 $t0 $t1 $peak $calls" >> "$work/results"
  for kind in suspend:pause resume:resume; do
    command=${kind%%:*}
    call=${kind#*:}
    # client-sim's times are seconds since the epoch it names first.
    epoch=$(sed -n 's/.*(epoch \([0-9.]*\)).*/\1/p' "$dir/client.log" | head -n 1)
    sed -n "s/.*command $command at \([0-9.]*\) s\$/\1/p" "$dir/client.log" |
      awk -v epoch="$epoch" '{printf "%.3f\n", epoch + $1}' > "$dir/$command.at"
    awk -v call="$call" '
      NR == FNR { at[++n] = $1; next }
      $0 ~ (" controlvm [^ ]* " call " =>") { seen[++m] = $1 }
      END {
        j = 1
        for (i = 1; i <= n; i++) {
          while (j <= m && seen[j] < at[i]) j++
          if (j <= m) { printf "%.3f\n", seen[j] - at[i]; j++ }
        }
      }' "$dir/$command.at" "$VBOX_USER_HOME/calls.log" >> "$work/${call}s"
  done
}

: > "$work/results"
: > "$work/pauses"
: > "$work/resumes"
# The suspends and resumes, spread over the runs.
set -- $sizes
runs=$#
left=$suspends
for size in $sizes; do
  cycles=$(((left + runs - 1) / runs))
  echo "log of $size MB ..." >&2
  run "$size" "$cycles"
  left=$((left - cycles))
  runs=$((runs - 1))
done

echo "Supervision benchmark: ${window} s window per log size, stand-ins, $(nproc) cores"
echo
awk '
BEGIN {
  printf "%-9s %12s %12s %7s %10s %14s\n", "VBox.log", "wrapper CPU", "floor CPU", "ratio",
    "peak RSS", "VBoxManage"
  printf "%-9s %12s %12s %7s %10s %14s\n", "", "s/minute", "s/minute", "", "MB",
    "calls/minute"
}
{
  minutes = ($7 - $6) / 60
  wrapper = ($3 - $2) / minutes
  floor = ($5 - $4) / minutes
  printf "%-9s %12.4f %12.4f %7.3f %10.1f %14.1f\n", $1 " MB", wrapper, floor, wrapper / floor,
    $8 / 1024, $9 / minutes
}' "$work/results"
echo "(VBoxManage calls: the wrapper's and the floor's together; 120 a minute is one state"
echo " query a second each.)"
echo
for kind in pause:"suspend to controlvm pause" resume:"resume to controlvm resume"; do
  sort -n "$work/${kind%%:*}s" | awk -v label="${kind#*:}" '
    { v[NR] = $1 }
    END {
      if (NR == 0) { printf "%s: no samples\n", label; exit }
      median = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%-28s over %2d: min %.3f s, median %.3f s, max %.3f s\n", label, NR, v[1], median,
        v[NR]
    }'
done
