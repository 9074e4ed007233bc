// Registration, settings and media: registervm, createvm, modifyvm,
// storagectl, storageattach, bandwidthctl, sharedfolder, unregistervm,
// closemedium.
#include "sim/vbox/command_support.h"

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

// ---- Answers ---------------------------------------------------------------

void cmd_registervm(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  if (args.size() != 2) return syntax(answer, "registervm takes one settings file");
  SIM_VM vm;
  if (!is_absolute(args[1]) || !store.load_settings(args[1], vm)) {
    return fail(answer, "VBOX_E_FILE_ERROR", "0x80bb0004",
                "Could not find file '" + args[1] + "' (VERR_FILE_NOT_FOUND)", "VirtualBoxWrap",
                "IVirtualBox");
  }
  SIM_VM existing;
  if (store.find_vm(vm.uuid(), existing) || store.find_vm(vm.name(), existing)) {
    return fail(answer, "VBOX_E_OBJECT_IN_USE", "0x80bb000c",
                "A machine named '" + vm.name() + "' is already registered", "VirtualBoxWrap",
                "IVirtualBox");
  }
  store.register_vm(vm);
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
  std::map<std::string, std::string> given(options.items.begin(), options.items.end());
  if (given["--name"].empty()) return syntax(answer, "createvm needs --name");
  if (given.count("--basefolder") == 0 || !is_absolute(given["--basefolder"])) {
    return syntax(answer, "createvm needs an absolute --basefolder");
  }
  std::string name = given["--name"];
  if (name.find('/') != std::string::npos) {
    return fail(answer, "E_INVALIDARG", "0x80070057", "Invalid machine name '" + name + "'");
  }
  std::string folder = given["--basefolder"] + "/" + name;
  SIM_VM vm;
  vm.settings_path = folder + "/" + name + ".vbox";
  struct stat info;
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
  if (given.count("--register") != 0) store.register_vm(vm);
  answer.output = "Virtual machine '" + name + "' is created" +
                  (given.count("--register") != 0 ? " and registered" : "") +
                  ".\nUUID: " + vm.uuid() + "\nSettings file: '" + vm.settings_path + "'\n";
  store.service_log("Created VM '" + name + "'");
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
  for (const auto& [option, value] : options.items) {
    bool ok = true;
    if (option == "--cpus" || option == "--memory" || option == "--vrdeport" ||
        option == "--nicspeed1") {
      ok = is_number(value);
    } else if (option == "--acpi" || option == "--ioapic" || option == "--natdnsproxy1" ||
               option == "--cableconnected1" || option == "--usb" || option == "--hwvirtex" ||
               option == "--vrde") {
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
      ok = std::count(value.begin(), value.end(), ',') == 5;
    }
    if (!ok) return syntax(answer, "Invalid value '" + value + "' for " + option);
  }
  SIM_VM vm;
  if (!settings_target(store, args[1], vm, answer)) return;
  for (const auto& [option, value] : options.items) {
    std::string key = option.substr(2);
    if (key == "natpf1") {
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
  if (remove == (given.count("--add") != 0)) return syntax(answer, "storagectl: --add or --remove");
  std::string bus = given["--add"];
  for (char& c : bus) c = static_cast<char>(tolower(c));
  if (!remove && buses.count(bus) == 0)
    return syntax(answer, "Invalid --add '" + given["--add"] + "'");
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
    if (vm.values.erase(key) == 0) {
      return fail(answer, "VBOX_E_OBJECT_NOT_FOUND", "0x80bb0001",
                  "Could not find a storage controller named '" + given["--name"] + "'");
    }
    // Detaching drops the attachments, but the media stay registered.
    std::string prefix = "attach." + given["--name"] + ".";
    for (auto it = vm.values.begin(); it != vm.values.end();) {
      it = it->first.compare(0, prefix.size(), prefix) == 0 ? vm.values.erase(it) : std::next(it);
    }
  } else {
    if (vm.values.count(key) != 0) {
      return fail(answer, "VBOX_E_OBJECT_IN_USE", "0x80bb000c",
                  "Storage controller named '" + given["--name"] + "' already exists");
    }
    vm.values[key] = bus + "," + given["--controller"];
  }
  store.save_vm(vm);
}

void cmd_storageattach(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  OPTION_LIST options = options_from(
      args, 2, {"--storagectl", "--port", "--device", "--type", "--setuuid", "--medium"}, {});
  if (args.size() < 2 || !options.error.empty()) return syntax(answer, options.error);
  std::map<std::string, std::string> given(options.items.begin(), options.items.end());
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
  std::string controller = vm.get("storagectl." + given["--storagectl"]);
  if (controller.empty()) {
    return fail(answer, "VBOX_E_OBJECT_NOT_FOUND", "0x80bb0001",
                "Could not find a controller named '" + given["--storagectl"] + "'");
  }
  const std::string& medium = given["--medium"];
  struct stat info;
  if (!is_absolute(medium) || stat(medium.c_str(), &info) != 0) {
    return fail(answer, "VBOX_E_FILE_ERROR", "0x80bb0004",
                "Could not find file for the medium '" + medium + "' (VERR_FILE_NOT_FOUND)",
                "MediumWrap", "IMedium");
  }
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
  bool floppy = controller.compare(0, 6, "floppy") == 0;
  store.open_medium(floppy ? "floppy" : "disk", medium);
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
  if ((action == "add" || action == "set") && !is_limit(given["--limit"])) {
    return syntax(answer, "Invalid --limit '" + given["--limit"] + "'");
  }
  if (action != "add" && action != "set" && action != "remove") {
    return syntax(answer, "Invalid parameter '" + action + "'");
  }
  SIM_VM vm;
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
  if (stat(given["--hostpath"].c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return fail(answer, "VBOX_E_FILE_ERROR", "0x80bb0004",
                "Shared folder path '" + given["--hostpath"] + "' does not exist on the host");
  }
  vm.values["sharedfolder." + given["--name"]] = given["--hostpath"];
  store.save_vm(vm);
}

void cmd_unregistervm(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  if (args.size() < 2 || args.size() > 3 || (args.size() == 3 && args[2] != "--delete")) {
    return syntax(answer, "unregistervm takes a VM and --delete");
  }
  SIM_VM vm;
  if (!settings_target(store, args[1], vm, answer)) return;
  store.unregister_vm(vm);
  if (args.size() == 3) {
    // Like the real tool, --delete also deletes the hard disks still attached.
    for (const auto& [key, value] : vm.values) {
      if (key.compare(0, 7, "attach.") != 0) continue;
      SIM_MEDIUM medium;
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
  if (args.size() < 3 || args.size() > 4 || (args[1] != "disk" && args[1] != "floppy") ||
      (args.size() == 4 && args[3] != "--delete")) {
    return syntax(answer, "closemedium disk|floppy PATH [--delete]");
  }
  SIM_MEDIUM medium;
  if (!store.find_medium(args[2], medium) || medium.kind != args[1]) {
    return fail(answer, "VBOX_E_OBJECT_NOT_FOUND", "0x80bb0001",
                "Could not find file for the medium '" + args[2] + "' (VERR_FILE_NOT_FOUND)",
                "VirtualBoxWrap", "IVirtualBox");
  }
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
    unlink(medium.path.c_str());
    answer.output = kProgress;
  }
}

