#!/bin/sh
# Runs every benchmark script of bench/ once with its smallest arguments,
# one after the other, on the ci tree (built when missing), so that none
# stops working unseen; the figures are printed, not judged. Fails when a
# script fails, or when a script has no entry here. Interrupted, it passes
# the signal on to the running benchmark, which ends what it started.
set -eu
cd "$(dirname "$0")/.."

# The smallest run of each script that still goes through all its steps:
# environment, then arguments.
smoke_arguments() {
  case $1 in
    supervision.sh) echo "SIZES=0 SUSPENDS=2|2" ;;
    hang_requests.sh) echo "STAGES=poll|" ;;
    random_kills.sh) echo "|1" ;;
    real_guest.sh) echo "|1" ;;
    hypervisors.sh) echo "CHECKPOINTS=1|1 1" ;;
    many_slots.sh) echo "WINDOW=2|2" ;;
    *) return 1 ;;
  esac
}

running=""
trap '[ -z "$running" ] || kill -TERM "$running" 2>/dev/null; wait; exit 130' INT
trap '[ -z "$running" ] || kill -TERM "$running" 2>/dev/null; wait; exit 143' TERM

for path in bench/*.sh; do
  script=${path#bench/}
  [ "$script" != common.sh ] || continue
  entry=$(smoke_arguments "$script") || { echo "bench-smoke: no smoke arguments for $path" >&2; exit 1; }
  environment=${entry%%|*}
  arguments=${entry#*|}
  echo "bench-smoke: $environment${environment:+ }sh $path $arguments" >&2
  start=$(date +%s)
  # shellcheck disable=SC2086 # the environment and arguments are words
  env $environment sh "$path" $arguments &
  running=$!
  status=0
  wait "$running" || status=$?
  running=""
  [ "$status" -eq 0 ] || { echo "bench-smoke: $path failed (status $status)" >&2; exit 1; }
  echo "bench-smoke: $path took $(($(date +%s) - start)) s" >&2
done
