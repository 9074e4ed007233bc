// Finding QEMU's programs and reading their version.
#include "vmcontrol/qemu/qemu_environment.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/clock.h"
#include "lib/errors.h"
#include "lib/file_util.h"

namespace {

constexpr size_t kMaxOutput = 65536;

// Reads what the pipe has within the deadline; false at its end.
bool read_some(int fd, double deadline, std::string& output) {
  // True means only that the pipe has not ended: an expired deadline, a poll timeout and an
  // interrupted read give it too. The caller therefore has to test the clock itself before each
  // call.
  double left = deadline - monotonic_seconds();
  if (left <= 0) return true;
  pollfd ready = {fd, POLLIN, 0};
  // The added millisecond makes up for truncation: with 0.0004 seconds left the product is 0, and
  // poll would return at once and make the caller spin until the deadline.
  int waited = poll(&ready, 1, static_cast<int>(left * 1000) + 1);
  if (waited <= 0) return true;
  char chunk[4096];
  ssize_t got = read(fd, chunk, sizeof chunk);
  if (got < 0) return errno == EINTR || errno == EAGAIN;
  if (got == 0) return false;
  // Past the limit the rest is read and dropped, so that the child never
  // blocks on a full pipe.
  size_t room = kMaxOutput - output.size();
  // With 65000 bytes held, room is 536, so a full chunk of 4096 adds 536 bytes and later chunks
  // add none.
  output.append(chunk, static_cast<size_t>(got) < room ? static_cast<size_t>(got) : room);
  return true;
}

// Waits for the child until the deadline; true when it was reaped.
bool reap_until(pid_t child, double deadline, int& status) {
  for (;;) {
    pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) return true;
    // An error such as ECHILD means there is no child left to wait for, so the wait ends here
    // instead of polling on to the deadline.
    if (done < 0 && errno != EINTR) return true;
    // Tested after waitpid, so a child that has already ended is still reaped when reading its
    // output used up all the time.
    if (monotonic_seconds() >= deadline) return false;
    usleep(5000);
  }
}

}  // namespace

bool parse_qemu_version(const std::string& output, std::string& version) {
  size_t start = 0;
  while (start < output.size()) {
    size_t feed = output.find('\n', start);
    std::string line = output.substr(start, feed == std::string::npos ? feed : feed - start);
    start = feed == std::string::npos ? output.size() : feed + 1;
    for (size_t at = line.find(" version "); at != std::string::npos;
         at = line.find(" version ", at + 1)) {
      // 9 is the length of " version ", so `end` starts on the first character of the number.
      size_t end = at + 9;
      int parts = 0;
      bool digits = false;
      while (end < line.size()) {
        char c = line[end];
        if (isdigit(static_cast<unsigned char>(c))) {
          // A part is counted at its first digit. "7.2.22 (" stops at the space with three parts
          // and is accepted, while "7.2." ends with `digits` false and is refused, as is "7..2" at
          // its second dot.
          if (!digits) ++parts;
          digits = true;
        } else if (c == '.' && digits) {
          digits = false;
        } else {
          break;
        }
        ++end;
      }
      // "7." is no version; a lone "7" neither: QEMU always prints three parts.
      if (parts >= 2 && digits) {
        version = line.substr(at + 9, end - at - 9);
        return true;
      }
    }
  }
  return false;
}

void run_bounded(const std::vector<std::string>& argv, double seconds, BOUNDED_RUN& run) {
  run = BOUNDED_RUN();
  if (argv.empty()) return;
  int out[2], failed[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  // This pipe reports a failed exec. A successful execv closes its write end through O_CLOEXEC, so
  // the parent reads end of file; a failed one leaves an errno in it.
  if (pipe2(failed, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return;
  }
  // The array is built before the fork, so the child allocates nothing. Its pointers lead into the
  // strings of `argv`, which outlive the exec.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd >= 0) dup2(null_fd, 0);
    // The copies made by dup2 do not inherit O_CLOEXEC, so descriptors 0 to 2 survive the exec
    // while the pipe ends themselves are closed by it.
    dup2(out[1], 1);
    dup2(out[1], 2);
    execv(args[0], args.data());
    int code = errno;
    ssize_t ignored = write(failed[1], &code, sizeof code);
    (void)ignored;
    _exit(127);
  }
  // The parent has to give up its write ends, or neither pipe would ever reach end of file for it.
  close(out[1]);
  close(failed[1]);
  if (child < 0) {
    close(out[0]);
    close(failed[0]);
    return;
  }
  // Called on both sides of the fork: whichever process runs first, the group exists before the
  // parent could need to kill it.
  setpgid(child, child);
  int exec_errno = 0;
  ssize_t got;
  while ((got = read(failed[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  close(failed[0]);
  run.started = got == 0;
  // The clock starts once the exec has succeeded or failed; reading the output and waiting for the
  // exit share this one deadline.
  double deadline = monotonic_seconds() + seconds;
  while (monotonic_seconds() < deadline && read_some(out[0], deadline, run.output)) {
  }
  close(out[0]);
  int status = 0;
  // End of output is not the end of the program, which may close its output and run on, so the
  // exit gets a wait of its own.
  if (!reap_until(child, deadline, status)) {
    // Not yet reaped, so the group's id is still this child's: the kill
    // reaches only what it started.
    run.timed_out = true;
    kill(-child, SIGKILL);
    kill(child, SIGKILL);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return;
  }
  // A program ended by a signal keeps the -1, and so does a failed exec, whose 127 would otherwise
  // pass for the program's own status.
  if (run.started && WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
}

namespace {

// The program's path: the override when set, else the one on PATH.
int locate(const char* name, const char* override_variable, std::string& path,
           std::string& reason) {
  const char* override_path = getenv(override_variable);
  if (override_path != nullptr && *override_path != '\0') {
    // A bad override is an error and does not fall back to PATH, so a mistyped path cannot
    // silently select another QEMU. A variable set to the empty string counts as unset.
    if (override_path[0] != '/' || !is_executable_file(override_path)) {
      reason = std::string(override_variable) + " names '" + override_path +
               "', which is not an executable file.";
      return ERR_NOT_FOUND;
    }
    path = override_path;
    return 0;
  }
  const char* search = getenv("PATH");
  path = find_program(name, search != nullptr ? search : "/usr/local/bin:/usr/bin:/bin");
  if (path.empty()) {
    reason = std::string("QEMU is not installed: ") + name + " was not found on PATH.";
    return ERR_NOT_FOUND;
  }
  return 0;
}

// Runs `path --version` and reads the version from it.
int query_version(const std::string& path, double seconds, std::string& version,
                  std::string& first_line, std::string& reason) {
  BOUNDED_RUN run;
  run_bounded({path, "--version"}, seconds, run);
  if (!run.started) {
    reason = path + " could not be run.";
    return ERR_EXEC_FAILED;
  }
  if (run.timed_out) {
    reason = path + " --version did not answer within " +
             std::to_string(static_cast<int>(seconds)) + " seconds.";
    return ERR_TIMEOUT;
  }
  // Without a newline, find gives npos and the whole output becomes the first line.
  first_line = run.output.substr(0, run.output.find('\n'));
  if (run.exit_status != 0) {
    reason = path + " --version failed (exit status " + std::to_string(run.exit_status) + ").";
    return ERR_EXEC_FAILED;
  }
  if (!parse_qemu_version(run.output, version)) {
    reason = path + " --version printed no version.";
    return ERR_BAD_FILE_FORMAT;
  }
  return 0;
}

}  // namespace

int detect_qemu(QEMU_TOOLS& tools, std::string& reason, double seconds) {
  tools = QEMU_TOOLS();
  int result = locate("qemu-system-x86_64", "QUARVEL_QEMU", tools.system, reason);
  // Both programs are located before either is run, so a missing qemu-img is reported without
  // waiting for the emulator's answer.
  if (result == 0) result = locate("qemu-img", "QUARVEL_QEMU_IMG", tools.img, reason);
  if (result != 0) return result;
  result = query_version(tools.system, seconds, tools.version, tools.version_line, reason);
  if (result != 0) return result;
  std::string img_version, img_line;
  // The version of qemu-img is dropped; the query shows that the program runs and answers. Each
  // query has its own limit, so the two may take about 20 seconds at the default of 10.
  return query_version(tools.img, seconds, img_version, img_line, reason);
}

std::string qemu_detected_line(const QEMU_TOOLS& tools) {
  return "Detected: QEMU " + tools.version;
}
