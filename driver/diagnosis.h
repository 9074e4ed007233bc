// Failure diagnosis: the classifiers that look for hypervisor error codes
// in the VM's log, the log dump printed before a failure is reported, the
// classification of a failed VM start, and the finish that never reports a
// failure as success.
#ifndef QUARVEL_DRIVER_DIAGNOSIS_H_
#define QUARVEL_DRIVER_DIAGNOSIS_H_

#include <cstdint>
#include <string>

#include "driver/driver_state.h"
#include "vmcontrol/vm_control.h"

bool log_shows_guest_out_of_memory(const VM_CONTROL& control);
bool log_shows_host_out_of_memory(const VM_CONTROL& control);
bool log_shows_hwaccel_missing(const VM_CONTROL& control);
bool log_shows_hwaccel_in_use(const VM_CONTROL& control);
bool log_shows_hwaccel_disabled(const VM_CONTROL& control);
// The host could not give the VM its memory: the VM log's codes say so
// (log_shows_host_out_of_memory), or the hypervisor does.
bool host_ran_out_of_memory(const VM_CONTROL& control);

// The service, VM and trace logs (with error logs) and the VM's exit status.
void print_vm_logs(VM_CONTROL& control, bool with_error_logs);

// Decides what a failed start (code from start_vm) means: the job is lost
// (finish) or the host is in trouble for now (temporary exit). Never returns.
[[noreturn]] void handle_start_failure(VM_CONTROL& control, DRIVER_STATE& state, int32_t code);

// talve_temporary_exit; when its file cannot be written (the only way it
// returns), a line says so, the job's VM is removed from VirtualBox (when
// one was started; the disk image stays) and the job finishes with -108,
// the failure status for a temporary exit that could not be made.
[[noreturn]] void driver_temporary_exit(VM_CONTROL& control, int delay, const char* reason,
                                        bool is_notice);
// The same before any controller exists (no VM to remove).
[[noreturn]] void driver_temporary_exit_before_vm(int delay, const char* reason, bool is_notice);

// talve_finish, except that a failure whose low 8 bits are 0 (all the
// client sees of an exit status) finishes with 194 instead. A failure's
// log ends with the line "Job ended with status N: CAUSE." (the error
// code's text when `cause` is null), so that the log the client returns
// names the cause in words.
[[noreturn]] void driver_finish(int status, const char* cause = nullptr);

// What a cause says when the teardown (tear_down's non-zero `code`) failed:
// the VM is left in the hypervisor, and what was tried.
std::string teardown_failure(const VM_CONTROL& control, int code);

// The last line of a failed finish, without time stamp or line end.
std::string finish_cause_line(int status, const char* cause);

#endif  // QUARVEL_DRIVER_DIAGNOSIS_H_
