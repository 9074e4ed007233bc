// One VBoxManage run as a child process the runner can always end: the
// command line goes through /bin/sh in a process group of its own, its
// standard output and error arrive through one close-on-exec pipe, and the
// wait has a deadline and an early stop. On either, the whole group gets
// SIGTERM and, a few seconds later, SIGKILL, so that nothing it started
// outlives the call.
#ifndef QUARVEL_VMCONTROL_VBOX_VBM_CHILD_H_
#define QUARVEL_VMCONTROL_VBOX_VBM_CHILD_H_

#include <string>

// How a run ended.
enum VBM_CHILD_END {
  VBM_CHILD_NOT_STARTED,  // pipe or fork failed; start_errno tells why
  VBM_CHILD_EXITED,       // the shell ended by itself and its output was read to the end
  VBM_CHILD_TIMED_OUT,    // the deadline passed; the group was ended
  VBM_CHILD_STOPPED,      // stop_requested said so; the group was ended
};

struct VBM_CHILD_RUN {
  std::string output;   // standard output and error, merged, as far as read
  int wait_status = 0;  // raw waitpid status of the shell; 0 when not started
  VBM_CHILD_END end = VBM_CHILD_NOT_STARTED;
  int start_errno = 0;
  double seconds = 0;  // wall time from start to end, monotonic clock
};

// Runs `/bin/sh -c command_line` with standard input from /dev/null and
// waits at most `deadline_seconds`. `stop_requested`, when not null, is
// asked about every 0.1 s; true ends the run at once. After SIGTERM the
// group has `grace_seconds` to go before SIGKILL. Never throws; the child
// is always reaped before the call returns. Main thread only (it forks).
void run_vbm_child(const std::string& command_line, double deadline_seconds, double grace_seconds,
                   bool (*stop_requested)(), VBM_CHILD_RUN& run);

#endif  // QUARVEL_VMCONTROL_VBOX_VBM_CHILD_H_
