// What keeps the job's VM from outliving its supervisor.
//
// Inside the wrapper: from the start command on, the VM may run until it
// is known to be off. Once the VM's process id is known the process is
// held by its identity (a pidfd, or its start time; lib/proc_info.h), so
// that no kill ever reaches a process that took its id later, and kept
// where a fatal-signal handler can reach it; any end of the process other
// than the orderly ones (which power the VM off first) kills that process:
// an exit with the VM still running (a failed write that stops the job, an
// exit from inside the runtime), an uncaught exception such as
// std::bad_alloc, and the fatal signals the diagnostics handler catches.
//
// Outside it: nothing runs in a process that got SIGKILL, so from just
// before the start command a guard process, the wrapper's own executable
// run with kGuardArgument in a session of its own, waits on a socket whose
// other end only the wrapper holds. The wrapper hands it the VM's process
// once known, and tells it to stand down once the VM is off. An end of file
// without that message means the wrapper died (or ended with the VM perhaps
// running), and the guard powers the VM off by its name (through its
// hypervisor, then the held process as the last resort) and exits. It also
// exits as soon as the VM process it holds is gone. It works in "/", not
// the slot, and inherits only standard input, output and error (the
// latter the wrapper's stderr.txt, to which it appends its lines). A later
// restart restores the last snapshot as usual, after waiting for such a
// guard to end. Main thread only, unless said.
#ifndef QUARVEL_VMCONTROL_VM_GUARD_H_
#define QUARVEL_VMCONTROL_VM_GUARD_H_

#include <cstdint>
#include <string>

// argv[1] of a guard process; argv[2] is the slot directory, argv[3] the
// VM's name, argv[4] its process id (0: handed over later, or never),
// argv[5] the hypervisor's name (as its controller's hypervisor_name()
// says it), which chooses how the VM is powered off from outside.
constexpr char kGuardArgument[] = "--quarvel-vm-guard";

// Just before the start command: the VM may run from now on. With a VM
// name and its hypervisor's name, and guard processes enabled, starts the
// guard process for it (a line says so, or that it could not be started).
void guard_vm_start(const char* vm_name, const char* hypervisor);
// The VM process to stop if the wrapper ends without powering it off;
// `pid` must be known to be the VM's now. Handed to the guard process
// (started first, with the names, when none runs). Nothing when no such
// process exists.
void guard_vm_process(int32_t pid, const char* vm_name = nullptr, const char* hypervisor = nullptr);
// The VM is off: nothing to stop any more; a guard process is told that
// the wrapper ended in order, and reaped.
void release_vm_process();
// 0 when none.
int32_t guarded_vm_process();
// From guard_vm_start or guard_vm_process until release_vm_process.
bool vm_may_be_running();
// True when the guarded process is held and has not ended.
bool guarded_vm_process_running();
// Sends a signal to the guarded process and never to another: 0, or -1
// (none held, or it has ended).
int signal_guarded_vm_process(int signal_number);
// The guard process's id while one runs, else 0.
int32_t guard_process_id();

// Installs the exit and terminate handlers (once). The fatal signals are
// covered through the diagnostics handler's companion process. With an
// executable (the wrapper passes "/proc/self/exe"), guard_vm_process also
// starts guard processes by running it.
void install_vm_guard(const char* guard_executable = nullptr);

// Kills the guarded process now (SIGKILL), through its handle.
void stop_guarded_vm_process();

// The guard process's body, for the entry point when argv[1] is
// kGuardArgument: returns its exit status (0; 2 for bad arguments).
int run_guard_process(int argc, char** argv);

// Waits until no guard process of an earlier run for `slot` remains, at
// most `seconds` (then it is killed, with a line saying so), or until
// `stop` (asked about every 0.1 s) says so. Logs a line when there is one
// to wait for. Returns how many there were.
int wait_for_earlier_guards(const std::string& slot, double seconds, bool (*stop)() = nullptr);

#endif  // QUARVEL_VMCONTROL_VM_GUARD_H_
