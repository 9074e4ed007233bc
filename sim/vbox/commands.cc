/*
 * Carries out one VBoxManage command line against a simulated VirtualBox: run_command picks a
 * handler by the first word, and the handler fills in the answer's text and exit status. A typical
 * handler that changes a VM checks its arguments, looks the VM up in the store, checks its run
 * state, edits the values of its local SIM_VM and calls save_vm last, so a refusal on the way
 * leaves the settings alone. A started VM is a separate process, steered by signals and by small
 * runtime files such as pid, state, cap and link. vm_state compares the state file with that
 * process, and lock_pending counts down the lock errors due after a power-off.
 */
#include "sim/vbox/commands.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "sim/vbox/vm_process.h"

// Path of the program that spawn_vm_process runs as the VM process. It has to be set before the
// first startvm, and execl does not search PATH for it.
std::string self_executable;

namespace {

using ARGS = std::vector<std::string>;

// ---- Answers ---------------------------------------------------------------

void fail(SIM_ANSWER& answer, const char* name, const char* hex, const std::string& message,
          const char* component = "MachineWrap", const char* interface = "IMachine") {
  // Appends to what the handler has already put in the output. As this returns void, a void
  // handler can write "return fail(...)" to report and stop in one statement.
  answer.output += "VBoxManage: error: " + message + "\nVBoxManage: error: Details: code " + name +
                   " (" + hex + "), component " + component + ", interface " + interface +
                   ", callee nsISupports\n";
  answer.exit_code = 1;
}

void not_found(SIM_ANSWER& answer, const std::string& vm) {
  // Quotes the name as the command line gave it, since there is no VM whose own name could be
  // shown.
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

void syntax(SIM_ANSWER& answer, const std::string& why) {
  answer.output += "VBoxManage: error: Syntax error: " + why + "\n";
  // Status 2 is for a command line that was not understood, status 1 from fail for one that was
  // understood but could not be carried out. refused keeps the bare reason without the tool's
  // prefix.
  answer.exit_code = 2;
  answer.refused = why;
}

// A plain C string: to join it with a string literal, one side must first become a std::string, as
// cmd_snapshot does.
const char* kProgress = "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n";

// ---- Values ----------------------------------------------------------------

bool is_number(const std::string& text) {
  if (text.empty()) return false;
  // Signs, spaces and decimal points fail, so "-5" and "1.5" are no numbers. The size is not
  // looked at, so a caller that needs a range checks it after this.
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
  // Drops at most one unit letter: "512k" is tested as "512", while "k" alone becomes empty and is
  // refused by is_number. back() is defined here because the empty text has already been turned
  // away.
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
  // Signal 0 tests for the process without disturbing it. Just ESRCH counts as gone, because EPERM
  // is the answer for a process that exists under another user. A pid of 0, which vm_pid gives
  // when there is no pid file, stops here and does not reach kill, where it would mean the
  // caller's own process group.
  if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH)) return false;
  std::string stat;
  if (!read_text_file("/proc/" + std::to_string(pid) + "/stat", stat)) return true;
  // The name in parentheses may contain ')' itself, hence the search from the end. After the last
  // one come a space and the state letter, with Z for a zombie. If the line is too short to hold
  // that letter, the process counts as existing.
  size_t close_paren = stat.rfind(')');
  return close_paren == std::string::npos || close_paren + 2 >= stat.size() ||
         stat[close_paren + 2] != 'Z';
}

pid_t vm_pid(const SIM_VM& vm) {
  std::string text;
  if (!read_text_file(vm.runtime_file("pid"), text)) return 0;
  // Text that does not start with a number gives 0, which process_exists treats as no process.
  return static_cast<pid_t>(atoi(text.c_str()));
}

bool running_like(const std::string& state) {
  // The states that need a living VM process behind them. vm_state checks the process just for
  // these, and the handlers treat a VM in one of them as held by a session. "poweroff" and
  // "aborted" are therefore not in the set.
  static const std::set<std::string> states = {
      "running", "paused", "starting", "stopping", "restoring", "livesnapshotting", "saving"};
  return states.count(state) != 0;
}

// The state, as a real VM's: a VM process that vanished leaves "aborted".
std::string vm_state(const SIM_VM& vm) {
  std::string state;
  // A VM that has not been started yet has no state file, and that reads as powered off.
  if (!read_text_file(vm.runtime_file("state"), state) || state.empty()) return "poweroff";
  // The file alone cannot be believed for a live state, as a killed process leaves its last entry
  // behind. The result is stored, so the next call returns "aborted" without a process check. This
  // also means that a mere query can change the state file.
  if (running_like(state) && !process_exists(vm_pid(vm))) {
    write_text_file(vm.runtime_file("state"), "aborted");
    return "aborted";
  }
  return state;
}

// Lock errors that the stand-in gives for a moment after a power-off.
bool lock_pending(const SIM_VM& vm) {
  std::string text;
  if (!read_text_file(vm.runtime_file("locks_after_poweroff"), text)) return false;
  int count = atoi(text.c_str());
  if (count <= 0) return false;
  // Each call that finds a positive count uses one up. With "2" in the file, two calls return true
  // and leave "0", and the third returns false. Call it once per command, and after the checks
  // that can refuse the command anyway.
  write_text_file(vm.runtime_file("locks_after_poweroff"), std::to_string(count - 1));
  return true;
}

// ---- Option walking ----------------------------------------------------------

// Pairs of option and value after the fixed words of a command.
struct OPTION_LIST {
  // In the order of the command line, with repeats kept. A flag is entered with an empty value.
  std::vector<std::pair<std::string, std::string>> items;
  // Empty when the whole walk succeeded. After an error, items still holds the options read before
  // it, so callers look here first.
  std::string error;
};

// Walks the arguments from start and sorts each into flag, option with value, or error, stopping
// at the first error. If start lies at or past the end, the loop does not run and the list is
// empty without an error. Handlers can therefore call this before they have checked the number of
// arguments.
OPTION_LIST options_from(const ARGS& args, size_t start, const std::set<std::string>& with_value,
                         const std::set<std::string>& flags) {
  OPTION_LIST list;
  for (size_t i = start; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (flags.count(option) != 0) {
      list.items.emplace_back(option, "");
    } else if (with_value.count(option) != 0) {
      if (i + 1 >= args.size()) {
        list.error = "Missing value for option " + option;
        return list;
      }
      // The next word is taken as the value whatever it looks like, so in "--name --add" the name
      // is "--add". Moving i here keeps the loop from reading the value as an option.
      list.items.emplace_back(option, args[++i]);
    } else {
      list.error = "Invalid parameter '" + option + "'";
      return list;
    }
  }
  return list;
}

// ---- Commands ----------------------------------------------------------------

void cmd_version(SIM_STORE& store, SIM_ANSWER& answer) {
  answer.output = store.setting("version", "7.0.14r161095") + "\n";
}

void cmd_list(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  if (args.size() != 2) return syntax(answer, "list takes one kind");
  if (args[1] == "hostinfo") {
    // The setting picks the form of the answer: "empty" gives no text, "vboxdrv" puts the kernel
    // module warning before the usual text, and "no-processor-count" leaves out that one line.
    // None of them changes the exit status.
    std::string variant = store.setting("hostinfo", "normal");
    if (variant == "empty") return;
    // The number of processors online on the real host, used below for the online, total and core
    // counts alike. The rest of the host text is fixed.
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (variant == "vboxdrv") {
      answer.output +=
          "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
          "         available for the current kernel or it failed to load.\n";
    }
    answer.output += "Host Information:\n\nHost time: 2026-12-22T00:00:00.000000000Z\n";
    answer.output += "Processor online count: " + std::to_string(cpus) + "\n";
    if (variant != "no-processor-count") {
      answer.output += "Processor count: " + std::to_string(cpus) + "\n";
    }
    answer.output += "Processor core count: " + std::to_string(cpus) +
                     "\nProcessor supports HW virtualization: yes\nMemory size: 16384 MByte\n"
                     "Operating system: Linux\n";
  } else if (args[1] == "extpacks") {
    if (store.setting("extpack", "0") == "1") {
      answer.output =
          "Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\nVersion:      "
          "7.0.14\nRevision:     161095\nEdition:      \nDescription:  Oracle Cloud "
          "Infrastructure integration, USB 2.0 and USB 3.0 Host Controller, Host Webcam, "
          "VirtualBox RDP, PXE ROM, Disk Encryption, NVMe.\nVRDE Module:  VBoxVRDP\nUsable:      "
          " true\nWhy unusable:\n";
    } else {
      answer.output = "Extension Packs: 0\n";
    }
  } else if (args[1] == "vms") {
    for (const SIM_VM& vm : store.vms())
      answer.output += "\"" + vm.name() + "\" {" + vm.uuid() + "}\n";
  } else {
    syntax(answer, "Invalid parameter '" + args[1] + "'");
  }
}

void cmd_showvminfo(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  if (args.size() != 3 || args[2] != "--machinereadable") {
    return syntax(answer, "showvminfo takes a VM and --machinereadable");
  }
  SIM_VM vm;
  if (!store.find_vm(args[1], vm)) return not_found(answer, args[1]);
  std::string& out = answer.output;
  out += "name=\"" + vm.name() + "\"\n";
  out += "Encryption:     disabled\n";
  out += "groups=\"/\"\n";
  out += "ostype=\"" + vm.get("ostype") + "\"\n";
  out += "UUID=\"" + vm.uuid() + "\"\n";
  out += "CfgFile=\"" + vm.settings_path + "\"\n";
  // The second argument stands in for a setting that createvm does not write, so a new VM can be
  // shown before any modifyvm.
  out += "memory=" + vm.get("memory", "128") + "\n";
  out += "cpus=" + vm.get("cpus", "1") + "\n";
  out += "hwvirtex=\"" + vm.get("hwvirtex", "on") + "\"\n";
  // The state comes from the runtime files and not from the settings. If the process has vanished,
  // this line reports "aborted" and records it as well.
  out += "VMState=\"" + vm_state(vm) + "\"\n";
  out += "VMStateChangeTime=\"2026-12-22T00:00:00.000000000\"\n";
  out += "cableconnected1=\"" + vm.get("cableconnected1", "on") + "\"\n";
  // Left out for a VM without a current snapshot, which includes one whose first snapshot was
  // current when it was deleted, as cmd_snapshot then stores an empty text.
  if (!vm.get("current_snapshot").empty()) {
    out += "CurrentSnapshotUUID=\"" + vm.get("current_snapshot") + "\"\n";
  }
}

void cmd_showhdinfo(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  if (args.size() != 2) return syntax(answer, "showhdinfo takes one medium");
  SIM_MEDIUM medium;
  // A registered floppy is refused just like an unknown path. The stat below then picks the error:
  // a missing file gives the file error, while a file that exists but is not open as a hard disk
  // gives "object not found".
  if (!store.find_medium(args[1], medium) || medium.kind != "disk") {
    struct stat info;
    if (stat(args[1].c_str(), &info) != 0) {
      return fail(answer, "VBOX_E_FILE_ERROR", "0x80bb0004",
                  "Could not find file for the medium '" + args[1] + "' (VERR_FILE_NOT_FOUND)",
                  "MediumWrap", "IMedium");
    }
    return fail(answer, "VBOX_E_OBJECT_NOT_FOUND", "0x80bb0001",
                "Could not find an open hard disk with location '" + args[1] + "'",
                "VirtualBoxWrap", "IVirtualBox");
  }
  answer.output = "UUID:           " + medium.uuid +
                  "\nParent UUID:    base\nState:          created\nType:           normal "
                  "(base)\nLocation:       " +
                  medium.path + "\nStorage format: VDI\nCapacity:       10240 MBytes\n";
  std::string users;
  for (const SIM_VM& vm : store.vms()) {
    for (const auto& [key, value] : vm.values) {
      // A prefix test: compare looks at no more than the first seven characters, and a shorter key
      // simply differs. The value of such a key is the path of the attached medium, matched as
      // text with the registered path.
      if (key.compare(0, 7, "attach.") == 0 && value == medium.path) {
        users += (users.empty() ? "" : ", ") + vm.name() + " (UUID: " + vm.uuid() + ")";
      }
    }
  }
  if (!users.empty()) answer.output += "In use by VMs:  " + users + "\n";
}

void cmd_registervm(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  if (args.size() != 2) return syntax(answer, "registervm takes one settings file");
  SIM_VM vm;
  // A relative path gets the same answer as a missing file, and the order of the test keeps it
  // from being loaded at all.
  if (!is_absolute(args[1]) || !store.load_settings(args[1], vm)) {
    return fail(answer, "VBOX_E_FILE_ERROR", "0x80bb0004",
                "Could not find file '" + args[1] + "' (VERR_FILE_NOT_FOUND)", "VirtualBoxWrap",
                "IVirtualBox");
  }
  SIM_VM existing;
  // Both must be free, because find_vm serves lookups by either, and a second VM with the same
  // name could not be told apart by it.
  if (store.find_vm(vm.uuid(), existing) || store.find_vm(vm.name(), existing)) {
    return fail(answer, "VBOX_E_OBJECT_IN_USE", "0x80bb000c",
                "A machine named '" + vm.name() + "' is already registered", "VirtualBoxWrap",
                "IVirtualBox");
  }
  store.register_vm(vm);
  // The settings file brings its attachments along, so their media are opened here for later
  // lookups by find_medium. The kind is taken from the controller name inside the key:
  // "attach.Floppy Controller.0.0" opens a floppy.
  for (const auto& [key, value] : vm.values) {
    if (key.compare(0, 7, "attach.") == 0) {
      store.open_medium(key.find("Floppy") != std::string::npos ? "floppy" : "disk", value);
    }
  }
  store.service_log("Registered VM '" + vm.name() + "' {" + vm.uuid() + "}");
}

void cmd_createvm(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  OPTION_LIST options =
      options_from(args, 1, {"--name", "--basefolder", "--ostype"}, {"--register"});
  if (!options.error.empty()) return syntax(answer, options.error);
  // Looking up a missing option with [] adds it with an empty value. That is handy for the "empty
  // or missing" tests, but count() on the same key is then 1. Where it matters whether an option
  // was given, as with --basefolder and --register, count() has to come before any [] on that key.
  std::map<std::string, std::string> given(options.items.begin(), options.items.end());
  if (given["--name"].empty()) return syntax(answer, "createvm needs --name");
  if (given.count("--basefolder") == 0 || !is_absolute(given["--basefolder"])) {
    return syntax(answer, "createvm needs an absolute --basefolder");
  }
  std::string name = given["--name"];
  // The name becomes both a folder and a file name, so a slash in it would point to another place
  // in the tree.
  if (name.find('/') != std::string::npos) {
    return fail(answer, "E_INVALIDARG", "0x80070057", "Invalid machine name '" + name + "'");
  }
  std::string folder = given["--basefolder"] + "/" + name;
  SIM_VM vm;
  // With --basefolder /vms and --name a, the settings file is /vms/a/a.vbox.
  vm.settings_path = folder + "/" + name + ".vbox";
  struct stat info;
  // An existing file may belong to a VM that is not registered, which the name check further down
  // would not find. Refusing here keeps it from being overwritten.
  if (stat(vm.settings_path.c_str(), &info) == 0) {
    return fail(answer, "VBOX_E_FILE_ERROR", "0x80bb0004",
                "Machine settings file '" + vm.settings_path + "' already exists", "VirtualBoxWrap",
                "IVirtualBox");
  }
  SIM_VM existing;
  if (store.find_vm(name, existing)) {
    return fail(answer, "VBOX_E_OBJECT_IN_USE", "0x80bb000c",
                "A machine named '" + name + "' is already registered", "VirtualBoxWrap",
                "IVirtualBox");
  }
  // The VM folder has to be made first, as mkdir creates a single level. Results are not checked,
  // since a folder that is already there is no error, and a settings file that cannot be saved is
  // reported by save_vm below.
  mkdir(folder.c_str(), 0700);
  mkdir((folder + "/Logs").c_str(), 0700);
  mkdir((folder + "/runtime").c_str(), 0700);
  vm.values["name"] = name;
  vm.values["uuid"] = new_uuid();
  vm.values["ostype"] = given["--ostype"];
  vm.values["cableconnected1"] = "on";
  if (!store.save_vm(vm)) {
    return fail(answer, "VBOX_E_FILE_ERROR", "0x80bb0004",
                "Could not create the settings file '" + vm.settings_path + "'");
  }
  // Without --register the VM is left as a settings file on disk, which registervm can take up
  // later.
  if (given.count("--register") != 0) store.register_vm(vm);
  answer.output = "Virtual machine '" + name + "' is created" +
                  (given.count("--register") != 0 ? " and registered" : "") +
                  ".\nUUID: " + vm.uuid() + "\nSettings file: '" + vm.settings_path + "'\n";
  store.service_log("Created VM '" + name + "'");
}

// Looks up the VM of a command that changes its settings: it must exist
// and no session may hold it (a running VM is locked by its process).
bool settings_target(SIM_STORE& store, const std::string& name, SIM_VM& vm, SIM_ANSWER& answer) {
  if (!store.find_vm(name, vm)) {
    not_found(answer, name);
    return false;
  }
  // The order matters: lock_pending uses up one count per call, so it is asked only when the VM is
  // not running. A VM that is running is refused without touching the count.
  if (running_like(vm_state(vm)) || lock_pending(vm)) {
    locked(answer, name);
    return false;
  }
  return true;
}

void cmd_modifyvm(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  if (args.size() < 3) return syntax(answer, "modifyvm takes a VM and options");
  static const std::set<std::string> with_value = {"--description",
                                                   "--cpus",
                                                   "--memory",
                                                   "--acpi",
                                                   "--ioapic",
                                                   "--boot1",
                                                   "--boot2",
                                                   "--boot3",
                                                   "--boot4",
                                                   "--nic1",
                                                   "--natdnsproxy1",
                                                   "--cableconnected1",
                                                   "--usb",
                                                   "--uart1",
                                                   "--uart2",
                                                   "--lpt1",
                                                   "--lpt2",
                                                   "--audio",
                                                   "--clipboard",
                                                   "--draganddrop",
                                                   "--hwvirtex",
                                                   "--natpf1",
                                                   "--vrde",
                                                   "--vrdeextpack",
                                                   "--vrdeauthlibrary",
                                                   "--vrdeauthtype",
                                                   "--vrdeport",
                                                   "--vrdeaddress",
                                                   "--nicspeed1"};
  OPTION_LIST options = options_from(args, 2, with_value, {});
  if (!options.error.empty()) return syntax(answer, options.error);
  // All values are checked before the VM is looked up, so one bad value leaves every setting as it
  // was, and a syntax error wins over an unknown VM.
  for (const auto& [option, value] : options.items) {
    // Options without a branch below, namely the description and the VRDE extension pack, library
    // and address, accept any value.
    bool ok = true;
    if (option == "--cpus" || option == "--memory" || option == "--vrdeport" ||
        option == "--nicspeed1") {
      ok = is_number(value);
    } else if (option == "--acpi" || option == "--ioapic" || option == "--natdnsproxy1" ||
               option == "--cableconnected1" || option == "--usb" || option == "--hwvirtex" ||
               option == "--vrde") {
      // Covers --boot1 to --boot4, the names with this prefix that options_from lets through.
      ok = is_on_off(value);
    } else if (option.compare(0, 6, "--boot") == 0) {
      ok = value == "none" || value == "floppy" || value == "dvd" || value == "disk" ||
           value == "net";
    } else if (option == "--uart1" || option == "--uart2" || option == "--lpt1" ||
               option == "--lpt2") {
      ok = value == "off";
    } else if (option == "--nic1") {
      ok = value == "none" || value == "null" || value == "nat" || value == "bridged";
    } else if (option == "--audio") {
      ok = value == "none" || value == "null";
    } else if (option == "--clipboard" || option == "--draganddrop") {
      ok = value == "disabled" || value == "hosttoguest" || value == "guesttohost" ||
           value == "bidirectional";
    } else if (option == "--vrdeauthtype") {
      ok = value == "null" || value == "external" || value == "guest";
    } else if (option == "--natpf1") {
      // A port forwarding rule has six fields, hence five commas. Fields may be empty, so
      // "ssh,tcp,,2222,,22" passes. What stands in them is not checked here.
      ok = std::count(value.begin(), value.end(), ',') == 5;
    }
    if (!ok) return syntax(answer, "Invalid value '" + value + "' for " + option);
  }
  SIM_VM vm;
  if (!settings_target(store, args[1], vm, answer)) return;
  for (const auto& [option, value] : options.items) {
    // Without its dashes the option is the settings key: "--cpus" becomes "cpus", which
    // cmd_showvminfo reads. When an option is repeated, the last value stays.
    std::string key = option.substr(2);
    if (key == "natpf1") {
      // Each rule gets a key of its own, so "ssh,tcp,,2222,,22" is stored under "natpf1.ssh" and
      // several rules can stand side by side. A name given twice in one command is caught too, as
      // the first is already in the values. The return skips save_vm, so options handled before
      // the clash are not saved either.
      std::string rule_name = value.substr(0, value.find(','));
      if (vm.values.count("natpf1." + rule_name) != 0) {
        return fail(answer, "NS_ERROR_INVALID_ARG", "0x80070057",
                    "A NAT rule of this name already exists", "NATEngineWrap", "INATEngine");
      }
      vm.values["natpf1." + rule_name] = value;
    } else {
      vm.values[key] = value;
    }
  }
  store.save_vm(vm);
}

void cmd_storagectl(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  OPTION_LIST options = options_from(
      args, 2,
      {"--name", "--add", "--controller", "--hostiocache", "--sataportcount", "--portcount"},
      {"--remove"});
  if (args.size() < 2 || !options.error.empty()) return syntax(answer, options.error);
  std::map<std::string, std::string> given(options.items.begin(), options.items.end());
  if (given["--name"].empty()) return syntax(answer, "storagectl needs --name");
  static const std::set<std::string> buses = {"ide", "sata", "scsi", "floppy",
                                              "sas", "usb",  "pcie", "virtio"};
  static const std::set<std::string> models = {"PIIX3",    "PIIX4",    "ICH6",   "IntelAHCI",
                                               "LSILogic", "BusLogic", "I82078", "LSILogicSAS",
                                               "USB",      "NVMe",     "VirtIO"};
  bool remove = given.count("--remove") != 0;
  // The two sides are equal when both options are given or neither is, so exactly one of them gets
  // past this line. It has to stand before given["--add"] below, which would add the key and make
  // count() 1.
  if (remove == (given.count("--add") != 0)) return syntax(answer, "storagectl: --add or --remove");
  std::string bus = given["--add"];
  // Makes "SATA" and "sata" the same bus, both for the check and in the stored value. The error
  // text still shows the option as it was typed.
  for (char& c : bus) c = static_cast<char>(tolower(c));
  if (!remove && buses.count(bus) == 0)
    return syntax(answer, "Invalid --add '" + given["--add"] + "'");
  // count() keeps a missing --controller valid, while one that is given must match a model
  // exactly, upper and lower case included.
  if (given.count("--controller") != 0 && models.count(given["--controller"]) == 0) {
    return syntax(answer, "Invalid --controller '" + given["--controller"] + "'");
  }
  if (given.count("--hostiocache") != 0 && !is_on_off(given["--hostiocache"])) {
    return syntax(answer, "Invalid --hostiocache");
  }
  if (given.count("--sataportcount") != 0 && !is_number(given["--sataportcount"])) {
    return syntax(answer, "Invalid --sataportcount");
  }
  SIM_VM vm;
  if (!settings_target(store, args[1], vm, answer)) return;
  std::string key = "storagectl." + given["--name"];
  if (remove) {
    // erase returns how many entries it removed, so one call both tests for the controller and
    // deletes it.
    if (vm.values.erase(key) == 0) {
      return fail(answer, "VBOX_E_OBJECT_NOT_FOUND", "0x80bb0001",
                  "Could not find a storage controller named '" + given["--name"] + "'");
    }
    // Detaching drops the attachments, but the media stay registered.
    std::string prefix = "attach." + given["--name"] + ".";
    // erase returns the entry after the removed one, so the walk goes on without using a dead
    // iterator. The dot that ends the prefix protects similar names: removing "IDE" drops
    // "attach.IDE.0.0" and keeps "attach.IDE2.0.0".
    for (auto it = vm.values.begin(); it != vm.values.end();) {
      it = it->first.compare(0, prefix.size(), prefix) == 0 ? vm.values.erase(it) : std::next(it);
    }
  } else {
    if (vm.values.count(key) != 0) {
      return fail(answer, "VBOX_E_OBJECT_IN_USE", "0x80bb000c",
                  "Storage controller named '" + given["--name"] + "' already exists");
    }
    // Stored as bus and model, such as "sata,IntelAHCI", or "floppy," without a model.
    // cmd_storageattach depends on the bus coming first and on the value not being empty.
    vm.values[key] = bus + "," + given["--controller"];
  }
  store.save_vm(vm);
}

void cmd_storageattach(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  OPTION_LIST options = options_from(
      args, 2, {"--storagectl", "--port", "--device", "--type", "--setuuid", "--medium"}, {});
  if (args.size() < 2 || !options.error.empty()) return syntax(answer, options.error);
  std::map<std::string, std::string> given(options.items.begin(), options.items.end());
  // A missing option reads as an empty text here, which is_number refuses, so this tests for
  // presence and form at once.
  if (!is_number(given["--port"]) || !is_number(given["--device"]) ||
      given["--storagectl"].empty() || given["--medium"].empty()) {
    return syntax(answer, "storageattach needs --storagectl, --port, --device and --medium");
  }
  if (given.count("--type") != 0 && given["--type"] != "hdd" && given["--type"] != "fdd" &&
      given["--type"] != "dvddrive") {
    return syntax(answer, "Invalid --type '" + given["--type"] + "'");
  }
  SIM_VM vm;
  if (!settings_target(store, args[1], vm, answer)) return;
  // An empty text means that there is no such controller. A stored one has at least its bus and
  // the comma, so the two cases cannot be mixed up.
  std::string controller = vm.get("storagectl." + given["--storagectl"]);
  if (controller.empty()) {
    return fail(answer, "VBOX_E_OBJECT_NOT_FOUND", "0x80bb0001",
                "Could not find a controller named '" + given["--storagectl"] + "'");
  }
  // This reference into the map stays valid, because std::map does not move its entries when
  // others are looked up or added.
  const std::string& medium = given["--medium"];
  struct stat info;
  if (!is_absolute(medium) || stat(medium.c_str(), &info) != 0) {
    return fail(answer, "VBOX_E_FILE_ERROR", "0x80bb0004",
                "Could not find file for the medium '" + medium + "' (VERR_FILE_NOT_FOUND)",
                "MediumWrap", "IMedium");
  }
  // A medium may belong to one VM at a time. The VM itself is skipped, so attaching a medium again
  // where it already is does not count as a clash.
  for (const SIM_VM& other : store.vms()) {
    if (other.uuid() == vm.uuid()) continue;
    for (const auto& [key, value] : other.values) {
      if (key.compare(0, 7, "attach.") == 0 && value == medium) {
        return fail(answer, "VBOX_E_OBJECT_IN_USE", "0x80bb000c",
                    "Medium '" + medium + "' is already attached to the virtual machine '" +
                        other.name() + "'");
      }
    }
  }
  // The bus at the start of the stored controller value decides the kind: "floppy,I82078" makes
  // the medium a floppy, any other bus a disk.
  bool floppy = controller.compare(0, 6, "floppy") == 0;
  store.open_medium(floppy ? "floppy" : "disk", medium);
  // One key per controller, port and device, for example "attach.Hard Disk Controller.0.0", the
  // one cmd_startvm reads. Attaching to a place in use replaces the medium there.
  vm.values["attach." + given["--storagectl"] + "." + given["--port"] + "." + given["--device"]] =
      medium;
  store.save_vm(vm);
}

void cmd_bandwidthctl(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  if (args.size() < 4) return syntax(answer, "bandwidthctl takes a VM, an action and a group");
  const std::string& action = args[2];
  const std::string& group = args[3];
  OPTION_LIST options = options_from(args, 4, {"--type", "--limit"}, {});
  if (!options.error.empty()) return syntax(answer, options.error);
  std::map<std::string, std::string> given(options.items.begin(), options.items.end());
  if (action == "add" && (given["--type"] != "network" && given["--type"] != "disk")) {
    return syntax(answer, "bandwidthctl add needs --type disk|network");
  }
  // A missing limit is an empty text, which is_limit refuses, so add and set both need one, while
  // remove does without.
  if ((action == "add" || action == "set") && !is_limit(given["--limit"])) {
    return syntax(answer, "Invalid --limit '" + given["--limit"] + "'");
  }
  if (action != "add" && action != "set" && action != "remove") {
    return syntax(answer, "Invalid parameter '" + action + "'");
  }
  SIM_VM vm;
  // settings_target would refuse a running VM for every action, but set has to work on one. So the
  // VM is just looked up here, and add and remove check the run state themselves.
  if (!store.find_vm(args[1], vm)) return not_found(answer, args[1]);
  std::string key = "bwgroup." + group;
  // add is handled first because it is the one action that needs no existing group. The test in
  // the next branch then serves both set and remove.
  if (action == "add") {
    if (running_like(vm_state(vm))) return locked(answer, args[1]);
    vm.values[key] = given["--limit"];
  } else if (vm.values.count(key) == 0) {
    return fail(answer, "VBOX_E_OBJECT_NOT_FOUND", "0x80bb0001",
                "Could not find a bandwidth group named '" + group + "'", "BandwidthControlWrap",
                "IBandwidthControl");
  } else if (action == "set") {
    vm.values[key] = given["--limit"];  // allowed while the VM runs
  } else {
    if (running_like(vm_state(vm))) return locked(answer, args[1]);
    vm.values.erase(key);
  }
  store.save_vm(vm);
}

void cmd_sharedfolder(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  if (args.size() < 3 || args[1] != "add") return syntax(answer, "sharedfolder add VM options");
  OPTION_LIST options =
      options_from(args, 3, {"--name", "--hostpath"}, {"--readonly", "--automount"});
  if (!options.error.empty()) return syntax(answer, options.error);
  std::map<std::string, std::string> given(options.items.begin(), options.items.end());
  if (given["--name"].empty() || !is_absolute(given["--hostpath"])) {
    return syntax(answer, "sharedfolder add needs --name and an absolute --hostpath");
  }
  SIM_VM vm;
  if (!settings_target(store, args[2], vm, answer)) return;
  struct stat info;
  // stat follows symbolic links, so a link to a directory is accepted and a plain file is not.
  // This runs after the VM check, so an unknown or locked VM is reported first.
  if (stat(given["--hostpath"].c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return fail(answer, "VBOX_E_FILE_ERROR", "0x80bb0004",
                "Shared folder path '" + given["--hostpath"] + "' does not exist on the host");
  }
  vm.values["sharedfolder." + given["--name"]] = given["--hostpath"];
  store.save_vm(vm);
}

// Starts the VM process, detached in a session of its own, so that it is
// no child of the caller and holds none of its descriptors.
pid_t spawn_vm_process(const SIM_VM& vm, const std::string& start) {
  // The pipe brings back the pid of the second child, which fork reports just to the first one. It
  // also serves as a signal: the pid is sent after the pid and state files are written, so once
  // this function returns a pid, vm_state can find the new process.
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t first = fork();
  if (first < 0) return -1;
  if (first == 0) {
    // The new session cuts the tie to the caller's terminal. The second fork then leaves a process
    // that does not lead the session and so cannot pick up a terminal again. When the first child
    // exits, the second loses its parent and is adopted, so the caller has no VM process to reap.
    setsid();
    pid_t second = fork();
    if (second != 0) _exit(second < 0 ? 1 : 0);
    // With its standard streams on /dev/null, the VM process does not hold a caller's output pipe
    // open. Whoever reads the command's output would otherwise wait for the end of it as long as
    // the VM runs.
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    std::string pid_text = std::to_string(getpid());
    // The pid goes in before the state. The other way round, vm_state could see "starting" next to
    // the pid of an earlier run and record the VM as aborted.
    write_text_file(vm.runtime_file("pid"), pid_text);
    write_text_file(vm.runtime_file("state"), "starting");
    if (write(ready[1], pid_text.c_str(), pid_text.size()) < 0) _exit(1);
    // Closes what was inherited, including both ends of the pipe, which is why the pid has to be
    // sent before this loop.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    execl(self_executable.c_str(), "VBoxHeadless", "--quarvel-vm-process", vm.settings_path.c_str(),
          start.c_str(), static_cast<char*>(nullptr));
    // Reached just when execl fails. _exit skips the exit handlers and stream buffers copied from
    // the parent, which would otherwise run or be written twice. The state file still says
    // "starting", and the next vm_state turns that into "aborted" because the process is gone.
    _exit(127);
  }
  // The parent has to give up its own write end before it reads. Otherwise read would wait forever
  // if the second child ended without sending a pid, instead of returning 0.
  close(ready[1]);
  // The first child exits right after its fork, so this wait is short and leaves no zombie.
  waitpid(first, nullptr, 0);
  char text[32] = {};
  // One byte less than the buffer, so the zero that ends the text for atoi stays in place. No
  // data, or a failed read, becomes -1 below.
  ssize_t count = read(ready[0], text, sizeof text - 1);
  close(ready[0]);
  return count > 0 ? static_cast<pid_t>(atoi(text)) : -1;
}

void rotate_logs(const SIM_VM& vm) {
  std::string log = vm.log_path();
  // Works from the oldest file down: .2 becomes .3, .1 becomes .2, and then the current log
  // becomes .1. Starting with the newest would overwrite the older ones. A previous .3 is
  // replaced. Files that do not exist yet make rename fail without harm, as on a first start.
  for (int i = 2; i >= 1; --i) {
    rename((log + "." + std::to_string(i)).c_str(), (log + "." + std::to_string(i + 1)).c_str());
  }
  rename(log.c_str(), (log + ".1").c_str());
}

void cmd_startvm(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  if (args.size() != 2 && !(args.size() == 4 && args[2] == "--type")) {
    return syntax(answer, "startvm takes a VM and --type TYPE");
  }
  if (args.size() == 4 && args[3] != "headless" && args[3] != "gui" && args[3] != "sdl" &&
      args[3] != "separate") {
    return syntax(answer, "Invalid --type '" + args[3] + "'");
  }
  SIM_VM vm;
  if (!store.find_vm(args[1], vm)) return not_found(answer, args[1]);
  // Each refused start uses up one pending lock, so a caller that keeps trying gets through once
  // the count is down to 0.
  if (running_like(vm_state(vm)) || lock_pending(vm)) {
    return fail(answer, "VBOX_E_INVALID_OBJECT_STATE", "0x80bb0007",
                "The machine '" + vm.name() +
                    "' is already locked by a session (or being locked "
                    "or unlocked)");
  }
  // The guest script is looked up by the disk at port 0, device 0 of the controller with exactly
  // this name.
  std::string disk = vm.get("attach.Hard Disk Controller.0.0");
  // A VM that came in through registervm may lack these folders. Where they exist, mkdir fails and
  // nothing changes.
  mkdir((vm.folder() + "/Logs").c_str(), 0700);
  mkdir((vm.folder() + "/runtime").c_str(), 0700);
  rotate_logs(vm);
  std::vector<GUEST_STEP> steps;
  // Plays a power-up that fails. Just the first step of the script counts, and the test for an
  // empty list has to come before steps[0]. No process is started: the log gets the failure with
  // the code from the script, the state stays "poweroff", and the caller gets an error.
  if (read_guest_script(disk, steps) && !steps.empty() && steps[0].verb == "start-error") {
    std::string code = steps[0].argument;
    write_text_file(vm.log_path(),
                    "00:00:00.000100 VirtualBox VM (quarvel stand-in) starting\n"
                    "00:00:00.100000 Power up failed (vrc=" +
                        code + ", rc=E_FAIL (0X80004005))\n");
    write_text_file(vm.runtime_file("state"), "poweroff");
    return fail(answer, "NS_ERROR_FAILURE", "0x80004005",
                "The virtual machine '" + vm.name() +
                    "' has terminated unexpectedly during startup because of signal 6 (" + code +
                    ")",
                "MachineWrap", "IMachine");
  }
  // The position left by "snapshot restorecurrent" is good for one start. It is read, removed and
  // saved before the process is spawned, so the following start begins at "0 0" again.
  std::string start = vm.get("restore_position", "0 0");
  vm.values.erase("restore_position");
  store.save_vm(vm);
  // Clears what the last run left, so that debugvm does not report old traffic and a snapshot does
  // not pick up an old position. The cap is set anew from the settings. All this comes before the
  // spawn, so it cannot remove or overwrite anything the new process writes.
  unlink(vm.runtime_file("net").c_str());
  unlink(vm.runtime_file("position").c_str());
  write_text_file(vm.runtime_file("cap"), vm.get("cpuexecutioncap", "100"));
  unlink(vm.runtime_file("link").c_str());
  // Covers -1 from a failed pipe or fork as well as a pid text that gave 0.
  if (spawn_vm_process(vm, start) <= 0) {
    return fail(answer, "NS_ERROR_FAILURE", "0x80004005", "Failed to start the VM process");
  }
  answer.output = "Waiting for VM \"" + args[1] + "\" to power on...\nVM \"" + args[1] +
                  "\" has been successfully started.\n";
  store.service_log("Started VM '" + vm.name() + "'");
}

void cmd_controlvm(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  if (args.size() < 3) return syntax(answer, "controlvm takes a VM and an action");
  const std::string& action = args[2];
  // These two actions need a fourth argument and the others must not have one. An unknown action
  // with three arguments passes the count check and is refused by the next test.
  bool takes_value = action == "cpuexecutioncap" || action == "setlinkstate1";
  if ((takes_value && args.size() != 4) || (!takes_value && args.size() != 3)) {
    return syntax(answer, "Invalid arguments for controlvm " + action);
  }
  if (action != "pause" && action != "resume" && action != "poweroff" && !takes_value) {
    return syntax(answer, "Invalid parameter '" + action + "'");
  }
  // The digit check runs first, so atoi sees nothing but digits. Values from 1 to 100 pass, while
  // "0" and "101" are refused.
  if (action == "cpuexecutioncap" &&
      (!is_number(args[3]) || atoi(args[3].c_str()) < 1 || atoi(args[3].c_str()) > 100)) {
    return syntax(answer, "Invalid cpuexecutioncap '" + args[3] + "'");
  }
  if (action == "setlinkstate1" && !is_on_off(args[3])) {
    return syntax(answer, "Invalid setlinkstate1 '" + args[3] + "'");
  }
  SIM_VM vm;
  if (!store.find_vm(args[1], vm)) return not_found(answer, args[1]);
  std::string state = vm_state(vm);
  // Comes before lock_pending, so a command to a VM that is not running uses up none of the
  // pending locks.
  if (!running_like(state)) return not_running(answer, args[1]);
  if (lock_pending(vm)) return locked(answer, args[1]);
  // vm_state has just found this process alive, so the signals below have a target.
  pid_t pid = vm_pid(vm);
  if (action == "pause") {
    if (state == "paused") {
      return fail(answer, "VBOX_E_INVALID_VM_STATE", "0x80bb0002",
                  "VM is not running (state: paused)", "ConsoleWrap", "IConsole");
    }
    // The process is stopped before the state is written, because a stopped process cannot write a
    // state of its own over "paused". SIGSTOP cannot be caught, so this command has to record the
    // state for it.
    kill(pid, SIGSTOP);
    write_text_file(vm.runtime_file("state"), "paused");
  } else if (action == "resume") {
    if (state != "paused") {
      return fail(answer, "VBOX_E_INVALID_VM_STATE", "0x80bb0002",
                  "VM is not paused (state: " + state + ")", "ConsoleWrap", "IConsole");
    }
    // Here the file comes first: once it continues, the process may write a state of its own, and
    // writing "running" after that would overwrite it.
    write_text_file(vm.runtime_file("state"), "running");
    kill(pid, SIGCONT);
  } else if (action == "poweroff") {
    // A paused process would not act on SIGTERM until it continues, so SIGCONT goes first. For one
    // that is running it changes nothing.
    kill(pid, SIGCONT);
    kill(pid, SIGTERM);
    // Waits up to 1000 times 10 milliseconds, about ten seconds, and leaves as soon as the process
    // is gone or a zombie. After that SIGKILL ends it the hard way.
    for (int i = 0; i < 1000 && process_exists(pid); ++i) usleep(10000);
    if (process_exists(pid)) kill(pid, SIGKILL);
    // Written after the wait, so it replaces whatever state the process left on its way out.
    write_text_file(vm.runtime_file("state"), "poweroff");
    unlink(vm.runtime_file("pid").c_str());
    // Sets how many of the following commands meet a lock error. With 2, the next two calls of
    // lock_pending for this VM return true.
    write_text_file(vm.runtime_file("locks_after_poweroff"),
                    store.setting("locks_after_poweroff", "0"));
    answer.output = kProgress;
    store.service_log("Powered off VM '" + vm.name() + "'");
  } else if (action == "cpuexecutioncap") {
    // The cap and the link state go to the VM through runtime files alone. The settings stay as
    // they are, so the next startvm writes the cap from the settings again and removes the link
    // file.
    write_text_file(vm.runtime_file("cap"), args[3]);
  } else {
    write_text_file(vm.runtime_file("link"), args[3]);
  }
}

// The snapshots of a VM, oldest first: uuid, name and guest position.
struct SNAPSHOT {
  std::string uuid, name, position;
};

std::vector<SNAPSHOT> snapshots_of(const SIM_VM& vm) {
  std::vector<SNAPSHOT> list;
  std::istringstream lines(vm.get("snapshots"));
  std::string line;
  while (std::getline(lines, line)) {
    // Splits one line at its first two tabs, and the position takes the rest. A line with no uuid
    // in front is skipped, and a VM without snapshots gives an empty list.
    std::istringstream fields(line);
    SNAPSHOT snapshot;
    std::getline(fields, snapshot.uuid, '\t');
    std::getline(fields, snapshot.name, '\t');
    std::getline(fields, snapshot.position);
    if (!snapshot.uuid.empty()) list.push_back(snapshot);
  }
  return list;
}

void store_snapshots(SIM_VM& vm, const std::vector<SNAPSHOT>& list) {
  std::string text;
  // Has to match snapshots_of field by field. A newline ends each record, so no field may carry
  // one of its own. The order of the list is kept, oldest first.
  for (const SNAPSHOT& s : list) text += s.uuid + "\t" + s.name + "\t" + s.position + "\n";
  vm.values["snapshots"] = text;
}

void cmd_snapshot(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  if (args.size() < 3) return syntax(answer, "snapshot takes a VM and an action");
  const std::string& action = args[2];
  // Lists every accepted form with its exact number of arguments, so the branches below can use
  // args[3] without a check. take gives the same result with and without --live.
  bool ok = (action == "take" && (args.size() == 4 || (args.size() == 5 && args[4] == "--live"))) ||
            (action == "delete" && args.size() == 4) || (action == "list" && args.size() == 3) ||
            (action == "restorecurrent" && args.size() == 3);
  if (!ok) return syntax(answer, "Invalid arguments for snapshot " + action);
  SIM_VM vm;
  if (!store.find_vm(args[1], vm)) return not_found(answer, args[1]);
  std::vector<SNAPSHOT> list = snapshots_of(vm);
  std::string current = vm.get("current_snapshot");
  std::string state = vm_state(vm);
  if (action == "take") {
    // "0 0" is the position for a VM that is not running, the same text cmd_startvm uses when
    // there is nothing to restore.
    SNAPSHOT snapshot{new_uuid(), args[3], "0 0"};
    if (running_like(state)) {
      read_text_file(vm.runtime_file("position"), snapshot.position);
      // A newline left at the end of the file's text would end the record too early once
      // store_snapshots writes it.
      while (!snapshot.position.empty() && snapshot.position.back() == '\n') {
        snapshot.position.pop_back();
      }
    }
    list.push_back(snapshot);
    store_snapshots(vm, list);
    // The list and the current uuid are two separate values. Both are set before the one save_vm,
    // so the settings do not name a snapshot that the list lacks.
    vm.values["current_snapshot"] = snapshot.uuid;
    store.save_vm(vm);
    answer.output = std::string(kProgress) + "Snapshot taken. UUID: " + snapshot.uuid + "\n";
  } else if (action == "list") {
    if (list.empty()) {
      answer.output = "This machine does not have any snapshots\n";
      return;
    }
    std::string indent = "   ";
    // Shows the list as a chain in which each snapshot is the child of the one before, three
    // spaces deeper each time. The star marks the current one.
    for (const SNAPSHOT& s : list) {
      answer.output += indent + "Name: " + s.name + " (UUID: " + s.uuid + ")" +
                       (s.uuid == current ? " *" : "") + "\n";
      indent += "   ";
    }
  } else if (action == "delete") {
    size_t index = 0;
    // Accepts a uuid or a name. When several snapshots share a name, the oldest one is found.
    while (index < list.size() && list[index].uuid != args[3] && list[index].name != args[3])
      ++index;
    if (index == list.size()) {
      return fail(answer, "VBOX_E_OBJECT_NOT_FOUND", "0x80bb0001",
                  "Could not find a snapshot with UUID {" + args[3] + "}", "MachineWrap",
                  "IMachine");
    }
    // Has to run before the erase, while index still points at the snapshot and its older
    // neighbour. If B is current in A, B, C and is deleted, A becomes current. Deleting the first
    // one leaves no current snapshot, even if newer ones remain.
    if (list[index].uuid == current) {
      vm.values["current_snapshot"] = index > 0 ? list[index - 1].uuid : "";
    }
    list.erase(list.begin() + static_cast<long>(index));
    store_snapshots(vm, list);
    store.save_vm(vm);
    answer.output = kProgress;
  } else {
    if (running_like(state)) {
      return fail(answer, "VBOX_E_INVALID_VM_STATE", "0x80bb0002",
                  "Cannot restore a snapshot of a running VM", "MachineWrap", "IMachine");
    }
    // Restoring just notes the position in the settings, and the next startvm takes it up. The
    // error after the loop covers an empty list as well as a current uuid that is not in the list.
    for (const SNAPSHOT& s : list) {
      if (s.uuid != current) continue;
      vm.values["restore_position"] = s.position;
      store.save_vm(vm);
      answer.output = "Restoring snapshot '" + s.name + "' (" + s.uuid + ")\n" + kProgress;
      return;
    }
    return fail(answer, "VBOX_E_OBJECT_NOT_FOUND", "0x80bb0001",
                "This machine does not have any snapshots", "MachineWrap", "IMachine");
  }
}

void cmd_unregistervm(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  if (args.size() < 2 || args.size() > 3 || (args.size() == 3 && args[2] != "--delete")) {
    return syntax(answer, "unregistervm takes a VM and --delete");
  }
  SIM_VM vm;
  if (!settings_target(store, args[1], vm, answer)) return;
  // The local vm still holds the name, folder and attachments after this call, and the steps below
  // work from it.
  store.unregister_vm(vm);
  if (args.size() == 3) {
    // Like the real tool, --delete also deletes the hard disks still attached.
    for (const auto& [key, value] : vm.values) {
      if (key.compare(0, 7, "attach.") != 0) continue;
      SIM_MEDIUM medium;
      // Removes the file and the registration of each attached hard disk. Floppies fail the kind
      // test and keep their registration.
      if (store.find_medium(value, medium) && medium.kind == "disk") {
        unlink(value.c_str());
        store.close_medium(value);
      }
    }
    // The loop above is still needed, since a disk may lie outside the VM folder.
    remove_tree(vm.folder());
    answer.output = kProgress;
  }
  store.service_log("Unregistered VM '" + vm.name() + "'");
}

void cmd_closemedium(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  if (args.size() < 3 || args.size() > 4 || (args[1] != "disk" && args[1] != "floppy") ||
      (args.size() == 4 && args[3] != "--delete")) {
    return syntax(answer, "closemedium disk|floppy PATH [--delete]");
  }
  SIM_MEDIUM medium;
  // The kind has to match as well: asking for a floppy with the path of a registered disk gives
  // the same error as an unknown path.
  if (!store.find_medium(args[2], medium) || medium.kind != args[1]) {
    return fail(answer, "VBOX_E_OBJECT_NOT_FOUND", "0x80bb0001",
                "Could not find file for the medium '" + args[2] + "' (VERR_FILE_NOT_FOUND)",
                "VirtualBoxWrap", "IVirtualBox");
  }
  // An attachment in any registered VM blocks the closing, with or without --delete. It has to go
  // first, for example through "storagectl --remove", which keeps the medium registered.
  for (const SIM_VM& vm : store.vms()) {
    for (const auto& [key, value] : vm.values) {
      if (key.compare(0, 7, "attach.") == 0 && value == medium.path) {
        return fail(answer, "VBOX_E_OBJECT_IN_USE", "0x80bb000c",
                    "Cannot close medium '" + medium.path +
                        "' because it is still attached to virtual machine '" + vm.name() + "'",
                    "MediumWrap", "IMedium");
      }
    }
  }
  store.close_medium(medium.path);
  if (args.size() == 4) {
    // medium is a local object, so its path can still be used after the store has closed it.
    unlink(medium.path.c_str());
    answer.output = kProgress;
  }
}

void cmd_debugvm(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  if (args.size() != 5 || args[2] != "statistics" || args[3] != "--pattern") {
    return syntax(answer, "debugvm VM statistics --pattern PATTERN");
  }
  SIM_VM vm;
  if (!store.find_vm(args[1], vm)) return not_found(answer, args[1]);
  if (!running_like(vm_state(vm))) return not_running(answer, args[1]);
  std::string text;
  // Both stay 0 until there is a net file, which cmd_startvm removes before each run.
  double received = 0, sent = 0;
  if (read_text_file(vm.runtime_file("net"), text))
    sscanf(text.c_str(), "%lf %lf", &received, &sent);
  const std::string& pattern = args[4];
  std::string counter;
  char value[64];
  // The pattern is compared as plain text and the star is not expanded. Any other pattern leaves
  // counter empty, and the answer is then a Statistics element without counters, not an error.
  // value is filled in the same branches as counter, so it is read only when it has been set.
  if (pattern == "/Devices/*/ReceiveBytes") {
    // Prints the double without decimals or exponent, so 1500000 comes out as "1500000".
    snprintf(value, sizeof value, "%.0f", received);
    counter = "ReceiveBytes";
  } else if (pattern == "/Devices/*/TransmitBytes") {
    snprintf(value, sizeof value, "%.0f", sent);
    counter = "TransmitBytes";
  }
  answer.output = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n";
  if (!counter.empty()) {
    answer.output += "<Counter c=\"" + std::string(value) +
                     "\" unit=\"bytes\" name=\"/Devices/E1k0/" + counter + "\"/>\n";
  }
  answer.output += "</Statistics>\n";
}

}  // namespace

// Hands the command to its handler by the first word. args is passed on whole, so the counts
// checked in the handlers include the command itself: "list vms" has size 2. Each return ends the
// chain, and what matches nothing, such as "--version" with a further argument, falls through to
// the syntax error at the end.
void run_command(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  if (args.empty()) return syntax(answer, "No command given");
  const std::string& command = args[0];
  if (command == "--version" && args.size() == 1) return cmd_version(store, answer);
  if (command == "list") return cmd_list(store, args, answer);
  if (command == "showvminfo") return cmd_showvminfo(store, args, answer);
  if (command == "showhdinfo") return cmd_showhdinfo(store, args, answer);
  if (command == "registervm") return cmd_registervm(store, args, answer);
  if (command == "createvm") return cmd_createvm(store, args, answer);
  if (command == "modifyvm") return cmd_modifyvm(store, args, answer);
  if (command == "storagectl") return cmd_storagectl(store, args, answer);
  if (command == "storageattach") return cmd_storageattach(store, args, answer);
  if (command == "bandwidthctl") return cmd_bandwidthctl(store, args, answer);
  if (command == "sharedfolder") return cmd_sharedfolder(store, args, answer);
  if (command == "startvm") return cmd_startvm(store, args, answer);
  if (command == "controlvm") return cmd_controlvm(store, args, answer);
  if (command == "snapshot") return cmd_snapshot(store, args, answer);
  if (command == "unregistervm") return cmd_unregistervm(store, args, answer);
  if (command == "closemedium") return cmd_closemedium(store, args, answer);
  if (command == "debugvm") return cmd_debugvm(store, args, answer);
  syntax(answer, "Invalid command '" + command + "'");
}
