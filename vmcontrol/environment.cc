// Which VirtualBox user home is in effect, the hypervisor's version, and
// whether the host's installation answers sensibly.
#include <cstdlib>

#include "lib/file_util.h"
#include "runtime/talve.h"
#include "vmcontrol/vm_control.h"

// The home directory is settled before the version query, so VBoxManage runs with the environment
// set here. An inherited VBOX_USER_HOME comes before HOME, but the sandbox case below replaces
// either. Returns the query's result.
int VM_CONTROL::detect_environment() {
  JOB_INIT_DATA init_data;
  get_init_data(init_data);
  const char* user_home = getenv("VBOX_USER_HOME");
  const char* home = getenv("HOME");
  if (user_home != nullptr) {
    vbox_user_home = user_home;
  } else if (home != nullptr) {
    vbox_user_home = std::string(home) + "/.VirtualBox";
  }
  // Without HOME, a set VBOX_USER_HOME is replaced too. setenv changes this process's environment,
  // which child processes started afterwards inherit.
  if (init_data.using_sandbox || home == nullptr) {
    vbox_user_home = std::string(init_data.project_dir) + "/../virtualbox";
    if (!path_exists(vbox_user_home.c_str())) make_dir(vbox_user_home.c_str());
    if (setenv("VBOX_USER_HOME", vbox_user_home.c_str(), 1) != 0) {
      vm_log("Failed to modify the VBOX_USER_HOME path.\n");
    }
  }
  std::string command, output;
  int result = vbm_run(command, output, "version check", true, true, true, "--version ", {});
  hypervisor_version.clear();
  // Line ends are dropped, so "7.0.10\r\n" is stored as "7.0.10". This happens whatever the
  // result, so a failed query stores the text it printed.
  for (char c : output) {
    if (c != '\r' && c != '\n') hypervisor_version += c;
  }
  return result;
}

bool VM_CONTROL::check_system_ready(std::string& message) {
  std::string command, output;
  // A non-zero result alone makes the answer false while `message` stays as the caller passed it.
  bool ready = vbm_run(command, output, "host info", true, true, true, "list hostinfo ", {}) == 0;
  if (output.empty()) {
    vm_log("WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).\n");
    message = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
    ready = false;
  }
  if (output.find("Processor count:") == std::string::npos) {
    vm_log("WARNING: Communication with VM Hypervisor failed.\n");
    message = "Communication with VM Hypervisor failed.";
    ready = false;
  }
  // The output can hold both a processor count and this warning, so this test stands apart from
  // the one above.
  if (output.find("WARNING: The vboxdrv kernel module is not loaded.") != std::string::npos) {
    vm_log("WARNING: The vboxdrv kernel module is not loaded.\n");
    vm_log("WARNING: Please update/recompile VirtualBox kernel drivers.\n");
    message = "Please update/recompile VirtualBox kernel drivers.";
    ready = false;
  }
  return ready;
}

bool VM_CONTROL::has_remote_desktop_extpack() {
  std::string command, output;
  int result =
      vbm_run(command, output, "extpack detection", false, false, true, "list extpacks", {});
  // Both texts must occur somewhere in the list: the pack's name and its VBoxVRDP module.
  return result == 0 && output.find("Oracle VM VirtualBox Extension Pack") != std::string::npos &&
         output.find("VBoxVRDP") != std::string::npos;
}
