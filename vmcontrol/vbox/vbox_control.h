// The VirtualBox implementation of the hypervisor interface. Every
// VirtualBox operation is a run of the VBoxManage command-line tool
// through vbm_popen, which retries transient failures, reports errors and
// traces every run into the slot directory.
#ifndef QUARVEL_VMCONTROL_VBOX_VBOX_CONTROL_H_
#define QUARVEL_VMCONTROL_VBOX_VBOX_CONTROL_H_

#include <cstdint>
#include <initializer_list>
#include <string>

#include "lib/log_file.h"
#include "vmcontrol/vbox/vbm_command.h"
#include "vmcontrol/vm_control.h"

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

class VBOX_CONTROL : public VM_CONTROL {
 public:
  // Sets LC_ALL=C (use_untranslated_tool_output) for the VBoxManage
  // children, unless already set.
  VBOX_CONTROL();

  // Powers off the VM `vm_name` from a process that holds no controller
  // (the guard): one `controlvm NAME poweroff`, ended after
  // `deadline_seconds`.
  static void power_off_from_outside(const char* vm_name, double deadline_seconds);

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
  // Sets tool_not_runnable when the shell could not run the command at
  // all (its exit status 126 or 127: no such program, or one that cannot
  // be executed).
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

  // The hypervisor interface.
  const char* hypervisor_name() const override;
  int detect_environment() override;
  // For the hypervisor choice `any`: whether VBoxManage answers the
  // version query. A VBoxManage that is not on PATH, or that the shell
  // cannot run, is no VirtualBox: decided at once, without retries or
  // error lines. One that runs and fails the query is retried and reported
  // as at detection. The waits give way to `stop_requested` within about
  // 0.1 s (the answer is then false).
  bool answers_version_query(bool (*stop_requested)());
  bool check_system_ready(std::string& message) override;
  // The versions 4.2.6, 4.2.18 and 4.3.0, which are known to fail jobs.
  bool version_is_incompatible() const override;
  // VirtualBox 6.1 and later.
  bool hwaccel_needed_by_every_guest() const override;
  bool has_remote_desktop_extpack();

  // Registration, provisioning and teardown.
  int check_registration() override;
  bool has_settings_file();
  int register_existing();
  bool is_disk_image_known();
  int remove_stale_vm();
  int provision_vm();
  int pick_forward_host_port();
  int pick_remote_desktop_port();
  // Forgets the complete-record; 0, or the result of the unregistervm
  // command when VirtualBox did not remove the VM.
  int remove_vm(bool delete_media) override;
  // The durable record (vbox_vm_complete.txt, holding the VM name) that
  // this slot's VM went through every provisioning step: written at the end
  // of provision_vm, removed at its start and by remove_vm. A registered VM
  // without it was left half made and is made again.
  bool vm_recorded_complete();
  void record_vm_complete();
  void forget_vm_complete();
  // False (with an ERROR line) when the VM check_registration found keeps
  // its settings outside this slot's folder.
  bool settings_in_this_slot() override;

  // Run control, state and snapshots.
  int start_vm(bool restore_snapshot) override;
  int startvm_and_wait();
  int find_vm_process_id();  // searches the log in bounded pieces
  void poll_state(bool log_state) override;
  void echo_guest_log();
  // The states the VM leaves only when started again: poweroff, aborted,
  // gurumeditation, saved, aborted-saved, teleported.
  bool vm_stopped() const override;
  int pause_vm() override;
  int resume_vm() override;
  // Powers the VM off and waits for it to stop; when VirtualBox cannot do
  // it (the command fails or hangs, or the VM stays up), ends the VM's
  // process by its id as a last resort. 0 when the VM is off, else -148.
  int power_off() override;
  // That last resort: SIGKILL to vm_process_id, through the handle the
  // guard took while the id was the VM's; never to a bare id.
  void end_vm_process();
  int tear_down(bool delete_media = true) override;
  int take_snapshot(double elapsed_seconds) override;
  int prune_snapshots(bool delete_active);
  int restore_current_snapshot();
  // The first two are read from their copies in the slot, which each read
  // brings up to date by copying only what the log gained.
  int read_vm_log(std::string& out, bool tail) override;
  int read_service_log(std::string& out, bool tail) override;
  int read_trace_log(std::string& out, bool tail) override;

  // Resources and telemetry.
  int set_network_cable(bool connected) override;
  int set_cpu_cap(int percentage) override;
  int set_bandwidth_cap(int kilobytes_per_second) override;
  int get_bytes_received(double& bytes) override;
  int get_bytes_sent(double& bytes) override;
  int read_vm_exit_status(int& status) override;  // always 0
  // "": VirtualBox names a crash only in its VM log, which the job's log
  // holds whole.
  std::string crash_cause() override;

  // VirtualBox's own members.
  std::string vbox_user_home;
  // Set by vbm_run_once: the shell could not run the last command.
  bool tool_not_runnable = false;
  // While set, a command the shell could not run is not tried again and
  // its failure not reported (vbm_popen).
  bool give_up_unless_runnable = false;
  // What the slot's copies of the VM log and the service log hold, so that
  // each read copies only what the log gained since the last one.
  FILE_MIRROR vm_log_mirror;
  FILE_MIRROR service_log_mirror;
  // The settings file of the VM check_registration found registered under
  // vm_base_name ("CfgFile"); empty when none or not shown.
  std::string registered_settings_file;
};

#endif  // QUARVEL_VMCONTROL_VBOX_VBOX_CONTROL_H_
