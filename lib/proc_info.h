// A snapshot of the Linux process table read from /proc, and the queries
// built on it: CPU time of a process tree (the VM's hypervisor processes are
// charged to the job) and signalling the wrapper's own descendants. Every
// query builds its own snapshot, so the functions are reentrant and may be
// called from any thread.
#ifndef QUARVEL_LIB_PROC_INFO_H_
#define QUARVEL_LIB_PROC_INFO_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <vector>

struct PROC_ENTRY {
  int32_t id = 0;
  int32_t parent_id = 0;
  double user_time = 0;           // seconds: clock ticks / 100
  double kernel_time = 0;         // seconds: clock ticks / 100
  char command[256] = {};         // command name without its parentheses
  bool scanned = false;           // visited by the current tree walk
  std::vector<int32_t> children;  // ascending ids
};

using PROC_TABLE = std::map<int32_t, PROC_ENTRY>;

// True when signal 0 reaches the process, or fails for any reason other
// than ESRCH (so another user's process exists).
bool process_alive(pid_t pid);
// True when the process is gone, or has ended and waits for its parent to
// reap it (a zombie).
bool process_ended(pid_t pid);

// Fills `table` from /proc. Processes whose stat line cannot be read or
// parsed are left out. Without /proc, prints one line to stderr and leaves
// the table empty. Always returns 0.
int procinfo_setup(PROC_TABLE& table);

// User + kernel CPU seconds of `pid` and all its descendants; 0 when the
// process is not in the snapshot.
double tree_cpu_seconds(pid_t pid);

// All descendants of `pid` (not `pid` itself), depth first, each child
// before its own children.
void list_descendants(pid_t pid, std::vector<int32_t>& out);

// SIGCONT (resume) or SIGSTOP to every descendant of the calling process.
void stop_or_continue_descendants(bool resume);

// SIGTERM to the calling process's descendants. With a child pid, that
// child first, then up to ten one-second waits for the listed descendants to
// stop being children, then SIGTERM to every listed and newly found
// descendant. Never sends SIGKILL; failures are ignored.
void terminate_descendants(pid_t child_pid);

#endif  // QUARVEL_LIB_PROC_INFO_H_
