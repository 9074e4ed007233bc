#!/bin/sh
# Builds quarvel and runs it the way the client does: in a fresh slot
# directory, with the job's options. Shows what it printed and where.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc 2>/dev/null || echo 2)" --target quarvel >/dev/null
binary=$(pwd)/build/default/driver/quarvel
slot=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-slot-XXXXXX")
cd "$slot"
set +e
"$binary" --trickle 3600 --nthreads 2 "$@" 2>stderr.txt
status=$?
set -e
echo "quarvel exited with status $status. What it printed:"
cat stderr.txt
echo "Slot directory: $slot"
