#include "driver/startup.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "driver/client_requests.h"
#include "driver/command_line.h"
#include "driver/completion.h"
#include "driver/diagnosis.h"
#include "driver/guest_files.h"
#include "driver/job_file.h"
#include "driver/side_files.h"
#include "driver/supervision.h"
#include "driver/version.h"
#include "driver/vm_settings.h"
#include "lib/clock.h"
#include "lib/errors.h"
#include "lib/file_util.h"
#include "lib/md5.h"
#include "lib/proc_info.h"
#include "runtime/talve.h"
#include "vmcontrol/hypervisor.h"
#include "vmcontrol/vm_guard.h"

namespace {

void seed_random() {
  struct stat info;
  unsigned now = static_cast<unsigned>(time(nullptr));
  unsigned seed =
      stat("vm_image.vdi", &info) == 0 ? static_cast<unsigned>(info.st_mtime) * now : now;
  srand(seed);
}

void check_environment(VM_CONTROL& control, const JOB_INIT_DATA& init_data) {
  if (control.detect_environment() != 0) {
    act_on_client_request(control);
    vm_log("Could not detect VM Hypervisor. Rescheduling execution for a later date.\n");
    driver_temporary_exit(control, 86400, "Detection of VM Hypervisor failed.", false);
  }
  if (!control.hypervisor_version.empty()) {
    vm_log("Detected: %s %s\n", control.hypervisor_name(), control.hypervisor_version.c_str());
  }
  if (path_exists((std::string(init_data.project_dir) + "/app_info.xml").c_str())) {
    vm_log("Detected: Anonymous Platform Enabled\n");
  }
  if (init_data.using_sandbox) vm_log("Detected: Sandbox Configuration Enabled\n");
  if (init_data.vbox_window || is_standalone()) {
    vm_log("Detected: Headless Mode Disabled\n");
    control.headless = false;
  }
  if (init_data.using_sandbox && init_data.vbox_window) {
    vm_log("Invalid configuration detected.\n");
    vm_log(
        "NOTE: TALVE cannot be installed as a service and run %s in headfull mode at the same "
        "time.\n",
        control.hypervisor_name());
    driver_temporary_exit(control, 86400, "Incompatible configuration detected.", false);
  }
  if (control.version_is_incompatible()) {
    vm_log("Incompatible version of %s detected. Please upgrade to a later version.\n",
           control.hypervisor_name());
    std::string reason = std::string("Incompatible version of ") + control.hypervisor_name() +
                         " detected; please upgrade.";
    driver_temporary_exit(control, 86400, reason.c_str(), true);
  }
  std::string message;
  if (!control.check_system_ready(message)) {
    act_on_client_request(control);
    vm_log("Could not communicate with VM Hypervisor. Rescheduling execution for a later date.\n");
    driver_temporary_exit(control, 86400, message.c_str(), false);
  }
}

void prepare_shared_directory(const VM_CONTROL& control) {
  if (!control.enable_shared_directory) return;
  if (path_exists("shared") && !is_directory("shared")) {
    vm_log("'shared' exists but is not a directory.\n");
  } else if (!path_exists("shared")) {
    int result = make_dir("shared");
    if (result != 0) vm_log("couldn't created shared directory: %s.\n", error_text(result));
  }
  copy_files_to_shared(control);
}

void name_vm(VM_CONTROL& control, const DRIVER_STATE& state, const JOB_INIT_DATA& init_data) {
  control.vm_base_name = "talve_";
  control.disk_image_file = "vm_image.vdi";
  char name[256];
  if (is_standalone()) {
    control.vm_base_name += "standalone";
    control.vm_description = "standalone";
    if (control.enable_floppyio) control.floppy_image_file = "vm_floppy.img";
    return;
  }
  control.vm_base_name +=
      md5_hex(init_data.result_name, strlen(init_data.result_name)).substr(0, 16);
  control.vm_description = init_data.result_name;
  if (state.image_number != 0) {
    snprintf(name, sizeof name, "%s_%d.%s", "vm_image", state.image_number, "vdi");
    control.disk_image_file = name;
  }
  if (control.enable_floppyio) {
    snprintf(name, sizeof name, "%s_%d.%s", "vm_floppy", init_data.slot, "img");
    control.floppy_image_file = name;
  }
}

void choose_cpu_count(VM_CONTROL& control, const DRIVER_STATE& state,
                      const JOB_INIT_DATA& init_data) {
  bool clamped = false;
  control.cpu_count = vm_cpu_count(state.thread_count, init_data.ncpus, clamped);
  if (clamped) {
    vm_log("WARNING: CPU count out of range (--nthreads %g, ncpus %g); using %s.\n",
           state.thread_count, init_data.ncpus, control.cpu_count.c_str());
  }
}

// The job cannot run without its disk image: said before anything is made.
void require_disk_image(const VM_CONTROL& control) {
  if (path_exists(control.disk_image_file.c_str())) return;
  std::string cause =
      "the disk image " + control.disk_image_file + " is not in the slot directory; no VM was made";
  vm_log("ERROR: %s.\n", cause.c_str());
  driver_finish(ERR_NOT_FOUND, cause.c_str());
}

// The job's run time was used up before this start: nothing is started,
// and a VM an earlier run left registered is removed.
[[noreturn]] void end_used_up_budget(VM_CONTROL& control, const DRIVER_STATE& state) {
  stop_watching_client_requests(control);
  vm_log(
      "NOTE: The job's time budget is used up (run time %.0f s, job_duration %.0f s): ending "
      "the job with status 197 without starting the VM.\n",
      state.elapsed_time, control.job_duration);
  remove_vm_of_this_slot(control, false);
  char cause[256];
  snprintf(cause, sizeof cause,
           "the job's time budget was already used up (run time %.0f s, job_duration %.0f s)",
           state.elapsed_time, control.job_duration);
  driver_finish(197, cause);
}

// A VM that stopped before it came online never will: the start failed.
void end_start_if_vm_stopped(VM_CONTROL& control, DRIVER_STATE& state) {
  if (!control.vm_stopped()) return;
  if (control.vm_process_id != 0 && process_ended(control.vm_process_id)) {
    vm_log("ERROR: The VM process (PID %d) ended while the VM was starting.\n",
           control.vm_process_id);
  } else {
    vm_log("ERROR: The VM stopped while starting (state '%s').\n", control.state_name.c_str());
  }
  handle_start_failure(control, state, ERR_VM_STOPPED_STARTING);
}

// Waits up to 300 s for the VM to be online and done restoring; ends the
// start at once when the VM stops meanwhile.
void wait_until_online(VM_CONTROL& control, DRIVER_STATE& state) {
  double deadline = now_seconds() + 300;
  control.state_name.clear();  // only what the queries from now on say
  do {
    act_on_client_request(control);
    act_on_hung_hypervisor(control);
    control.poll_state(false);
    if (control.online && !control.restoring) break;
    end_start_if_vm_stopped(control, state);
    sleep_seconds(1);
  } while (now_seconds() <= deadline);
  control.lower_vm_priority();
  control.poll_state(true);
  act_on_client_request(control);
  act_on_hung_hypervisor(control);
  if (now_seconds() >= deadline) {
    stop_watching_client_requests(control);
    vm_log("NOTE: VM failed to enter an online state within the timeout period.\n");
    vm_log(
        "  This might be a temporary problem and so this job will be rescheduled for another "
        "time.\n");
    control.restore_vm_priority();
    control.power_off();
    driver_temporary_exit(control, 86400,
                          "VM Hypervisor failed to enter an online state in a timely fashion.",
                          false);
  }
}

// Reads the job description into `job`, logging each problem; one that
// the job cannot run with ends it, its line the job's last.
void read_job_description(VM_JOB_SPEC& job) {
  std::vector<JOB_PROBLEM> problems;
  int result = parse_job_file(job, &problems);
  if (result == 0) return;
  vm_log("can't parse job file: %d\n", result);
  std::string cause = "vbox_job.xml can't be opened";
  for (const JOB_PROBLEM& problem : problems) {
    if (!problem.stops_job || result == ERR_FOPEN_FAILED) continue;
    cause = job_problem_line("vbox_job.xml", problem).substr(strlen("ERROR: "));
    break;
  }
  driver_finish(result, cause.c_str());
}

// The job's controller, made once: the hypervisor the command line names,
// else the one the job description asks for. A hypervisor this build has
// no implementation of is one that is not installed: the job is left for
// later.
std::unique_ptr<VM_CONTROL> make_job_control(const DRIVER_STATE& state) {
  JOB_FILE_CHOICES choices = job_file_choices();
  if (choices.hypervisor_refused) {
    // Which hypervisor to look for is not known: the job ends with the
    // line that names the value, whatever this host has.
    VM_JOB_SPEC unused;
    read_job_description(unused);
  }
  HYPERVISOR_KIND kind = state.hypervisor_given ? state.hypervisor : choices.hypervisor;
  std::unique_ptr<VM_CONTROL> control = make_vm_control(kind, client_request_pending);
  if (control == nullptr) {
    vm_log("ERROR: This build of quarvel has no hypervisor for '%s'.\n",
           hypervisor_kind_text(kind));
    vm_log("Could not detect VM Hypervisor. Rescheduling execution for a later date.\n");
    driver_temporary_exit_before_vm(86400, "Detection of VM Hypervisor failed.", false);
  }
  control->register_only = state.register_only;
  // The hypervisor's checks come before the description is read into the
  // controller; the acceleration they choose depends on this element.
  control->allow_emulation = choices.allow_emulation;
  return control;
}

}  // namespace

int run_job(DRIVER_STATE& state) {
  talve_runtime_init(wrapper_runtime_options(state));
  install_vm_guard("/proc/self/exe");
  JOB_INIT_DATA init_data;
  get_init_data(init_data);
  vm_log("quarvel (%d.%d.%d): starting\n", QUARVEL_VERSION_MAJOR, QUARVEL_VERSION_MINOR,
         QUARVEL_VERSION_PATCH);
  // Reported here, once the log is stderr.txt, which the client collects.
  std::string unknown = unknown_options_warning(state);
  if (!unknown.empty()) vm_log("%s\n", unknown.c_str());
  for (const std::string& warning : state.option_warnings) vm_log("%s\n", warning.c_str());
  seed_random();
  state.checkpoint_offset = static_cast<int>(random_unit() * 100000) % 600;
  vm_log("Feature: Checkpoint interval offset (%d seconds)\n",
         static_cast<int>(state.checkpoint_offset));
  if (state.trickle_interval > 0) {
    vm_log("Feature: Enabling trickle-ups (Interval: %f)\n", state.trickle_interval);
  }
  std::unique_ptr<VM_CONTROL> made = make_job_control(state);
  VM_CONTROL& control = *made;
  watch_client_requests(control);
  if (resolve_slot_directory() != 0) {
    vm_log("ERROR: can't read the path of the slot directory; the VM can't be set up.\n");
    driver_finish(ERR_GETCWD_FAILED, "the path of the slot directory can't be read");
  }
  // A guard of a killed earlier run may still be powering the VM off; the
  // VM is not touched before it is done.
  wait_for_earlier_guards(slot_directory(), 120, client_request_pending);
  act_on_client_request(control);
  if (job_recorded_completed()) {
    parse_job_file(control);
    name_vm(control, state, init_data);
    finish_if_completed_before(control, control.detect_environment() == 0);
  }
  check_environment(control, init_data);
  read_job_description(control);
  // A job that names trigger files sends trickles, periodic ones or not.
  if (!control.trickle_trigger_files.empty()) allow_trickle_up();
  vm_log("Detected: Minimum checkpoint interval (%f seconds)\n",
         control.minimum_checkpoint_interval);
  name_vm(control, state, init_data);
  require_disk_image(control);
  prepare_shared_directory(control);
  choose_cpu_count(control, state, init_data);
  load_state_file(state.elapsed_time, state.cpu_time, control);
  load_guest_log_mark(control);
  control.guest_log_echoed = [](const VM_CONTROL& echoing) { save_guest_log_mark(echoing); };
  state.carried_cpu_time = state.last_checkpoint_mark = state.cpu_time;
  if (control.job_duration != 0 && state.elapsed_time > control.job_duration) {
    end_used_up_budget(control, state);
  }
  int result = control.start_vm(state.cpu_time > 0);
  if (result != 0) handle_start_failure(control, state, result);
  vm_log("Reporting VM Process ID to TALVE.\n");
  report_progress_full(state.cpu_time, state.last_checkpoint_mark, state.fraction_done,
                       control.vm_process_id, state.bytes_sent, state.bytes_received);
  wait_until_online(control, state);
  send_init_data_to_guest(init_data, control);
  publish_port_forward(init_data, control);
  publish_remote_desktop(init_data, control);
  save_state_file(state.elapsed_time, state.cpu_time, control);
  runtime_status().reread_app_info = 1;
  supervise(state, control, init_data);
}
