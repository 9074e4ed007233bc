// The job-facing calls for progress, checkpoints, critical sections,
// network wishes and display addresses. All run on the worker.
#include <cstdio>
#include <cstring>

#include "lib/bounded_string.h"
#include "lib/clock.h"
#include "lib/errors.h"
#include "lib/proc_info.h"
#include "runtime/runtime_state.h"

int report_progress(double cpu_time, double checkpoint_cpu_time, double fraction_done) {
  return report_progress_full(cpu_time, checkpoint_cpu_time, fraction_done, 0, 0, 0);
}

// Builds one message and sends it through status_out in the client's shared memory. Standalone, or
// with no shared memory, there is nobody to tell and the call counts as a success.
int report_progress_full(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                         int other_pid, double bytes_sent, double bytes_received) {
  CLIENT_SHM* shm = client_shm();
  if (is_standalone() || shm == nullptr) return 0;
  char message[1024];
  char line[256];
  snprintf(
      message, sizeof message,
      "<current_cpu_time>%e</current_cpu_time>\n<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
      "<fraction_done>%e</fraction_done>\n",
      cpu_time, checkpoint_cpu_time, fraction_done);
  // A zero in one of the last three arguments means not given, and its element is left out.
  if (other_pid != 0) {
    snprintf(line, sizeof line, "<other_pid>%d</other_pid>\n", other_pid);
    append_bounded(message, line, sizeof message);
  }
  if (bytes_sent != 0) {
    snprintf(line, sizeof line, "<bytes_sent>%f</bytes_sent>\n", bytes_sent);
    append_bounded(message, line, sizeof message);
  }
  if (bytes_received != 0) {
    snprintf(line, sizeof line, "<bytes_received>%f</bytes_received>\n", bytes_received);
    append_bounded(message, line, sizeof message);
  }
  return channel_send(shm->status_out, message) ? 0 : ERR_WRITE_FAILED;
}

int set_fraction_done(double fraction) {
  runtime_state().fraction_done = fraction;
  return 0;
}

double get_fraction_done() {
  return runtime_state().fraction_done;
}

double elapsed_time() {
  // A tick is a tenth of a second: 25 ticks give 2.5.
  return runtime_state().running_ticks * 0.1;
}

int get_wu_cpu_time(double& cpu_time) {
  cpu_time = runtime_state().last_cpu_time;
  return 0;
}

void set_network_bytes(double bytes_sent, double bytes_received) {
  RUNTIME_STATE& state = runtime_state();
  state.bytes_sent = bytes_sent;
  state.bytes_received = bytes_received;
}

// Clearing have_network makes network_poll return 1 until the flag is set again.
void request_network() {
  RUNTIME_STATE& state = runtime_state();
  state.want_network = 1;
  state.have_network = 0;
}

// Returns 0 when the network is there and 1 while still waiting, the reverse of a boolean.
int network_poll() {
  return runtime_state().have_network ? 0 : 1;
}

void network_done() {
  runtime_state().want_network = 0;
}

void register_timer_callback(void (*callback)()) {
  runtime_state().timer_callback = callback;
}

int set_min_checkpoint_period(int seconds) {
  RUNTIME_STATE& state = runtime_state();
  state.min_checkpoint_period = seconds;
  // Can lengthen the current countdown but not shorten it: with 60 seconds left, 300 raises it to
  // 300, while 30 leaves it at 60.
  if (seconds > state.seconds_to_checkpoint) state.seconds_to_checkpoint = seconds;
  return 0;
}

// A true result leaves the caller inside a critical section, so it must be followed by
// checkpoint_done or checkpoint_done_deferring_exit to balance the depth.
bool checkpoint_due() {
  RUNTIME_STATE& state = runtime_state();
  if (!state.checkpoint_ready) return false;
  enter_critical();
  return true;
}

int checkpoint_done() {
  RUNTIME_STATE& state = runtime_state();
  double wu_cpu_time;
  {
    std::lock_guard<std::mutex> hold(state.init_data_mutex);
    wu_cpu_time = state.init_data.wu_cpu_time;
  }
  // Adds the CPU time carried in from the initialisation data to that of this run: 300 seconds
  // before and 120 now give 420.
  state.last_cpu_time = state.cpu_usage + wu_cpu_time;
  state.last_checkpoint_cpu_time = state.last_cpu_time.load();
  state.seconds_to_checkpoint = effective_checkpoint_period();
  // Comes after the times and countdown are stored, because leaving the outermost section may end
  // the process or suspend the job.
  leave_critical();
  state.checkpoint_ready = false;
  return 0;
}

int checkpoint_done_deferring_exit() {
  RUNTIME_STATE& state = runtime_state();
  if (state.options.act_directly) return checkpoint_done();
  // The timer thread raises quit and abort only while it holds
  // control_mutex, and leave_critical takes it only with act_directly on:
  // held here, no request can slip in between the test and the leave.
  std::lock_guard<std::mutex> hold(state.control_mutex);
  // With a request pending, the section is left without runtime_exit, and 1 tells the caller that
  // a quit or abort is waiting.
  if (state.status.quit_requested || state.status.abort_requested) {
    int depth = state.critical_depth;
    state.critical_depth = depth > 0 ? depth - 1 : 0;
    state.checkpoint_ready = false;
    return 1;
  }
  checkpoint_done();
  return 0;
}

int leave_critical_deferring_exit() {
  RUNTIME_STATE& state = runtime_state();
  // Tested before locking, since with act_directly on leave_critical takes control_mutex itself
  // and would block on a lock already held here.
  if (state.options.act_directly) {
    leave_critical();
    return 0;
  }
  std::lock_guard<std::mutex> hold(state.control_mutex);
  int depth = state.critical_depth;
  state.critical_depth = depth > 0 ? depth - 1 : 0;
  return state.status.quit_requested || state.status.abort_requested ? 1 : 0;
}

void enter_critical() {
  ++runtime_state().critical_depth;
}

void leave_critical() {
  RUNTIME_STATE& state = runtime_state();
  int depth = state.critical_depth;
  // Sections nest: depth 2 drops to 1 and the function returns, and an unmatched call stays at 0.
  // Requests are acted on at depth 0, quit before abort.
  state.critical_depth = depth > 0 ? depth - 1 : 0;
  if (state.critical_depth > 0) return;
  if (state.status.quit_requested) runtime_exit(0);
  if (state.status.abort_requested) runtime_exit(194);
  if (!state.options.act_directly) return;
  std::unique_lock<std::mutex> hold(state.control_mutex);
  if (!state.suspend_deferred) return;
  state.suspend_deferred = false;
  state.status.suspended = 1;
  // The flags change under the lock, but it is released first so that suspend_job_activity does
  // not run while control_mutex is held.
  hold.unlock();
  suspend_job_activity(true);
}

namespace {

void queue_address(char* field, bool& pending, const char* text) {
  RUNTIME_STATE& state = runtime_state();
  if (state.standalone) return;
  std::lock_guard<std::mutex> hold(state.display_mutex);
  // field is a plain pointer, so sizeof cannot supply its length; a buffer passed in must have 256
  // bytes. Text and pending flag change under one lock, so a reader holding display_mutex sees
  // them together.
  copy_bounded(field, text, 256);
  pending = true;
}

}  // namespace

void set_web_graphics_url(const char* url) {
  RUNTIME_STATE& state = runtime_state();
  queue_address(state.web_graphics_url, state.web_graphics_url_pending, url);
}

void set_remote_desktop_addr(const char* address) {
  RUNTIME_STATE& state = runtime_state();
  queue_address(state.remote_desktop_addr, state.remote_desktop_addr_pending, address);
}
