/*
 * Keeps the completion record under a relative name, so a restart must run in the same directory
 * to find it. Removal is left to an exit handler, which keeps the record unless the finish file
 * exists by then.
 */
#include "driver/completion.h"

#include <unistd.h>

#include <cstdlib>

#include "driver/client_requests.h"
#include "driver/diagnosis.h"
#include "lib/errors.h"
#include "lib/file_util.h"

namespace {

constexpr char kCompletedRecord[] = "vbox_job_completed.txt";

void remove_record_once_reported() {
  if (path_exists("talve_finish_called")) unlink(kCompletedRecord);
}

}  // namespace

void record_job_completed() {
  static bool arranged = false;
  if (write_file_durably(kCompletedRecord, "0\n") != 0) {
    vm_log("WARNING: can't record that the job completed.\n");
  }
  // Registers the handler once per process; if atexit fails, the next call tries again.
  if (!arranged) arranged = atexit(remove_record_once_reported) == 0;
}

bool job_recorded_completed() {
  return path_exists(kCompletedRecord);
}

void finish_if_completed_before(VM_CONTROL& control, bool environment_ready) {
  if (!job_recorded_completed()) return;
  stop_watching_client_requests(control);
  vm_log("NOTE: The job completed in an earlier run; finishing.\n");
  if (environment_ready) remove_vm_of_this_slot(control, true);
  record_job_completed();  // arranges the removal after this finish
  driver_finish(0);
}

void remove_vm_of_this_slot(VM_CONTROL& control, bool delete_media) {
  // Both checks precede setting vm_target, so the power-off and removal below cannot reach another
  // slot's VM.
  if (control.check_registration() != 0 || !control.settings_in_this_slot()) return;
  control.vm_target = control.vm_base_name;
  control.poll_state(false);
  control.power_off();
  control.remove_vm(delete_media);
}
