/*
 * Runs one slirp4netns child per SLIRP_NET record and talks to its API socket. start_slirp forks
 * the child and leaves its pid and two pipe ends in the record, wait_slirp_ready consumes the
 * readiness pipe, and stop_slirp closes what remains and reaps the child. slirp_request needs no
 * record: it finds the process through the socket in the same folder and carries texts such as the
 * one hostfwd_request builds. The other functions only build tc arguments, probe the host or word
 * a failure.
 */
#include "qemu/slirp_net.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/clock.h"
#include "lib/errors.h"
#include "lib/file_util.h"
#include "qemu/qmp_client.h"

namespace {

// Resets the descriptor to -1, so closing twice cannot hit a number that has since been reused.
void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The remaining milliseconds to `deadline`, at least 0.
int millis_to(double deadline) {
  // Rounded up, because truncation would turn the last fraction of a millisecond into a busy loop
  // of zero waits: 0.0004 s left gives 1, 0.25 s gives 251.
  double left = deadline - monotonic_seconds();
  return left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
}

}  // namespace

// The record is written only on success and without closing what it held, so one still in use must
// go through stop_slirp first.
int start_slirp(const std::string& program, pid_t target, const std::string& folder,
                SLIRP_NET& net) {
  int exit_pipe[2], ready_pipe[2];
  if (pipe2(exit_pipe, O_CLOEXEC) != 0) return ERR_FORK_FAILED;
  if (pipe2(ready_pipe, O_CLOEXEC) != 0) {
    close(exit_pipe[0]);
    close(exit_pipe[1]);
    return ERR_FORK_FAILED;
  }
  std::string proc = "/proc/" + std::to_string(target) + "/ns/";
  std::vector<std::string> argv = {program,
                                   "--configure",
                                   "--disable-host-loopback",
                                   std::string("--cidr=") + kNamespaceCidr,
                                   "--exit-fd=3",
                                   "--ready-fd=4",
                                   std::string("--api-socket=") + kSlirpSocket,
                                   "--userns-path=" + proc + "user",
                                   "--netns-type=path",
                                   proc + "net",
                                   kNamespaceDevice};
  // Built before the fork, so the child allocates nothing for it; the pointers lead into `argv`,
  // which must stay unchanged until the exec.
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t parent = getpid();
  pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A caller that died between the fork and the prctl sends no death signal, but the changed
    // parent id shows it.
    if (getppid() != parent) _exit(1);
    if (chdir(folder.c_str()) != 0) _exit(1);
    // Files and sockets created from here on get at most mode 0600, which keeps the API socket to
    // this user.
    umask(0177);
    int null_fd = open("/dev/null", O_RDONLY);
    int errors_fd = open(kSlirpErrors, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Above 4 first, so that the dup2 below cannot close one of them.
    int exit_end = fcntl(exit_pipe[0], F_DUPFD, 10);
    int ready_end = fcntl(ready_pipe[1], F_DUPFD, 10);
    if (null_fd < 0 || errors_fd < 0 || exit_end < 0 || ready_end < 0) _exit(1);
    dup2(null_fd, 0);
    dup2(errors_fd, 1);
    dup2(errors_fd, 2);
    // dup2 clears close-on-exec on the new number, so 3 and 4 survive the exec and match --exit-fd
    // and --ready-fd above.
    dup2(exit_end, 3);
    dup2(ready_end, 4);
#ifdef SYS_close_range
    // Closes every inherited descriptor from 5 up, the copies at 10 and above included; the loop
    // does it where the system call is missing or fails.
    if (syscall(SYS_close_range, 5U, ~0U, 0U) != 0)
#endif
      for (int fd = 5; fd < 65536; ++fd) close(fd);
    // A signal mask survives exec, so signals blocked in the caller would stay blocked in the
    // tool.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // The child's ends must go here: while this process held the ready pipe's write end, a child
  // that died early would never show as end of file.
  close(exit_pipe[0]);
  close(ready_pipe[1]);
  if (child < 0) {
    close(exit_pipe[1]);
    close(ready_pipe[0]);
    return ERR_FORK_FAILED;
  }
  setpgid(child, child);
  net.pid = child;
  net.exit_fd = exit_pipe[1];
  net.ready_fd = ready_pipe[0];
  return 0;
}

int wait_slirp_ready(SLIRP_NET& net, double timeout) {
  double deadline = monotonic_seconds() + timeout;
  for (;;) {
    pollfd ready = {net.ready_fd, POLLIN, 0};
    int got = poll(&ready, 1, millis_to(deadline));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return ERR_TIMEOUT;
    char byte = 0;
    ssize_t read_bytes = read(net.ready_fd, &byte, 1);
    if (read_bytes < 0 && errno == EINTR) continue;
    // Closed on either outcome, so the answer can be had once; after a timeout the descriptor
    // stays open and the wait can be repeated.
    close_fd(net.ready_fd);
    // One byte is the readiness report; end of file means the child ended without sending it.
    return read_bytes == 1 ? 0 : ERR_NOT_FOUND;
  }
}

void stop_slirp(SLIRP_NET& net, double grace) {
  close_fd(net.exit_fd);
  close_fd(net.ready_fd);
  // A pid of 0 must not go further: waitpid and kill would take it as the caller's whole process
  // group.
  if (net.pid <= 0) return;
  double deadline = monotonic_seconds() + grace;
  int status = 0;
  for (;;) {
    // Polled rather than blocking, so that the grace period can run out; a grace of 0 still gets
    // one look before the kill.
    pid_t got = waitpid(net.pid, &status, WNOHANG);
    if (got == net.pid || (got < 0 && errno != EINTR)) break;
    if (monotonic_seconds() >= deadline) {
      // Still the caller's unreaped child: the id names no other process.
      kill(net.pid, SIGKILL);
      while (waitpid(net.pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    sleep_seconds(0.01);
  }
  net.pid = 0;
}

std::string hostfwd_request(int host_port, int namespace_port) {
  return "{\"execute\": \"add_hostfwd\", \"arguments\": {\"proto\": \"tcp\", \"host_addr\": "
         "\"127.0.0.1\", \"host_port\": " +
         std::to_string(host_port) + ", \"guest_addr\": \"" + kNamespaceAddress +
         "\", \"guest_port\": " + std::to_string(namespace_port) + "}}";
}

int slirp_request(const std::string& folder, const std::string& request, std::string& error,
                  double timeout) {
  error.clear();
  // One deadline covers all the reads, so a reply arriving in pieces cannot extend the wait.
  double deadline = monotonic_seconds() + timeout;
  int fd = connect_in_folder(folder, kSlirpSocket);
  if (fd < 0) return ERR_CONNECT_FAILED;
  std::string reply;
  bool sent = send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(request.size());
  // slirp4netns answers one request a connection, then closes it.
  while (sent && reply.size() < 4096) {
    pollfd readable = {fd, POLLIN, 0};
    int got = poll(&readable, 1, millis_to(deadline));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      close(fd);
      return ERR_TIMEOUT;
    }
    char chunk[512];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  if (reply.find("\"return\"") != std::string::npos) return 0;
  // Prefers the "desc" text of the error object, then the raw reply; a short send skips the loop
  // and ends here as "no answer".
  if (!json_string_value(reply, "desc", error)) error = reply.empty() ? "no answer" : reply;
  return reply.empty() ? ERR_CONNECT_FAILED : ERR_BIND_FAILED;
}

std::string tap_rate_arguments(int kilobytes) {
  if (kilobytes <= 0) return std::string("qdisc del dev ") + kNamespaceDevice + " root";
  // tbf needs a bucket of at least a timer tick's bytes (at 100 Hz) and
  // of a whole packet.
  long rate = static_cast<long>(kilobytes) * 1024;
  // A hundredth of a second's bytes, but at least 16384: 100 KB/s gives 1024 and is raised to
  // 16384, while 2000 KB/s gives 20480.
  long burst = rate / 100 > 16384 ? rate / 100 : 16384;
  return std::string("qdisc replace dev ") + kNamespaceDevice + " root tbf rate " +
         std::to_string(rate) + "bps burst " + std::to_string(burst) + " latency 400ms";
}

std::string missing_network_piece(const std::string& tun_device, std::string& slirp_path) {
  const char* search = getenv("PATH");
  slirp_path =
      find_program("slirp4netns", search != nullptr ? search : "/usr/local/bin:/usr/bin:/bin");
  if (slirp_path.empty()) {
    return "Under QEMU the job's network needs slirp4netns, which is not installed: install the "
           "package slirp4netns.";
  }
  // Really opening the device tests the permissions as they apply to this process, and creates no
  // interface by itself.
  int fd = open(tun_device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return "Under QEMU the job's network needs " + tun_device +
           " readable and writable by this account (" + strerror(errno) +
           "): give it mode 0666, as most distributions do.";
  }
  close(fd);
  return "";
}

std::string namespace_failure_reason(int code) {
  return std::string(
             "Under QEMU the job's network needs a user namespace of its own, which this "
             "host refuses (") +
         strerror(code) +
         "): allow user namespaces (sysctl user.max_user_namespaces, or "
         "kernel.unprivileged_userns_clone=1).";
}
