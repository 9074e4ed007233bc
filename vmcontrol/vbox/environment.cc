// Which VirtualBox user home is in effect, the hypervisor's version, and
// whether the host's installation answers sensibly.
#include <cstdlib>
#include <cstring>

#include "lib/errors.h"
#include "lib/file_util.h"
#include "runtime/talve.h"
#include "vmcontrol/vbox/vbox_control.h"

namespace {

// One line of output without its line end and surrounding blanks.
std::string trimmed(const std::string& line) {
  // A line of blanks has no first character to keep and must return here, since substr would throw
  // on npos. Past this point the search from the end is sure to find something.
  size_t start = line.find_first_not_of(" \t\r");
  if (start == std::string::npos) return "";
  return line.substr(start, line.find_last_not_of(" \t\r") - start + 1);
}

}  // namespace

// Splits the output into non-blank lines and takes the last one that reads as a version. The
// result tells whether such a line was found; version may be filled even when it is false.
bool read_version_output(const std::string& output, std::string& version) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t feed = output.find('\n', start);
    size_t end = feed == std::string::npos ? output.size() : feed;
    std::string line = trimmed(output.substr(start, end - start));
    if (!line.empty()) lines.push_back(line);
    // For a last line without a line feed this steps past the end of the output, which ends the
    // loop.
    start = end + 1;
  }
  // Here `at` is one more than the index of the chosen line, and 0 means none. With three lines of
  // which only the second is readable, it stops at 2: lines[1] is the version and only lines[0] is
  // logged.
  size_t at = lines.size();
  while (at > 0 && !version_is_readable(lines[at - 1])) --at;
  bool readable = at != 0;
  // Without a readable line, the last one stands for the version: the
  // launcher's warnings before it are no part of it.
  if (!readable) at = lines.size();
  // Output with nothing but blanks leaves version as the caller passed it.
  if (at == 0) return false;
  version = lines[at - 1];
  // Lines before the version are the launcher's (the kernel-module warning).
  for (size_t i = 0; i + 1 < at; ++i) {
    // A line that already carries the prefix is logged as it is, so the prefix is not doubled.
    if (strncmp(lines[i].c_str(), "WARNING:", 8) == 0) {
      vm_log("%s\n", lines[i].c_str());
    } else {
      vm_log("WARNING: %s\n", lines[i].c_str());
    }
  }
  return readable;
}

// Settles the user home first and then asks for the version, because the VBoxManage child process
// inherits the environment set here. The result is that of the version query; trouble with the
// directory or the variable does not change it.
int VBOX_CONTROL::detect_environment() {
  JOB_INIT_DATA init_data;
  get_init_data(init_data);
  const char* user_home = getenv("VBOX_USER_HOME");
  const char* home = getenv("HOME");
  if (user_home != nullptr) {
    vbox_user_home = user_home;
  } else if (home != nullptr) {
    vbox_user_home = std::string(home) + "/.VirtualBox";
  }
  // A sandbox or a missing HOME overrides even a VBOX_USER_HOME that was already set. The
  // directory next to the project is created when absent and exported, replacing the old value.
  if (init_data.using_sandbox || home == nullptr) {
    vbox_user_home = std::string(init_data.project_dir) + "/../virtualbox";
    if (!path_exists(vbox_user_home.c_str())) make_dir(vbox_user_home.c_str());
    if (setenv("VBOX_USER_HOME", vbox_user_home.c_str(), 1) != 0) {
      vm_log("Failed to modify the VBOX_USER_HOME path.\n");
    }
  }
  std::string command, output;
  int result = vbm_run(command, output, "version check", true, true, true, "--version ", {});
  // read_version_output leaves its argument alone on blank output, so a value from an earlier call
  // has to go first.
  hypervisor_version.clear();
  if (result == 0) {
    read_version_output(output, hypervisor_version);
  } else {
    // After a failed query the member holds the error text instead, joined into one line.
    for (char c : output) {
      if (c != '\r' && c != '\n') hypervisor_version += c;
    }
  }
  if (result == 0 && !version_is_readable(hypervisor_version)) {
    vm_log(
        "WARNING: VirtualBox version '%s' cannot be read; using the command forms of the "
        "newest VirtualBox known (%d.%d).\n",
        hypervisor_version.c_str(), kNewestKnownVersion[0], kNewestKnownVersion[1]);
  }
  return result;
}

// Decides whether VirtualBox can serve when any hypervisor will do. The search of PATH comes
// first, so a host without VBoxManage is turned down before any command is run or retried.
bool VBOX_CONTROL::answers_version_query(bool (*stop)()) {
  const char* search = getenv("PATH");
  if (find_program("VBoxManage", search != nullptr ? search : "/usr/local/bin:/usr/bin:/bin")
          .empty()) {
    vm_log("NOTE: hypervisor 'any': VBoxManage is not on PATH; using QEMU.\n");
    return false;
  }
  // Both members are set for this one query and reset before its result is looked at, so no return
  // path leaves them in force for later commands.
  stop_requested = stop;
  give_up_unless_runnable = true;
  int result = detect_environment();
  give_up_unless_runnable = false;
  stop_requested = nullptr;
  if (result == 0) return true;
  // A stopped query says nothing about the host, so no note about falling back is logged.
  if (result == ERR_VBM_STOPPED) return false;
  if (tool_not_runnable) {
    vm_log("NOTE: hypervisor 'any': VBoxManage could not be run; using QEMU.\n");
  } else {
    vm_log("NOTE: hypervisor 'any': VBoxManage did not answer the version query; using QEMU.\n");
  }
  return false;
}

bool VBOX_CONTROL::check_system_ready(std::string& message) {
  std::string command, output;
  bool ready = vbm_run(command, output, "host info", true, true, true, "list hostinfo ", {}) == 0;
  if (output.empty()) {
    vm_log("WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).\n");
    message = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
    ready = false;
  }
  // An exit code of 0 is not enough: the listing must also contain the processor line to count as
  // an answer.
  if (output.find("Processor count:") == std::string::npos) {
    vm_log("WARNING: Communication with VM Hypervisor failed.\n");
    message = "Communication with VM Hypervisor failed.";
    ready = false;
  }
  // This warning can come with a successful listing. It is tested last so that its specific advice
  // replaces a more general message.
  if (output.find("WARNING: The vboxdrv kernel module is not loaded.") != std::string::npos) {
    vm_log("WARNING: The vboxdrv kernel module is not loaded.\n");
    vm_log("WARNING: Please update/recompile VirtualBox kernel drivers.\n");
    message = "Please update/recompile VirtualBox kernel drivers.";
    ready = false;
  }
  return ready;
}

// Looks for the VBoxVRDP module in two ways: a known pack name together with the module name
// anywhere in the listing, or a module line with exactly that value. A failed listing counts as no
// pack.
bool VBOX_CONTROL::has_remote_desktop_extpack() {
  std::string command, output;
  int result =
      vbm_run(command, output, "extpack detection", false, false, true, "list extpacks", {});
  if (result != 0) return false;
  // The pack was renamed in 7.1; its remote-desktop module line reads the
  // same in every version.
  bool named = output.find("Oracle VM VirtualBox Extension Pack") != std::string::npos ||
               output.find("Oracle VirtualBox Extension Pack") != std::string::npos;
  if (named && output.find("VBoxVRDP") != std::string::npos) return true;
  // Each pack has its own module line, so the search goes on past lines that are empty or name
  // another module. The offset 12 below is the length of "VRDE Module:".
  for (size_t at = output.find("VRDE Module:"); at != std::string::npos;
       at = output.find("VRDE Module:", at + 1)) {
    size_t end = output.find('\n', at);
    std::string value =
        trimmed(output.substr(at + 12, end == std::string::npos ? end : end - at - 12));
    if (value == "VBoxVRDP") return true;
  }
  return false;
}
