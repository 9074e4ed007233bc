#!/bin/sh
# Fails when a VM process of the VirtualBox stand-in built in BUILD_DIR, or
# a VM guard of the quarvel built there, is still running (after the test
# suite, none may be), and ends it. Only this build tree's processes count:
# other builds on the machine run their own.
set -eu
build=$(cd "${1:?usage: check-stand-in-vms.sh BUILD_DIR}" && pwd -P)
left=0
for proc in /proc/[0-9]*; do
  exe=$(readlink "$proc/exe" 2>/dev/null) || continue
  case "$exe" in
    "$build"/sim/bin/VBoxManage*) kind="stand-in VM process" marker=--quarvel-vm-process ;;
    "$build"/driver/quarvel*) kind="VM guard" marker=--quarvel-vm-guard ;;
    *) continue ;;
  esac
  tr '\0' ' ' < "$proc/cmdline" 2>/dev/null | grep -q -- "$marker" || continue
  state=$(sed 's/.*) //' "$proc/stat" 2>/dev/null | cut -c1)
  [ "$state" = Z ] && continue
  echo "$kind still running: ${proc#/proc/} $(tr '\0' ' ' < "$proc/cmdline")" >&2
  kill -CONT "${proc#/proc/}" 2>/dev/null || true
  kill -KILL "${proc#/proc/}" 2>/dev/null || true
  left=$((left + 1))
done
if [ "$left" -ne 0 ]; then
  echo "$left stand-in VM process(es) or VM guard(s) outlived the tests" >&2
  exit 1
fi
