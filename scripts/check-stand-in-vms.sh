#!/bin/sh
# Fails when a VM process of the VirtualBox stand-in built in BUILD_DIR, the
# QEMU of one of its real guests, or a VM guard of the quarvel built there,
# is still running (after the test suite, none may be), and ends it. Only
# this build tree's processes count: other builds on the machine run their
# own.
set -eu
build=$(cd "${1:?usage: check-stand-in-vms.sh BUILD_DIR}" && pwd -P)
left=0
for proc in /proc/[0-9]*; do
  exe=$(readlink "$proc/exe" 2>/dev/null) || continue
  case "$exe" in
    "$build"/sim/bin/VBoxManage*)
      tr '\0' ' ' < "$proc/cmdline" 2>/dev/null | grep -q -- '--quarvel-vm-process' || continue
      what="stand-in VM process" ;;
    "$build"/driver/quarvel*)
      tr '\0' ' ' < "$proc/cmdline" 2>/dev/null | grep -q -- '--quarvel-vm-guard' || continue
      what="VM guard" ;;
    */qemu-system-*)
      # The stand-in marks the QEMU it starts with its own path.
      tr '\0' '\n' < "$proc/environ" 2>/dev/null |
        grep -qx "QUARVEL_STAND_IN_QEMU=$build/sim/bin/VBoxManage" || continue
      what="stand-in QEMU" ;;
    *) continue ;;
  esac
  state=$(sed 's/.*) //' "$proc/stat" 2>/dev/null | cut -c1)
  [ "$state" = Z ] && continue
  echo "$what still running: ${proc#/proc/} $(tr '\0' ' ' < "$proc/cmdline")" >&2
  kill -CONT "${proc#/proc/}" 2>/dev/null || true
  kill -KILL "${proc#/proc/}" 2>/dev/null || true
  left=$((left + 1))
done
if [ "$left" -ne 0 ]; then
  echo "$left stand-in VM process(es), QEMU(s) or VM guard(s) outlived the tests" >&2
  exit 1
fi
