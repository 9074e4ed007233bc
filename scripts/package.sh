#!/bin/sh
# Usage: sh scripts/package.sh [--demo]
#
# Builds the `static` preset and makes, in build/static/:
#   quarvel-VERSION-Linux-ARCH.tar.gz and .deb: the static quarvel, its man
#     page, README.md with docs/ beside it and the changelog (in the .deb
#     also changelog.Debian.gz); the .deb depends on no package (it
#     recommends slirp4netns and iproute2, for QEMU jobs' network);
#   quarvel-tools-VERSION-Linux-ARCH.tar.gz and .deb: client-sim, the
#     VirtualBox stand-in under libexec/, their man page, the demo and an
#     example job (dynamically linked; the .deb depends on its libraries
#     and on quarvel);
#   quarvel_VERSION_PLATFORM: the file to ship to volunteers, the packaged
#     (stripped, static) quarvel under the client's platform name for this
#     machine's architecture (uname -m);
#   SHA256SUMS: the checksums of those five files.
# Then checks each of them. With --demo, also runs the demo on the two
# archives unpacked together (about a minute).
set -eu
cd "$(dirname "$0")/.."
fail() { echo "package: $*" >&2; exit 1; }
demo=false
case "${1:-}" in
  "") ;;
  --demo) demo=true ;;
  --help | -h) sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p;}}' "$0"; exit 0 ;;
  *) echo "package: unknown argument $1; see sh scripts/package.sh --help" >&2; exit 2 ;;
esac

# The client's platform name for this architecture.
arch=$(uname -m)
case "$arch" in
  x86_64) platform=x86_64-pc-linux-gnu ;;
  i386 | i486 | i586 | i686) platform=i686-pc-linux-gnu ;;
  aarch64) platform=aarch64-unknown-linux-gnu ;;
  armv6l | armv7l) platform=arm-unknown-linux-gnueabihf ;;
  *) fail "no client platform name is known for the architecture $arch" ;;
esac

out=build/static
version=$(sed -n 's/^project(quarvel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
main=quarvel-$version-Linux-$arch
tools=quarvel-tools-$version-Linux-$arch
ship=quarvel_${version}_$platform
cmake --preset static >/dev/null
cmake --build --preset static -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
rm -f "$out/$main.tar.gz" "$out/$main.deb" "$out/$tools.tar.gz" "$out/$tools.deb" \
  "$out/$ship" "$out/SHA256SUMS"

work=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$out" && cpack -G "TGZ;DEB") > "$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
for package in "$main.tar.gz" "$main.deb" "$tools.tar.gz" "$tools.deb"; do
  [ -s "$out/$package" ] || fail "cpack made no $out/$package"
done

# What the packages hold: quarvel exactly these files (the docs as in
# docs/), quarvel-tools at least these, and the two together everything
# `cmake --install` installs (an install rule without the component of a
# package would leave its files out of both).
docs=$(cd docs && find . -type f | sed 's|^\./|share/doc/quarvel/docs/|')
main_files="bin/quarvel share/man/man1/quarvel.1.gz share/doc/quarvel/README.md
share/doc/quarvel/changelog $docs"
tools_files="bin/client-sim libexec/quarvel/stand-in/VBoxManage share/man/man1/client-sim.1.gz
share/quarvel/demo.sh share/quarvel/example/vbox_job.xml share/quarvel/example/vm_image.vdi"
# same_files NAME EXPECTED ACTUAL_LIST_FILE [at-least]
same_files() {
  echo "$2" | tr ' ' '\n' | sed '/^$/d' | sort > "$work/expected"
  sort "$3" > "$work/actual"
  if [ "${4:-}" = at-least ]; then
    missing=$(comm -23 "$work/expected" "$work/actual" | tr '\n' ' ')
    [ -z "$missing" ] || fail "$1 lacks: $missing"
  else
    cmp -s "$work/expected" "$work/actual" ||
      fail "$1 does not hold the files it should:$(diff "$work/expected" "$work/actual" | grep '^[<>]' | tr '\n' ' ')"
  fi
}
mkdir "$work/tar" "$work/main.deb" "$work/tools.deb"
tar -xzf "$out/$main.tar.gz" -C "$work/tar"
(cd "$work/tar/$main" && find . -type f | sed 's|^\./||') > "$work/main.tar.list"
tar -xzf "$out/$tools.tar.gz" -C "$work/tar"
(cd "$work/tar/$main" && find . -type f | sed 's|^\./||') > "$work/both.tar.list"
grep -vxF -f "$work/main.tar.list" "$work/both.tar.list" > "$work/tools.tar.list" || true
same_files "$main.tar.gz" "$main_files" "$work/main.tar.list"
same_files "$tools.tar.gz (unpacked into the same folder)" "$tools_files" "$work/tools.tar.list" \
  at-least
cmake --install "$out" --prefix "$work/all" >/dev/null
(cd "$work/all" && find . -type f | sed 's|^\./||') > "$work/all.list"
sort "$work/both.tar.list" > "$work/both.sorted"
unpackaged=$(sort "$work/all.list" | comm -13 "$work/both.sorted" - | tr '\n' ' ')
[ -z "$unpackaged" ] || fail "installed, but in neither archive: $unpackaged(give each install()" \
  "rule COMPONENT quarvel or tools, as in packaging/packaging.cmake)"
dpkg-deb -x "$out/$main.deb" "$work/main.deb"
dpkg-deb -x "$out/$tools.deb" "$work/tools.deb"
for deb in main tools; do
  (cd "$work/$deb.deb/usr" && find . -type f | sed 's|^\./||') > "$work/$deb.deb.list"
done
same_files "$main.deb" "$main_files share/doc/quarvel/changelog.Debian.gz" "$work/main.deb.list"
same_files "$tools.deb" "$tools_files share/doc/quarvel-tools/changelog.Debian.gz" \
  "$work/tools.deb.list" at-least
grep -vx 'share/doc/quarvel-tools/changelog.Debian.gz' "$work/tools.deb.list" > "$work/tools.deb.rest"
same_files "$tools.deb (as $tools.tar.gz)" "$(cat "$work/tools.tar.list")" "$work/tools.deb.rest"

# The control fields: no dependency for quarvel; the maintainer configured.
depends=$(dpkg-deb -f "$out/$main.deb" Depends Pre-Depends)
[ -z "$depends" ] || fail "$main.deb depends on: $depends"
echo "package: $main.deb Depends: (none)"
recommends=$(dpkg-deb -f "$out/$main.deb" Recommends)
case "$recommends" in
  *slirp4netns*) echo "package: $main.deb Recommends: $recommends" ;;
  *) fail "$main.deb does not recommend slirp4netns (the network of QEMU jobs): $recommends" ;;
esac
dpkg-deb -f "$out/$tools.deb" Depends | grep -q "^quarvel (= $version)" ||
  fail "$tools.deb does not depend on quarvel $version"
maintainer=$(sed -n 's/^QUARVEL_MAINTAINER:STRING=//p' "$out/CMakeCache.txt")
for deb in "$main.deb" "$tools.deb"; do
  [ "$(dpkg-deb -f "$out/$deb" Maintainer)" = "$maintainer" ] ||
    fail "$deb: Maintainer is not \"$maintainer\""
done
case "$maintainer" in
  *@quarvel.example.org*) echo "package: the maintainer is the default, $maintainer;" \
    "set yours with cmake --preset static -DQUARVEL_MAINTAINER=\"Name <address>\"" ;;
esac

# Compressed as by gzip -9n (no name or time stamp inside): the same bytes
# again from the content.
for page in main.deb/usr/share/man/man1/quarvel.1.gz tools.deb/usr/share/man/man1/client-sim.1.gz \
    main.deb/usr/share/doc/quarvel/changelog.Debian.gz \
    "tar/$main/share/man/man1/quarvel.1.gz"; do
  gzip -dc "$work/$page" | gzip -9n | cmp -s - "$work/$page" || fail "$page is not gzip -9n"
done
zcat "$work/main.deb/usr/share/man/man1/quarvel.1.gz" | grep -q "^\.TH .*\"quarvel $version\"" ||
  fail "the man page does not name the version"
gzip -dc "$work/main.deb/usr/share/doc/quarvel/changelog.Debian.gz" > "$work/changelog.Debian"
[ "$(dpkg-parsechangelog -l "$work/changelog.Debian" -S Version)" = "$version" ] ||
  fail "changelog.Debian.gz does not read as a Debian changelog of $version"
grep -q "^quarvel ($version) " "$work/tar/$main/share/doc/quarvel/changelog" ||
  fail "the changelog has no entry for $version"

# The wrapper: static, stripped, the same in both packages, and it runs.
packaged=$work/tar/$main/bin/quarvel
if ldd "$packaged" >/dev/null 2>&1; then fail "bin/quarvel is not static"; fi
readelf -S "$packaged" | grep -q '\.symtab' && fail "bin/quarvel is not stripped"
cmp -s "$packaged" "$work/main.deb/usr/bin/quarvel" || fail "the two packages' quarvel differ"
[ "$(cd "$work" && "$packaged" --version)" = "quarvel $version" ] ||
  fail "the packaged quarvel does not run"

# The file to ship, and the checksums.
cp "$packaged" "$out/$ship"
(cd "$out" && sha256sum "$main.tar.gz" "$main.deb" "$tools.tar.gz" "$tools.deb" "$ship" \
  > SHA256SUMS && sha256sum -c --quiet SHA256SUMS) || fail "SHA256SUMS does not check"

if $demo; then
  # Its slot is made in the work folder, and goes with it.
  TMPDIR=$work sh "$work/tar/$main/share/quarvel/demo.sh" ||
    fail "the demo on the packaged files failed"
fi
echo "package: in $out: $main.tar.gz $main.deb $tools.tar.gz $tools.deb SHA256SUMS"
echo "package: to ship to volunteers: $out/$ship"
