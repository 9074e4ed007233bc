// The QEMU controller's choices about the host: the acceleration and the
// CPU cap.
#include "vmcontrol/qemu/qemu_acceleration.h"
#include "vmcontrol/qemu/qemu_control.h"

bool QEMU_CONTROL::choose_acceleration(std::string& message) {
  return apply_acceleration(::choose_acceleration(probe_kvm(), allow_emulation), message);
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
  if (percentage < 100 && !cpu_cap_noted_) {
    cpu_cap_noted_ = true;
    vm_log("NOTE: The CPU cap of %d%% is not applied to QEMU.\n", percentage);
  }
  return 0;
}
