// The choice of hypervisor, made once at start-up: which implementation of
// the hypervisor interface (vm_control.h) the job's controller is. The one
// place that knows the implementations.
#ifndef QUARVEL_VMCONTROL_HYPERVISOR_H_
#define QUARVEL_VMCONTROL_HYPERVISOR_H_

#include <memory>
#include <string>

#include "vmcontrol/vm_control.h"

// What the job asks for: VirtualBox (the default), QEMU, or any of them
// (VirtualBox when its VBoxManage answers the version query, else QEMU).
enum HYPERVISOR_KIND { HYPERVISOR_VIRTUALBOX, HYPERVISOR_QEMU, HYPERVISOR_ANY };

// The text form of a kind, as the job description and the command line
// write it: "virtualbox", "qemu", "any".
const char* hypervisor_kind_text(HYPERVISOR_KIND kind);
// The kind a text names; false (and `kind` untouched) for any other text.
bool parse_hypervisor_kind(const std::string& text, HYPERVISOR_KIND& kind);
// The texts that parse_hypervisor_kind accepts, for messages:
// "virtualbox, qemu or any".
const char* hypervisor_kind_choices();

// The controller for `kind`. For HYPERVISOR_ANY, VirtualBox's version
// query decides (once; VBOX_CONTROL::answers_version_query), giving way to
// `stop_requested` as the controllers' own waits do. Null when the kind's
// implementation is not part of this build; the caller then ends the job
// as for a missing hypervisor.
std::unique_ptr<VM_CONTROL> make_vm_control(HYPERVISOR_KIND kind,
                                            bool (*stop_requested)() = nullptr);

// Powers off the VM `vm_name` of the slot `slot`, of the hypervisor named
// `hypervisor_name`
// (as its hypervisor_name() says it), from a process without a controller,
// within about `deadline_seconds`. False when no implementation has that
// name.
bool power_off_from_outside(const char* hypervisor_name, const char* slot, const char* vm_name,
                            double deadline_seconds);

#endif  // QUARVEL_VMCONTROL_HYPERVISOR_H_
