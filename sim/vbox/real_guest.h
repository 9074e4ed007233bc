// The real-guest mode of the stand-in: the VM process of a VM whose disk is
// a VDI runs the guest under QEMU (the QEMU library, qemu/, with the
// glue of qemu_guest.h), and the VBoxManage
// commands act on that guest with their VirtualBox meaning:
//   pause/resume          QMP stop/cont (the guest's clock and work stop)
//   poweroff              QMP quit at once (the VM process ends QEMU)
//   savestate             a snapshot with memory, loaded by the next start
//   setlinkstate1         QMP set_link of the NIC
//   cpuexecutioncap       QEMU stopped and continued in 100 ms periods
//   snapshot take         the guest's memory and disk (HMP savevm); the
//                         guest agent lets go of the 9p share meanwhile and
//                         the floppy is read-only, as QEMU needs
//   snapshot restorecurrent  the next start loads it (HMP loadvm)
//   snapshot delete       HMP delvm at the next save, or qemu-img when off
//   debugvm statistics    the bytes through the NIC (qemu/net_counter.h)
// The guest's base disk is a qcow2 copy of the VDI in the VM's Snapshots/
// folder, its writes and snapshots go to an overlay there; the VDI itself
// is never written.
#ifndef QUARVEL_SIM_VBOX_REAL_GUEST_H_
#define QUARVEL_SIM_VBOX_REAL_GUEST_H_

#include <string>

#include "sim/vbox/vbox_store.h"

// The descriptor on which the VM process reports its start to startvm: a
// line "error CODE\tMESSAGE" on failure, nothing on success, then closed.
constexpr int kStartReportFd = 3;
// The QEMU snapshot tag of a saved state (controlvm savestate).
constexpr const char* kSavedStateTag = "savedstate";

// True when the VM's attached disk is a VDI, so that it runs a real guest.
bool has_real_guest(const SIM_VM& vm);
// True when a QEMU of this VM's runs now.
bool real_guest_running(const SIM_VM& vm);

// Runs the VM's guest under QEMU until it ends. Never returns.
[[noreturn]] void run_real_guest(const SIM_VM& vm, const std::string& start);

// The commands' side. Each returns 0, or -1 with the reason in `error`.
int real_guest_pause(const SIM_VM& vm, bool pause, std::string& error);
int real_guest_set_link(const SIM_VM& vm, bool up, std::string& error);
// Saves memory and disk under `tag` (the VM keeps running or paused).
int real_guest_save(const SIM_VM& vm, const std::string& tag, std::string& error);
// A snapshot of the powered-off VM's disk ("disk TAG" as its position), the
// restore of one, and the deletion of any snapshot (deferred while running).
std::string real_guest_offline_snapshot(const SIM_VM& vm, const std::string& tag);
int real_guest_restore_offline(const SIM_VM& vm, const std::string& position, std::string& error);
void real_guest_delete_snapshot(const SIM_VM& vm, const std::string& tag);

// A line in the VM's log, time-stamped from the VM process's start.
void append_vm_log(const SIM_VM& vm, const std::string& text);

#endif  // QUARVEL_SIM_VBOX_REAL_GUEST_H_
