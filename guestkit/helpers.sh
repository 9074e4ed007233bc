# shellcheck shell=sh
# Helpers for job scripts, sourced by the guest's init before the job script
# runs (and by the agent, for the share lock). POSIX shell on busybox.
#
#   progress FRACTION       append a progress line to the share's progress file
#   share_put NAME          write standard input to the share as NAME, atomically
#   trickle NAME TEXT       send TEXT as a trickle message of variety NAME
#   wait_taken NAME         wait until the wrapper has taken the share's file NAME
#   read_floppy             wait for the host's text on the floppy channel, print it
#   guest_log TEXT          one "Guest Log:" line in the VM's log (port 0x504)
#   serve_port PORT DIR     serve DIR over HTTP on the guest's PORT, in the background
#   oom_killed STATUS       true when STATUS is a process killed by the out-of-memory killer
#   out_of_memory           put the out-of-memory marker into the VM's log, then wait
#   link_state              print "up" or "down": the guest's network link
#   wait_network [SECONDS]  wait (default 30 s) until eth0 has its address
#   share_lock/share_unlock hold the share for a write of your own (not nested)
#
# Writes into the share take the share lock: while the host saves a snapshot
# the guest lets go of the share, and the lock keeps writes out meanwhile.
# Keep the job's own work files outside the share (/tmp), so that it can
# always be let go.

QUARVEL_SHARE=${QUARVEL_SHARE:-/mnt/shared}
QUARVEL_PROGRESS_FILE=${QUARVEL_PROGRESS_FILE:-progress}
QUARVEL_FLOPPY=${QUARVEL_FLOPPY:-/dev/fd0}
QUARVEL_SHARE_LOCK=${QUARVEL_SHARE_LOCK:-/run/quarvel-share.lock}
# How the share is mounted under QEMU (by the init, and by the agent again).
# shellcheck disable=SC2034
QUARVEL_9P_OPTIONS=trans=virtio,version=9p2000.L,sync,dirsync

# share_lock [TENTHS]: takes the share lock, waiting for it without end or
# at most TENTHS tenths of a second (then non-zero). The lock is a symbolic
# link whose target is the holder's process id: creating it is atomic, and a
# lock whose holder is gone is taken over.
# shellcheck disable=SC2120
share_lock() {
  _qg_wait=${1:-}
  while ! ln -s "$$" "$QUARVEL_SHARE_LOCK" 2>/dev/null; do
    _qg_holder=$(readlink "$QUARVEL_SHARE_LOCK" 2>/dev/null) || continue
    [ "$_qg_holder" = "$$" ] && return 0
    if [ -n "$_qg_holder" ] && ! kill -0 "$_qg_holder" 2>/dev/null; then
      rm -f "$QUARVEL_SHARE_LOCK"
      continue
    fi
    if [ -n "$_qg_wait" ]; then
      [ "$_qg_wait" -gt 0 ] || return 1
      _qg_wait=$((_qg_wait - 1))
    fi
    sleep 0.1
  done
}

share_unlock() {
  [ "$(readlink "$QUARVEL_SHARE_LOCK" 2>/dev/null)" = "$$" ] && rm -f "$QUARVEL_SHARE_LOCK"
  return 0
}

# progress FRACTION: the wrapper reads the last line that starts with a number.
progress() {
  share_lock
  printf '%s\n' "$1" >>"$QUARVEL_SHARE/$QUARVEL_PROGRESS_FILE"
  _qg_status=$?
  share_unlock
  return $_qg_status
}

# share_put NAME: standard input becomes the share's file NAME, written under
# another name first and renamed into place, so that no reader sees half of it.
share_put() {
  share_lock
  _qg_tmp="$QUARVEL_SHARE/.$1.$$.tmp"
  if cat >"$_qg_tmp" && mv -f "$_qg_tmp" "$QUARVEL_SHARE/$1"; then
    share_unlock
    return 0
  fi
  rm -f "$_qg_tmp"
  share_unlock
  return 1
}

# wait_taken NAME: waits until the share's NAME is gone (the wrapper took
# it); looked at under the lock, so that a share let go never reads as gone.
wait_taken() {
  while :; do
    share_lock
    if [ ! -e "$QUARVEL_SHARE/$1" ] && [ ! -L "$QUARVEL_SHARE/$1" ]; then
      share_unlock
      return 0
    fi
    share_unlock
    sleep 1
  done
}

# trickle NAME TEXT: waits until the previous message of that name is taken.
trickle() {
  wait_taken "$1"
  printf '%s' "$2" | share_put "$1"
}

# floppy_byte OFFSET: the value (0-255) of one byte of the floppy image.
floppy_byte() {
  dd if="$QUARVEL_FLOPPY" bs=1 skip="$1" count=1 2>/dev/null | od -An -tu1 | tr -d ' \n'
}

# read_floppy: waits for the host's flag (byte 28670 set to 1), prints the
# host's text (the first 14335 bytes up to the first zero byte) and lowers
# the flag by writing 0 back, so that a new text can be told from this one.
read_floppy() {
  while :; do
    blockdev --flushbufs "$QUARVEL_FLOPPY" 2>/dev/null
    [ "$(floppy_byte 28670)" = 1 ] && break
    sleep 1
  done
  dd if="$QUARVEL_FLOPPY" bs=14335 count=1 2>/dev/null | tr -d '\000'
  # The drive may be read-only for a moment (a snapshot): try a few times.
  _qg_tries=0
  while [ $_qg_tries -lt 5 ]; do
    if printf '\000' | dd of="$QUARVEL_FLOPPY" bs=1 seek=28670 count=1 conv=notrunc 2>/dev/null &&
      blockdev --flushbufs "$QUARVEL_FLOPPY" 2>/dev/null; then
      return 0
    fi
    _qg_tries=$((_qg_tries + 1))
    sleep 1
  done
  return 0
}

# guest_log TEXT: each byte goes to I/O port 0x504 (1284), which VirtualBox
# (and the stand-in) turn into "Guest Log:" lines of the VM's log. /dev/port
# addresses ports by offset, so every byte is a write of its own at 1284:
# one dd a byte, each reading the next byte of the line from the pipe.
guest_log() {
  _qg_n=$(printf '%s\n' "$*" | wc -c)
  printf '%s\n' "$*" | while [ "$_qg_n" -gt 0 ]; do
    dd of=/dev/port bs=1 seek=1284 count=1 2>/dev/null || break
    _qg_n=$((_qg_n - 1))
  done
}

# serve_port PORT DIR: a web server for the forwarded port; prints its pid.
serve_port() {
  mkdir -p "$2"
  busybox httpd -f -p "$1" -h "$2" </dev/null >/dev/null 2>&1 &
  echo $!
}

# oom_killed STATUS: the status a shell gives a process ended by SIGKILL
# (137), with the kernel's out-of-memory report in its log.
oom_killed() {
  [ "$1" = 137 ] && dmesg | grep -q 'Out of memory'
}

# out_of_memory: the wrapper sees the marker, powers the VM off and ends the
# job with its out-of-memory status; the guest keeps running until then.
out_of_memory() {
  guest_log EXIT_OUT_OF_MEMORY
  while :; do sleep 600; done
}

link_state() {
  if [ "$(cat /sys/class/net/eth0/carrier 2>/dev/null)" = 1 ]; then echo up; else echo down; fi
}

# wait_network [SECONDS]: the init asks for the address in the background,
# so that the job starts at once; this waits for it. Non-zero on time-out,
# said in the job's log too: a script that fails for it would not say why.
wait_network() {
  _qg_n=$((${1:-30} * 10))
  until ip -4 addr show dev eth0 2>/dev/null | grep -q 'inet '; do
    _qg_n=$((_qg_n - 1))
    if [ $_qg_n -le 0 ]; then
      guest_log "quarvel-guest: wait_network: no network address after ${1:-30} s (the job's enable_network off, or the network suspended)"
      return 1
    fi
    sleep 0.1
  done
}
