// cgroup v2 CPU caps, the bandwidth note, priority and CPU time of QEMU.
#include "vmcontrol/qemu/qemu_resources.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/errors.h"
#include "lib/proc_info.h"

namespace {

// True means only that the file could be opened: a read error ends the loop and keeps what came
// before it. The size limit is checked before each chunk, so the text can pass 1 MiB by less than
// one chunk.
bool read_small(const std::string& path, std::string& text) {
  text.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[4096];
  while (text.size() < 1048576) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  return true;
}

// One write of a whole text, as cgroup files take them; errno on failure.
int write_text(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ssize_t written = write(fd, text.data(), text.size());
  // A short write sets no errno, so it is reported as EIO. An error from close counts only when
  // the write itself went well, so the first cause is kept.
  int code = written == static_cast<ssize_t>(text.size()) ? 0 : (written < 0 ? errno : EIO);
  if (close(fd) != 0 && code == 0) code = errno;
  return code;
}

// Blanks around both text and word make the match whole: "cpu" is found in "cpuset cpu io" but not
// in "cpuset io". Line feeds count as blanks because these files end with one.
bool has_word(const std::string& text, const std::string& word) {
  std::string padded = " " + text + " ";
  for (char& c : padded) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return padded.find(" " + word + " ") != std::string::npos;
}

// Mount points in mountinfo write a blank, tab, line feed and backslash
// as three-digit octal escapes.
std::string unescaped(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // For example, "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank. A first digit of at most 3 keeps
    // the value within one byte, and a backslash with fewer than three characters after it is
    // copied as it is.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Fields count from 0 and are split at single blanks; a line with too few of them gives "". For
// the last field find returns npos, and substr then stops at the end of the line.
std::string field_of(const std::string& line, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) {
    start = line.find(' ', start);
    if (start == std::string::npos) return "";
    ++start;
  }
  return line.substr(start, line.find(' ', start) - start);
}

// The cgroup2 mount's root (the part of the hierarchy it shows) and mount
// point; false when there is none.
bool cgroup2_mount(const std::string& mountinfo, std::string& root, std::string& point) {
  size_t start = 0;
  while (start < mountinfo.size()) {
    size_t end = mountinfo.find('\n', start);
    std::string line = mountinfo.substr(start, end == std::string::npos ? end : end - start);
    start = end == std::string::npos ? mountinfo.size() : end + 1;
    // The number of optional fields before " - " varies, so the file system type is looked up
    // after the separator, while root and mount point have fixed places from the start. The first
    // cgroup2 mount is taken.
    size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    root = unescaped(field_of(line, 3));
    point = unescaped(field_of(line, 4));
    return !point.empty();
  }
  return false;
}

}  // namespace

// Joins two views of the same cgroup: its path within the hierarchy and the place where that
// hierarchy is mounted. An empty result means failure, with the cause in `why`.
std::string own_cgroup_folder(const CGROUP_PATHS& paths, std::string& why) {
  std::string self, mountinfo, root, point;
  if (!read_small(paths.self, self) || !read_small(paths.mountinfo, mountinfo)) {
    why = "the process's cgroup cannot be read";
    return "";
  }
  if (!cgroup2_mount(mountinfo, root, point)) {
    why = "no cgroup v2 hierarchy is mounted";
    return "";
  }
  // The unified hierarchy's line is "0::/path".
  std::string path;
  bool found = false;
  // The line may be the first or, on hosts that also mount v1 hierarchies, a later one. The skip
  // is 3 characters at the start and 4 elsewhere, for the line feed that was matched too.
  size_t at = self.compare(0, 3, "0::") == 0 ? 0 : self.find("\n0::");
  if (at != std::string::npos) {
    at += at == 0 ? 3 : 4;
    path = self.substr(at, self.find('\n', at) - at);
    found = !path.empty() && path[0] == '/';
  }
  // A path with "/.." lies outside the process's cgroup namespace, and " (deleted)" marks a
  // removed cgroup; neither names a folder under the mount.
  if (!found || path.find("/..") != std::string::npos ||
      path.find(" (deleted)") != std::string::npos) {
    why = "the process has no place in the cgroup v2 hierarchy";
    return "";
  }
  if (root != "/") {
    if (path.compare(0, root.size(), root) != 0) {
      why = "the process's cgroup lies outside the mounted cgroup v2 hierarchy";
      return "";
    }
    path.erase(0, root.size());
  }
  // The hierarchy's top adds nothing to the mount point, so no trailing slash is left: point
  // "/sys/fs/cgroup" with path "/" stays "/sys/fs/cgroup", and with "/a/b" becomes
  // "/sys/fs/cgroup/a/b".
  if (path == "/") path.clear();
  return point + path;
}

// The order matters: a child has a cpu.max file only when its parent both offers the cpu
// controller and passes it on. `folder` is set only on success.
int make_cpu_cgroup(const std::string& parent, const std::string& name, std::string& folder,
                    std::string& why) {
  std::string controllers, enabled;
  if (!read_small(parent + "/cgroup.controllers", controllers) || !has_word(controllers, "cpu")) {
    why = "the cgroup " + parent + " offers no cpu controller";
    return ERR_NOT_FOUND;
  }
  // The result may be ignored: an unreadable file leaves `enabled` empty, and the write below then
  // reports the real error.
  read_small(parent + "/cgroup.subtree_control", enabled);
  if (!has_word(enabled, "cpu")) {
    int code = write_text(parent + "/cgroup.subtree_control", "+cpu");
    if (code != 0) {
      // cgroup v2 refuses with EBUSY when a cgroup other than the root holds processes itself and
      // is to hand such a controller to its children.
      why = "the cgroup " + parent + " cannot give its children the cpu controller (" +
            strerror(code) + (code == EBUSY ? ": it holds processes" : "") + ")";
      return ERR_WRITE_FAILED;
    }
  }
  std::string path = parent + "/" + name;
  struct stat info;
  // A folder left from an earlier run is taken over as it is.
  if (mkdir(path.c_str(), 0755) != 0 &&
      (errno != EEXIST || stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))) {
    why = "the cgroup " + path + " cannot be made (" + strerror(errno == 0 ? EEXIST : errno) + ")";
    return ERR_MKDIR_FAILED;
  }
  folder = path;
  return 0;
}

int prepare_cpu_cgroup(const CGROUP_PATHS& paths, const std::string& name, std::string& folder,
                       std::string& why) {
  std::string parent = own_cgroup_folder(paths, why);
  if (parent.empty()) return ERR_NOT_FOUND;
  return make_cpu_cgroup(parent, name, folder, why);
}

// Writing one process id moves the process with all its threads; children it forks later start in
// the same cgroup.
int move_to_cgroup(const std::string& folder, pid_t pid) {
  return write_text(folder + "/cgroup.procs", std::to_string(pid)) == 0 ? 0 : ERR_WRITE_FAILED;
}

// The text is quota and period in microseconds, and the percentage applies to each virtual CPU: 50
// with 4 CPUs gives 50 * 1000 * 4, "200000 100000", two host CPUs' worth of time. From 100 on
// there is no limit, and a percentage below 1 counts as 1 so that the quota cannot be 0.
std::string cpu_max_text(int percentage, int cpus) {
  if (percentage >= 100) return "max 100000";
  if (percentage < 1) percentage = 1;
  if (cpus < 1) cpus = 1;
  return std::to_string(static_cast<long>(percentage) * 1000 * cpus) + " 100000";
}

int set_cgroup_cpu_cap(const std::string& folder, int percentage, int cpus) {
  return write_text(folder + "/cpu.max", cpu_max_text(percentage, cpus)) == 0 ? 0
                                                                              : ERR_WRITE_FAILED;
}

// A folder already gone counts as removed, so a repeated call succeeds. The kernel refuses rmdir
// while the cgroup still holds live processes or child cgroups.
int remove_cgroup(const std::string& folder) {
  if (rmdir(folder.c_str()) == 0 || errno == ENOENT) return 0;
  return ERR_UNLINK_FAILED;
}

std::string bandwidth_cap_note(int kilobytes, bool& noted) {
  // A cap of 0 does not use up the note, so the first real cap still gets it.
  if (kilobytes == 0 || noted) return "";
  noted = true;
  return "NOTE: Under QEMU the network cap of " + std::to_string(kilobytes) +
         " KB/s limits what the guest sends; what it receives is not limited.";
}

int set_qemu_priority(pid_t group, int nice_value, int& now) {
  return set_nice_value(PRIO_PGRP, group, nice_value, now);
}

// Never blocks. It returns 0 while QEMU runs, 1 once it has been reaped and -1 when there is no
// such child; `status` and `cpu_seconds` are written only with 1. That answer comes once:
// afterwards the id is free for another process, so the caller must stop using it.
int reap_qemu(pid_t pid, int& status, double& cpu_seconds) {
  if (pid <= 0) return -1;
  rusage usage;
  int raw = 0;
  pid_t done;
  // wait4 is used because it hands over the CPU time of this one child together with its status;
  // getrusage would sum all reaped children.
  while ((done = wait4(pid, &raw, WNOHANG, &usage)) < 0 && errno == EINTR) {
  }
  if (done == 0) return 0;
  if (done != pid) return -1;
  status = raw;
  cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return 1;
}
