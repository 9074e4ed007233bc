// Registration, settings and media: registervm, createvm, modifyvm,
// storagectl, storageattach, bandwidthctl, sharedfolder, unregistervm,
// closemedium.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "sim/vbox/command_support.h"
#include "sim/vbox/grammar.h"

namespace {

using GIVEN = std::map<std::string, std::string>;

// The options of a command line by name, after the grammar accepted them.
bool given_options(SIM_STORE& store, const std::string& command, const ARGS& args, size_t start,
                   GIVEN& given, SIM_ANSWER& answer) {
  // Callers return at once on false and add nothing to the answer, so they rely on parse_options
  // having filled it.
  OPTION_LIST options;
  if (!parse_options(profile_of(store), command, args, start, options, answer)) return false;
  // A map holds one value per option name, so repeats and the order of the command line are lost
  // here. That is why cmd_modifyvm, where --natpf1 may come several times, walks the OPTION_LIST
  // itself.
  given = GIVEN(options.items.begin(), options.items.end());
  return true;
}

}  // namespace

// Loads the settings file into a local SIM_VM and touches the store only after the path, the uuid
// and the name have passed, so a refused file leaves nothing registered.
void cmd_registervm(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  if (args.size() != 2) {
    return syntax_error(profile_of(store), "registervm", answer, "Expects one settings file");
  }
  SIM_VM vm;
  if (!is_absolute(args[1]) || !store.load_settings(args[1], vm)) {
    return fail(answer, "VBOX_E_FILE_ERROR", "0x80bb0004",
                "Could not find file '" + args[1] + "' (VERR_FILE_NOT_FOUND)", "VirtualBoxWrap",
                "IVirtualBox");
  }
  SIM_VM existing;
  // A clash on either uuid or name is enough to refuse. The lookup only has to succeed; what it
  // puts in existing is not read.
  if (store.find_vm(vm.uuid(), existing) || store.find_vm(vm.name(), existing)) {
    return fail(answer, "VBOX_E_OBJECT_IN_USE", "0x80bb000c",
                "A machine named '" + vm.name() + "' is already registered", "VirtualBoxWrap",
                "IVirtualBox");
  }
  store.register_vm(vm);
  // Media named in the settings file must be opened too, since cmd_closemedium and the --delete of
  // cmd_unregistervm find them through the store. The kind comes from the controller name inside
  // the key: "attach.Floppy.0.0" opens a floppy, "attach.SATA.0.0" a disk.
  for (const auto& [key, value] : vm.values) {
    if (key.compare(0, 7, "attach.") == 0) {
      store.open_medium(key.find("Floppy") != std::string::npos ? "floppy" : "disk", value);
    }
  }
  store.service_log("Registered VM '" + vm.name() + "' {" + vm.uuid() + "}");
}

// Checks names and clashes first, then makes the folders, saves the settings and registers last,
// so a refused command creates nothing on disk.
void cmd_createvm(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  GIVEN given;
  if (!given_options(store, "createvm", args, 1, given, answer)) return;
  // The [] lookup inserts an empty string for an absent option, so one test covers both a missing
  // and an empty name. After such a lookup count() is 1, so presence has to be tested before it.
  if (given["--name"].empty()) {
    return syntax_error(profile_of(store), "createvm", answer, "Parameter --name is required");
  }
  if (given.count("--basefolder") == 0 || !is_absolute(given["--basefolder"])) {
    return argument_error(answer, "Invalid base folder '" + given["--basefolder"] + "'");
  }
  std::string name = given["--name"];
  // The name becomes both a folder and a file name below the base folder, so a slash would move
  // the VM to another directory.
  if (name.find('/') != std::string::npos) {
    return fail(answer, "E_INVALIDARG", "0x80070057", "Invalid machine name '" + name + "'");
  }
  std::string folder = given["--basefolder"] + "/" + name;
  SIM_VM vm;
  vm.settings_path = folder + "/" + name + ".vbox";
  struct stat info;
  // Looks at the disk as well as the store, because a VM created without --register, or
  // unregistered without --delete, still has its settings file here and would be overwritten.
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
  // mkdir makes one level only, so the base folder has to exist already, and the VM folder must
  // come before its two subfolders. The results are not checked: a folder left from earlier is
  // fine, and the save below reports when the settings cannot be written.
  mkdir(folder.c_str(), 0700);
  mkdir((folder + "/Logs").c_str(), 0700);
  mkdir((folder + "/runtime").c_str(), 0700);
  vm.values["name"] = name;
  vm.values["uuid"] = new_uuid();
  vm.values["ostype"] = given["--ostype"];
  // The same key that cmd_modifyvm writes for --cableconnected1, so a new VM starts with the cable
  // plugged in until that option changes it.
  vm.values["cableconnected1"] = "on";
  if (!store.save_vm(vm)) {
    return fail(answer, "VBOX_E_FILE_ERROR", "0x80bb0004",
                "Could not create the settings file '" + vm.settings_path + "'");
  }
  if (given.count("--register") != 0) store.register_vm(vm);
  answer.output = "Virtual machine '" + name + "' is created" +
                  (given.count("--register") != 0 ? " and registered" : "") +
                  ".\nUUID: " + vm.uuid() + "\nSettings file: '" + vm.settings_path + "'\n";
  store.service_log("Created VM '" + name + "'");
}

// All options are applied to a local SIM_VM that is saved once at the end, so an error halfway
// through drops the earlier changes of the same command line too.
void cmd_modifyvm(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  if (args.size() < 3)
    return syntax_error(profile_of(store), "modifyvm", answer, "Not enough parameters");
  OPTION_LIST options;
  if (!parse_options(profile_of(store), "modifyvm", args, 2, options, answer)) return;
  for (const auto& [option, value] : options.items) {
    if (option == "--natpf1" && std::count(value.begin(), value.end(), ',') != 5) {
      return argument_error(answer, "Invalid NAT rule '" + value + "'");
    }
  }
  SIM_VM vm;
  if (!settings_target(store, args[1], vm, answer)) return;
  for (const auto& [option, value] : options.items) {
    // Drops the two leading dashes, so "--memory" is kept under "memory".
    std::string key = option.substr(2);
    if (key == "natpf1") {
      std::string rule_name = value.substr(0, value.find(','));
      // Each rule has its own key made from its first field, such as "natpf1.ssh". Since rules are
      // added to vm.values as the loop goes, two rules of one name on the same command line clash
      // as well.
      if (vm.values.count("natpf1." + rule_name) != 0) {
        return fail(answer, "NS_ERROR_INVALID_ARG", "0x80070057",
                    "A NAT rule of this name already exists", "NATEngineWrap", "INATEngine");
      }
      vm.values["natpf1." + rule_name] = value;
    } else if (key == "audio" || key == "audio-driver") {
      // From 7.0 "none" is the null driver: audio stays on until --audio-enabled off.
      bool none_is_null = profile_of(store).is(kFrom70) && strcasecmp(value.c_str(), "none") == 0;
      // Both spellings of the option share the key "audio". With a 7.0 profile "None" is stored as
      // "null"; before that the value is kept as given.
      vm.values["audio"] = none_is_null ? "null" : value;
    } else {
      // If an option is repeated, the last value wins.
      vm.values[key] = value;
    }
  }
  store.save_vm(vm);
}

// Keeps a controller as "storagectl.<name>" with the value "<bus>,<model>"; cmd_storageattach
// reads the bus back from the front of that value.
void cmd_storagectl(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  const SIM_PROFILE& profile = profile_of(store);
  if (args.size() < 2) return syntax_error(profile, "storagectl", answer, "Not enough parameters");
  GIVEN given;
  if (!given_options(store, "storagectl", args, 2, given, answer)) return;
  if (given["--name"].empty()) {
    return syntax_error(profile, "storagectl", answer, "Storage controller name not specified");
  }
  bool remove = given.count("--remove") != 0;
  // The two flags are equal when both or neither were given, and both cases are refused.
  if (remove == (given.count("--add") != 0)) {
    return syntax_error(profile, "storagectl", answer, "Either --add or --remove is required");
  }
  // Bus and model names compare ignoring case; the bus is kept in lower case.
  std::string bus = given["--add"];
  for (char& c : bus) c = static_cast<char>(tolower(c));
  SIM_VM vm;
  if (!settings_target(store, args[1], vm, answer)) return;
  std::string key = "storagectl." + given["--name"];
  if (remove) {
    if (vm.values.erase(key) == 0) {
      return fail(answer, "VBOX_E_OBJECT_NOT_FOUND", "0x80bb0001",
                  "Could not find a storage controller named '" + given["--name"] + "'");
    }
    // Detaching drops the attachments, but the media stay registered.
    std::string prefix = "attach." + given["--name"] + ".";
    // The prefix ends in a dot, so removing "SATA" leaves "attach.SATA2.0.0" alone. erase returns
    // the next iterator, which keeps the loop valid while entries disappear.
    for (auto it = vm.values.begin(); it != vm.values.end();) {
      it = it->first.compare(0, prefix.size(), prefix) == 0 ? vm.values.erase(it) : std::next(it);
    }
  } else {
    if (vm.values.count(key) != 0) {
      return fail(answer, "VBOX_E_OBJECT_IN_USE", "0x80bb000c",
                  "Storage controller named '" + given["--name"] + "' already exists");
    }
    // Without --controller the value is "sata,". The comma keeps it from ever being empty, which
    // lets cmd_storageattach take an empty value as no such controller.
    vm.values[key] = bus + "," + given["--controller"];
  }
  store.save_vm(vm);
}

// Needs a controller made earlier by cmd_storagectl. The medium is opened in the store only after
// all checks, just before the attachment is written.
void cmd_storageattach(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  const SIM_PROFILE& profile = profile_of(store);
  if (args.size() < 2)
    return syntax_error(profile, "storageattach", answer, "Not enough parameters");
  GIVEN given;
  if (!given_options(store, "storageattach", args, 2, given, answer)) return;
  if (given["--storagectl"].empty() || given.count("--port") == 0 || given.count("--device") == 0 ||
      given["--medium"].empty()) {
    return syntax_error(profile, "storageattach", answer,
                        "Storage controller name, port, device and medium not all specified");
  }
  SIM_VM vm;
  if (!settings_target(store, args[1], vm, answer)) return;
  std::string controller = vm.get("storagectl." + given["--storagectl"]);
  if (controller.empty()) {
    // Found by the sub-command itself: one line, no code.
    return argument_error(answer,
                          "Could not find a controller named '" + given["--storagectl"] + "'");
  }
  // This reference stays valid although later [] lookups may insert into given, because std::map
  // does not move its elements.
  const std::string& medium = given["--medium"];
  struct stat info;
  if (!is_absolute(medium) || stat(medium.c_str(), &info) != 0) {
    return fail(answer, "VBOX_E_FILE_ERROR", "0x80bb0004",
                "Could not find file for the medium '" + medium + "' (VERR_FILE_NOT_FOUND)",
                "MediumWrap", "IMedium");
  }
  // A medium may belong to one VM at a time. The VM's own entries are skipped, so attaching the
  // same file to it again is not refused.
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
  // Relies on the bus standing first and in lower case, as cmd_storagectl stores it:
  // "floppy,I82078" gives a floppy, "sata,IntelAhci" a disk.
  bool floppy = controller.compare(0, 6, "floppy") == 0;
  store.open_medium(floppy ? "floppy" : "disk", medium);
  // The key names the slot, for example "attach.SATA.0.0", so attaching to an occupied port and
  // device replaces the medium there.
  vm.values["attach." + given["--storagectl"] + "." + given["--port"] + "." + given["--device"]] =
      medium;
  store.save_vm(vm);
}

void cmd_bandwidthctl(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  const SIM_PROFILE& profile = profile_of(store);
  if (args.size() < 4)
    return syntax_error(profile, "bandwidthctl", answer, "Not enough parameters");
  const std::string& action = args[2];
  const std::string& group = args[3];
  // Checked before parsing, because the action becomes part of the command name under which the
  // grammar looks up the options.
  if (action != "add" && action != "set" && action != "remove") {
    return syntax_error(profile, "bandwidthctl", answer, "Invalid parameter '" + action + "'");
  }
  GIVEN given;
  if (!given_options(store, "bandwidthctl " + action, args, 4, given, answer)) return;
  if (action == "add" && (given.count("--type") == 0 || given.count("--limit") == 0)) {
    return syntax_error(profile, "bandwidthctl add", answer, "Type and limit are required");
  }
  if (action == "set" && given.count("--limit") == 0) {
    return syntax_error(profile, "bandwidthctl set", answer, "Limit is required");
  }
  SIM_VM vm;
  // Uses find_vm and tests the running state per action, since set has to work on a running VM
  // while add and remove must not.
  if (!store.find_vm(args[1], vm)) return not_found(answer, args[1]);
  std::string key = "bwgroup." + group;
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

// The VM comes after the word add, at args[2], so the options start at 3 here and not at 2 as in
// the storage commands.
void cmd_sharedfolder(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  const SIM_PROFILE& profile = profile_of(store);
  if (args.size() < 3 || args[1] != "add") {
    return syntax_error(profile, "sharedfolder add", answer, "Expects add, a VM and options");
  }
  GIVEN given;
  if (!given_options(store, "sharedfolder add", args, 3, given, answer)) return;
  if (given["--name"].empty() || given["--hostpath"].empty()) {
    return syntax_error(profile, "sharedfolder add", answer, "Name and host path are required");
  }
  if (!is_absolute(given["--hostpath"])) {
    return argument_error(answer, "Invalid host path '" + given["--hostpath"] + "'");
  }
  SIM_VM vm;
  if (!settings_target(store, args[2], vm, answer)) return;
  struct stat info;
  // The host path must be an existing directory; a plain file gets the same error as a missing
  // path.
  if (stat(given["--hostpath"].c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return fail(answer, "VBOX_E_FILE_ERROR", "0x80bb0004",
                "Shared folder path '" + given["--hostpath"] + "' does not exist on the host");
  }
  // Keyed by share name, so adding a name again replaces its host path.
  vm.values["sharedfolder." + given["--name"]] = given["--hostpath"];
  store.save_vm(vm);
}

void cmd_unregistervm(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  if (args.size() < 2) return syntax_error(profile_of(store), "unregistervm", answer, "Missing VM");
  GIVEN given;
  if (!given_options(store, "unregistervm", args, 2, given, answer)) return;
  SIM_VM vm;
  if (!settings_target(store, args[1], vm, answer)) return;
  // The local vm keeps its values after this call, and the deletion below still reads the
  // attachments and the folder from it.
  store.unregister_vm(vm);
  if (given.count("--delete") != 0) {
    // Like the real tool, --delete also deletes the hard disks still attached.
    for (const auto& [key, value] : vm.values) {
      if (key.compare(0, 7, "attach.") != 0) continue;
      SIM_MEDIUM medium;
      // Only media the store knows as disks are deleted one by one, wherever they lie. A floppy
      // image goes only if it is inside the VM folder removed below.
      if (store.find_medium(value, medium) && medium.kind == "disk") {
        unlink(value.c_str());
        store.close_medium(value);
      }
    }
    remove_tree(vm.folder());
    answer.output = kProgress;
  }
  store.service_log("Unregistered VM '" + vm.name() + "'");
}

void cmd_closemedium(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  if (args.size() < 3 || (args[1] != "disk" && args[1] != "floppy" && args[1] != "dvd")) {
    return syntax_error(profile_of(store), "closemedium", answer,
                        "Expects disk|dvd|floppy and a medium");
  }
  GIVEN given;
  if (!given_options(store, "closemedium", args, 3, given, answer)) return;
  SIM_MEDIUM medium;
  // The kind must match as well: asking to close a floppy as "disk" is answered as not found.
  if (!store.find_medium(args[2], medium) || medium.kind != args[1]) {
    return fail(answer, "VBOX_E_OBJECT_NOT_FOUND", "0x80bb0001",
                "Could not find file for the medium '" + args[2] + "' (VERR_FILE_NOT_FOUND)",
                "VirtualBoxWrap", "IVirtualBox");
  }
  // Searches the registered VMs for the path the store holds, so a medium has to be detached
  // before it can be closed, for instance by removing its controller with cmd_storagectl.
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
  // Closing only makes the store forget the medium; the file stays on disk unless --delete was
  // given.
  store.close_medium(medium.path);
  if (given.count("--delete") != 0) {
    unlink(medium.path.c_str());
    answer.output = kProgress;
  }
}
