// The runtime's process-wide state, shared by the worker (the job's thread
// and its SIGALRM handler) and the timer thread. Fields the two threads
// share are atomics, or sit behind the named mutex; the rest is set by
// start-up before the timer thread exists.
#ifndef QUARVEL_RUNTIME_RUNTIME_STATE_H_
#define QUARVEL_RUNTIME_RUNTIME_STATE_H_

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/lock_file.h"
#include "runtime/client_shm.h"
#include "runtime/talve.h"

struct SHM_HOLDER {
  CLIENT_SHM* shm = nullptr;
};

struct RUNTIME_STATE {
  RUNTIME_OPTIONS options;
  std::atomic<bool> standalone{false};
  RUNTIME_STATUS status;

  // Reloaded by the worker, read by the timer: init_data_mutex.
  std::mutex init_data_mutex;
  JOB_INIT_DATA init_data;

  LOCKFILE_HANDLE slot_lock;
  std::unique_ptr<SHM_HOLDER> shm;  // set at start-up, fixed afterwards

  std::atomic<int32_t> tick_count{0};
  std::atomic<int32_t> running_ticks{0};
  std::atomic<int32_t> heartbeat_deadline{0};
  std::atomic<double> fraction_done{-1};
  std::atomic<double> initial_cpu_time{0};
  std::atomic<double> last_cpu_time{0};
  std::atomic<double> last_checkpoint_cpu_time{0};
  std::atomic<int32_t> seconds_to_checkpoint{0};
  std::atomic<bool> checkpoint_ready{false};
  std::atomic<int32_t> min_checkpoint_period{0};
  std::atomic<int32_t> critical_depth{0};
  bool suspend_deferred = false;  // control_mutex
  std::atomic<bool> finishing{false};
  std::atomic<bool> timer_stopped{false};
  std::atomic<bool> exit_requested{false};
  std::atomic<int32_t> exit_status{0};
  std::atomic<int32_t> want_network{0};
  std::atomic<int32_t> have_network{0};
  // options.allow_trickle_up, and raised later by allow_trickle_up().
  std::atomic<int32_t> trickle_up_allowed{0};
  std::atomic<bool> trickle_up_pending{false};
  std::atomic<bool> upload_pending{false};
  std::atomic<bool> trickle_down_pending{false};

  // Written by the worker, sent by the timer: display_mutex.
  std::mutex display_mutex;
  char web_graphics_url[256] = {};
  bool web_graphics_url_pending = false;
  char remote_desktop_addr[256] = {};
  bool remote_desktop_addr_pending = false;

  std::atomic<void (*)()> timer_callback{nullptr};
  std::atomic<double> bytes_sent{0};
  std::atomic<double> bytes_received{0};
  // CPU seconds of this process (user + system), sampled by the alarm.
  std::atomic<double> cpu_usage{0};

  // Appended by the timer, read by the worker: upload_mutex.
  std::mutex upload_mutex;
  std::vector<std::pair<std::string, int32_t>> upload_statuses;

  pthread_t worker_thread{};
  pthread_t timer_thread{};
  std::mutex control_mutex;
};

// The one state of the process. It is never destroyed, so that the timer
// thread may keep running while the process exits.
RUNTIME_STATE& runtime_state();

// The client's segment, or null when standalone.
CLIENT_SHM* client_shm();

// Initialisation-data checkpoint period in whole seconds, at least the
// job's minimum; 0 becomes 300.
int effective_checkpoint_period();
// Initial CPU time plus this process's CPU time.
double total_cpu_time();

// The orderly exit on the worker: releases the slot lock, signals
// descendants when asked to, flushes and exits. Never returns.
[[noreturn]] void runtime_exit(int status);
// The part of runtime_exit that may run on the timer thread before the
// worker's alarm ends the process with _exit.
void prepare_exit(int status);

// Timer-thread pieces, exposed for the forking parent and for tests.
void* timer_main(void* unused);
void worker_tick(int signal_number);
void handle_heartbeat();
bool client_gone();
bool send_status_message(double cpu_time, double checkpoint_cpu_time);
void handle_control_message(const char* message);
// Stops descendants when asked to; with `wait`, sleeps while suspended.
void suspend_job_activity(bool wait);
void scan_upload_statuses();
int setup_runtime(const RUNTIME_OPTIONS& options);
int start_timer_thread();

// SIGTERM, SIGINT and SIGHUP (unless ignored when the job started) count
// as the client's quit: their handler only records the signal, and the
// timer thread carries it out on its next tick as a quit message
// (take_quit_signal: the signal recorded since the last call, or 0; any
// thread). A later one changes nothing.
void install_quit_signals();
int take_quit_signal();
// "SIGTERM", "SIGINT" or "SIGHUP".
const char* quit_signal_name(int signal_number);

#endif  // QUARVEL_RUNTIME_RUNTIME_STATE_H_
