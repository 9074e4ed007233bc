#include "lib/proc_info.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "lib/bounded_string.h"
#include "lib/clock.h"

namespace {

constexpr double kTicksPerSecond = 100.0;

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

bool process_alive(pid_t pid) {
  return kill(pid, 0) == 0 || errno != ESRCH;
}

bool process_ended(pid_t pid) {
  if (!process_alive(pid)) return true;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* file = fopen(path, "re");
  if (file == nullptr) return !process_alive(pid);
  char line[512];
  bool have_line = fgets(line, sizeof line, file) != nullptr;
  fclose(file);
  if (!have_line) return !process_alive(pid);
  const char* close_paren = strrchr(line, ')');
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
  if (root == table.end()) return 0;
  double user = root->second.user_time;
  double kernel = root->second.kernel_time;
  root->second.scanned = true;
  auto add = [&](const PROC_ENTRY& entry) {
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
  auto append = [&](const PROC_ENTRY& entry) { out.push_back(entry.id); };
  walk_children(table, pid, append);
}

void stop_or_continue_descendants(bool resume) {
  std::vector<int32_t> descendants;
  list_descendants(getpid(), descendants);
  for (int32_t id : descendants) kill(id, resume ? SIGCONT : SIGSTOP);
}

namespace {

bool any_still_a_child(const std::vector<int32_t>& ids) {
  bool any = false;
  for (int32_t id : ids) {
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
  list_descendants(getpid(), descendants);
  if (child_pid == 0) {
    for (int32_t id : descendants) kill(id, SIGTERM);
    return;
  }
  kill(child_pid, SIGTERM);
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (!any_still_a_child(descendants)) return;
    sleep_seconds(1);
  }
  for (int32_t id : descendants) kill(id, SIGTERM);
  list_descendants(getpid(), descendants);
  for (int32_t id : descendants) kill(id, SIGTERM);
}
