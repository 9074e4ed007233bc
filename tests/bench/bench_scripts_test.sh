#!/bin/sh
# Usage: bench_scripts_test.sh SOURCE_DIR
# The benchmark scripts answer --help with their usage and refuse bad
# arguments in one line, both without building or running anything (a
# stand-in cmake first on PATH records any call); and a run interrupted by
# INT or TERM ends every process it started, also one in a session of its
# own as the stand-in's VMs are, and removes its work folder.
set -eu
src=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-bench-test-XXXXXX")
left=""
cleanup() {
  for pid in $left; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "bench scripts test: $*" >&2; exit 1; }
mkdir "$work/bin" "$work/tmp"
printf '#!/bin/sh\necho "$*" >> "%s/cmake.calls"\n' "$work" > "$work/bin/cmake"
chmod +x "$work/bin/cmake"

# bench ENVIRONMENT SCRIPT ARGS...: runs it with the stand-in cmake; sets
# $status and $output.
bench() {
  environment=$1
  script=$2
  shift 2
  status=0
  # shellcheck disable=SC2086 # an empty environment is no word
  output=$(cd "$work" && env PATH="$work/bin:$PATH" TMPDIR="$work/tmp" $environment \
    sh "$src/bench/$script" "$@" 2>&1) || status=$?
  [ ! -e "$work/cmake.calls" ] || fail "$script $*: ran cmake: $(cat "$work/cmake.calls")"
  [ -z "$(ls -A "$work/tmp")" ] || fail "$script $*: left $(ls -A "$work/tmp")"
}

for script in supervision.sh hang_requests.sh random_kills.sh real_guest.sh hypervisors.sh \
  many_slots.sh; do
  for option in --help -h; do
    bench "" "$script" "$option"
    [ "$status" -eq 0 ] || fail "$script $option: status $status"
    [ "$(echo "$output" | head -n 1 | cut -d ' ' -f 1-3)" = "Usage: sh bench/$script" ] ||
      fail "$script $option: no usage first: $output"
  done
done

# environment|script and arguments|the one line expected
while IFS='|' read -r environment command line; do
  # shellcheck disable=SC2086 # the arguments are words
  bench "$environment" $command
  [ "$status" -eq 2 ] || fail "$command: status $status, not 2"
  [ "$output" = "$line" ] || fail "$command: said: $output; expected: $line"
done <<'CASES'
|supervision.sh --window|supervision.sh: WINDOW must be a whole number of seconds, 1 or more: --window; see sh bench/supervision.sh --help
|supervision.sh 0|supervision.sh: WINDOW must be a whole number of seconds, 1 or more: 0; see sh bench/supervision.sh --help
|supervision.sh 1.5|supervision.sh: WINDOW must be a whole number of seconds, 1 or more: 1.5; see sh bench/supervision.sh --help
|supervision.sh 60 120|supervision.sh: at most one argument (WINDOW), got: 60 120; see sh bench/supervision.sh --help
SIZES=1,10|supervision.sh 60|supervision.sh: SIZES must be whole numbers of MB: 1,10; see sh bench/supervision.sh --help
|hang_requests.sh quit|hang_requests.sh: no arguments expected, got: quit; see sh bench/hang_requests.sh --help
|random_kills.sh many|random_kills.sh: KILLS must be a whole number, 1 or more: many; see sh bench/random_kills.sh --help
|random_kills.sh 0|random_kills.sh: KILLS must be a whole number, 1 or more: 0; see sh bench/random_kills.sh --help
SUSPENDS=0|supervision.sh 60|supervision.sh: SUSPENDS must be a whole number, 1 or more: 0; see sh bench/supervision.sh --help
STAGES=hang|hang_requests.sh|hang_requests.sh: STAGES must name stages of version, create, startvm, poll, pause, snapshot: hang; see sh bench/hang_requests.sh --help
|real_guest.sh 0|real_guest.sh: SUSPENDS must be a whole number, 1 or more: 0; see sh bench/real_guest.sh --help
|real_guest.sh x|real_guest.sh: SUSPENDS must be a whole number, 1 or more: x; see sh bench/real_guest.sh --help
|real_guest.sh --bogus|real_guest.sh: SUSPENDS must be a whole number, 1 or more: --bogus; see sh bench/real_guest.sh --help
|real_guest.sh 5 5|real_guest.sh: at most one argument (SUSPENDS), got: 5 5; see sh bench/real_guest.sh --help
|random_kills.sh --hypervisor vbox|random_kills.sh: --hypervisor takes qemu, got: vbox; see sh bench/random_kills.sh --help
|random_kills.sh --hypervisor|random_kills.sh: --hypervisor takes qemu, got: nothing; see sh bench/random_kills.sh --help
|random_kills.sh --hypervisor qemu 0|random_kills.sh: KILLS must be a whole number, 1 or more: 0; see sh bench/random_kills.sh --help
|random_kills.sh --as-account 1|random_kills.sh: --as-account goes with --hypervisor qemu; see sh bench/random_kills.sh --help
|random_kills.sh --hypervisor qemu --as-account 0|random_kills.sh: KILLS must be a whole number, 1 or more: 0; see sh bench/random_kills.sh --help
|hypervisors.sh 0|hypervisors.sh: SUSPENDS must be a whole number, 1 or more: 0; see sh bench/hypervisors.sh --help
|hypervisors.sh 5 x|hypervisors.sh: WINDOW must be a whole number of seconds, 1 or more: x; see sh bench/hypervisors.sh --help
CHECKPOINTS=none|hypervisors.sh|hypervisors.sh: CHECKPOINTS must be a whole number, 1 or more: none; see sh bench/hypervisors.sh --help
|hypervisors.sh 1 2 3|hypervisors.sh: at most two arguments (SUSPENDS WINDOW), got: 1 2 3; see sh bench/hypervisors.sh --help
|many_slots.sh|many_slots.sh: one or two arguments (N IMAGE_MB), got: none; see sh bench/many_slots.sh --help
|many_slots.sh 4 8 9|many_slots.sh: one or two arguments (N IMAGE_MB), got: 4 8 9; see sh bench/many_slots.sh --help
|many_slots.sh 1|many_slots.sh: N must be a whole number, 2 or more: 1; see sh bench/many_slots.sh --help
|many_slots.sh 4 big|many_slots.sh: IMAGE_MB must be a whole number of megabytes: big; see sh bench/many_slots.sh --help
WINDOW=0|many_slots.sh 2|many_slots.sh: WINDOW must be a whole number of seconds, 1 or more: 0; see sh bench/many_slots.sh --help
CASES

# A run interrupted by each signal: a stand-in VM (detached, its
# VBOX_USER_HOME in the work folder) and a helper (with the work folder as
# TMPDIR) are ended, and the work folder is gone. INT is set back to its
# default, as at a terminal, since a background job would ignore it.
for signal in INT TERM; do
  : > "$work/started"
  env --default-signal=INT TMPDIR="$work/tmp" sh -c '
    . "$1/bench/common.sh"
    bench_start
    setsid env VBOX_USER_HOME="$bench_work/vbox_home" sleep 300 &
    vm=$!
    sleep 300 &
    echo "$bench_work $vm $!" > "$2"
    wait' interrupted "$src" "$work/started" &
  run=$!
  tries=0
  until [ -s "$work/started" ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 300 ] || fail "$signal: the run did not start"
    sleep 0.1
  done
  read -r folder vm helper < "$work/started"
  left="$vm $helper"
  [ -d "$folder" ] || fail "$signal: no work folder"
  kill -"$signal" "$run"
  tries=0
  while [ -n "$(ps -o pid= -p "$run")" ] && ! ps -o stat= -p "$run" | grep -q Z; do
    tries=$((tries + 1))
    [ "$tries" -lt 300 ] || { kill -KILL "$run"; fail "$signal: the run did not end"; }
    sleep 0.1
  done
  status=0
  wait "$run" || status=$?
  case "$signal" in INT) expected=130 ;; TERM) expected=143 ;; esac
  [ "$status" -eq "$expected" ] || fail "$signal: status $status, not $expected"
  for pid in $vm $helper; do
    tries=0
    while kill -0 "$pid" 2>/dev/null; do
      tries=$((tries + 1))
      [ "$tries" -lt 100 ] || fail "$signal: process $pid outlived the run"
      sleep 0.1
    done
  done
  [ ! -e "$folder" ] || fail "$signal: $folder is left"
  left=""
done
echo "bench scripts test: passed"
