// The QEMU controller's run control: starting QEMU (restoring the current
// snapshot), following its state, pausing, resuming and powering it off,
// and the snapshots that are the job's checkpoints.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/clock.h"
#include "lib/errors.h"
#include "lib/file_util.h"
#include "qemu/guest_agent.h"
#include "qemu/host_probe.h"
#include "qemu/punch_hole.h"
#include "qemu/qemu_command.h"
#include "qemu/qemu_process.h"
#include "qemu/run_tool.h"
#include "qemu/slirp_net.h"
#include "vmcontrol/qemu/qemu_acceleration.h"
#include "vmcontrol/qemu/qemu_control.h"
#include "vmcontrol/qemu/qemu_files.h"
#include "vmcontrol/qemu/qemu_resources.h"
#include "vmcontrol/qemu/qemu_vm_log.h"
#include "vmcontrol/vm_guard.h"

namespace {

// How long QEMU may take: to answer a command, to come up, to save or
// load a snapshot; how long a guest has to power itself off when asked,
// and QEMU to end after quit.
constexpr double kCommandSeconds = 30;
constexpr double kStartSeconds = 120;
constexpr double kSnapshotSeconds = 600;
constexpr double kPowerdownSeconds = 2;
constexpr double kQuitSeconds = 10;
// The guest's agent: a guest at a low priority on a busy host is slow.
constexpr double kAgentSeconds = 30;
// KVM that cannot run a guest stops it in its BIOS or boot loader, a few
// seconds in on a busy host: the guest boots on meanwhile, so the trial
// costs the job nothing but the wait for its first report.
constexpr double kKvmTrialSeconds = 12;
constexpr double kPingSeconds = 10;
constexpr double kReconnectSeconds = 2;
// The console's end that keeps its disk blocks: far more than the VM log
// quotes of it.
constexpr long kConsoleKept = 64 * 1024;
// Less room than this in the slot after a failed save: the save failed
// for want of room (a VM state is tens of megabytes and more).
constexpr double kRoomForASave = 16.0 * 1024 * 1024;
// The reason of a start from a snapshot that failed.
constexpr const char* kRestartLater = "The VM could not be started from its snapshot.";
// In a network of QEMU's own: the ports QEMU listens on in the namespace,
// which slirp4netns forwards the host's ports to; how long slirp4netns may
// take to link it, and tc to set its cap.
constexpr int kNamespaceForwardPort = 10080;
constexpr int kNamespaceDisplay = 0;  // VNC port 5900
constexpr double kLinkSeconds = 30;
constexpr double kSlirpSeconds = 10;
// Ports tried for a forward or the remote desktop when they are taken.
constexpr int kPortAttempts = 8;
// The reason of a later retry when slirp4netns ended and could not be started again.
constexpr const char* kNetworkLost =
    "Under QEMU the job's network ended with slirp4netns and could not be linked again.";

// One byte from `fd` within `timeout` seconds: 0 with it, -1 on none.
int read_byte(int fd, double timeout, char& byte) {
  double deadline = monotonic_seconds() + timeout;
  for (;;) {
    pollfd readable = {fd, POLLIN, 0};
    double left = deadline - monotonic_seconds();
    int got = poll(&readable, 1, left <= 0 ? 0 : static_cast<int>(left * 1000) + 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;
    ssize_t n = read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 ? 0 : -1;
  }
}

std::string floppy_medium(const std::string& floppy, bool read_only) {
  return "{\"execute\": \"blockdev-change-medium\", \"arguments\": {\"device\": \"floppy0\", "
         "\"filename\": " +
         json_quote(floppy) + ", \"format\": \"raw\", \"read-only-mode\": \"" +
         (read_only ? "read-only" : "read-write") + "\"}}";
}

}  // namespace

bool QEMU_CONTROL::qemu_running() {
  reap(false);
  return qemu_pid_ != 0 && !qemu_reaped_;
}

void QEMU_CONTROL::reap(bool wait) {
  if (qemu_pid_ == 0 || qemu_reaped_) return;
  int status = 0;
  pid_t got;
  do {
    got = waitpid(qemu_pid_, &status, wait ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  // ECHILD: collected elsewhere, so ended all the same (how is unknown).
  if (got < 0 && errno == ECHILD) status = SIGKILL;
  if (got != qemu_pid_ && !(got < 0 && errno == ECHILD)) return;
  qemu_reaped_ = true;
  wait_status_ = status;
  qmp_.reset();
  stop_duty_cycle();
  stop_own_network();
  if (WIFSIGNALED(status)) {
    note("QEMU (PID " + std::to_string(qemu_pid_) + ") was killed by signal " +
         std::to_string(WTERMSIG(status)));
  } else {
    note("QEMU (PID " + std::to_string(qemu_pid_) + ") ended with status " +
         std::to_string(WEXITSTATUS(status)));
  }
}

int QEMU_CONTROL::reconnect_qmp(double timeout) {
  // QEMU serves the new connection once it is done with the command the
  // old one was given up on (a save cut short for a client request).
  double deadline = monotonic_seconds() + timeout;
  for (;;) {
    auto client = std::make_unique<QMP_CLIENT>();
    double left = deadline - monotonic_seconds();
    if (client->open(folder(), kQmpCommandSocket, left, stop_requested) == 0) {
      qmp_ = std::move(client);
      return 0;
    }
    if (stop_requested != nullptr && stop_requested()) return ERR_VBM_STOPPED;
    if (!qemu_running()) return ERR_NOT_FOUND;
    if (monotonic_seconds() >= deadline) break;
    sleep_seconds(0.05);  // the socket refused the connection: QEMU may be ending
  }
  vm_log("ERROR: QEMU did not answer within %.0f s.\n", timeout);
  hypervisor_hung = true;
  return ERR_VBM_TIMEOUT;
}

int QEMU_CONTROL::qmp(const std::string& command, std::string& reply, double timeout) {
  if (!qemu_running()) return ERR_NOT_FOUND;
  AWAKE awake(*this);
  if (!qmp_) {
    int connected = reconnect_qmp(timeout);
    if (connected != 0) return connected;
  }
  double asked = monotonic_seconds();
  int result = qmp_->execute(command, reply, timeout, stop_requested);
  qmp_->events.clear();
  if (command.find("query-") == std::string::npos) trace(command, reply);
  if (result == 0) return 0;
  if (result == -1) return ERR_EXTERNAL_COMMAND_FAILED;
  if (result == -3) {
    // A client request: its answer may still come, so the connection goes.
    qmp_.reset();
    return ERR_VBM_STOPPED;
  }
  // No answer: QEMU closed the connection (it is ending), or hangs.
  qmp_.reset();
  bool closed = monotonic_seconds() - asked < timeout;
  double until = monotonic_seconds() + 5;
  while (closed && qemu_running() && monotonic_seconds() < until) sleep_seconds(0.01);
  if (qemu_running()) {
    vm_log("ERROR: QEMU did not answer within %.0f s.\n", timeout);
    hypervisor_hung = true;
    return ERR_VBM_TIMEOUT;
  }
  return ERR_NOT_FOUND;
}

int QEMU_CONTROL::connect_qmp() {
  double deadline = monotonic_seconds() + kStartSeconds;
  while (monotonic_seconds() < deadline) {
    if (!qemu_running()) return ERR_VM_STOPPED_STARTING;
    if (stop_requested != nullptr && stop_requested()) return ERR_VBM_STOPPED;
    auto client = std::make_unique<QMP_CLIENT>();
    if (client->open(folder(), kQmpCommandSocket, 10, stop_requested) == 0) {
      qmp_ = std::move(client);
      return 0;
    }
    sleep_seconds(0.05);
  }
  return ERR_TIMEOUT;
}

int QEMU_CONTROL::launch(bool from_snapshot) {
  QEMU_SETTINGS settings;
  settings.qemu = qemu_path_;
  settings.accel = accel;
  settings.overlay = file(kOverlayImage);
  settings.bus =
      vm_disk_controller_type == "sata" || vm_disk_controller_type == "SATA" ? "sata" : "ide";
  settings.memory_mb = atoi(memory_size_mb.c_str());
  settings.cpus = atoi(cpu_count.c_str());
  if (settings.cpus < 1) settings.cpus = 1;
  std::string slot = slot_directory();
  if (enable_floppyio) {
    settings.floppy = slot + "/" + floppy_image_file;
    // QEMU loads no snapshot with a writable raw floppy: read-only until
    // the guest runs.
    settings.floppy_read_only = from_snapshot;
  }
  if (enable_shared_directory) {
    std::string shared = slot + "/shared";
    settings.shares.push_back({"shared", shared, share_model_for(shared)});
  }
  own_network_ = enable_network;
  if (own_network_) {
    // Out to the world, and the host's ports reach QEMU's listeners in the
    // namespace through slirp4netns.
    settings.restricted = false;
    settings.forward_address = kNamespaceAddress;
    if (pf_guest_port != 0)
      settings.forwards.push_back({"tcp", kNamespaceForwardPort, pf_guest_port});
  } else if (enable_network && pf_guest_port != 0 && pf_host_port != 0) {
    settings.forwards.push_back({"tcp", pf_host_port, pf_guest_port});
  }
  settings.sandbox = qemu_accepts_sandbox(qemu_path_);
  settings.display = enable_remotedesktop;
  std::vector<std::string> argv = qemu_command_line(settings);
  argv.insert(argv.begin() + 1, {"-name", vm_base_name});
  if (enable_remotedesktop && remote_desktop_port >= 5900) {
    argv.push_back("-vnc");
    argv.push_back(own_network_
                       ? std::string(kNamespaceAddress) + ":" + std::to_string(kNamespaceDisplay)
                       : "127.0.0.1:" + std::to_string(remote_desktop_port - 5900));
  }
  if (from_snapshot) {
    argv.push_back("-loadvm");
    argv.push_back(current_tag_);
  }
  std::string shown = "QEMU:";
  for (const std::string& arg : argv) shown += " " + arg;
  trace(shown, "");
  for (const char* name : {kQmpEventSocket, kQmpCommandSocket, kAgentSocket, kConsoleFile,
                           kGuestLogFile, kGuestToHostDump, kHostToGuestDump}) {
    delete_file(file(name).c_str());
  }
  guest_log_ = std::make_unique<FILE_TAIL>(file(kGuestLogFile));
  console_freed_ = 0;
  guest_lines_.clear();
  to_guest_ = NET_COUNTER(file(kHostToGuestDump));
  from_guest_ = NET_COUNTER(file(kGuestToHostDump));
  QEMU_PROCESS how;
  how.folder = folder();
  how.errors = kQemuErrors;
  // The kernel ends QEMU should the wrapper die, whatever kills it; the
  // current snapshot is switched by a rename only after a save completed,
  // so a save cut short leaves the previous one current.
  how.die_with_parent = true;
  how.own_group = true;
  int report[2] = {-1, -1}, go[2] = {-1, -1};
  if (own_network_) {
    // QEMU's slirp asks the resolvers of /etc/resolv.conf, which in the
    // namespace must be slirp4netns's, not the host's loopback.
    write_file_atomically(file(kResolvConf).c_str(),
                          std::string("nameserver ") + kNamespaceDns + "\n");
    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) {
      for (int fd : {report[0], report[1], go[0], go[1]}) {
        if (fd >= 0) close(fd);
      }
      return ERR_FORK_FAILED;
    }
    how.own_network = true;
    how.resolv_conf = file(kResolvConf);
    how.report_fd = report[1];
    how.go_fd = go[0];
    how.parent_fds[0] = report[0];
    how.parent_fds[1] = go[1];
  }
  int namespace_error = 0;
  how.namespace_error = &namespace_error;
  pid_t child = start_qemu_process(argv, how);
  if (own_network_) {
    close(report[1]);
    close(go[0]);
  }
  if (child < 0) {
    if (own_network_) {
      close(report[0]);
      close(go[1]);
    }
    if (namespace_error == 0 || namespace_error == ENOMEM || namespace_error == EAGAIN) {
      return ERR_FORK_FAILED;
    }
    start_refusal_ = namespace_failure_reason(namespace_error);
    vm_log("NOTE: %s\n", start_refusal_.c_str());
    return ERR_EXEC_FAILED;
  }
  qemu_pid_ = child;
  qemu_reaped_ = false;
  wait_status_ = 0;
  vm_process_id = child;
  write_file_atomically(file(kQemuPid).c_str(), std::to_string(child) + "\n");
  if (!cgroup_.empty() && move_to_cgroup(cgroup_, child) != 0) cgroup_.clear();
  // Known at once, and still unreaped: the guard holds it from now on.
  guard_vm_process(child, vm_base_name.c_str(), hypervisor_name());
  if (own_network_) return link_own_network(child, report[0], go[1]);
  return 0;
}

int QEMU_CONTROL::link_own_network(pid_t child, int report, int go) {
  char code = 0;
  int result = 0;
  if (read_byte(report, kLinkSeconds, code) != 0) {
    result = ERR_VM_STOPPED_STARTING;  // the child ended; its errors say why
  } else if (code != 0) {
    start_refusal_ = namespace_failure_reason(code);
    vm_log("NOTE: %s\n", start_refusal_.c_str());
    result = ERR_EXEC_FAILED;
  } else {
    result = start_slirp(slirp_path_, child, folder(), slirp_);
    if (result == 0) result = wait_slirp_ready(slirp_, kLinkSeconds);
    if (result != 0) {
      std::string words = sanitized_log_text(read_tail_lines(file(kSlirpErrors), 10, true));
      while (!words.empty() && words.back() == '\n') words.pop_back();
      vm_log("ERROR: slirp4netns did not link the VM's network (%d):\n%s\n", result,
             words.empty() ? "(no message)" : words.c_str());
      start_refusal_ =
          "Under QEMU the job's network could not be linked to the host's by "
          "slirp4netns (its words are in the log).";
      result = ERR_EXEC_FAILED;
    } else {
      note("QEMU: its network goes out through slirp4netns (PID " + std::to_string(slirp_.pid) +
           "), without this host's loopback");
      result = hold_ports();
      if (result == 0) apply_bandwidth_cap();
    }
  }
  close(report);
  if (result == 0 && write(go, "g", 1) != 1) result = ERR_VM_STOPPED_STARTING;
  close(go);
  if (result != 0) {
    // Still waiting, or ended: the unreaped child goes at once.
    kill(child, SIGKILL);
    reap(true);
  }
  return result;
}

int QEMU_CONTROL::hold_ports() {
  // slirp4netns binds the host's port or says it is taken: the port the
  // client is told is the one held.
  struct HELD {
    bool wanted;
    int& port;
    int namespace_port;
    int (*pick)();
    bool desktop;
  };
  HELD held[] = {
      {pf_guest_port != 0, pf_host_port, kNamespaceForwardPort,
       [] { return pick_loopback_port(0); }, false},
      {enable_remotedesktop && remote_desktop_port != 0, remote_desktop_port,
       5900 + kNamespaceDisplay, pick_vnc_port, true},
  };
  for (HELD& h : held) {
    if (!h.wanted) continue;
    for (int attempt = 0;; ++attempt) {
      if (h.port == 0) h.port = h.pick();
      if (h.port == 0) return ERR_BIND_FAILED;
      std::string error;
      int result =
          slirp_request(folder(), hostfwd_request(h.port, h.namespace_port), error, kSlirpSeconds);
      trace("slirp4netns: " + hostfwd_request(h.port, h.namespace_port), error);
      if (result == 0) break;
      if (result != ERR_BIND_FAILED || attempt + 1 >= kPortAttempts) {
        vm_log("ERROR: slirp4netns could not forward port %d: %s\n", h.port, error.c_str());
        return result;
      }
      int other = h.pick();
      if (other == 0) return ERR_BIND_FAILED;
      if (h.desktop) {
        vm_log("NOTE: The remote desktop's port %d is taken; it is on port %d instead.\n", h.port,
               other);
      } else {
        vm_log("NOTE: The forwarded port %d is taken; forwarding port %d instead.\n", h.port,
               other);
      }
      h.port = other;
    }
  }
  return 0;
}

int QEMU_CONTROL::apply_bandwidth_cap() {
  if (!own_network_ || slirp_.pid <= 0 || qemu_pid_ <= 0) return 0;
  const char* search = getenv("PATH");
  std::string tc = find_program(
      "tc", std::string(search != nullptr ? search : "/usr/bin:/bin") + ":/usr/sbin:/sbin");
  if (bandwidth_kilobytes_ == 0) {
    if (tc.empty()) return 0;
  } else if (tc.empty()) {
    if (!bandwidth_noted_) {
      bandwidth_noted_ = true;
      vm_log(
          "NOTE: The network cap of %d KB/s is not applied: under QEMU it needs tc (the "
          "package iproute2).\n",
          bandwidth_kilobytes_);
    }
    return ERR_NOT_FOUND;
  }
  // The user outside is the namespace's root already: no change of ids
  // (which setgroups, denied in the namespace, would refuse an ordinary user).
  std::vector<std::string> argv = {"nsenter", "--target", std::to_string(qemu_pid_),
                                   "--user",  "--net",    "--preserve-credentials",
                                   tc};
  std::string arguments = tap_rate_arguments(bandwidth_kilobytes_);
  for (size_t start = 0; start < arguments.size();) {
    size_t end = arguments.find(' ', start);
    if (end == std::string::npos) end = arguments.size();
    argv.push_back(arguments.substr(start, end - start));
    start = end + 1;
  }
  std::string output;
  int status = run_tool(argv, "", output, kSlirpSeconds);
  trace("tc " + arguments, output);
  if (status != 0 && bandwidth_kilobytes_ != 0) {
    vm_log("NOTE: The network cap of %d KB/s is not applied (tc status %d): %s\n",
           bandwidth_kilobytes_, status, sanitized_log_text(output).c_str());
    return ERR_EXEC_FAILED;
  }
  if (bandwidth_kilobytes_ != 0) {
    std::string note = bandwidth_cap_note(bandwidth_kilobytes_, bandwidth_noted_);
    if (!note.empty()) vm_log("%s\n", note.c_str());
  }
  return 0;
}

void QEMU_CONTROL::watch_own_network() {
  if (!own_network_ || slirp_.pid <= 0 || !host_fault_.empty()) return;
  int status = 0;
  pid_t got;
  do {
    got = waitpid(slirp_.pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0 || (got < 0 && errno != ECHILD)) return;
  std::string how = got < 0 ? "ended"
                    : WIFSIGNALED(status)
                        ? "was killed by signal " + std::to_string(WTERMSIG(status))
                        : "ended with status " + std::to_string(WEXITSTATUS(status));
  vm_log("NOTE: slirp4netns (PID %d) %s; linking the VM's network again.\n", slirp_.pid,
         how.c_str());
  slirp_.pid = 0;
  stop_slirp(slirp_, 0);
  // Its tap0 went with it; a new one in QEMU's namespaces takes its place,
  // and the guest keeps its address (only its connections are reset).
  int result = start_slirp(slirp_path_, qemu_pid_, folder(), slirp_);
  if (result == 0) result = wait_slirp_ready(slirp_, kLinkSeconds);
  // The ports the client knows, each picked again when taken meanwhile
  // (the driver publishes a port that changed).
  if (result == 0) result = hold_ports();
  if (result != 0) {
    vm_log("ERROR: slirp4netns could not link the VM's network again (%d).\n", result);
    host_fault_ = kNetworkLost;
    return;
  }
  apply_bandwidth_cap();
}

void QEMU_CONTROL::stop_own_network() {
  if (slirp_.pid > 0) note("slirp4netns (PID " + std::to_string(slirp_.pid) + ") ended");
  stop_slirp(slirp_, 1);
}

int QEMU_CONTROL::run_guest(bool from_snapshot) {
  int result = connect_qmp();
  if (result != 0) return result;
  std::string reply;
  if (from_snapshot && enable_floppyio) {
    std::string image = slot_directory() + "/" + floppy_image_file;
    if (qmp(floppy_medium(image, false), reply) != 0) {
      note("QEMU: the floppy stays read-only: " + reply);
    }
  }
  if (!cable_connected_) {
    qmp("{\"execute\": \"set_link\", \"arguments\": {\"name\": \"net0\", \"up\": false}}", reply);
  }
  result = qmp("{\"execute\": \"cont\"}", reply);
  if (result != 0) return result;
  return 0;
}

int QEMU_CONTROL::start_qemu(bool from_snapshot) {
  for (int attempt = 0;; ++attempt) {
    int result = launch(from_snapshot);
    if (result == 0) result = run_guest(from_snapshot);
    if (result == 0) return 0;
    // The errors QEMU wrote are the VM log's, for the diagnosis.
    if (qemu_running()) end_qemu();
    reap(true);
    std::string errors = read_errors();
    QEMU_DIAGNOSIS diagnosis = diagnose_end(errors);
    // No room for QEMU's files (its sockets, its disk's writes): the host's.
    if (diagnosis.failure == QEMU_DISK_FULL) fault_if_no_room(ENOSPC);
    if (!start_refusal_.empty()) return result;
    if (attempt + 1 >= kPortAttempts || !repick_taken_port(errors)) {
      std::string words = sanitized_log_text(errors);
      while (!words.empty() && words.back() == '\n') words.pop_back();
      vm_log("ERROR: QEMU did not start (%s):\n%s\n", qemu_failure_name(diagnosis.failure),
             words.empty() ? "(no message)" : words.c_str());
      return result;
    }
  }
}

bool QEMU_CONTROL::repick_taken_port(const std::string& errors) {
  // Another program took the port since it was chosen (another job's
  // QEMU starting at the same moment, or any local user): another one.
  QEMU_END end;
  end.errors = errors;
  QEMU_DIAGNOSIS diagnosis = classify_qemu_failure(end);
  if (diagnosis.failure != QEMU_PORT_TAKEN) return false;
  bool desktop = errors.find("-vnc") != std::string::npos &&
                 errors.find("Could not set up host forwarding rule") == std::string::npos;
  int port = desktop ? pick_vnc_port() : pick_loopback_port(0);
  if (port == 0) return false;
  if (desktop) {
    vm_log("NOTE: The remote desktop's port %d is taken; it is on port %d instead.\n",
           remote_desktop_port, port);
    remote_desktop_port = port;
  } else {
    vm_log("NOTE: The forwarded port %d is taken; forwarding port %d instead.\n", pf_host_port,
           port);
    pf_host_port = port;
  }
  return true;
}

int QEMU_CONTROL::check_kvm_start(bool from_snapshot) {
  // KVM that passed the probe may still stop the guest at once (in its
  // BIOS on many nested hosts): the first seconds tell.
  double until = monotonic_seconds() + kKvmTrialSeconds;
  std::string status, reply;
  while (monotonic_seconds() < until && qemu_running()) {
    // A client request is acted on at once; the guest is then known to run.
    if (stop_requested != nullptr && stop_requested()) break;
    if (qmp("{\"execute\": \"query-status\"}", reply, kCommandSeconds) == 0) {
      json_string_value(reply, "status", status);
    }
    std::string errors = read_errors();
    if (kvm_failed_in_guest(status, errors)) {
      std::string found = kvm_guest_failure(errors);
      remember_kvm_failure(file(kKvmFailureRecord), hypervisor_version, found);
      end_qemu();
      std::string message;
      if (!apply_acceleration(::choose_acceleration(found, allow_emulation), message)) {
        // This start ends for a retry with the reason; the next one reads
        // the remembered failure and leaves with it at once.
        start_refusal_ = message;
        return ERR_PROCESS_DIDNT_EXIT;
      }
      return start_qemu(from_snapshot);
    }
    sleep_seconds(0.2);
  }
  return 0;
}

const char* QEMU_CONTROL::start_refusal_reason() const {
  if (!start_refusal_.empty()) return start_refusal_.c_str();
  if (!host_fault_.empty()) return host_fault_.c_str();  // a full disk refuses the start too
  // A checkpoint is the job's progress: a start from it that failed, at
  // any step before the VM came online, is tried again later from the
  // same snapshot, never the job lost (the host's memory says its own).
  return restored_ && !out_of_memory_ ? kRestartLater : nullptr;
}

int QEMU_CONTROL::start_vm(bool restore_snapshot) {
  start_refusal_.clear();
  host_fault_.clear();
  restored_ = false;
  out_of_memory_ = false;
  int result = check_registration();
  if (result != 0) {
    result = provision();
    if (result != 0) return result;
  }
  if (register_only) return ERR_FOPEN_FAILED;
  vm_target = vm_base_name;
  // The channel is made with the VM, as VirtualBox's is: a restart of a
  // VM that exists sends the guest nothing again and leaves the image as
  // the guest left it, unless the image went meanwhile.
  std::string floppy_image = slot_directory() + "/" + floppy_image_file;
  if (enable_floppyio && !path_exists(floppy_image.c_str())) {
    result = open_floppy();
    if (result != 0) return result;
  }
  cable_connected_ = enable_network && !network_suspended;
  if (enable_network) {
    // A job that asked for the network is not run cut off from it.
    std::string missing = missing_network_piece("/dev/net/tun", slirp_path_);
    if (!missing.empty()) {
      start_refusal_ = missing;
      vm_log("NOTE: %s\n", missing.c_str());
      return ERR_EXEC_FAILED;
    }
  }
  bool from_snapshot = false;
  if (restore_snapshot) {
    vm_log("Restore from previously saved snapshot.\n");
    std::string tag;
    read_file_text(file(kCurrentSnapshot).c_str(), tag, 256, false);
    while (!tag.empty() && tag.back() == '\n') tag.pop_back();
    if (is_snapshot_tag(tag)) {
      current_tag_ = tag;
      from_snapshot = true;
      restored_ = true;
    } else {
      vm_log("NOTE: The VM has no snapshot to restore; it starts from its disk.\n");
    }
  }
  vm_log("Starting VM.\n");
  guard_vm_start(vm_target.c_str(), hypervisor_name());
  result = start_qemu(from_snapshot);
  if (result == 0 && accel == "kvm") result = check_kvm_start(from_snapshot);
  if (result != 0) {
    if (!qemu_running()) release_vm_process();
    vm_log("VM failed to start.\n");
    if (from_snapshot && start_refusal_.empty() && host_fault_.empty()) {
      vm_log("NOTE: The VM and its snapshot %s are kept; the next start goes on from it.\n",
             current_tag_.c_str());
    }
    return result;
  }
  online = true;
  state_name = "running";
  vm_log("Successfully started VM. (PID = '%d')\n", vm_process_id);
  if (from_snapshot) {
    vm_log("Restore completed.\n");
    if (enable_shared_directory) take_share_back();
  }
  return 0;
}

void QEMU_CONTROL::poll_state(bool log_state) {
  bool was_running = qemu_pid_ != 0 && !qemu_reaped_;
  QEMU_STATE state;
  bool known = qemu_pid_ == 0;  // never started: powered off
  if (qemu_running()) {
    std::string reply, status;
    known = qmp("{\"execute\": \"query-status\"}", reply, kCommandSeconds) == 0 &&
            json_string_value(reply, "status", status);
    if (known) {
      state = state_of_status(status);
      last_status_ = status;
      if (status == "io-error") check_io_error();
      watch_own_network();
      // Online from its snapshot: no longer a start that may fail.
      if (state.online && !state.restoring) restored_ = false;
    }
  }
  // Once a pass, and after QEMU's end was seen, so that its last words
  // are in: the state, the diagnosis and the VM log all read this.
  std::string errors = read_errors();
  if (qemu_pid_ != 0 && qemu_reaped_) {
    if (was_running) vm_log("Status Report: QEMU is no longer running.\n");
    state = state_of_exit(wait_status_, errors);
    diagnose_end(errors);
    known = true;
  }
  // A guest whose boot cannot go on reads as a crash, whether QEMU runs on
  // (a panic before any panic driver, a boot loader's prompt, resets) or
  // ended as at a power-off (a boot loader that powers off on failure).
  if (known && qemu_pid_ != 0 && !state.paused && !state.saving && !state.restoring &&
      !state.crashed &&
      !console_boot_failure(read_tail_lines(file(kConsoleFile), kConsoleTail, false)).empty()) {
    if (!guest_boot_failed_) vm_log("ERROR: The guest cannot boot; see its console below.\n");
    guest_boot_failed_ = true;
    state = state_of_status("guest-panicked");
  }
  if (known) {
    online = state.online;
    saving = state.saving;
    restoring = state.restoring;
    paused = state.paused;
    crashed = state.crashed;
    state_name = state.name;
    if (log_state && !online && !crashed) {
      vm_log("VM is no longer is a running state. It is in '%s'.\n", state_name.c_str());
    }
    if (log_state && state_name != last_logged_state()) {
      vm_log("VM state change detected. (old = '%s', new = '%s')\n", last_logged_state().c_str(),
             state_name.c_str());
      last_logged_state() = state_name;
    }
  }
  // The console is the guest's to fill: only its end, which the VM log
  // quotes, keeps its disk blocks.
  if (console_punch_)
    console_punch_ = punch_all_but_tail(file(kConsoleFile), kConsoleKept, console_freed_);
  if (is_directory(folder().c_str())) vm_log_text = vm_log_with(errors, true);
  echo_guest_lines();
  // The packet dumps are the guest's traffic to fill: counted, and so
  // freed, every pass, whether or not the driver asks for the counts.
  to_guest_.update();
  from_guest_.update();
}

bool QEMU_CONTROL::slot_nearly_full() const {
  struct statvfs disk;
  if (statvfs(folder().c_str(), &disk) != 0) return false;
  return static_cast<double>(disk.f_bavail) * static_cast<double>(disk.f_frsize) < kRoomForASave;
}

void QEMU_CONTROL::check_io_error() {
  // QEMU stops the guest at a write that found no room (its default
  // werror=enospc); other errors it reports to the guest.
  std::string reply;
  if (!host_fault_.empty() || qmp("{\"execute\": \"query-block\"}", reply, kCommandSeconds) != 0)
    return;
  if (reply.find("\"io-status\": \"nospace\"") == std::string::npos) return;
  fault_if_no_room(ENOSPC);
  note("QEMU stopped the VM: a write to its disk found no room (io-error, nospace)");
}

bool QEMU_CONTROL::vm_stopped() const {
  if (qemu_pid_ != 0 && qemu_reaped_) return true;
  return state_name == "poweroff" || state_name == "aborted" || state_name == "gurumeditation";
}

int QEMU_CONTROL::pause_vm() {
  restore_vm_priority();
  std::string reply;
  int result = qmp("{\"execute\": \"stop\"}", reply);
  if (result == 0) paused = true;
  return result;
}

int QEMU_CONTROL::resume_vm() {
  lower_vm_priority();
  std::string reply;
  int result = qmp("{\"execute\": \"cont\"}", reply);
  if (result == 0) paused = false;
  return result;
}

void QEMU_CONTROL::end_qemu() {
  stop_duty_cycle();
  std::string reply;
  if (!qmp_ && qemu_running()) {
    // The connection went with a wait cut short: QEMU is asked on a new
    // one, if it serves one in time (not while it still saves).
    auto client = std::make_unique<QMP_CLIENT>();
    if (client->open(folder(), kQmpCommandSocket, kReconnectSeconds) == 0) qmp_ = std::move(client);
  }
  if (qmp_) {
    std::string status;
    if (qmp("{\"execute\": \"query-status\"}", reply, 5) == 0 &&
        json_string_value(reply, "status", status) && status == "running") {
      // The guest may power itself off in order (ACPI), if it listens.
      qmp("{\"execute\": \"system_powerdown\"}", reply, 5);
      double until = monotonic_seconds() + kPowerdownSeconds;
      while (qemu_running() && monotonic_seconds() < until) sleep_seconds(0.05);
    }
  }
  if (qemu_running() && qmp_) {
    qmp("{\"execute\": \"quit\"}", reply, 5);
    double until = monotonic_seconds() + kQuitSeconds;
    while (qemu_running() && monotonic_seconds() < until) sleep_seconds(0.05);
  }
  if (qemu_running()) {
    // Still the wrapper's unreaped child: the id cannot name another process.
    vm_log("WARNING: QEMU did not end when asked; ending its process (PID %d).\n", qemu_pid_);
    kill(qemu_pid_, SIGKILL);
    reap(true);
  }
}

int QEMU_CONTROL::power_off() {
  vm_log("Powering off VM.\n");
  // What QEMU is doing now decides, never a flag from an earlier poll.
  if (qemu_running()) end_qemu();
  if (qemu_running()) {
    vm_log("VM did not power off when requested.\n");
    return ERR_EXEC_FAILED;
  }
  bool was_started = qemu_pid_ != 0;
  online = false;
  paused = false;
  release_vm_process();
  delete_file(file(kQemuPid).c_str());
  if (!cgroup_.empty() && remove_cgroup(cgroup_) == 0) cgroup_.clear();
  if (was_started) vm_log("Successfully powered off VM.\n");
  return 0;
}

int QEMU_CONTROL::tear_down(bool delete_media) {
  int result = power_off();
  int removed = remove_vm(delete_media);
  return result != 0 ? result : removed;
}

// ---- Snapshots --------------------------------------------------------------

int QEMU_CONTROL::ask_agent(const char* command, std::string& answer) {
  AWAKE awake(*this);
  return ask_guest_agent(folder(), kAgentSocket, command, answer, kAgentSeconds, stop_requested);
}

int QEMU_CONTROL::release_share(bool& skip) {
  skip = false;
  if (!enable_shared_directory) return 0;
  // A live agent answers at once; one still starting (or none) is asked
  // again at the next checkpoint.
  std::string answer;
  int pinged =
      ask_guest_agent(folder(), kAgentSocket, "ping", answer, kPingSeconds, stop_requested);
  if (pinged == -2) return ERR_VBM_STOPPED;
  if (pinged != 0) {
    skip = true;
    if (!agent_noted_) {
      agent_noted_ = true;
      // A guest that has not booted answers nothing either: its console
      // tells the two apart, when it says nothing at all.
      struct stat console;
      bool silent = stat(file(kConsoleFile).c_str(), &console) == 0 && console.st_size == 0;
      vm_log(
          "NOTE: No guest agent answers on the guest's second serial port; QEMU cannot save a "
          "guest that holds the shared folder, so checkpoints are skipped while none answers "
          "(see docs/guest.md).%s\n",
          silent ? " The guest's console is empty too: a guest that did not boot answers "
                   "nothing either."
                 : "");
    }
    return 0;
  }
  int released = ask_agent("release", answer);
  if (released == -2) {
    // A release on its way is undone once the guest runs again.
    skip = true;
    return ERR_VBM_STOPPED;
  }
  if (released != 0 || answer != "released") {
    skip = true;
    vm_log(
        "WARNING: The guest could not let go of the shared folder (%s); this checkpoint is "
        "skipped.\n",
        answer.empty() ? "no answer" : answer.c_str());
    // A release still on its way is undone: the agent answers in order.
    take_share_back();
  }
  return 0;
}

void QEMU_CONTROL::take_share_back() {
  // A mount still on its way when the wait ends is done by the agent all
  // the same: only a refusal is worth a line.
  std::string answer;
  if (ask_agent("mount", answer) == 0 && answer != "mounted") {
    vm_log("WARNING: The guest did not mount the shared folder again (%s).\n", answer.c_str());
  }
}

void QEMU_CONTROL::prune_snapshots(const std::string& keep) {
  std::string reply, text;
  if (qmp("{\"execute\": \"human-monitor-command\", \"arguments\": {\"command-line\": \"info "
          "snapshots\"}}",
          reply) != 0 ||
      !json_string_value(reply, "return", text)) {
    return;
  }
  for (const std::string& tag : snapshot_tags(text)) {
    if (tag == keep) continue;
    if (!qmp_) return;
    vm_log("Deleting stale snapshot.\n");
    std::string error;
    int deleted = qmp_->hmp("delvm " + tag, error, kSnapshotSeconds, stop_requested);
    if (deleted != 0 && deleted != -3) {
      vm_log("WARNING: QEMU could not delete the snapshot %s: %s\n", tag.c_str(), error.c_str());
    }
    if (qmp_->fd() < 0) {
      // Cut short for a client request, or not answered in time: the
      // connection went with it, and what is left goes at the next
      // checkpoint's pruning; the new snapshot is current.
      qmp_.reset();
      return;
    }
  }
}

int QEMU_CONTROL::take_snapshot(double elapsed_seconds) {
  vm_log("Creating new snapshot for VM.\n");
  AWAKE awake(*this);
  bool skip = false;
  int released = release_share(skip);
  // A client request came meanwhile: the driver acts on it; the VM runs.
  if (released != 0) return released;
  snapshot_skipped = skip;
  if (skip) return 0;
  if (pause_vm() == ERR_VBM_STOPPED) return ERR_VBM_STOPPED;
  std::string reply, error;
  std::string image = slot_directory() + "/" + floppy_image_file;
  if (enable_floppyio) qmp(floppy_medium(image, true), reply);
  std::string tag = snapshot_tag(elapsed_seconds, current_tag_);
  int result = ERR_NOT_FOUND;
  if (qmp_) {
    int saved = qmp_->hmp("savevm " + tag, error, kSnapshotSeconds, stop_requested);
    result = saved == 0 ? 0 : saved == -3 ? ERR_VBM_STOPPED : ERR_WRITE_FAILED;
    // Not answered in time: the connection went with it.
    if (qmp_->fd() < 0 && result == ERR_WRITE_FAILED) qmp_.reset();
  }
  trace("savevm " + tag, error);
  if (result != 0 && result != ERR_VBM_STOPPED && !qmp_) {
    // The connection went: QEMU may be ending (killed while it saved).
    double until = monotonic_seconds() + 5;
    while (qemu_running() && monotonic_seconds() < until) sleep_seconds(0.01);
  }
  if (result == ERR_VBM_STOPPED) {
    // QEMU may still be saving: a new connection is served once it is done.
    // The record still names the previous snapshot, which a restart loads.
    qmp_.reset();
    vm_log(
        "NOTE: The snapshot %s was cut short for a client request; the previous one stays "
        "current.\n",
        tag.c_str());
    return result;
  }
  // QEMU refused before writing anything (a guest that said it let go of
  // its share but did not): the VM goes on, as when the guest refuses.
  bool refused = result == ERR_WRITE_FAILED && save_refused_by_blocker(error);
  if (result == 0) {
    // The switch of the current snapshot is one rename: a restart finds
    // either the previous snapshot or this one, both whole.
    result = write_file_durably(file(kCurrentSnapshot).c_str(), tag + "\n");
    if (result != 0) {
      int why = errno;
      vm_log("ERROR: The snapshot record could not be written (%d: %s).\n", result, strerror(why));
      fault_if_no_room(why);
    }
  } else if (!qemu_running()) {
    // QEMU ended during the save (killed): the VM stopped, as at any other
    // moment, and the driver's next look finds it so. The record still
    // names the previous snapshot.
    vm_log("ERROR: QEMU ended while saving the snapshot %s; the previous one stays current.\n",
           tag.c_str());
    snapshot_skipped = true;
    return 0;
  } else if (refused) {
    vm_log("WARNING: QEMU refused to save the VM (%s); this checkpoint is skipped.\n",
           error.c_str());
  } else {
    vm_log("ERROR: QEMU could not save the snapshot %s: %s\n", tag.c_str(), error.c_str());
    // QEMU says "Input/output error" for a VM state that found no room.
    if (error.find("No space left on device") != std::string::npos || slot_nearly_full()) {
      fault_if_no_room(ENOSPC);
    }
    if (qmp_) qmp_->hmp("delvm " + tag, error, kSnapshotSeconds);
  }
  if (result == 0) {
    current_tag_ = tag;
    prune_snapshots(tag);
  }
  if (enable_floppyio) qmp(floppy_medium(image, false), reply);
  // Otherwise the VM stays paused; the driver ends the job for a retry.
  if (result != 0 && !refused) return result;
  resume_vm();
  if (enable_shared_directory) take_share_back();
  poll_state(false);
  if (refused) {
    snapshot_skipped = true;
    return 0;
  }
  vm_log("Checkpoint completed.\n");
  return 0;
}

bool QEMU_CONTROL::power_off_from_outside(const std::string& slot, double deadline_seconds) {
  // The wrapper holds the command socket while it lives; the other is free.
  for (const char* socket_name : {kQmpEventSocket, kQmpCommandSocket}) {
    QMP_CLIENT client;
    std::string reply;
    if (client.open(qemu_folder(slot), socket_name, deadline_seconds / 2) != 0) continue;
    return client.execute("{\"execute\": \"quit\"}", reply, deadline_seconds / 2) == 0;
  }
  return false;
}
