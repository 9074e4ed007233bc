#!/bin/sh
# Runs a command as an ordinary account, as a volunteer's client runs the
# wrapper: not root, no capabilities, a HOME and TMPDIR of its own (the
# slots a test makes land in TMPDIR, so the account owns them).
#
#   sh tests/support/as-account.sh [--no-xattrs] COMMAND [ARG...]
#
# Run as root (CI), it makes the account and drops to it for the command,
# in a mount namespace of its own, so that nothing of the machine changes:
# - the account `quarvel-volunteer` is added to copies of /etc/passwd and
#   /etc/group bound over the originals, with a uid and gid of this run's
#   own (from 3000000 plus the script's pid, the first free one), so that
#   every process left with that uid at the end (a test's jobs, their
#   QEMU, when the command was killed) is this run's and is ended;
# - /dev/net/tun and /dev/full are readable and writable by everyone, as
#   distributions ship them (0666; this machine kind has 0600 and 0644):
#   nodes of our own, bound over them, never a change of the machine's
#   /dev (/dev/kvm is left as it is: distributions give it to a group);
# - with --no-xattrs, TMPDIR (and so every slot the command makes) lies on
#   a file system that keeps no user extended attributes (a ramfs: mind
#   that it has no size limit), as some volunteers' disks do.
# Run by anyone else, the account is ordinary already: the command runs as
# it is; --no-xattrs then needs a mount it cannot make, and the script
# only prints "as-account: skipped: ..." and exits 0.
# QUARVEL_TEST_ACCOUNT is set to the account's name in both cases. The
# command dies with this script; its status is the script's.
set -eu

no_xattrs=
if [ "${1:-}" = --no-xattrs ]; then
  no_xattrs=1
  shift
fi
if [ $# -eq 0 ]; then
  echo "usage: sh as-account.sh [--no-xattrs] COMMAND [ARG...]" >&2
  exit 2
fi

if [ "$(id -u)" != 0 ]; then
  if [ -n "$no_xattrs" ]; then
    echo "as-account: skipped: a slot without user extended attributes needs root to mount"
    exit 0
  fi
  QUARVEL_TEST_ACCOUNT=$(id -un 2>/dev/null || id -u)
  export QUARVEL_TEST_ACCOUNT
  exec "$@"
fi

if [ "${QUARVEL_AS_ACCOUNT_INSIDE:-}" != 1 ]; then
  QUARVEL_AS_ACCOUNT_INSIDE=1 exec unshare --mount --propagation private sh "$0" \
    ${no_xattrs:+--no-xattrs} "$@"
fi
unset QUARVEL_AS_ACCOUNT_INSIDE

name=quarvel-volunteer
uid=$((3000000 + $$))
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do
  uid=$((uid + 4194304))  # above every pid: never another run's
done

# The processes whose real uid is the account's: this run's only.
account_pids() {
  grep -l "^Uid:[[:space:]]*$uid[[:space:]]" /proc/[0-9]*/status 2>/dev/null |
    sed 's|^/proc/||; s|/status$||'
}
end_account_processes() {
  round=0
  while [ "$round" -lt 10 ]; do
    pids=$(account_pids)
    [ -n "$pids" ] || return 0
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || :
    sleep 0.2
    round=$((round + 1))
  done
}

# The account's folders on the disk the tests use (the usual slot file
# system), removed at the end; the small files of the namespace on a tmpfs
# inside, which goes with the namespace.
top=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-account.XXXXXX")
chmod 0755 "$top"
child=
cleanup() {
  [ -n "$child" ] && kill -KILL "$child" 2>/dev/null
  end_account_processes
  umount -l "$top/etc" "$top/no-xattr" 2>/dev/null || :
  rm -rf "$top"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

mkdir "$top/etc" "$top/home" "$top/tmp" "$top/no-xattr"
mount -t tmpfs -o mode=0755,size=1m tmpfs "$top/etc"
# The machine's own account of that name, if any, is left out of the copies.
grep -v "^$name:" /etc/passwd >"$top/etc/passwd" || :
grep -v "^$name:" /etc/group >"$top/etc/group" || :
echo "$name:x:$uid:$uid:ordinary account of the tests:$top/home:/bin/sh" >>"$top/etc/passwd"
echo "$name:x:$uid:" >>"$top/etc/group"
gid=$uid
mount --bind "$top/etc/passwd" /etc/passwd
mount --bind "$top/etc/group" /etc/group

# give_device PATH MAJOR MINOR: PATH readable and writable by everyone,
# as distributions ship it, through a node of our own bound over it.
give_device() {
  [ -c "$1" ] || return 0
  mknod "$top/etc/${1##*/}" c "$2" "$3"
  chmod 0666 "$top/etc/${1##*/}"
  mount --bind "$top/etc/${1##*/}" "$1"
}
give_device /dev/net/tun 10 200
give_device /dev/full 1 7

mount -t ramfs -o mode=0700 ramfs "$top/no-xattr"
chown "$uid:$gid" "$top/home" "$top/tmp" "$top/no-xattr"
chmod 0700 "$top/home" "$top/tmp"

# setpriv: the account's ids and nothing else (no supplementary groups, no
# capabilities left), and death with this script.
tmp=$top/tmp
[ -z "$no_xattrs" ] || tmp=$top/no-xattr
as_account() {
  env HOME="$top/home" USER="$name" LOGNAME="$name" TMPDIR="$tmp" QUARVEL_TEST_ACCOUNT="$name" \
    setpriv --reuid="$uid" --regid="$gid" --clear-groups --inh-caps=-all --pdeathsig KILL \
    -- "$@"
}
if ! as_account test -w "$tmp"; then
  echo "as-account: $top is out of the account's reach (a folder above it is not searchable)" >&2
  exit 2
fi
as_account "$@" &
child=$!
status=0
wait "$child" || status=$?
child=
exit "$status"
