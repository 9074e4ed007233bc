// Starting the VM, following its state, pausing, resuming and powering it
// off, snapshots as checkpoints, and the VirtualBox log readers.
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lib/clock.h"
#include "lib/errors.h"
#include "lib/file_util.h"
#include "lib/log_file.h"
#include "lib/numbers.h"
#include "lib/proc_info.h"
#include "vmcontrol/vbox/vbox_control.h"
#include "vmcontrol/vm_guard.h"

namespace {

// How a state name reads. RUNNING: online. TRANSITIONAL: an operation on
// the VM; online while the VM process still runs (or before its process id
// is known), otherwise a VM that stopped under it. CLEAN_END: the guest
// ended on its own (only poweroff). CRASHED: ended, not on its own; the job
// fails and keeps its disk image.
enum STATE_KIND { RUNNING, TRANSITIONAL, CLEAN_END, CRASHED };

// The three flags refine the kind and are copied by poll_state into the VM's own saving, restoring
// and paused fields. They mean something only for a state that counts as online: every row that
// sets one is RUNNING.
struct STATE_ENTRY {
  const char* name;
  STATE_KIND kind;
  bool saving, restoring, paused;
};

// Every state VBoxManage prints in its machine-readable listing.
constexpr STATE_ENTRY kStates[] = {
    {"running", RUNNING, false, false, false},
    {"paused", RUNNING, false, false, true},
    {"starting", RUNNING, false, false, false},
    {"stopping", RUNNING, false, false, false},
    {"saving", RUNNING, true, false, false},
    {"restoring", RUNNING, false, true, false},
    {"livesnapshotting", RUNNING, false, false, false},
    {"deletingsnapshotlive", RUNNING, false, false, false},
    {"deletingsnapshotlivepaused", RUNNING, false, false, false},
    {"onlinesnapshotting", TRANSITIONAL, false, false, false},
    {"teleporting", TRANSITIONAL, false, false, false},
    {"teleportingpausedvm", TRANSITIONAL, false, false, false},
    {"teleportingin", TRANSITIONAL, false, false, false},
    {"deletingsnapshot", TRANSITIONAL, false, false, false},
    {"restoringsnapshot", TRANSITIONAL, false, false, false},
    {"settingup", TRANSITIONAL, false, false, false},
    {"snapshotting", TRANSITIONAL, false, false, false},
    {"poweroff", CLEAN_END, false, false, false},
    {"aborted", CRASHED, false, false, false},
    {"gurumeditation", CRASHED, false, false, false},
    {"aborted-saved", CRASHED, false, false, false},
    {"saved", CRASHED, false, false, false},
    {"teleported", CRASHED, false, false, false},
};

// Exact, case-sensitive match on the name. The pointer leads into the constant table, so it stays
// valid for the whole run; null means the name is not in the table, and callers must handle that.
const STATE_ENTRY* state_entry(const std::string& name) {
  for (const STATE_ENTRY& entry : kStates) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

// A state no VirtualBox known here prints is logged once per name.
void note_unknown_state(const std::string& name) {
  static std::vector<std::string> noted;
  for (const std::string& seen : noted) {
    if (seen == name) return;
  }
  noted.push_back(name);
  vm_log("WARNING: VM state '%s' is unknown; handling the VM as crashed.\n", name.c_str());
}

// A log file read whole, or its last 8,192 bytes beginning at a whole line.
// With a mirror the file is first brought up to date in its copy in the
// slot, and read from there; when the copy cannot be kept, from the source.
int read_log(const std::string& source, const std::string& copy, FILE_MIRROR* mirror,
             std::string& out, bool tail) {
  std::string path = source;
  if (mirror != nullptr) {
    int result = mirror_file(*mirror, source.c_str(), copy.c_str());
    // A missing source is reported even when an older copy is still in the slot, so a caller never
    // takes the log of an earlier VM for the present one. Other mirror errors fall through and
    // read the source directly.
    if (result == ERR_NOT_FOUND) return result;
    if (result == 0) path = copy;
  } else if (!path_exists(source.c_str())) {
    return ERR_NOT_FOUND;
  }
  std::string text;
  read_file_text(path.c_str(), text, tail ? 8192 : 0, tail);
  if (tail && text.size() > 7999) {
    size_t feed = text.find('\n');
    text.erase(0, feed == std::string::npos ? text.size() : feed + 1);
  }
  out = std::move(text);
  return 0;
}

// The VM process has ended; judged by the held process while the guard
// holds it, so that a process that took its id later does not count.
bool vm_process_gone(const VM_CONTROL& control) {
  if (control.vm_process_id == 0) return false;
  if (guarded_vm_process() == control.vm_process_id) return !guarded_vm_process_running();
  return process_ended(control.vm_process_id);
}

// Before a power-off: whether the VM runs, from a fresh state query, not
// from an earlier one (the VM may have been started since). When
// VirtualBox does not answer, from the VM's process once its id is known;
// without that, it may run from the start command until known off.
void refresh_run_state(VM_CONTROL& control) {
  std::string before = control.state_name;
  control.state_name.clear();
  control.poll_state(false);
  if (!control.state_name.empty()) return;
  control.state_name = before;
  if (control.vm_process_id != 0) {
    control.online = !vm_process_gone(control);
  } else {
    control.online = vm_may_be_running();
  }
}

}  // namespace

// Brings the VM from whatever an earlier run left to a started one. A registered VM is used as it
// is; a settings file without a registration is registered again; with neither, the VM is
// provisioned. A half-made VM is first reduced to the last of these cases by removing it and
// setting the result to ERR_NOT_FOUND. Only then is the VM powered off if still online, set back
// to its snapshot when asked, and started.
int VBOX_CONTROL::start_vm(bool restore_snapshot) {
  int result = check_registration();
  // This check has to come before the clean-up below, which could otherwise remove a VM that
  // belongs to another slot.
  if (result == 0 && !settings_in_this_slot()) return ERR_VM_OF_OTHER_SLOT;
  if ((result == 0 || (result == ERR_NOT_FOUND && has_settings_file())) &&
      !vm_recorded_complete()) {
    // An earlier run ended between the VM's creation and its last
    // provisioning step: remove it, keeping the disk image, and make it anew.
    vm_log("NOTE: The VM was not completely made; removing it to make it again.\n");
    // Removal works on a registered VM, so one known only by its settings file is registered
    // first. The false argument keeps the disk image, which the new VM needs.
    if (result == 0 || register_existing() == 0) {
      vm_target = vm_base_name;
      remove_vm(false);
    }
    result = ERR_NOT_FOUND;
  }
  if (result == ERR_NOT_FOUND) {
    if (has_settings_file()) {
      result = register_existing();
      if (result != 0) return result;
    } else {
      if (is_disk_image_known()) {
        result = remove_stale_vm();
        if (result != 0) return result;
      }
      result = provision_vm();
      if (result != 0) return result;
    }
  }
  // With register_only set nothing is started, and the caller gets ERR_FOPEN_FAILED rather than 0.
  if (register_only) return ERR_FOPEN_FAILED;
  vm_target = vm_base_name;
  // The flags may be older than this run's first look at the VM, so the state is asked for before
  // online is used. A VM still running from an earlier run must go down first: neither a snapshot
  // restore nor a second start works on a running VM.
  poll_state(false);
  if (online && power_off() != 0) return ERR_PROCESS_DIDNT_EXIT;
  if (restore_snapshot) {
    result = restore_current_snapshot();
    if (result != 0) return result;
  }
  return startvm_and_wait();
}

int VBOX_CONTROL::startvm_and_wait() {
  vm_log("Starting VM.\n");
  // From here on the VM may run, whatever the command answers.
  guard_vm_start(vm_target.c_str(), hypervisor_name());
  std::string command, output;
  int result = vbm_run(command, output, "start VM", true, false, true,
                       headless ? "startvm \"%s\" --type headless" : "startvm \"%s\"", {vm_target});
  if (result == 0) {
    for (int waits = 0;;) {
      if (!pause_unless_stopped(1)) {
        result = ERR_VBM_STOPPED;
        break;
      }
      ++waits;
      find_vm_process_id();
      if (vm_process_id != 0) break;
      if (waits > 45) {
        result = ERR_TIMEOUT;
        break;
      }
    }
  }
  if (result == 0) {
    guard_vm_process(vm_process_id, vm_target.c_str(), hypervisor_name());
    vm_log("Successfully started VM. (PID = '%d')\n", vm_process_id);
  } else {
    vm_log("VM failed to start.\n");
  }
  return result;
}

// Takes the process id from the VM's own log, through the same mirror and slot copy that
// read_vm_log uses. When the copy cannot be kept the source is searched instead. On ERR_NOT_FOUND
// vm_process_id keeps its value.
int VBOX_CONTROL::find_vm_process_id() {
  // The log is searched in pieces: it may already be large.
  std::string source = vm_base_name + "/Logs/VBox.log";
  std::string copy = slot_directory() + "/VBox.log";
  int result = mirror_file(vm_log_mirror, source.c_str(), copy.c_str());
  if (result == ERR_NOT_FOUND) return result;
  std::string value;
  if (find_in_file((result == 0 ? copy : source).c_str(), "Process ID: ", value, 255) != 0 ||
      value.empty()) {
    return ERR_NOT_FOUND;
  }
  vm_process_id = atoi(value.c_str());
  return 0;
}

void VBOX_CONTROL::poll_state(bool log_state) {
  if (vm_process_id != 0 && !process_alive(vm_process_id)) {
    vm_log("Status Report: virtualbox/vboxheadless is no longer running.\n");
  }
  std::string command, output;
  int result = vbm_run(command, output, "VM state", false, false, false,
                       "showvminfo \"%s\" --machinereadable ", {vm_target});
  size_t at = output.find("VMState=\"");
  if (result == 0 && at != std::string::npos) {
    at += strlen("VMState=\"");
    std::string state = output.substr(at, output.find('"', at) - at);
    state_name = state;
    const STATE_ENTRY* entry = state_entry(state);
    if (entry == nullptr) note_unknown_state(state);
    STATE_KIND kind = entry != nullptr ? entry->kind : CRASHED;
    bool process_gone = vm_process_gone(*this);
    if (kind == TRANSITIONAL) kind = process_gone ? CRASHED : RUNNING;
    online = kind == RUNNING;
    saving = entry != nullptr && entry->saving;
    restoring = entry != nullptr && entry->restoring;
    paused = entry != nullptr && entry->paused;
    crashed = kind == CRASHED;
    if (!online && log_state && state != "aborted" && state != "gurumeditation") {
      vm_log("VM is no longer is a running state. It is in '%s'.\n", state.c_str());
    }
    if (log_state && state != last_logged_state()) {
      vm_log("VM state change detected. (old = '%s', new = '%s')\n", last_logged_state().c_str(),
             state.c_str());
      last_logged_state() = state;
    }
  }
  read_vm_log(vm_log_text, true);
  echo_guest_log();
}

bool VBOX_CONTROL::vm_stopped() const {
  if (vm_process_gone(*this)) return true;
  const STATE_ENTRY* entry = state_entry(state_name);
  return entry != nullptr && (entry->kind == CLEAN_END || entry->kind == CRASHED);
}

void VBOX_CONTROL::echo_guest_log() {
  std::string path = vm_base_name + "/Logs/VBox.log";
  const std::string& id = cached_vm_log_identity(path, vm_log_identity_cache);
  if (id.empty()) return;
  int echoed = 0;
  bool new_log = id != guest_log_id;
  if (new_log) {
    // A new start rotated the log the mark is of: its last lines first.
    bool final = false;
    std::string rotated;
    if (!guest_log_id.empty() && vm_log_identity(path + ".1", final) == guest_log_id &&
        read_log(path + ".1", "", nullptr, rotated, true) == 0) {
      echoed += echo_lines_after_mark(rotated, last_guest_log_time, guest_log_lines_at_time,
                                      guest_log_budget, monotonic_seconds());
    }
    guest_log_id = id;
    memset(last_guest_log_time, 0, sizeof last_guest_log_time);
    guest_log_lines_at_time = 0;
  }
  echoed += echo_lines_after_mark(vm_log_text, last_guest_log_time, guest_log_lines_at_time,
                                  guest_log_budget, monotonic_seconds());
  note_dropped_guest_lines(guest_log_budget, monotonic_seconds());
  if ((echoed > 0 || new_log) && guest_log_echoed != nullptr) guest_log_echoed(*this);
}

int VBOX_CONTROL::pause_vm() {
  restore_vm_priority();
  std::string command, output;
  int result =
      vbm_run(command, output, "pause VM", true, true, true, "controlvm \"%s\" pause", {vm_target});
  // Set at once, so callers need not wait for the next poll_state; the next successful poll
  // overwrites it with what VirtualBox reports.
  if (result == 0) paused = true;
  return result;
}

int VBOX_CONTROL::resume_vm() {
  lower_vm_priority();
  std::string command, output;
  int result = vbm_run(command, output, "resume VM", true, true, true, "controlvm \"%s\" resume",
                       {vm_target});
  if (result == 0) paused = false;
  return result;
}

int VBOX_CONTROL::power_off() {
  vm_log("Powering off VM.\n");
  if (vm_target.empty()) return 0;  // never started
  refresh_run_state(*this);
  if (!online) {
    // A VM stopped by a Guru Meditation (a guest's panic) keeps its process
    // until powered off; it is of no use any more.
    if (crashed) end_vm_process();
    release_vm_process();
    return 0;
  }
  std::string command, output;
  int result = vbm_run(command, output, "poweroff VM", true, false, true,
                       "controlvm \"%s\" poweroff", {vm_target});
  if (result == 0) {
    double deadline = now_seconds() + vbm_deadlines().power_off_settle;
    for (;;) {
      poll_state(false);
      if (!online && !saving) break;
      // A VM whose process is gone is off, whatever the state query says.
      if (vm_process_gone(*this)) {
        online = saving = restoring = paused = false;
        break;
      }
      sleep_seconds(1);
      if (now_seconds() > deadline) break;
    }
  }
  if (online) end_vm_process();
  if (!online) {
    release_vm_process();
    vm_log("Successfully powered off VM.\n");
    return 0;
  }
  vm_log("VM did not power off when requested.\n");
  return ERR_EXEC_FAILED;
}

void VBOX_CONTROL::end_vm_process() {
  // Only through the handle taken while the id was known to be the VM's:
  // a process that took the id since is never hit.
  if (vm_process_id == 0 || guarded_vm_process() != vm_process_id ||
      !guarded_vm_process_running()) {
    return;
  }
  vm_log("WARNING: VirtualBox did not power the VM off; ending its process (PID %d).\n",
         vm_process_id);
  signal_guarded_vm_process(SIGCONT);
  signal_guarded_vm_process(SIGKILL);
  double until = now_seconds() + 10;
  while (guarded_vm_process_running() && now_seconds() < until) sleep_seconds(0.1);
  if (guarded_vm_process_running()) return;
  // VirtualBox will find it aborted; whatever it says now, it runs no more.
  poll_state(false);
  online = saving = restoring = paused = false;
}

int VBOX_CONTROL::tear_down(bool delete_media) {
  int powered_off = power_off();
  int removed = remove_vm(delete_media);
  sleep_seconds(5);
  return powered_off != 0 ? powered_off : removed;
}

// The VM is paused around the snapshot. The new snapshot becomes the current one, so the pruning
// that follows spares it and removes its predecessors. The old checkpoints thus go only after a
// newer one exists.
int VBOX_CONTROL::take_snapshot(double elapsed_seconds) {
  vm_log("Creating new snapshot for VM.\n");
  pause_vm();
  std::string command, output;
  int result = vbm_run(
      command, output, "create new snapshot", true, true, true, "snapshot \"%s\" take talve_%d",
      {vm_target, static_cast<int>(clamped_integer(elapsed_seconds, 0, INT32_MAX, 0))});
  if (result != 0) return result;
  resume_vm();
  poll_state(false);
  result = prune_snapshots(false);
  if (result != 0) return result;
  vm_log("Checkpoint completed.\n");
  return 0;
}

// Deletes the snapshots VBoxManage lists: all of them when delete_active is true, otherwise all
// but the current one, which the list marks with an asterisk. The first failed deletion ends the
// work. With delete_active failures are returned but not logged.
int VBOX_CONTROL::prune_snapshots(bool delete_active) {
  std::string command, output;
  int result = vbm_run(command, output, "enumerate snapshot(s)", !delete_active, false, true,
                       "snapshot \"%s\" list ", {vm_target});
  if (result != 0) return result;
  // The added first line guarantees a line feed to start from even when the output is empty. Going
  // backwards reaches children before their parents, since the list prints a parent first.
  std::string text = " \n" + output;
  // Lines from the last complete one backwards; text after the final line
  // feed is not looked at.
  size_t end = text.rfind('\n');
  while (end != std::string::npos && end > 0) {
    size_t start = text.rfind('\n', end - 1);
    std::string line = text.substr(start == std::string::npos ? 0 : start + 1,
                                   end - (start == std::string::npos ? 0 : start + 1));
    if (line.find("does not have any snapshots") != std::string::npos) return 0;
    size_t uuid_at = line.find("(UUID: ");
    if ((delete_active || line.find('*') == std::string::npos) && uuid_at != std::string::npos) {
      // Skips the seven characters of "(UUID: ", leaving the text up to the closing parenthesis.
      // Deleting by UUID stays exact even when two snapshots share a name.
      uuid_at += 7;
      std::string uuid = line.substr(uuid_at, line.find(')', uuid_at) - uuid_at);
      vm_log("Deleting stale snapshot.\n");
      std::string delete_command, delete_output;
      result = vbm_run(delete_command, delete_output, "delete stale snapshot", !delete_active,
                       false, true, "snapshot \"%s\" delete \"%s\" ", {vm_target, uuid});
      if (result != 0) return result;
    }
    if (start == std::string::npos) break;
    end = start;
  }
  return 0;
}

// The VM must be off. A VM without any snapshot also gives 0, because vbm_result_of accepts that
// answer, so a first start goes on from the disk as it is.
int VBOX_CONTROL::restore_current_snapshot() {
  vm_log("Restore from previously saved snapshot.\n");
  std::string command, output;
  int result = vbm_run(command, output, "restore current snapshot", true, false, true,
                       "snapshot \"%s\" restorecurrent ", {vm_target});
  if (result == 0) vm_log("Restore completed.\n");
  return result;
}

int VBOX_CONTROL::read_vm_log(std::string& out, bool tail) {
  return read_log(vm_base_name + "/Logs/VBox.log", slot_directory() + "/VBox.log", &vm_log_mirror,
                  out, tail);
}

int VBOX_CONTROL::read_service_log(std::string& out, bool tail) {
  return read_log(vbox_user_home + "/VBoxSVC.log", slot_directory() + "/VBoxSVC.log",
                  &service_log_mirror, out, tail);
}

// No mirror here: write_vbm_trace already writes this file in the slot directory.
int VBOX_CONTROL::read_trace_log(std::string& out, bool tail) {
  return read_log(slot_directory() + "/vbox_trace.txt", "", nullptr, out, tail);
}
