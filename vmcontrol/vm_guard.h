// What keeps the job's VM from outliving its supervisor.
//
// Inside the wrapper: once the VM's process id is known it is kept where a
// fatal-signal handler can read it; any end of the process other than the
// orderly ones (which power the VM off first) kills that process by its
// id: an exit with the VM still running (a failed write that stops the
// job, an exit from inside the runtime), an uncaught exception such as
// std::bad_alloc, and the fatal signals the diagnostics handler catches.
//
// Outside it: nothing runs in a process that got SIGKILL, so while the
// wrapper supervises a VM a guard process, the wrapper's own executable
// run with kGuardArgument in a session of its own, waits on a socket whose
// other end only the wrapper holds. The wrapper's orderly end sends one
// byte first; an end of file without it means the wrapper died, and the
// guard powers the VM off (through its hypervisor, then the process id as
// the last resort) and exits. It also exits as soon as the VM process is gone.
// It inherits only standard input, output and error and the socket; of the
// slot's files it holds open only its standard error, the wrapper's
// stderr.txt, so that its own lines land in the job's log. A later restart
// restores the last snapshot as usual, after waiting for such a guard to
// end. Main thread only, unless said.
#ifndef QUARVEL_VMCONTROL_VM_GUARD_H_
#define QUARVEL_VMCONTROL_VM_GUARD_H_

#include <cstdint>
#include <string>

// argv[1] of a guard process; argv[2] is the slot directory, argv[3] the
// VM's name, argv[4] its process id, argv[5] the hypervisor's name (as
// its controller's hypervisor_name() says it), which chooses how the VM is
// powered off from outside.
constexpr char kGuardArgument[] = "--quarvel-vm-guard";

// The VM process to stop if the wrapper ends without powering it off.
// With a VM name and its hypervisor's name, and guard processes enabled,
// also starts the guard process for it (a line says so, or that it could
// not be started).
void guard_vm_process(int32_t pid, const char* vm_name = nullptr, const char* hypervisor = nullptr);
// The VM is off: nothing to stop any more; a guard process is told that
// the wrapper ended in order, and reaped.
void release_vm_process();
// 0 when none.
int32_t guarded_vm_process();
// The guard process's id while one runs, else 0.
int32_t guard_process_id();

// Installs the exit and terminate handlers (once). The fatal signals are
// covered through the diagnostics handler's companion process. With an
// executable (the wrapper passes "/proc/self/exe"), guard_vm_process also
// starts guard processes by running it.
void install_vm_guard(const char* guard_executable = nullptr);

// Kills the guarded process now (SIGKILL); async-signal-safe.
void stop_guarded_vm_process();

// The guard process's body, for the entry point when argv[1] is
// kGuardArgument: returns its exit status (0; 2 for bad arguments).
int run_guard_process(int argc, char** argv);

// Waits until no guard process of an earlier run for `slot` remains, at
// most `seconds` (then it is killed, with a line saying so). Logs a line
// when there is one to wait for. Returns how many there were.
int wait_for_earlier_guards(const std::string& slot, double seconds);

#endif  // QUARVEL_VMCONTROL_VM_GUARD_H_
