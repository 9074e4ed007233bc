// Starting the VM, following its state, pausing, resuming and powering it
// off, snapshots as checkpoints, and the VirtualBox log readers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/clock.h"
#include "lib/errors.h"
#include "lib/file_util.h"
#include "lib/numbers.h"
#include "lib/proc_info.h"
#include "vmcontrol/vm_control.h"

namespace {

// Runs a VirtualBox VM through vbm_run commands and keeps its last known state in flags that
// poll_state refreshes. start_vm gets the VM registered, stops one that is still online, restores
// a snapshot if asked and then starts it; it also sets vm_target, the name the commands here are
// addressed to. power_off goes by the online flag, so that flag must be current before the call.
// Checkpoints pause the VM, take a snapshot, resume and then prune older ones. Methods that return
// int give 0 for success and pass on the code of a failed step.
struct STATE_FLAGS {
  const char* name;
  bool online, saving, restoring, paused, crashed;
};

// Names are matched exactly against VMState. A state without a row, such as "poweroff" or "saved",
// clears all five flags and so reads as offline but not crashed. A state in which the VM still
// runs needs a row with online set, or power_off would return without sending its command.
constexpr STATE_FLAGS kStates[] = {
    {"running", true, false, false, false, false},
    {"paused", true, false, false, true, false},
    {"starting", true, false, false, false, false},
    {"stopping", true, false, false, false, false},
    {"saving", true, true, false, false, false},
    {"restoring", true, false, true, false, false},
    {"livesnapshotting", true, false, false, false, false},
    {"deletingsnapshotlive", true, false, false, false, false},
    {"deletingsnapshotlivepaused", true, false, false, false, false},
    {"aborted", false, false, false, false, true},
    {"gurumeditation", false, false, false, false, true},
};

// A log file read whole, or its last 8,192 bytes beginning at a whole line.
int read_log(const std::string& source, const std::string& copy, std::string& out, bool tail) {
  // A missing source leaves `out` as it was, so poll_state keeps its earlier log text in that
  // case.
  if (!path_exists(source.c_str())) return ERR_NOT_FOUND;
  const std::string& path = copy.empty() ? source : copy;
  if (!copy.empty()) copy_file(source.c_str(), copy.c_str());
  std::string text;
  read_file_text(path.c_str(), text, tail ? 8192 : 0, tail);
  // A text of 8,000 bytes or more is taken as cut at its front and loses everything up to the
  // first line feed; a shorter one keeps its first line.
  if (tail && text.size() > 7999) {
    size_t feed = text.find('\n');
    text.erase(0, feed == std::string::npos ? text.size() : feed + 1);
  }
  out = text;
  return 0;
}

}  // namespace

int VM_CONTROL::start_vm(bool restore_snapshot) {
  int result = check_registration();
  // Only a VM that is not registered takes this path: an existing settings file is registered
  // again, otherwise the VM is provisioned anew, after stale remains are removed if its disk image
  // is still known.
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
  // With register_only the VM is registered but not started, and the caller gets this non-zero
  // code even though registration went through.
  if (register_only) return ERR_FOPEN_FAILED;
  vm_target = vm_base_name;
  // Fills the online flag for the next line. A VM left running must be off first, because
  // VirtualBox cannot restore a snapshot of a running VM or start it twice.
  poll_state(false);
  if (online && power_off() != 0) return ERR_PROCESS_DIDNT_EXIT;
  if (restore_snapshot) {
    result = restore_current_snapshot();
    if (result != 0) return result;
  }
  return startvm_and_wait();
}

int VM_CONTROL::startvm_and_wait() {
  vm_log("Starting VM.\n");
  std::string command, output;
  int result = vbm_run(command, output, "start VM", true, false, true,
                       headless ? "startvm \"%s\" --type headless" : "startvm \"%s\"", {vm_target});
  if (result == 0) {
    // The start counts as done once a process ID appears in the VM's log. The log is tried once a
    // second; with none found, the 46th try makes `waits` exceed 45 and gives ERR_TIMEOUT.
    for (int waits = 0;;) {
      sleep_seconds(1);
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
    vm_log("Successfully started VM. (PID = '%d')\n", vm_process_id);
  } else {
    vm_log("VM failed to start.\n");
  }
  return result;
}

int VM_CONTROL::find_vm_process_id() {
  std::string log;
  // The whole log is read, since a tail would lose the process ID line once the log has grown past
  // it.
  int result = read_vm_log(log, false);
  if (result != 0) return result;
  size_t at = log.find("Process ID: ");
  if (at == std::string::npos) return ERR_NOT_FOUND;
  at += strlen("Process ID: ");
  std::string value = log.substr(at, log.find('\n', at) - at);
  if (value.empty()) return ERR_NOT_FOUND;
  // Text that is not a number gives 0, which startvm_and_wait treats as no process ID yet.
  vm_process_id = atoi(value.c_str());
  return 0;
}

void VM_CONTROL::poll_state(bool log_state) {
  if (vm_process_id != 0 && !process_alive(vm_process_id)) {
    vm_log("Status Report: virtualbox/vboxheadless is no longer running.\n");
  }
  std::string command, output;
  int result = vbm_run(command, output, "VM state", false, false, false,
                       "showvminfo \"%s\" --machinereadable ", {vm_target});
  size_t at = output.find("VMState=\"");
  // If the command fails or its output has no VMState, the flags keep their earlier values, so one
  // failed query does not make a running VM look stopped. VMState="paused" yields the state
  // paused.
  if (result == 0 && at != std::string::npos) {
    at += strlen("VMState=\"");
    std::string state = output.substr(at, output.find('"', at) - at);
    const STATE_FLAGS* flags = nullptr;
    for (const STATE_FLAGS& entry : kStates) {
      if (state == entry.name) flags = &entry;
    }
    online = flags != nullptr && flags->online;
    saving = flags != nullptr && flags->saving;
    restoring = flags != nullptr && flags->restoring;
    paused = flags != nullptr && flags->paused;
    crashed = flags != nullptr && flags->crashed;
    if (flags == nullptr && log_state) {
      vm_log("VM is no longer is a running state. It is in '%s'.\n", state.c_str());
    }
    // Only logging polls move the remembered state, so a change first seen by a silent poll is
    // still reported by the next logging one.
    if (log_state && state != last_logged_state()) {
      vm_log("VM state change detected. (old = '%s', new = '%s')\n", last_logged_state().c_str(),
             state.c_str());
      last_logged_state() = state;
    }
  }
  // Done even when the state query failed. Successive tails overlap, and echo_guest_log filters
  // out the lines already shown.
  read_vm_log(vm_log_text, true);
  echo_guest_log();
}

void VM_CONTROL::echo_guest_log() {
  size_t start = 0;
  // Only lines ended by a line feed are looked at; an unfinished one waits for a later poll.
  for (size_t feed; (feed = vm_log_text.find('\n', start)) != std::string::npos; start = feed + 1) {
    std::string line = vm_log_text.substr(start, feed - start);
    size_t guest = line.find("Guest Log:");
    if (guest == std::string::npos) continue;
    int32_t stamp[4];
    if (sscanf(line.c_str(), "%d:%d:%d.%d", &stamp[0], &stamp[1], &stamp[2], &stamp[3]) != 4) {
      continue;
    }
    bool newer = false;
    // The first differing field decides, from hours down to the fraction: after 0:1:30.500000, a
    // line at 0:2:05.100000 is newer because 2 exceeds 1, though 5 is below 30. Equal stamps count
    // as already shown.
    for (int i = 0; i < 4; ++i) {
      if (stamp[i] != last_guest_log_time[i]) {
        newer = stamp[i] > last_guest_log_time[i];
        break;
      }
    }
    if (!newer) continue;
    memcpy(last_guest_log_time, stamp, sizeof stamp);
    vm_log("%s\n", line.substr(guest).c_str());
  }
}

int VM_CONTROL::pause_vm() {
  restore_vm_priority();
  std::string command, output;
  int result =
      vbm_run(command, output, "pause VM", true, true, true, "controlvm \"%s\" pause", {vm_target});
  // Set at once so that callers need not wait for a poll; the next successful poll_state replaces
  // it with the reported state. The priority change above stands even if the command fails.
  if (result == 0) paused = true;
  return result;
}

// The counterpart of pause_vm: the priority is lowered before the guest runs again, and paused is
// cleared only when the command succeeds.
int VM_CONTROL::resume_vm() {
  lower_vm_priority();
  std::string command, output;
  int result = vbm_run(command, output, "resume VM", true, true, true, "controlvm \"%s\" resume",
                       {vm_target});
  if (result == 0) paused = false;
  return result;
}

int VM_CONTROL::power_off() {
  vm_log("Powering off VM.\n");
  if (!online) return 0;
  std::string command, output;
  int result = vbm_run(command, output, "poweroff VM", true, false, true,
                       "controlvm \"%s\" poweroff", {vm_target});
  if (result == 0) {
    // An accepted command does not mean the VM is off yet, so the state is polled about once a
    // second for up to 300 seconds. Success is then judged by the online flag, not by the
    // command's result.
    double deadline = now_seconds() + 300;
    for (;;) {
      poll_state(false);
      if (!online && !saving) break;
      sleep_seconds(1);
      if (now_seconds() > deadline) break;
    }
  }
  if (!online) {
    vm_log("Successfully powered off VM.\n");
    return 0;
  }
  vm_log("VM did not power off when requested.\n");
  return ERR_EXEC_FAILED;
}

void VM_CONTROL::tear_down() {
  // The power-off comes first because VirtualBox will not unregister a running VM. Its result is
  // not consulted, so removal is attempted either way.
  power_off();
  remove_vm(true);
  sleep_seconds(5);
}

int VM_CONTROL::take_snapshot(double elapsed_seconds) {
  vm_log("Creating new snapshot for VM.\n");
  pause_vm();
  std::string command, output;
  // The elapsed time becomes part of the snapshot's name, limited to 0 through INT32_MAX so that
  // it fits %d; 3725 gives "talve_3725".
  int result = vbm_run(
      command, output, "create new snapshot", true, true, true, "snapshot \"%s\" take talve_%d",
      {vm_target, static_cast<int>(clamped_integer(elapsed_seconds, 0, INT32_MAX, 0))});
  if (result != 0) return result;
  resume_vm();
  poll_state(false);
  // Pruning waits until the new snapshot exists, so the older checkpoint is not given up before
  // there is a newer one to restore.
  result = prune_snapshots(false);
  if (result != 0) return result;
  vm_log("Checkpoint completed.\n");
  return 0;
}

int VM_CONTROL::prune_snapshots(bool delete_active) {
  std::string command, output;
  int result = vbm_run(command, output, "enumerate snapshot(s)", !delete_active, false, true,
                       "snapshot \"%s\" list ", {vm_target});
  if (result != 0) return result;
  // The added first line gives every line of the output a line feed before it. "A\nB\n" is visited
  // as B, then A, then the lone space, where the search for an earlier feed fails and the loop
  // ends.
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
    // VirtualBox marks the current snapshot with '*', and it is spared unless delete_active is
    // set. Going backwards reaches children before their parents, as the list prints parents
    // first.
    if ((delete_active || line.find('*') == std::string::npos) && uuid_at != std::string::npos) {
      // 7 is the length of "(UUID: ", so the identifier runs from here to the closing bracket.
      // Deleting by identifier stays exact even when two snapshots share a name.
      uuid_at += 7;
      std::string uuid = line.substr(uuid_at, line.find(')', uuid_at) - uuid_at);
      vm_log("Deleting stale snapshot.\n");
      std::string delete_command, delete_output;
      result = vbm_run(delete_command, delete_output, "delete stale snapshot", !delete_active,
                       false, true, "snapshot \"%s\" delete \"%s\" ", {vm_target, uuid});
      // The first failed deletion ends the pass, leaving the snapshots not yet visited in place.
      if (result != 0) return result;
    }
    if (start == std::string::npos) break;
    end = start;
  }
  return 0;
}

int VM_CONTROL::restore_current_snapshot() {
  vm_log("Restore from previously saved snapshot.\n");
  std::string command, output;
  // Restores the snapshot VirtualBox holds as current, the same one prune_snapshots(false) keeps.
  // The VM must be off, which start_vm sees to beforehand.
  int result = vbm_run(command, output, "restore current snapshot", true, false, true,
                       "snapshot \"%s\" restorecurrent ", {vm_target});
  if (result == 0) vm_log("Restore completed.\n");
  return result;
}

int VM_CONTROL::read_vm_log(std::string& out, bool tail) {
  // The log is copied into the slot directory and read from there, so a copy stays in the slot
  // after each call.
  return read_log(vm_base_name + "/Logs/VBox.log", slot_directory() + "/VBox.log", out, tail);
}

int VM_CONTROL::read_service_log(std::string& out, bool tail) {
  return read_log(vbox_user_home + "/VBoxSVC.log", slot_directory() + "/VBoxSVC.log", out, tail);
}

int VM_CONTROL::read_trace_log(std::string& out, bool tail) {
  // This log already lies in the slot directory, so the empty copy name makes read_log read it in
  // place.
  return read_log(slot_directory() + "/vbox_trace.txt", "", out, tail);
}
