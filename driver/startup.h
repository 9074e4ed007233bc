// The start-up sequence: from a process that has read its command line to
// a running, online VM, then the supervision loop. Every early end is a
// temporary exit or a finish; the one return is 197, for a job whose time
// budget was used up before it started.
#ifndef QUARVEL_DRIVER_STARTUP_H_
#define QUARVEL_DRIVER_STARTUP_H_

#include "driver/driver_state.h"
#include "vmcontrol/vm_control.h"

// Returns only with 197; otherwise ends the process.
int run_job(DRIVER_STATE& state);

#endif  // QUARVEL_DRIVER_STARTUP_H_
