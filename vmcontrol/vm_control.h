// The hypervisor interface: the one object through which the job driver
// manages the job's virtual machine, whichever hypervisor runs it. The
// driver holds a VM_CONTROL and never asks which implementation it is
// (vmcontrol/vbox/: VirtualBox through VBoxManage; vmcontrol/qemu/: QEMU);
// an operation an implementation cannot do answers ERR_NOT_SUPPORTED.
// make_vm_control (vmcontrol/hypervisor.h) creates the one for the job.
// All operations run on the driver's main thread; a controller starts no
// threads.
#ifndef QUARVEL_VMCONTROL_VM_CONTROL_H_
#define QUARVEL_VMCONTROL_VM_CONTROL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "floppyio/floppy_io.h"
#include "lib/log_file.h"
#include "vmcontrol/guest_log.h"

// VirtualBox result codes the driver's diagnosis names; no other
// hypervisor gives them.
constexpr int32_t VBOX_E_INVALID_OBJECT_STATE = static_cast<int32_t>(0x80BB0007u);  // session lock
constexpr int32_t VBOX_CO_E_SERVER_EXEC_FAILURE = static_cast<int32_t>(0x80080005u);  // no service
constexpr int32_t VBOX_RPC_SERVER_UNAVAILABLE = static_cast<int32_t>(0x800706BAu);

// True exactly for the session-lock code 0x80BB0007: another management
// application holds the VM's lock, a transient conflict.
bool is_session_lock_error(int32_t result);

// Sets LC_ALL=C in the process environment (when it is not so already),
// so that the hypervisor's tools print the untranslated texts the
// controllers search. The environment, not the command text, so that
// traced and replayed command lines stay as they are; main calls it before
// the runtime's timer thread exists, so that no other thread reads the
// environment while it changes.
void use_untranslated_tool_output();

// The job description's values, filled by parse_job_file (a plain record,
// so that the description can be read before the controller is made).
struct VM_JOB_SPEC {
  std::string vm_disk_controller_type = "ide";
  std::string vm_disk_controller_model = "PIIX4";
  std::string os_name;
  std::string memory_size_mb;
  double job_duration = 0;
  double minimum_checkpoint_interval = 600.0;
  std::string fraction_done_filename;
  bool enable_tesk_dataformat = false;
  bool enable_shared_directory = false;
  bool enable_floppyio = false;
  bool enable_remotedesktop = false;
  bool enable_network = false;
  int32_t pf_host_port = 0;
  int32_t pf_guest_port = 0;
  std::vector<std::string> copy_to_shared;
  std::vector<std::string> trickle_trigger_files;
  std::string hypervisor = "virtualbox";  // a hypervisor_kind_text; checked by the reader
  bool allow_emulation = false;           // QEMU may run without hardware acceleration
};

class VM_CONTROL : public VM_JOB_SPEC {
 public:
  VM_CONTROL() = default;
  VM_CONTROL(const VM_CONTROL&) = delete;
  VM_CONTROL& operator=(const VM_CONTROL&) = delete;
  virtual ~VM_CONTROL() = default;

  // The hypervisor's name as the log lines say it ("VirtualBox").
  virtual const char* hypervisor_name() const = 0;

  // The current working directory (any length up to PATH_MAX); false and
  // empty when it cannot be read.
  static bool current_directory(std::string& out);

  // Hypervisor environment. detect_environment: 0 or the result of the
  // query that failed (hypervisor_version is then set when it could be
  // read). check_system_ready: false, with `message` set when a check
  // fired, when the host information is unusable.
  // version_is_incompatible: true for a version the controller knows it
  // cannot work with (the job is then retried later).
  virtual int detect_environment() = 0;
  virtual bool check_system_ready(std::string& message) = 0;
  virtual bool version_is_incompatible() const = 0;
  // True when this hypervisor runs no guest at all without the processor's
  // hardware virtualisation (VirtualBox from 6.1 on); false when a 32-bit
  // guest or emulation still can.
  virtual bool hwaccel_needed_by_every_guest() const { return false; }
  // Why the last start_vm was refused on this host for now, or nullptr:
  // the hypervisor found it cannot run the guest here (its acceleration
  // failed in the guest and emulation is not allowed). The job then leaves
  // for a later retry with this text as its reason.
  virtual const char* start_refusal_reason() const { return nullptr; }
  // True when the hypervisor itself said that the host could not give the
  // VM its memory, at the last start_vm or as the VM ended since: the job
  // then leaves for a later retry. VirtualBox says it only in its VM log,
  // which the driver searches (false here).
  virtual bool host_out_of_memory() const { return false; }
  // The text of the VM log that the hypervisor's own codes (VERR_...) are
  // looked for in by the driver's classifiers. VirtualBox: the VM log as
  // last read (vm_log_text). A hypervisor whose VM log also quotes what
  // the guest printed freely (QEMU: its console) leaves that out, so that
  // no guest text picks the job's ending.
  virtual std::string hypervisor_log_text() const { return vm_log_text; }
  // Why the hypervisor stopped the VM for a condition of the host that is
  // not the job's fault (the slot's disk full), or nullptr: the job then
  // leaves for a later retry with this text as its reason, its VM and
  // checkpoint kept. Set by poll_state, take_snapshot and start_vm.
  virtual const char* host_fault_reason() const { return nullptr; }

  // Registration and teardown. check_registration: 0 when the VM named
  // vm_base_name exists, -161 when not, other codes on error.
  virtual int check_registration() = 0;
  // False (with an ERROR line) when the VM check_registration found is
  // another slot's VM of the same name, which must not be touched.
  virtual bool settings_in_this_slot() = 0;
  // 0, or the hypervisor's answer when it did not remove the VM.
  virtual int remove_vm(bool delete_media) = 0;
  // 0 handed over, 1 no channel, or the channel's negative code (logged).
  int floppy_send(const std::string& text);

  // Run control, state and snapshots. start_vm provisions the VM when
  // needed and starts it, restoring its current snapshot when asked.
  virtual int start_vm(bool restore_snapshot) = 0;
  // Updates the flags and state_name from the VM's state; with `log_state`
  // a changed state is logged. Also echoes new guest log lines.
  virtual void poll_state(bool log_state) = 0;
  // True when the VM cannot come online by itself: its process (once its
  // id is known) has ended, or the last state query named a state the VM
  // leaves only when started again. Unknown states do not count.
  virtual bool vm_stopped() const = 0;
  virtual int pause_vm() = 0;
  virtual int resume_vm() = 0;
  // Powers the VM off and waits for it to stop; when the hypervisor cannot
  // do it, ends the VM's process by its id as a last resort. 0 when the VM
  // is off, else -148.
  virtual int power_off() = 0;
  // Powers the VM off and removes it, with its media unless `delete_media`
  // is false (a crashed or saved VM keeps its disk image). 0, or the code
  // of the power-off or of the removal when one of them failed.
  virtual int tear_down(bool delete_media = true) = 0;
  // 0 also when nothing could be saved for now (snapshot_skipped is then
  // set): the job runs on, with no checkpoint to record.
  virtual int take_snapshot(double elapsed_seconds) = 0;
  // The VM's log, the hypervisor's service log and the trace of the
  // controller's commands: whole, or the final 8,192 bytes starting at a
  // whole line. 0, or -161 when missing.
  virtual int read_vm_log(std::string& out, bool tail) = 0;
  virtual int read_service_log(std::string& out, bool tail) = 0;
  virtual int read_trace_log(std::string& out, bool tail) = 0;
  // Why the VM crashed, in a few printable words for the job's last line
  // (a guest kernel's panic line, a signal that killed the hypervisor), or
  // "" when the hypervisor cannot tell. Asked before the VM is removed.
  virtual std::string crash_cause() = 0;

  // Resources and telemetry.
  virtual int set_network_cable(bool connected) = 0;
  virtual int set_cpu_cap(int percentage) = 0;
  virtual int set_bandwidth_cap(int kilobytes_per_second) = 0;
  virtual int get_bytes_received(double& bytes) = 0;
  virtual int get_bytes_sent(double& bytes) = 0;
  virtual int read_vm_exit_status(int& status) = 0;  // always 0
  // By vm_process_id (its nice value 10, or 0 again), through
  // set_vm_nice. The line says what happened: "Lowering ..." and
  // "Restoring VM Process priority." only when the change was made; a
  // change the account may not make (raising a nice value back needs a
  // privilege) is one NOTE of each kind a run naming the value kept; a
  // process that is gone, nothing.
  void lower_vm_priority();
  void restore_vm_priority();
  // Sets the nice value of the VM's process, and `now` to its nice value
  // after the attempt: 0, ERR_USER_PERMISSION when the account may not,
  // ERR_NOT_FOUND when there is no such process, else ERR_SIGNAL_OP. The
  // base sets vm_process_id's alone; an implementation whose VM runs in
  // threads of their own priority reaches them all.
  virtual int set_vm_nice(int nice_value, int& now);
  double read_vm_cpu_time();

  // Members, in the order of the controller's data model. The names are
  // set by the start-up sequence.
  std::string hypervisor_version;
  std::unique_ptr<FloppyIO> floppy;  // the floppy channel, when provisioned with one
  std::string vm_log_text;
  int32_t last_guest_log_time[4] = {0, 0, 0, 0};  // hours, minutes, seconds, fraction
  // With last_guest_log_time, the mark of the guest lines already echoed:
  // which VM log it is of (vm_log_identity; empty before the first) and how
  // many lines of exactly that time stamp were echoed. The driver keeps it
  // across restarts: guest_log_echoed, when set, is called after a pass of
  // echo_guest_log that moved it.
  std::string guest_log_id;
  int32_t guest_log_lines_at_time = 0;
  void (*guest_log_echoed)(const VM_CONTROL& control) = nullptr;
  VM_LOG_IDENTITY_CACHE vm_log_identity_cache;
  GUEST_LOG_BUDGET guest_log_budget;  // how much of the guest's log the job's log takes
  std::string vm_base_name;
  std::string vm_description;
  std::string vm_target;
  std::string cpu_count;
  std::string disk_image_file;
  std::string floppy_image_file;
  double vm_cpu_time = 0;
  bool paused = false;
  bool network_suspended = false;
  bool online = false;
  bool saving = false;
  bool restoring = false;
  bool crashed = false;
  bool snapshot_skipped = false;  // the last take_snapshot saved nothing
  std::string state_name;         // as the last successful state query named it
  bool register_only = false;
  int32_t remote_desktop_port = 0;
  bool headless = true;
  int32_t vm_process_id = 0;

  // Asked about every 0.1 s while a hypervisor call runs and during the
  // controller's waits; true ends the call at once with -241. The driver
  // sets it to watch the client's requests and clears it on its way out.
  bool (*stop_requested)() = nullptr;
  // Set when a call had to be ended at its deadline; the driver then ends
  // the job for a later retry, as for any hypervisor failure.
  bool hypervisor_hung = false;

 private:
  void report_priority(bool lowering, int result, int now);
  bool lowering_noted_ = false;   // said once: the priority could not be lowered
  bool restoring_noted_ = false;  // said once: the priority could not be restored
};

// The NOTE line (without time stamp and line end) for a priority change
// of the VM's process that failed with `result` (set_vm_nice's code),
// leaving its nice value at `now`: a process already lowered further (a
// client that starts its jobs at nice 19) keeps that; one that cannot be
// raised back stays lowered.
std::string priority_note(bool lowering, int result, int now);

// The VM state last logged by poll_state, one text for the process;
// "poweroff" at start.
std::string& last_logged_state();

// Reads the slot directory (the working directory) once for the run: 0, or
// -236 when its path cannot be read. The start-up sequence ends the job on
// failure, so that no command is ever given a path built on "".
int resolve_slot_directory();
// The slot directory resolved at start-up; before that (and in tests that
// never resolve it) the working directory as read now, empty on failure.
std::string slot_directory();

// Prints a controller log line: the driver's time stamp, a blank, the text.
void vm_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif  // QUARVEL_VMCONTROL_VM_CONTROL_H_
