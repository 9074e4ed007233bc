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
#include "vmcontrol/vbm_command.h"

// VirtualBox result codes the controller names.
constexpr int32_t VBOX_E_INVALID_OBJECT_STATE = static_cast<int32_t>(0x80BB0007u);  // session lock
constexpr int32_t VBOX_CO_E_SERVER_EXEC_FAILURE = static_cast<int32_t>(0x80080005u);  // no service
constexpr int32_t VBOX_RPC_SERVER_UNAVAILABLE = static_cast<int32_t>(0x800706BAu);

// True exactly for the session-lock code 0x80BB0007: another management
// application holds the VM's lock, a transient conflict.
bool is_session_lock_error(int32_t result);

class VM_CONTROL {
 public:
  VM_CONTROL() = default;
  VM_CONTROL(const VM_CONTROL&) = delete;
  VM_CONTROL& operator=(const VM_CONTROL&) = delete;

  // Runs `VBoxManage -q <command>` with its error stream merged, and
  // returns the result of the last attempt: 0, a negative result code, or
  // the VirtualBox code found as "(0x...)" in the output. `command` is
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
  int vbm_run_once(const std::string& command, std::string& output);

  // Appends a record of one attempt to vbox_replay.txt and vbox_trace.txt
  // in the slot directory; a file that cannot be opened is skipped.
  void write_vbm_trace(const std::string& command, const std::string& output, int result);

  // True when hypervisor_version, read as major.minor.release, is strictly
  // above the given version; false when it does not hold three numbers.
  bool hypervisor_version_above(int major, int minor, int release) const;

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
  int remove_vm(bool delete_media);  // always 0
  // 0 handed over, 1 no channel, or the channel's negative code (logged).
  int floppy_send(const std::string& text);

  // Run control, state and snapshots.
  int start_vm(bool restore_snapshot);
  int startvm_and_wait();
  int find_vm_process_id();
  void poll_state(bool log_state);
  void echo_guest_log();
  int pause_vm();
  int resume_vm();
  int power_off();
  void tear_down();
  int take_snapshot(double elapsed_seconds);
  int prune_snapshots(bool delete_active);
  int restore_current_snapshot();
  // The VM's log, the service log and the trace log: whole, or the final
  // 8,192 bytes starting at a whole line. 0, or -161 when missing.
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
