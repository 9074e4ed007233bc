// The runtime state record, the initialisation data it holds, its log
// prefix, and the ways a job ends.
#include "runtime/runtime_state.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "lib/bounded_string.h"
#include "lib/clock.h"
#include "lib/diagnostics.h"
#include "lib/errors.h"
#include "lib/file_util.h"
#include "lib/log_prefix.h"
#include "lib/proc_info.h"

// Copies value by value because atomics cannot be copied as a whole. Each load is atomic but the
// set is not one snapshot: a change made midway may show in a later field and be missing from an
// earlier one.
RUNTIME_STATUS& RUNTIME_STATUS::operator=(const RUNTIME_STATUS& other) {
  client_lost = other.client_lost.load();
  suspended = other.suspended.load();
  quit_requested = other.quit_requested.load();
  reread_app_info = other.reread_app_info.load();
  abort_requested = other.abort_requested.load();
  wss = other.wss.load();
  max_wss = other.max_wss.load();
  suspend_network = other.suspend_network.load();
  return *this;
}

RUNTIME_STATE& runtime_state() {
  static RUNTIME_STATE* state = new RUNTIME_STATE;
  return *state;
}

CLIENT_SHM* client_shm() {
  RUNTIME_STATE& state = runtime_state();
  return state.shm ? state.shm->shm : nullptr;
}

// With no job minimum, a period of 60.9 gives 60, while 0.5 truncates to 0 and so gives 300; a
// minimum of 120 lifts the first to 120.
int effective_checkpoint_period() {
  RUNTIME_STATE& state = runtime_state();
  double period;
  {
    std::lock_guard<std::mutex> hold(state.init_data_mutex);
    period = state.init_data.checkpoint_period;
  }
  // Converting a double outside int's range is undefined, so non-finite or huge periods count as
  // 0. A negative one such as -5 is raised to a minimum of 0 below, and then becomes 300.
  int seconds =
      is_finite_number(period) && period < 2e9 && period > -2e9 ? static_cast<int>(period) : 0;
  if (state.min_checkpoint_period > seconds) seconds = state.min_checkpoint_period;
  return seconds == 0 ? 300 : seconds;
}

double total_cpu_time() {
  RUNTIME_STATE& state = runtime_state();
  return state.initial_cpu_time + state.cpu_usage;
}

char* msg_prefix(char* buffer, size_t size) {
  return format_log_prefix(buffer, size, false);
}

// Holds init_data_mutex through the whole reload, so get_init_data never copies a half-read
// record. A nonzero result makes setup_runtime switch to standalone mode.
int load_init_data() {
  RUNTIME_STATE& state = runtime_state();
  std::lock_guard<std::mutex> hold(state.init_data_mutex);
  state.init_data.release_project_preferences();
  state.init_data.reset();
  // Set before parsing, so it also stands when the file is missing.
  state.init_data.checkpoint_period = 300;
  char prefix[256];
  FILE* file = path_exists("init_data.xml") ? fopen_retry("init_data.xml", "r") : nullptr;
  if (file == nullptr) {
    fprintf(stderr, "%s Can't open init data file - running in standalone mode\n",
            msg_prefix(prefix, sizeof prefix));
    return ERR_FOPEN_FAILED;
  }
  int result = parse_init_data_file(file, state.init_data);
  fclose(file);
  if (result != 0) {
    fprintf(stderr, "%s Can't parse init data file - running in standalone mode\n",
            msg_prefix(prefix, sizeof prefix));
  }
  return result;
}

int get_init_data(JOB_INIT_DATA& out) {
  RUNTIME_STATE& state = runtime_state();
  std::lock_guard<std::mutex> hold(state.init_data_mutex);
  out = state.init_data;
  return 0;
}

bool is_standalone() {
  return runtime_state().standalone;
}

// Hands out a copy that later changes don't reach; runtime_status gives the live record.
int get_status(RUNTIME_STATUS& out) {
  out = runtime_state().status;
  return 0;
}

RUNTIME_STATUS& runtime_status() {
  return runtime_state().status;
}

void talve_finish(int status) {
  talve_finish_reason(status, nullptr);
}

// Under the forking supervisor the worker runs with owns_slot 0, so the finish file comes from the
// supervisor, through worker_ended.
void talve_finish_reason(int status, const char* reason) {
  RUNTIME_STATE& state = runtime_state();
  state.fraction_done = 1;
  char prefix[256];
  fprintf(stderr, "%s called talve_finish(%d)\n", msg_prefix(prefix, sizeof prefix), status);
  state.finishing = true;
  // Leaves the timer thread two seconds in which finishing is set and timer_stopped is not.
  sleep_seconds(2);
  state.timer_stopped = true;
  if (state.options.owns_slot && status == 0) {
    // Written before runtime_exit releases the slot lock. A failure is only logged, and the job
    // still exits with its status.
    int result = write_file_atomically("talve_finish_called", "");
    if (result != 0) {
      fprintf(stderr, "%s Can't create talve_finish_called (%d): the client won't see the finish\n",
              msg_prefix(prefix, sizeof prefix), result);
    }
  }
  if (reason != nullptr) fprintf(stderr, "%s %s\n", msg_prefix(prefix, sizeof prefix), reason);
  runtime_exit(status);
}

// Returns only when the file can't be written. A delay of 600 with a reason gives "600", then the
// reason, then "notice" if asked for, each on its own line; without a reason is_notice has no
// effect.
int talve_temporary_exit(int delay, const char* reason, bool is_notice) {
  std::string text = std::to_string(delay) + "\n";
  if (reason != nullptr) {
    text += std::string(reason) + "\n";
    if (is_notice) text += "notice\n";
  }
  int result = write_file_atomically("talve_temporary_exit", text);
  if (result != 0) return ERR_FOPEN_FAILED;  // nothing was left in its place
  runtime_exit(0);
}

void prepare_exit(int status) {
  RUNTIME_STATE& state = runtime_state();
  // The lock may not be held here: setup_runtime also exits this way after failing twice to take
  // it.
  if (state.options.owns_slot && state.slot_lock.locked) unlock(state.slot_lock, "talve_lockfile");
  if (state.options.control_descendants) terminate_descendants(0);
  diag_teardown();
  // Needed when the process then ends with _exit, which does not flush stdio buffers.
  fflush(nullptr);
  diag_set_exit_status(status);
}

void runtime_exit(int status) {
  // talve_finish_reason has already set this, but talve_temporary_exit relies on it being done
  // here, before the teardown.
  runtime_state().timer_stopped = true;
  prepare_exit(status);
  exit(status);
}
