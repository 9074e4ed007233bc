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
      { tr '\0' '\n' < "$proc/environ"; } 2>/dev/null |
        grep -q -e "^TMPDIR=$bench_work\$" -e "^VBOX_USER_HOME=$bench_work/" || continue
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

# Runs the end-to-end cases matching the filter $1 of build/ci in a session
# of their own (so that the cleanup ends them with everything they
# started) and prints their lines that match the extended expression $2 as
# they come. Fails when a case failed.
bench_run_e2e() {
  setsid -w build/ci/tests/e2e/e2e_test --gtest_filter="$1" > "$bench_work/e2e.out" 2>&1 &
  bench_pids=$!
  tail -n +1 -f --pid="$bench_pids" "$bench_work/e2e.out" | grep --line-buffered -E "$2" &
  e2e_status=0
  wait "$bench_pids" || e2e_status=$?
  wait
  return "$e2e_status"
}
