/*
 * Turns three flags of the runtime status into an early end of the job. watch_client_requests
 * lends the controller a predicate that reads them, and the two act functions carry out the
 * ending. Both first take the predicate away: nothing here clears the flags, so the ending's own
 * power-off and teardown calls would be cut short by the very request they serve.
 */
#include "driver/client_requests.h"

#include <string>

#include "driver/diagnosis.h"
#include "lib/errors.h"
#include "runtime/talve.h"

bool client_request_pending() {
  RUNTIME_STATUS& status = runtime_status();
  return status.client_lost || status.quit_requested || status.abort_requested;
}

void watch_client_requests(VM_CONTROL& control) {
  control.stop_requested = client_request_pending;
}

void stop_watching_client_requests(VM_CONTROL& control) {
  control.stop_requested = nullptr;
}

void act_on_client_request(VM_CONTROL& control) {
  RUNTIME_STATUS& status = runtime_status();
  // Tested before the abort, so when both are set the VM is kept rather than removed. This relies
  // on driver_temporary_exit not returning; otherwise a pending abort would be carried out as
  // well.
  if (status.client_lost || status.quit_requested) {
    stop_watching_client_requests(control);
    // Before the VM is started there is nothing to power off or keep.
    bool vm_started = !control.vm_target.empty();
    vm_log("NOTE: %s: %s\n",
           status.quit_requested ? "The client asked the job to quit" : "The client is gone",
           vm_started ? "powering the VM off and keeping it; the job carries on from its last "
                        "checkpoint when the client starts it again."
                      : "leaving before the VM was started; the job starts again when the "
                        "client restarts it.");
    control.restore_vm_priority();
    control.power_off();
    driver_temporary_exit(control, 86400, nullptr, false);
  }
  if (status.abort_requested) {
    stop_watching_client_requests(control);
    vm_log(
        "NOTE: The client asked the job to abort: removing the VM and its disk image, and "
        "ending the job with status 194.\n");
    control.restore_vm_priority();
    int result = control.tear_down();
    print_vm_logs(control, true);
    if (result == 0) {
      driver_finish(194, "the client aborted the job; the VM and its disk image were removed");
    }
    // A failed teardown keeps status 194; only the cause changes, to name what was left and the
    // code.
    std::string cause = "the client aborted the job; " + teardown_failure(control, result);
    driver_finish(194, cause.c_str());
  }
}

void act_on_hung_hypervisor(VM_CONTROL& control) {
  if (!control.hypervisor_hung) return;
  stop_watching_client_requests(control);
  vm_log("ERROR: %s did not answer in time, rescheduling task for a later time.\n",
         control.hypervisor_name());
  control.restore_vm_priority();
  control.power_off();
  driver_temporary_exit(control, 86400, "VM Hypervisor did not answer in time.", false);
}
