#!/bin/sh
# Supervision benchmark: runs a job on the stand-ins for SECONDS (default
# 120) of elapsed time, with a suspension in the middle, and prints what the
# wrapper itself costs the host:
#   - its own CPU seconds (user + system, without its children) per
#     supervised minute,
#   - its peak resident memory,
#   - VBoxManage invocations per minute (from the stand-in's call log),
#   - the delay from the client's suspend to the stand-in's receipt of
#     "controlvm ... pause".
# Usage: sh bench/supervision.sh [SECONDS]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-120}
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc 2>/dev/null || echo 2)" \
  --target quarvel client-sim vbox-sim >/dev/null
build=$(pwd)/build/default
work=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
slot=$work/slot
mkdir -p "$slot"
cat > "$slot/vbox_job.xml" <<JOB
<vbox_job>
  <os_name>Linux26</os_name>
  <memory_size_mb>256</memory_size_mb>
  <job_duration>$seconds</job_duration>
  <minimum_checkpoint_interval>600</minimum_checkpoint_interval>
</vbox_job>
JOB
printf '#!quarvel-guest\nidle\n' > "$slot/vm_image.vdi"
export VBOX_USER_HOME="$work/vbox_home"
export PATH="$build/sim/bin:$PATH"
half=$((seconds / 2))
"$build/sim/client/client-sim" --slot "$slot" --at "$half:suspend" --at "$((half + 5)):resume" \
  -- "$build/driver/quarvel" > "$work/client.log" 2>&1 &
sim=$!

# Sample the wrapper's own CPU ticks and peak memory while it runs.
ticks=0
peak=0
started=""
while kill -0 "$sim" 2>/dev/null; do
  pid=$(pgrep -n -f "^$build/driver/quarvel" || true)
  if [ -n "$pid" ] && [ -r "/proc/$pid/stat" ]; then
    [ -n "$started" ] || started=$(date +%s.%N)
    sample=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo "")
    [ -n "$sample" ] && ticks=$sample
    hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    [ -n "$hwm" ] && [ "$hwm" -gt "$peak" ] && peak=$hwm
  fi
  sleep 0.2
done
wait "$sim" || true
ended=$(date +%s.%N)

hz=$(getconf CLK_TCK)
calls=$(wc -l < "$VBOX_USER_HOME/calls.log")
suspend_at=$(sed -n 's/.*command suspend (at \([0-9.]*\)).*/\1/p' "$work/client.log")
pause_at=$(awk '/ controlvm .* pause =>/ {print $1; exit}' "$VBOX_USER_HOME/calls.log")
awk -v ticks="$ticks" -v hz="$hz" -v peak="$peak" -v calls="$calls" -v started="$started" \
    -v ended="$ended" -v suspend_at="$suspend_at" -v pause_at="$pause_at" -v seconds="$seconds" '
BEGIN {
  wall = ended - started
  minutes = wall / 60
  printf "supervised: %d s of job time, %.1f s of wall time\n", seconds, wall
  printf "wrapper CPU (user+system, without children): %.3f s per supervised minute\n", ticks / hz / minutes
  printf "wrapper peak resident memory: %d KiB\n", peak
  printf "VBoxManage invocations: %.1f per minute\n", calls / minutes
  if (suspend_at != "" && pause_at != "") printf "suspend to pause: %.2f s\n", pause_at - suspend_at
}'
