/*
 * Maps hypervisor kinds to and from their text, builds the matching controller, and routes an
 * outside power-off to the right implementation. Both text conversions search one table, so a new
 * kind needs its entry there, while the list of choices for messages is a separate string to keep
 * in step.
 */
#include "vmcontrol/hypervisor.h"

#include <cstring>

#include "vmcontrol/qemu/qemu_control.h"
#include "vmcontrol/vbox/vbox_control.h"

namespace {

struct KIND_TEXT {
  HYPERVISOR_KIND kind;
  const char* text;
};

constexpr KIND_TEXT kKindTexts[] = {
    {HYPERVISOR_VIRTUALBOX, "virtualbox"},
    {HYPERVISOR_QEMU, "qemu"},
    {HYPERVISOR_ANY, "any"},
};

std::unique_ptr<VM_CONTROL> make_qemu_control() {
  return std::make_unique<QEMU_CONTROL>();
}

}  // namespace

const char* hypervisor_kind_text(HYPERVISOR_KIND kind) {
  for (const KIND_TEXT& entry : kKindTexts) {
    if (entry.kind == kind) return entry.text;
  }
  return "";
}

bool parse_hypervisor_kind(const std::string& text, HYPERVISOR_KIND& kind) {
  for (const KIND_TEXT& entry : kKindTexts) {
    if (text != entry.text) continue;
    kind = entry.kind;
    return true;
  }
  return false;
}

const char* hypervisor_kind_choices() {
  return "virtualbox, qemu or any";
}

std::unique_ptr<VM_CONTROL> make_vm_control(HYPERVISOR_KIND kind, bool (*stop_requested)()) {
  // An explicit QEMU request returns before any VirtualBox controller is made or queried.
  if (kind == HYPERVISOR_QEMU) return make_qemu_control();
  auto vbox = std::make_unique<VBOX_CONTROL>();
  // VirtualBox is usable when its VBoxManage answers the version query.
  if (kind == HYPERVISOR_ANY && !vbox->answers_version_query(stop_requested)) {
    return make_qemu_control();
  }
  // For HYPERVISOR_ANY this is the same object that answered the query; for HYPERVISOR_VIRTUALBOX
  // no query was made here.
  return vbox;
}

bool power_off_from_outside(const char* hypervisor_name, const char* slot, const char* vm_name,
                            double deadline_seconds) {
  // The match is exact and case-sensitive. VirtualBox finds its VM by `vm_name`, QEMU by `slot`.
  if (strcmp(hypervisor_name, "VirtualBox") == 0) {
    VBOX_CONTROL::power_off_from_outside(vm_name, deadline_seconds);
    return true;
  }
  if (strcmp(hypervisor_name, "QEMU") == 0) {
    QEMU_CONTROL::power_off_from_outside(slot, deadline_seconds);
    return true;
  }
  return false;
}
