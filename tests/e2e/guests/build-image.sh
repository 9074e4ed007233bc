#!/bin/sh
# The real-guest rows' image, built once per build tree with the guest kit:
# OUT.vdi holds tests/e2e/guests/rows.sh as its job. Rebuilt only when the
# kit or the job script is newer than the image, so that a second test run
# costs nothing. Usage: build-image.sh SOURCE_DIR OUT.vdi
set -eu
source_dir=${1:?usage: build-image.sh SOURCE_DIR OUT.vdi}
out=${2:?usage: build-image.sh SOURCE_DIR OUT.vdi}
job=$source_dir/tests/e2e/guests/rows.sh
if [ -f "$out" ] &&
  [ -z "$(find "$source_dir/scripts/make-guest.sh" "$source_dir/guestkit" "$job" \
    -newer "$out" 2>/dev/null | head -n 1)" ]; then
  echo "guest image $out is up to date"
  exit 0
fi
# Built beside the image (the kit makes the folder) and renamed into
# place: an interrupted build never leaves a half image that the next run
# would take as up to date.
partial=${out%.vdi}.partial.vdi
rm -f "$partial"
trap 'rm -f "$partial"' EXIT
trap 'exit 130' INT TERM
sh "$source_dir/scripts/make-guest.sh" "$job" "$partial"
mv "$partial" "$out"
