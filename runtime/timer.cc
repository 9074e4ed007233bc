// The timer thread, woken every 0.1 s to read the client's mailboxes, watch
// the client, count time, announce files and send status; and the worker's
// SIGALRM handler.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/bounded_string.h"
#include "lib/clock.h"
#include "lib/proc_info.h"
#include "lib/xml_text.h"
#include "runtime/runtime_state.h"
#include "runtime/status_wake.h"

namespace {

// Stores the exit the worker's next alarm carries out, having done on this
// thread everything of the orderly exit that is unsafe inside a handler.
void request_exit_from_timer(int status) {
  RUNTIME_STATE& state = runtime_state();
  prepare_exit(status);
  state.exit_status = status;
  state.exit_requested = true;
}

// A number right after `tag` in `text`, C strtod rules; false when the tag is
// absent, the value out of range or not finite.
bool read_number_after(const char* text, const char* tag, double& value) {
  const char* found = strstr(text, tag);
  if (found == nullptr) return false;
  errno = 0;
  double parsed = strtod(found + strlen(tag), nullptr);
  if (errno == ERANGE || !is_finite_number(parsed)) return false;
  value = parsed;
  return true;
}

void send_display_address(CLIENT_SHM* shm, const char* element, char* text, bool& pending) {
  if (!pending) return;
  char message[1024];
  snprintf(message, sizeof message, "<%s>%s</%s>", element, text, element);
  if (channel_send(shm->graphics_out, message)) pending = false;
}

// The once-a-second part of a pass.
void timer_second() {
  RUNTIME_STATE& state = runtime_state();
  CLIENT_SHM* shm = client_shm();
  if (!state.checkpoint_ready) {
    if (--state.seconds_to_checkpoint <= 0) state.checkpoint_ready = true;
  }
  if (state.critical_depth == 0 && state.options.watch_client && client_gone()) {
    char prefix[256];
    fprintf(stderr, "%s timer handler: client dead, exiting\n", msg_prefix(prefix, sizeof prefix));
    if (!state.options.act_directly) {
      state.status.client_lost = 1;
    } else {
      request_exit_from_timer(0);
      return;
    }
  }
  if (state.options.report_status && !state.status.suspended) {
    state.last_cpu_time = total_cpu_time();
    send_status_message(state.last_cpu_time, state.last_checkpoint_cpu_time);
  }
  if (state.trickle_up_allowed && !state.standalone && shm != nullptr) {
    std::string notice;
    if (state.trickle_up_pending) notice += "<have_new_trickle_up/>\n";
    if (state.upload_pending) notice += "<have_new_upload_file/>\n";
    if (!notice.empty() && channel_send(shm->trickle_up_out, notice.c_str())) {
      state.trickle_up_pending = false;
      state.upload_pending = false;
    }
  }
  if (void (*callback)() = state.timer_callback.load()) callback();
  if (shm != nullptr) {
    std::lock_guard<std::mutex> hold(state.display_mutex);
    send_display_address(shm, "web_graphics_url", state.web_graphics_url,
                         state.web_graphics_url_pending);
    send_display_address(shm, "remote_desktop_addr", state.remote_desktop_addr,
                         state.remote_desktop_addr_pending);
  }
}

}  // namespace

void suspend_job_activity(bool wait) {
  RUNTIME_STATE& state = runtime_state();
  if (state.options.control_descendants) stop_or_continue_descendants(false);
  if (!wait) return;
  while (state.status.suspended) sleep_seconds(1);
}

void handle_heartbeat() {
  RUNTIME_STATE& state = runtime_state();
  CLIENT_SHM* shm = client_shm();
  char message[1024];
  if (shm == nullptr || !channel_receive(shm->heartbeat_in, message)) return;
  if (strstr(message, "<heartbeat/>") != nullptr) state.heartbeat_deadline = state.tick_count + 300;
  double value = 0;
  if (read_number_after(message, "<wss>", value)) state.status.wss = value;
  if (read_number_after(message, "<max_wss>", value)) state.status.max_wss = value;
  // One store per message: the driver reads the flag at any moment, and a
  // passing 0 would reconnect a network the client wants off.
  bool suspend_network = false;
  find_flag_element(message, "suspend_network", suspend_network);
  state.status.suspend_network = suspend_network ? 1 : 0;
}

bool client_gone() {
  RUNTIME_STATE& state = runtime_state();
  int client_pid;
  {
    std::lock_guard<std::mutex> hold(state.init_data_mutex);
    client_pid = state.init_data.client_pid;
  }
  char prefix[256];
  if (client_pid != 0) {
    if (state.tick_count % 100 != 0) return false;
    if (kill(client_pid, 0) != 0 && errno == ESRCH) {
      fprintf(stderr, "%s TALVE client no longer exists - exiting\n",
              msg_prefix(prefix, sizeof prefix));
      return true;
    }
    return false;
  }
  if (state.tick_count > state.heartbeat_deadline) {
    fprintf(stderr, "%s No heartbeat from client for 30 sec - exiting\n",
            msg_prefix(prefix, sizeof prefix));
    return true;
  }
  return false;
}

bool send_status_message(double cpu_time, double checkpoint_cpu_time) {
  RUNTIME_STATE& state = runtime_state();
  CLIENT_SHM* shm = client_shm();
  if (state.standalone || shm == nullptr) return true;
  double start, end;
  {
    std::lock_guard<std::mutex> hold(state.init_data_mutex);
    start = state.init_data.fraction_done_start;
    end = state.init_data.fraction_done_end;
  }
  char message[1024];
  char line[256];
  snprintf(
      message, sizeof message,
      "<current_cpu_time>%e</current_cpu_time>\n<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
      cpu_time, checkpoint_cpu_time);
  if (state.want_network)
    append_bounded(message, "<want_network>1</want_network>\n", sizeof message);
  double fraction = state.fraction_done;
  if (fraction >= 0) {
    snprintf(line, sizeof line, "<fraction_done>%e</fraction_done>\n",
             start + fraction * (end - start));
    append_bounded(message, line, sizeof message);
  }
  if (state.bytes_sent != 0) {
    snprintf(line, sizeof line, "<bytes_sent>%f</bytes_sent>\n", state.bytes_sent.load());
    append_bounded(message, line, sizeof message);
  }
  if (state.bytes_received != 0) {
    snprintf(line, sizeof line, "<bytes_received>%f</bytes_received>\n",
             state.bytes_received.load());
    append_bounded(message, line, sizeof message);
  }
  return channel_send(shm->status_out, message);
}

// Returns the exit status the message asks for, or -1.
static int control_message_exit(const char* message) {
  RUNTIME_STATE& state = runtime_state();
  std::lock_guard<std::mutex> hold(state.control_mutex);
  bool act = state.options.act_directly != 0;
  if (strstr(message, "<suspend/>") != nullptr) {
    if (!act) {
      state.status.suspended = 1;
    } else if (state.critical_depth == 0) {
      state.status.suspended = 1;
      state.suspend_deferred = false;
      suspend_job_activity(false);
    } else {
      state.suspend_deferred = true;
    }
  }
  if (strstr(message, "<resume/>") != nullptr) {
    if (act) {
      if (state.status.suspended && state.options.control_descendants) {
        stop_or_continue_descendants(true);
      } else if (!state.status.suspended) {
        state.suspend_deferred = false;
      }
    }
    state.status.suspended = 0;
  }
  if (state.status.quit_requested || strstr(message, "<quit/>") != nullptr) {
    state.status.quit_requested = 1;
    if (state.critical_depth == 0 && act) return 0;
  }
  if (state.status.abort_requested || strstr(message, "<abort/>") != nullptr) {
    state.status.abort_requested = 1;
    if (state.critical_depth == 0 && act) return 194;
  }
  if (strstr(message, "<reread_app_info/>") != nullptr) state.status.reread_app_info = 1;
  if (strstr(message, "<network_available/>") != nullptr) state.have_network = 1;
  return -1;
}

void handle_control_message(const char* message) {
  int exit_status = control_message_exit(message);
  if (exit_status >= 0) request_exit_from_timer(exit_status);
}

namespace {

// The worker's alarm signals it when the client's control mailbox holds a
// message. The alarm ticks half a tick away from the timer thread's own
// ticks, so a suspend or a quit waits at most about 50 ms for either,
// without a wake-up more than the two ticks already make.
WAKE_WORD control_waiting;

// Takes a control message the alarm saw arrive, between ticks.
void take_early_control_message() {
  RUNTIME_STATE& state = runtime_state();
  CLIENT_SHM* shm = client_shm();
  if (shm == nullptr || !state.options.accept_control || state.timer_stopped || state.finishing) {
    return;
  }
  uint32_t watched = watched_status(state.status);
  char message[1024];
  if (!channel_receive(shm->control_in, message)) return;
  handle_control_message(message);
  if (watched_status(state.status) != watched) signal_status_change();
}

// Sleeps to the tick due at `next_tick` (monotonic seconds), taking the
// control messages the alarm announces on the way, and moves `next_tick`
// on by a tick (by whole ticks past now when the thread fell behind, so
// ticks never come in bursts and keep their place between the alarms).
// Under a test clock it sleeps one tick on that clock.
void sleep_to_tick(double& next_tick) {
  if (!real_clock_installed()) {
    sleep_seconds(0.1);
    return;
  }
  RUNTIME_STATE& state = runtime_state();
  while (wake_word_wait_until(control_waiting, next_tick)) {
    take_early_control_message();
    if (state.exit_requested) return;
  }
  double now = monotonic_seconds();
  next_tick += 0.1;
  if (next_tick <= now) next_tick += 0.1 * std::ceil((now - next_tick) / 0.1 + 1e-9);
}

}  // namespace

void* timer_main(void*) {
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);
  RUNTIME_STATE& state = runtime_state();
  // The worker's alarm is armed just after this thread starts: the first
  // tick after half a tick puts the two halfway apart.
  double next_tick = monotonic_seconds() + 0.05;
  while (!state.exit_requested) {
    sleep_to_tick(next_tick);
    if (state.exit_requested) break;
    if (state.timer_stopped) continue;
    if (state.finishing) {
      if (state.options.report_status) {
        state.last_cpu_time = total_cpu_time();
        send_status_message(state.last_cpu_time, state.last_checkpoint_cpu_time);
      }
      state.timer_stopped = true;
      continue;
    }
    uint32_t watched = watched_status(state.status);
    ++state.tick_count;
    if (!state.status.suspended) ++state.running_ticks;
    if (int signal_number = take_quit_signal()) {
      char prefix[256];
      fprintf(stderr, "%s %s received: quitting, as when the client asks the job to quit\n",
              msg_prefix(prefix, sizeof prefix), quit_signal_name(signal_number));
      handle_control_message("<quit/>");
      if (state.exit_requested) break;
    }
    if (CLIENT_SHM* shm = client_shm()) {
      if (state.options.watch_client) handle_heartbeat();
      char message[1024];
      if (state.options.allow_trickle_down && channel_receive(shm->trickle_down_in, message)) {
        if (strstr(message, "<have_trickle_down/>") != nullptr) state.trickle_down_pending = true;
        if (strstr(message, "<upload_file_status/>") != nullptr) scan_upload_statuses();
      }
      if (state.options.accept_control && channel_receive(shm->control_in, message)) {
        handle_control_message(message);
        if (state.exit_requested) break;
      }
    }
    if (state.tick_count % 10 == 0) timer_second();
    // After the stores, so the woken job reads the new flags.
    if (watched_status(state.status) != watched) signal_status_change();
  }
  return nullptr;
}

void worker_tick(int) {
  RUNTIME_STATE& state = runtime_state();
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    state.cpu_usage = static_cast<double>(usage.ru_utime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec) / 1000000.0 +
                      static_cast<double>(usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_stime.tv_usec) / 1000000.0;
  }
  // The timer thread has already released the lock, signalled descendants
  // and flushed the streams; only the async-signal-safe end remains.
  if (state.exit_requested) _exit(state.exit_status);
  CLIENT_SHM* shm = client_shm();
  if (state.options.accept_control && shm != nullptr && channel_has_message(shm->control_in)) {
    wake_word_signal(control_waiting);
  }
  if (state.options.act_directly) {
    while (state.status.suspended && state.critical_depth == 0) {
      struct timespec second = {1, 0};
      nanosleep(&second, nullptr);
    }
  }
}
