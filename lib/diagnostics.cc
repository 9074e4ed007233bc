/*
 * Redirects the standard streams to files and reports signals there. diag_setup() fills one
 * process-wide state in a fixed order: paths, rotation, reopening, signal handlers, then the
 * optional read of init_data.xml. When a signal arrives, talve_catch_signal() writes straight to
 * descriptor 2, which by then leads to the reopened file if stderr was redirected. For a fatal
 * signal it also kills the registered companion process and exits with the status held in the
 * state.
 */
#include "lib/diagnostics.h"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/bounded_string.h"
#include "lib/errors.h"
#include "lib/xml_text.h"

namespace {

DIAG_STATE state;
// Atomic because the handler may interrupt the code that is changing it.
std::atomic<const PROCESS_HANDLE*> companion{nullptr};
static_assert(std::atomic<const PROCESS_HANDLE*>::is_always_lock_free,
              "read inside a signal handler");

// Runs inside the signal handler, so it uses write() rather than stdio. A partial write continues
// from where it stopped, an interrupted one is retried, and any other failure drops the rest.
void write_text(const char* text) {
  size_t length = strlen(text);
  while (length > 0) {
    ssize_t written = write(STDERR_FILENO, text, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    length -= static_cast<size_t>(written);
  }
}

// Decimal digits of a non-negative number, without formatting functions.
void write_number(int value) {
  char digits[16];
  int count = 0;
  // Negating as unsigned keeps the smallest int well defined. Digits come out lowest first and are
  // reversed below: -42 is collected as "24" and written as "-42".
  unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0 && count < 15);
  char text[18];
  int length = 0;
  if (value < 0) text[length++] = '-';
  while (count > 0) text[length++] = digits[--count];
  text[length] = '\0';
  write_text(text);
}

// Returns null for a signal not listed here, with fatal left true, so an unknown signal ends the
// process.
const char* signal_text(int signal_number, bool& fatal) {
  fatal = true;
  switch (signal_number) {
    case SIGHUP:
      fatal = false;
      return "SIGHUP: terminal line hangup\n";
    case SIGINT:
      return "SIGINT: interrupt program\n";
    case SIGILL:
      return "SIGILL: illegal instruction\n";
    case SIGABRT:
      return "SIGABRT: abort called\n";
    case SIGBUS:
      return "SIGBUS: bus error\n";
    case SIGSEGV:
      return "SIGSEGV: segmentation violation\n";
    case SIGPIPE:
      fatal = false;
      return "SIGPIPE: write on a pipe with no reader\n";
    case SIGSYS:
      return "SIGSYS: system call given invalid argument\n";
    default:
      return nullptr;
  }
}

// Takes talve_dir, symstore and the HTTP proxy from init_data.xml, one
// line at a time.
void read_init_data_lines() {
  FILE* file = fopen_retry("init_data.xml", "r");
  if (file == nullptr) return;
  char line[256];
  char proxy_name[256] = {};
  int proxy_port = 0;
  while (fgets(line, sizeof line, file) != nullptr) {
    if (strstr(line, "</app_init_data>") != nullptr) break;
    if (find_element_text(line, "<talve_dir>", state.talve_dir, sizeof state.talve_dir)) continue;
    if (find_element_text(line, "<symstore>", state.symstore, sizeof state.symstore)) continue;
    if (strstr(line, "<use_http_proxy/>") != nullptr) {
      state.use_proxy = true;
      continue;
    }
    if (find_element_text(line, "<http_server_name>", proxy_name, sizeof proxy_name)) continue;
    if (const char* port = strstr(line, "<http_server_port>")) {
      // strtol reports overflow only through errno, so errno is cleared first; an overflowing port
      // leaves the earlier value in place. Base 0 also accepts prefixed numbers: "0x50" gives 80
      // and "010" gives 8.
      errno = 0;
      long value = strtol(port + strlen("<http_server_port>"), nullptr, 0);
      if (errno == 0) proxy_port = static_cast<int>(value);
    }
  }
  fclose(file);
  // Joined only after the loop, since the flag, the name and the port may stand in any order in
  // the file.
  if (state.use_proxy) {
    std::string server = std::string(proxy_name) + ":" + std::to_string(proxy_port);
    copy_bounded(state.proxy_server, server.c_str(), sizeof state.proxy_server);
  }
}

void compose_path(char* out, const std::string& directory, const char* name, const char* ending) {
  copy_bounded(out, (directory + name + ending).c_str(), kPathSize);
}

}  // namespace

const DIAG_STATE& diag_state() {
  return state;
}

int diag_setup(int32_t flags, const char* stdout_name, const char* stderr_name) {
  if (state.initialized) return ERR_INVALID_PARAMETER;
  // Set before the flags are checked, so a setup that fails also counts as done, and another
  // attempt is refused until diag_teardown().
  state.initialized = true;
  state.flags = flags;
  state.stdout_path[0] = state.stdout_old_path[0] = '\0';
  state.stderr_path[0] = state.stderr_old_path[0] = '\0';
  state.talve_dir[0] = state.symstore[0] = state.proxy_server[0] = '\0';
  state.use_proxy = false;
  if (((flags & DIAG_APPEND_STDERR) && (flags & DIAG_OVERWRITE_STDERR)) ||
      ((flags & DIAG_APPEND_STDOUT) && (flags & DIAG_OVERWRITE_STDOUT))) {
    return ERR_INVALID_PARAMETER;
  }
  // Left empty without DIAG_USER_DIRECTORY, which makes the paths relative to the working
  // directory: "stderr" becomes "stderr.txt" and "stderr.old".
  std::string directory;
  if (flags & DIAG_USER_DIRECTORY) {
    const char* home = getenv("HOME");
    char user_directory[kPathSize];
    copy_bounded(user_directory, (std::string(home != nullptr ? home : "") + "/.TALVE").c_str(),
                 sizeof user_directory);
    make_dir(user_directory);
    directory = std::string(user_directory) + "/";
  }
  compose_path(state.stdout_path, directory, stdout_name, ".txt");
  compose_path(state.stdout_old_path, directory, stdout_name, ".old");
  compose_path(state.stderr_path, directory, stderr_name, ".txt");
  compose_path(state.stderr_old_path, directory, stderr_name, ".old");
  // Rotation has to come before the reopening below, because mode "w" empties the file that is
  // being copied.
  if (flags & DIAG_ROTATE_STDERR) copy_file(state.stderr_path, state.stderr_old_path);
  if (flags & DIAG_ROTATE_STDOUT) copy_file(state.stdout_path, state.stdout_old_path);
  if (flags & (DIAG_APPEND_STDERR | DIAG_OVERWRITE_STDERR)) {
    bool append = (flags & DIAG_APPEND_STDERR) != 0;
    // Measured before reopening, so the figure is the size before this run adds its own output.
    if (append) get_file_size(state.stderr_path, &state.stderr_size);
    // Without "e": the reopened standard error must stay inheritable, or
    // every child would start with descriptor 2 closed (and its first open
    // file would become its error output).
    state.stderr_file = freopen(state.stderr_path, append ? "a" : "w", stderr);
    if (state.stderr_file == nullptr) return ERR_FOPEN_FAILED;
    // Unbuffered, so that stdio text and the handler's direct writes appear in order, and nothing
    // is lost at _exit(), which does not flush stdio.
    setvbuf(stderr, nullptr, _IONBF, 0);
  }
  if (flags & (DIAG_APPEND_STDOUT | DIAG_OVERWRITE_STDOUT)) {
    bool append = (flags & DIAG_APPEND_STDOUT) != 0;
    if (append) get_file_size(state.stdout_path, &state.stdout_size);
    state.stdout_file = freopen(state.stdout_path, append ? "a" : "w", stdout);
    if (state.stdout_file == nullptr) return ERR_FOPEN_FAILED;
  }
  // Installed after the streams are reopened, so that a stack trace lands in the new file.
  if (install_signal_handlers() != 0) return ERR_SIGNAL_OP;
  if (flags & DIAG_READ_INIT_DATA) read_init_data_lines();
  return 0;
}

int diag_setup_standard(int32_t flags) {
  return diag_setup(flags | DIAG_READ_INIT_DATA, "stdout", "stderr");
}

bool diag_is_active() {
  return state.initialized;
}

void diag_teardown() {
  state.initialized = false;
}

void diag_set_exit_status(int status) {
  state.signal_exit_code = status;
}

void diag_set_companion(const PROCESS_HANDLE* process) {
  companion = process;
}

int install_signal_handlers() {
  // backtrace() loads its unwinder on first use, which allocates: do that
  // now, outside any signal handler.
  void* warm_up[1];
  backtrace(warm_up, 1);
  for (int signal_number : {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE}) {
    struct sigaction action;
    if (sigaction(signal_number, nullptr, &action) != 0) continue;
    if (action.sa_handler == SIG_IGN) continue;
    action.sa_handler = talve_catch_signal;
    // The handler takes only the signal number, so the three-argument form must be switched off.
    // The other flags and the mask stay as sigaction() reported them.
    action.sa_flags &= ~SA_SIGINFO;
    sigaction(signal_number, &action, nullptr);
  }
  return 0;
}

extern "C" void talve_catch_signal(int signal_number) {
  bool fatal = true;
  const char* text = signal_text(signal_number, fatal);
  if (text != nullptr) {
    write_text(text);
  } else {
    write_text("unknown signal ");
    write_number(signal_number);
    write_text("\n");
  }
  // Returning from SIGPIPE lets the interrupted write fail with EPIPE instead of ending the
  // process.
  if (!fatal) return;
  void* frames[64];
  int count = backtrace(frames, 64);
  write_text("Stack trace (");
  write_number(count);
  write_text(" frames):\n");
  // Writes directly to the descriptor; backtrace_symbols() would call malloc, which may be in an
  // inconsistent state here.
  backtrace_symbols_fd(frames, count, STDERR_FILENO);
  write_text("\nExiting...\n");
  // A raw pidfd_send_signal or a read of /proc and kill: async-signal-safe.
  if (const PROCESS_HANDLE* process = companion.load()) process->send_signal(SIGKILL);
  // Skips exit handlers and static destructors, which could hang or fail after a crash. Nothing
  // runs after it, so the companion must be killed first.
  _exit(state.signal_exit_code);
}
