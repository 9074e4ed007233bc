/*
 * Turns a VM's stored keys and values into the QEMU settings that run it, or into a reason why it
 * cannot run. qemu_settings_of first walks the values for attachments, taking a floppy and a VDI
 * disk, then checks memory and CPUs, and walks the values again for shared folders and NAT rules.
 * The first setting that cannot be used ends it with false, leaving the output partly filled.
 */
#include "sim/vbox/qemu_guest.h"

#include <cstdlib>
#include <sstream>
#include <vector>

#include "qemu/vdi.h"

namespace {

// Accepts plain digits and nothing else: "-1", "+4" and "4 " give the fallback.
int number_or(const std::string& text, int fallback) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return fallback;
  return atoi(text.c_str());
}

// "attach.<controller>.<port>.<device>": the three parts; false otherwise.
bool attachment_key(const std::string& key, std::string& controller, int& port, int& device) {
  if (key.compare(0, 7, "attach.") != 0) return false;
  // Searching from the right lets a controller name contain dots: attach.My.Ctl.0.1 gives
  // controller My.Ctl, port 0 and device 1.
  size_t last = key.rfind('.');
  if (last == std::string::npos || last < 8) return false;
  size_t middle = key.rfind('.', last - 1);
  if (middle == std::string::npos || middle < 7) return false;
  controller = key.substr(7, middle - 7);
  port = number_or(key.substr(middle + 1, last - middle - 1), -1);
  device = number_or(key.substr(last + 1), -1);
  return port >= 0 && device >= 0 && !controller.empty();
}

// The stored value starts with the bus; without a comma the whole value is the bus.
std::string bus_of(const SIM_VM& vm, const std::string& controller) {
  std::string value = vm.get("storagectl." + controller);
  return value.substr(0, value.find(','));
}

// One NAT rule, "name,tcp,hostip,hostport,guestip,guestport".
bool forward_of(const std::string& rule, QEMU_FORWARD& out) {
  std::vector<std::string> fields;
  std::istringstream parts(rule);
  for (std::string field; std::getline(parts, field, ',');) fields.push_back(field);
  // ssh,tcp,,2222,,22 has six fields, since empty ones between commas count.
  if (fields.size() != 6) return false;
  out.protocol = fields[1];
  out.host_port = number_or(fields[3], 0);
  out.guest_port = number_or(fields[5], 0);
  return (out.protocol == "tcp" || out.protocol == "udp") && out.host_port > 0 &&
         out.host_port < 65536 && out.guest_port > 0 && out.guest_port < 65536;
}

}  // namespace

std::string qemu_base_path(const SIM_VM& vm) {
  return vm.folder() + "/Snapshots/base.qcow2";
}

bool qemu_settings_of(const SIM_VM& vm, QEMU_SETTINGS& out, std::string& why) {
  out = QEMU_SETTINGS();
  for (const auto& [key, value] : vm.values) {
    std::string controller;
    int port = 0, device = 0;
    if (!attachment_key(key, controller, port, device)) continue;
    std::string bus = bus_of(vm, controller);
    if (bus == "floppy") {
      if (out.floppy.empty()) out.floppy = value;
    } else if (out.vdi.empty() && is_vdi_image(value)) {
      // A VDI on another bus refuses the VM at once, rather than going on to a later disk.
      if (bus != "ide" && bus != "sata") {
        why = "the storage controller '" + controller + "' (" + bus + ") has no QEMU model here";
        return false;
      }
      out.vdi = value;
      out.bus = bus;
      out.port = port;
      out.device = device;
    }
  }
  if (out.vdi.empty()) {
    why = "no VDI disk image is attached";
    return false;
  }
  out.overlay = vm.folder() + "/Snapshots/disk.qcow2";
  // Empty or non-numeric values fall back to 128 MB and 1 CPU before the range test below.
  out.memory_mb = number_or(vm.get("memory"), 128);
  out.cpus = number_or(vm.get("cpus"), 1);
  if (out.memory_mb < 16 || out.cpus < 1) {
    why = "memory " + vm.get("memory") + " MB and " + vm.get("cpus") + " CPUs cannot run";
    return false;
  }
  std::string nic = vm.get("nic1", "nat");
  out.nic = nic != "none" && nic != "null";
  for (const auto& [key, value] : vm.values) {
    if (key.compare(0, 13, "sharedfolder.") == 0) out.shares.push_back({key.substr(13), value});
    if (key.compare(0, 7, "natpf1.") != 0) continue;
    QEMU_FORWARD forward;
    if (!forward_of(value, forward)) {
      why = "the NAT rule '" + value + "' cannot be forwarded";
      return false;
    }
    out.forwards.push_back(forward);
  }
  return true;
}
