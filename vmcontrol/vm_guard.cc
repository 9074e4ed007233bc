#include "vmcontrol/vm_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "lib/clock.h"
#include "lib/diagnostics.h"
#include "lib/proc_info.h"
#include "vmcontrol/hypervisor.h"
#include "vmcontrol/vm_control.h"

namespace {

std::atomic<int32_t> guarded_pid{0};
static_assert(std::atomic<int32_t>::is_always_lock_free, "read inside a signal handler");
std::terminate_handler previous_terminate = nullptr;
std::string guard_executable;
int guard_socket = -1;  // the wrapper's end; the guard holds the other
pid_t guard_pid = 0;

// The byte that tells the guard the wrapper ended in order, and the one
// the guard answers with once it runs.
constexpr char kOrderlyEnd = 'E';
constexpr char kGuardReady = 'R';
// The guard's end of the socket, in the guard.
constexpr int kGuardFd = 3;
// The guard's VBoxManage call and its waits for the VM process stay well
// within the time a restart waits for the guard.
constexpr double kGuardPowerOffDeadline = 60;
constexpr double kGuardProcessWait = 10;

void pause_briefly(long milliseconds) {
  struct timespec pause = {0, milliseconds * 1000 * 1000};
  nanosleep(&pause, nullptr);
}

bool wait_for_end(pid_t pid, double seconds) {
  double until = monotonic_seconds() + seconds;
  while (!process_ended(pid)) {
    if (monotonic_seconds() > until) return false;
    pause_briefly(100);
  }
  return true;
}

void end_guard_process() {
  if (guard_socket < 0) return;
  send(guard_socket, &kOrderlyEnd, 1, MSG_NOSIGNAL);
  close(guard_socket);
  guard_socket = -1;
  // It ends at once; a guard that does not is left to end by itself.
  double until = monotonic_seconds() + 2;
  while (waitpid(guard_pid, nullptr, WNOHANG) == 0 && monotonic_seconds() < until) {
    pause_briefly(10);
  }
  guard_pid = 0;
}

void stop_at_exit() {
  int32_t pid = guarded_pid;
  if (pid > 0 && process_alive(pid)) {
    vm_log("WARNING: The VM process (PID %d) is still running as the wrapper ends; ending it.\n",
           pid);
    stop_guarded_vm_process();
  }
  end_guard_process();
}

[[noreturn]] void stop_on_terminate() {
  stop_guarded_vm_process();
  if (previous_terminate != nullptr) previous_terminate();
  abort();
}

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_guard(const char* executable, int fd, char* const argv[]) {
  setsid();  // out of the wrapper's session and process group
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (fd == kGuardFd) {
    fcntl(fd, F_SETFD, 0);
  } else if (dup2(fd, kGuardFd) != kGuardFd) {
    _exit(127);
  }
  if (close_range(kGuardFd + 1, ~0u, 0) != 0) {
    for (int other = kGuardFd + 1; other < 1024; ++other) close(other);
  }
  execv(executable, argv);
  _exit(127);
}

// Waits for the guard's first byte: true once it runs.
bool guard_answered(int fd) {
  double until = monotonic_seconds() + 10;
  for (;;) {
    double left = until - monotonic_seconds();
    if (left <= 0) return false;
    struct pollfd watch = {fd, POLLIN, 0};
    int ready = poll(&watch, 1, static_cast<int>(left * 1000) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char byte = 0;
    ssize_t count = recv(fd, &byte, 1, 0);
    if (count < 0 && errno == EINTR) continue;
    return count == 1 && byte == kGuardReady;
  }
}

void start_guard_process(int32_t vm_pid, const char* vm_name, const char* hypervisor) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    vm_log("WARNING: The VM's guard could not be started (errno %d).\n", errno);
    return;
  }
  // Everything the child needs is made before the fork.
  std::string slot = slot_directory();
  std::string pid_text = std::to_string(vm_pid);
  std::string name = "quarvel", argument = kGuardArgument;
  std::string vm = vm_name, kind = hypervisor;
  char* argv[] = {name.data(),     argument.data(), slot.data(), vm.data(),
                  pid_text.data(), kind.data(),     nullptr};
  pid_t child = fork();
  if (child == 0) exec_guard(guard_executable.c_str(), fds[1], argv);
  close(fds[1]);
  if (child < 0 || !guard_answered(fds[0])) {
    vm_log(
        "WARNING: The VM's guard could not be started; should the wrapper be killed, the VM "
        "runs on until the job is restarted.\n");
    close(fds[0]);
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    return;
  }
  guard_socket = fds[0];
  guard_pid = child;
  vm_log("The VM's guard (PID %d) powers it off should the wrapper be killed.\n", child);
}

// In the guard: true when the wrapper said it ended in order or the VM
// process is gone; false when the wrapper died without saying so.
bool wrapper_ended_in_order(pid_t vm_pid) {
  for (;;) {
    struct pollfd watch = {kGuardFd, POLLIN, 0};
    int ready = poll(&watch, 1, 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (process_ended(vm_pid)) return true;
      continue;
    }
    char byte = 0;
    ssize_t count = ready > 0 ? recv(kGuardFd, &byte, 1, 0) : -1;
    if (count < 0 && errno == EINTR) continue;
    if (count == 1 && byte == kOrderlyEnd) return true;
    if (count == 1) continue;
    return false;  // end of file, or the socket failed with the wrapper
  }
}

void guard_power_off(const char* hypervisor, const char* vm_name, pid_t vm_pid, pid_t wrapper) {
  if (process_ended(vm_pid)) return;
  vm_log("NOTE: The wrapper (PID %d) ended without powering the VM off; its guard powers it off.\n",
         static_cast<int>(wrapper));
  power_off_from_outside(hypervisor, vm_name, kGuardPowerOffDeadline);
  if (!wait_for_end(vm_pid, kGuardProcessWait)) {
    vm_log("WARNING: %s did not power the VM off; ending its process (PID %d).\n", hypervisor,
           static_cast<int>(vm_pid));
    kill(vm_pid, SIGCONT);
    kill(vm_pid, SIGKILL);
    wait_for_end(vm_pid, kGuardProcessWait);
  }
  vm_log("NOTE: The guard powered the VM off; it stays for the job's restart.\n");
}

// The command line of process `name` as /proc holds it: the arguments,
// each ended by a NUL (read whole: the text readers stop at the first).
std::string command_line_of(const char* name) {
  std::string text;
  int fd = open((std::string("/proc/") + name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  for (;;) {
    ssize_t count = read(fd, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0 || text.size() > 65536) break;
    text.append(chunk, static_cast<size_t>(count));
  }
  close(fd);
  return text;
}

// The guard process of `slot` whose id is in `name`, if it is one.
bool is_guard_of(const char* name, const std::string& slot) {
  std::string command = command_line_of(name);
  std::string wanted = std::string(kGuardArgument) + '\0' + slot + '\0';
  size_t first_end = command.find('\0');
  return first_end != std::string::npos &&
         command.compare(first_end + 1, wanted.size(), wanted) == 0;
}

std::vector<pid_t> guards_of(const std::string& slot) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    pid_t pid = atoi(entry->d_name);
    if (pid != getpid() && is_guard_of(entry->d_name, slot)) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

}  // namespace

void guard_vm_process(int32_t pid, const char* vm_name, const char* hypervisor) {
  guarded_pid = pid;
  diag_set_companion_pid(pid);
  if (vm_name != nullptr && hypervisor != nullptr && !guard_executable.empty() &&
      guard_socket < 0) {
    start_guard_process(pid, vm_name, hypervisor);
  }
}

void release_vm_process() {
  guarded_pid = 0;
  diag_set_companion_pid(0);
  end_guard_process();
}

int32_t guarded_vm_process() {
  return guarded_pid;
}

int32_t guard_process_id() {
  return guard_socket >= 0 ? guard_pid : 0;
}

void install_vm_guard(const char* executable) {
  if (executable != nullptr) guard_executable = executable;
  static bool installed = false;
  if (installed) return;
  installed = true;
  atexit(stop_at_exit);
  previous_terminate = std::set_terminate(stop_on_terminate);
}

void stop_guarded_vm_process() {
  int32_t pid = guarded_pid;
  if (pid > 0) kill(pid, SIGKILL);
}

int run_guard_process(int argc, char** argv) {
  if (argc != 6 || strcmp(argv[1], kGuardArgument) != 0) return 2;
  pid_t vm_pid = atoi(argv[4]);
  if (vm_pid <= 0) return 2;
  pid_t wrapper = getppid();
  signal(SIGPIPE, SIG_IGN);
  // Not even the slot directory is held: the client may remove it.
  if (chdir("/") != 0) return 2;
  // A wrapper already gone shows as the end of file below.
  send(kGuardFd, &kGuardReady, 1, MSG_NOSIGNAL);
  if (!wrapper_ended_in_order(vm_pid)) guard_power_off(argv[5], argv[3], vm_pid, wrapper);
  return 0;
}

int wait_for_earlier_guards(const std::string& slot, double seconds) {
  std::vector<pid_t> guards = guards_of(slot);
  double until = monotonic_seconds() + seconds;
  for (pid_t guard : guards) {
    vm_log(
        "NOTE: The guard of an earlier run (PID %d) is still powering the VM off; waiting for "
        "it.\n",
        static_cast<int>(guard));
    std::string name = std::to_string(guard);
    while (!process_ended(guard) && is_guard_of(name.c_str(), slot)) {
      if (monotonic_seconds() > until) {
        vm_log("WARNING: The guard of an earlier run (PID %d) did not end in time; ending it.\n",
               static_cast<int>(guard));
        kill(guard, SIGKILL);
        break;
      }
      pause_briefly(100);
    }
  }
  return static_cast<int>(guards.size());
}
