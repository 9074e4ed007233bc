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
# With --qemu (in the source tree) the same real-guest job runs with quarvel
# driving QEMU itself (the job's <hypervisor>qemu</hypervisor>, and
# <allow_emulation/> since a machine without working KVM runs the guest
# under emulation): no VirtualBox stand-in on PATH.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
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
echo "The job's log:            $slot/stderr.txt"
if [ -z "$qemu" ]; then
  echo "VBoxManage command lines: $slot/vbox_replay.txt"
else
  echo "QEMU's commands, console: $slot/qemu/qmp_trace.txt, $slot/qemu/console.log"
fi
echo "Trickle messages taken:   $slot/client_inbox/"
[ -n "$qemu" ] || echo "The stand-in's call log:  $VBOX_USER_HOME/calls.log"
exit $status
