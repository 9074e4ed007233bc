#include "qemu/qemu_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace {

// Every descriptor from 3 on, after fork.
void close_inherited() {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
  for (int fd = 3; fd < 65536; ++fd) close(fd);
}

// One whole write of `text` to the /proc file `path`: 0 or errno.
int write_proc(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ssize_t length = static_cast<ssize_t>(strlen(text));
  int code = write(fd, text, static_cast<size_t>(length)) == length ? 0 : errno;
  close(fd);
  return code == 0 ? 0 : code;
}

// The child's set-up of the namespaces it was made in: its user the
// namespace's root, its mounts its own. 0 or errno.
int enter_own_network(const char* uid_map, const char* gid_map, const char* resolv_conf) {
  int code = write_proc("/proc/self/setgroups", "deny");
  if (code == 0) code = write_proc("/proc/self/uid_map", uid_map);
  if (code == 0) code = write_proc("/proc/self/gid_map", gid_map);
  if (code != 0) return code;
  // The bind below stays in this namespace.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  // Without it the guest's names are still resolved by address; a host
  // without the file keeps its own.
  if (resolv_conf[0] != '\0') mount(resolv_conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr);
  return 0;
}

}  // namespace

pid_t start_qemu_process(const std::vector<std::string>& argv, const QEMU_PROCESS& how) {
  // Everything exec needs is made before fork: a threaded parent's child
  // may not allocate.
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    bool replaced = false;
    for (const auto& [key, value] : how.environment) {
      replaced = replaced ||
                 (strncmp(*entry, key.c_str(), key.size()) == 0 && (*entry)[key.size()] == '=');
    }
    if (!replaced) environment.push_back(*entry);
  }
  for (const auto& [key, value] : how.environment) environment.push_back(key + "=" + value);
  std::vector<char*> args, envp;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  std::string errors = how.folder + "/" + how.errors;
  std::string uid_map = "0 " + std::to_string(geteuid()) + " 1\n";
  std::string gid_map = "0 " + std::to_string(getegid()) + " 1\n";

  pid_t parent = getpid();
  // The namespaces are made with the child, not by unshare in it: unshare
  // refuses a new user namespace to a process with a second thread, which
  // some runtimes start in a forked child.
  pid_t child = how.own_network
                    ? static_cast<pid_t>(
                          syscall(SYS_clone, SIGCHLD | CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS,
                                  nullptr, nullptr, nullptr, nullptr))
                    : fork();
  if (child < 0 && how.own_network && how.namespace_error != nullptr) *how.namespace_error = errno;
  if (child != 0) {
    if (child > 0 && how.own_group) setpgid(child, child);  // no race with a kill by group
    return child;
  }
  if (how.own_group) setpgid(0, 0);
  if (how.die_with_parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
  }
  if (how.own_network) {
    close(how.parent_fds[0]);
    close(how.parent_fds[1]);
    char code = static_cast<char>(
        enter_own_network(uid_map.c_str(), gid_map.c_str(), how.resolv_conf.c_str()));
    if (write(how.report_fd, &code, 1) != 1 || code != 0) _exit(1);
    char go = 0;
    if (read(how.go_fd, &go, 1) != 1) _exit(1);
  }
  if (chdir(how.folder.c_str()) != 0) _exit(1);
  // Sockets and files 0600, folders 0700. The share's mapped models make
  // the guest's folders and their metadata folders through this umask: a
  // folder without its owner's search bit is one QEMU itself cannot use
  // unless it runs as root.
  umask(0077);
  int null_fd = open("/dev/null", O_RDONLY);
  int errors_fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (null_fd < 0 || errors_fd < 0) _exit(1);
  dup2(null_fd, 0);
  dup2(errors_fd, 1);
  dup2(errors_fd, 2);
  close_inherited();
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number != SIGKILL && signal_number != SIGSTOP) signal(signal_number, SIG_DFL);
  }
  execve(args[0], args.data(), envp.data());
  _exit(127);
}
