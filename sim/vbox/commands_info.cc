// The query commands: --version, list, showvminfo, showhdinfo.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "sim/vbox/command_support.h"
#include "sim/vbox/grammar.h"

namespace {

// A value as the real tool quotes it in the machine-readable listing: from
// 6.1 on '"' and '\' get a backslash, line feeds stay raw; 5.2 printed the
// text as it is.
std::string quoted(const SIM_PROFILE& profile, const std::string& value) {
  if (!profile.is(kFrom61)) return "\"" + value + "\"";
  std::string out = "\"";
  for (char c : value) {
    // The backslash goes in front of the character it guards, so the value a"b\c comes out as
    // "a\"b\\c".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The controller model as the listing names it.
std::string controller_type(const std::string& model) {
  static const char* const kTypes[] = {"LsiLogic", "LsiLogicSas", "BusLogic", "IntelAhci",
                                       "PIIX3",    "PIIX4",       "ICH6",     "I82078",
                                       "USB",      "NVMe",        "VirtIO"};
  // The match ignores case but the table's spelling is returned, so a stored "intelahci" is listed
  // as "IntelAhci".
  for (const char* type : kTypes) {
    if (strcasecmp(type, model.c_str()) == 0) return type;
  }
  // A model outside the table is listed just as it was stored.
  return model;
}

// The state name this series prints: aborted-saved is 7.x's.
std::string series_state(const SIM_PROFILE& profile, const std::string& state) {
  if (state == "aborted-saved" && !profile.is(kFrom70)) return "aborted";
  return state;
}

// Controllers are stored in vm.values as "storagectl.NAME" with the value "BUS,MODEL", and their
// media as "attach.NAME.PORT.DEVICE" with the medium's path. Each controller is followed at once
// by its own attachments, which takes a second pass over the same values. The numbers in the keys
// follow the iteration order of vm.values and start at 0.
void list_storage(const SIM_VM& vm, std::string& out) {
  int index = 0;
  for (const auto& [key, value] : vm.values) {
    if (key.compare(0, 11, "storagectl.") != 0) continue;
    std::string name = key.substr(11);
    std::string n = std::to_string(index++);
    // "sata,IntelAhci" yields "IntelAhci". Without a comma find returns npos, and npos + 1 wraps
    // round to 0, so the whole value counts as the model. With nothing after the comma the model
    // is empty and is listed as I82078 below.
    std::string model = value.substr(value.find(',') + 1);
    bool floppy = value.compare(0, 6, "floppy") == 0;
    out += "storagecontrollername" + n + "=\"" + name + "\"\n";
    out += "storagecontrollertype" + n + "=\"" + controller_type(model.empty() ? "I82078" : model) +
           "\"\n";
    out += "storagecontrollerinstance" + n + "=\"0\"\n";
    out += "storagecontrollermaxportcount" + n + "=\"" + (floppy ? "1" : "30") + "\"\n";
    out += "storagecontrollerportcount" + n + "=\"" + (floppy ? "1" : "2") + "\"\n";
    out += "storagecontrollerbootable" + n + "=\"on\"\n";
    // The closing dot belongs to the prefix: with it, the controller "SATA" does not pick up the
    // keys of "SATA2".
    std::string prefix = "attach." + name + ".";
    for (const auto& [attach_key, path] : vm.values) {
      if (attach_key.compare(0, prefix.size(), prefix) != 0) continue;
      std::string place = attach_key.substr(prefix.size());
      // The stored place "1.0" becomes "1-0", so a disk there on the controller "SATA" is listed
      // under the key "SATA-1-0".
      for (char& c : place) c = c == '.' ? '-' : c;
      out += "\"" + name + "-" + place + "\"=\"" + path + "\"\n";
    }
  }
}

// Only the first adapter takes its values from the VM; adapters 2 to 8 are listed as "none"
// whatever is stored.
void list_network(const SIM_PROFILE& profile, const SIM_VM& vm, std::string& out) {
  // An adapter that was never set counts as NAT, so such a VM also gets the natnet1 line, the NAT
  // buffer sizes and any forwarding rules.
  std::string nic = vm.get("nic1", "nat");
  if (nic == "nat") out += "natnet1=\"nat\"\n";
  out += "macaddress1=\"080027A1B2C3\"\n";
  out += "cableconnected1=\"" + vm.get("cableconnected1", "on") + "\"\n";
  out += "nic1=\"" + nic + "\"\n";
  out += "nictype1=\"82540EM\"\n";
  out += "nicspeed1=\"" + vm.get("nicspeed1", "0") + "\"\n";
  if (nic == "nat") {
    out += "mtu=\"0\"\nsockSnd=\"64\"\nsockRcv=\"64\"\ntcpWndSnd=\"64\"\ntcpWndRcv=\"64\"\n";
    int rule = 0;
    for (const auto& [key, value] : vm.values) {
      if (key.compare(0, 7, "natpf1.") != 0) continue;
      // The stored value is the complete rule text and is what gets printed; the key behind
      // "natpf1." serves only to find it. Rules are numbered from 0 in iteration order.
      out += "Forwarding(" + std::to_string(rule++) + ")=" + quoted(profile, value) + "\n";
    }
  }
  for (int n = 2; n <= 8; ++n) out += "nic" + std::to_string(n) + "=\"none\"\n";
}

void list_audio(const SIM_PROFILE& profile, const SIM_VM& vm, std::string& out) {
  std::string driver = vm.get("audio", "pulse");
  // From 7.0 on, the driver and the on/off switch are separate settings: driver "pulse" with
  // audio-enabled "off" is listed as "none". In earlier series the driver "none" is itself the off
  // switch, and audio-enabled is not looked at.
  bool enabled = profile.is(kFrom70) ? vm.get("audio-enabled", "on") == "on" : driver != "none";
  out += "audio=\"" + std::string(enabled ? driver : "none") + "\"\n";
  if (profile.is(kFrom61)) {
    out += "audio_controller=\"ac97\"\naudio_codec=\"stac9700\"\n";
    out += std::string("audio_out=\"") + (enabled ? "on" : "off") + "\"\naudio_in=\"off\"\n";
  }
}

// The snapshot keys: the tree from the first snapshot (a chain here), then
// the current one.
void list_snapshots(const SIM_PROFILE& profile, const SIM_VM& vm, std::string& out) {
  std::vector<SNAPSHOT> list = snapshots_of(vm);
  std::string current = vm.get("current_snapshot");
  std::string current_node;
  std::string suffix;
  for (size_t i = 0; i < list.size(); ++i) {
    // Each level of the chain adds one "-1": the first snapshot is SnapshotName, the second
    // SnapshotName-1, the third SnapshotName-1-1. The suffix must therefore grow on every pass,
    // whether or not the entry is the current one.
    suffix += i == 0 ? "" : "-1";
    out += "SnapshotName" + suffix + "=" + quoted(profile, list[i].name) + "\n";
    out += "SnapshotUUID" + suffix + "=\"" + list[i].uuid + "\"\n";
    if (list[i].uuid == current) {
      // CurrentSnapshotNode holds the name of a key, not of a snapshot: "SnapshotName-1" when the
      // second in the chain is current.
      current_node = "SnapshotName" + suffix;
      out += "CurrentSnapshotName=" + quoted(profile, list[i].name) + "\n";
      out += "CurrentSnapshotUUID=\"" + current + "\"\n";
      out += "CurrentSnapshotNode=\"" + current_node + "\"\n";
    }
  }
}

}  // namespace

// Prints the version string whole, with any suffix that the extension pack listing in cmd_list
// cuts off.
void cmd_version(SIM_STORE& store, SIM_ANSWER& answer) {
  answer.output = profile_of(store).version + "\n";
}

// The argument list includes the command word, so args[1] is the thing to list and a valid call
// has exactly two entries. The store's settings choose which variant of an answer is given, which
// lets a caller meet odd forms of output without a special host.
void cmd_list(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  const SIM_PROFILE& profile = profile_of(store);
  if (args.size() != 2) return syntax_error(profile, "list", answer, "Too many arguments");
  if (args[1] == "hostinfo") {
    std::string variant = store.setting("hostinfo", "normal");
    // This variant answers with no output at all and leaves the rest of the answer untouched.
    if (variant == "empty") return;
    // The number of processors online on the real host is used for the online, total and core
    // counts alike.
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    // The warning comes before the normal listing, so a reader has to find the keys behind it.
    if (variant == "vboxdrv") answer.output += kKernelModuleWarning;
    answer.output += "Host Information:\n\nHost time: 2026-12-22T00:00:00.000000000Z\n";
    answer.output += "Processor online count: " + std::to_string(cpus) + "\n";
    // This variant drops just the "Processor count" line; the online and core counts are still
    // there, so a reader has to tell the similar labels apart.
    if (variant != "no-processor-count") {
      answer.output += "Processor count: " + std::to_string(cpus) + "\n";
    }
    answer.output += "Processor core count: " + std::to_string(cpus) +
                     "\nProcessor supports HW virtualization: yes\nMemory size: 16384 MByte\n"
                     "Operating system: Linux\n";
  } else if (args[1] == "extpacks") {
    if (store.setting("extpack", "0") == "1") {
      // Renamed in 7.1.
      const char* name = profile.is(kFrom71) ? "Oracle VirtualBox Extension Pack"
                                             : "Oracle VM VirtualBox Extension Pack";
      // The cut is at the first '_' or 'r', whichever comes earlier, so "7.0.18r1" gives "7.0.18".
      // If neither occurs, find_first_of returns npos and the whole version is kept.
      std::string version = profile.version.substr(0, profile.version.find_first_of("_r"));
      answer.output = std::string("Extension Packs: 1\nPack no. 0:   ") + name +
                      "\nVersion:        " + version +
                      "\nRevision:       1\nEdition:\nDescription:    USB 2.0 and USB 3.0 Host "
                      "Controller, Host Webcam, VirtualBox RDP, PXE ROM, Disk Encryption, NVMe."
                      "\nVRDE Module:    VBoxVRDP\nUsable:         true\nWhy unusable:\n";
    } else {
      answer.output = "Extension Packs: 0\n";
    }
  } else if (args[1] == "vms") {
    for (const SIM_VM& vm : store.vms())
      answer.output += "\"" + vm.name() + "\" {" + vm.uuid() + "}\n";
  } else {
    syntax_error(profile, "list", answer, "Unknown subcommand '" + args[1] + "'");
  }
}

// The machine-readable listing in the order and forms of the profile's
// series (the keys the wrapper reads, and the forms around them that a
// parser must not trip over).
void cmd_showvminfo(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  const SIM_PROFILE& profile = profile_of(store);
  if (args.size() < 2) return syntax_error(profile, "showvminfo", answer, "Missing VM name");
  OPTION_LIST options;
  // Options start at index 2, behind the command word and the VM name. When they do not parse,
  // nothing is added to the answer here.
  if (!parse_options(profile, "showvminfo", args, 2, options, answer)) return;
  SIM_VM vm;
  if (!store.find_vm(args[1], vm)) return not_found(answer, args[1]);
  bool machine_readable = false;
  // The scan covers the whole option list, so the switch works in any position among the options.
  for (const auto& item : options.items) machine_readable |= item.first == "--machinereadable";
  if (!machine_readable) {
    answer.output = "Name:                        " + vm.name() +
                    "\nUUID:                        " + vm.uuid() +
                    "\nState:                       " + series_state(profile, vm_state(vm)) + "\n";
    return;
  }
  // The list_ helpers below append to this same string, so the order of the calls is the order of
  // the output.
  std::string& out = answer.output;
  std::string folder = vm.folder();
  out += "name=" + quoted(profile, vm.name()) + "\n";
  // 7.0.2 to 7.0.10 print this one unquoted; 7.0.18 on, 7.1 and 7.2 as a key.
  if (profile.is(SERIES_70)) out += "Encryption:     disabled\n";
  if (profile.is(kFrom71)) out += "encryption=\"disabled\"\n";
  out += "groups=\"/\"\n";
  if (profile.is(kFrom71)) out += "platformArchitecture=\"x86\"\n";
  out += "ostype=" + quoted(profile, vm.get("ostype")) + "\n";
  out += "UUID=\"" + vm.uuid() + "\"\n";
  out += "CfgFile=" + quoted(profile, vm.settings_path) + "\n";
  out += "SnapFldr=" + quoted(profile, folder + "/Snapshots") + "\n";
  out += "LogFldr=" + quoted(profile, folder + "/Logs") + "\n";
  out += "hardwareuuid=\"" + vm.uuid() + "\"\n";
  out += "memory=" + vm.get("memory", "128") + "\n";
  out += "pagefusion=\"off\"\nvram=16\n";
  out += "cpuexecutioncap=" + vm.get("cpuexecutioncap", "100") + "\n";
  out += "hpet=\"off\"\n";
  if (profile.is(kFrom61)) out += "cpu-profile=\"host\"\n";
  out += "chipset=\"piix3\"\nfirmware=\"BIOS\"\n";
  out += "cpus=" + vm.get("cpus", "1") + "\n";
  out += "pae=\"on\"\nlongmode=\"on\"\ntriplefaultreset=\"off\"\napic=\"on\"\nx2apic=\"on\"\n";
  if (profile.is(kFrom61)) out += "nested-hw-virt=\"off\"\n";
  out += "cpuid-portability-level=0\nbootmenu=\"messageandmenu\"\n";
  for (int n = 1; n <= 4; ++n) {
    std::string key = "boot" + std::to_string(n);
    // Unset boot slots default to floppy, dvd, disk, disk.
    out += key + "=\"" + vm.get(key, n == 1 ? "floppy" : n == 2 ? "dvd" : "disk") + "\"\n";
  }
  out += "acpi=\"" + vm.get("acpi", "on") + "\"\n";
  out += "ioapic=\"" + vm.get("ioapic", "on") + "\"\n";
  out += "biosapic=\"apic\"\nbiossystemtimeoffset=0\n";
  // The same path goes out under different labels in 7.0 and from 7.1 on; series before 7.0 print
  // neither line.
  std::string nvram = quoted(profile, folder + "/" + vm.name() + ".nvram");
  if (profile.is(SERIES_70)) out += "BIOS NVRAM File=" + nvram + "\n";
  if (profile.is(kFrom71)) out += "NvramFile=" + nvram + "\n";
  out += "rtcuseutc=\"off\"\n";
  out += "hwvirtex=\"" + vm.get("hwvirtex", "on") + "\"\n";
  out += "nestedpaging=\"on\"\nlargepages=\"on\"\nvtxvpid=\"on\"\nvtxux=\"on\"\n";
  if (profile.is(kFrom70)) out += "virtvmsavevmload=\"on\"\niommu=\"none\"\n";
  out += "paravirtprovider=\"default\"\neffparavirtprovider=\"kvm\"\n";
  out += "VMState=\"" + series_state(profile, vm_state(vm)) + "\"\n";
  out += "VMStateChangeTime=\"2026-12-22T00:00:00.000000000\"\n";
  out += "graphicscontroller=\"vboxvga\"\nmonitorcount=1\n";
  list_storage(vm, out);
  list_network(profile, vm, out);
  out += "hidpointing=\"ps2mouse\"\nhidkeyboard=\"ps2kbd\"\n";
  for (const char* port : {"uart1", "uart2", "lpt1", "lpt2"}) {
    out += std::string(port) + "=\"" + vm.get(port, "off") + "\"\n";
  }
  list_audio(profile, vm, out);
  out += "clipboard=\"" + vm.get("clipboard", "disabled") + "\"\n";
  out += "draganddrop=\"" + vm.get("draganddrop", "disabled") + "\"\n";
  out += "vrde=\"" + vm.get("vrde", "off") + "\"\n";
  // The details are listed only while the server is on. The configured port appears under
  // vrdeports, while vrdeport is a constant -1.
  if (vm.get("vrde", "off") == "on") {
    out += "vrdeport=-1\nvrdeports=\"" + vm.get("vrdeport", "3389") + "\"\n";
    out += "vrdeaddress=\"" + vm.get("vrdeaddress", "0.0.0.0") + "\"\n";
    out += "vrdeauthtype=\"" + vm.get("vrdeauthtype", "null") + "\"\n";
  }
  out += "usb=\"" + vm.get("usb", "off") + "\"\nehci=\"off\"\nxhci=\"off\"\n";
  // Shared folders are numbered from 1, unlike the controllers and forwarding rules, which start
  // at 0. Name and path of one folder share a number.
  int folder_index = 1;
  for (const auto& [key, value] : vm.values) {
    if (key.compare(0, 13, "sharedfolder.") != 0) continue;
    std::string n = std::to_string(folder_index++);
    out += "SharedFolderNameMachineMapping" + n + "=" + quoted(profile, key.substr(13)) + "\n";
    out += "SharedFolderPathMachineMapping" + n + "=" + quoted(profile, value) + "\n";
  }
  out += profile.is(kFrom70) ? "recording_enabled=\"off\"\n" : "videocap=\"off\"\n";
  // The test is for the key and not for its text, so a description set to the empty string is
  // still listed as an empty value.
  if (vm.values.count("description") != 0) {
    out += "description=" + quoted(profile, vm.get("description")) + "\n";
  }
  list_snapshots(profile, vm, out);
  out += "GuestMemoryBalloon=0\n";
}

void cmd_showhdinfo(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  if (args.size() != 2) {
    return syntax_error(profile_of(store), "showhdinfo", answer, "Expects one medium");
  }
  SIM_MEDIUM medium;
  // A medium known to the store but of another kind is treated like an unknown one.
  if (!store.find_medium(args[1], medium) || medium.kind != "disk") {
    struct stat info;
    // The argument is tried as a path to pick the error: a missing file gives a file error, while
    // a file that exists but is not a known disk gives "not found".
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
      // Users are found by comparing the stored attachment path with the medium's path as text, so
      // both have to be spelled alike.
      if (key.compare(0, 7, "attach.") == 0 && value == medium.path) {
        users += (users.empty() ? "" : ", ") + vm.name() + " (UUID: " + vm.uuid() + ")";
      }
    }
  }
  // With no VM attached the line is left out altogether rather than printed empty.
  if (!users.empty()) answer.output += "In use by VMs:  " + users + "\n";
}
