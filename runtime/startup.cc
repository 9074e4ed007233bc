// Runtime start-up: the slot lock, the initialisation data, the client's
// segment or standalone mode, the timer thread and the worker's alarm, and
// the optional forking supervisor.
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "lib/clock.h"
#include "lib/diagnostics.h"
#include "lib/errors.h"
#include "lib/lock_file.h"
#include "lib/shmem.h"
#include "runtime/runtime_state.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kTimerStackSize = 1 << 20;  // sanitizers need far more stack
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kTimerStackSize = 1 << 20;
#else
constexpr size_t kTimerStackSize = 32768;
#endif
#else
constexpr size_t kTimerStackSize = 32768;
#endif

// Attaches the client's segment, refusing a segment or mapped file shorter
// than the channels' layout (with a line saying so), so that no mailbox lies
// past its end.
bool attach_client_segment(int32_t key, CLIENT_SHM** out) {
  void* address = nullptr;
  size_t length = 0;
  const char* kind = "shared memory segment";
  if (key != -1) {
    int result = attach_shmem(key, &address, sizeof(CLIENT_SHM), &length);
    if (result != 0 && result != ERR_WRONG_SIZE) return false;
  } else {
    kind = "talve_mmap_file";
    if (map_attach_file("talve_mmap_file", &address, &length) != 0) return false;
  }
  if (length < sizeof(CLIENT_SHM)) {
    if (address != nullptr) map_detach_file(address, length);
    char prefix[256];
    fprintf(stderr, "%s The client's %s holds %zu bytes, fewer than the %zu its channels need.\n",
            msg_prefix(prefix, sizeof prefix), kind, length, sizeof(CLIENT_SHM));
    return false;
  }
  *out = static_cast<CLIENT_SHM*>(address);
  return true;
}

std::atomic<int> recorded_quit_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "stored inside a signal handler");

extern "C" void record_quit_signal(int signal_number) {
  recorded_quit_signal.store(signal_number);
}

// Set in the forking supervisor's worker: its ending signals keep their
// default action, so that the supervisor sees the worker ended by one.
bool forked_worker = false;

bool is_quit_signal(int signal_number) {
  return signal_number == SIGTERM || signal_number == SIGINT || signal_number == SIGHUP;
}

void block_quit_signals(int how) {
  sigset_t quit;
  sigemptyset(&quit);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&quit, signal_number);
  sigprocmask(how, &quit, nullptr);
}

// Ends the worker and the supervisor with `status`. The worker is reaped
// first, so it never runs on once the slot lock is released.
[[noreturn]] void end_worker_and_exit(pid_t child, int status) {
  kill(child, SIGKILL);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  exit(status);
}

// The worker has ended with the wait status `status`: its exit code is the
// job's status; an ending signal is a quit; any other signal is a failure,
// reported with the status word (never 0).
[[noreturn]] void worker_ended(int status) {
  if (WIFEXITED(status)) talve_finish(WEXITSTATUS(status));
  if (WIFSIGNALED(status) && is_quit_signal(WTERMSIG(status))) {
    char prefix[256];
    fprintf(stderr,
            "%s The worker was ended by %s: quitting, as when the client asks the job to quit\n",
            msg_prefix(prefix, sizeof prefix), quit_signal_name(WTERMSIG(status)));
    exit(0);
  }
  talve_finish(status);
  exit(status);  // talve_finish does not return
}

[[noreturn]] void run_forking_parent(pid_t child) {
  RUNTIME_STATE& state = runtime_state();
  for (;;) {
    sleep_seconds(0.1);
    ++state.tick_count;
    if (int signal_number = take_quit_signal()) {
      char prefix[256];
      fprintf(stderr, "%s %s received: quitting, as when the client asks the job to quit\n",
              msg_prefix(prefix, sizeof prefix), quit_signal_name(signal_number));
      end_worker_and_exit(child, 0);
    }
    if (CLIENT_SHM* shm = client_shm()) {
      handle_heartbeat();
      char message[1024];
      if (channel_receive(shm->control_in, message)) {
        if (strstr(message, "<suspend/>") != nullptr) {
          kill(child, SIGSTOP);
        } else if (strstr(message, "<resume/>") != nullptr) {
          kill(child, SIGCONT);
        } else if (strstr(message, "<quit/>") != nullptr) {
          end_worker_and_exit(child, 0);
        } else if (strstr(message, "<abort/>") != nullptr) {
          end_worker_and_exit(child, 194);
        }
      }
      if (client_gone()) end_worker_and_exit(child, 0);
    }
    if (state.tick_count % 10 == 0) {
      int status = 0;
      if (waitpid(child, &status, WNOHANG) == child) worker_ended(status);
    }
  }
}

// In the worker, before it starts its runtime: it dies with the supervisor,
// and its ending signals end it (the supervisor carries them out).
void become_worker(pid_t supervisor) {
  forked_worker = true;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != supervisor) _exit(0);  // the supervisor is already gone
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction action;
    if (sigaction(signal_number, nullptr, &action) != 0 || action.sa_handler != record_quit_signal)
      continue;
    action.sa_handler = SIG_DFL;
    sigaction(signal_number, &action, nullptr);
  }
  block_quit_signals(SIG_UNBLOCK);
}

int forking_init(const RUNTIME_OPTIONS& opts) {
  RUNTIME_STATE& state = runtime_state();
  state.options = opts;
  // Recorded from the start; held back over the fork so that the worker
  // takes none before its own dispositions are set.
  install_quit_signals();
  block_quit_signals(SIG_BLOCK);
  fflush(nullptr);
  pid_t supervisor = getpid();
  pid_t child = fork();
  if (child < 0) {
    block_quit_signals(SIG_UNBLOCK);
    return ERR_FORK_FAILED;
  }
  if (child == 0) {
    become_worker(supervisor);
    RUNTIME_OPTIONS child_options = state.options;
    child_options.owns_slot = 0;
    child_options.watch_client = 0;
    child_options.accept_control = 0;
    child_options.fork_worker = 0;
    child_options.control_descendants = 0;
    return talve_runtime_init(child_options);
  }
  block_quit_signals(SIG_UNBLOCK);
  RUNTIME_OPTIONS parent_options = state.options;
  parent_options.report_status = 0;
  int result = setup_runtime(parent_options);
  if (result != 0) {
    kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return result;
  }
  run_forking_parent(child);
}

}  // namespace

int setup_runtime(const RUNTIME_OPTIONS& opts) {
  RUNTIME_STATE& state = runtime_state();
  state.options = opts;
  state.trickle_up_allowed = opts.allow_trickle_up;
  if (!diag_is_active()) {
    int result = diag_setup_standard(DIAG_RUNTIME_FLAGS);
    if (result != 0) return result;
  }
  state.status.client_lost = 0;
  state.status.suspended = 0;
  state.status.quit_requested = 0;
  state.status.abort_requested = 0;
  char prefix[256];
  if (state.options.owns_slot) {
    int result = lock(state.slot_lock, "talve_lockfile");
    if (result != 0) {
      fprintf(stderr, "%s Can't acquire lockfile (%d) - waiting %ds\n",
              msg_prefix(prefix, sizeof prefix), result, 35);
      sleep_seconds(35);
      result = lock(state.slot_lock, "talve_lockfile");
      if (result != 0) {
        fprintf(stderr, "%s Can't acquire lockfile (%d) - exiting\n",
                msg_prefix(prefix, sizeof prefix), result);
        int exit_result = talve_temporary_exit(600, "Waiting to acquire lock", false);
        // Never run beside another instance in the same slot.
        fprintf(stderr, "%s Can't write talve_temporary_exit (%d) - exiting\n",
                msg_prefix(prefix, sizeof prefix), exit_result);
        runtime_exit(ERR_FOPEN_FAILED);
      }
    }
  }
  if (load_init_data() != 0) {
    state.standalone = true;
  } else if (state.standalone) {
    fprintf(stderr, "%s Standalone mode, so not using shared memory.\n",
            msg_prefix(prefix, sizeof prefix));
  } else {
    int32_t key;
    {
      std::lock_guard<std::mutex> hold(state.init_data_mutex);
      key = state.init_data.shm_key;
    }
    auto holder = std::make_unique<SHM_HOLDER>();
    if (attach_client_segment(key, &holder->shm)) {
      state.shm = std::move(holder);
    } else {
      fprintf(stderr, "%s Can't set up shared mem: %d. Will run in standalone mode.\n",
              msg_prefix(prefix, sizeof prefix), -1);
      state.standalone = true;
    }
  }
  double wu_cpu_time;
  {
    std::lock_guard<std::mutex> hold(state.init_data_mutex);
    wu_cpu_time = state.init_data.wu_cpu_time;
  }
  state.initial_cpu_time = wu_cpu_time;
  state.fraction_done = -1;
  state.seconds_to_checkpoint = effective_checkpoint_period();
  state.last_cpu_time = wu_cpu_time;
  state.last_checkpoint_cpu_time = wu_cpu_time;
  if (state.standalone) state.options.watch_client = 0;
  state.heartbeat_deadline = state.tick_count + 300;
  return 0;
}

int start_timer_thread() {
  RUNTIME_STATE& state = runtime_state();
  state.worker_thread = pthread_self();
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kTimerStackSize);
  int result = pthread_create(&state.timer_thread, &attributes, timer_main, nullptr);
  pthread_attr_destroy(&attributes);
  if (result != 0) {
    char prefix[256];
    fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d",
            msg_prefix(prefix, sizeof prefix), result);
    return result;
  }
  pthread_detach(state.timer_thread);
  return 0;
}

void install_quit_signals() {
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction action;
    if (sigaction(signal_number, nullptr, &action) != 0 || action.sa_handler == SIG_IGN) continue;
    action = {};
    action.sa_handler = record_quit_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
  }
}

int take_quit_signal() {
  return recorded_quit_signal.exchange(0);
}

const char* quit_signal_name(int signal_number) {
  switch (signal_number) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

int talve_runtime_init(const RUNTIME_OPTIONS& opts) {
  if (opts.fork_worker) return forking_init(opts);
  // First, so that an ending signal during the start-up (the slot lock's
  // wait, say) is carried out once the timer runs, not the job killed.
  if (!forked_worker) install_quit_signals();
  int result = setup_runtime(opts);
  if (result != 0) return result;
  result = start_timer_thread();
  if (result != 0) return result;
  struct sigaction action = {};
  action.sa_handler = worker_tick;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  result = sigaction(SIGALRM, &action, nullptr);
  if (result != 0) {
    perror("talve start_timer_thread() sigaction");
    return result;
  }
  struct itimerval interval = {};
  interval.it_value.tv_usec = 100000;
  interval.it_interval.tv_usec = 100000;
  result = setitimer(ITIMER_REAL, &interval, nullptr);
  if (result != 0) {
    perror("talve start_timer_thread() setitimer");
    return result;
  }
  return 0;
}

int talve_init_default() {
  RUNTIME_OPTIONS options;
  options.owns_slot = options.watch_client = options.allow_trickle_up = 1;
  options.allow_trickle_down = options.accept_control = options.report_status = 1;
  options.act_directly = 1;
  if (!diag_is_active()) {
    int result = diag_setup_standard(DIAG_RUNTIME_FLAGS);
    if (result != 0) return result;
  }
  return talve_runtime_init(options);
}

int talve_init_forking() {
  RUNTIME_OPTIONS options;
  options.owns_slot = options.watch_client = options.allow_trickle_up = 1;
  options.allow_trickle_down = options.accept_control = options.report_status = 1;
  options.act_directly = options.fork_worker = 1;
  return talve_runtime_init(options);
}
