// The QEMU controller's choices about the host: the acceleration, the CPU
// cap, the bandwidth cap and QEMU's priority.
#include <cstdlib>

#include "vmcontrol/qemu/qemu_acceleration.h"
#include "vmcontrol/qemu/qemu_control.h"
#include "vmcontrol/qemu/qemu_files.h"
#include "vmcontrol/qemu/qemu_resources.h"

bool QEMU_CONTROL::choose_acceleration(std::string& message) {
  // A KVM that stopped a guest of this slot before, on this boot of the
  // host and with this QEMU, is not tried again.
  std::string found = remembered_kvm_failure(file(kKvmFailureRecord), hypervisor_version);
  if (found.empty()) found = probe_kvm();
  return apply_acceleration(::choose_acceleration(found, allow_emulation), message);
}

bool QEMU_CONTROL::apply_acceleration(const QEMU_ACCELERATION& choice, std::string& message) {
  if (!choice.can_run) {
    message = choice.reason;
    vm_log("NOTE: %s\n", message.c_str());
    return false;
  }
  accel = choice.use_kvm ? "kvm" : "tcg";
  vm_log("%s\n", choice.log_line.c_str());
  if (!choice.note.empty()) vm_log("%s\n", choice.note.c_str());
  return true;
}

int QEMU_CONTROL::set_cpu_cap(int percentage) {
  vm_log("Setting CPU throttle for VM. (%d%%)\n", percentage);
  if (cgroup_.empty() && percentage < 100 && !cpu_cap_noted_) {
    std::string why;
    if (prepare_cpu_cgroup(CGROUP_PATHS(), "quarvel_" + vm_base_name, cgroup_, why) != 0 ||
        (qemu_running() && move_to_cgroup(cgroup_, qemu_pid_) != 0)) {
      cgroup_.clear();
      cpu_cap_noted_ = true;
      vm_log("NOTE: QEMU's CPU use cannot be capped here (%s); the cap of %d%% is not applied.\n",
             why.empty() ? "QEMU could not be moved into its cgroup" : why.c_str(), percentage);
    }
  }
  if (cgroup_.empty()) return 0;
  return set_cgroup_cpu_cap(cgroup_, percentage, atoi(cpu_count.c_str()));
}

int QEMU_CONTROL::set_bandwidth_cap(int kilobytes_per_second) {
  if (kilobytes_per_second != 0) {
    vm_log("Setting network throttle for VM. (%dKB)\n", kilobytes_per_second);
  } else {
    vm_log("Setting network throttle for VM. (1024GB)\n");
  }
  std::string note = bandwidth_cap_note(kilobytes_per_second, bandwidth_noted_);
  if (!note.empty()) vm_log("%s\n", note.c_str());
  return 0;
}

void QEMU_CONTROL::lower_vm_priority() {
  if (vm_process_id == 0) return;
  set_qemu_priority(vm_process_id, 10);
  vm_log("Lowering VM Process priority.\n");
}

void QEMU_CONTROL::restore_vm_priority() {
  if (vm_process_id == 0) return;
  set_qemu_priority(vm_process_id, 0);
  vm_log("Restoring VM Process priority.\n");
}
