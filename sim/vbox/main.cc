// VBoxManage stand-in: a VirtualBox of our own for tests and demos. It
// keeps its registry under VBOX_USER_HOME (default $HOME/.VirtualBox),
// answers the command lines the wrapper sends in the real tool's forms,
// runs VMs as detached processes that execute guest scripts or boot real
// guests under QEMU (a VDI disk image: real_guest.h), injects faults
// on demand (faults.h), and logs every invocation to calls.log there.
// Settings in sim.conf there: profile=5.2|6.1|7.0|7.1|7.2, distribution=NAME,
// version=TEXT, kernel_module_warning=1 (grammar.h), extpack=0|1,
// hostinfo=normal|empty|no-processor-count|vboxdrv, locks_after_poweroff=N,
// snapshot_seconds=S (how long an online snapshot shows), restore_seconds=S
// (how long a VM started from a snapshot shows "restoring"; 0.2 by default),
// process_id_seconds=S (how long a scripted VM's log takes to name its
// process; 0 by default),
// qemu=PATH and qemu_img=PATH (the QEMU binaries real guests use; found on
// PATH otherwise).
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sim/vbox/commands.h"
#include "sim/vbox/faults.h"
#include "sim/vbox/grammar.h"
#include "sim/vbox/vbox_store.h"
#include "sim/vbox/vm_process.h"

namespace {

// One argument as it appears in the call log: quoted when it holds blanks
// or quotes, control bytes escaped.
std::string shown(const std::string& arg) {
  std::string out;
  bool quote = arg.empty() || arg.find_first_of(" \t\"'\\") != std::string::npos;
  for (unsigned char c : arg) {
    if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else if (quote && (c == '"' || c == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return quote ? "\"" + out + "\"" : out;
}

void log_call(const std::string& home, const std::vector<std::string>& args,
              const SIM_ANSWER& answer, const SIM_FAULT& fault) {
  FILE* log = fopen((home + "/calls.log").c_str(), "ae");
  if (log == nullptr) return;
  timeval now;
  gettimeofday(&now, nullptr);
  std::string line = std::to_string(now.tv_sec) + "." +
                     std::to_string(now.tv_usec / 1000 + 1000).substr(1) + " " +
                     std::to_string(getpid());
  for (const std::string& arg : args) line += " " + shown(arg);
  line += " => " + std::to_string(answer.exit_code);
  if (!fault.action.empty()) line += " FAULT: " + fault.action + " " + fault.argument;
  if (!answer.refused.empty()) line += " REFUSED: " + answer.refused;
  fprintf(log, "%s\n", line.c_str());
  fclose(log);
}

std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string error_text(const std::string& hex) {
  return "VBoxManage: error: The operation failed\nVBoxManage: error: Details: code E_FAIL (" +
         hex + "), component SessionMachine, interface IMachine, callee nsISupports\n";
}

struct SIGNAL_NAME {
  int number;
  const char* name;
};
constexpr SIGNAL_NAME kSignalNames[] = {
    {SIGHUP, "HUP"}, {SIGINT, "INT"},   {SIGQUIT, "QUIT"}, {SIGILL, "ILL"},   {SIGABRT, "ABRT"},
    {SIGBUS, "BUS"}, {SIGKILL, "KILL"}, {SIGSEGV, "SEGV"}, {SIGPIPE, "PIPE"}, {SIGTERM, "TERM"},
};

const char* signal_name(int number) {
  for (const SIGNAL_NAME& entry : kSignalNames) {
    if (entry.number == number) return entry.name;
  }
  return "?";
}

// The stall fault: hangs until a signal ends it and says which one did.
int stall_log_fd = -1;
bool stall_ignores_term = false;

void stall_note(const char* what, int signal_number) {
  char line[128];
  int length = snprintf(line, sizeof line, "%d %s SIG%s\n", static_cast<int>(getpid()), what,
                        signal_name(signal_number));
  if (stall_log_fd >= 0 && length > 0) {
    ssize_t written = write(stall_log_fd, line, static_cast<size_t>(length));
    (void)written;
  }
}

void on_stall_signal(int signal_number) {
  if (signal_number == SIGTERM && stall_ignores_term) {
    stall_note("ignored", signal_number);
    return;
  }
  stall_note("ended by", signal_number);
  _exit(128 + signal_number);
}

[[noreturn]] void stall(const std::string& home, const std::vector<std::string>& args,
                        const std::string& argument) {
  stall_log_fd =
      open((home + "/stalls.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  stall_ignores_term = argument == "ignore-term";
  std::string line = std::to_string(getpid()) + " started";
  for (const std::string& arg : args) line += " " + arg;
  line += "\n";
  // The handlers come first: a test that sees "started" may end the call
  // at once, and the signal that ends it must be recorded.
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) {
    signal(signal_number, on_stall_signal);
  }
  if (stall_log_fd >= 0 && write(stall_log_fd, line.c_str(), line.size()) < 0) _exit(1);
  for (;;) pause();
}

[[noreturn]] void die(const std::string& argument) {
  int signal_number = atoi(argument.c_str());
  for (const SIGNAL_NAME& entry : kSignalNames) {
    if (argument == entry.name || argument == std::string("SIG") + entry.name) {
      signal_number = entry.number;
    }
  }
  if (signal_number <= 0) signal_number = SIGKILL;
  signal(signal_number, SIG_DFL);
  raise(signal_number);
  _exit(128 + signal_number);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--quarvel-vm-process") {
    record_vm_process(getpid());
    run_vm_process(argv[2], argv[3]);
  }
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  self_executable = length > 0 ? std::string(self, static_cast<size_t>(length)) : argv[0];

  std::vector<std::string> args(argv + 1, argv + argc);
  while (!args.empty() && (args[0] == "-q" || args[0] == "--nologo")) args.erase(args.begin());
  std::string home = stand_in_home();

  auto store = std::make_unique<SIM_STORE>(home);
  SIM_FAULT fault = take_fault(home, args);
  SIM_ANSWER answer;
  if (fault.action == "stall" || fault.action == "die") {
    store.reset();
    log_call(home, args, answer, fault);
    if (fault.action == "stall") stall(home, args, fault.argument);
    die(fault.argument);
  }
  if (fault.action == "hang") {
    store.reset();  // others may go on meanwhile
    usleep(static_cast<useconds_t>(atof(fault.argument.c_str()) * 1e6));
    store = std::make_unique<SIM_STORE>(home);
    run_command(*store, args, answer);
  } else if (fault.action == "code") {
    answer.errors = error_text(fault.argument);
    answer.exit_code = 1;
  } else if (fault.action == "rpc") {
    answer.errors =
        "VBoxManage: error: The RPC server is unavailable (RPC_S_SERVER_UNAVAILABLE)\n"
        "VBoxManage: error: Details: code RPC_S_SERVER_UNAVAILABLE, component VirtualBoxWrap\n";
    answer.exit_code = 1;
  } else if (fault.action == "empty") {
    answer.exit_code = 1;
  } else if (fault.action == "noop") {
  } else {
    run_command(*store, args, answer);
    if (fault.action == "error-exit0") {
      answer.errors += error_text(fault.argument);
      answer.exit_code = 0;
    } else if (fault.action == "crlf") {
      answer.output = with_crlf(answer.output);
      answer.errors = with_crlf(answer.errors);
    }
  }
  log_call(home, args, answer, fault);
  if (fault.action == "late") {
    // The work is done (a started VM runs); the answer comes later, as
    // when startvm waits for a slow VM to power on.
    store.reset();
    usleep(static_cast<useconds_t>(atof(fault.argument.c_str()) * 1e6));
    store = std::make_unique<SIM_STORE>(home);
  }
  // The launcher's warning comes before everything, on standard output.
  if (fault.action != "empty" && profile_of(*store).module_warning)
    fputs(kKernelModuleWarning, stdout);
  store.reset();
  fputs(answer.output.c_str(), stdout);
  fflush(stdout);
  fputs(answer.errors.c_str(), stderr);
  return answer.exit_code;
}
