// The QEMU controller's choices about the host: the acceleration, the CPU
// cap, the bandwidth cap and QEMU's priority.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "lib/errors.h"
#include "vmcontrol/qemu/qemu_acceleration.h"
#include "vmcontrol/qemu/qemu_control.h"
#include "vmcontrol/qemu/qemu_files.h"
#include "vmcontrol/qemu/qemu_resources.h"

bool QEMU_CONTROL::choose_acceleration(std::string& message) {
  // A KVM that stopped a guest of this slot before, on this boot of the
  // host and with this QEMU, is not tried again.
  std::string found = remembered_kvm_failure(file(kKvmFailureRecord), hypervisor_version);
  if (found.empty()) found = probe_kvm();
  return apply_acceleration(::choose_acceleration(found, allow_emulation), message);
}

bool QEMU_CONTROL::apply_acceleration(const QEMU_ACCELERATION& choice, std::string& message) {
  if (!choice.can_run) {
    message = choice.reason;
    vm_log("NOTE: %s\n", message.c_str());
    return false;
  }
  accel = choice.use_kvm ? "kvm" : "tcg";
  vm_log("%s\n", choice.log_line.c_str());
  if (!choice.note.empty()) vm_log("%s\n", choice.note.c_str());
  return true;
}

int QEMU_CONTROL::set_cpu_cap(int percentage) {
  vm_log("Setting CPU throttle for VM. (%d%%)\n", percentage);
  if (cgroup_.empty() && duty_pid_ <= 0 && percentage < 100 && cgroup_why_.empty()) {
    // Once: a cgroup v2 folder of QEMU's own, if the wrapper may make one.
    if (prepare_cpu_cgroup(CGROUP_PATHS(), "quarvel_" + vm_base_name, cgroup_, cgroup_why_) != 0 ||
        (qemu_running() && move_to_cgroup(cgroup_, qemu_pid_) != 0)) {
      cgroup_.clear();
      if (cgroup_why_.empty()) cgroup_why_ = "QEMU could not be moved into its cgroup";
    }
  }
  if (!cgroup_.empty()) return set_cgroup_cpu_cap(cgroup_, percentage, atoi(cpu_count.c_str()));
  if (percentage < 100 && duty_pid_ <= 0 && !cpu_cap_noted_) {
    cpu_cap_noted_ = true;
    vm_log(
        "NOTE: QEMU has no cgroup of its own here (%s): its CPU cap is kept by stopping and "
        "continuing it in 100 ms periods.\n",
        cgroup_why_.c_str());
  }
  int result = apply_duty_cycle(percentage);
  if (result != 0) {
    vm_log("NOTE: The CPU cap of %d%% is not applied to QEMU (%d).\n", percentage, result);
  }
  return result;
}

int QEMU_CONTROL::set_bandwidth_cap(int kilobytes_per_second) {
  if (kilobytes_per_second != 0) {
    vm_log("Setting network throttle for VM. (%dKB)\n", kilobytes_per_second);
  } else {
    vm_log("Setting network throttle for VM. (1024GB)\n");
  }
  bandwidth_kilobytes_ = kilobytes_per_second;
  // Applied in QEMU's network namespace, now or when QEMU starts.
  if (!qemu_running()) return 0;
  return apply_bandwidth_cap();
}

int QEMU_CONTROL::set_vm_nice(int nice_value, int& now) {
  // Only while QEMU is the unreaped child: its id, and its group's, cannot
  // have been taken by another process.
  if (!qemu_running()) return ERR_NOT_FOUND;
  return set_qemu_priority(vm_process_id, nice_value, now);
}

// ---- The CPU cap by duty cycle ----------------------------------------------
//
// Without a cgroup of its own, QEMU is capped by a helper process that
// stops and continues it in 100 ms periods (running `cap` ms of each). The
// helper is a fork of the wrapper that only makes system calls (the
// wrapper has threads): it signals QEMU through a pidfd, so that no other
// process can be hit, reads a new cap from a pipe, ends (leaving QEMU
// running) when the pipe closes or QEMU ends, and dies with the wrapper.
// While the wrapper talks to QEMU or its guest it holds the lock file,
// and the helper keeps QEMU running meanwhile.

namespace {

double monotonic_now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// After fork: every descriptor from 3 on but the three in `keep`.
void close_all_but(int (&keep)[3]) {
  for (int i = 0; i < 3; ++i) {
    for (int j = i + 1; j < 3; ++j) {
      if (keep[j] < keep[i]) std::swap(keep[i], keep[j]);
    }
  }
  unsigned from = 3;
  for (int fd : keep) {
    unsigned kept = static_cast<unsigned>(fd);
    if (fd < 0 || kept < from) continue;
    if (kept > from && syscall(SYS_close_range, from, kept - 1, 0U) != 0) {
      for (unsigned other = from; other < kept; ++other) close(static_cast<int>(other));
    }
    from = kept + 1;
  }
  if (syscall(SYS_close_range, from, ~0U, 0U) != 0) {
    for (unsigned other = from; other < 65536; ++other) close(static_cast<int>(other));
  }
}

[[noreturn]] void run_duty_cycle(int cap_fd, int qemu_fd, int lock_fd, pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(0);
  // Nothing else of the wrapper's: a QMP connection held here would keep
  // QEMU from serving the wrapper's next one.
  int keep[3] = {cap_fd, qemu_fd, lock_fd};
  close_all_but(keep);
  int cap = 100;
  bool held = false;
  double next_edge = 0;
  auto send = [&](int signal_number) {
    syscall(SYS_pidfd_send_signal, qemu_fd, signal_number, nullptr, 0);
  };
  for (;;) {
    double now = monotonic_now();
    double wait = cap < 100 ? next_edge - now : 1;
    if (wait < 0) wait = 0;
    pollfd watch[2] = {{cap_fd, POLLIN, 0}, {qemu_fd, POLLIN, 0}};
    int ready = poll(watch, 2, static_cast<int>(wait * 1000));
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && (watch[1].revents & POLLIN) != 0) break;  // QEMU ended
    if (ready > 0 && (watch[0].revents & (POLLIN | POLLHUP)) != 0) {
      unsigned char value = 0;
      ssize_t got = read(cap_fd, &value, 1);
      if (got <= 0) break;  // the wrapper is done with the cap
      cap = value >= 1 && value <= 100 ? value : 100;
    }
    now = monotonic_now();
    bool busy = flock(lock_fd, LOCK_SH | LOCK_NB) != 0;
    if (!busy) flock(lock_fd, LOCK_UN);
    if (cap >= 100 || busy) {
      if (held) send(SIGCONT);
      held = false;
      next_edge = now + 0.1;
      continue;
    }
    if (now < next_edge) continue;
    held = !held;
    send(held ? SIGSTOP : SIGCONT);
    next_edge = now + (held ? 100 - cap : cap) / 1000.0;
  }
  send(SIGCONT);
  _exit(0);
}

}  // namespace

bool QEMU_CONTROL::start_duty_cycle() {
  if (duty_pid_ > 0) return true;
  if (!qemu_running()) return false;
  int qemu_fd = static_cast<int>(syscall(SYS_pidfd_open, qemu_pid_, 0));
  int lock_fd = open(file(kCapLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  int cap_pipe[2] = {-1, -1};
  if (qemu_fd < 0 || lock_fd < 0 || pipe2(cap_pipe, O_CLOEXEC) != 0) {
    if (qemu_fd >= 0) close(qemu_fd);
    if (lock_fd >= 0) close(lock_fd);
    return false;
  }
  pid_t parent = getpid();
  pid_t child = fork();
  if (child == 0) {
    close(cap_pipe[1]);
    run_duty_cycle(cap_pipe[0], qemu_fd, lock_fd, parent);
  }
  close(cap_pipe[0]);
  close(qemu_fd);
  if (child < 0) {
    close(cap_pipe[1]);
    close(lock_fd);
    return false;
  }
  duty_pid_ = child;
  duty_pipe_ = cap_pipe[1];
  lock_fd_ = lock_fd;
  return true;
}

void QEMU_CONTROL::stop_duty_cycle() {
  if (duty_pid_ <= 0) return;
  close(duty_pipe_);  // the helper continues QEMU and ends
  duty_pipe_ = -1;
  while (waitpid(duty_pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  duty_pid_ = 0;
  close(lock_fd_);
  lock_fd_ = -1;
}

void QEMU_CONTROL::hold_awake(bool hold) {
  if (hold && awake_depth_++ == 0 && lock_fd_ >= 0) {
    flock(lock_fd_, LOCK_EX);
    // The helper may have it stopped this very moment (still the
    // wrapper's unreaped child: the id is QEMU's).
    if (qemu_pid_ != 0 && !qemu_reaped_) kill(qemu_pid_, SIGCONT);
  } else if (!hold && awake_depth_ > 0 && --awake_depth_ == 0 && lock_fd_ >= 0) {
    flock(lock_fd_, LOCK_UN);
  }
}

int QEMU_CONTROL::apply_duty_cycle(int percentage) {
  if (percentage >= 100 && duty_pid_ <= 0) return 0;
  if (!start_duty_cycle()) return ERR_FORK_FAILED;
  unsigned char value = static_cast<unsigned char>(percentage < 1     ? 1
                                                   : percentage > 100 ? 100
                                                                      : percentage);
  return write(duty_pipe_, &value, 1) == 1 ? 0 : ERR_WRITE_FAILED;
}
