#!/bin/sh
# Usage: sh bench/real_guest.sh [SUSPENDS]      (about two minutes with 20)
#
# Needs QEMU and the guest kit's tools (sh scripts/install-deps.sh as root);
# builds the ci preset's quarvel, client-sim and stand-in and the real-guest
# rows' guest image. Targets: suspend to the guest stopping, median <= 0.3 s
# and max <= 1 s; the wrapper's own part of the start-up <= 1 s.
#
# Real-guest benchmark: the wrapper and the stand-in with a real guest (the
# guest kit's image with tests/e2e/guests/rows.sh as its job, 256 MB of
# memory), booted under QEMU. Not a test; prints:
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
# Each VBoxManage call goes through a small timing shim in front of the
# stand-in, which adds a few milliseconds to every call (to the wrapper's
# part too). Interrupted, it ends its jobs, VMs and guests and removes its
# work folder.
set -eu
. "$(dirname "$0")/common.sh"
bench_help "$@"
[ "$#" -le 1 ] || bench_refuse "at most one argument (SUSPENDS), got: $*"
suspends=${1:-20}
bench_is_count "$suspends" 1 || bench_refuse "SUSPENDS must be a whole number, 1 or more: $suspends"
cd "$(dirname "$0")/.."
bench_build quarvel client-sim vbox-sim
# The real-guest rows' image of this tree, built once and reused (the
# tests build the same one).
echo "building the guest ..." >&2
sh tests/e2e/guests/build-image.sh "$(pwd)" "$build/real_guest/guest.vdi" >/dev/null
bench_start
work=$bench_work
cp "$build/real_guest/guest.vdi" "$work/guest.vdi"

# The timing shim: each call's start and end, then its arguments.
mkdir "$work/bin"
cat >"$work/bin/VBoxManage" <<SHIM
#!/bin/sh
start=\$(date +%s.%N)
"$build/sim/bin/VBoxManage" "\$@"
status=\$?
echo "\$start \$(date +%s.%N) \$*" >>"$work/calls.timed"
exit \$status
SHIM
chmod +x "$work/bin/VBoxManage"

# Waits up to $2 seconds for the shell condition $1.
wait_for() {
  deadline=$(($(date +%s) + $2))
  until eval "$1"; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}
mtime() { date -r "$1" +%s.%N; }
# True when FILE ($1) has not changed for $2 seconds.
unchanged_for() {
  awk -v m="$(mtime "$1")" -v now="$(date +%s.%N)" -v s="$2" 'BEGIN { exit !(now - m > s) }'
}
# The wall-clock time a process started, to the scheduler's tick: its
# start in seconds since boot, placed on the wall clock through the uptime
# now (the boot time in /proc/stat has whole seconds only).
started_at() {
  awk -v tick="$(getconf CLK_TCK)" -v now="$(date +%s.%N)" -v up="$(cut -d ' ' -f 1 /proc/uptime)" \
    '{ sub(/.*\) /, ""); split($0, f, " "); printf "%.3f\n", now - (up - f[20] / tick) }' \
    "/proc/$1/stat"
}
fail() {
  echo "real_guest.sh: $*" >&2
  [ -z "${dir:-}" ] || tail -n 30 "$dir/client.log" "$dir/slot/stderr.txt" >&2 2>/dev/null || true
  exit 1
}

# start NAME SCENARIO JOB_ELEMENTS CLIENT_OPTIONS...: a job in $work/NAME on
# the guest image, with client-sim reading commands from descriptor 3.
start() {
  dir=$work/$1
  slot=$dir/slot
  mkdir -p "$slot/shared"
  cp "$work/guest.vdi" "$slot/vm_image.vdi"
  touch -d @0 "$slot/vm_image.vdi"
  echo "$2" >"$slot/shared/scenario"
  printf '<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n%s\n</vbox_job>\n' \
    "$3" >"$slot/vbox_job.xml"
  shift 3
  export VBOX_USER_HOME="$dir/vbox_home"
  mkfifo "$dir/commands"
  PATH="$work/bin:$PATH" setsid "$build/sim/client/client-sim" --slot "$slot" --interactive "$@" \
    -- "$build/driver/quarvel" <"$dir/commands" >"$dir/client.log" 2>&1 &
  sim=$!
  bench_pids=$sim
  exec 3>"$dir/commands"
}
# stop: the client quits the job; client-sim ends within two minutes.
stop() {
  echo quit >&3
  exec 3>&-
  wait_for '! kill -0 "$sim" 2>/dev/null' 120 || kill -KILL -- "-$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
  sim=""
  bench_pids=""
}
# The wall time of client-sim's Nth ($2) command $1: its time since it
# started ("command suspend at 12.345 s") after the epoch it names first.
command_time() {
  epoch=$(sed -n 's/.*(epoch \([0-9.]*\)).*/\1/p' "$dir/client.log" | head -n 1)
  sed -n "s/.*command $1 at \([0-9.]*\) s\$/\1/p" "$dir/client.log" | sed -n "${2}p" |
    awk -v epoch="$epoch" '{ printf "%.3f\n", epoch + $1 }'
}

# 1. Start-up and suspensions.
echo "start-up and $suspends suspensions ..." >&2
start run_pauses ticker "<job_duration>86400</job_duration>
<minimum_checkpoint_interval>86400</minimum_checkpoint_interval>
<enable_shared_directory/>
<fraction_done_filename>shared/progress</fraction_done_filename>"
wait_for '[ -n "$(pgrep -P "$sim" -x quarvel || true)" ]' 60 || fail "no wrapper started"
quarvel_start=$(started_at "$(pgrep -P "$sim" -x quarvel)")
wait_for '[ -s "$slot/shared/progress" ]' 300 || fail "no progress line from the guest"
first_progress=$(mtime "$slot/shared/progress")
startvm=$(awk '$4 == "startvm" { print $1; exit }' "$work/calls.timed")
[ -n "$startvm" ] || fail "no startvm call"
# The VBoxManage calls before startvm: their count and time together.
before=$(awk -v s="$startvm" '$1 < s { n++; t += $2 - $1 } END { printf "%d %.3f", n, t }' \
  "$work/calls.timed")
echo "$quarvel_start $startvm $first_progress $before" >"$work/startup"

ticks=$slot/shared/ticks
: >"$work/stops"
: >"$work/goes"
i=1
while [ "$i" -le "$suspends" ]; do
  wait_for '[ -s "$ticks" ]' 60 || fail "the guest writes no lines"
  sleep "$(awk -v i="$i" 'BEGIN { printf "%.3f", 1 + (i * 0.377) % 1 }')"
  echo suspend >&3
  # Stopped: no line for a second. Its last one, at the host's clock.
  wait_for 'unchanged_for "$ticks" 1' 30 || fail "the guest did not stop"
  stopped=$(mtime "$ticks")
  last=$(tail -n 1 "$ticks")
  wait_for '[ -n "$(command_time suspend "$i")" ]' 10 || fail "no suspend in client-sim's log"
  echo "$(command_time suspend "$i") $stopped" >>"$work/stops"
  sleep 0.5
  echo resume >&3
  wait_for '[ "$(tail -n 1 "$ticks")" != "$last" ]' 30 || fail "the guest did not go on"
  sleep 0.5
  # The next line after the pause, placed on the host's clock: the latest
  # line was written at the file's modification time, and the guest's
  # uptime runs with the host's clock while it runs.
  latest_at=$(mtime "$ticks")
  latest=$(tail -n 1 "$ticks")
  next=$(awk -v last="${last%% *}" '$1 == last + 1 { print $2; exit }' "$ticks")
  wait_for '[ -n "$(command_time resume "$i")" ]' 10 || fail "no resume in client-sim's log"
  echo "$(command_time resume "$i") $latest_at ${latest#* } $next" >>"$work/goes"
  i=$((i + 1))
done
stop

# 2. A checkpoint (the first after 20 s of run time).
echo "a checkpoint ..." >&2
start run_checkpoint counter "<job_duration>86400</job_duration>
<minimum_checkpoint_interval>2</minimum_checkpoint_interval>
<enable_shared_directory/>" --checkpoint-period 20
wait_for 'grep -q " Checkpoint completed\." "$slot/stderr.txt" 2>/dev/null' 300 ||
  fail "no checkpoint"
awk '$4 == "snapshot" && $6 == "take" { printf "%.3f\n", $2 - $1; exit }' "$work/calls.timed" \
  >"$work/checkpoint"
stop

# summary LABEL FILE: minimum, median and maximum of FILE's numbers.
summary() {
  sort -n "$2" | awk -v label="$1" '
    { v[NR] = $1 }
    END {
      if (NR == 0) { printf "%s: no samples\n", label; exit }
      median = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%-38s over %2d: min %.3f s, median %.3f s, max %.3f s\n", label, NR, v[1], median, v[NR]
    }'
}
awk '{ printf "%.3f\n", $2 - $1 }' "$work/stops" >"$work/stop_delays"
awk '{ printf "%.3f\n", $2 - ($3 - $4) - $1 }' "$work/goes" >"$work/go_delays"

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
summary "suspend to the guest's counter stopping" "$work/stop_delays"
summary "resume to the guest's counter going on" "$work/go_delays"
echo "(targets: suspend to stopping, median <= 0.3 s and max <= 1 s)"
echo "checkpoint (snapshot take, 256 MB guest): $(cat "$work/checkpoint") s"
