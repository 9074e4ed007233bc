#include "vmcontrol/vm_guard.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <exception>

#include "lib/diagnostics.h"
#include "lib/proc_info.h"
#include "vmcontrol/vm_control.h"

namespace {

std::atomic<int32_t> guarded_pid{0};
static_assert(std::atomic<int32_t>::is_always_lock_free, "read inside a signal handler");
std::terminate_handler previous_terminate = nullptr;

void stop_at_exit() {
  int32_t pid = guarded_pid;
  if (pid <= 0 || !process_alive(pid)) return;
  vm_log("WARNING: The VM process (PID %d) is still running as the wrapper ends; ending it.\n",
         pid);
  stop_guarded_vm_process();
}

[[noreturn]] void stop_on_terminate() {
  stop_guarded_vm_process();
  if (previous_terminate != nullptr) previous_terminate();
  abort();
}

}  // namespace

void guard_vm_process(int32_t pid) {
  guarded_pid = pid;
  diag_set_companion_pid(pid);
}

void release_vm_process() {
  guarded_pid = 0;
  diag_set_companion_pid(0);
}

int32_t guarded_vm_process() {
  return guarded_pid;
}

void install_vm_guard() {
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
