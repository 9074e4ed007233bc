// The supervision loop: once a second it follows the VM and the client's
// requests, keeps elapsed time, CPU time and progress, reports them, takes
// checkpoints, sends trickles, applies preference changes, and ends the job
// when the VM stops, the time budget is used up or the client says so.
#ifndef QUARVEL_DRIVER_SUPERVISION_H_
#define QUARVEL_DRIVER_SUPERVISION_H_

#include "driver/driver_state.h"
#include "runtime/init_data.h"
#include "vmcontrol/vm_control.h"

// The CPU cap and bandwidth limit of the volunteer's preferences.
void apply_throttles(const JOB_INIT_DATA& init_data, VM_CONTROL& control);

// The checkpoint step of a running pass: a snapshot once the job's
// interval and the runtime's countdown both say so.
void maybe_checkpoint(DRIVER_STATE& state, VM_CONTROL& control);

// Never returns: every way out is a finish or a temporary exit.
[[noreturn]] void supervise(DRIVER_STATE& state, VM_CONTROL& control, JOB_INIT_DATA& init_data);

#endif  // QUARVEL_DRIVER_SUPERVISION_H_
