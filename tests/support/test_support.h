// Small helpers shared by the unit tests: a fresh temporary directory that
// becomes the working directory, a fake clock for the time seam, standard
// error capture, and child processes with deadlines.
#ifndef QUARVEL_TESTS_SUPPORT_TEST_SUPPORT_H_
#define QUARVEL_TESTS_SUPPORT_TEST_SUPPORT_H_

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/clock.h"

// Creates a fresh directory under $TMPDIR (or /tmp), changes into it, and
// on destruction changes back and removes it with everything inside.
class TEMP_DIR {
 public:
  TEMP_DIR();
  ~TEMP_DIR();
  TEMP_DIR(const TEMP_DIR&) = delete;
  TEMP_DIR& operator=(const TEMP_DIR&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string previous_;
};

// A clock that never waits: each pause advances its time by the requested
// amount (only `completed` of it, to act like a sleep interrupted by a
// signal; at least a microsecond, as a real sleep takes) and is recorded.
// Installed for the lifetime of the object.
class FAKE_CLOCK final : public CLOCK {
 public:
  explicit FAKE_CLOCK(double start = 1000000.0);
  ~FAKE_CLOCK() override;
  FAKE_CLOCK(const FAKE_CLOCK&) = delete;
  FAKE_CLOCK& operator=(const FAKE_CLOCK&) = delete;

  double now() override { return time; }
  void pause(long seconds, long microseconds) override;

  double time;
  double completed = 1.0;      // share of each pause that is slept
  std::vector<double> pauses;  // requested pause lengths, in seconds
  double total_paused() const;

 private:
  CLOCK* previous_;
};

// A clock that another thread drives: a pause blocks until advance() has
// moved the time past its end. For stepping the runtime's timer thread one
// tick at a time. Installed for the lifetime of the object.
class MANUAL_CLOCK final : public CLOCK {
 public:
  explicit MANUAL_CLOCK(double start = 1000000.0);
  ~MANUAL_CLOCK() override;
  MANUAL_CLOCK(const MANUAL_CLOCK&) = delete;
  MANUAL_CLOCK& operator=(const MANUAL_CLOCK&) = delete;

  double now() override;
  void pause(long seconds, long microseconds) override;
  void advance(double seconds);
  // Threads blocked in pause() right now.
  int sleepers();

 private:
  struct STATE;
  STATE* state_;
  CLOCK* previous_;
};

// Redirects file descriptor 2 into a file until stop() (or destruction).
class STDERR_CAPTURE {
 public:
  STDERR_CAPTURE();
  ~STDERR_CAPTURE();
  STDERR_CAPTURE(const STDERR_CAPTURE&) = delete;
  STDERR_CAPTURE& operator=(const STDERR_CAPTURE&) = delete;
  // Restores standard error and returns what was written meanwhile.
  std::string stop();

 private:
  int saved_fd_ = -1;
  std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Writes a whole file, replacing it.
void write_file(const std::string& path, const std::string& text);

// What a shell command printed on standard output and its exit status
// (-1 when it could not be run or did not exit).
struct SHELL_RESULT {
  int status = -1;
  std::string output;
};
// Runs `command` with /bin/sh and reads all its output.
SHELL_RESULT run_shell(const std::string& command);

// Makes `vdi` (with qemu-img) a disk whose boot sector writes `text` to the
// first serial port (the guest's console), then signals a guest panic on
// the pvpanic port (unless `signal_panic` is false: a guest stopped before
// any panic driver, which QEMU sees running) and halts. True when made.
bool make_panic_boot_vdi(const std::string& vdi, const std::string& text,
                         bool signal_panic = true);

// Makes `vdi` a disk of `megabytes` (a sparse VDI) whose boot sector
// writes the disk from its second sector on, 64 sectors at a time, without
// end (BIOS extended writes): a guest that fills its disk. True when made.
bool make_disk_writer_vdi(const std::string& vdi, int megabytes);

// A TCP connection to 127.0.0.1:`port` whose reads and writes give up
// after `timeout_seconds`: its descriptor (close-on-exec, the caller's to
// close), or -1 when nothing accepts it.
int connect_to_loopback(int port, int timeout_seconds = 20);

// Calls `condition` until it is true or `seconds` of real time have passed.
bool wait_until(const std::function<bool()>& condition, double seconds = 30);

// The state letter of a process from /proc/<pid>/stat ('R', 'S', 'T', 'Z'
// ...), or 0 when it cannot be read.
char process_state(pid_t pid);

// Waits for a child with a deadline; kills it with SIGKILL when the deadline
// passes. Returns the raw wait status, or -1.
int wait_child(pid_t pid, double seconds = 60);

// Starts `sleep 600` as a child with the process id `pid` (clone3 with a
// chosen id, which needs privilege), retrying for a few seconds while the
// id is still taken; with `own_group` it leads a process group of that id.
// Returns its pid, or -1 when the system does not let the id be chosen.
pid_t spawn_sleep_with_pid(pid_t pid, bool own_group = false);

// Starts a child that takes the lock file at `path` (retrying until it has
// it) and holds it until killed; it dies with its parent. Returns its pid,
// once it holds the lock, or -1.
pid_t hold_lock_in_child(const char* path);

// Ends every VM process the VirtualBox stand-in started for this
// VBOX_USER_HOME (it lists their pids in vm_processes.txt there), whatever
// state they are in (paused ones too), and waits until they are gone. A
// listed pid that now belongs to another process is left alone. Returns how
// many were still running. The QEMU processes of real guests listed there
// are ended too (not counted: each belongs to a VM process).
int end_stand_in_vms(const std::string& vbox_user_home);

// The running VM guard processes (quarvel run with --quarvel-vm-guard)
// whose slot directory lies under `path`.
std::vector<pid_t> vm_guards_under(const std::string& path);

// Kills (SIGKILL) and reaps a child process when the scope ends, so that a
// failed assertion never leaves it running.
class KILL_ON_EXIT {
 public:
  explicit KILL_ON_EXIT(pid_t pid) : pid_(pid) {}
  ~KILL_ON_EXIT();
  KILL_ON_EXIT(const KILL_ON_EXIT&) = delete;
  KILL_ON_EXIT& operator=(const KILL_ON_EXIT&) = delete;

 private:
  pid_t pid_;
};

#endif  // QUARVEL_TESTS_SUPPORT_TEST_SUPPORT_H_
