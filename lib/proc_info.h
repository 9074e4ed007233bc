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

// setpriority for `which` (PRIO_PROCESS or PRIO_PGRP) and `who` to
// `nice_value`, then `now` to getpriority's answer (the highest priority
// of a group; `nice_value` when it cannot be read): 0, ERR_USER_PERMISSION
// when the account may not (raising a priority needs a privilege; another
// user's process), ERR_NOT_FOUND when there is no such process or group,
// else ERR_SIGNAL_OP (also for a `who` of 0 or less: never the caller's own).
int set_nice_value(int which, int who, int nice_value, int& now);

// A process held by its identity, not by a bare id that the system may
// give to another process once it ends: a pidfd where the kernel has them
// (Linux 5.3 and later), otherwise the id with the process's start time
// (field 22 of /proc/PID/stat, in clock ticks: a process that took the id
// within the same tick would pass), checked before every signal. Open it while
// the id is known to be the process meant. Not copyable; closes its pidfd.
// The queries and send_signal are async-signal-safe (raw system calls,
// open and read only) and may be used from any thread once opened.
class PROCESS_HANDLE {
 public:
  PROCESS_HANDLE() = default;
  ~PROCESS_HANDLE();
  PROCESS_HANDLE(const PROCESS_HANDLE&) = delete;
  PROCESS_HANDLE& operator=(const PROCESS_HANDLE&) = delete;

  // Holds `pid` from now on (what was held is let go). False, and nothing
  // held, when there is no such process.
  bool open(pid_t pid);
  // Holds a pidfd received from elsewhere (owned from now on) for `pid`;
  // with fd -1, the id and the start time that the sender recorded.
  void adopt(int pidfd, pid_t pid, unsigned long long start_time);
  void reset();

  bool held() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }  // -1 when the start time is checked instead
  unsigned long long start_time() const { return start_time_; }

  // True when the process held has ended (a zombie counts), or another
  // process has its id now; true when nothing is held.
  bool ended() const;
  // Sends `signal_number` to the process held and never to another: 0, or
  // -1 with errno set (ESRCH when it has ended or its id is another's).
  int send_signal(int signal_number) const;

 private:
  int pidfd_ = -1;
  pid_t pid_ = 0;
  unsigned long long start_time_ = 0;
  char stat_path_[32] = {};  // made at open: no formatting in a handler
};

// The start time of `pid` in clock ticks since boot (field 22 of its stat
// line), or 0 when it cannot be read. Async-signal-safe.
unsigned long long process_start_time(pid_t pid);
// Tests switch pidfds off to exercise the start-time check.
void process_handles_use_pidfd(bool use);

// SIGTERM to the calling process's descendants. With a child pid, that
// child first, then up to ten one-second waits for the listed descendants to
// stop being children, then SIGTERM to every listed and newly found
// descendant. Never sends SIGKILL; failures are ignored.
void terminate_descendants(pid_t child_pid);

#endif  // QUARVEL_LIB_PROC_INFO_H_
