#!/bin/sh
# Installs the Debian packages the build and the tests need, when they are
# missing. As root it uses apt-get; otherwise it names what to install.
set -eu
# dpkg-dev and file: CPack's .deb with its library dependencies.
packages="cmake make g++ clang libclang-rt-dev libgtest-dev libgmock-dev dpkg-dev file"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  # shellcheck disable=SC2086
  apt-get install -y -q $missing >/dev/null
else
  echo "Missing packages:$missing" >&2
  echo "Install them with: sudo apt-get install$missing" >&2
  exit 1
fi
