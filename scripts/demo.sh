#!/bin/sh
# Runs a real job end to end on the built-in stand-ins: builds what it
# needs, makes a temporary slot with a job description and a guest script
# image, and runs quarvel under the client stand-in. The job lasts about a
# minute: a checkpoint, a suspend and resume, a trickle message from a guest
# trigger file, and completion with exit status 0. (The trigger file needs
# no option; --trickle adds periodic messages, here an hour apart.)
#
# In the source tree it builds and runs the built files. With --prefix DIR,
# or when it is the copy installed as DIR/share/quarvel/demo.sh, it runs the
# files installed under DIR instead and builds nothing.
#
# With --real-guest (in the source tree) the same job runs in a real guest:
# a small Linux built by the guest kit (scripts/make-guest.sh, with
# scripts/demo-guest-job.sh as its job), which the stand-in boots under
# QEMU. It reads the floppy channel, reports its progress, sends the trickle
# message, is checkpointed, suspended and resumed, and powers itself off
# when its work is done; about two minutes.
#
# With --ending SLOT [qemu] it prints only the ending of a run (where to
# look), for the slot SLOT of an earlier run.
#
# With --qemu (in the source tree) the same real-guest job runs with quarvel
# driving QEMU itself (the job's <hypervisor>qemu</hypervisor>, and
# <allow_emulation/> since a machine without working KVM runs the guest
# under emulation): no VirtualBox stand-in on PATH.
set -eu
here=$(cd "$(dirname "$0")" && pwd)

# show_ending SLOT QEMU: where to look after the run; each path is named
# only when it is there (the slot's qemu/ folder, with QEMU's command trace
# and the guest's console, goes with the VM at the job's end).
show_ending() {
  show() { [ -e "$2" ] && printf '%-25s %s\n' "$1" "$2"; return 0; }
  show "The job's log:" "$1/stderr.txt"
  if [ -z "$2" ]; then
    show "VBoxManage command lines:" "$1/vbox_replay.txt"
  else
    show "QEMU's command trace:" "$1/qemu/qmp_trace.txt"
    show "The guest's console:" "$1/qemu/console.log"
    [ -e "$1/qemu" ] || echo "(QEMU's trace and the guest's console went with the VM at the job's end: read the slot's qemu/ folder while the job runs; the console's last lines of a failed VM are in stderr.txt.)"
  fi
  show "Trickle messages taken:" "$1/client_inbox/"
  [ -n "$2" ] || show "The stand-in's call log:" "${VBOX_USER_HOME:-}/calls.log"
}
if [ "${1:-}" = "--ending" ] && [ -n "${2:-}" ]; then
  # The ending alone, for a slot of an earlier run (the tests use it).
  show_ending "$2" "${3:-}"
  exit 0
fi
prefix=""
real_guest=""
qemu=""
if [ "${1:-}" = "--real-guest" ] || [ "${1:-}" = "--qemu" ]; then
  real_guest=yes
  [ "$1" = "--qemu" ] && qemu=yes
  [ -f "$here/../CMakeLists.txt" ] && [ -f "$here/make-guest.sh" ] ||
    { echo "demo: $1 needs the source tree (the guest kit)" >&2; exit 2; }
elif [ "${1:-}" = "--prefix" ] && [ -n "${2:-}" ]; then
  prefix=$(cd "$2" && pwd)
elif [ ! -f "$here/../CMakeLists.txt" ] && [ -x "$here/../../bin/quarvel" ]; then
  prefix=$(cd "$here/../.." && pwd)
fi
if [ -n "$prefix" ]; then
  quarvel=$prefix/bin/quarvel
  client_sim=$prefix/bin/client-sim
  stand_in=$prefix/libexec/quarvel/stand-in
  for file in "$quarvel" "$client_sim" "$stand_in/VBoxManage"; do
    [ -x "$file" ] || { echo "demo: $file is not installed" >&2; exit 1; }
  done
else
  cd "$here/.."
  sh scripts/install-deps.sh
  echo "demo: building quarvel, client-sim and the VirtualBox stand-in in build/default" \
    "(half a minute or more the first time)..."
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$(nproc 2>/dev/null || echo 2)" \
    --target quarvel client-sim vbox-sim >/dev/null
  build=$(pwd)/build/default
  quarvel=$build/driver/quarvel
  client_sim=$build/sim/client/client-sim
  stand_in=$build/sim/bin
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-demo-XXXXXX")
slot=$work/slot
mkdir -p "$slot"
if [ -n "$real_guest" ]; then
  echo "demo: building the guest with the guest kit (scripts/make-guest.sh)..."
  sh scripts/make-guest.sh scripts/demo-guest-job.sh "$slot/vm_image.vdi"
  hypervisor=""
  [ -z "$qemu" ] || hypervisor="
  <hypervisor>qemu</hypervisor>
  <allow_emulation/>"
  cat > "$slot/vbox_job.xml" <<JOB
<vbox_job>$hypervisor
  <os_name>Linux26</os_name>
  <memory_size_mb>256</memory_size_mb>
  <minimum_checkpoint_interval>10</minimum_checkpoint_interval>
  <enable_shared_directory/>
  <enable_floppyio/>
  <enable_network/>
  <fraction_done_filename>shared/progress</fraction_done_filename>
  <trickle_trigger_file>trickle_1</trickle_trigger_file>
</vbox_job>
JOB
  # The guest boots in about ten seconds: one checkpoint and the suspension
  # come while it works.
  period=30
  suspend_at=35
  resume_at=41
else
  cat > "$slot/vbox_job.xml" <<'JOB'
<vbox_job>
  <os_name>Linux26</os_name>
  <memory_size_mb>256</memory_size_mb>
  <job_duration>40</job_duration>
  <minimum_checkpoint_interval>10</minimum_checkpoint_interval>
  <enable_shared_directory/>
  <enable_floppyio/>
  <enable_network/>
  <trickle_trigger_file>trickle_1</trickle_trigger_file>
</vbox_job>
JOB
  cat > "$slot/vm_image.vdi" <<'GUEST'
#!quarvel-guest
log demo guest starting
read-floppy init_data.xml
cpu 3
write trickle_1 <result>half way there</result>
log trigger file written
cpu 600
GUEST
  period=10
  suspend_at=12
  resume_at=18
fi
# A modification time of 0 seeds the checkpoint offset to a fixed value.
touch -d @0 "$slot/vm_image.vdi"
export VBOX_USER_HOME="$work/vbox_home"
# The VirtualBox stand-in, first on PATH for this job only; quarvel driving
# QEMU needs none.
[ -n "$qemu" ] || export PATH="$stand_in:$PATH"
set +e
"$client_sim" --slot "$slot" --checkpoint-period "$period" \
  --at "$suspend_at:suspend" --at "$resume_at:resume" -- "$quarvel" --trickle 3600
status=$?
set -e
echo
echo "client-sim exited with status $status."
show_ending "$slot" "$qemu"
exit $status
