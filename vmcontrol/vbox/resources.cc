// Resource control and telemetry of the running VM: network cable, CPU and
// bandwidth caps, byte counters, process priority, CPU time, exit status.
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>

#include "lib/proc_info.h"
#include "vmcontrol/vbox/vbox_control.h"

int VBOX_CONTROL::set_network_cable(bool connected) {
  // Set from the request before the command runs, so it tells the state that was wanted even if
  // VBoxManage then fails.
  network_suspended = !connected;
  vm_log(connected ? "Enabling network access for VM.\n" : "Disabling network access for VM.\n");
  const char* label = connected ? "enable network" : "disable network";
  // A running VM is locked by its session: its cable is switched with
  // controlvm; modifyvm serves while it is not running.
  const char* tmpl;
  if (online) {
    tmpl = connected ? "controlvm \"%s\" setlinkstate1 on " : "controlvm \"%s\" setlinkstate1 off ";
  } else {
    tmpl = connected ? "modifyvm \"%s\" --cableconnected1 on "
                     : "modifyvm \"%s\" --cableconnected1 off ";
  }
  std::string command, output;
  return vbm_run(command, output, label, true, true, true, tmpl, {vm_target});
}

// controlvm acts on a running VM, so this cannot prepare a cap before the start. The percentage is
// passed on without a range check.
int VBOX_CONTROL::set_cpu_cap(int percentage) {
  vm_log("Setting CPU throttle for VM. (%d%%)\n", percentage);
  std::string command, output;
  return vbm_run(command, output, "CPU throttle", true, true, true,
                 "controlvm \"%s\" cpuexecutioncap %d ", {vm_target, percentage});
}

// A value of 0 lifts the cap. Throttle groups get the very high limit of 1024G for that, the same
// one provision_vm starts with.
int VBOX_CONTROL::set_bandwidth_cap(int kilobytes) {
  if (kilobytes != 0) {
    vm_log("Setting network throttle for VM. (%dKB)\n", kilobytes);
  } else {
    vm_log("Setting network throttle for VM. (1024GB)\n");
  }
  std::string command, output;
  // Without a throttle group, which provision_vm makes under the same version test, the cap goes
  // to the network adapter itself.
  if (!hypervisor_version_above(4, 2, 0)) {
    return vbm_run(command, output, "network throttle", true, true, true,
                   "modifyvm \"%s\" --nicspeed1 %d ", {vm_target, kilobytes});
  }
  if (kilobytes != 0) {
    // The value is given in kilobytes: 500 becomes "--limit 500K".
    return vbm_run(command, output, "network throttle (set)", true, true, true,
                   "bandwidthctl \"%s\" set \"%s_net\" --limit %dK ",
                   {vm_target, vm_target, kilobytes});
  }
  return vbm_run(command, output, "network throttle (set default value)", true, true, true,
                 "bandwidthctl \"%s\" set \"%s_net\" --limit 1024G ", {vm_target, vm_target});
}

namespace {

// The sum of every c="..." counter value in a statistics output.
double sum_counters(const std::string& output) {
  // A double takes large byte counts without overflow. Output without counters gives 0.
  double total = 0;
  // The 3 skips the marker c=" and atof stops at the closing quote. Counters of 1500 and 500 add
  // up to 2000.
  for (size_t at = output.find("c=\""); at != std::string::npos; at = output.find("c=\"", at + 3)) {
    total += atof(output.c_str() + at + 3);
  }
  return total;
}

}  // namespace

// The wildcard covers every device with such a counter, so several adapters are added together. On
// failure `bytes` keeps the caller's value.
int VBOX_CONTROL::get_bytes_received(double& bytes) {
  std::string command, output;
  int result =
      vbm_run(command, output, "get bytes received", true, true, true,
              "debugvm \"%s\" statistics --pattern \"/Devices/*/ReceiveBytes\" ", {vm_target});
  if (result != 0) return result;
  bytes = sum_counters(output);
  return 0;
}

// Works as get_bytes_received does, with the transmit counters.
int VBOX_CONTROL::get_bytes_sent(double& bytes) {
  std::string command, output;
  int result =
      vbm_run(command, output, "get bytes sent", true, true, true,
              "debugvm \"%s\" statistics --pattern \"/Devices/*/TransmitBytes\" ", {vm_target});
  if (result != 0) return result;
  bytes = sum_counters(output);
  return 0;
}

std::string VBOX_CONTROL::crash_cause() {
  return "";
}

// Never blocks, and leaves status at 0 when nothing was collected. A 0 can therefore mean that the
// process is still running, was not a child of this one, or ended with 0.
int VBOX_CONTROL::read_vm_exit_status(int& status) {
  status = 0;
  int collected = 0;
  // An id of 0 must be kept out, since waitpid would then take any child of the process group.
  // Collecting the status also reaps the process, so only one call gets it. The value is the raw
  // wait status and needs macros such as WIFEXITED to be read.
  if (vm_process_id != 0 && waitpid(vm_process_id, &collected, WNOHANG) == vm_process_id) {
    status = collected;
  }
  return 0;
}
