// A finished job stays finished: before the teardown at completion deletes
// anything, the driver records durably that the job completed
// ("vbox_job_completed.txt"). A restart that finds the record (the process
// was killed during the teardown or the runtime's last seconds) tidies the
// VM away and finishes with 0 at once, never looking for the disk image.
// The record goes once the client has been told ("talve_finish_called"
// exists). Main thread only.
#ifndef QUARVEL_DRIVER_COMPLETION_H_
#define QUARVEL_DRIVER_COMPLETION_H_

#include "vmcontrol/vm_control.h"

// Writes the record (temporary file, sync, rename) and arranges its removal
// at the process exit that follows a successful finish.
void record_job_completed();
bool job_recorded_completed();

// When the record is there: powers off and removes this slot's VM if
// VirtualBox still has it (never another slot's), then finishes with 0.
// Returns at once otherwise. `environment_ready` says whether VirtualBox
// was found (without it the VM is left for VirtualBox to forget).
void finish_if_completed_before(VM_CONTROL& control, bool environment_ready);

// Powers off and removes the job's VM when VirtualBox has it registered
// with its settings in this slot (never another slot's VM); nothing
// otherwise. `delete_media` as for remove_vm.
void remove_vm_of_this_slot(VM_CONTROL& control, bool delete_media);

#endif  // QUARVEL_DRIVER_COMPLETION_H_
