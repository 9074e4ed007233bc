#include "vmcontrol/vm_control.h"

#include <unistd.h>

#include <cstdio>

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
  char buffer[256];
  out.clear();
  if (getcwd(buffer, sizeof buffer) == nullptr) return false;
  out = buffer;
  return !out.empty();
}
