// The query commands: --version, list, showvminfo, showhdinfo.
#include "sim/vbox/command_support.h"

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

void cmd_version(SIM_STORE& store, SIM_ANSWER& answer) {
  answer.output = store.setting("version", "7.0.14r161095") + "\n";
}

void cmd_list(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  if (args.size() != 2) return syntax(answer, "list takes one kind");
  if (args[1] == "hostinfo") {
    std::string variant = store.setting("hostinfo", "normal");
    if (variant == "empty") return;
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
  out += "memory=" + vm.get("memory", "128") + "\n";
  out += "cpus=" + vm.get("cpus", "1") + "\n";
  out += "hwvirtex=\"" + vm.get("hwvirtex", "on") + "\"\n";
  out += "VMState=\"" + vm_state(vm) + "\"\n";
  out += "VMStateChangeTime=\"2026-12-22T00:00:00.000000000\"\n";
  out += "cableconnected1=\"" + vm.get("cableconnected1", "on") + "\"\n";
  if (!vm.get("current_snapshot").empty()) {
    out += "CurrentSnapshotUUID=\"" + vm.get("current_snapshot") + "\"\n";
  }
}

void cmd_showhdinfo(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  if (args.size() != 2) return syntax(answer, "showhdinfo takes one medium");
  SIM_MEDIUM medium;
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
      if (key.compare(0, 7, "attach.") == 0 && value == medium.path) {
        users += (users.empty() ? "" : ", ") + vm.name() + " (UUID: " + vm.uuid() + ")";
      }
    }
  }
  if (!users.empty()) answer.output += "In use by VMs:  " + users + "\n";
}

