#include "qemu/run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "lib/clock.h"

namespace {

[[noreturn]] void exec_child(const std::vector<std::string>& argv, int in, int out, pid_t parent) {
  setpgid(0, 0);
  // Ends with its caller, however that ends (a killed wrapper's qemu-img
  // would go on writing into the slot).
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);
  dup2(in, 0);
  dup2(out, 1);
  dup2(out, 2);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// Reads the child's output until it closes or the deadline passes.
void drain(int fd, std::string& output, double deadline) {
  for (;;) {
    double left = deadline - monotonic_seconds();
    if (left <= 0) return;
    pollfd ready = {fd, POLLIN, 0};
    int count = poll(&ready, 1, static_cast<int>(left * 1000) + 1);
    if (count < 0 && errno != EINTR) return;
    if (count <= 0) continue;
    char chunk[4096];
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    output.append(chunk, static_cast<size_t>(got));
  }
}

}  // namespace

int run_tool(const std::vector<std::string>& argv, const std::string& input, std::string& output,
             double timeout) {
  if (argv.empty()) return -1;
  double deadline = monotonic_seconds() + timeout;
  int in[2], out[2];
  // The input goes through a socket, so that a tool that ends unread
  // costs no SIGPIPE.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return -1;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return -1;
  }
  pid_t parent = getpid();
  pid_t child = fork();
  if (child == 0) exec_child(argv, in[0], out[1], parent);
  close(in[0]);
  close(out[1]);
  if (child < 0) {
    close(in[1]);
    close(out[0]);
    return -1;
  }
  setpgid(child, child);  // also here, so that the kill below cannot miss it
  // A probe's input is a few lines: it fits the pipe and never blocks.
  if (!input.empty() && send(in[1], input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
    // The tool then sees end of file at once, as if given nothing.
  }
  close(in[1]);
  drain(out[0], output, deadline);
  close(out[0]);
  int status = 0;
  for (;;) {
    pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) return -1;
    if (done == 0 && monotonic_seconds() > deadline) {
      kill(-child, SIGKILL);
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      return -2;
    }
    if (done == 0) usleep(10000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
