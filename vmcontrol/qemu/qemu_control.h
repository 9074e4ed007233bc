// The QEMU implementation of the hypervisor interface: quarvel drives
// qemu-system-x86_64 itself, with no VirtualBox. QEMU is the wrapper's
// child, in a process group of its own, killed by the kernel should the
// wrapper die (and powered off by the VM's guard besides); the controller
// talks to it over QMP on a socket in the slot (qemu/qmp.sock) and to the
// guest's agent on the guest's second serial port. The files it keeps are
// listed in qemu_files.h; the VM "exists" (check_registration) while its
// record, base and overlay are in the slot.
//
// How each operation maps onto QEMU:
//   provision       the qcow2 base from the VDI (once), the overlay on it,
//                   the ports, the floppy channel, then the record
//   start           QEMU stopped (-S), with -loadvm TAG when restoring the
//                   current snapshot; the cable set; then QMP cont
//   poll_state      QMP query-status, or the wait status of an ended QEMU
//   pause/resume    QMP stop/cont
//   power_off       QMP system_powerdown, then quit, then SIGKILL
//   take_snapshot   HMP savevm to a new tag (the agent lets go of the share
//                   meanwhile), then the current-snapshot record switched
//                   by a rename, then HMP delvm of the older tags
//   network         a job with the network on: QEMU's user network
//                   unrestricted, in namespaces of its own whose only way
//                   out is slirp4netns, which also holds the host's ports
//                   of the forward and the remote desktop (slirp_net.h);
//                   without it, restricted to the forward
//   network cable   QMP set_link
//   byte counters   the packet dumps of QEMU's filter-dump objects
// Main thread only, like every controller.
#ifndef QUARVEL_VMCONTROL_QEMU_QEMU_CONTROL_H_
#define QUARVEL_VMCONTROL_QEMU_QEMU_CONTROL_H_

#include <sys/types.h>

#include <deque>
#include <memory>
#include <string>

#include "qemu/file_tail.h"
#include "qemu/net_counter.h"
#include "qemu/qmp_client.h"
#include "qemu/slirp_net.h"
#include "vmcontrol/qemu/qemu_acceleration.h"
#include "vmcontrol/qemu/qemu_vm_log.h"
#include "vmcontrol/vm_control.h"

class QEMU_CONTROL : public VM_CONTROL {
 public:
  QEMU_CONTROL();
  ~QEMU_CONTROL() override;

  // Powers off the QEMU of the slot `slot` from a process that holds no
  // controller (the guard): QMP quit, within `deadline_seconds`. True when
  // QEMU answered.
  static bool power_off_from_outside(const std::string& slot, double deadline_seconds);

  // The hypervisor interface.
  const char* hypervisor_name() const override;
  int detect_environment() override;
  bool check_system_ready(std::string& message) override;
  bool version_is_incompatible() const override;
  int check_registration() override;
  bool settings_in_this_slot() override;
  int remove_vm(bool delete_media) override;
  int start_vm(bool restore_snapshot) override;
  void poll_state(bool log_state) override;
  bool vm_stopped() const override;
  int pause_vm() override;
  int resume_vm() override;
  int power_off() override;
  int tear_down(bool delete_media = true) override;
  int take_snapshot(double elapsed_seconds) override;
  int read_vm_log(std::string& out, bool tail) override;
  int read_service_log(std::string& out, bool tail) override;
  int read_trace_log(std::string& out, bool tail) override;
  // The failure read from QEMU's errors, the guest console's tail, the
  // last status and QEMU's end: "guest kernel panic: Kernel panic - not
  // syncing: ..." and the like, at most 200 bytes.
  std::string crash_cause() override;
  int set_network_cable(bool connected) override;
  int set_cpu_cap(int percentage) override;
  int set_bandwidth_cap(int kilobytes_per_second) override;
  int get_bytes_received(double& bytes) override;
  int get_bytes_sent(double& bytes) override;
  int read_vm_exit_status(int& status) override;
  // QEMU's vCPUs are threads with their own nice value: every thread of
  // QEMU's process group.
  int set_vm_nice(int nice_value, int& now) override;  // every thread of QEMU's group
  // The refusal of the last start: KVM failing without emulation, a full
  // disk, or "The VM could not be started from its snapshot." for a start
  // from a snapshot that failed before the VM came online (for any other
  // cause than the host's memory, which the driver names itself).
  const char* start_refusal_reason() const override;
  // QEMU said it could not get the VM's memory: at the last start, or as
  // it ended since.
  bool host_out_of_memory() const override;
  // QEMU's own errors and what the controller saw of QEMU, never the
  // guest's console or log port.
  std::string hypervisor_log_text() const override;
  // "The slot's disk is full." once QEMU stopped the VM for it (io-error,
  // nospace), a save failed for it, or a record of the VM could not be
  // written for want of room.
  const char* host_fault_reason() const override;

  // "kvm" or "tcg", decided by check_system_ready.
  std::string accel = "tcg";

 private:
  // The temporary exit's reason when KVM failed in the guest at start and
  // emulation is not allowed; empty otherwise.
  std::string start_refusal_;
  bool out_of_memory_ = false;  // host_out_of_memory's answer
  std::string host_fault_;      // host_fault_reason's answer
  bool restored_ = false;       // the last start_vm was from a snapshot
  // Sets host_fault_ when `error` (an errno value) says the slot's disk
  // has no room; true then.
  bool fault_if_no_room(int error);
  // After a query-status of "io-error": the disk-full fault when QEMU
  // says a disk has no room.
  void check_io_error();
  // True when the slot's file system has less room than a save needs.
  bool slot_nearly_full() const;

  std::string folder() const;
  std::string file(const char* name) const;
  int provision();
  int make_disks();
  // The slot's base as a link to the project's shared base of the image
  // `key` (`store` its folder): 0; 1, with `store` empty, when the slot
  // must make a base of its own (no project, or a NOTE says why); or the
  // start's result code.
  int make_shared_base(const std::string& vdi, const std::string& key, std::string& store);
  // True, with the start's refusal, when qemu-img's `output` says the
  // slot's disk is full.
  bool refuse_if_disk_full(const std::string& output);
  int open_floppy();
  // The acceleration for this host and job (accel), with its log line;
  // false, with `message`, when the job cannot run here.
  bool choose_acceleration(std::string& message);
  bool apply_acceleration(const QEMU_ACCELERATION& choice, std::string& message);
  // QEMU started and running its guest; once more on another port when
  // the forwarded one was taken meanwhile.
  int start_qemu(bool from_snapshot);
  // Under KVM: a guest that KVM stops at once is started again under TCG
  // (allow_emulation), else the start ends for a retry.
  int check_kvm_start(bool from_snapshot);
  int launch(bool from_snapshot);
  // The network of QEMU's own for the child `child`, which waits on `go`
  // for it: slirp4netns linked, the ports held, the cap applied.
  int link_own_network(pid_t child, int report, int go);
  // The host's ports through slirp4netns, each picked again while taken.
  int hold_ports();
  // slirp4netns ended under a running QEMU: linked again, its ports held
  // again (picked anew when taken meanwhile); failing that, a host fault
  // (a later retry).
  void watch_own_network();
  int apply_bandwidth_cap();
  void stop_own_network();
  // Picks another port for the one QEMU found taken at the last start;
  // false when it was no port, or no other is free.
  bool repick_taken_port(const std::string& errors);
  int connect_qmp();
  // A new connection in place of one given up on, within `timeout`: 0, or
  // ERR_VBM_STOPPED (a client request), ERR_NOT_FOUND (QEMU ended), or
  // ERR_VBM_TIMEOUT (QEMU hangs: hypervisor_hung).
  int reconnect_qmp(double timeout);
  int run_guest(bool from_snapshot);
  // True while the QEMU this controller started has not ended (reaps it
  // when it has).
  bool qemu_running();
  void reap(bool wait);
  // One QMP command, on a new connection when the last one was given up
  // on: 0, or a result code (a QEMU that does not answer in `timeout`
  // seconds sets hypervisor_hung).
  int qmp(const std::string& command, std::string& reply, double timeout = 30);
  int ask_agent(const char* command, std::string& answer);
  // Asks the guest to let go of its share; `skip` when the checkpoint
  // cannot be taken (no agent, or the guest could not).
  int release_share(bool& skip);
  void take_share_back();
  void prune_snapshots(const std::string& keep);
  void echo_guest_lines();
  // The CPU cap by duty cycle (qemu_host.cc).
  bool start_duty_cycle();
  void stop_duty_cycle();
  int apply_duty_cycle(int percentage);
  // Keeps QEMU running (not stopped by the duty cycle) while held; nests.
  void hold_awake(bool hold);
  struct AWAKE {
    explicit AWAKE(QEMU_CONTROL& control) : owner(control) { owner.hold_awake(true); }
    ~AWAKE() { owner.hold_awake(false); }
    AWAKE(const AWAKE&) = delete;
    AWAKE& operator=(const AWAKE&) = delete;
    QEMU_CONTROL& owner;
  };
  void end_qemu();
  // The tail of QEMU's standard error, read once for each use: a pass of
  // poll_state, a failed start, a read of the VM log.
  std::string read_errors() const;
  // The VM log (read_vm_log) with `errors` as QEMU's errors.
  std::string vm_log_with(const std::string& errors, bool tail) const;
  // What QEMU's errors say of an ended QEMU: remembered for
  // host_out_of_memory.
  QEMU_DIAGNOSIS diagnose_end(const std::string& errors);
  // A line of the VM log about QEMU itself, and one of the command trace.
  void note(const std::string& line);
  void trace(const std::string& command, const std::string& reply);

  std::string qemu_path_;
  std::string qemu_img_path_ = "qemu-img";
  pid_t qemu_pid_ = 0;
  bool qemu_reaped_ = false;
  int wait_status_ = 0;
  std::unique_ptr<QMP_CLIENT> qmp_;
  std::string current_tag_;
  std::string last_status_;         // as QMP last named it ("guest-panicked", ...)
  bool guest_boot_failed_ = false;  // the console showed a boot that cannot go on
  bool cable_connected_ = false;
  bool agent_noted_ = false;  // said once: checkpoints are skipped without an agent
  bool bandwidth_noted_ = false;
  int bandwidth_kilobytes_ = 0;  // the cap asked for, applied in the namespace
  std::string slirp_path_;       // slirp4netns, once found
  bool own_network_ = false;     // this start's QEMU runs in a network of its own
  SLIRP_NET slirp_;
  bool cpu_cap_noted_ = false;
  std::string cgroup_;      // QEMU's cgroup v2 folder for the CPU cap, once made
  std::string cgroup_why_;  // why there is none, once tried
  pid_t duty_pid_ = 0;      // the duty cycle's helper, when the cap needs one
  int duty_pipe_ = -1;      // its cap, one byte a change
  int lock_fd_ = -1;        // held while the wrapper talks to QEMU or its guest
  int awake_depth_ = 0;
  long console_freed_ = 0;                // the console's start given back to the disk
  bool console_punch_ = true;             // false once the file system cannot
  std::unique_ptr<FILE_TAIL> guest_log_;  // the guest's log port, followed
  std::deque<std::string> guest_lines_;   // its last lines, for the VM log
  std::string events_;                    // what the controller saw of QEMU, for the VM log
  NET_COUNTER to_guest_{""};
  NET_COUNTER from_guest_{""};
};

#endif  // QUARVEL_VMCONTROL_QEMU_QEMU_CONTROL_H_
