#include "vmcontrol/vm_control.h"

#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "lib/errors.h"
#include "lib/log_prefix.h"

bool is_session_lock_error(int32_t result) {
  return result == VBOX_E_INVALID_OBJECT_STATE;
}

bool VM_CONTROL::hypervisor_version_above(int major, int minor, int release) const {
  int have_major, have_minor, have_release;
  if (sscanf(hypervisor_version.c_str(), "%d.%d.%d", &have_major, &have_minor, &have_release) < 3) {
    return false;
  }
  if (have_major != major) return have_major > major;
  if (have_minor != minor) return have_minor > minor;
  return have_release > release;
}

bool VM_CONTROL::current_directory(std::string& out) {
  out.clear();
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
  resolved_slot() = slot;
  return 0;
}

std::string slot_directory() {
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
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  fprintf(stderr, "%s %s", driver_msg_prefix(prefix, sizeof prefix), text);
}
