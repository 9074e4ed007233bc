/*
 * Reads /proc/<pid>/stat in two ways: a full stdio parse that fills a table of processes, and a
 * bare open-read-close parse usable inside a signal handler. The table is built first, then linked
 * from parent to child, and a recursive walk over it serves both the CPU total and the descendant
 * list that the signalling functions use. A process handle instead pins one process by its start
 * time and, where the kernel offers it, a pidfd, so that a reused id is not mistaken for it. Lists
 * and tables are snapshots, and processes may come and go after they are taken.
 */
#include "lib/proc_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "lib/bounded_string.h"
#include "lib/clock.h"
#include "lib/errors.h"

namespace {

// The stat line counts CPU time in clock ticks, so a `utime` of 250 becomes 2.5 seconds.
constexpr double kTicksPerSecond = 100.0;

// `entry` is written only after the whole line has been converted, so false leaves it unchanged. A
// process that ends between the directory scan and this read simply gives false.
bool read_stat_entry(const char* name, PROC_ENTRY& entry) {
  char path[300];
  snprintf(path, sizeof path, "/proc/%s/stat", name);
  FILE* file = fopen(path, "re");
  if (file == nullptr) return false;
  char line[1024];
  bool have_line = fgets(line, sizeof line, file) != nullptr;
  fclose(file);
  if (!have_line) return false;

  // The command name is everything between the first "(" and the last ")":
  // a name may itself hold ")" or blanks, the fields after it never do.
  int pid = 0;
  char* open = strchr(line, '(');
  char* close = strrchr(line, ')');
  if (open == nullptr || close == nullptr || close < open || sscanf(line, "%d", &pid) != 1) {
    return false;
  }
  *close = '\0';
  char command[256];
  copy_bounded(command, open + 1, sizeof command);

  // Names with a number carry the field's position in the stat line. The conversions cover fields
  // 3 to 39, hence the 37 expected below; only the parent id (4), `utime` (14) and `stime` (15)
  // are kept.
  int ppid = 0, pgrp, session, tty, tpgid, d16, d17, d18, d19, d20, d21, d24, d38, d39;
  unsigned long flags, minflt, cminflt, majflt, cmajflt, utime = 0, stime = 0, u22, u23;
  unsigned long u25, u26, u27, u28, u29, u30, u31, u32, u33, u34, u35, u36, u37;
  char state;
  int converted =
      sscanf(close + 1,
             " %c %d %d %d %d %d %lu %lu %lu %lu %lu %lu %lu %d %d %d %d %d %d %lu %lu %d "
             "%lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %d %d",
             &state, &ppid, &pgrp, &session, &tty, &tpgid, &flags, &minflt, &cminflt, &majflt,
             &cmajflt, &utime, &stime, &d16, &d17, &d18, &d19, &d20, &d21, &u22, &u23, &d24, &u25,
             &u26, &u27, &u28, &u29, &u30, &u31, &u32, &u33, &u34, &u35, &u36, &u37, &d38, &d39);
  if (converted != 37) return false;
  entry.id = pid;
  entry.parent_id = ppid;
  entry.user_time = static_cast<double>(utime) / kTicksPerSecond;
  entry.kernel_time = static_cast<double>(stime) / kTicksPerSecond;
  copy_bounded(entry.command, command, sizeof entry.command);
  return true;
}

// Depth-first walk below `id`; `visit` is called for each descendant
// before its own children, and each entry is visited at most once.
template <typename VISIT>
void walk_children(PROC_TABLE& table, int32_t id, VISIT& visit) {
  // `scanned` stays set after the walk, so a table serves one walk only. Callers mark the root
  // themselves first; with that, even a loop in the parent links ends and counts nobody twice.
  auto found = table.find(id);
  if (found == table.end()) return;
  for (int32_t child : found->second.children) {
    auto entry = table.find(child);
    if (entry == table.end() || entry->second.scanned) continue;
    entry->second.scanned = true;
    visit(entry->second);
    walk_children(table, child, visit);
  }
}

}  // namespace

namespace {

// Consulted only when a handle is opened; handles already open keep the pidfd they have.
std::atomic<bool> pidfds_wanted{true};

// The stat line's fields after the command name: field 3 (the state) at
// `*state`, field 22 (the start time) returned. 0 when unreadable. Only
// open, read and close: async-signal-safe.
unsigned long long read_stat_start(const char* path, char* state) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char line[1024];
  ssize_t count;
  do {
    count = read(fd, line, sizeof line - 1);
  } while (count < 0 && errno == EINTR);
  close(fd);
  if (count <= 0) return 0;
  line[count] = '\0';
  const char* at = nullptr;
  for (const char* c = line; *c != '\0'; ++c) {
    // Keeps the last ")", because the command name may contain some itself.
    if (*c == ')') at = c;
  }
  if (at == nullptr || at[1] != ' ') return 0;
  at += 2;
  if (state != nullptr) *state = *at;
  // Steps over 19 blanks, from field 3 to field 22. A line that ends sooner gives 0, the value for
  // unreadable.
  for (int field = 3; field < 22; ++field) {
    while (*at != '\0' && *at != ' ') ++at;
    if (*at == '\0') return 0;
    ++at;
  }
  unsigned long long value = 0;
  for (; *at >= '0' && *at <= '9'; ++at) value = value * 10 + static_cast<unsigned>(*at - '0');
  return value;
}

}  // namespace

// An id together with this value identifies a process: a later process that gets the same id has a
// different start time.
unsigned long long process_start_time(pid_t pid) {
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  return read_stat_start(path, nullptr);
}

void process_handles_use_pidfd(bool use) {
  pidfds_wanted = use;
}

PROCESS_HANDLE::~PROCESS_HANDLE() {
  reset();
}

// Closing the pidfd does not affect the process. With `pid_` at 0 the handle counts as ended and
// refuses to send signals.
void PROCESS_HANDLE::reset() {
  if (pidfd_ >= 0) close(pidfd_);
  pidfd_ = -1;
  pid_ = 0;
  start_time_ = 0;
}

bool PROCESS_HANDLE::open(pid_t pid) {
  reset();
  if (pid <= 0) return false;
  // The path is kept in the handle so that later checks need no formatting, which is not
  // async-signal-safe.
  snprintf(stat_path_, sizeof stat_path_, "/proc/%d/stat", static_cast<int>(pid));
  start_time_ = read_stat_start(stat_path_, nullptr);
  if (start_time_ == 0) return false;
  // If the kernel refuses, the call gives -1 and `pidfd_` stays negative; the other methods then
  // fall back on comparing start times.
  if (pidfds_wanted) {
    // Close-on-exec by the kernel's own rule for pidfds.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  }
  pid_ = pid;
  return true;
}

// Takes ownership of `pidfd` in every case, closing it even when `pid` is refused. The start time
// is stored as given, and without a pidfd it is what later checks compare against.
void PROCESS_HANDLE::adopt(int pidfd, pid_t pid, unsigned long long start_time) {
  reset();
  if (pid <= 0) {
    if (pidfd >= 0) close(pidfd);
    return;
  }
  snprintf(stat_path_, sizeof stat_path_, "/proc/%d/stat", static_cast<int>(pid));
  pidfd_ = pidfd;
  pid_ = pid;
  start_time_ = start_time;
}

bool PROCESS_HANDLE::ended() const {
  if (pid_ <= 0) return true;
  if (pidfd_ >= 0) {
    // A pidfd reads as readable once its process has exited.
    struct pollfd watch = {pidfd_, POLLIN, 0};
    int ready;
    do {
      // A timeout of 0 makes this a query that never waits.
      ready = poll(&watch, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready != 0;
  }
  char state = 0;
  unsigned long long start = read_stat_start(stat_path_, &state);
  // A zombie counts as ended, as it does with a pidfd. If 5000 was stored and the line now says
  // 7200, the id belongs to another process, so ours is gone.
  return start == 0 || start != start_time_ || state == 'Z' || state == 'X';
}

int PROCESS_HANDLE::send_signal(int signal_number) const {
  if (pid_ <= 0) {
    errno = ESRCH;
    return -1;
  }
  if (pidfd_ >= 0) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd_, signal_number, nullptr, 0));
  }
  // Without a pidfd a process that took the id in the instant between the
  // check and the signal would still be hit; the check makes it unlikely.
  if (read_stat_start(stat_path_, nullptr) != start_time_) {
    errno = ESRCH;
    return -1;
  }
  return kill(pid_, signal_number);
}

bool process_alive(pid_t pid) {
  // Signal 0 only tests. A refusal such as EPERM still proves that the process exists, and a
  // zombie counts as alive here.
  return kill(pid, 0) == 0 || errno != ESRCH;
}

bool process_ended(pid_t pid) {
  if (!process_alive(pid)) return true;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* file = fopen(path, "re");
  // The process may have ended since the first test, so it is asked again rather than assumed
  // gone.
  if (file == nullptr) return !process_alive(pid);
  char line[512];
  bool have_line = fgets(line, sizeof line, file) != nullptr;
  fclose(file);
  if (!have_line) return !process_alive(pid);
  const char* close_paren = strrchr(line, ')');
  // In "51 (sh) Z 1" the state letter stands two characters after the last parenthesis.
  return close_paren != nullptr && close_paren[1] == ' ' && close_paren[2] == 'Z';
}

int procinfo_setup(PROC_TABLE& table) {
  table.clear();
  DIR* dir = opendir("/proc");
  if (dir == nullptr) {
    fprintf(stderr, "procinfo_setup(): can't open /proc\n");
    return 0;
  }
  while (dirent* item = readdir(dir)) {
    if (!isdigit(static_cast<unsigned char>(item->d_name[0]))) continue;
    PROC_ENTRY entry;
    if (read_stat_entry(item->d_name, entry)) table[entry.id] = entry;
  }
  closedir(dir);
  // Linking needs a second pass because a parent may be listed after its child. Entries whose
  // parent is not in the table stay unlinked.
  for (auto& [id, entry] : table) {
    auto parent = table.find(entry.parent_id);
    if (parent != table.end() && parent->first != id) parent->second.children.push_back(id);
  }
  return 0;
}

double tree_cpu_seconds(pid_t pid) {
  PROC_TABLE table;
  procinfo_setup(table);
  auto root = table.find(pid);
  // Also the way out when /proc could not be opened, as the table is then empty.
  if (root == table.end()) return 0;
  double user = root->second.user_time;
  double kernel = root->second.kernel_time;
  root->second.scanned = true;
  auto add = [&](const PROC_ENTRY& entry) {
    // Sums only processes present in the table. The time of children already waited for is in
    // fields the parser drops, so the total can fall when a descendant ends.
    user += entry.user_time;
    kernel += entry.kernel_time;
  };
  walk_children(table, pid, add);
  return user + kernel;
}

void list_descendants(pid_t pid, std::vector<int32_t>& out) {
  out.clear();
  PROC_TABLE table;
  procinfo_setup(table);
  auto root = table.find(pid);
  if (root == table.end()) return;
  root->second.scanned = true;
  // Parents come before their own children: if 10 has children 11 and 12 in that order, and 11 has
  // 13, the list is 11, 13, 12. The root itself is left out.
  auto append = [&](const PROC_ENTRY& entry) { out.push_back(entry.id); };
  walk_children(table, pid, append);
}

void stop_or_continue_descendants(bool resume) {
  std::vector<int32_t> descendants;
  list_descendants(getpid(), descendants);
  // The calling process is not in its own list, so it keeps running and can resume the others
  // later.
  for (int32_t id : descendants) kill(id, resume ? SIGCONT : SIGSTOP);
}

namespace {

bool any_still_a_child(const std::vector<int32_t>& ids) {
  bool any = false;
  for (int32_t id : ids) {
    // No early return on the first running child: each pass must also collect those that have
    // ended. Their exit status is discarded, so a later wait for them finds nothing.
    int status;
    // 0: a child that is still running. A collected child or one that is
    // not ours no longer counts.
    if (waitpid(id, &status, WNOHANG) == 0) any = true;
  }
  return any;
}

}  // namespace

void terminate_descendants(pid_t child_pid) {
  std::vector<int32_t> descendants;
  // Listed before any signal is sent, because the children of a process that dies get a new parent
  // and may no longer be found below this one.
  list_descendants(getpid(), descendants);
  if (child_pid == 0) {
    for (int32_t id : descendants) kill(id, SIGTERM);
    return;
  }
  kill(child_pid, SIGTERM);
  // Up to ten checks, one second apart. Only direct children can hold up the return; waitpid
  // reports an error for deeper descendants, which do not count.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (!any_still_a_child(descendants)) return;
    sleep_seconds(1);
  }
  for (int32_t id : descendants) kill(id, SIGTERM);
  // A fresh list reaches processes started since the first one was taken; a process in both lists
  // gets the signal twice.
  list_descendants(getpid(), descendants);
  for (int32_t id : descendants) kill(id, SIGTERM);
}

int set_nice_value(int which, int who, int nice_value, int& now) {
  // Zero would mean the caller itself to setpriority, so it is refused along with negative ids,
  // and `now` is left unchanged.
  if (who <= 0) return ERR_SIGNAL_OP;
  id_t id = static_cast<id_t>(who);
  int result = 0;
  if (setpriority(which, id, nice_value) != 0) {
    result = errno == EPERM || errno == EACCES ? ERR_USER_PERMISSION
             : errno == ESRCH                  ? ERR_NOT_FOUND
                                               : ERR_SIGNAL_OP;
  }
  // -1 is a valid nice value as well as the error return, so only an errno cleared beforehand
  // tells them apart. `now` gets the value in force even when the change failed, or the requested
  // one if it cannot be read.
  errno = 0;
  int value = getpriority(which, id);
  now = errno == 0 ? value : nice_value;
  return result;
}
