#!/bin/sh
# Usage: helpers_test.sh HELPERS_SH
# Runs the guest's job-script helpers on the host, with a folder for the
# share and a file for the floppy drive: progress lines, atomic files,
# trickle messages one at a time, the share lock (waited for, taken over
# from a holder that is gone), and the floppy channel's handshake.
set -eu
helpers=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-helpers-test-XXXXXX")
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "helpers test: $*" >&2; exit 1; }

export QUARVEL_SHARE="$work/share" QUARVEL_FLOPPY="$work/floppy.img"
export QUARVEL_SHARE_LOCK="$work/share.lock"
mkdir "$QUARVEL_SHARE"
# shellcheck disable=SC1090
. "$helpers"

# wait_for TEST...: true once TEST holds, within 60 s.
wait_for() {
  n=0
  until "$@"; do
    n=$((n + 1))
    [ $n -lt 600 ] || return 1
    sleep 0.1
  done
}
# in_background SCRIPT: runs SCRIPT with the helpers in a shell of its own.
in_background() {
  sh -c ". '$helpers'; $1" >"$work/bg.out" 2>&1 &
  pids="$pids $!"
  bg=$!
}
running() { kill -0 "$1" 2>/dev/null; }
gone() { ! kill -0 "$1" 2>/dev/null; }

# Progress: one line a call, appended.
progress 0.25
progress 0.5
[ "$(cat "$QUARVEL_SHARE/progress")" = "0.25
0.5" ] || fail "progress file: $(cat "$QUARVEL_SHARE/progress")"

# share_put: the whole text under its name, no temporary file left, the
# lock let go.
printf 'a\nb' | share_put result
[ "$(cat "$QUARVEL_SHARE/result")" = "a
b" ] || fail "share_put wrote: $(cat "$QUARVEL_SHARE/result")"
[ "$(ls -A "$QUARVEL_SHARE" | tr '\n' ' ')" = "progress result " ] ||
  fail "share_put left: $(ls -A "$QUARVEL_SHARE")"
[ ! -L "$QUARVEL_SHARE_LOCK" ] || fail "share_put kept the lock"

# trickle: a second message of one name waits until the first is taken.
trickle msg first
in_background "trickle msg second"
sleep 1
[ "$(cat "$QUARVEL_SHARE/msg")" = first ] || fail "the second trickle overwrote the first"
running "$bg" || fail "the second trickle did not wait"
rm "$QUARVEL_SHARE/msg"
wait_for gone "$bg" || fail "the second trickle never ended"
[ "$(cat "$QUARVEL_SHARE/msg")" = second ] || fail "second trickle: $(cat "$QUARVEL_SHARE/msg")"

# The share lock: a writer waits while a live process holds it and goes on
# once it is let go (with a limit, it gives up); a lock whose holder is gone
# is taken over.
sleep 600 &
holder=$!
pids="$pids $holder"
ln -s "$holder" "$QUARVEL_SHARE_LOCK"
in_background "progress 0.75"
sleep 1
running "$bg" || fail "progress did not wait for the lock"
[ "$(tail -n 1 "$QUARVEL_SHARE/progress")" = 0.5 ] || fail "progress wrote under another's lock"
share_lock 5 && fail "share_lock 5 took a live holder's lock"
[ "$(readlink "$QUARVEL_SHARE_LOCK")" = "$holder" ] || fail "share_lock 5 changed the lock"
rm "$QUARVEL_SHARE_LOCK"
wait_for gone "$bg" || fail "progress never got the lock"
[ "$(tail -n 1 "$QUARVEL_SHARE/progress")" = 0.75 ] || fail "progress after the lock"
kill "$holder"
wait "$holder" 2>/dev/null || true
ln -s "$holder" "$QUARVEL_SHARE_LOCK"
progress 1
[ "$(tail -n 1 "$QUARVEL_SHARE/progress")" = 1 ] || fail "the lock of a process that is gone was kept"
[ ! -L "$QUARVEL_SHARE_LOCK" ] || fail "progress kept the lock it took over"

# The floppy channel: read_floppy waits for the host's flag, prints the
# text, and writes the flag back as 0; the guest's own area is untouched.
head -c 28672 /dev/zero >"$QUARVEL_FLOPPY"
printf 'guest area' | dd of="$QUARVEL_FLOPPY" bs=1 seek=14335 conv=notrunc 2>/dev/null
in_background "read_floppy >'$work/floppy.out'"
sleep 1.5
running "$bg" || fail "read_floppy did not wait for the flag"
printf 'TALVE_USERNAME=alice\nTALVE_USERID=17' | dd of="$QUARVEL_FLOPPY" conv=notrunc 2>/dev/null
printf '\001' | dd of="$QUARVEL_FLOPPY" bs=1 seek=28670 conv=notrunc 2>/dev/null
wait_for gone "$bg" || fail "read_floppy did not see the flag"
[ "$(cat "$work/floppy.out")" = "TALVE_USERNAME=alice
TALVE_USERID=17" ] || fail "read_floppy printed: $(cat "$work/floppy.out")"
[ "$(floppy_byte 28670)" = 0 ] || fail "read_floppy did not lower the flag"
[ "$(dd if="$QUARVEL_FLOPPY" bs=1 skip=14335 count=10 2>/dev/null)" = "guest area" ] ||
  fail "read_floppy wrote into the guest's area"
[ "$(wc -c <"$QUARVEL_FLOPPY")" = 28672 ] || fail "read_floppy changed the image's size"

# wait_network: a guest that gets no address (the job's network off) says so
# in the job's log, where the script's failure alone would not tell why.
out=$(sh -c ". '$helpers'; ip() { return 0; }; guest_log() { echo \"\$*\"; }; wait_network 1") && status=0 || status=$?
[ "$status" = 1 ] || fail "wait_network without an address returned $status"
[ "$out" = "quarvel-guest: wait_network: no network address after 1 s (the job's enable_network off, or the network suspended)" ] ||
  fail "wait_network without an address logged: $out"

echo "helpers test: passed"
