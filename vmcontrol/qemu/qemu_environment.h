// Finding QEMU on the host: where qemu-system-x86_64 and qemu-img are, and
// which version they are. The programs are looked up on PATH, or taken from
// QUARVEL_QEMU and QUARVEL_QEMU_IMG when those are set (absolute paths; an
// administrator's own build, or a test double). Each program is asked for
// its version with a deadline, so that a hung or broken binary cannot stall
// the start-up.
#ifndef QUARVEL_VMCONTROL_QEMU_QEMU_ENVIRONMENT_H_
#define QUARVEL_VMCONTROL_QEMU_QEMU_ENVIRONMENT_H_

#include <string>
#include <vector>

#include "lib/file_util.h"  // find_program

// What detect_qemu found.
struct QEMU_TOOLS {
  std::string system;        // path of qemu-system-x86_64
  std::string img;           // path of qemu-img
  std::string version;       // "7.2.22", read from the system emulator
  std::string version_line;  // its first output line, as printed
};

// Reads the version from a --version output: the first line that holds
// " version " followed by a number with at least a major and a minor part
// ("QEMU emulator version 7.2.22 (Debian 1:7.2+dfsg-7+deb12u18)" gives
// "7.2.22"). False, with `version` untouched, when no line has one.
bool parse_qemu_version(const std::string& output, std::string& version);

// How one bounded run went (a --version query, a short qemu-img task).
struct BOUNDED_RUN {
  bool started = false;    // the program could be run at all
  bool timed_out = false;  // it did not end in time and was killed
  int exit_status = -1;    // its exit code when it exited by itself, else -1
  std::string output;      // standard output and error, merged, at most 64 KiB
};

// Runs `argv` (no shell) with standard input from /dev/null, in a process
// group of its own, for at most `seconds`; then the whole group is killed.
// The child is always reaped before the call returns. Main thread only.
void run_bounded(const std::vector<std::string>& argv, double seconds, BOUNDED_RUN& run);

// Finds qemu-system-x86_64 and qemu-img and reads the emulator's version,
// each query bounded by `seconds`. 0 with `tools` filled; otherwise a
// result code and, in `reason`, one sentence naming what is missing or
// wrong: ERR_NOT_FOUND (a program is not installed), ERR_EXEC_FAILED (it
// could not run or failed), ERR_TIMEOUT (no answer in time),
// ERR_BAD_FILE_FORMAT (its answer holds no version). The caller takes every
// non-zero result as a missing hypervisor.
int detect_qemu(QEMU_TOOLS& tools, std::string& reason, double seconds = 10);

// "Detected: QEMU 7.2.22", without the time stamp and line end.
std::string qemu_detected_line(const QEMU_TOOLS& tools);

#endif  // QUARVEL_VMCONTROL_QEMU_QEMU_ENVIRONMENT_H_
