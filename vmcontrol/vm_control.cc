#include "vmcontrol/vm_control.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "lib/errors.h"
#include "lib/log_prefix.h"

VM_CONTROL::VM_CONTROL() {
  // Every VBoxManage child inherits this, as it inherits VBOX_USER_HOME: the
  // texts the controller searches are the untranslated ones. It is set in
  // the environment rather than in the command text, so that the traced
  // and replayed command lines stay as they are, and here, before the
  // runtime's timer thread exists, so that no other thread reads the
  // environment while it changes.
  setenv("LC_ALL", "C", 1);
}

bool is_session_lock_error(int32_t result) {
  return result == VBOX_E_INVALID_OBJECT_STATE;
}

namespace {

// major.minor.release from the leading digits of each part; false when
// the text does not start with three such numbers.
bool parse_version(const std::string& text, int version[3]) {
  int used = 0;
  return sscanf(text.c_str(), "%d.%d.%d%n", &version[0], &version[1], &version[2], &used) == 3 &&
         used > 0;
}

// The version the controller acts on: the one read, or the newest known.
void effective_version(const std::string& text, int version[3]) {
  if (!parse_version(text, version)) {
    for (int i = 0; i < 3; ++i) version[i] = kNewestKnownVersion[i];
  }
}

int compare_version(const int have[3], int major, int minor, int release) {
  const int want[3] = {major, minor, release};
  for (int i = 0; i < 3; ++i) {
    if (have[i] != want[i]) return have[i] > want[i] ? 1 : -1;
  }
  return 0;
}

}  // namespace

bool version_is_readable(const std::string& text) {
  int version[3];
  return !text.empty() && isdigit(static_cast<unsigned char>(text[0])) != 0 &&
         parse_version(text, version);
}

bool VM_CONTROL::hypervisor_version_above(int major, int minor, int release) const {
  int have[3];
  effective_version(hypervisor_version, have);
  return compare_version(have, major, minor, release) > 0;
}

bool VM_CONTROL::hypervisor_version_at_least(int major, int minor, int release) const {
  int have[3];
  effective_version(hypervisor_version, have);
  return compare_version(have, major, minor, release) >= 0;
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
