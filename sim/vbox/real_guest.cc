/*
 * Runs a VM's real guest under QEMU and lets other processes act on it. run_real_guest turns the
 * calling process into the VM process: GUEST_RUN prepares the disk, starts QEMU, connects,
 * restores or boots the guest, then loops until it ends, leaving by _exit. The functions for
 * pause, link and save can be called from another process and reach the same QEMU through a
 * QEMU_SESSION, whose lock file lets one command through at a time. The two sides share state
 * through files in the runtime folder and the list of snapshots waiting for deletion.
 */
#include "sim/vbox/real_guest.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "lib/clock.h"
#include "lib/proc_info.h"
#include "qemu/duty_cycle.h"
#include "qemu/file_tail.h"
#include "qemu/guest_agent.h"
#include "qemu/host_probe.h"
#include "qemu/net_counter.h"
#include "qemu/qemu_image.h"
#include "qemu/qemu_process.h"
#include "qemu/qmp_client.h"
#include "qemu/qmp_commands.h"
#include "sim/vbox/qemu_guest.h"

namespace {

volatile sig_atomic_t power_off_asked = 0;

void on_power_off(int) {
  power_off_asked = 1;
}

std::string runtime_folder(const SIM_VM& vm) {
  return vm.folder() + "/runtime";
}

// The stand-in's own settings (sim.conf), read without the registry lock.
std::string stand_in_setting(const std::string& key, const std::string& fallback) {
  std::string text;
  if (!read_text_file(stand_in_home() + "/sim.conf", text)) return fallback;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The "=" is part of the comparison, so asking for qemu does not pick up a qemu_img line. The
    // first matching line wins.
    if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
  }
  return fallback;
}

std::string qemu_img() {
  return stand_in_setting("qemu_img", "qemu-img");
}

// A program named without a slash is looked for on PATH.
bool find_program(const std::string& name, std::string& path) {
  if (name.find('/') != std::string::npos) {
    path = name;
    return access(name.c_str(), X_OK) == 0;
  }
  const char* search = getenv("PATH");
  std::istringstream folders(search != nullptr ? search : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) {
      path = candidate;
      return true;
    }
  }
  return false;
}

// The snapshot tags to delete from the overlay once QEMU lets us (one a
// line in Snapshots/delete_pending): a running QEMU refuses delvm while the
// floppy is writable, so deletions wait for the next save or the power-off.
std::string pending_path(const SIM_VM& vm) {
  return vm.folder() + "/Snapshots/delete_pending";
}

std::vector<std::string> pending_deletions(const SIM_VM& vm) {
  std::string text;
  std::vector<std::string> tags;
  read_text_file(pending_path(vm), text);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) tags.push_back(line);
  }
  return tags;
}

void add_pending_deletion(const SIM_VM& vm, const std::string& tag) {
  std::string text;
  read_text_file(pending_path(vm), text);
  write_text_file(pending_path(vm), text + tag + "\n");
}

// With QEMU off: deletes the pending snapshots from the overlay.
void delete_pending_offline(const SIM_VM& vm, const std::string& overlay) {
  // Makes one image_snapshot call per tag and none for an empty list, so it can run at every start
  // and end. QEMU must not have the overlay open.
  for (const std::string& tag : pending_deletions(vm)) {
    std::string output;
    image_snapshot(qemu_img(), IMAGE_SNAPSHOT::DELETE, tag, overlay, output);
  }
  unlink(pending_path(vm).c_str());
}

// ---- A command's session with the running QEMU --------------------------------

// One VBoxManage command (or the VM process) at a time talks to QEMU's
// command socket and to the agent: the lock file in the runtime folder.
class QEMU_SESSION {
 public:
  explicit QEMU_SESSION(const SIM_VM& vm) : folder_(runtime_folder(vm)) {}
  ~QEMU_SESSION() {
    // Closing the descriptor drops the flock, so an early return of a caller also lets the next
    // command in.
    if (lock_fd_ >= 0) close(lock_fd_);
  }
  // Takes the lock (waiting at most a minute) and, with `qmp`, connects.
  int open(bool qmp, std::string& error) {
    lock_fd_ = ::open((folder_ + "/" + kQmpLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    double deadline = monotonic_seconds() + 60;
    while (lock_fd_ >= 0 && flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
      if (monotonic_seconds() > deadline) break;
      usleep(10000);
    }
    if (lock_fd_ < 0 || monotonic_seconds() > deadline) {
      error = "the VM's QEMU is busy";
      return -1;
    }
    if (qmp && client.open(folder_, kQmpCommandSocket, 30) != 0) {
      error = "QEMU does not answer on its control socket";
      return -1;
    }
    return 0;
  }
  // Folds the client's failures into -1: a result of -2 means no answer came and gets a message of
  // its own, other failures pass the reply on. On success the error text is left as it was.
  int run(const std::string& command, std::string& error, double timeout = 30) {
    std::string reply;
    int result = client.execute(command, reply, timeout);
    if (result != 0) error = result == -2 ? "QEMU did not answer " + command : reply;
    return result == 0 ? 0 : -1;
  }
  std::string status() { return qmp_status(client, 30); }
  const std::string& folder() const { return folder_; }
  QMP_CLIENT client;

 private:
  std::string folder_;
  int lock_fd_ = -1;
};

// Asks the guest agent; a failure is said in the VM log too.
int agent(const SIM_VM& vm, const std::string& command, std::string& error) {
  // Expects the caller to hold a QEMU_SESSION, as nothing here takes the lock. An answer that
  // starts with "failed" counts as a failure just like silence, and both are logged before -1 is
  // returned.
  std::string answer;
  if (ask_guest_agent(runtime_folder(vm), kAgentSocket, command, answer, 10) != 0) {
    error = "the guest agent did not answer '" + command + "' within 10 s (VERR_TIMEOUT)";
  } else if (answer.compare(0, 6, "failed") == 0) {
    error = "the guest agent answered '" + answer + "' to '" + command + "'";
  } else {
    return 0;
  }
  append_vm_log(vm, "Guest agent: " + error);
  return -1;
}

// ---- The VM process ----------------------------------------------------------

class GUEST_RUN {
 public:
  GUEST_RUN(const SIM_VM& vm, const std::string& start)
      : vm_(vm), folder_(runtime_folder(vm)), start_(start), started_(monotonic_seconds()) {}
  [[noreturn]] void run();

 private:
  void log(const std::string& text) { append_vm_log(vm_, text); }
  [[noreturn]] void start_failed(const std::string& code, const std::string& message,
                                 const std::string& detail);
  [[noreturn]] void end(const char* state, const std::string& message);
  void prepare_disk();
  void start_qemu();
  void connect_events();
  void restore_and_run();
  [[noreturn]] void loop();
  void tail(FILE_TAIL& file, const char* prefix);
  void count_traffic();
  void read_cap();
  double apply_cap(double now);
  void follow_priority();
  void stop_qemu();
  void set_state(const char* state) { write_text_file(vm_.runtime_file("state"), state); }

  SIM_VM vm_;
  std::string folder_;
  std::string start_;
  double started_;
  QEMU_SETTINGS settings_;
  pid_t qemu_ = 0;
  QMP_CLIENT events_;
  FILE_TAIL console_{""}, guest_log_{""};
  NET_COUNTER to_guest_{""}, from_guest_{""};
  double counted_ = -1;  // the sum last written to the runtime file "net"
  bool panicked_ = false;
  DUTY_CYCLE cycle_{0};
  double cpu_checked_at_ = 0;
  int priority_ = 0;
};

// Ends the process when the start fails. The detail goes to the VM log, while code and message go
// to startvm as one line: "error ", the code, a tab and the message. The state is written before
// the report, so a caller that has read the report finds "poweroff".
void GUEST_RUN::start_failed(const std::string& code, const std::string& message,
                             const std::string& detail) {
  if (!detail.empty()) log(detail);
  log("Power up failed (vrc=" + code + ", rc=E_FAIL (0X80004005))");
  set_state("poweroff");
  // The test matters: kill with pid 0 would hit this process's own group, and with -1, the value
  // after a failed fork, every process it may signal.
  if (qemu_ > 0) {
    kill(qemu_, SIGKILL);
    waitpid(qemu_, nullptr, 0);
  }
  std::string line = "error " + code + "\t" + message + "\n";
  if (write(kStartReportFd, line.c_str(), line.size()) < 0) {
    // startvm then sees no report and a VM process that is gone.
  }
  unlink(vm_.runtime_file(kQemuPidFile).c_str());
  unlink(vm_.runtime_file("pid").c_str());
  _exit(1);
}

// Expects QEMU to be gone and reaped, since the pending snapshots are deleted from an overlay it
// would otherwise hold open. The tails and counters are read once more to catch what came after
// the last quarter-second round. The pid files go last, after the final state is written.
void GUEST_RUN::end(const char* state, const std::string& message) {
  tail(console_, "Guest console: ");
  tail(guest_log_, "Guest Log: ");
  count_traffic();
  delete_pending_offline(vm_, settings_.overlay);
  log(message);
  set_state(state);
  unlink(vm_.runtime_file(kQemuPidFile).c_str());
  unlink(vm_.runtime_file("pid").c_str());
  _exit(0);
}

// Builds two layers under Snapshots: a qcow2 base made from the VDI, and an overlay on top of it
// that takes the guest's writes and snapshots. Both are kept between starts; the base is rebuilt
// when the VDI's path, size or modification time differs from the note in base.source.
void GUEST_RUN::prepare_disk() {
  mkdir((vm_.folder() + "/Snapshots").c_str(), 0700);
  std::string base = qemu_base_path(vm_), output, source, recorded;
  struct stat info;
  if (stat(settings_.vdi.c_str(), &info) == 0) {
    source = settings_.vdi + " " + std::to_string(info.st_size) + " " +
             std::to_string(info.st_mtime) + "\n";
  }
  std::string source_file = vm_.folder() + "/Snapshots/base.source";
  std::string bad = "Could not open the medium '" + settings_.vdi +
                    "'.\nVD: error VERR_VD_VDI_INVALID_HEADER opening image file '" +
                    settings_.vdi + "' (VERR_VD_VDI_INVALID_HEADER)";
  if (!read_text_file(source_file, recorded) || recorded != source ||
      access(base.c_str(), R_OK) != 0) {
    // A new VDI: a new base, and the old overlay and its snapshots go.
    unlink(settings_.overlay.c_str());
    unlink(pending_path(vm_).c_str());
    int status = make_qcow2_base(qemu_img(), settings_.vdi, base, output);
    // 127 is the shell's exit status for a program that was not found, so it is reported as a
    // missing qemu-img rather than a bad image.
    if (status == 127) {
      start_failed("VERR_FILE_NOT_FOUND",
                   "The virtual machine '" + vm_.name() +
                       "' has terminated unexpectedly during startup with exit code 1 (0x1)",
                   "qemu-img not found: " + qemu_img());
    }
    if (status != 0) {
      start_failed("VERR_VD_VDI_INVALID_HEADER", bad, "qemu-img: " + output);
    }
    // Written after the base succeeded, so a failed conversion is tried again at the next start.
    write_text_file(source_file, source);
  }
  // The overlay is missing on the first start, after a new base, and after
  // real_guest_restore_offline went back to "disk -".
  if (access(settings_.overlay.c_str(), R_OK) != 0) {
    if (make_overlay(qemu_img(), base, settings_.overlay, output) != 0) {
      start_failed("VERR_VD_VDI_INVALID_HEADER", bad, "qemu-img: " + output);
    }
  }
  delete_pending_offline(vm_, settings_.overlay);
}

void GUEST_RUN::start_qemu() {
  std::string binary;
  settings_.qemu = stand_in_setting("qemu", settings_.qemu);
  if (!find_program(settings_.qemu, binary)) {
    start_failed("VERR_FILE_NOT_FOUND",
                 "The virtual machine '" + vm_.name() +
                     "' has terminated unexpectedly during startup with exit code 1 (0x1)",
                 "QEMU not found: " + settings_.qemu);
  }
  settings_.qemu = binary;
  // Files of an earlier run go first: old console text would be logged as new, and an old mount
  // marker would claim that this guest had let go of its share.
  for (const char* name : {kQmpEventSocket, kQmpCommandSocket, kAgentSocket, kConsoleFile,
                           kGuestLogFile, kGuestToHostDump, kHostToGuestDump, kMountPending}) {
    unlink((folder_ + "/" + name).c_str());
  }
  // What a hostile guest can do stays within the share and the VM: its
  // files reach the host as plain files (a mapped model), and QEMU runs in
  // its seccomp sandbox where it has one.
  for (QEMU_SHARE& share : settings_.shares) share.model = share_model_for(share.path);
  settings_.sandbox = qemu_accepts_sandbox(settings_.qemu);
  std::vector<std::string> argv = qemu_command_line(settings_);
  std::string shown = "QEMU:";
  for (const std::string& arg : argv) shown += " " + arg;
  log(shown);
  // QEMU never outlives the VM process, whatever ends it; it stays in the
  // VM process's group, as the stand-in's tests end VMs by group. It is
  // marked as this stand-in's, for the checks that no QEMU outlived the
  // tests (scripts/check-stand-in-vms.sh).
  QEMU_PROCESS how;
  how.folder = folder_;
  how.errors = kQemuErrors;
  how.own_group = false;
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  how.environment.push_back(
      {"QUARVEL_STAND_IN_QEMU", length > 0 ? std::string(self, static_cast<size_t>(length)) : "?"});
  qemu_ = start_qemu_process(argv, how);
  if (qemu_ < 0) start_failed("VERR_NO_MEMORY", "Could not start QEMU", "fork failed");
  cycle_ = DUTY_CYCLE(qemu_);
  console_ = FILE_TAIL(folder_ + "/" + kConsoleFile);
  guest_log_ = FILE_TAIL(folder_ + "/" + kGuestLogFile);
  to_guest_ = NET_COUNTER(folder_ + "/" + kHostToGuestDump);
  from_guest_ = NET_COUNTER(folder_ + "/" + kGuestToHostDump);
  write_text_file(vm_.runtime_file(kQemuPidFile), std::to_string(qemu_));
  record_vm_process(qemu_);
}

void GUEST_RUN::connect_events() {
  double deadline = monotonic_seconds() + 60;
  for (;;) {
    int status = 0;
    if (waitpid(qemu_, &status, WNOHANG) == qemu_) {
      // The child is reaped and its pid may be reused, so start_failed must not signal it.
      qemu_ = 0;
      std::string errors;
      read_text_file(folder_ + "/" + kQemuErrors, errors);
      while (!errors.empty() && errors.back() == '\n') errors.pop_back();
      unsigned host = 0, guest = 0;
      size_t rule = errors.find("host forwarding rule '");
      // For a rule with tcp, a host address and then :2222-:22, host becomes 2222 and guest 22.
      // The starred fields are matched but not stored, so a result of 2 means both ports were
      // read; text of another shape falls through to the general error.
      if (rule != std::string::npos &&
          sscanf(errors.c_str() + rule, "host forwarding rule '%*[a-z]:%*[0-9.]:%u-:%u", &host,
                 &guest) == 2) {
        start_failed("VERR_NAT_REDIR_SETUP",
                     "NAT#0: configuration error: failed to set up redirection of " +
                         std::to_string(host) + " to " + std::to_string(guest) +
                         ". Probably a conflict with existing services or other rules "
                         "(VERR_NAT_REDIR_SETUP).",
                     "QEMU: " + errors);
      }
      start_failed("VERR_VM_DRIVER_OPEN_ERROR",
                   "The virtual machine '" + vm_.name() +
                       "' has terminated unexpectedly during startup with exit code 1 (0x1)",
                   "QEMU: " + errors);
    }
    if (events_.open(folder_, kQmpEventSocket, 5) == 0) return;
    if (monotonic_seconds() > deadline) {
      start_failed("VERR_TIMEOUT", "QEMU did not come up within 60 s", "");
    }
    usleep(20000);
  }
}

// Settles the snapshot, the floppy's write mode and the cable before cont lets the guest run. A
// start text that does not begin with "loadvm " is a cold boot.
void GUEST_RUN::restore_and_run() {
  std::string error, reply;
  // For "loadvm snap1 0.2" the tag is the 5 characters from index 7 to the next space, "snap1";
  // without a second space it runs to the end.
  bool restoring = start_.compare(0, 7, "loadvm ") == 0;
  if (restoring) {
    // "loadvm TAG", then the scripted guest's restore time, which a real
    // guest does not use.
    std::string tag = start_.substr(7, start_.find(' ', 7) - 7);
    set_state("restoring");
    log("Restoring the saved state (QEMU snapshot " + tag + ")");
    if (events_.hmp("loadvm " + tag, error, 300) != 0) {
      start_failed("VERR_SSM_LOAD_CONFIG_MISMATCH",
                   "Failed to load the saved state of the VM (VERR_SSM_LOAD_CONFIG_MISMATCH)",
                   "QEMU: loadvm: " + error);
    }
    // A saved state is used up by one restore, but QEMU now has the overlay open, so its tag is
    // queued for later; other snapshots stay.
    if (tag == kSavedStateTag) add_pending_deletion(vm_, tag);
    if (!settings_.floppy.empty() &&
        events_.execute(qmp_change_floppy(settings_.floppy, false), reply, 30) != 0) {
      log("QEMU: the floppy stays read-only: " + reply);
    }
  }
  std::string link;
  bool cable_off = read_text_file(vm_.runtime_file("link"), link)
                       ? link.compare(0, 3, "off") == 0
                       : vm_.get("cableconnected1") == "off";
  if (settings_.nic && cable_off) {
    events_.execute(qmp_set_link(false), reply, 30);
  }
  if (events_.execute(kQmpCont, reply, 30) != 0) {
    start_failed("VERR_VM_DRIVER_OPEN_ERROR", "QEMU did not start the guest", "QEMU: " + reply);
  }
  set_state("running");
  log("Changing the VM state from 'STARTING' to 'RUNNING'");
  // Closing without having written an "error" line is the sign of success, and comes after the
  // state file says "running".
  close(kStartReportFd);
  if (restoring && !settings_.shares.empty()) {
    // The restored guest let go of its share for the save: it takes it back.
    QEMU_SESSION session(vm_);
    if (session.open(false, error) == 0 && agent(vm_, "mount", error) == 0) {
      log("Guest agent: the shared folder is mounted again");
    }
  }
}

void GUEST_RUN::tail(FILE_TAIL& file, const char* prefix) {
  for (const std::string& line : file.read_lines()) {
    if (!line.empty()) log(prefix + line);
  }
}

void GUEST_RUN::count_traffic() {
  to_guest_.update();
  from_guest_.update();
  if (to_guest_.bytes() + from_guest_.bytes() == counted_) return;
  counted_ = to_guest_.bytes() + from_guest_.bytes();
  char text[64];
  snprintf(text, sizeof text, "%.0f %.0f", to_guest_.bytes(), from_guest_.bytes());
  write_text_file(vm_.runtime_file("net"), text);
}

// The CPU cap (controlvm cpuexecutioncap): QEMU stopped and continued in
// 100 ms periods (qemu/duty_cycle.h), except while a command talks to it
// (its answers must not wait) or the guest has panicked.
void GUEST_RUN::read_cap() {
  std::string text;
  int cap = read_text_file(vm_.runtime_file("cap"), text) ? atoi(text.c_str()) : 100;
  if (cycle_.set_cap(cap)) {
    log("CPU execution cap " + std::to_string(cycle_.cap()) +
        (cycle_.cap() < 100 ? "%: QEMU is stopped and continued in 100 ms periods" : "%"));
  }
  double now = monotonic_seconds();
  if (now - cpu_checked_at_ < 1) return;
  cycle_.measure(tree_cpu_seconds(qemu_), now);
  cpu_checked_at_ = now;
}

double GUEST_RUN::apply_cap(double now) {
  // -1 tells loop() that no edge is due. A QEMU still held when the cap goes back to 100 passes on
  // to step(), so that it can be let go.
  if (cycle_.cap() >= 100 && !cycle_.holding()) return -1;
  bool busy = false;
  int lock_fd = ::open((folder_ + "/" + kQmpLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd >= 0) {
    // A probe of the session lock: failing to get it means a command is talking to QEMU. If it is
    // got, the close drops it straight away.
    busy = flock(lock_fd, LOCK_EX | LOCK_NB) != 0;
    close(lock_fd);
  }
  return cycle_.step(now, busy || panicked_);
}

// The wrapper lowers the VM process's priority: QEMU's threads follow.
void GUEST_RUN::follow_priority() {
  // getpriority may return -1 as a valid priority, so errno has to be cleared first to tell an
  // error apart.
  errno = 0;
  int now = getpriority(PRIO_PROCESS, 0);
  if (errno != 0 || now == priority_) return;
  priority_ = now;
  // On Linux a nice value belongs to a single thread, so it is set for each entry of the task
  // folder; "." and ".." become 0 in atoi and are skipped.
  std::string tasks = "/proc/" + std::to_string(qemu_) + "/task";
  DIR* folder = opendir(tasks.c_str());
  if (folder == nullptr) return;
  while (dirent* entry = readdir(folder)) {
    int task = atoi(entry->d_name);
    if (task > 0) setpriority(PRIO_PROCESS, static_cast<id_t>(task), now);
  }
  closedir(folder);
}

// Releases the duty cycle first, because a stopped QEMU could not answer quit. QEMU then has 5 s
// to exit before SIGKILL; either way the child is reaped on return, as end() needs.
void GUEST_RUN::stop_qemu() {
  cycle_.release();
  std::string reply;
  events_.execute(kQmpQuit, reply, 2);
  double deadline = monotonic_seconds() + 5;
  while (monotonic_seconds() < deadline) {
    if (waitpid(qemu_, nullptr, WNOHANG) == qemu_) return;
    usleep(10000);
  }
  kill(qemu_, SIGKILL);
  waitpid(qemu_, nullptr, 0);
}

// A pass checks for a power-off request, then for QEMU's exit, then handles events and the cap,
// and does the slower file work about every 0.25 s. The loop is left through end().
void GUEST_RUN::loop() {
  double next_second = 0;
  bool events_open = true;
  for (;;) {
    double now = monotonic_seconds();
    if (power_off_asked) {
      stop_qemu();
      end("poweroff", "Changing the VM state from 'RUNNING' to 'POWERING_OFF'");
    }
    int status = 0;
    if (waitpid(qemu_, &status, WNOHANG) == qemu_) {
      std::string errors;
      read_text_file(folder_ + "/" + kQemuErrors, errors);
      // A QEMU that catches a signal such as SIGTERM shuts down by itself and can exit with status
      // 0, so its error text is searched too; otherwise a terminated QEMU would pass for a guest
      // that powered off.
      bool by_signal =
          WIFSIGNALED(status) || errors.find("terminating on signal") != std::string::npos;
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !by_signal) {
        end("poweroff", "Guest requested power off; changing the VM state to 'POWERING_OFF'");
      }
      std::string how = WIFSIGNALED(status)
                            ? "killed by signal " + std::to_string(WTERMSIG(status))
                            : "ended (status " + std::to_string(WEXITSTATUS(status)) + ")";
      if (!errors.empty()) log("QEMU: " + errors.substr(0, errors.find_last_not_of('\n') + 1));
      end("aborted", "QEMU " + how + "; the VM state is 'ABORTED'");
    }
    if (events_open && !events_.read_events()) events_open = false;
    for (const std::string& event : events_.events) {
      if (event == "GUEST_PANICKED" && !panicked_) {
        panicked_ = true;
        tail(console_, "Guest console: ");
        log("!!! VCPU0: Guru Meditation: the guest kernel panicked (pvpanic); the VM state is "
            "'GURU_MEDITATION'");
        set_state("gurumeditation");
      }
    }
    events_.events.clear();
    double edge = apply_cap(now);
    if (now >= next_second) {
      read_cap();
      tail(console_, "Guest console: ");
      tail(guest_log_, "Guest Log: ");
      count_traffic();
      follow_priority();
      next_second = now + 0.25;
    }
    pollfd ready = {events_open ? events_.fd() : -1, POLLIN, 0};
    // Under a cap, the wait ends at the next edge of the duty cycle.
    double wait = edge >= 0 ? edge - (monotonic_seconds() - now) : 0.05;
    // The limit of 50 ms bounds how long a power-off request or QEMU's exit waits to be noticed.
    // Example: an edge 0.03 s away with 0.01 s already spent gives a wait of 0.02 s.
    if (wait > 0.05) wait = 0.05;
    if (wait < 0) wait = 0;
    timespec timeout = {0, static_cast<long>(wait * 1e9)};
    ppoll(&ready, 1, &timeout, nullptr);
  }
}

void GUEST_RUN::run() {
  log("VirtualBox VM (quarvel stand-in) starting");
  log("Process ID: " + std::to_string(getpid()));
  std::string why;
  if (!qemu_settings_of(vm_, settings_, why)) {
    start_failed("VERR_NOT_SUPPORTED", "The VM cannot run its guest: " + why, "Real guest: " + why);
  }
  log("Guest script: no, a real guest (" + settings_.vdi + ") under QEMU");
  settings_.floppy_read_only = start_.compare(0, 7, "loadvm ") == 0;
  prepare_disk();
  start_qemu();
  connect_events();
  restore_and_run();
  loop();
}

}  // namespace

// ---- Shared ------------------------------------------------------------------

void append_vm_log(const SIM_VM& vm, const std::string& text) {
  // The epoch file, written by run_real_guest, gives the VM process and the commands the same
  // zero: with epoch 100.5 a line logged at 103.0 gets 2.5 s. Without the file the stamp is about
  // 0.
  std::string epoch_text;
  double epoch = read_text_file(vm.runtime_file("log_epoch"), epoch_text) ? atof(epoch_text.c_str())
                                                                          : monotonic_seconds();
  append_vm_log_line(vm, monotonic_seconds() - epoch, text);
}

bool has_real_guest(const SIM_VM& vm) {
  QEMU_SETTINGS settings;
  std::string why;
  // A VM with a VDI but an unusable setting still counts as real, so its start can report the
  // reason. The comparison needs the exact text that qemu_settings_of writes.
  return qemu_settings_of(vm, settings, why) || why != "no VDI disk image is attached";
}

bool real_guest_running(const SIM_VM& vm) {
  std::string text;
  if (!read_text_file(vm.runtime_file(kQemuPidFile), text)) return false;
  pid_t pid = static_cast<pid_t>(atoi(text.c_str()));
  // Signal 0 tests for existence without sending anything; pid 0 is ruled out because it would
  // address the caller's own group.
  return pid > 0 && kill(pid, 0) == 0;
}

void run_real_guest(const SIM_VM& vm, const std::string& start) {
  // Installed before QEMU starts, so that a request during the start is remembered until loop()
  // looks at it.
  signal(SIGTERM, on_power_off);
  signal(SIGINT, on_power_off);
  char epoch[32];
  snprintf(epoch, sizeof epoch, "%.6f", monotonic_seconds());
  write_text_file(vm.runtime_file("log_epoch"), epoch);
  GUEST_RUN guest(vm, start);
  guest.run();
}

int real_guest_pause(const SIM_VM& vm, bool pause, std::string& error) {
  QEMU_SESSION session(vm);
  if (session.open(true, error) != 0) return -1;
  if (session.run(pause ? kQmpStop : kQmpCont, error) != 0) {
    return -1;
  }
  // The unlink both tests and clears the marker left by real_guest_save. A mount that fails is
  // logged by agent(), but the result stays 0 because the guest did resume.
  if (!pause && unlink(vm.runtime_file(kMountPending).c_str()) == 0) {
    // The share was let go for a snapshot taken while paused.
    agent(vm, "mount", error);
  }
  return 0;
}

int real_guest_set_link(const SIM_VM& vm, bool up, std::string& error) {
  QEMU_SESSION session(vm);
  if (session.open(true, error) != 0) return -1;
  return session.run(qmp_set_link(up), error);
}

// Saves a snapshot of the live VM and then returns it to its former state. In order: the guest
// lets go of its share, QEMU stops, the floppy turns read-only, savevm runs, waiting deletions are
// tried, and then floppy, running state and share are put back. A guest that cannot release its
// share ends the call before anything is saved.
int real_guest_save(const SIM_VM& vm, const std::string& tag, std::string& error) {
  QEMU_SETTINGS settings;
  if (!qemu_settings_of(vm, settings, error)) return -1;
  QEMU_SESSION session(vm);
  if (session.open(true, error) != 0) return -1;
  bool was_running = session.status() == "running";
  bool shares = !settings.shares.empty();
  // The guest must run to let go of its share (QEMU saves no mounted 9p).
  if (shares && !was_running && unlink(vm.runtime_file(kMountPending).c_str()) != 0) {
    // Reached when the guest is paused and still has its share: it runs briefly to release it. If
    // the mount marker was there, the share is already free and the unlink has taken the marker,
    // which is written anew at the end.
    if (session.run(kQmpCont, error) != 0) return -1;
    if (agent(vm, "release", error) != 0) {
      session.run(kQmpStop, error);
      return -1;
    }
  } else if (shares && was_running && agent(vm, "release", error) != 0) {
    return -1;
  }
  std::string ignored;
  int result = session.run(kQmpStop, error);
  bool floppy = !settings.floppy.empty();
  if (result == 0 && floppy) result = session.run(qmp_change_floppy(settings.floppy, true), error);
  if (result == 0) {
    result = session.client.hmp("savevm " + tag, error, 300);
    if (result != 0) append_vm_log(vm, "QEMU: savevm: " + error);
    // Deletions wait for a moment like this one (the floppy read-only).
    for (const std::string& old : pending_deletions(vm)) {
      if (session.client.hmp("delvm " + old, ignored, 60) != 0) {
        append_vm_log(vm, "QEMU: delvm " + old + ": " + ignored);
      }
    }
    unlink(pending_path(vm).c_str());
  }
  // Done after a failed save too. Errors from here on go to a separate string, so that the caller
  // still gets the one from savevm.
  if (floppy) session.run(qmp_change_floppy(settings.floppy, false), ignored);
  if (was_running) {
    session.run(kQmpCont, ignored);
    if (shares) agent(vm, "mount", ignored);
  } else if (shares) {
    // Read by real_guest_pause on resume, when the guest can run again to mount.
    write_text_file(vm.runtime_file(kMountPending), "1");
  }
  return result;
}

// Returns the position string that real_guest_restore_offline takes back: "disk " and the tag, or
// "disk -" when the settings or the overlay cannot be used or the snapshot failed.
std::string real_guest_offline_snapshot(const SIM_VM& vm, const std::string& tag) {
  QEMU_SETTINGS settings;
  std::string why, output;
  if (!qemu_settings_of(vm, settings, why) || access(settings.overlay.c_str(), R_OK) != 0) {
    return "disk -";  // the disk as it was first attached
  }
  delete_pending_offline(vm, settings.overlay);
  if (image_snapshot(qemu_img(), IMAGE_SNAPSHOT::CREATE, tag, settings.overlay, output) != 0) {
    return "disk -";
  }
  return "disk " + tag;
}

int real_guest_restore_offline(const SIM_VM& vm, const std::string& position, std::string& error) {
  QEMU_SETTINGS settings;
  if (!qemu_settings_of(vm, settings, error)) return -1;
  // Skips the 5 characters of "disk ", so "disk snap1" gives snap1; a shorter position would make
  // substr throw.
  std::string tag = position.substr(5), output;
  if (tag == "-") {
    // Without an overlay, the next prepare_disk makes a fresh one on the base.
    unlink(settings.overlay.c_str());
    return 0;
  }
  delete_pending_offline(vm, settings.overlay);
  if (image_snapshot(qemu_img(), IMAGE_SNAPSHOT::APPLY, tag, settings.overlay, output) != 0) {
    error = "Could not restore the snapshot's disk: " + output;
    return -1;
  }
  return 0;
}

void real_guest_delete_snapshot(const SIM_VM& vm, const std::string& tag) {
  QEMU_SETTINGS settings;
  std::string why, output;
  if (!qemu_settings_of(vm, settings, why)) return;
  // Queued first in both cases; with QEMU off the queue is worked through at once, otherwise the
  // next save or the power-off does it.
  add_pending_deletion(vm, tag);
  if (!real_guest_running(vm)) delete_pending_offline(vm, settings.overlay);
}
