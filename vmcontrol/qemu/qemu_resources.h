// QEMU's share of the host: its CPU cap through a cgroup v2 folder of its
// own (cpu.max) when the wrapper may make one, the note on its network
// bandwidth cap, its scheduling priority and
// its CPU time. QEMU is the wrapper's child, the leader of its own process
// group. Main thread only.
#ifndef QUARVEL_VMCONTROL_QEMU_QEMU_RESOURCES_H_
#define QUARVEL_VMCONTROL_QEMU_QEMU_RESOURCES_H_

#include <sys/types.h>

#include <string>

// Where the wrapper's cgroup is read from; tests point these at files of
// their own.
struct CGROUP_PATHS {
  std::string self = "/proc/self/cgroup";
  std::string mountinfo = "/proc/self/mountinfo";
};

// The folder of the calling process's cgroup in the cgroup v2 hierarchy
// ("/sys/fs/cgroup/user.slice/user-1000.slice/session-2.scope"), or ""
// with `why` when no cgroup v2 hierarchy is mounted or the process has no
// place in it.
std::string own_cgroup_folder(const CGROUP_PATHS& paths, std::string& why);

// Makes `parent`/`name` for QEMU with the cpu controller enabled: the
// parent must offer "cpu" (cgroup.controllers) and have it in its
// cgroup.subtree_control, or take it there. 0 with `folder` set; else
// ERR_NOT_FOUND (no cpu controller offered), ERR_WRITE_FAILED (the parent
// refused it: it holds processes, or no permission) or ERR_MKDIR_FAILED,
// with `why` saying which. A folder left from an earlier run is reused.
int make_cpu_cgroup(const std::string& parent, const std::string& name, std::string& folder,
                    std::string& why);

// own_cgroup_folder then make_cpu_cgroup: the way the controller asks.
int prepare_cpu_cgroup(const CGROUP_PATHS& paths, const std::string& name, std::string& folder,
                       std::string& why);

// Moves the process `pid` (QEMU) into the cgroup folder. 0 or ERR_WRITE_FAILED.
int move_to_cgroup(const std::string& folder, pid_t pid);

// The cpu.max text for a cap of `percentage` % of each of `cpus` vCPUs over
// a 100 ms period: "max 100000" at 100 % or more, at least 1 %.
std::string cpu_max_text(int percentage, int cpus);

// Writes cpu.max of the folder. 0 or ERR_WRITE_FAILED.
int set_cgroup_cpu_cap(const std::string& folder, int percentage, int cpus);

// Removes the folder once QEMU has left it (ended). 0, or ERR_UNLINK_FAILED
// while a process is still in it. A folder already gone is success.
int remove_cgroup(const std::string& folder);

// The NOTE line (without time stamp and line end) for a bandwidth cap of
// `kilobytes` per second, once per run: the cap is a rate limit on what
// leaves QEMU's network namespace; nothing there shapes what comes in.
// "" for 0 (no cap wanted) and after the first note (`noted`).
std::string bandwidth_cap_note(int kilobytes, bool& noted);

// Sets the nice value of every thread of every process in QEMU's process
// group (QEMU's vCPU threads are separate tasks with their own nice value:
// setting the leader alone would leave them), and `now` to the group's
// highest priority after it. As set_nice_value answers (lib/proc_info.h):
// 0, ERR_USER_PERMISSION, ERR_NOT_FOUND, or ERR_SIGNAL_OP (also for a
// group id of 0, which would be the wrapper's own).
int set_qemu_priority(pid_t group, int nice_value, int& now);

// Collects QEMU when it has ended, without waiting. 1 with its raw wait
// status and its whole CPU time (user + system, all threads) in seconds;
// 0 while it runs; -1 when `pid` is no child of the caller.
int reap_qemu(pid_t pid, int& status, double& cpu_seconds);

#endif  // QUARVEL_VMCONTROL_QEMU_QEMU_RESOURCES_H_
