/*
 * Builds the error answers of a simulated VBoxManage, checks argument values and works out a VM's
 * run state from its runtime files. The answer helpers write the error text and the exit status,
 * and the caller still has to return by itself. vm_state joins the state file with a look at the
 * process named in the pid file. settings_target adds the VM lookup and the pending lock count to
 * that, so a command that changes settings can ask it one question first.
 */
#include "sim/vbox/command_support.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

// ---- Answers ---------------------------------------------------------------

void fail(SIM_ANSWER& answer, const char* name, const char* hex, const std::string& message,
          const char* component, const char* interface) {
  // Appends, so error text from an earlier step survives, while the exit status is overwritten.
  answer.errors += "VBoxManage: error: " + message + "\nVBoxManage: error: Details: code " + name +
                   " (" + hex + "), component " + component + ", interface " + interface +
                   ", callee nsISupports\nVBoxManage: error: Context: \"" + interface +
                   " call\" at line 1 of file VBoxManage.cpp\n";
  answer.exit_code = 1;
}

void not_found(SIM_ANSWER& answer, const std::string& vm) {
  fail(answer, "VBOX_E_OBJECT_NOT_FOUND", "0x80bb0001",
       "Could not find a registered machine named '" + vm + "'", "VirtualBoxWrap", "IVirtualBox");
}

void locked(SIM_ANSWER& answer, const std::string& vm) {
  fail(answer, "VBOX_E_INVALID_OBJECT_STATE", "0x80bb0007",
       "The machine '" + vm + "' is already locked for a session (or being unlocked)");
}

void not_running(SIM_ANSWER& answer, const std::string& vm) {
  fail(answer, "VBOX_E_INVALID_VM_STATE", "0x80bb0002",
       "Machine '" + vm + "' is not currently running", "ConsoleWrap", "IConsole");
}

void argument_error(SIM_ANSWER& answer, const std::string& message) {
  answer.errors += "VBoxManage: error: " + message + "\n";
  answer.exit_code = 1;
}

void syntax(SIM_ANSWER& answer, const std::string& why) {
  answer.errors += "VBoxManage: error: Syntax error: " + why + "\n";
  answer.exit_code = 2;
  answer.refused = why;
}

const char* kProgress = "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n";

// ---- Values ----------------------------------------------------------------

bool is_number(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_on_off(const std::string& text) {
  return text == "on" || text == "off";
}

// A bandwidth limit: digits and an optional unit k, m or g (either case).
bool is_limit(const std::string& text) {
  if (text.empty()) return false;
  std::string digits = text;
  // "10M" loses its unit and passes as "10". "M" alone becomes empty and fails, and "10MB" keeps
  // its B and fails. The empty check above must come first, since back() needs a character.
  if (strchr("kKmMgG", digits.back()) != nullptr) digits.pop_back();
  return is_number(digits);
}

bool is_absolute(const std::string& path) {
  return !path.empty() && path[0] == '/';
}

// ---- VM run state ----------------------------------------------------------

// A VM process that has ended but is not reaped yet (its parent is init,
// which may take its time) counts as gone.
bool process_exists(pid_t pid) {
  // Signal 0 delivers nothing and just tests for the process. An error other than ESRCH, such as
  // EPERM, means that it exists. Zero and negative numbers are turned away first because kill
  // takes them for process groups.
  if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH)) return false;
  std::string stat;
  if (!read_text_file("/proc/" + std::to_string(pid) + "/stat", stat)) return true;
  // The command name in the stat line may itself hold spaces and parentheses, so the last ')' is
  // the one to find. The state letter stands two characters after it: "42 (a) b) Z 1" gives Z.
  size_t close_paren = stat.rfind(')');
  return close_paren == std::string::npos || close_paren + 2 >= stat.size() ||
         stat[close_paren + 2] != 'Z';
}

pid_t vm_pid(const SIM_VM& vm) {
  std::string text;
  if (!read_text_file(vm.runtime_file("pid"), text)) return 0;
  return static_cast<pid_t>(atoi(text.c_str()));
}

bool running_like(const std::string& state) {
  static const std::set<std::string> states = {
      "running",   "paused",           "starting",           "stopping",
      "restoring", "livesnapshotting", "onlinesnapshotting", "saving"};
  return states.count(state) != 0;
}

std::string vm_state(const SIM_VM& vm) {
  std::string state;
  if (!read_text_file(vm.runtime_file("state"), state) || state.empty()) return "poweroff";
  if (running_like(state) && !process_exists(vm_pid(vm))) {
    // A VM process writes its last state before it goes: read again, so
    // that one that ended as it should is not taken for a crash.
    if (read_text_file(vm.runtime_file("state"), state) && !running_like(state)) return state;
    // Written back so that later calls read "aborted" from the file and need no process check.
    write_text_file(vm.runtime_file("state"), "aborted");
    return "aborted";
  }
  return state;
}

bool lock_pending(const SIM_VM& vm) {
  std::string text;
  if (!read_text_file(vm.runtime_file("locks_after_poweroff"), text)) return false;
  int count = atoi(text.c_str());
  if (count <= 0) return false;
  // Asking uses up one lock: a count of 2 makes two calls return true, and the third returns
  // false.
  write_text_file(vm.runtime_file("locks_after_poweroff"), std::to_string(count - 1));
  return true;
}

bool settings_target(SIM_STORE& store, const std::string& name, SIM_VM& vm, SIM_ANSWER& answer) {
  if (!store.find_vm(name, vm)) {
    not_found(answer, name);
    return false;
  }
  // The running check comes first, so a running VM does not use up a pending lock.
  if (running_like(vm_state(vm)) || lock_pending(vm)) {
    locked(answer, name);
    return false;
  }
  return true;
}

std::vector<SNAPSHOT> snapshots_of(const SIM_VM& vm) {
  std::vector<SNAPSHOT> list;
  std::istringstream lines(vm.get("snapshots"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    SNAPSHOT snapshot;
    std::getline(fields, snapshot.uuid, '\t');
    std::getline(fields, snapshot.name, '\t');
    // Takes the rest of the line, while the two fields before it end at a tab.
    std::getline(fields, snapshot.position);
    if (!snapshot.uuid.empty()) list.push_back(snapshot);
  }
  return list;
}
