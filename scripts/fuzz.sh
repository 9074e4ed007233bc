#!/bin/sh
# Builds the fuzz targets with clang and runs each for SECONDS (default 60)
# on a scratch copy of its seed corpus. A crash stops with a non-zero status
# and leaves the crashing input in fuzz/crashes/. The targets' own log lines
# are silenced (-close_fd_mask=2); the fuzzer still reports to stderr.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p fuzz/crashes
for target in xml_scanner job_file init_data vm_settings qemu_texts; do
  mkdir -p "$work/$target"
  cp fuzz/corpus/$target/* "$work/$target/"
  echo "fuzzing $target for $seconds s"
  build/fuzz/fuzz/fuzz_$target -max_total_time="$seconds" -rss_limit_mb=2048 -close_fd_mask=2 \
    -artifact_prefix="$(pwd)/fuzz/crashes/$target-" -print_final_stats=1 "$work/$target" \
    2>"$work/$target.log" || { tail -40 "$work/$target.log"; exit 1; }
  grep -E '^stat::number_of_executed_units' "$work/$target.log" || true
done
