#!/bin/sh
# Builds a small bootable guest disk image (VDI) that runs a job script:
#
#   sh scripts/make-guest.sh [--cache DIR] JOB_SCRIPT OUT.vdi
#
# The guest is a Debian kernel and busybox, with the init, agent and helpers
# of guestkit/ in its initramfs (docs/guest.md). The Debian packages are
# fetched once with apt-get download into the cache (default
# $QUARVEL_GUEST_CACHE, else $XDG_CACHE_HOME/quarvel-guest, else
# ~/.cache/quarvel-guest) and reused. No loop device, no mount, no root: the
# disk is laid out in a plain file with sfdisk, mkfs.fat, mtools and syslinux.
set -eu

me=make-guest
here=$(cd "$(dirname "$0")" && pwd)
# The guest's files: beside the installed copy, or guestkit/ of the source tree.
kit=$here/guestkit
[ -d "$kit" ] || kit=$here/../guestkit

usage_text="usage: sh scripts/make-guest.sh [--cache DIR] JOB_SCRIPT OUT.vdi"
usage() {
  echo "$usage_text" >&2
  exit 2
}
fail() {
  echo "$me: $*" >&2
  exit 1
}
say() { echo "$me: $*"; }

cache=${QUARVEL_GUEST_CACHE:-${XDG_CACHE_HOME:-${HOME:-/nonexistent}/.cache}/quarvel-guest}
while [ $# -gt 0 ]; do
  case $1 in
    --cache)
      [ $# -ge 2 ] && [ -n "$2" ] || usage
      cache=$2
      shift 2
      ;;
    --help | -h)
      echo "$usage_text"
      echo "Builds a bootable guest disk image that runs JOB_SCRIPT (see docs/guest.md)."
      exit 0
      ;;
    --) shift; break ;;
    -*) echo "$me: unknown option '$1'" >&2; usage ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || usage
for f in init agent helpers.sh syslinux.cfg modules.txt udhcpc.script power-button; do
  [ -f "$kit/$f" ] || fail "the kit's file guestkit/$f is missing"
done
job=$1
out=$2
[ -f "$job" ] && [ -r "$job" ] || fail "the job script '$job' is not a readable file"
case $out in
  *.vdi) ;;
  *) fail "the output '$out' must end in .vdi" ;;
esac
out_dir=$(dirname "$out")
# A missing output folder is made (below, once the clean-up is in place)
# and removed again when the build fails; here only whether it can be.
made=""
if [ -d "$out_dir" ]; then
  [ -w "$out_dir" ] || fail "cannot write into the folder '$out_dir'"
else
  made=$out_dir
  while [ ! -e "$(dirname "$made")" ]; do made=$(dirname "$made"); done
  parent=$(dirname "$made")
  [ -d "$parent" ] && [ -w "$parent" ] || fail "cannot make the folder '$out_dir'"
fi

start=$(date +%s)
work=""
dl=""
cleanup() {
  status=$?
  [ -n "$work" ] && rm -rf "$work"
  [ -n "$dl" ] && rm -rf "$dl"
  rm -f "$out.tmp.$$"
  # The folders this build made, when it failed: only while empty.
  if [ "$status" != 0 ] && [ -n "$made" ]; then
    dir=$out_dir
    while rmdir "$dir" 2>/dev/null && [ "$dir" != "$made" ]; do dir=$(dirname "$dir"); done
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
[ -z "$made" ] || mkdir -p "$out_dir" || fail "cannot make the folder '$out_dir'"

# Host tools (scripts/install-deps.sh installs them as root).
PATH=$PATH:/usr/sbin:/sbin
missing=""
for tool in apt-get dpkg-deb sfdisk mkfs.fat mcopy syslinux cpio gzip qemu-img; do
  command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
mbr=""
for f in /usr/lib/syslinux/mbr/mbr.bin /usr/lib/SYSLINUX/mbr.bin /usr/share/syslinux/mbr.bin; do
  [ -f "$f" ] && { mbr=$f; break; }
done
[ -n "$mbr" ] || missing="$missing mbr.bin(syslinux-common)"
# The boot loader's modules for a boot that fails (poweroff.c32 and its
# libraries): the guest powers off instead of waiting at a prompt.
c32=""
for d in /usr/lib/syslinux/modules/bios /usr/lib/SYSLINUX/modules/bios /usr/share/syslinux; do
  [ -f "$d/poweroff.c32" ] && [ -f "$d/libcom32.c32" ] && { c32=$d; break; }
done
[ -n "$c32" ] || missing="$missing poweroff.c32(syslinux-common)"
[ -z "$missing" ] || fail "missing tools:$missing (sh scripts/install-deps.sh as root installs them)"

work=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-guest-XXXXXX") || fail "cannot make a temporary folder"

mkdir -p "$cache/debs" || fail "cannot make the cache folder '$cache/debs'"

# apt_quiet COMMAND...: runs an apt command, its output kept for a failure.
apt_quiet() {
  "$@" >"$work/apt.log" 2>&1
}

# update_lists: apt-get update, as root only and once a build (for empty or
# stale package lists).
updated=""
update_lists() {
  [ -z "$updated" ] && [ "$(id -u)" = 0 ] || return 1
  updated=yes
  say "updating the package lists"
  apt_quiet apt-get update
}

# The kernel package the linux-image-amd64 metapackage names now; empty
# when the package lists cannot tell (no lists yet, or no apt at all).
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p' | head -n 1
}

# cached_deb PACKAGE: the cached .deb of PACKAGE (the newest one), or nothing.
cached_deb() {
  # shellcheck disable=SC2086
  ls "$cache/debs/"$1_*.deb 2>/dev/null | sort -V | tail -n 1
}

# fetch PACKAGE: puts PACKAGE's .deb into the cache unless one is there;
# non-zero (the reason on standard error) when it cannot. The download goes
# into a folder of its own first, so that a broken one never lands in the
# cache.
fetch() {
  [ -n "$(cached_deb "$1")" ] && return 0
  say "downloading $1"
  dl=$(mktemp -d "$cache/download-XXXXXX") || { echo "$me: cannot write into the cache '$cache'" >&2; return 1; }
  if ! (cd "$dl" && apt_quiet apt-get download "$1"); then
    # Empty or stale package lists: as root, update them once and try again.
    if ! update_lists || ! (cd "$dl" && apt_quiet apt-get download "$1"); then
      cat "$work/apt.log" >&2
      echo "$me: cannot download $1" >&2
      rm -rf "$dl"
      dl=""
      return 1
    fi
  fi
  for deb in "$dl"/*.deb; do
    if ! dpkg-deb --info "$deb" >/dev/null 2>&1 || ! mv "$deb" "$cache/debs/"; then
      echo "$me: the download of $1 is broken or cannot be put into the cache" >&2
      rm -rf "$dl"
      dl=""
      return 1
    fi
  done
  rm -rf "$dl"
  dl=""
}

# The kernel: the one linux-image-amd64 names now; without package lists,
# or when it cannot be fetched, the newest one in the cache.
kernel=$(kernel_package)
if [ -z "$kernel" ] && [ -z "$(cached_deb 'linux-image-[0-9]*-amd64')" ] && update_lists; then
  kernel=$(kernel_package)
fi
if [ -n "$kernel" ] && fetch "$kernel"; then
  # Older kernels in the cache are not used again.
  for deb in "$cache"/debs/linux-image-[0-9]*-amd64_*.deb; do
    case ${deb##*/} in "$kernel"_*) ;; *) rm -f "$deb" ;; esac
  done
else
  newest=$(cached_deb 'linux-image-[0-9]*-amd64')
  [ -n "$newest" ] || fail "no kernel package: linux-image-amd64 names none (run apt-get update) and the cache '$cache' holds none"
  [ -z "$kernel" ] || say "using the cached ${newest##*/} instead of $kernel"
  kernel=$(basename "$newest" | sed 's/_.*//')
fi
fetch busybox-static || fail "no busybox-static package"

# The kernel and busybox, unpacked into the temporary folder.
tree=$work/tree
mkdir -p "$tree"
dpkg-deb -x "$(cached_deb "$kernel")" "$tree" || fail "cannot unpack $kernel"
dpkg-deb -x "$(cached_deb busybox-static)" "$tree" || fail "cannot unpack busybox-static"
vmlinuz=$(ls "$tree"/boot/vmlinuz-* 2>/dev/null | head -n 1)
[ -n "$vmlinuz" ] || fail "$kernel holds no kernel"
kver=${vmlinuz##*/vmlinuz-}
moddir=$tree/lib/modules/$kver
busybox=$tree/bin/busybox
[ -x "$busybox" ] || fail "busybox-static holds no bin/busybox"

# The initramfs: busybox with a link per applet, the kit's files, the job
# script, and only the modules the groups of modules.txt need.
root=$work/root
mkdir -p "$root/bin" "$root/sbin" "$root/usr/bin" "$root/usr/sbin" "$root/lib/modules" \
  "$root/lib/quarvel" "$root/etc/acpi" "$root/proc" "$root/sys" "$root/dev" "$root/tmp" \
  "$root/run" "$root/mnt/shared" "$root/root" "$root/var"
cp "$busybox" "$root/bin/busybox"
"$busybox" --list-full >"$work/applets" || fail "cannot run busybox to list its applets"
while read -r applet; do
  [ "$applet" = bin/busybox ] && continue
  ln -s /bin/busybox "$root/$applet" 2>/dev/null || true
done <"$work/applets"

# module_path NAME: the module file of NAME ('-' and '_' are the same).
module_path() {
  grep -e "/$1\.ko\$" -e "/$(echo "$1" | tr '_-' '-_')\.ko\$" "$work/module-files" | head -n 1
}

# add_module NAME GROUP: adds NAME's dependencies, then NAME, to GROUP's
# load order, each module once over all groups of one boot (base first).
# (Recursive: what it sets is read again after the recursion.)
add_module() {
  file=$(module_path "$1")
  [ -n "$file" ] || fail "the kernel $kver has no module $1"
  grep -q "^$(basename "$file" .ko) " "$work/loaded.base" "$work/loaded.$2" 2>/dev/null && return 0
  # The module's .modinfo strings are NUL-separated: "depends=A,B".
  deps=$(tr '\000' '\n' <"$file" | sed -n 's/^depends=//p' | head -n 1) ||
    fail "cannot read the module $file"
  for dep in $(echo "$deps" | tr ',' ' '); do
    add_module "$dep" "$2"
  done
  file=$(module_path "$1")
  name=$(basename "$file" .ko)
  grep -q "^$name " "$work/loaded.base" "$work/loaded.$2" 2>/dev/null && return 0
  echo "$name $(sed -n "s/^options $name //p" "$work/options")" >>"$work/loaded.$2"
  cp "$file" "$root/lib/modules/$name.ko"
}

find "$moddir" -name '*.ko' >"$work/module-files"
grep -v '^[[:space:]]*\(#\|$\)' "$kit/modules.txt" | grep -v '^options ' >"$work/groups"
grep '^options ' "$kit/modules.txt" >"$work/options" || true
while read -r group modules; do
  : >>"$work/loaded.$group"
  for module in $modules; do
    add_module "$module" "$group"
  done
  cp "$work/loaded.$group" "$root/lib/quarvel/modules.$group"
done <"$work/groups"

install -m 0755 "$kit/init" "$root/init"
install -m 0755 "$kit/agent" "$root/lib/quarvel/agent"
install -m 0644 "$kit/helpers.sh" "$root/lib/quarvel/helpers.sh"
install -m 0755 "$kit/udhcpc.script" "$root/lib/quarvel/udhcpc.script"
install -m 0755 "$kit/power-button" "$root/etc/acpi/power-button"
echo "PWRF power-button" >"$root/etc/acpid.conf"
install -m 0644 "$job" "$root/lib/quarvel/job.sh"
echo "root:x:0:0:root:/root:/bin/sh" >"$root/etc/passwd"
echo "root:x:0:" >"$root/etc/group"

(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | gzip -9 >"$work/initrd.gz" ||
  fail "cannot make the initramfs"

# The disk: a DOS label with one bootable FAT16 partition from 1 MiB on,
# syslinux in it and its MBR code in front; sized to what it holds.
img=$work/disk.img
payload=$(($(wc -c <"$vmlinuz") + $(wc -c <"$work/initrd.gz")))
size_mib=$((payload / 1048576 + 24))
[ $size_mib -ge 40 ] || size_mib=40
truncate -s "${size_mib}M" "$img" 2>/dev/null ||
  dd if=/dev/zero of="$img" bs=1M count=0 seek=$size_mib 2>/dev/null || fail "cannot make the disk file"
echo 'label: dos
start=2048, type=6, bootable' | sfdisk --quiet "$img" >/dev/null || fail "sfdisk failed"
mkfs.fat -F 16 -n QUARVEL --offset 2048 "$img" $(((size_mib - 1) * 1024)) >/dev/null ||
  fail "mkfs.fat failed"
mcopy -i "$img@@1M" "$vmlinuz" ::vmlinuz || fail "mcopy of the kernel failed"
mcopy -i "$img@@1M" "$work/initrd.gz" ::initrd.gz || fail "mcopy of the initramfs failed"
mcopy -i "$img@@1M" "$kit/syslinux.cfg" ::syslinux.cfg || fail "mcopy of syslinux.cfg failed"
for module in poweroff libcom32 libutil; do
  [ -f "$c32/$module.c32" ] || continue
  mcopy -i "$img@@1M" "$c32/$module.c32" "::$module.c32" || fail "mcopy of $module.c32 failed"
done
syslinux --install --offset 1048576 "$img" || fail "syslinux --install failed"
dd if="$mbr" of="$img" bs=440 count=1 conv=notrunc 2>/dev/null || fail "cannot write the MBR code"

qemu-img convert -O vdi "$img" "$out.tmp.$$" || fail "qemu-img convert failed"
mv -f "$out.tmp.$$" "$out" || fail "cannot write '$out'"
say "built $out ($(wc -c <"$out") bytes; kernel $kver, initramfs $(wc -c <"$work/initrd.gz") bytes) in $(($(date +%s) - start)) s"
# The one limit a job description can break without a word from the
# guest: with less memory it never gets to its job script.
say "its guest needs a memory_size_mb of at least 96 (with less it does not boot)"
