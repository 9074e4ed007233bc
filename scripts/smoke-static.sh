#!/bin/sh
# Builds the fully static quarvel executable and checks that it starts in an
# empty slot directory and links no shared library.
set -eu
cd "$(dirname "$0")/.."
cmake --preset static >/dev/null
cmake --build --preset static -j "$(nproc 2>/dev/null || echo 2)" --target quarvel >/dev/null
binary=$(pwd)/build/static/driver/quarvel
if ldd "$binary" >/dev/null 2>&1; then
  echo "static smoke test: $binary is dynamically linked" >&2
  exit 1
fi
slot=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-static-XXXXXX")
trap 'rm -rf "$slot"' EXIT
# Without a client or a hypervisor it starts, then leaves for a later retry.
(cd "$slot" && env PATH=/nonexistent HOME="$slot" "$binary" --nthreads 1)
# The version is the one project() in CMakeLists.txt gives, in --version and
# in the start-up banner alike.
version=$(sed -n 's/^project(quarvel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ "$("$binary" --version)" = "quarvel $version" ]
grep -q "quarvel ($version): starting" "$slot/stderr.txt"
grep -q "^86400$" "$slot/talve_temporary_exit"
echo "static smoke test: passed"
