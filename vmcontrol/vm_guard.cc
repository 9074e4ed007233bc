#include "vmcontrol/vm_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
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

// The VM process, held by its identity once its id is known; the
// fatal-signal handler reads it through diag_set_companion.
PROCESS_HANDLE vm_process;
// From the start command until the VM is known to be off.
bool vm_may_run = false;
std::terminate_handler previous_terminate = nullptr;
std::string guard_executable;
int guard_socket = -1;  // the wrapper's end; the guard holds the other
pid_t guard_pid = 0;

// The message that tells the guard the wrapper ended in order, the one
// the guard answers with once it runs, and the one that hands it the VM's
// process ("P<pid> <start time>", with the pidfd attached when there is
// one). A sequenced-packet socket keeps each message whole.
constexpr char kOrderlyEnd = 'E';
constexpr char kGuardReady = 'R';
constexpr char kVmProcess = 'P';
// The guard's end of the socket, in the guard.
constexpr int kGuardFd = 3;
// The guard's hypervisor calls and its waits for the VM process stay well
// within the time a restart waits for the guard.
constexpr double kGuardPowerOffDeadline = 60;
constexpr double kGuardProcessWait = 10;
constexpr int kGuardNameAttempts = 3;

void pause_briefly(long milliseconds) {
  struct timespec pause = {0, milliseconds * 1000 * 1000};
  nanosleep(&pause, nullptr);
}

bool wait_for_end(const PROCESS_HANDLE& process, double seconds) {
  double until = monotonic_seconds() + seconds;
  while (!process.ended()) {
    if (monotonic_seconds() > until) return false;
    pause_briefly(100);
  }
  return true;
}

// With `orderly` the guard is told to stand down; without, it sees the
// wrapper go and powers the VM off by its name.
void end_guard_process(bool orderly) {
  if (guard_socket < 0) return;
  if (orderly) send(guard_socket, &kOrderlyEnd, 1, MSG_NOSIGNAL);
  close(guard_socket);
  guard_socket = -1;
  // Told to stand down it ends at once; one that does not, or one at work
  // on the VM, is left to end by itself.
  double until = monotonic_seconds() + (orderly ? 2 : 0);
  while (waitpid(guard_pid, nullptr, WNOHANG) == 0 && monotonic_seconds() < until) {
    pause_briefly(10);
  }
  guard_pid = 0;
}

void stop_at_exit() {
  if (vm_process.held() && !vm_process.ended()) {
    vm_log("WARNING: The VM process (PID %d) is still running as the wrapper ends; ending it.\n",
           static_cast<int>(vm_process.pid()));
    stop_guarded_vm_process();
    if (wait_for_end(vm_process, 10)) vm_may_run = false;
  } else if (vm_process.held()) {
    vm_may_run = false;
  }
  if (vm_may_run && guard_socket >= 0) {
    vm_log("WARNING: The VM may still be running as the wrapper ends; its guard powers it off.\n");
  }
  end_guard_process(!vm_may_run);
}

// Hands the VM's process to the guard: its pidfd, or its id and start time.
void send_vm_process(int fd, const PROCESS_HANDLE& process) {
  char text[64];
  int length = snprintf(text, sizeof text, "%c%d %llu", kVmProcess, static_cast<int>(process.pid()),
                        process.start_time());
  struct iovec part = {text, static_cast<size_t>(length)};
  struct msghdr message = {};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (process.pidfd() >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    int pidfd = process.pidfd();
    memcpy(CMSG_DATA(header), &pidfd, sizeof pidfd);
  }
  while (sendmsg(fd, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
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
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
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

// In the guard: a message from the wrapper; the VM's process when it is
// one. Returns the message's first byte, 0 at the end of file, -1 on error.
int receive_message(PROCESS_HANDLE& vm) {
  char text[64] = {};
  struct iovec part = {text, sizeof text - 1};
  struct msghdr message = {};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t count = recvmsg(kGuardFd, &message, MSG_CMSG_CLOEXEC);
  if (count < 0) return errno == EINTR ? 'I' : -1;
  int pidfd = -1;
  for (struct cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
      memcpy(&pidfd, CMSG_DATA(header), sizeof pidfd);
    }
  }
  if (count == 0) return 0;
  if (text[0] == kVmProcess) {
    int pid = 0;
    unsigned long long start = 0;
    if (sscanf(text + 1, "%d %llu", &pid, &start) == 2) {
      vm.adopt(pidfd, pid, start);
      pidfd = -1;
    }
  }
  if (pidfd >= 0) close(pidfd);
  return static_cast<unsigned char>(text[0]);
}

// In the guard: true when the wrapper said it ended in order or the VM
// process is gone; false when the wrapper died without saying so.
bool wrapper_ended_in_order(PROCESS_HANDLE& vm) {
  for (;;) {
    struct pollfd watch = {kGuardFd, POLLIN, 0};
    int ready = poll(&watch, 1, 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (vm.held() && vm.ended()) return true;
      continue;
    }
    int first = ready > 0 ? receive_message(vm) : -1;
    if (first == kOrderlyEnd) return true;
    if (first > 0) continue;
    return false;  // end of file, or the socket failed with the wrapper
  }
}

// Without the VM's process id: powered off by name more than once, as a
// start command the wrapper left behind may still bring the VM up (a
// power-off of a VM that is off changes nothing).
void power_off_unknown_process(const char* hypervisor, const char* slot, const char* vm_name) {
  for (int attempt = 0; attempt < kGuardNameAttempts; ++attempt) {
    if (attempt > 0) pause_briefly(2000L * attempt);
    power_off_from_outside(hypervisor, slot, vm_name, kGuardPowerOffDeadline);
  }
}

void guard_power_off(const char* hypervisor, const char* slot, const char* vm_name, PROCESS_HANDLE& vm,
                     pid_t wrapper) {
  if (vm.held() && vm.ended()) return;
  vm_log("NOTE: The wrapper (PID %d) ended without powering the VM off; its guard powers it off.\n",
         static_cast<int>(wrapper));
  if (!vm.held()) {
    power_off_unknown_process(hypervisor, slot, vm_name);
  } else {
    power_off_from_outside(hypervisor, slot, vm_name, kGuardPowerOffDeadline);
    if (!wait_for_end(vm, kGuardProcessWait)) {
      vm_log("WARNING: %s did not power the VM off; ending its process (PID %d).\n", hypervisor,
             static_cast<int>(vm.pid()));
      vm.send_signal(SIGCONT);
      vm.send_signal(SIGKILL);
      wait_for_end(vm, kGuardProcessWait);
    }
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

void guard_vm_start(const char* vm_name, const char* hypervisor) {
  vm_may_run = true;
  if (vm_name != nullptr && hypervisor != nullptr && !guard_executable.empty() &&
      guard_socket < 0) {
    start_guard_process(0, vm_name, hypervisor);
  }
}

void guard_vm_process(int32_t pid, const char* vm_name, const char* hypervisor) {
  diag_set_companion(nullptr);  // the handler never sees the handle change
  if (!vm_process.open(pid)) return;
  vm_may_run = true;
  diag_set_companion(&vm_process);
  if (vm_name != nullptr && hypervisor != nullptr && !guard_executable.empty() &&
      guard_socket < 0) {
    start_guard_process(0, vm_name, hypervisor);
  }
  if (guard_socket >= 0) send_vm_process(guard_socket, vm_process);
}

void release_vm_process() {
  diag_set_companion(nullptr);
  vm_process.reset();
  vm_may_run = false;
  end_guard_process(true);
}

int32_t guarded_vm_process() {
  return vm_process.pid();
}

bool vm_may_be_running() {
  return vm_may_run;
}

bool guarded_vm_process_running() {
  return vm_process.held() && !vm_process.ended();
}

int signal_guarded_vm_process(int signal_number) {
  return vm_process.send_signal(signal_number);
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
  vm_process.send_signal(SIGKILL);
}

int run_guard_process(int argc, char** argv) {
  if (argc != 6 || strcmp(argv[1], kGuardArgument) != 0) return 2;
  // 0 when the wrapper hands the VM's process over later.
  pid_t vm_pid = atoi(argv[4]);
  if (vm_pid < 0) return 2;
  PROCESS_HANDLE vm;
  if (vm_pid > 0 && !vm.open(vm_pid)) return 0;  // gone already
  pid_t wrapper = getppid();
  signal(SIGPIPE, SIG_IGN);
  // Not even the slot directory is held: the client may remove it.
  if (chdir("/") != 0) return 2;
  // A wrapper already gone shows as the end of file below.
  send(kGuardFd, &kGuardReady, 1, MSG_NOSIGNAL);
  if (!wrapper_ended_in_order(vm)) guard_power_off(argv[5], argv[2], argv[3], vm, wrapper);
  return 0;
}

int wait_for_earlier_guards(const std::string& slot, double seconds, bool (*stop)()) {
  std::vector<pid_t> guards = guards_of(slot);
  double until = monotonic_seconds() + seconds;
  for (pid_t guard : guards) {
    // Held first, then checked to be a guard: the kill below reaches it
    // and no process that took its id since.
    PROCESS_HANDLE held;
    std::string name = std::to_string(guard);
    if (!held.open(guard) || !is_guard_of(name.c_str(), slot)) continue;
    vm_log(
        "NOTE: The guard of an earlier run (PID %d) is still powering the VM off; waiting for "
        "it.\n",
        static_cast<int>(guard));
    while (!held.ended()) {
      if (stop != nullptr && stop()) return static_cast<int>(guards.size());
      if (monotonic_seconds() > until) {
        vm_log("WARNING: The guard of an earlier run (PID %d) did not end in time; ending it.\n",
               static_cast<int>(guard));
        held.send_signal(SIGKILL);
        break;
      }
      pause_briefly(100);
    }
  }
  return static_cast<int>(guards.size());
}
