#!/bin/sh
# Builds the fuzz targets with clang and runs each for SECONDS (default 60),
# as many at once as there are cores, on a scratch copy of its seed corpus.
# A crash stops with a non-zero status and leaves the crashing input in
# fuzz/crashes/. The targets' own log lines are silenced (-close_fd_mask=2);
# the fuzzer still reports to stderr.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-fuzz-XXXXXX")
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
mkdir -p fuzz/crashes

# fuzz_one TARGET: SECONDS of fuzzing on a copy of its corpus; its status
# is the fuzzer's (non-zero on a crash).
fuzz_one() {
  mkdir -p "$work/$1"
  cp fuzz/corpus/$1/* "$work/$1/"
  build/fuzz/fuzz/fuzz_$1 -max_total_time="$seconds" -rss_limit_mb=2048 -close_fd_mask=2 \
    -artifact_prefix="$(pwd)/fuzz/crashes/$1-" -print_final_stats=1 "$work/$1" \
    2>"$work/$1.log"
}

# As many targets at once as there are cores, each for its own SECONDS.
at_once=$(nproc 2>/dev/null || echo 2)
set -- xml_scanner job_file init_data vm_settings qemu_texts
while [ "$#" -gt 0 ]; do
  batch=""
  while [ "$#" -gt 0 ] && [ "$(echo $batch | wc -w)" -lt "$at_once" ]; do
    echo "fuzzing $1 for $seconds s"
    fuzz_one "$1" &
    batch="$batch $1:$!"
    shift
  done
  failed=""
  for entry in $batch; do
    wait "${entry#*:}" || failed="$failed ${entry%%:*}"
  done
  for entry in $batch; do
    grep -E '^stat::number_of_executed_units' "$work/${entry%%:*}.log" | sed "s/^/${entry%%:*}: /" || true
  done
  for target in $failed; do
    echo "fuzz_$target found a fault:" >&2
    tail -40 "$work/$target.log" >&2
  done
  [ -z "$failed" ] || exit 1
done
