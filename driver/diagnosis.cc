#include "driver/diagnosis.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "driver/client_requests.h"
#include "driver/completion.h"
#include "driver/side_files.h"
#include "lib/clock.h"
#include "lib/errors.h"
#include "lib/log_prefix.h"
#include "runtime/talve.h"
#include "vmcontrol/vm_guard.h"

namespace {

bool text_has(const std::string& text, std::initializer_list<const char*> codes) {
  for (const char* code : codes) {
    if (text.find(code) != std::string::npos) return true;
  }
  return false;
}

// The guest's own marker is looked for in the whole VM log; the
// hypervisor's codes only in what the hypervisor itself wrote.
bool log_has(const VM_CONTROL& control, std::initializer_list<const char*> codes) {
  return text_has(control.vm_log_text, codes);
}

bool hypervisor_log_has(const VM_CONTROL& control, std::initializer_list<const char*> codes) {
  return text_has(control.hypervisor_log_text(), codes);
}

const char kFirmwareNote[] =
    "   NOTE: TALVE has detected that your computer's processor supports hardware acceleration "
    "for\n"
    "    virtual machines but the hypervisor failed to successfully launch with this feature "
    "enabled.\n"
    "    This means that the hardware acceleration feature has been disabled in the computer's "
    "BIOS.\n"
    "    Please enable this feature in your computer's BIOS.\n"
    "    Intel calls it 'VT-x'\n"
    "    AMD calls it 'AMD-V'\n"
    "    More information can be found here: "
    "https://en.wikipedia.org/wiki/X86_virtualization"
    "\n    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";

const char kAlreadyRunningNote[] =
    "   NOTE: VM was already running.\n"
    "    TALVE will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";

const char kSessionLockNote[] =
    "   NOTE: VM session lock error encountered.\n"
    "    TALVE will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";

struct START_OUTCOME {
  bool lost = true;
  bool tear_down = true;
  bool delete_media = true;
  bool power_off = false;  // a VM that may have come up regardless is stopped
  bool dump_logs = false;
  std::string note;  // "" for none
  const char* reason = "";
  const char* cause = nullptr;  // a lost job's last line, in words
  bool quotes_crash = false;    // the cause quotes crash_cause when it has one
  int status = 0;
};

// The note for a hypervisor the wrapper stopped waiting for.
std::string hung_note(const VM_CONTROL& control) {
  return std::string("   NOTE: ") + control.hypervisor_name() +
         " did not answer in time.\n"
         "    This might be a temporary problem and so this job will be rescheduled for another "
         "time.\n";
}

const char kOtherSlotNote[] =
    "   NOTE: A VM of the same name belongs to another job on this computer; it was left alone.\n"
    "    This job will be rescheduled for another time.\n";

// A 64-bit guest type on a host whose processor offers VirtualBox no
// VT-x/AMD-V: the start is refused before the VM runs, and the temporary
// exit's reason alone would send the volunteer to upgrade, which cannot
// help. VirtualBox 6.1 and later run no guest at all without it.
const char kNoHwaccelNote[] =
    "   NOTE: This job's guest type is 64-bit and needs hardware virtualisation (VT-x/AMD-V), "
    "which this computer's processor does not offer (it lacks it, it is switched off in the "
    "firmware, or the computer is itself a virtual machine); upgrading TALVE does not help, a "
    "32-bit os_name or another computer does.\n";
const char kNoHwaccelNoteModern[] =
    "   NOTE: This job's guest type is 64-bit and needs hardware virtualisation (VT-x/AMD-V), "
    "which this computer's processor does not offer (it lacks it, it is switched off in the "
    "firmware, or the computer is itself a virtual machine); upgrading TALVE does not help, "
    "another computer does (VirtualBox 6.1 and later run no guest without it).\n";

const char* missing_hwaccel_note(const VM_CONTROL& control) {
  if (control.os_name.find("_64") == std::string::npos) return nullptr;
  JOB_INIT_DATA init_data;
  get_init_data(init_data);
  const char* features = init_data.host_info.p_features;
  bool offered = strstr(features, "vmx") != nullptr || strstr(features, "svm") != nullptr;
  if (offered && strstr(features, "hypervisor") == nullptr) return nullptr;
  return control.hwaccel_needed_by_every_guest() ? kNoHwaccelNoteModern : kNoHwaccelNote;
}

START_OUTCOME classify_start_failure(const VM_CONTROL& control, int32_t code) {
  START_OUTCOME outcome;
  outcome.status = code;
  if (code == ERR_VBM_TIMEOUT || control.hypervisor_hung) {
    // The wrapper ended a call itself: nothing says the job is lost, and
    // the VM and its disk image stay for the retry.
    outcome.lost = false;
    outcome.power_off = true;
    outcome.note = hung_note(control);
    outcome.reason = "VM Hypervisor did not answer in time.";
  } else if (control.start_refusal_reason() != nullptr) {
    // The hypervisor cannot run the guest on this host for now: nothing
    // says the job is lost.
    outcome.lost = false;
    outcome.reason = control.start_refusal_reason();
  } else if (control.register_only && code == ERR_FOPEN_FAILED) {
    // Stopping after registration was asked for: the VM and its disk image
    // are what it was for.
    outcome.tear_down = false;
    outcome.cause =
        "--register_only asked for the VM to be registered and not started; the VM and its "
        "disk image are left in VirtualBox";
  } else if (code == ERR_VM_OF_OTHER_SLOT) {
    outcome.lost = false;
    outcome.note = kOtherSlotNote;
    outcome.reason = "A VM of the same name belongs to another job.";
  } else if (code == ERR_PROCESS_DIDNT_EXIT) {
    outcome.lost = false;
    outcome.note = kAlreadyRunningNote;
    outcome.reason = "VM environment needed to be cleaned up.";
  } else if (code == ERR_INVALID_PARAMETER) {
    outcome.lost = false;
    const char* note = missing_hwaccel_note(control);
    if (note != nullptr) outcome.note = note;
    outcome.reason = "Please upgrade TALVE to the latest version.";
  } else if (code == VBOX_RPC_SERVER_UNAVAILABLE) {
    outcome.note =
        "    VboxSvc crashed while attempting to restore the current snapshot.  This is a "
        "critical\n"
        "    operation and this job cannot be recovered.\n";
    outcome.status = ERR_EXEC_FAILED;
    // The job is lost, so its VM must not stay registered in the
    // volunteer's VirtualBox; the disk image stays for inspection.
    outcome.delete_media = false;
    outcome.cause =
        "the VirtualBox service crashed while restoring the snapshot; the VM was removed, its "
        "disk image kept";
  } else if (log_shows_hwaccel_disabled(control)) {
    outcome.note = kFirmwareNote;
    outcome.status = ERR_EXEC_FAILED;
    outcome.cause = "hardware virtualisation (VT-x/AMD-V) is disabled in the firmware (BIOS/UEFI)";
  } else if (log_shows_hwaccel_missing(control)) {
    outcome.note =
        "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was "
        "configured "
        "to require\n    hardware acceleration for virtual machines, but your processor does not "
        "support the required feature.\n    Please report this issue to the project so that it can "
        "be addresssed.\n";
    outcome.cause =
        "the guest type needs hardware virtualisation (VT-x/AMD-V), which this "
        "processor lacks";
  } else if (log_shows_hwaccel_in_use(control)) {
    outcome.lost = false;
    outcome.note =
        "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware "
        "acceleration\n    for virtual machines feature in exclusive mode.\n";
    outcome.reason = "Forign VM Hypervisor locked hardware acceleration features.";
  } else if (host_ran_out_of_memory(control)) {
    outcome.lost = false;
    outcome.note = std::string("   NOTE: ") + control.hypervisor_name() +
                   " has failed to allocate enough memory to start the configured virtual "
                   "machine.\n    This might be a temporary problem and so this job will be "
                   "rescheduled for another time.\n";
    outcome.reason = "VM Hypervisor was unable to allocate enough memory to start VM.";
  } else if (is_session_lock_error(code)) {
    outcome.lost = false;
    outcome.note = kSessionLockNote;
    outcome.reason = "VM environment needed to be cleaned up.";
  } else if (code == ERR_VM_STOPPED_STARTING) {
    // As for a VM that crashes while it runs: the disk image stays.
    outcome.dump_logs = true;
    outcome.delete_media = false;
    outcome.quotes_crash = true;
    outcome.cause = "the VM stopped before it came online; the VM was removed, its disk image kept";
  } else {
    outcome.dump_logs = true;
    outcome.quotes_crash = true;
    outcome.cause = "the VM could not be made or started; the VM was removed";
  }
  return outcome;
}

void print_note(const std::string& note) {
  if (note.empty()) return;
  char prefix[256];
  fprintf(stderr, "%s\n%s", driver_msg_prefix(prefix, sizeof prefix), note.c_str());
}

}  // namespace

bool log_shows_guest_out_of_memory(const VM_CONTROL& control) {
  return log_has(control, {"EXIT_OUT_OF_MEMORY"});
}

bool log_shows_host_out_of_memory(const VM_CONTROL& control) {
  return hypervisor_log_has(control, {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY"});
}

bool host_ran_out_of_memory(const VM_CONTROL& control) {
  return control.host_out_of_memory() || log_shows_host_out_of_memory(control);
}

bool log_shows_hwaccel_missing(const VM_CONTROL& control) {
  return hypervisor_log_has(control, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
}

bool log_shows_hwaccel_in_use(const VM_CONTROL& control) {
  return hypervisor_log_has(control, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"});
}

bool log_shows_hwaccel_disabled(const VM_CONTROL& control) {
  return hypervisor_log_has(control, {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED",
                           "VERR_VMX_MSR_VMXON_DISABLED", "VERR_VMX_MSR_SMX_VMXON_DISABLED"});
}

void print_vm_logs(VM_CONTROL& control, bool with_error_logs) {
  // A torn-down VM's log went with its folder: then the tail read last,
  // which holds what the VM wrote before it ended (a guest's panic).
  std::string service, vm = control.vm_log_text, trace;
  control.read_service_log(service, true);
  control.read_vm_log(vm, true);
  control.read_trace_log(trace, true);
  int status = 0;
  control.read_vm_exit_status(status);
  if (with_error_logs) {
    fprintf(
        stderr,
        "\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n    VM Trace Log:\n\n%s",
        service.c_str(), vm.c_str(), trace.c_str());
  }
  if (status != 0) fprintf(stderr, "\n    VM Exit Code: %d (0x%x)\n\n", status, status);
}

void handle_start_failure(VM_CONTROL& control, DRIVER_STATE& state, int32_t code) {
  // A call ended for a client request: the request decides, as anywhere.
  act_on_client_request(control);
  stop_watching_client_requests(control);
  // The classifiers look for the failed start's own codes: read the log
  // as the start left it.
  control.read_vm_log(control.vm_log_text, true);
  START_OUTCOME outcome = classify_start_failure(control, code);
  if (outcome.lost) {
    if (control.register_only && code == ERR_FOPEN_FAILED) {
      vm_log(
          "NOTE: --register_only: the VM %s is registered and not started; ending the job "
          "(status %d) with the VM and its disk image left in VirtualBox.\n",
          control.vm_base_name.c_str(), outcome.status);
    }
    // What the hypervisor knows of why the VM stopped, read while the VM's
    // files are still there.
    std::string crash = outcome.quotes_crash ? control.crash_cause() : "";
    int torn_down = outcome.tear_down ? control.tear_down(outcome.delete_media) : 0;
    save_state_file(state.elapsed_time, state.cpu_time, control);
    print_note(outcome.note);
    if (outcome.dump_logs) print_vm_logs(control, true);
    std::string cause = outcome.cause != nullptr ? outcome.cause : "";
    if (!crash.empty()) {
      size_t at = cause.find("; the VM was removed");
      cause.insert(at == std::string::npos ? cause.size() : at, " (" + crash + ")");
    }
    if (torn_down != 0) {
      // Not "removed": say what was left and tried.
      cause = cause.substr(0, cause.find("; the VM was removed")) + "; " +
              teardown_failure(control, torn_down);
    }
    if (outcome.dump_logs) {
      cause += std::string(" (") + std::to_string(code) + ": " + error_text(code) + ")";
    }
    driver_finish(outcome.status, cause.c_str());
  }
  if (outcome.power_off || vm_may_be_running()) {
    // A start that hung, or failed after the start command, may still have
    // brought the VM up; nobody would supervise it until the retry.
    control.poll_state(false);
    control.power_off();
  }
  if (control.vm_process_id != 0) {
    report_progress_full(state.cpu_time, state.last_checkpoint_mark, state.fraction_done,
                         control.vm_process_id, state.bytes_sent, state.bytes_received);
  }
  sleep_seconds(5);
  print_note(outcome.note);
  driver_temporary_exit(control, 86400, outcome.reason, false);
}

void driver_temporary_exit(VM_CONTROL& control, int delay, const char* reason, bool is_notice) {
  int result = talve_temporary_exit(delay, reason, is_notice);
  // Only when the file could not be written: the client would take a plain
  // exit for success, so the job ends as a failure it can see, and, as at
  // every final ending, without its VM left registered in VirtualBox.
  vm_log("ERROR: can't write talve_temporary_exit (%d: %s); ending the job instead.\n", result,
         error_text(result));
  stop_watching_client_requests(control);
  bool vm_started = !control.vm_target.empty();
  if (vm_started) remove_vm_of_this_slot(control, false);
  driver_finish(ERR_FOPEN_FAILED,
                vm_started ? "the temporary exit could not be recorded (talve_temporary_exit "
                             "can't be written); the VM was removed, its disk image kept"
                           : "the temporary exit could not be recorded (talve_temporary_exit "
                             "can't be written)");
}

void driver_temporary_exit_before_vm(int delay, const char* reason, bool is_notice) {
  int result = talve_temporary_exit(delay, reason, is_notice);
  vm_log("ERROR: can't write talve_temporary_exit (%d: %s); ending the job instead.\n", result,
         error_text(result));
  driver_finish(ERR_FOPEN_FAILED,
                "the temporary exit could not be recorded (talve_temporary_exit can't be written)");
}

std::string teardown_failure(const VM_CONTROL& control, int code) {
  return std::string("the VM could not be removed and is left in ") + control.hypervisor_name() +
         " (a power-off, then its removal were tried: " + std::to_string(code) + ": " +
         error_text(code) + ")";
}

std::string finish_cause_line(int status, const char* cause) {
  std::string line = "Job ended with status " + std::to_string(status);
  if ((status & 0xff) != status) line += " (exit status " + std::to_string(status & 0xff) + ")";
  line += ": ";
  line += cause != nullptr ? cause : error_text(status);
  return line + ".";
}

void driver_finish(int status, const char* cause) {
  if (status != 0 && (status & 0xff) == 0) status = 194;
  if (status == 0) talve_finish(0);
  talve_finish_reason(status, finish_cause_line(status, cause).c_str());
}
