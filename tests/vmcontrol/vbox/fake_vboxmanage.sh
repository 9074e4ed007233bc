#!/bin/sh
# Test double of VBoxManage. Each run records its arguments, NUL-separated,
# in $FAKE_VBM_DIR/argv.N, its LC_ALL in lc_all.N, and prints
# $FAKE_VBM_DIR/out.N (or out) on standard output and err.N on standard
# error, where N counts the runs from 1; then runs the shell text in
# script.N (or script), if there is one, and exits with the status in
# exit.N (or exit), 0 without one.
d=${FAKE_VBM_DIR:?}
n=$(( $(cat "$d/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$d/count"
for a in "$@"; do printf '%s\0' "$a"; done > "$d/argv.$n"
printf '%s' "${LC_ALL-unset}" > "$d/lc_all.$n"
if [ -f "$d/out.$n" ]; then cat "$d/out.$n"; elif [ -f "$d/out" ]; then cat "$d/out"; fi
if [ -f "$d/err.$n" ]; then cat "$d/err.$n" >&2; fi
if [ -f "$d/script.$n" ]; then . "$d/script.$n"; elif [ -f "$d/script" ]; then . "$d/script"; fi
if [ -f "$d/exit.$n" ]; then exit "$(cat "$d/exit.$n")"; fi
if [ -f "$d/exit" ]; then exit "$(cat "$d/exit")"; fi
exit 0
