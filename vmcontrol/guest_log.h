// The guest's own lines in the VM's log ("Guest Log:"), echoed to the job's
// log once each. Their time stamps count from the start of the VM process
// that wrote the log, so a mark of the lines already echoed holds, beside
// the newest time stamp, which log it is of and how many lines of exactly
// that time stamp were echoed. Main thread only.
#ifndef QUARVEL_VMCONTROL_GUEST_LOG_H_
#define QUARVEL_VMCONTROL_GUEST_LOG_H_

#include <sys/types.h>

#include <cstdint>
#include <string>

// The identity of the VM log at `path`, from its start, which a new start
// of the VM (a new log) always changes: the MD5 of its text up to the end
// of the line holding "Process ID: " within its first 16 KiB (VirtualBox
// writes the time the log was opened before it), with `final` set; until
// that line is there, of its first line. Empty when the file cannot be read
// or holds no whole line.
std::string vm_log_identity(const std::string& path, bool& final);

// vm_log_identity, read again only when the file at `path` is another file
// than last time or its identity was not final.
struct VM_LOG_IDENTITY_CACHE {
  dev_t device = 0;
  ino_t inode = 0;
  bool final = false;
  std::string id;
};
const std::string& cached_vm_log_identity(const std::string& path, VM_LOG_IDENTITY_CACHE& cache);

// How much of the guest's own log reaches the job's log (stderr.txt): a
// guest that floods its log must not grow it without bound. At most
// kGuestLogBurstBytes at once, refilled at kGuestLogBytesPerSecond (about
// 22 MB a day at most, while a guest logging a line a second loses none); a line costs its length and the log line's
// prefix. The lines over it are dropped and counted, and the count said in
// one line at most every kGuestLogNoteSeconds.
constexpr double kGuestLogBurstBytes = 64 * 1024;
constexpr double kGuestLogBytesPerSecond = 256;
constexpr double kGuestLogNoteSeconds = 60;
struct GUEST_LOG_BUDGET {
  double bytes = kGuestLogBurstBytes;  // what may be copied now
  double refilled_at = 0;              // monotonic seconds of the last refill
  bool refilled = false;               // refilled_at is set
  size_t dropped = 0;                  // lines dropped and not yet said
  double noted_at = 0;                 // when dropped lines were last said
  bool noted = false;                  // noted_at is set
};
// True when a guest line of `length` bytes may be copied at `now`
// (monotonic seconds), its cost taken; false counts it as dropped.
bool guest_line_allowed(GUEST_LOG_BUDGET& budget, size_t length, double now);
// Writes "WARNING: N more lines of the guest's log were not copied." for
// the lines dropped since the last such line, when there are any and
// kGuestLogNoteSeconds passed since it (the first at once).
void note_dropped_guest_lines(GUEST_LOG_BUDGET& budget, double now);

// Echoes ("%s %s\n": the driver's time stamp, the line from "Guest Log:"
// on) each whole line of `text`, in order, that holds "Guest Log:" and a
// leading time stamp "H:M:S.F" newer than the mark, or equal to it and
// past the `lines_at_time` lines of that time stamp already echoed, as far
// as `budget` allows at `now`; moves the mark (`time`: hours, minutes,
// seconds, fraction) past dropped lines too. Returns how many lines moved
// the mark.
int echo_lines_after_mark(const std::string& text, int32_t time[4], int32_t& lines_at_time,
                          GUEST_LOG_BUDGET& budget, double now);

#endif  // QUARVEL_VMCONTROL_GUEST_LOG_H_
