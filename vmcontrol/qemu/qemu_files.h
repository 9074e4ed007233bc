// The pure parts of the QEMU hypervisor: where its files lie in the slot,
// how QEMU's run states read as the VM states the driver knows, the
// snapshot records, and the texts read from QEMU's answers.
//
// Everything QEMU writes lives in the slot's folder kQemuFolder and goes
// with the slot: the qcow2 base made once from the job's VDI (which is
// never written; a link to the project's shared base, qemu_base_store.h,
// where it can be), the overlay on it that takes the guest's writes and
// snapshots, the record of the current snapshot, QEMU's sockets, its
// errors, the guest's console and log port, and the packet dumps of the
// byte counters.
#ifndef QUARVEL_VMCONTROL_QEMU_QEMU_FILES_H_
#define QUARVEL_VMCONTROL_QEMU_QEMU_FILES_H_

#include <string>
#include <vector>

// The folder in the slot, and the names in it beside those of
// qemu/qemu_command.h (sockets, console, guest log, packet dumps).
constexpr const char* kQemuFolder = "qemu";
constexpr const char* kBaseImage = "base.qcow2";
// The base's image (its content key), and the shared store's folder when
// the base is a link to the project's shared base.
constexpr const char* kBaseSource = "base.source";
constexpr const char* kOverlayImage = "disk.qcow2";
constexpr const char* kCurrentSnapshot = "current_snapshot";  // the tag to restore
constexpr const char* kVmRecord = "vm.txt";      // the VM is made: its name, then its settings
constexpr const char* kQemuErrors = "qemu.err";  // QEMU's standard output and error
constexpr const char* kQemuPid = "qemu.pid";
constexpr const char* kKvmFailureRecord = "kvm_failed";  // KVM stopped a guest here
constexpr const char* kCapLock = "cap.lock";             // held while QEMU must not be stopped
constexpr const char* kQmpTrace = "qmp_trace.txt";       // the commands given to QEMU

// "<slot>/qemu" and "<slot>/qemu/<name>".
std::string qemu_folder(const std::string& slot);
std::string qemu_file(const std::string& slot, const char* name);

// A VM state as the driver names it (the VirtualBox state names) and the
// flags it sets.
struct QEMU_STATE {
  const char* name = "poweroff";
  bool online = false;
  bool saving = false;
  bool restoring = false;
  bool paused = false;
  bool crashed = false;
};

// The state of a QEMU that still runs, from its query-status answer
// ("running", "paused", "prelaunch", "guest-panicked", "internal-error",
// ...). An unknown status reads as a crash ("aborted"): the driver must not
// wait for a VM it cannot follow.
QEMU_STATE state_of_status(const std::string& status);
// The state of a QEMU that has ended, from its wait status and its error
// text: its own end after the guest powered off ("poweroff"), or ended by
// a signal or an error ("aborted").
QEMU_STATE state_of_exit(int wait_status, const std::string& errors);

// The snapshot tag of a checkpoint at `elapsed_seconds` ("talve_<N>", N
// truncated), made different from `current` when they would be equal.
std::string snapshot_tag(double elapsed_seconds, const std::string& current);
// The tags in the text of HMP "info snapshots".
std::vector<std::string> snapshot_tags(const std::string& info_text);
// True when QEMU's error for a savevm says it refused the save before
// writing anything, for a migration blocker: above all a guest that still
// has the 9p share mounted ("Migration is disabled when VirtFS export path
// ... is mounted in the guest ...").
bool save_refused_by_blocker(const std::string& error);
// True for a tag this controller makes and accepts back from its record:
// letters, digits and '_' only, 1 to 64 of them.
bool is_snapshot_tag(const std::string& tag);

// Binds a TCP socket of 127.0.0.1 to `port` (0: any free one): the port it
// got, or 0 when the bind fails. The port is free only until QEMU binds it.
int pick_loopback_port(int port);

// A free TCP port on 127.0.0.1 for the remote desktop: QEMU's VNC server
// takes display numbers, so the port is 5900 or above. 0 when none is free.
int pick_vnc_port();

#endif  // QUARVEL_VMCONTROL_QEMU_QEMU_FILES_H_
