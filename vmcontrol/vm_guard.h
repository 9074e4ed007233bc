// The last resort that keeps the job's VM from outliving its supervisor.
// Once the VM's process id is known it is kept where a fatal-signal handler
// can read it; any end of the process other than the orderly ones (which
// power the VM off first) kills that process by its id: an exit with the
// VM still running (a failed write that stops the job, an exit from inside
// the runtime), an uncaught exception such as std::bad_alloc, and the fatal
// signals the diagnostics handler catches. A later restart finds the VM
// aborted and resumes from its last snapshot.
#ifndef QUARVEL_VMCONTROL_VM_GUARD_H_
#define QUARVEL_VMCONTROL_VM_GUARD_H_

#include <cstdint>

// The VM process to stop if the wrapper ends without powering it off.
void guard_vm_process(int32_t pid);
// The VM is off: nothing to stop any more.
void release_vm_process();
// 0 when none.
int32_t guarded_vm_process();

// Installs the exit and terminate handlers (once; main thread). The fatal
// signals are covered through the diagnostics handler's companion process.
void install_vm_guard();

// Kills the guarded process now (SIGKILL); async-signal-safe.
void stop_guarded_vm_process();

#endif  // QUARVEL_VMCONTROL_VM_GUARD_H_
