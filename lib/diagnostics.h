// The job's error output in its slot directory: standard error (and, on
// request, standard output) reopened onto files there, and a handler for
// fatal signals that writes the signal's name and a stack trace into that
// file and ends the process with a fixed status. Set up once, on the main
// thread, before other threads exist.
#ifndef QUARVEL_LIB_DIAGNOSTICS_H_
#define QUARVEL_LIB_DIAGNOSTICS_H_

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>

#include "lib/file_util.h"
#include "lib/proc_info.h"

constexpr int32_t DIAG_ROTATE_STDERR = 0x008;
constexpr int32_t DIAG_ROTATE_STDOUT = 0x010;
constexpr int32_t DIAG_APPEND_STDERR = 0x020;
constexpr int32_t DIAG_APPEND_STDOUT = 0x040;
constexpr int32_t DIAG_OVERWRITE_STDERR = 0x080;
constexpr int32_t DIAG_OVERWRITE_STDOUT = 0x100;
constexpr int32_t DIAG_READ_INIT_DATA = 0x1000;
constexpr int32_t DIAG_USER_DIRECTORY = 0x2000;

// The flags the runtime passes: stderr appended to stderr.txt, unbuffered.
constexpr int32_t DIAG_RUNTIME_FLAGS = 0x227;

struct DIAG_STATE {
  bool initialized = false;
  int32_t flags = 0;
  char stdout_path[kPathSize] = {};
  char stdout_old_path[kPathSize] = {};
  char stderr_path[kPathSize] = {};
  char stderr_old_path[kPathSize] = {};
  double stdout_size = 0;
  double stderr_size = 0;
  FILE* stdout_file = nullptr;
  FILE* stderr_file = nullptr;
  std::atomic<int32_t> signal_exit_code{193};  // lock-free: read in the signal handler
  char talve_dir[kPathSize] = {};
  char symstore[256] = {};
  char proxy_server[256] = {};
  bool use_proxy = false;
};

// The process-wide record (read-only for callers).
const DIAG_STATE& diag_state();

// 0; -178 when already set up or given contradictory flags; -108 when a file
// cannot be reopened; -179 when the signal handlers cannot be installed.
int diag_setup(int32_t flags, const char* stdout_name, const char* stderr_name);
// diag_setup with DIAG_READ_INIT_DATA added, for "stdout" and "stderr".
int diag_setup_standard(int32_t flags);
bool diag_is_active();
// Clears `initialized`; the files stay open.
void diag_teardown();
// The status a fatal signal ends the process with from now on.
void diag_set_exit_status(int status);
// A process that must not outlive this one (nullptr: none): the
// fatal-signal handler kills it (SIGKILL) through the handle before the
// process ends, so never a process that took its id since. The handle must
// stay alive and unchanged while set; clear it before changing the handle.
// The handler reads the pointer as a lock-free atomic.
void diag_set_companion(const PROCESS_HANDLE* companion);

// Installs talve_catch_signal for SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS
// and SIGPIPE, leaving ignored signals ignored. Returns 0.
int install_signal_handlers();

// The handler: the signal's name, then (for fatal ones) a stack trace and
// "\nExiting...\n", then _exit with the stored status. Only writes to file
// descriptor 2 and async-signal-safe calls.
extern "C" void talve_catch_signal(int signal_number);

#endif  // QUARVEL_LIB_DIAGNOSTICS_H_
