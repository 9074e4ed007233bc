#!/bin/sh
# Installs the Debian packages the build and the tests need, when they are
# missing. As root it uses apt-get; otherwise it names what to install.
set -eu
# dpkg-dev and file: CPack's .deb with its library dependencies;
# util-linux and mount: the rows run as an ordinary account
# (tests/support/as-account.sh: unshare, setpriv, mount).
packages="cmake make g++ clang libclang-rt-dev libgtest-dev libgmock-dev dpkg-dev file util-linux mount"
# QEMU for real guests, and the guest kit's tools (scripts/make-guest.sh;
# fdisk has sfdisk), installed without their recommendations; slirp4netns
# for the network of QEMU jobs, iproute2 for its cap (tc) and the network
# rows' outside namespace (ip).
guest_packages="qemu-system-x86 qemu-utils syslinux syslinux-common mtools dosfstools fdisk cpio slirp4netns iproute2"

# missing PACKAGE...: those of the packages that are not installed.
missing() {
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || printf ' %s' "$p"
  done
}
# shellcheck disable=SC2086
missing_build=$(missing $packages)
# shellcheck disable=SC2086
missing_guest=$(missing $guest_packages)
[ -z "$missing_build$missing_guest" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  echo "Installing:$missing_build$missing_guest"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  # shellcheck disable=SC2086
  [ -z "$missing_build" ] || apt-get install -y -q $missing_build >/dev/null
  # shellcheck disable=SC2086
  [ -z "$missing_guest" ] || apt-get install -y -q --no-install-recommends $missing_guest >/dev/null
else
  echo "Missing packages:$missing_build$missing_guest" >&2
  echo "Install them with: sudo apt-get install$missing_build$missing_guest" >&2
  exit 1
fi
