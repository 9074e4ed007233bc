#!/bin/sh
# Builds the `static` preset and its packages with CPack: a .tar.gz and a
# .deb in build/static/, named quarvel-VERSION-Linux-ARCH. Checks that both
# hold the static quarvel, client-sim, the VirtualBox stand-in under
# libexec/ (not bin/), the man pages and docs, and that the quarvel from the
# unpacked archive runs. With --demo, also runs the demo on the unpacked
# files (about a minute).
set -eu
cd "$(dirname "$0")/.."
cmake --preset static >/dev/null
cmake --build --preset static -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
(cd build/static && cpack -G "TGZ;DEB" >/dev/null)
version=$(sed -n 's/^project(quarvel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=quarvel-$version-Linux-$(uname -m)
tarball=build/static/$name.tar.gz
deb=build/static/$name.deb
fail() { echo "package: $*" >&2; exit 1; }
[ -s "$tarball" ] || fail "no $tarball"
[ -s "$deb" ] || fail "no $deb"

work=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
tar -xzf "$tarball" -C "$work"
root=$work/$name
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./usr/|./|' > "$work/deb.list"
for file in bin/quarvel bin/client-sim libexec/quarvel/stand-in/VBoxManage \
    share/man/man1/quarvel.1 share/man/man1/client-sim.1 share/doc/quarvel/guest.md \
    share/quarvel/demo.sh; do
  [ -f "$root/$file" ] || fail "$file is not in $tarball"
  grep -qx "\./$file" "$work/deb.list" || fail "$file is not in $deb"
done
[ ! -e "$root/bin/VBoxManage" ] || fail "the stand-in is in bin/"
if ldd "$root/bin/quarvel" >/dev/null 2>&1; then fail "bin/quarvel is not static"; fi
[ "$(cd "$work" && "$root/bin/quarvel" --version)" = "quarvel $version" ] ||
  fail "the packaged quarvel does not run"
if [ "${1:-}" = "--demo" ]; then
  sh "$root/share/quarvel/demo.sh" || fail "the demo on the packaged files failed"
fi
echo "package: $tarball and $deb"
