#!/bin/sh
# Usage: sh bench/many_slots.sh N [IMAGE_MB]   (about 3 minutes with N=4, 5 with a 2 GB image)
# WINDOW=S sets the seconds of each CPU measurement (default 60).
#
# Many slots of one project: N jobs of one disk image at once through
# quarvel driving QEMU itself (--hypervisor qemu, <allow_emulation/>, TCG),
# all naming one project folder, each slot with its own copy of the image,
# as the client gives them. The image is the guest kit's (the real-guest
# rows' image, a 256 MB guest counting in its shared folder), padded with
# random data to IMAGE_MB megabytes (default: as the kit makes it, about
# 11 MB), so that the conversion to the qcow2 base has that much to copy.
# Builds the ci preset's quarvel and client-sim and the guest image (needs
# QEMU and the kit's tools: scripts/install-deps.sh as root).
#
# Slot 1 starts alone: it converts the image into the project's shared
# base; its supervision over WINDOW seconds is the one-slot figure. Then
# slots 2 to N start together on that base, and all N are measured over
# WINDOW seconds at once. It prints, per slot and as ratios to slot 1
# alone:
#   - the wrapper's own start-up part (from its start to its fork of QEMU):
#     slot 1's is almost all the first conversion; the later slots' (with
#     the base made, target <= 0.3 s whatever the image's size);
#   - the disk the hypervisor's files add beyond the client's copies of
#     the image (every slot's qemu/ folder and the project's shared bases;
#     target: the overlay only for each slot after the first);
#   - the wrapper's CPU seconds per supervised minute (all its threads; no
#     client requests meanwhile; target: N slots at most 1.1 x N times one
#     slot alone) and its resident memory (VmRSS).
# Interrupted, it ends its jobs and guests and removes its temporary folder.
set -eu
. "$(dirname "$0")/common.sh"
bench_help "$@"
[ "$#" -ge 1 ] && [ "$#" -le 2 ] || bench_refuse "one or two arguments (N IMAGE_MB), got: ${*:-none}"
slots=$1
image_mb=${2:-0}
bench_is_count "$slots" 2 || bench_refuse "N must be a whole number, 2 or more: $slots"
bench_is_count "$image_mb" 0 || bench_refuse "IMAGE_MB must be a whole number of megabytes: $image_mb"
window=${WINDOW:-60}
bench_is_count "$window" 1 || bench_refuse "WINDOW must be a whole number of seconds, 1 or more: $window"
cd "$(dirname "$0")/.."
bench_build quarvel client-sim
bench_guest_image
bench_start
work=$bench_work
project=$work/project
mkdir -p "$project"

fail() {
  echo "many_slots.sh: $*" >&2
  for d in "$work"/slot_*; do
    [ -d "$d" ] && tail -n 15 "$d/stderr.txt" >&2 2>/dev/null || true
  done
  exit 1
}

# The image: the kit's, with random data after it up to IMAGE_MB (the
# guest's partitions end before it, so the guest runs as it is).
image=$work/image.vdi
if [ "$image_mb" -gt 0 ]; then
  qemu-img convert -O raw "$bench_image" "$work/image.raw"
  # The image's own data is what its VDI holds (its raw form is mostly
  # unallocated zeros): random data for the rest.
  have=$(stat -c %s "$bench_image")
  want=$((image_mb * 1024 * 1024))
  if [ "$want" -gt "$have" ]; then
    head -c "$((want - have))" /dev/urandom >>"$work/image.raw"
  fi
  qemu-img convert -O vdi "$work/image.raw" "$image"
  rm -f "$work/image.raw"
else
  cp "$bench_image" "$image"
fi
image_kib=$(du -sk "$image" | cut -f 1)

# start N: the job of slot N, under its own client-sim, in a session of its own.
start() {
  d=$work/slot_$1
  mkdir -p "$d/shared"
  cp "$image" "$d/vm_image.vdi"
  echo counter >"$d/shared/scenario"
  printf '<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n%s\n</vbox_job>\n' \
    "<allow_emulation/>
<job_duration>86400</job_duration>
<minimum_checkpoint_interval>86400</minimum_checkpoint_interval>
<enable_shared_directory/>" >"$d/vbox_job.xml"
  (cd "$d" && exec setsid "$build/sim/client/client-sim" --slot "$d" --project-dir "$project" \
    --slot-number "$1" --result-name "many_slots_$1" -- "$build/driver/quarvel" --hypervisor qemu >"$d.client.log" 2>&1) &
  echo $! >"$d.sim"
  bench_pids="${bench_pids:-} $!"
}
sim_of() { cat "$work/slot_$1.sim"; }
# Seconds since boot: now, and when a process started (to the scheduler's
# tick). Both are on the clock the wall clock's steps do not move.
uptime_now() { cut -d ' ' -f 1 /proc/uptime; }
started_since_boot() {
  awk -v tick="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); split($0, f, " "); printf "%.3f\n", f[20] / tick }' \
    "/proc/$1/stat"
}
wrapper_of() { pgrep -P "$(sim_of "$1")" -x quarvel || true; }
# The QEMU that runs a wrapper's VM (it names the VM), not the short
# qemu-system calls that probe the host before it.
vm_qemu_of() { pgrep -P "$1" -f -- 'qemu-system[^ ]* .*-name ' | head -n 1 || true; }

# running N: slot N's wrapper has forked QEMU and its guest counts; its
# start and QEMU's start go to slot_N.startup.
running() {
  # Globals: bench_wait_for's conditions are evaluated in its own scope.
  d=$work/slot_$1
  slot_n=$1
  bench_wait_for '[ -n "$(wrapper_of "$slot_n")" ]' 60 || fail "slot $1: no wrapper started"
  w=$(wrapper_of "$1")
  echo "$w" >"$d.wrapper"
  started=$(started_since_boot "$w")
  bench_wait_for '[ -n "$(vm_qemu_of "$w")" ]' 1200 || fail "slot $1: no QEMU"
  q=$(vm_qemu_of "$w")
  [ -n "$q" ] || fail "slot $1: its QEMU ended at once"
  forked=$(started_since_boot "$q")
  echo "$started $forked" >"$d.startup"
  bench_wait_for '[ -s "$d/shared/counter" ]' 300 || fail "slot $1: the guest does not count"
}

# sleep_for SECONDS: a sleep that INT and TERM cut short (the shell runs its
# traps only once a foreground command ends).
sleep_for() {
  sleep "$1" &
  wait $! || true
}

# measure FIRST LAST: CPU seconds of slots FIRST to LAST over the window,
# each slot's "own0 own1 t0 t1 rss_kib" in slot_N.cpu.
measure() {
  sleep_for 3 # the start-ups' own work is over
  n=$1
  while [ "$n" -le "$2" ]; do
    echo "$(bench_cpu_seconds "$(cat "$work/slot_$n.wrapper")") $(uptime_now)" >"$work/slot_$n.cpu0"
    n=$((n + 1))
  done
  sleep_for "$window"
  n=$1
  while [ "$n" -le "$2" ]; do
    w=$(cat "$work/slot_$n.wrapper")
    own1=$(bench_cpu_seconds "$w")
    [ -n "$own1" ] || fail "slot $n: the wrapper ended during the window"
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$w/status")
    echo "$(cat "$work/slot_$n.cpu0") $own1 $(uptime_now) $rss" >"$work/slot_$n.cpu"
    n=$((n + 1))
  done
}

# The hypervisor's files beyond the client's copies of the image, in KiB:
# the slots' qemu/ folders and the shared bases, each file once however
# many slots link it.
added_kib() {
  du -skc "$project" "$@" 2>/dev/null | tail -n 1 | cut -f 1
}
qemu_folders() {
  n=1
  while [ "$n" -le "$1" ]; do
    echo "$work/slot_$n/qemu"
    n=$((n + 1))
  done
}

echo "slot 1 alone (its first start converts the ${image_kib} KiB image) ..." >&2
start 1
running 1
# shellcheck disable=SC2046 # one folder a word
alone_kib=$(added_kib $(qemu_folders 1))
measure 1 1
cp "$work/slot_1.cpu" "$work/alone.cpu"

echo "slots 2 to $slots together, on the shared base ..." >&2
n=2
while [ "$n" -le "$slots" ]; do
  start "$n"
  n=$((n + 1))
done
n=2
while [ "$n" -le "$slots" ]; do
  running "$n"
  n=$((n + 1))
done
# shellcheck disable=SC2046
all_kib=$(added_kib $(qemu_folders "$slots"))
measure 1 "$slots"
bases=$(find "$project" -name '*.qcow2' | wc -l)

# The quit of every job: the client's SIGTERM to each wrapper.
n=1
while [ "$n" -le "$slots" ]; do
  kill -TERM "$(cat "$work/slot_$n.wrapper")" 2>/dev/null || true
  n=$((n + 1))
done
n=1
while [ "$n" -le "$slots" ]; do
  sim=$(sim_of "$n")
  bench_wait_for '! kill -0 "$sim" 2>/dev/null' 120 || kill -KILL -- "-$sim" 2>/dev/null || true
  n=$((n + 1))
done

qemu=$(qemu-system-x86_64 --version | sed -n '1s/.*version \([^ ]*\).*/\1/p')
echo "Many slots of one project: QEMU $qemu (TCG), $(nproc) cores, $slots slots of one"
echo "$((image_kib / 1024)) MB image (256 MB guests), a ${window} s window; shared bases: $bases"
echo
# Per slot: own start-up part, CPU s/minute, RSS.
n=1
while [ "$n" -le "$slots" ]; do
  read -r started forked <"$work/slot_$n.startup"
  read -r o0 t0 o1 t1 rss <"$work/slot_$n.cpu"
  awk -v n="$n" -v s="$started" -v f="$forked" -v o0="$o0" -v o1="$o1" -v t0="$t0" -v t1="$t1" \
    -v rss="$rss" 'BEGIN { printf "%d %.3f %.4f %d\n", n, f - s, (o1 - o0) / ((t1 - t0) / 60), rss }'
  n=$((n + 1))
done >"$work/table"
read -r o0 t0 o1 t1 alone_rss <"$work/alone.cpu"
alone_cpu=$(awk -v o0="$o0" -v o1="$o1" -v t0="$t0" -v t1="$t1" \
  'BEGIN { printf "%.4f", (o1 - o0) / ((t1 - t0) / 60) }')
printf '%-6s %16s %20s %12s\n' "slot" "own start-up" "CPU s/minute" "RSS"
awk '{ printf "%-6d %14.3f s %18.4f s %9.1f MB\n", $1, $2, $3, $4 / 1024 }' "$work/table"
echo
later=$(awk '$1 > 1 { print $2 }' "$work/table" | sort -n | awk '{ v[NR] = $1 } END {
  median = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  printf "median %.3f s, min %.3f s, max %.3f s", median, v[1], v[NR] }')
awk -v n="$slots" -v alone_cpu="$alone_cpu" -v alone_rss="$alone_rss" -v alone_kib="$alone_kib" \
  -v all_kib="$all_kib" -v image_kib="$image_kib" -v later="$later" '
  { cpu += $3; rss += $4; if ($1 == 1) first = $2 }
  END {
    printf "own start-up, slot 1 (converting %.0f MB):  %.3f s\n", image_kib / 1024, first
    printf "own start-up, later slots (base made):    %s (target <= 0.3 s)\n", later
    printf "disk added, slot 1 alone:                 %.1f MB\n", alone_kib / 1024
    printf "disk added, all %d slots:                  %.1f MB, %.2f x one slot\n", n, all_kib / 1024, all_kib / alone_kib
    printf "disk added by each later slot:            %.1f MB\n", (all_kib - alone_kib) / (n - 1) / 1024
    printf "supervision CPU, slot 1 alone:            %.4f s/minute\n", alone_cpu
    printf "supervision CPU, %d slots together:        %.4f s/minute, %.2f x %d times one slot (target <= 1.1)\n", n, cpu, cpu / (n * alone_cpu), n
    printf "RSS, slot 1 alone:                        %.1f MB\n", alone_rss / 1024
    printf "RSS, mean of %d slots together:            %.1f MB, %.2f x one slot\n", n, rss / n / 1024, rss / n / alone_rss
  }' "$work/table"
