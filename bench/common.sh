# Shared by the benchmark scripts (sourced, not run): the usage from the
# script's own header comment, argument checks, and one work folder that
# everything a run makes lives in and that goes away with every process
# started for it, however the run ends (finished, failed, INT or TERM).

bench_name=$(basename "$0")

# The script's header comment (from the line after "#!" to the first line
# that is not a comment), without the "# ".
bench_usage() {
  sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p;}}' "$0"
}

# --help (or -h) prints the usage and exits 0, before anything is built.
bench_help() {
  case "${1:-}" in
    --help | -h)
      bench_usage
      exit 0
      ;;
  esac
}

# Exits with status 2 and one line naming what is wrong.
bench_refuse() {
  echo "$bench_name: $*; see sh bench/$bench_name --help" >&2
  exit 2
}

# True when $1 is a whole number of at least $2.
bench_is_count() {
  case "$1" in '' | *[!0-9]*) return 1 ;; esac
  [ "$1" -ge "$2" ]
}

# bench_build TARGET...: builds the targets in the ci preset's tree (the
# one scripts/test.sh and CI build, so that a run after them builds
# nothing) and sets $build to that tree.
bench_build() {
  cmake --preset ci >/dev/null
  cmake --build --preset ci -j "$(nproc 2>/dev/null || echo 2)" --target "$@" >/dev/null
  build=$(pwd)/build/ci
}

# Makes the work folder $bench_work (also TMPDIR for what the run starts,
# so that test programs make their folders inside it) and installs the
# traps that clean it up.
bench_start() {
  bench_work=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-bench-XXXXXX")
  export TMPDIR="$bench_work"
  trap bench_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# Ends the processes started for this run: the pids in $bench_pids with
# their process groups, and every process whose environment has the work
# folder as TMPDIR or a VBOX_USER_HOME inside it (test programs, client
# stand-ins, wrappers, their VBoxManage calls and the stand-in's detached
# VMs, whatever process group they made for themselves).
bench_end_processes() {
  for pid in ${bench_pids:-}; do
    kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
  done
  round=0
  while [ "$round" -lt 5 ]; do
    found=0
    for proc in /proc/[0-9]*; do
      pid=${proc#/proc/}
      [ "$pid" != "$$" ] || continue
      # A QEMU that the wrapper started with an environment of its own
      # still names the work folder on its command line.
      { tr '\0' '\n' < "$proc/environ"; } 2>/dev/null |
        grep -q -e "^TMPDIR=$bench_work\$" -e "^TMPDIR=$bench_work/" -e "^VBOX_USER_HOME=$bench_work/" ||
        { tr '\0' '\n' < "$proc/cmdline"; } 2>/dev/null | grep -q -F "$bench_work/" || continue
      # A paused VM is stopped; KILL ends it either way, CONT lets it go.
      kill -KILL "$pid" 2>/dev/null || true
      kill -CONT "$pid" 2>/dev/null || true
      found=1
    done
    [ "$found" -eq 1 ] || break
    sleep 0.2
    round=$((round + 1))
  done
}

bench_cleanup() {
  status=$?
  trap - EXIT INT TERM
  # Not passed on to the cleanup's own helper processes, which would
  # otherwise match.
  unset VBOX_USER_HOME TMPDIR
  if [ -n "${bench_work:-}" ] && [ -d "$bench_work" ]; then
    # No wait for children: one that outlived the kills would hold the
    # cleanup forever; killed ones are gone.
    bench_end_processes
    chmod -R u+w "$bench_work" 2>/dev/null || true
    rm -rf "$bench_work"
  fi
  exit "$status"
}

# Runs the end-to-end cases matching the filter $1 of build/ci's test
# program $3 (default e2e_test) in a session of their own (so that the
# cleanup ends them with everything they started) and prints their lines
# that match the extended expression $2 as they come. Fails when a case
# failed. $bench_runner, when set, is a command the test program runs
# under (tests/support/as-account.sh).
bench_run_e2e() {
  # shellcheck disable=SC2086
  setsid -w ${bench_runner:-} "build/ci/tests/e2e/${3:-e2e_test}" --gtest_filter="$1" \
    > "$bench_work/e2e.out" 2>&1 &
  bench_pids=$!
  tail -n +1 -f --pid="$bench_pids" "$bench_work/e2e.out" | grep --line-buffered -E "$2" &
  e2e_status=0
  wait "$bench_pids" || e2e_status=$?
  wait
  return "$e2e_status"
}

# Timing and real guests (bench/real_guest.sh, bench/hypervisors.sh,
# bench/supervision.sh) ----------------------------------------------------

# Waits up to $2 seconds for the shell condition $1.
bench_wait_for() {
  bench_deadline=$(($(date +%s) + $2))
  until eval "$1"; do
    [ "$(date +%s)" -lt "$bench_deadline" ] || return 1
    sleep 0.05
  done
}

bench_now() { date +%s.%N; }
bench_mtime() { date -r "$1" +%s.%N; }

# True when FILE ($1) has not changed for $2 seconds.
bench_unchanged_for() {
  awk -v m="$(bench_mtime "$1")" -v now="$(bench_now)" -v s="$2" 'BEGIN { exit !(now - m > s) }'
}

# The wall-clock time a process started, to the scheduler's tick: its
# start in seconds since boot, placed on the wall clock through the uptime
# now (the boot time in /proc/stat has whole seconds only).
bench_started_at() {
  awk -v tick="$(getconf CLK_TCK)" -v now="$(bench_now)" -v up="$(cut -d ' ' -f 1 /proc/uptime)" \
    '{ sub(/.*\) /, ""); split($0, f, " "); printf "%.3f\n", now - (up - f[20] / tick) }' \
    "/proc/$1/stat"
}

# CPU seconds of every thread of a process so far (the scheduler's own
# account, to the microsecond); empty once the process is gone.
bench_cpu_seconds() {
  cat /proc/"$1"/task/*/sched 2>/dev/null |
    awk '/^se.sum_exec_runtime/ {ms += $3; n++} END {if (n) printf "%.6f\n", ms / 1000}'
}

# CPU seconds of the children a process has waited for (its VBoxManage
# calls, say), to the scheduler's tick; empty once the process is gone.
bench_children_cpu_seconds() {
  awk -v tick="$(getconf CLK_TCK)" \
    '{ sub(/.*\) /, ""); split($0, f, " "); printf "%.2f\n", (f[14] + f[15]) / tick }' \
    "/proc/$1/stat" 2>/dev/null
}

# bench_summary LABEL FILE: minimum, median and maximum of FILE's numbers.
bench_summary() {
  sort -n "$2" | awk -v label="$1" '
    { v[NR] = $1 }
    END {
      if (NR == 0) { printf "%s: no samples\n", label; exit }
      median = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%-40s over %2d: min %.3f s, median %.3f s, max %.3f s\n", label, NR, v[1], median, v[NR]
    }'
}

# Sets $bench_image to the real-guest rows' image of the tree $build (the
# guest kit's image with tests/e2e/guests/rows.sh as its job), built once
# and reused: the end-to-end rows boot the same one.
bench_guest_image() {
  echo "building the guest ..." >&2
  bench_image=$build/real_guest/guest.vdi
  sh tests/e2e/guests/build-image.sh "$(pwd)" "$bench_image" >/dev/null
}

# bench_timing_shim DIR VBOXMANAGE: DIR/VBoxManage runs VBOXMANAGE and adds
# each call's start, end and arguments to DIR/calls.timed (a few
# milliseconds a call).
bench_timing_shim() {
  mkdir -p "$1"
  cat >"$1/VBoxManage" <<SHIM
#!/bin/sh
start=\$(date +%s.%N)
"$2" "\$@"
status=\$?
echo "\$start \$(date +%s.%N) \$*" >>"$1/calls.timed"
exit \$status
SHIM
  chmod +x "$1/VBoxManage"
}

# bench_guest_start NAME SCENARIO JOB_ELEMENTS CLIENT_OPTIONS... [-- QUARVEL_ARGS...]:
# a job in $bench_work/NAME on the guest image $bench_image playing
# SCENARIO (a function of rows.sh and its arguments), with a 256 MB guest,
# under client-sim reading commands from descriptor 3 in a session of its
# own, with $bench_path (the stand-in's folder, or empty) first on PATH and
# the wrapper $build/driver/quarvel. Sets $dir, $slot and $sim; the
# client's log is $dir/client.log, and $dir/stderr.stamped gets each line
# of the job's stderr.txt with the wall time it appeared.
bench_guest_start() {
  dir=$bench_work/$1
  slot=$dir/slot
  mkdir -p "$slot/shared"
  cp "$bench_image" "$slot/vm_image.vdi"
  # A modification time of 0 fixes the first checkpoint at 18 s.
  touch -d @0 "$slot/vm_image.vdi"
  echo "$2" >"$slot/shared/scenario"
  printf '<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n%s\n</vbox_job>\n' \
    "$3" >"$slot/vbox_job.xml"
  shift 3
  bench_client_options=""
  while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
    bench_client_options="$bench_client_options $1"
    shift
  done
  [ "$#" -eq 0 ] || shift
  mkfifo "$dir/commands"
  # shellcheck disable=SC2086 # the client's options are words
  PATH="$bench_path${bench_path:+:}$PATH" VBOX_USER_HOME="$dir/vbox_home" \
    setsid "$build/sim/client/client-sim" --slot "$slot" --interactive $bench_client_options \
    -- "$build/driver/quarvel" "$@" <"$dir/commands" >"$dir/client.log" 2>&1 &
  sim=$!
  bench_pids="${bench_pids:-} $sim"
  exec 3>"$dir/commands"
  # Read every 10 ms: with --pid, or a file that is not there yet, tail
  # looks once a second and would stamp a second's lines alike.
  tail -n +1 -F -s 0.01 --pid="$sim" "$slot/stderr.txt" 2>/dev/null |
    while IFS= read -r line; do echo "$(bench_now) $line"; done >"$dir/stderr.stamped" &
}

# bench_guest_stop: the client quits the job; client-sim ends within two
# minutes or is ended.
bench_guest_stop() {
  echo quit >&3
  exec 3>&-
  bench_wait_for '! kill -0 "$sim" 2>/dev/null' 120 || kill -KILL -- "-$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
  sim=""
}

# The wall time client-sim gave its Nth ($2) command $1 (its times are
# seconds since the epoch time its first line names).
bench_command_time() {
  bench_epoch=$(sed -n 's/.*(epoch \([0-9.]*\)).*/\1/p' "$dir/client.log" | head -n 1)
  sed -n "s/.*command $1 at \([0-9.]*\) s\$/\1/p" "$dir/client.log" | sed -n "${2}p" |
    awk -v epoch="$bench_epoch" '{ printf "%.3f\n", epoch + $1 }'
}

# The wall time the line holding the text $1 first appeared in the job's
# stderr.txt, or nothing.
bench_log_time() {
  grep -F -m 1 -- "$1" "$dir/stderr.stamped" | cut -d ' ' -f 1
}

# bench_suspend_rounds COUNT: COUNT suspends and resumes of the job started
# last, through its client, while the guest plays "ticker" (rows.sh: lines
# as fast as it can write them into shared/ticks). Appends to $dir/stops
# "suspend_time stopped_time" (the guest's last line, at the host's clock:
# the file's modification time once it has not changed for a second) and
# to $dir/goes "resume_time latest_time latest_uptime next_uptime", from
# which the next line after the pause is placed on the host's clock (the
# guest's uptime runs with the host's clock while it runs). Returns 1,
# naming what went wrong, when the guest does not follow.
bench_suspend_rounds() {
  bench_ticks=$slot/shared/ticks
  bench_round=1
  while [ "$bench_round" -le "$1" ]; do
    bench_wait_for '[ -s "$bench_ticks" ]' 60 || { echo "the guest writes no lines" >&2; return 1; }
    sleep "$(awk -v i="$bench_round" 'BEGIN { printf "%.3f", 1 + (i * 0.377) % 1 }')"
    echo suspend >&3
    bench_wait_for 'bench_unchanged_for "$bench_ticks" 1' 30 ||
      { echo "the guest did not stop" >&2; return 1; }
    bench_stopped=$(bench_mtime "$bench_ticks")
    bench_last=$(tail -n 1 "$bench_ticks")
    bench_wait_for '[ -n "$(bench_command_time suspend "$bench_round")" ]' 10 ||
      { echo "no suspend in client-sim's log" >&2; return 1; }
    echo "$(bench_command_time suspend "$bench_round") $bench_stopped" >>"$dir/stops"
    sleep 0.5
    echo resume >&3
    bench_wait_for '[ "$(tail -n 1 "$bench_ticks")" != "$bench_last" ]' 30 ||
      { echo "the guest did not go on" >&2; return 1; }
    sleep 0.5
    bench_latest_at=$(bench_mtime "$bench_ticks")
    bench_latest=$(tail -n 1 "$bench_ticks")
    bench_next=$(awk -v last="${bench_last%% *}" '$1 == last + 1 { print $2; exit }' "$bench_ticks")
    bench_wait_for '[ -n "$(bench_command_time resume "$bench_round")" ]' 10 ||
      { echo "no resume in client-sim's log" >&2; return 1; }
    echo "$(bench_command_time resume "$bench_round") $bench_latest_at ${bench_latest#* } $bench_next" \
      >>"$dir/goes"
    bench_round=$((bench_round + 1))
  done
}

# The delays of bench_suspend_rounds' records: $dir/stop_delays (suspend to
# the guest stopping) and $dir/go_delays (resume to its going on).
bench_suspend_delays() {
  awk '{ printf "%.3f\n", $2 - $1 }' "$dir/stops" >"$dir/stop_delays"
  awk '{ printf "%.3f\n", $2 - ($3 - $4) - $1 }' "$dir/goes" >"$dir/go_delays"
}
