#include "vmcontrol/vbox/vbm_child.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/clock.h"

namespace {

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_shell(const char* line, int output_fd) {
  setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd >= 0) dup2(null_fd, 0);
  dup2(output_fd, 1);
  dup2(output_fd, 2);
  // Ours are close-on-exec already; this also covers descriptors that a
  // library opened without the flag, which would outlive us in the VM.
  if (close_range(3, ~0u, 0) != 0) {
    for (int fd = 3; fd < 1024; ++fd) close(fd);
  }
  execl("/bin/sh", "sh", "-c", line, static_cast<char*>(nullptr));
  _exit(127);
}

// Reads what is there; false at end of file or on a hard error.
bool drain(int fd, std::string& output) {
  char chunk[4096];
  for (;;) {
    ssize_t count = read(fd, chunk, sizeof chunk);
    if (count > 0) {
      output.append(chunk, static_cast<size_t>(count));
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    return count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

bool reaped(pid_t pid, int& status) {
  for (;;) {
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return true;
    if (got < 0 && errno == EINTR) continue;
    return got < 0;  // ECHILD: nothing left to wait for
  }
}

// True while a process of group `group` is still running (not a zombie:
// an ended member whose parent was the shell waits for init to reap it).
bool group_has_running_member(pid_t group) {
  if (kill(-group, 0) != 0 && errno == ESRCH) return false;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return true;
  bool running = false;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    char path[300], line[512];
    snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t length = read(fd, line, sizeof line - 1);
    close(fd);
    if (length <= 0) continue;
    line[length] = '\0';
    const char* close_paren = strrchr(line, ')');
    char state = 0;
    int parent = 0, process_group = 0;
    if (close_paren == nullptr ||
        sscanf(close_paren + 1, " %c %d %d", &state, &parent, &process_group) != 3) {
      continue;
    }
    if (process_group == group && state != 'Z') {
      running = true;
      break;
    }
  }
  closedir(proc);
  return running;
}

// TERM to the group, then KILL to whatever of it has not gone within the
// grace time; always reaps the shell. The shell itself dies of the TERM at
// once, so the grace is for the rest of the group (VBoxManage under it),
// which may need a moment to end cleanly.
void end_group(pid_t pid, double grace_seconds, int& status) {
  kill(-pid, SIGCONT);
  kill(-pid, SIGTERM);
  double until = monotonic_seconds() + grace_seconds;
  bool shell_reaped = false;
  while (monotonic_seconds() < until) {
    if (!shell_reaped) shell_reaped = reaped(pid, status);
    if (shell_reaped && !group_has_running_member(pid)) return;
    struct timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  kill(-pid, SIGKILL);
  while (!shell_reaped && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void run_vbm_child(const std::string& command_line, double deadline_seconds, double grace_seconds,
                   bool (*stop_requested)(), VBM_CHILD_RUN& run) {
  run = VBM_CHILD_RUN();
  double start = monotonic_seconds();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    run.start_errno = errno;
    return;
  }
  pid_t pid = fork();
  if (pid < 0) {
    run.start_errno = errno;
    close(fds[0]);
    close(fds[1]);
    return;
  }
  if (pid == 0) exec_shell(command_line.c_str(), fds[1]);
  setpgid(pid, pid);  // also here, so that the group exists before any kill
  close(fds[1]);
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  bool open = true;
  bool exited = false;
  run.end = VBM_CHILD_EXITED;
  while (open || !exited) {
    if (!exited) exited = reaped(pid, run.wait_status);
    if (stop_requested != nullptr && stop_requested()) {
      run.end = VBM_CHILD_STOPPED;
      break;
    }
    double left = start + deadline_seconds - monotonic_seconds();
    if (left <= 0) {
      run.end = VBM_CHILD_TIMED_OUT;
      break;
    }
    int wait_ms = left < 0.1 ? static_cast<int>(left * 1000) + 1 : 100;
    if (!open) {
      struct timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
      continue;
    }
    struct pollfd watch = {fds[0], POLLIN, 0};
    int ready = poll(&watch, 1, wait_ms);
    if (ready > 0) open = drain(fds[0], run.output);
  }
  if (run.end != VBM_CHILD_EXITED) {
    if (open) drain(fds[0], run.output);
    if (!exited)
      end_group(pid, grace_seconds, run.wait_status);
    else
      kill(-pid, SIGKILL);
  }
  close(fds[0]);
  run.seconds = monotonic_seconds() - start;
}
