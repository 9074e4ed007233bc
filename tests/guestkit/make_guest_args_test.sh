#!/bin/sh
# Usage: make_guest_args_test.sh MAKE_GUEST_SH
# Each bad command line ends make-guest.sh before it fetches or builds
# anything: the exit status and the message it names, no image, nothing
# left in its temporary folder or the cache.
set -eu
make_guest=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-make-guest-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "make-guest test: $*" >&2; exit 1; }

mkdir "$work/tmp" "$work/out" "$work/job.d"
echo 'progress 1' >"$work/job.sh"
cache=$work/cache

# status|message|arguments (one field split on spaces; @ is the work folder)
cases='
2|usage: sh scripts/make-guest.sh|
2|usage: sh scripts/make-guest.sh|@/job.sh
2|usage: sh scripts/make-guest.sh|@/job.sh @/out/a.vdi extra
2|usage: sh scripts/make-guest.sh|--cache
2|unknown option '\''--bogus'\''|--bogus @/job.sh @/out/a.vdi
1|the job script '\''@/none.sh'\'' is not a readable file|@/none.sh @/out/a.vdi
1|the job script '\''@/job.d'\'' is not a readable file|@/job.d @/out/a.vdi
1|the output '\''@/out/a.img'\'' must end in .vdi|@/job.sh @/out/a.img
1|cannot make the folder '\''@/job.sh/sub'\''|@/job.sh @/job.sh/sub/a.vdi
'
echo "$cases" | while IFS='|' read -r want message args; do
  [ -n "$want" ] || continue
  args=$(echo "$args" | sed "s|@|$work|g")
  message=$(echo "$message" | sed "s|@|$work|g")
  status=0
  # shellcheck disable=SC2086
  TMPDIR=$work/tmp QUARVEL_GUEST_CACHE=$cache sh "$make_guest" $args >"$work/stdout" 2>"$work/stderr" ||
    status=$?
  [ "$status" = "$want" ] || fail "'$args': status $status, not $want ($(cat "$work/stderr"))"
  grep -qF "$message" "$work/stderr" || fail "'$args': no '$message' in: $(cat "$work/stderr")"
  left=$(ls -A "$work/out")$(ls -A "$work/tmp")
  [ -z "$left" ] || fail "'$args' left files: $left"
  [ ! -e "$cache" ] || fail "'$args' made the cache"
done
# A missing output folder is made for the image, and removed again with
# the folders made on its way when the build fails (here for want of a
# cache, or of the kit's tools).
status=0
TMPDIR=$work/tmp sh "$make_guest" --cache "$work/job.sh/cache" "$work/job.sh" \
  "$work/out/new/sub/a.vdi" >"$work/stdout" 2>"$work/stderr" || status=$?
[ "$status" = 1 ] || fail "failed build into a new folder: status $status ($(cat "$work/stderr"))"
grep -qE "cannot make the cache folder|missing tools" "$work/stderr" ||
  fail "failed build into a new folder: $(cat "$work/stderr")"
left=$(ls -A "$work/out")$(ls -A "$work/tmp")
[ -z "$left" ] || fail "failed build into a new folder left: $left"
echo "make-guest test: passed"
