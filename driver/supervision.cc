#include "driver/supervision.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "driver/client_requests.h"
#include "driver/completion.h"
#include "driver/diagnosis.h"
#include "driver/guest_files.h"
#include "driver/side_files.h"
#include "driver/vm_settings.h"
#include "lib/clock.h"
#include "lib/file_util.h"
#include "lib/numbers.h"
#include "runtime/status_wake.h"
#include "runtime/talve.h"

void apply_throttles(const JOB_INIT_DATA& init_data, VM_CONTROL& control) {
  const GLOBAL_PREFS& prefs = init_data.global_preferences;
  control.set_cpu_cap(vm_cpu_cap(prefs.cpu_usage_limit));
  int kilobytes = vm_bandwidth_cap(prefs.max_bytes_sec_up, prefs.max_bytes_sec_down);
  if (kilobytes != 0) control.set_bandwidth_cap(kilobytes);
}

namespace {

// The reason is the hypervisor's when a condition of the host (the slot's
// disk full) made the step fail.
[[noreturn]] void reschedule(VM_CONTROL& control, const char* message) {
  stop_watching_client_requests(control);
  vm_log("%s", message);
  control.power_off();
  const char* reason = control.host_fault_reason();
  driver_temporary_exit(
      control, 86400, reason != nullptr ? reason : "VM job unmanageable, restarting later.", false);
}

// The hypervisor stopped the VM for the host's sake (the slot's disk
// full): the VM is powered off with its checkpoint kept, and the job left
// for later, never resumed into the same fault nor counted as run time.
void end_for_host_fault(VM_CONTROL& control) {
  const char* reason = control.host_fault_reason();
  if (reason == nullptr) return;
  stop_watching_client_requests(control);
  vm_log("NOTE: %s stopped the VM: %s\n", control.hypervisor_name(), reason);
  vm_log(
      "  This might be a temporary problem and so this job will be rescheduled for another "
      "time.\n");
  control.restore_vm_priority();
  control.power_off();
  driver_temporary_exit(control, 86400, reason, false);
}

// Steps 3 to 6: the ways out that the VM's state or the client decide.
void check_endings(DRIVER_STATE& state, VM_CONTROL& control) {
  act_on_client_request(control);
  act_on_hung_hypervisor(control);
  end_for_host_fault(control);
  if (!control.online) {
    stop_watching_client_requests(control);
    if (host_ran_out_of_memory(control)) {
      vm_log("NOTE: %s has failed to allocate enough memory to continue.\n",
             control.hypervisor_name());
      vm_log(
          "  This might be a temporary problem and so this job will be rescheduled for another "
          "time.\n");
      control.restore_vm_priority();
      control.power_off();
      driver_temporary_exit(control, 86400, "VM Hypervisor was unable to allocate enough memory.",
                            false);
    }
    bool premature = control.crashed || control.job_duration > state.elapsed_time;
    if (!premature) record_job_completed();
    // What the hypervisor knows of the crash, read while the VM's files
    // are still there.
    std::string crash = control.crashed ? control.crash_cause() : "";
    // A crashed or saved VM is removed, but its disk image stays: the job
    // fails, and the image is what is left to look at.
    control.tear_down(!control.crashed);
    if (premature) {
      vm_log("VM Premature Shutdown Detected.\n");
      print_vm_logs(control, true);
      control.read_vm_exit_status(state.vm_exit_code);
      std::string cause =
          control.crashed
              ? "the VM crashed or was stopped in a saved state before the job was done" +
                    (crash.empty() ? "" : " (" + crash + ")") +
                    "; the VM was removed, its disk image kept"
              : "the VM powered off before job_duration was reached; the VM and its disk image "
                "were removed";
      driver_finish(state.vm_exit_code != 0 ? state.vm_exit_code : 194, cause.c_str());
    }
    vm_log("Virtual machine exited.\n");
    print_vm_logs(control, false);
    driver_finish(0);
  }
  if (log_shows_guest_out_of_memory(control)) {
    stop_watching_client_requests(control);
    vm_log("ERROR: VM reports there is not enough memory to finish the task.\n");
    control.restore_vm_priority();
    print_vm_logs(control, true);
    // A final ending: the VM must not stay registered in the volunteer's
    // VirtualBox once the client deletes the slot.
    control.tear_down();
    driver_finish(205,
                  "the guest ran out of memory (EXIT_OUT_OF_MEMORY in the VM's log); the VM and "
                  "its disk image were removed");
  }
}

void report_status_block(DRIVER_STATE& state, const VM_CONTROL& control,
                         const JOB_INIT_DATA& init_data) {
  if (state.elapsed_time - state.last_status_report < 6000) return;
  state.last_status_report = state.elapsed_time;
  if (control.job_duration != 0)
    vm_log("Status Report: Job Duration: '%f'\n", control.job_duration);
  if (state.elapsed_time != 0) vm_log("Status Report: Elapsed Time: '%f'\n", state.elapsed_time);
  vm_log("Status Report: CPU Time: '%f'\n", state.cpu_time);
  if (init_data.global_preferences.daily_xfer_limit_mb != 0) {
    vm_log("Status Report: Network Bytes Sent (Total): '%f'\n", state.bytes_sent);
    vm_log("Status Report: Network Bytes Received (Total): '%f'\n", state.bytes_received);
  }
}

}  // namespace

// The driver asks the runtime only once its own threshold is met. Each yes
// enters a critical section, which the driver leaves at once: inside one
// the runtime would not watch for a lost client, and leaving it the usual
// way ends the process on a pending quit or abort, with the VM running and
// no exit file. So a request that arrives during the snapshot (it also ends
// a running snapshot command) is carried out after it, through the same
// path as anywhere else. An attempt that saved nothing is no checkpoint: a
// restart would not come back to it, so neither the state file nor the
// client hears of it, and the next attempt waits an interval.
void maybe_checkpoint(DRIVER_STATE& state, VM_CONTROL& control) {
  double threshold = control.minimum_checkpoint_interval +
                     std::max(state.last_checkpoint_mark, state.last_checkpoint_attempt) +
                     state.checkpoint_offset;
  if (state.elapsed_time < threshold || !checkpoint_due()) return;
  leave_critical_deferring_exit();
  state.checkpoint_offset = 0;
  control.snapshot_skipped = false;
  int result = control.take_snapshot(state.elapsed_time);
  if (result == 0 && control.snapshot_skipped) {
    state.last_checkpoint_attempt = state.elapsed_time;
    act_on_client_request(control);
    return;
  }
  if (result == 0) {
    state.last_checkpoint_mark = state.elapsed_time;
    save_state_file(state.elapsed_time, state.cpu_time, control);
  }
  checkpoint_done_deferring_exit();
  act_on_client_request(control);
  if (result != 0) {
    char message[256];
    snprintf(message, sizeof message,
             "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (%d)\n",
             result);
    reschedule(control, message);
  }
}

namespace {

void maybe_trickle(DRIVER_STATE& state) {
  // A NaN or negative interval from the command line means none at all.
  if (!(state.trickle_interval > 0) ||
      state.elapsed_time - state.last_trickle < state.trickle_interval) {
    return;
  }
  if (trickle_up_in_flight()) return;  // the client has not taken the last one yet
  if (!state.trickle_failing) vm_log("Status Report: Trickle-Up Event.\n");
  char body[128];
  snprintf(body, sizeof body, "<cpu_time>%f</cpu_time>", state.elapsed_time);
  int result = send_trickle_up("cpu_time", body);
  if (result != 0) {
    // Kept for the next pass, and said once until one goes out.
    if (!state.trickle_failing) vm_log("Sending Trickle-Up Event failed (%d).\n", result);
    state.trickle_failing = true;
    return;
  }
  state.trickle_failing = false;
  state.last_trickle = state.elapsed_time;
}

void maybe_apply_preferences(VM_CONTROL& control, JOB_INIT_DATA& init_data) {
  RUNTIME_STATUS& status = runtime_status();
  if (!status.reread_app_info) return;
  status.reread_app_info = 0;
  vm_log("Preference change detected\n");
  load_init_data();
  get_init_data(init_data);
  apply_throttles(init_data, control);
  vm_log("Checkpoint Interval is now %d seconds.\n",
         static_cast<int>(clamped_integer(init_data.checkpoint_period, INT32_MIN, INT32_MAX, 0)));
}

// Step 8: a pass while the client lets the job run.
void running_pass(DRIVER_STATE& state, VM_CONTROL& control, JOB_INIT_DATA& init_data) {
  if (control.paused) {
    int result = control.resume_vm();
    if (result != 0 && is_session_lock_error(result)) {
      reschedule(control, "ERROR: VM task failed to resume, rescheduling task for a later time.\n");
    }
  }
  if (state.pass_count % 10 == 0) {
    state.cpu_time = state.carried_cpu_time + control.read_vm_cpu_time();
  }
  // Trigger files still waiting for the client are looked at every pass.
  if (state.pass_count % 10 == 0 || state.triggers_waiting) {
    state.triggers_waiting = scan_trickle_triggers(control);
  }
  if (control.job_duration != 0) {
    state.fraction_done = state.elapsed_time / control.job_duration;
  } else if (!control.fraction_done_filename.empty()) {
    read_progress_file(state.fraction_done, control);
  }
  if (state.fraction_done > 1) state.fraction_done = 1;
  report_progress(state.cpu_time, state.last_checkpoint_mark, state.fraction_done);
  report_status_block(state, control, init_data);
  maybe_checkpoint(state, control);
  maybe_trickle(state);
  maybe_apply_preferences(control, init_data);
  if (control.job_duration != 0 && state.elapsed_time > control.job_duration) {
    stop_watching_client_requests(control);
    record_job_completed();
    control.tear_down();
    if (control.enable_tesk_dataformat) {
      note_slot_write("output", write_file_atomically("output", "Work Unit completed!\n"),
                      "the job's output file is missing");
    }
    driver_finish(0);
  }
}

void network_and_counters(DRIVER_STATE& state, VM_CONTROL& control,
                          const JOB_INIT_DATA& init_data) {
  if (control.enable_network) {
    bool suspend = runtime_status().suspend_network != 0;
    if (suspend && !control.network_suspended) control.set_network_cable(false);
    if (!suspend && control.network_suspended) control.set_network_cable(true);
  }
  if (init_data.global_preferences.daily_xfer_limit_mb != 0 && control.enable_network &&
      !control.paused) {
    if (--state.net_stats_countdown <= 0) {
      state.net_stats_countdown = 600;
      double value = 0;
      if (control.get_bytes_sent(value) == 0 && value != state.bytes_sent) {
        state.bytes_sent = value;
        state.net_stats_changed = true;
      }
      if (control.get_bytes_received(value) == 0 && value != state.bytes_received) {
        state.bytes_received = value;
        state.net_stats_changed = true;
      }
    }
  }
  if (state.net_stats_changed &&
      report_progress_full(state.elapsed_time, state.last_checkpoint_mark, state.fraction_done,
                           control.vm_process_id, state.bytes_sent, state.bytes_received) == 0) {
    state.net_stats_changed = false;
  }
}

}  // namespace

void supervise(DRIVER_STATE& state, VM_CONTROL& control, JOB_INIT_DATA& init_data) {
  RUNTIME_STATUS& status = runtime_status();
  int forwarded = control.pf_host_port, desktop = control.remote_desktop_port;
  for (;;) {
    double pass_start = now_seconds();
    ++state.pass_count;
    control.poll_state(true);
    // A port the hypervisor had to move while the VM ran (its forwarder
    // started again on a taken port): the client is told the new one.
    if (control.pf_host_port != forwarded) publish_port_forward(init_data, control);
    if (control.remote_desktop_port != desktop) publish_remote_desktop(init_data, control);
    forwarded = control.pf_host_port;
    desktop = control.remote_desktop_port;
    check_endings(state, control);
    bool suspended = status.suspended != 0;
    if (suspended) {
      if (!control.paused) {
        int result = control.pause_vm();
        if (result != 0 && is_session_lock_error(result)) {
          reschedule(control,
                     "ERROR: VM task failed to pause, rescheduling task for a later time.\n");
        }
      }
    } else {
      running_pass(state, control, init_data);
    }
    network_and_counters(state, control, init_data);
    double spent = now_seconds() - pass_start;
    if (spent < 0 || spent > 60) spent = 0;
    bool slept = 1 - spent > 0;
    // The rest of the second, cut short when the client changes a request
    // (suspend, resume, quit, abort, client loss, network), so that the
    // next pass acts on it at once; such a pass counts what it lasted.
    double counted = slept ? 1 : spent;
    if (slept && wait_for_status_change(1 - spent)) {
      counted = now_seconds() - pass_start;
      if (counted < 0 || counted > 1) counted = 1;
    }
    if (!suspended && !control.paused) state.elapsed_time += counted;
  }
}
