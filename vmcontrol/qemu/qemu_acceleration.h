// Whether QEMU can use KVM on this host, and what to do when it cannot.
// A quick probe (well under a millisecond: open the device, ask its API
// version, make an empty VM, read the CPU's flags) finds a missing device,
// no access, a device held by another hypervisor, and a KVM without the
// processor's virtualisation (a software KVM that fails in a PC's BIOS). A
// KVM that passes the probe can still fail in the guest: QEMU then stops
// the VM with status "internal-error"; kvm_failed_in_guest tells the
// controller so, and it restarts under TCG when emulation is allowed.
#ifndef QUARVEL_VMCONTROL_QEMU_QEMU_ACCELERATION_H_
#define QUARVEL_VMCONTROL_QEMU_QEMU_ACCELERATION_H_

#include <string>

// Where the probe looks; tests point these at files of their own.
struct KVM_PROBE_PATHS {
  std::string device = "/dev/kvm";
  std::string cpuinfo = "/proc/cpuinfo";
  std::string modules = "/sys/module";  // the loaded modules' folders
  std::string boot_id = "/proc/sys/kernel/random/boot_id";
};

// What the host answered, step by step; a step not reached keeps its
// default.
struct KVM_ANSWERS {
  std::string device;              // the device's path, for the texts
  bool exists = false;             // stat succeeded
  int open_errno = 0;              // open(O_RDWR) failed with this
  int api = -1;                    // KVM_GET_API_VERSION's answer (12 for KVM)
  int api_errno = 0;               // ...its errno when it failed
  int create_errno = 0;            // KVM_CREATE_VM failed with this
  bool cpu_virtualisation = true;  // vmx or svm among the CPU's flags
  std::string modules;             // loaded kvm_* modules, ", " between them
};

// Asks the host, without making a vCPU: a few system calls and one read of
// the CPU's flags.
KVM_ANSWERS ask_kvm(const KVM_PROBE_PATHS& paths);

// What the answers mean: "" when KVM can be used, else a text that reads
// after "KVM " ("is missing (no /dev/kvm)").
std::string describe_kvm(const KVM_ANSWERS& answers);

// describe_kvm(ask_kvm(paths)).
std::string probe_kvm(const KVM_PROBE_PATHS& paths = KVM_PROBE_PATHS());

// The decision for one QEMU start.
struct QEMU_ACCELERATION {
  bool use_kvm = false;  // -accel kvm; else -accel tcg
  bool can_run = false;  // false: the job makes a temporary exit with `reason`
  std::string found;     // the probe's text; "" with KVM
  std::string log_line;  // "Using KVM" / "Using emulation (TCG): KVM <found>"
  std::string note;      // with TCG: the NOTE line that says so; else ""
  std::string reason;    // without a run: the temporary exit's reason
};

// Decides from what the probe (or a failed KVM start) found and whether
// the job allows emulation. Lines are without time stamp and line end.
QEMU_ACCELERATION choose_acceleration(const std::string& kvm_found, bool allow_emulation);

// True when a VM started with KVM stopped because KVM could not run it:
// QMP's status "internal-error", or QEMU's "KVM internal error" on its
// standard error (`qemu_errors`, its text so far).
bool kvm_failed_in_guest(const std::string& qmp_status, const std::string& qemu_errors);

// The text (after "KVM ") for a KVM failure in the guest, with QEMU's own
// words when its errors hold them: "failed in the guest (KVM internal
// error. Suberror: 1, emulation failure)".
std::string kvm_guest_failure(const std::string& qemu_errors);

// A KVM that failed in the guest costs a few seconds of every start until
// QEMU stops the guest. The failure is remembered in a file of the slot
// for this boot of the host and this QEMU version, so that the job's later
// starts go to TCG at once; a reboot or another QEMU tries KVM again.
// remember_kvm_failure writes the file (to a temporary name, renamed): 0
// or the write's result code. remembered_kvm_failure gives the text
// recorded there ("" when none, or for another boot or QEMU).
int remember_kvm_failure(const std::string& path, const std::string& qemu_version,
                         const std::string& found,
                         const KVM_PROBE_PATHS& paths = KVM_PROBE_PATHS());
std::string remembered_kvm_failure(const std::string& path, const std::string& qemu_version,
                                   const KVM_PROBE_PATHS& paths = KVM_PROBE_PATHS());

#endif  // QUARVEL_VMCONTROL_QEMU_QEMU_ACCELERATION_H_
