#!/bin/sh
# Usage: results_example_test.sh SOURCE_DIR CLIENT_SIM QUARVEL STAND_IN_BIN
# The worked example of docs/guest.md ("Returning results"), run as the
# docs say: its job script built with the guest kit into a folder that does
# not exist yet, its vbox_job.xml, both copied into a slot by client-sim,
# one boot under the stand-in's QEMU. The job finishes with status 0, and its
# output file, its trickle message and its progress are where the docs say.
set -eu
src=$(cd "$1" && pwd)
client_sim=$2
quarvel=$3
stand_in=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-results-test-XXXXXX")
sim=""
# Ends the client stand-in's session (the wrapper with it) and the
# stand-in's VM processes of this run, whose sessions are their own.
cleanup() {
  [ -z "$sim" ] || kill -KILL -- "-$sim" 2>/dev/null || true
  if [ -f "$work/vbox/vm_processes.txt" ]; then
    while read -r pid; do
      if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "VBOX_USER_HOME=$work/vbox"; then
        kill -KILL "$pid" 2>/dev/null || true
      fi
    done <"$work/vbox/vm_processes.txt"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
fail() {
  echo "results example test: $*" >&2
  tail -n 40 "$work/client.log" "$work/slot/stderr.txt" >&2 2>/dev/null || true
  exit 1
}
example=$src/docs/examples/prime-count

sh "$src/scripts/make-guest.sh" "$example/prime-count.sh" "$work/guest/vm_image.vdi" >"$work/kit.log" ||
  fail "the kit failed: $(cat "$work/kit.log")"
tail -n 1 "$work/kit.log" | grep -q "needs a memory_size_mb of at least 96" ||
  fail "the kit's last line names no least memory: $(tail -n 1 "$work/kit.log")"
touch -d @0 "$work/guest/vm_image.vdi"

# The host's processor may offer no VT-x (a CI machine that is itself a
# virtual machine): the 64-bit guest type is then refused before the
# stand-in, which needs none, is asked; client-sim reports one.
mkdir "$work/vbox"
VBOX_USER_HOME=$work/vbox PATH=$stand_in:$PATH setsid timeout 600 "$client_sim" \
  --slot "$work/slot" --features "fpu vmx sse2" \
  --copy "$example/vbox_job.xml" --copy "$work/guest/vm_image.vdi" -- "$quarvel" \
  >"$work/client.log" 2>&1 &
sim=$!
status=0
wait "$sim" || status=$?
sim=""
[ "$status" -eq 0 ] || fail "client-sim ended with status $status"
grep -q "summary: finished" "$work/client.log" || fail "the job did not finish"

want="primes below 20000: 2262"
[ "$(cat "$work/slot/shared/result.txt" 2>/dev/null)" = "$want" ] ||
  fail "shared/result.txt holds '$(cat "$work/slot/shared/result.txt" 2>/dev/null)', not '$want'"
trickle=$(cat "$work/slot/client_inbox/trickle_up_1.xml" 2>/dev/null || true)
[ "$trickle" = "<variety>trickle_primes</variety>
<primes><below>20000</below><count>2262</count></primes>" ] || fail "the trickle message: $trickle"
[ "$(tail -n 1 "$work/slot/shared/progress")" = 1 ] ||
  fail "the last progress line: $(tail -n 1 "$work/slot/shared/progress")"
echo "results example test: passed"
