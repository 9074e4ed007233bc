// The VM controller: the one object through which the job driver manages
// the job's virtual machine. Every VirtualBox operation is a run of the
// VBoxManage command-line tool through vbm_popen, which retries transient
// failures, reports errors and traces every run into the slot directory.
// All operations run on the driver's main thread; the controller starts no
// threads.
#ifndef QUARVEL_VMCONTROL_VM_CONTROL_H_
#define QUARVEL_VMCONTROL_VM_CONTROL_H_

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "floppyio/floppy_io.h"
#include "lib/log_file.h"
#include "vmcontrol/vbm_command.h"

// VirtualBox result codes the controller names.
constexpr int32_t VBOX_E_INVALID_OBJECT_STATE = static_cast<int32_t>(0x80BB0007u);  // session lock
constexpr int32_t VBOX_CO_E_SERVER_EXEC_FAILURE = static_cast<int32_t>(0x80080005u);  // no service
constexpr int32_t VBOX_RPC_SERVER_UNAVAILABLE = static_cast<int32_t>(0x800706BAu);

// The newest VirtualBox whose command forms the controller knows; the one
// it assumes when the version cannot be read.
constexpr int kNewestKnownVersion[3] = {7, 2, 0};

// True when `text` begins with a version major.minor.release (a suffix may
// follow: "7.1.4_Debianr165100").
bool version_is_readable(const std::string& text);

// The version in the output of `VBoxManage --version`: its last line that
// reads as a version. Lines before it (the launcher's warnings) are logged
// as warnings. False when no line reads as one; `version` then holds the
// last line (untouched when there is none), the warnings before it logged.
bool read_version_output(const std::string& output, std::string& version);

// How long a VBoxManage call may take, by kind of command (the kinds are
// named in vbm_runner.cc), and how long an ended call has between SIGTERM
// and SIGKILL. Generous for a busy host. Tests may shorten them.
struct VBM_DEADLINES {
  double ordinary = 120;      // queries, settings, pause, resume, poweroff, media
  double long_running = 600;  // snapshot take/restorecurrent/delete, startvm, registration
  double grace = 3;
  double power_off_settle = 300;  // for the VM to leave the running states after poweroff
};
VBM_DEADLINES& vbm_deadlines();
// The deadline of a full command line ("VBoxManage -q ...").
double vbm_deadline_for(const std::string& command);

// True exactly for the session-lock code 0x80BB0007: another management
// application holds the VM's lock, a transient conflict.
bool is_session_lock_error(int32_t result);

class VM_CONTROL {
 public:
  // Sets LC_ALL=C in the process environment for the VBoxManage children.
  // The driver creates its controller before the runtime starts its thread.
  VM_CONTROL();
  VM_CONTROL(const VM_CONTROL&) = delete;
  VM_CONTROL& operator=(const VM_CONTROL&) = delete;

  // Runs `VBoxManage -q <command>` with its error stream merged, and
  // returns the result of the last attempt: 0, a negative result code, or
  // the VirtualBox code of the tool's error lines (vbm_result_of; a failure
  // without a code is -243). `command` is
  // prefixed in place, so it ends up as the full command line; `output`
  // holds the last attempt's output, plus the error notes when an error is
  // reported. The session-lock and service codes are always retried with
  // delays of 1, 2, 4, 8 and 16 s; other failures only with
  // `retry_failures`, after 1 s. At most six attempts.
  int vbm_popen(std::string& command, std::string& output, const char* error_label, bool log_error,
                bool retry_failures, bool log_trace);

  // Assembles the command from a template and values (vbm_format) and runs
  // it with vbm_popen. A value that would not reach VBoxManage unchanged
  // is refused: nothing runs, the log names the value, and the result is
  // -178. `command` receives the full command line when it ran.
  int vbm_run(std::string& command, std::string& output, const char* error_label, bool log_error,
              bool retry_failures, bool log_trace, const char* tmpl,
              std::initializer_list<VBM_VALUE> values);

  // One invocation of the full command line: output and result code.
  // A call that outlives its deadline is ended and gives -240 (and sets
  // hypervisor_hung); one ended because stop_requested said so gives -241.
  int vbm_run_once(const std::string& command, std::string& output);

  // Sleeps for `seconds` (the clock seam), in steps of 0.1 s while
  // stop_requested is set; false, early, when it says stop.
  bool pause_unless_stopped(double seconds);

  // Appends a record of one attempt to vbox_replay.txt and vbox_trace.txt
  // in the slot directory; a file that cannot be opened is skipped.
  void write_vbm_trace(const std::string& command, const std::string& output, int result);

  // True when hypervisor_version, read as major.minor.release, is strictly
  // above (at least) the given version. A version that cannot be read
  // counts as the newest known (kNewestKnownVersion), never as the oldest.
  bool hypervisor_version_above(int major, int minor, int release) const;
  bool hypervisor_version_at_least(int major, int minor, int release) const;

  // The current working directory (any length up to PATH_MAX); false and
  // empty when it cannot be read.
  static bool current_directory(std::string& out);

  // Hypervisor environment. detect_environment: 0 or the version query's
  // result. check_system_ready: false, with `message` set when a check
  // fired, when the host information is unusable.
  int detect_environment();
  bool check_system_ready(std::string& message);
  bool has_remote_desktop_extpack();

  // Registration, provisioning and teardown.
  int check_registration();  // 0 registered, -161 not, other codes on error
  bool has_settings_file();
  int register_existing();
  bool is_disk_image_known();
  int remove_stale_vm();
  int provision_vm();
  int pick_forward_host_port();
  int pick_remote_desktop_port();
  // Forgets the complete-record; 0, or the result of the unregistervm
  // command when VirtualBox did not remove the VM.
  int remove_vm(bool delete_media);
  // The durable record (vbox_vm_complete.txt, holding the VM name) that
  // this slot's VM went through every provisioning step: written at the end
  // of provision_vm, removed at its start and by remove_vm. A registered VM
  // without it was left half made and is made again.
  bool vm_recorded_complete();
  void record_vm_complete();
  void forget_vm_complete();
  // False (with an ERROR line) when the VM check_registration found keeps
  // its settings outside this slot's folder: another job's VM of the same
  // name, which must not be touched.
  bool settings_in_this_slot();
  // 0 handed over, 1 no channel, or the channel's negative code (logged).
  int floppy_send(const std::string& text);

  // Run control, state and snapshots.
  int start_vm(bool restore_snapshot);
  int startvm_and_wait();
  int find_vm_process_id();  // searches the log in bounded pieces
  void poll_state(bool log_state);
  void echo_guest_log();
  // True when the VM cannot come online by itself: its process (once its
  // id is known) has ended, or the last state query named a state the VM
  // leaves only when started again (poweroff, aborted, gurumeditation,
  // saved, aborted-saved, teleported). Unknown states do not count.
  bool vm_stopped() const;
  int pause_vm();
  int resume_vm();
  // Powers the VM off and waits for it to stop; when VirtualBox cannot do
  // it (the command fails or hangs, or the VM stays up), ends the VM's
  // process by its id as a last resort. 0 when the VM is off, else -148.
  int power_off();
  // That last resort: SIGKILL to vm_process_id, when known and running.
  void end_vm_process();
  // Powers the VM off and removes it, with its media unless `delete_media`
  // is false (a crashed or saved VM keeps its disk image). 0, or the code
  // of the power-off or of the removal when one of them failed.
  int tear_down(bool delete_media = true);
  int take_snapshot(double elapsed_seconds);
  int prune_snapshots(bool delete_active);
  int restore_current_snapshot();
  // The VM's log, the service log and the trace log: whole, or the final
  // 8,192 bytes starting at a whole line. 0, or -161 when missing. The
  // first two are read from their copies in the slot, which each read
  // brings up to date by copying only what the log gained.
  int read_vm_log(std::string& out, bool tail);
  int read_service_log(std::string& out, bool tail);
  int read_trace_log(std::string& out, bool tail);

  // Resources and telemetry.
  int set_network_cable(bool connected);
  int set_cpu_cap(int percentage);
  int set_bandwidth_cap(int kilobytes_per_second);
  int get_bytes_received(double& bytes);
  int get_bytes_sent(double& bytes);
  void lower_vm_priority();
  void restore_vm_priority();
  double read_vm_cpu_time();
  int read_vm_exit_status(int& status);  // always 0

  // Members, in the order of the controller's data model. The job-description
  // members are filled by parse_job_file, the names by the start-up sequence.
  std::string vbox_user_home;
  std::string hypervisor_version;
  std::unique_ptr<FloppyIO> floppy;  // the floppy channel, when provisioned with one
  std::string vm_log_text;
  int32_t last_guest_log_time[4] = {0, 0, 0, 0};  // hours, minutes, seconds, fraction
  std::string vm_base_name;
  std::string vm_description;
  std::string vm_target;
  std::string cpu_count;
  std::string vm_disk_controller_type = "ide";
  std::string vm_disk_controller_model = "PIIX4";
  std::string os_name;
  std::string memory_size_mb;
  std::string disk_image_file;
  std::string floppy_image_file;
  double job_duration = 0;
  double vm_cpu_time = 0;
  double minimum_checkpoint_interval = 600.0;
  std::string fraction_done_filename;
  bool paused = false;
  bool network_suspended = false;
  bool online = false;
  bool saving = false;
  bool restoring = false;
  bool crashed = false;
  std::string state_name;  // as the last successful state query named it
  bool enable_tesk_dataformat = false;
  bool enable_shared_directory = false;
  bool enable_floppyio = false;
  bool enable_remotedesktop = false;
  bool enable_network = false;
  bool register_only = false;
  int32_t pf_host_port = 0;
  int32_t pf_guest_port = 0;
  int32_t remote_desktop_port = 0;
  bool headless = true;
  int32_t vm_process_id = 0;
  std::vector<std::string> copy_to_shared;
  std::vector<std::string> trickle_trigger_files;
  // What the slot's copies of the VM log and the service log hold, so that
  // each read copies only what the log gained since the last one.
  FILE_MIRROR vm_log_mirror;
  FILE_MIRROR service_log_mirror;

  // Asked about every 0.1 s while a VBoxManage call runs and during the
  // runner's waits; true ends the call at once with -241. The driver sets
  // it to watch the client's requests and clears it on its way out.
  bool (*stop_requested)() = nullptr;
  // Set when a call had to be ended at its deadline; the driver then ends
  // the job for a later retry, as for any hypervisor failure.
  bool hypervisor_hung = false;
  // The settings file of the VM check_registration found registered under
  // vm_base_name ("CfgFile"); empty when none or not shown.
  std::string registered_settings_file;
};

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
