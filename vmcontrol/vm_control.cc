/*
 * Supplies the controller code that does not depend on the hypervisor: process-wide helpers for
 * logging and the slot directory, and base methods for the floppy channel, priority and CPU time.
 * A priority change runs through the virtual set_vm_nice, and its result and the nice value left
 * go to report_priority, which picks the log line. The slot directory and the last logged state
 * are function statics shared by the whole process without a lock, so they rely on single-threaded
 * use.
 */
#include "vmcontrol/vm_control.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/errors.h"
#include "lib/log_prefix.h"
#include "lib/proc_info.h"

void use_untranslated_tool_output() {
  const char* now = getenv("LC_ALL");
  if (now == nullptr || strcmp(now, "C") != 0) setenv("LC_ALL", "C", 1);
}

bool is_session_lock_error(int32_t result) {
  return result == VBOX_E_INVALID_OBJECT_STATE;
}

bool VM_CONTROL::current_directory(std::string& out) {
  out.clear();
  // A longer path makes getcwd fail rather than return a cut one.
  std::vector<char> buffer(PATH_MAX + 1);
  if (getcwd(buffer.data(), buffer.size()) == nullptr) return false;
  out = buffer.data();
  return !out.empty();
}

namespace {

// The slot directory as resolve_slot_directory read it; empty before.
std::string& resolved_slot() {
  static std::string slot;
  return slot;
}

}  // namespace

int resolve_slot_directory() {
  std::string slot;
  if (!VM_CONTROL::current_directory(slot)) return ERR_GETCWD_FAILED;
  // Stored only after a successful read, so a failure leaves the earlier value in place.
  resolved_slot() = slot;
  return 0;
}

std::string slot_directory() {
  // Empty means not resolved yet; the fallback below is not stored, so it follows any later chdir.
  if (!resolved_slot().empty()) return resolved_slot();
  std::string slot;
  VM_CONTROL::current_directory(slot);
  return slot;
}

std::string& last_logged_state() {
  static std::string state = "poweroff";
  return state;
}

void vm_log(const char* format, ...) {
  char prefix[256];
  char text[4096];
  va_list args;
  va_start(args, format);
  // Text beyond 4095 bytes is cut, its final newline included.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  fprintf(stderr, "%s %s", driver_msg_prefix(prefix, sizeof prefix), text);
}

int VM_CONTROL::floppy_send(const std::string& text) {
  if (!enable_floppyio || !floppy) return 1;
  int result = floppy->send(text);
  if (result < 0) {
    vm_log("WARNING: can't write the guest's data to the floppy image (%d: %s).\n", result,
           floppy->error_str.c_str());
    return result;
  }
  return 0;
}

std::string priority_note(bool lowering, int result, int now) {
  std::string value = "nice " + std::to_string(now);
  // A refused lowering at nice 19 ends here, whatever the error code, since 19 already yields more
  // than the 10 asked for.
  if (lowering && now >= 10)
    return "The VM Process keeps the lower priority it runs at (" + value + ").";
  if (result == ERR_USER_PERMISSION) {
    return "The VM Process priority cannot be restored: it stays at " + value +
           " (raising a priority needs a privilege this account does not have).";
  }
  return std::string("The VM Process priority cannot be ") + (lowering ? "lowered" : "restored") +
         " (" + error_text(result) + "): it stays at " + value + ".";
}

int VM_CONTROL::set_vm_nice(int nice_value, int& now) {
  return set_nice_value(PRIO_PROCESS, vm_process_id, nice_value, now);
}

void VM_CONTROL::report_priority(bool lowering, int result, int now) {
  if (result == 0) {
    vm_log(lowering ? "Lowering VM Process priority.\n" : "Restoring VM Process priority.\n");
    return;
  }
  if (result == ERR_NOT_FOUND) return;  // the VM's process is gone: nothing was changed
  // A reference, so that setting it below marks the member for this direction only.
  bool& noted = lowering ? lowering_noted_ : restoring_noted_;
  if (noted) return;
  noted = true;
  vm_log("NOTE: %s\n", priority_note(lowering, result, now).c_str());
}

void VM_CONTROL::lower_vm_priority() {
  // To setpriority, id 0 with PRIO_PROCESS means the caller, which would be the driver itself.
  if (vm_process_id == 0) return;
  int now = 0;
  int result = set_vm_nice(10, now);
  report_priority(true, result, now);
}

void VM_CONTROL::restore_vm_priority() {
  if (vm_process_id == 0) return;
  int now = 0;
  int result = set_vm_nice(0, now);
  report_priority(false, result, now);
}

double VM_CONTROL::read_vm_cpu_time() {
  double seconds = tree_cpu_seconds(vm_process_id);
  // Keeps the total from falling: after 40 s, a reading of 35 s still returns 40.
  if (seconds > vm_cpu_time) vm_cpu_time = seconds;
  return vm_cpu_time;
}
