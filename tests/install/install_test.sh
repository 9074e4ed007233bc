#!/bin/sh
# Usage: install_test.sh BUILD_DIR VERSION
# Installs BUILD_DIR into a temporary prefix, runs the installed quarvel
# and client-sim with --version in an empty folder (which must stay empty),
# and checks that the VirtualBox stand-in is kept off bin/, that the man
# pages (compressed), the docs, the changelog and the example job are there,
# and that every relative link of the installed README and docs leads to an
# installed file.
set -eu
build=$1
version=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
mkdir "$work/empty"
cd "$work/empty"
[ "$("$prefix/bin/quarvel" --version)" = "quarvel $version" ] || fail "quarvel --version"
[ "$("$prefix/bin/client-sim" --version)" = "client-sim (quarvel $version)" ] ||
  fail "client-sim --version"
"$prefix/bin/quarvel" --help | grep -q '^Usage: quarvel ' || fail "quarvel --help"
[ -z "$(ls -A .)" ] || fail "--version or --help left files: $(ls -A .)"

[ -x "$prefix/libexec/quarvel/stand-in/VBoxManage" ] || fail "no stand-in under libexec"
[ ! -e "$prefix/bin/VBoxManage" ] || fail "the stand-in is on bin/"
"$prefix/libexec/quarvel/stand-in/VBoxManage" -q --version >/dev/null ||
  fail "the installed stand-in does not answer"
[ -x "$prefix/share/quarvel/demo.sh" ] || fail "no demo"
[ -x "$prefix/share/quarvel/make-guest.sh" ] || fail "no guest kit"
[ -s "$prefix/share/quarvel/guestkit/init" ] || fail "no guestkit/ beside make-guest.sh"
# The installed kit finds its files: a bad argument is its first refusal.
status=0
sh "$prefix/share/quarvel/make-guest.sh" "$work/none.sh" "$work/a.vdi" 2>"$work/kit.err" || status=$?
[ $status = 1 ] && grep -q "is not a readable file" "$work/kit.err" ||
  fail "the installed make-guest.sh: status $status, $(cat "$work/kit.err")"
for page in quarvel client-sim; do
  gzip -dc "$prefix/share/man/man1/$page.1.gz" | grep -q "^\.TH .*\"quarvel $version\"" ||
    fail "man page $page.1.gz missing or without the version"
done
doc=$prefix/share/doc/quarvel
for file in README.md docs/job-description.md docs/slot-files.md docs/exit-statuses.md \
    docs/guest.md docs/troubleshooting.md; do
  [ -s "$doc/$file" ] || fail "no $file in share/doc/quarvel"
done
grep -q "^quarvel ($version) " "$doc/changelog" || fail "the changelog has no entry for $version"
for file in vbox_job.xml vm_image.vdi; do
  [ -s "$prefix/share/quarvel/example/$file" ] || fail "no example $file"
done
# Links as [text](target) or [text](target#part), relative ones only.
for page in "$doc"/README.md "$doc"/docs/*.md; do
  for target in $(grep -o '\](\([^)#]*\)' "$page" | sed 's/^](//' | grep -v '^[a-z]*:'); do
    [ -e "$(dirname "$page")/$target" ] ||
      fail "${page#"$doc"/} links to $target, which is not installed"
  done
done
echo "install test: passed"
