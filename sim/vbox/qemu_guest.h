// The stand-in's glue between a VM's settings and the QEMU library
// (qemu/): the QEMU settings of a VM whose disk is a VDI, and the stand-in's
// own names in the runtime folder (<vm>/runtime) of a running real guest,
// besides the ones QEMU's command line uses (qemu/qemu_command.h).
#ifndef QUARVEL_SIM_VBOX_QEMU_GUEST_H_
#define QUARVEL_SIM_VBOX_QEMU_GUEST_H_

#include <string>

#include "qemu/qemu_command.h"
#include "sim/vbox/vbox_store.h"

constexpr const char* kQmpLock = "qmp.lock";  // one command user at a time
constexpr const char* kQemuErrors = "qemu.err";
constexpr const char* kQemuPidFile = "qemu_pid";
constexpr const char* kMountPending = "mount_pending";  // share let go, mount on resume

// The settings of the VM's real guest; false (and why) when its attached
// disk is no VDI or a setting cannot be used. The shares' models are the
// default (MAPPED_XATTR): the VM process probes their folders at the start.
bool qemu_settings_of(const SIM_VM& vm, QEMU_SETTINGS& out, std::string& why);
// The QEMU snapshot base: <vm>/Snapshots/base.qcow2, a copy of the VDI.
std::string qemu_base_path(const SIM_VM& vm);

#endif  // QUARVEL_SIM_VBOX_QEMU_GUEST_H_
