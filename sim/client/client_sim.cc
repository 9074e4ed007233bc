// client-sim: plays the volunteer-computing client for one slot. It writes
// init_data.xml, creates the shared segment, starts a job program in the
// slot, sends heartbeats and scheduled or typed control messages, reads the
// job's status, display addresses and trickle files, restarts the job after
// a temporary exit when asked to, and ends with a summary.
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "driver/version.h"
#include "lib/clock.h"
#include "lib/file_util.h"
#include "lib/shmem.h"
#include "lib/xml_text.h"
#include "runtime/client_shm.h"
#include "runtime/init_data.h"
#include "sim/client/schedule.h"

namespace {

// Filled by parse_options and then moved into CLIENT_SIM. The defaults stand here and again, typed
// by hand, in the text of usage(), so a changed default needs both edits.
struct SIM_OPTIONS {
  std::string slot;
  std::string project_dir;  // empty: the slot
  std::string result_name = "sim_job_0";
  int slot_number = 0;
  double ncpus = 1;
  double checkpoint_period = 300;
  double cpu_usage_limit = 100;
  double max_bytes_sec_up = 0;
  double max_bytes_sec_down = 0;
  double daily_xfer_limit_mb = 0;
  bool sandbox = false;
  bool vbox_window = false;
  std::string features;  // processor feature flags; empty: the host's own
  bool use_mmap = false;
  double segment_size = 0;               // 0: the channels' own size
  std::string client_pid_mode = "none";  // none, self or helper
  // Covers a temporary exit and a death by signal. A job that simply exits, with neither of the
  // two slot files, ends the run whatever this says.
  bool restart = false;
  double restart_delay = 1;
  int max_restarts = 20;
  bool interactive = false;
  double wss = 0;
  double max_wss = 0;
  double wu_cpu_time = 0;
  std::vector<std::string> copy_files;
  std::vector<SIM_COMMAND> schedule;
  std::vector<std::string> job;
};

// The command list comes from command_words(), so a command added there shows up here by itself;
// the option lines must be kept in step with parse_options by hand.
void usage(FILE* out) {
  fprintf(out,
          "usage: client-sim [options] -- PROGRAM [ARGS...]\n"
          "       client-sim --help | --version\n"
          "Plays the client for one slot: prepares it, runs PROGRAM in it and talks to it.\n"
          "  --slot DIR              slot directory (default: a new one in $TMPDIR, else /tmp)\n"
          "  --project-dir DIR       project directory in init_data.xml (default: the slot)\n"
          "  --copy FILE             copy FILE into the slot first, with its modification time\n"
          "                          (repeatable)\n"
          "  --result-name NAME      result name in init_data.xml (default sim_job_0)\n"
          "  --slot-number N         slot number (default 0)\n"
          "  --ncpus N               CPUs for the job (default 1)\n"
          "  --checkpoint-period S   seconds between checkpoints (default 300)\n"
          "  --cpu-limit PERCENT     CPU usage limit preference (default 100)\n"
          "  --max-up BYTES, --max-down BYTES   bandwidth limits per second (default 0: none)\n"
          "  --daily-xfer-mb MB      daily transfer limit (default 0: none)\n"
          "  --wu-cpu-time S         CPU time already done (default 0)\n"
          "  --client-pid none|self|helper   client process id given to the job (default none:\n"
          "                          the job watches the heartbeat; helper: a stand-in process\n"
          "                          that the die command ends)\n"
          "  --sandbox               set using_sandbox\n"
          "  --vbox-window           set vbox_window (the VM gets a window)\n"
          "  --features FLAGS        processor feature flags to report (default: the host's)\n"
          "  --mmap                  share talve_mmap_file instead of a System V segment\n"
          "  --segment-size BYTES    make the segment that size (default: the channels' 8192)\n"
          "  --wss BYTES, --max-wss BYTES   working-set sizes sent with each heartbeat\n"
          "  --at SECONDS:COMMAND    run COMMAND at that time (repeatable)\n"
          "  --interactive           also read commands, one per line, from standard input\n"
          "  --restart               restart the job after a temporary exit or a crash\n"
          "  --restart-delay S       longest wait before a restart (default 1)\n"
          "  --max-restarts N        give up after N restarts (default 20)\n"
          "  --help, --version       print this text or the version, and exit\n"
          "Commands: %s\n"
          "(kill-job sends the job SIGKILL, signal 9: it ends at once, as after a crash.)\n"
          "Exit status: 0 when the job finished successfully, 3 when it left with a temporary\n"
          "exit that was not restarted, 2 for bad usage, otherwise 1.\n",
          command_words().c_str());
}

// What parse_options found.
enum PARSE_OUTCOME { OPTIONS_OK, OPTIONS_BAD, OPTIONS_NO_PROGRAM };

// Reads the command line into `o`. On OPTIONS_BAD, `error` is one line
// naming the option and what is wrong with it.
PARSE_OUTCOME parse_options(int argc, char** argv, SIM_OPTIONS& o, std::string& error) {
  // A branch that fails only clears `ok`, and the single test at the end of the pass returns. A
  // branch may therefore store a half-read value first (--copy and --at do), because main drops
  // the whole option set on OPTIONS_BAD.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      // Whatever follows the first -- belongs to the job, unread, so the job's own options cannot
      // be mistaken for ours.
      for (++i; i < argc; ++i) o.job.push_back(argv[i]);
      break;
    }
    // Takes the next word as it stands, with or without leading dashes. It moves the loop's own
    // `i` on, which is how the loop skips the value, so it must be called once at most per option.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        error = arg + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    auto number = [&](double& out) {
      std::string text;
      if (!value(text)) return false;
      char* end = nullptr;
      out = strtod(text.c_str(), &end);
      // Refuses trailing characters ("1.5x" stops at the x) and an empty value, for which strtod
      // leaves `end` at the start.
      if (*end == '\0' && end != text.c_str()) return true;
      error = arg + " " + text + ": not a number";
      return false;
    };
    std::string text;
    double real = 0;
    bool ok = true;
    if (arg == "--slot") {
      ok = value(o.slot);
    } else if (arg == "--project-dir") {
      ok = value(o.project_dir);
    } else if (arg == "--copy") {
      ok = value(text);
      o.copy_files.push_back(text);
    } else if (arg == "--result-name") {
      ok = value(o.result_name);
    } else if (arg == "--slot-number") {
      ok = number(real);
      // The cast drops a fraction: 2.9 gives slot 2.
      o.slot_number = static_cast<int>(real);
    } else if (arg == "--ncpus") {
      ok = number(o.ncpus);
    } else if (arg == "--checkpoint-period") {
      ok = number(o.checkpoint_period);
    } else if (arg == "--cpu-limit") {
      ok = number(o.cpu_usage_limit);
    } else if (arg == "--max-up") {
      ok = number(o.max_bytes_sec_up);
    } else if (arg == "--max-down") {
      ok = number(o.max_bytes_sec_down);
    } else if (arg == "--daily-xfer-mb") {
      ok = number(o.daily_xfer_limit_mb);
    } else if (arg == "--wu-cpu-time") {
      ok = number(o.wu_cpu_time);
    } else if (arg == "--client-pid") {
      ok = value(o.client_pid_mode);
      if (ok && o.client_pid_mode != "none" && o.client_pid_mode != "self" &&
          o.client_pid_mode != "helper") {
        error = arg + " " + o.client_pid_mode + ": not none, self or helper";
        ok = false;
      }
    } else if (arg == "--sandbox") {
      o.sandbox = true;
    } else if (arg == "--vbox-window") {
      o.vbox_window = true;
    } else if (arg == "--features") {
      ok = value(o.features);
    } else if (arg == "--mmap") {
      o.use_mmap = true;
    } else if (arg == "--segment-size") {
      ok = number(o.segment_size);
      // The range is checked on the double, before create_segment turns it into a size_t. An
      // explicit 0 is refused, so a 0 in the field means that the option was not given.
      if (ok && (o.segment_size < 1 || o.segment_size > 1 << 20)) {
        // argv[i] is already the value here, not the option, because value() has moved `i` on.
        error = arg + " " + argv[i] + ": not between 1 and 1048576";
        ok = false;
      }
    } else if (arg == "--wss") {
      ok = number(o.wss);
    } else if (arg == "--max-wss") {
      ok = number(o.max_wss);
    } else if (arg == "--at") {
      SIM_COMMAND command;
      ok = value(text);
      // A missing value counts as parsed, so that the "needs a value" text set by value() is kept
      // rather than replaced by a parse error.
      SIM_PARSE_RESULT result = ok ? parse_scheduled(text, command) : SIM_PARSED;
      if (result != SIM_PARSED) {
        // Shows the part after the first colon: "5:suspnd" is reported with "suspnd". Without a
        // colon, find gives npos, npos + 1 wraps round to 0, and the whole text is shown.
        error = arg + " " + text + ": " + parse_error_text(result, text.substr(text.find(':') + 1));
        ok = false;
      }
      o.schedule.push_back(command);
    } else if (arg == "--interactive") {
      o.interactive = true;
    } else if (arg == "--restart") {
      o.restart = true;
    } else if (arg == "--restart-delay") {
      ok = number(o.restart_delay);
    } else if (arg == "--max-restarts") {
      ok = number(real);
      o.max_restarts = static_cast<int>(real);
    } else if (arg == "--help" || arg == "-h") {
      // Acts as soon as it is reached: a bad option before it is reported instead, and the words
      // after it are not looked at.
      usage(stdout);
      exit(0);
    } else if (arg == "--version") {
      printf("client-sim (quarvel %s)\n", QUARVEL_VERSION_TEXT);
      exit(0);
    } else {
      error = "unknown option " + arg;
      ok = false;
    }
    if (!ok) return OPTIONS_BAD;
  }
  return o.job.empty() ? OPTIONS_NO_PROGRAM : OPTIONS_OK;
}

// Declared apart from its definition because GCC does not accept the attribute after the
// declarator of a definition. With it the compiler checks the arguments of say() against the
// format.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// True while the last thing printed is a terminal status line without a line end. show_live_line
// sets it; say() ends that line first and clears it, so that messages do not run on behind the
// status.
bool live_line_shown = false;

void say(const char* format, ...) {
  if (live_line_shown) {
    printf("\n");
    live_line_shown = false;
  }
  printf("client-sim: ");
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  printf("\n");
  // Into a pipe or file stdio buffers whole blocks; the flush lets a reader follow the messages as
  // they happen and keeps them in order with what the job prints to the same output.
  fflush(stdout);
}

// What the client knows of the job from its status messages.
struct JOB_VIEW {
  double fraction_done = 0;
  double cpu_time = 0;
  // This flag and the two below hold what the commands last asked for, not what the job confirmed:
  // apply changes them at once, even if the message is still waiting in a queue.
  bool suspended = false;
  bool heartbeat = true;
  bool network_suspended = false;
};

// Runs on one thread: run() prepares everything, then alternates tick() with a look at whether the
// job has ended. A command, scheduled or typed, goes through apply, which changes view_ or queues
// a message; flush_queues later moves queued messages into the shared channels, and the read_
// methods empty the channels the job writes. Nothing in the loop may block for long, or heartbeats
// and commands come late.
class CLIENT_SIM {
 public:
  explicit CLIENT_SIM(SIM_OPTIONS options) : o_(std::move(options)) {}
  int run();

 private:
  bool prepare_slot();
  bool create_segment();
  void remove_segment();
  void write_init_data();
  pid_t start_job();
  void tick(double now);
  void apply(const SIM_COMMAND& command);
  void read_status();
  void read_graphics();
  void read_trickle_notices();
  void take_trickle_up();
  void flush_queues();
  void show_live_line(double now, bool force);
  void read_stdin_commands();
  // The end of one run of the job: true when it is to be restarted.
  bool job_ended(int status, int& final_status);
  // Says how to put the VirtualBox stand-in on PATH; false when no
  // VBoxManage is on it at all, so that a restart cannot help.
  bool hint_hypervisor();
  std::string finish_cause();
  // False, with a line and `final_status` 1, once --max-restarts are used up.
  bool restart_allowed(int& final_status);
  double since_start() const { return now_seconds() - started_; }

  SIM_OPTIONS o_;
  std::string slot_;
  std::string inbox_;
  // Reaches the job through init_data.xml, where -1 goes with the mapped file.
  key_t key_ = 0;
  // The channels this side reads and writes. Equal to odd_segment_ unless the segment is too small
  // to hold them; remove_segment compares the two to know whether this is a separate allocation to
  // delete.
  CLIENT_SHM* shm_ = nullptr;
  void* odd_segment_ = nullptr;  // the segment the job is given
  size_t odd_size_ = 0;
  pid_t job_ = 0;
  // 0 when there is no helper or it has been ended and reaped.
  pid_t helper_ = 0;
  JOB_VIEW view_;
  double started_ = 0;
  double job_started_ = 0;
  // Times here are seconds since the epoch, so -1 makes the first tick after a start send a
  // heartbeat at once.
  double last_heartbeat_ = -1;
  double last_live_line_ = -100;
  // The first schedule entry not yet run. It is not reset by a restart, so the schedule goes on
  // across the runs of the job instead of starting again.
  size_t next_command_ = 0;
  // Like the trickle-down queue, kept across a restart: start_job clears the channels but not the
  // queues, so a message still waiting goes to the next run.
  std::deque<std::string> control_queue_;
  std::deque<std::string> trickle_down_queue_;
  int trickles_received_ = 0;
  int restarts_ = 0;
  int checkpoints_ = 0;
  double checkpoint_cpu_time_ = 0;  // the last checkpoint's, over all runs of the job
  int delivered_ = 0;
  // Cleared at end of input, since poll reports a closed input as ready on every pass.
  bool stdin_open_ = true;
};

bool CLIENT_SIM::prepare_slot() {
  if (o_.slot.empty()) {
    const char* tmpdir = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X's in place, so `pattern` holds
    // the real name afterwards.
    std::string pattern = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") +
                          "/client-sim-slot-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
      say("cannot make a slot folder %s: %s", pattern.c_str(), strerror(errno));
      return false;
    }
    slot_ = pattern;
  } else {
    slot_ = o_.slot;
    // Makes one level only; the parent folder must exist.
    if (!is_directory(slot_.c_str()) && mkdir(slot_.c_str(), 0771) != 0) {
      say("cannot make the slot directory %s: %s", slot_.c_str(), strerror(errno));
      return false;
    }
  }
  char resolved[kPathSize];
  // An absolute path is needed because the job runs inside the slot and may get this path as its
  // project directory, where a relative one would be resolved from the wrong place. If realpath
  // fails, the path stays as given.
  if (realpath(slot_.c_str(), resolved) != nullptr) slot_ = resolved;
  for (const std::string& file : o_.copy_files) {
    // Keeps the last part of the path: "images/disk.img" becomes "disk.img". Without a slash, npos
    // + 1 is 0 and the whole name is used.
    std::string target = slot_ + "/" + file.substr(file.rfind('/') + 1);
    // Cleared so that a value left by an earlier call is not reported as the cause; 0 after a
    // failure is worded as a short write.
    errno = 0;
    if (copy_file(file.c_str(), target.c_str()) != 0) {
      // copy_file's code says only which side failed; errno says why.
      int why = errno;
      say("cannot copy %s into the slot directory %s: %s", file.c_str(), slot_.c_str(),
          why != 0 ? strerror(why) : "a short write");
      return false;
    }
    // The modification time too, as a client's link into the slot keeps it
    // (the wrapper seeds its checkpoint offset with the disk image's).
    struct stat source;
    if (stat(file.c_str(), &source) == 0) {
      struct timespec times[2] = {source.st_atim, source.st_mtim};
      utimensat(AT_FDCWD, target.c_str(), times, 0);
    }
  }
  inbox_ = slot_ + "/client_inbox";
  // The result is not looked at, since in a slot used before the folder is already there.
  mkdir(inbox_.c_str(), 0771);
  return true;
}

bool CLIENT_SIM::create_segment() {
  void* address = nullptr;
  // A segment of another size than the channels' is a client in trouble:
  // the stand-in then keeps its own copy of the channels and gives the job
  // the odd segment.
  size_t size = o_.segment_size > 0 ? static_cast<size_t>(o_.segment_size) : sizeof(CLIENT_SHM);
  if (o_.use_mmap) {
    key_ = -1;
    if (map_create_file((slot_ + "/talve_mmap_file").c_str(), size, &address) != 0) return false;
  } else {
    // Unique per run: the stand-in's process id in a range of our own.
    key_ = static_cast<key_t>(0x71000000 | (getpid() & 0xffffff));
    // Process ids come round again, so a run that ended without reaching remove_segment may have
    // left a segment under this key.
    shm_remove_segment(key_);
    if (shm_create_segment(key_, size, 0, &address) != 0) return false;
  }
  odd_segment_ = address;
  odd_size_ = size;
  // Only a smaller segment needs a private copy, since writing the channels into it would run past
  // its end. With 4096 bytes, for example, the messages of both sides miss each other: ours go
  // into the copy, while the job is given the small segment. A larger segment holds the channels
  // at its start and is used directly.
  if (size < sizeof(CLIENT_SHM)) address = new CLIENT_SHM();
  shm_ = static_cast<CLIENT_SHM*>(address);
  client_shm_reset(*shm_);
  return true;
}

// Nothing new can be created in the slot: its mode, and for a privileged
// stand-in (whom modes do not stop) the immutable flag.
void set_slot_writable(const std::string& slot, bool writable) {
  // Mode 0555 stops names being created or removed in the slot, but files already there can still
  // be written.
  chmod(slot.c_str(), writable ? 0771 : 0555);
  int fd = open(slot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  int flags = 0;
  // Reads the flags first so that the others the folder has are kept. Where the file system has no
  // such flags the call fails and the mode alone applies; without the privilege to change the
  // immutable flag, the second call fails with the same result.
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    flags = writable ? flags & ~FS_IMMUTABLE_FL : flags | FS_IMMUTABLE_FL;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  close(fd);
}

void CLIENT_SIM::remove_segment() {
  // Null until create_segment has succeeded and again after this call, so an extra call does
  // nothing.
  if (shm_ == nullptr) return;
  if (shm_ != odd_segment_) delete shm_;
  if (o_.use_mmap) {
    map_detach_file(odd_segment_, odd_size_);
    unlink((slot_ + "/talve_mmap_file").c_str());
  } else {
    shm_detach_segment(odd_segment_);
    shm_remove_segment(key_);
  }
  shm_ = nullptr;
}

// Needs key_ and helper_ in place, so run() calls it after the helper is forked and the segment is
// made. The reread command calls it again while the job runs.
void CLIENT_SIM::write_init_data() {
  JOB_INIT_DATA data;
  data.major_version = 8;
  data.minor_version = 0;
  data.release = 0;
  snprintf(data.result_name, sizeof data.result_name, "%s", o_.result_name.c_str());
  snprintf(data.wu_name, sizeof data.wu_name, "%s", o_.result_name.c_str());
  snprintf(data.project_dir, sizeof data.project_dir, "%s",
           o_.project_dir.empty() ? slot_.c_str() : o_.project_dir.c_str());
  snprintf(data.app_name, sizeof data.app_name, "%s", "client_sim_app");
  data.slot = o_.slot_number;
  data.ncpus = o_.ncpus;
  data.checkpoint_period = o_.checkpoint_period;
  data.using_sandbox = o_.sandbox;
  data.vbox_window = o_.vbox_window;
  data.shm_key = static_cast<int32_t>(key_);
  data.wu_cpu_time = o_.wu_cpu_time;
  // The runtime sends start + fraction * (end - start), so with 0 and 1 the job's own figure
  // arrives unchanged: 0.25 is sent as 0.25.
  data.fraction_done_start = 0;
  data.fraction_done_end = 1;
  // The runtime's client_gone looks at the process when this id is not 0, and at the heartbeat
  // only when it is 0. With "self", stopping the heartbeat therefore does not make such a job
  // leave.
  if (o_.client_pid_mode == "self") data.client_pid = getpid();
  if (o_.client_pid_mode == "helper") data.client_pid = helper_;
  data.global_preferences.cpu_usage_limit = o_.cpu_usage_limit;
  data.global_preferences.max_bytes_sec_up = o_.max_bytes_sec_up;
  data.global_preferences.max_bytes_sec_down = o_.max_bytes_sec_down;
  data.global_preferences.daily_xfer_limit_mb = o_.daily_xfer_limit_mb;
  data.host_info.p_ncpus = static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN));
  // The processor's feature flags, as a real client reports them.
  std::string cpuinfo;
  if (!o_.features.empty()) {
    snprintf(data.host_info.p_features, sizeof data.host_info.p_features, "%s",
             o_.features.c_str());
  } else if (read_file_text("/proc/cpuinfo", cpuinfo, 0, false) == 0) {
    // The newline before the word matches it at the start of a line only, so a line such as "vmx
    // flags" is passed over. The first processor's line is used, from behind its colon to the line
    // end; without one, the field keeps its default.
    size_t flags = cpuinfo.find("\nflags");
    size_t colon = flags == std::string::npos ? flags : cpuinfo.find(':', flags);
    if (colon != std::string::npos) {
      std::string line = cpuinfo.substr(colon + 1, cpuinfo.find('\n', colon) - colon - 1);
      snprintf(data.host_info.p_features, sizeof data.host_info.p_features, "%s", line.c_str());
    }
  }
  snprintf(data.host_info.os_name, sizeof data.host_info.os_name, "%s", "Linux");
  FILE* file = fopen((slot_ + "/init_data.xml").c_str(), "w");
  if (file == nullptr) return;
  write_init_data_file(file, data);
  fclose(file);
}

pid_t CLIENT_SIM::start_job() {
  // Clears what the previous run left in the channels, so that neither side reads a message meant
  // for, or sent by, a job that is gone.
  client_shm_reset(*shm_);
  // job_ended takes the presence of this file as a temporary exit. One left from the run before
  // would make a later crash look like another temporary exit.
  unlink((slot_ + "/talve_temporary_exit").c_str());
  // Empties the stdio buffers so that the child starts without a copy of unwritten text, and our
  // earlier lines come out before the job's.
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    if (chdir(slot_.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (std::string& arg : o_.job) args.push_back(&arg[0]);
    args.push_back(nullptr);
    // Returns only on failure. The child then leaves by _exit, which skips the parent's exit
    // handlers; 127 is the shell's usual status for a command that cannot be run.
    execvp(args[0], args.data());
    fprintf(stderr, "client-sim: cannot run %s: %s\n", args[0], strerror(errno));
    _exit(127);
  }
  job_started_ = now_seconds();
  last_heartbeat_ = -1;
  // Forgets what commands set in the run before: a restarted job gets heartbeats again and is
  // shown as running with its network on.
  view_ = JOB_VIEW();
  say("started job %d at %.1f s in %s: %s", static_cast<int>(child), since_start(), slot_.c_str(),
      o_.job[0].c_str());
  return child;
}

void CLIENT_SIM::apply(const SIM_COMMAND& command) {
  say("command %s%s%s at %.3f s", command_name(command.kind), command.argument.empty() ? "" : " ",
      command.argument.c_str(), since_start());
  switch (command.kind) {
    case SIM_SUSPEND:
      view_.suspended = true;
      control_queue_.push_back("<suspend/>");
      break;
    case SIM_RESUME:
      view_.suspended = false;
      control_queue_.push_back("<resume/>");
      break;
    // With the runtime acting directly, quit ends the job with status 0 and abort with 194, in
    // each case once it is outside a critical section.
    case SIM_QUIT:
      control_queue_.push_back("<quit/>");
      break;
    case SIM_ABORT:
      control_queue_.push_back("<abort/>");
      break;
    case SIM_REREAD:
      // Written before the message is queued, so the new file is in place when the job is told to
      // read it.
      write_init_data();
      control_queue_.push_back("<reread_app_info/>");
      break;
    // Sends no message of its own: the heartbeat carries the state, and the runtime takes a beat
    // without the element as network on. While heartbeats are stopped, the change does not reach
    // the job.
    case SIM_NETOFF:
      view_.network_suspended = true;
      break;
    case SIM_NETON:
      view_.network_suspended = false;
      control_queue_.push_back("<network_available/>");
      break;
    case SIM_STOP_HEARTBEAT:
      view_.heartbeat = false;
      break;
    case SIM_START_HEARTBEAT:
      view_.heartbeat = true;
      break;
    case SIM_DIE:
      view_.heartbeat = false;
      if (helper_ > 0) {
        kill(helper_, SIGKILL);
        // The helper must be reaped, not just killed: kill(pid, 0), with which the runtime looks
        // for its client, still succeeds on a zombie, so the job would go on seeing a living
        // client.
        waitpid(helper_, nullptr, 0);
        helper_ = 0;
      }
      break;
    case SIM_KILL_JOB:
      // The guard matters because kill with 0 or a negative id signals a whole group of processes.
      // The end is noticed by wait4 in run(), which treats it like a crash.
      if (job_ > 0) kill(job_, SIGKILL);
      break;
    case SIM_TRICKLE_DOWN: {
      std::string base = command.argument.substr(command.argument.rfind('/') + 1);
      // The running number keeps two deliveries of the same file apart: "notes/msg.xml" delivered
      // first becomes trickle_down_1_msg.xml. The copy is made before the notice is queued, so the
      // file is there when the job looks.
      std::string target = slot_ + "/trickle_down_" + std::to_string(++delivered_) + "_" + base;
      if (copy_file(command.argument.c_str(), target.c_str()) != 0) {
        say("cannot deliver %s", command.argument.c_str());
        break;
      }
      trickle_down_queue_.push_back("<have_trickle_down/>\n");
      break;
    }
    case SIM_SLOT_READONLY:
      set_slot_writable(slot_, false);
      break;
    case SIM_SLOT_WRITABLE:
      set_slot_writable(slot_, true);
      break;
    case SIM_UPLOAD_STATUS: {
      size_t equals = command.argument.find('=');
      if (equals == std::string::npos) {
        say("upload-status needs NAME=STATUS");
        break;
      }
      // Split at the first equals sign: "out.zip=0" writes <status>0</status> into
      // talve_ufs_out.zip.
      std::string name = command.argument.substr(0, equals);
      FILE* file = fopen((slot_ + "/talve_ufs_" + name).c_str(), "w");
      if (file != nullptr) {
        fprintf(file, "<status>%s</status>\n", command.argument.substr(equals + 1).c_str());
        fclose(file);
      }
      trickle_down_queue_.push_back("<upload_file_status/>\n");
      break;
    }
  }
}

// Elements the job may put in a status message.
constexpr const char* kStatusElements[] = {
    "current_cpu_time", "checkpoint_cpu_time", "fraction_done", "want_network",
    "bytes_sent",       "bytes_received",      "other_pid"};

void CLIENT_SIM::read_status() {
  char text[1024];
  if (!channel_receive(shm_->status_out, text)) return;
  std::string value;
  // An element missing from the message leaves the last value standing; the runtime leaves
  // fraction_done out while its value is negative.
  if (find_element_string(text, "<fraction_done>", value))
    view_.fraction_done = atof(value.c_str());
  if (find_element_string(text, "<current_cpu_time>", value)) view_.cpu_time = atof(value.c_str());
  // The client learns of a checkpoint from the CPU time it names growing;
  // a restarted job names its last one again.
  if (find_element_string(text, "<checkpoint_cpu_time>", value) &&
      atof(value.c_str()) > checkpoint_cpu_time_) {
    // With 120 recorded, a restarted job that names 120 again adds nothing, while 180 counts as
    // the next checkpoint.
    checkpoint_cpu_time_ = atof(value.c_str());
    ++checkpoints_;
    // The wrapper reports its run time at the checkpoint there, not the
    // CPU time its VM used.
    say("checkpoint %d at %.1f s (the job's run time at it %.2f s, sent as checkpoint_cpu_time)",
        checkpoints_, since_start(), checkpoint_cpu_time_);
  }
  // Strict: anything outside the vocabulary is reported.
  for (const char* open = strchr(text, '<'); open != nullptr; open = strchr(open + 1, '<')) {
    if (open[1] == '/') continue;
    // The name ends at the first '>', '/' or space, so "<other_pid>77" and "<other_pid/>" both
    // give other_pid.
    std::string name(open + 1, strcspn(open + 1, ">/ "));
    bool known = false;
    for (const char* element : kStatusElements) known = known || name == element;
    if (!known) say("WARNING: unexpected element <%s> in a status message", name.c_str());
  }
}

void CLIENT_SIM::read_graphics() {
  char text[1024];
  if (channel_receive(shm_->graphics_out, text)) say("display address: %s", text);
}

void CLIENT_SIM::take_trickle_up() {
  std::string path = slot_ + "/trickle_up.xml";
  std::string body;
  if (read_file_text(path.c_str(), body, 0, false) != 0) {
    say("WARNING: trickle-up notice without trickle_up.xml");
    return;
  }
  // Counted only once the message has been read, so a notice without a file leaves no gap in the
  // numbers of the kept files.
  ++trickles_received_;
  std::string kept = inbox_ + "/trickle_up_" + std::to_string(trickles_received_) + ".xml";
  // Moves the message away, so the next one the job writes to the same name does not replace it.
  // The inbox lies in the slot, so this is a rename within one folder tree.
  rename(path.c_str(), kept.c_str());
  say("trickle-up message %d (kept as %s):\n%s", trickles_received_, kept.c_str(), body.c_str());
}

void CLIENT_SIM::read_trickle_notices() {
  char text[1024];
  if (!channel_receive(shm_->trickle_up_out, text)) return;
  // Two separate tests, because the runtime puts both elements into one notice when both are
  // pending.
  if (strstr(text, "<have_new_trickle_up/>") != nullptr) take_trickle_up();
  if (strstr(text, "<have_new_upload_file/>") != nullptr) {
    DIR_SCANNER scanner = dir_scan_open(slot_.c_str());
    std::string name;
    while (dir_scan_next(scanner, name)) {
      // The notice does not say which file is meant, so each request file in the slot is listed,
      // including those listed for an earlier notice. 10 is the length of "talve_ufr_".
      if (name.compare(0, 10, "talve_ufr_") == 0) say("upload requested: %s", name.c_str() + 10);
    }
    dir_scan_close(scanner);
  }
}

void CLIENT_SIM::flush_queues() {
  // A message leaves the queue only when the channel has taken it; otherwise it is tried again on
  // the next tick. At most one control message goes out per tick, so suspend and resume queued
  // together arrive separately and in order.
  if (!control_queue_.empty() && channel_send(shm_->control_in, control_queue_.front().c_str())) {
    control_queue_.pop_front();
  }
  if (!trickle_down_queue_.empty() &&
      channel_send(shm_->trickle_down_in, trickle_down_queue_.front().c_str())) {
    trickle_down_queue_.pop_front();
  }
}

void CLIENT_SIM::show_live_line(double now, bool force) {
  bool terminal = isatty(STDOUT_FILENO) != 0;
  // A terminal line is redrawn in place twice a second; output to a file or pipe gets a new line
  // every 10 s, to keep logs short. job_ended forces one so that the last state is shown.
  if (!force && now - last_live_line_ < (terminal ? 0.5 : 10)) return;
  last_live_line_ = now;
  const char* state = view_.suspended ? "suspended" : "running";
  char line[256];
  snprintf(line, sizeof line, "job %d %-9s done %6.2f%%  cpu %8.1fs  elapsed %7.1fs%s%s",
           static_cast<int>(job_), state, view_.fraction_done * 100, view_.cpu_time,
           now - job_started_, view_.network_suspended ? "  network off" : "",
           view_.heartbeat ? "" : "  no heartbeat");
  if (terminal) {
    // Returns to the line start and clears to its end first, so a shorter text leaves no rest of
    // the longer one before it.
    printf("\r\033[K%s", line);
    live_line_shown = true;
  } else {
    printf("client-sim: %s\n", line);
  }
  fflush(stdout);
}

void CLIENT_SIM::read_stdin_commands() {
  if (!o_.interactive || !stdin_open_) return;
  struct pollfd input = {STDIN_FILENO, POLLIN, 0};
  // A timeout of 0 only asks whether input is there, so heartbeats and the schedule do not wait
  // for someone to type.
  if (poll(&input, 1, 0) <= 0) return;
  char line[512];
  if (fgets(line, sizeof line, stdin) == nullptr) {
    stdin_open_ = false;
    return;
  }
  line[strcspn(line, "\r\n")] = '\0';
  if (line[0] == '\0') return;
  SIM_COMMAND command;
  SIM_PARSE_RESULT result = parse_command(line, command);
  if (result == SIM_PARSED) {
    apply(command);
  } else {
    say("%s", parse_error_text(result, line).c_str());
  }
}

void CLIENT_SIM::tick(double now) {
  // A loop rather than a test, so that entries falling due within the same pass all run in it, in
  // their stored order.
  while (next_command_ < o_.schedule.size() && o_.schedule[next_command_].at <= now - started_) {
    apply(o_.schedule[next_command_++]);
  }
  read_stdin_commands();
  if (view_.heartbeat && now - last_heartbeat_ >= 1) {
    last_heartbeat_ = now;
    std::string beat = "<heartbeat/>";
    // Repeated in each beat, since the runtime sets its flag anew from each heartbeat it takes.
    if (view_.network_suspended) beat += "<suspend_network/>";
    if (o_.wss > 0) beat += "<wss>" + std::to_string(o_.wss) + "</wss>";
    if (o_.max_wss > 0) beat += "<max_wss>" + std::to_string(o_.max_wss) + "</max_wss>";
    channel_force_send(shm_->heartbeat_in, beat.c_str());
  }
  // After the commands, so that one given in this pass can go out in the same pass.
  flush_queues();
  read_status();
  read_graphics();
  read_trickle_notices();
  show_live_line(now, false);
}

bool CLIENT_SIM::restart_allowed(int& final_status) {
  // restarts_ grows in run() after this has agreed, and counts temporary exits and crashes
  // together over the whole run: the default of 20 allows 21 runs of the job, and 0 allows one.
  if (restarts_ < o_.max_restarts) return true;
  say("giving up after %d restart%s (--max-restarts %d)", restarts_, restarts_ == 1 ? "" : "s",
      o_.max_restarts);
  final_status = 1;
  return false;
}

bool CLIENT_SIM::job_ended(int status, int& final_status) {
  show_live_line(now_seconds(), true);
  // talve_finish_called is looked at before the temporary exit and before any crash handling, so a
  // job that left it is not restarted.
  bool finished = path_exists((slot_ + "/talve_finish_called").c_str());
  std::string temporary;
  bool temporary_exit =
      read_file_text((slot_ + "/talve_temporary_exit").c_str(), temporary, 0, false) == 0;
  if (WIFSIGNALED(status)) {
    say("job %d was killed by signal %d", static_cast<int>(job_), WTERMSIG(status));
  } else {
    say("job %d exited with status %d", static_cast<int>(job_), WEXITSTATUS(status));
  }
  // A trickle announced just before the exit is still taken.
  read_trickle_notices();
  if (finished) {
    say("slot file talve_finish_called is present");
    // The file alone is not success: the job must also have exited by itself with status 0. A
    // finish with status 5, or a signal after the file was written, gives 1.
    final_status = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    return false;
  }
  if (temporary_exit) {
    int delay = atoi(temporary.c_str());
    // The file holds the delay, then the reason, then perhaps a notice line. "30\nVM
    // busy\nnotice\n" gives a delay of 30, the reason "VM busy" and a notice. Searching for the
    // word with its newline keeps a reason that begins with "notice" from counting as one.
    size_t first = temporary.find('\n');
    std::string rest = first == std::string::npos ? "" : temporary.substr(first + 1);
    std::string reason = rest.substr(0, rest.find('\n'));
    bool notice = rest.find("\nnotice") != std::string::npos;
    say("temporary exit: restart in %d s%s%s%s", delay,
        reason.empty() ? "" : ", reason: ", reason.c_str(), notice ? " (notice)" : "");
    final_status = 3;
    // The hint is printed for this one reason only, and before the --restart test, so it also
    // appears when no restart was asked for.
    bool hypervisor_found = reason != "Detection of VM Hypervisor failed." || hint_hypervisor();
    if (!o_.restart) return false;
    if (!hypervisor_found) {
      say("not restarting: without a VBoxManage on PATH the job cannot start");
      return false;
    }
    if (!restart_allowed(final_status)) return false;
    // The shorter of the two: a job asking for 300 s is back after 1 s by default, while one
    // asking for 0 restarts at once.
    double wait = delay < o_.restart_delay ? delay : o_.restart_delay;
    say("restarting the job in %.1f s (instead of %d s)", wait, delay);
    sleep_seconds(wait);
    return true;
  }
  final_status = 1;
  // restart_allowed stands last because it prints a line and sets the status when it refuses; that
  // must happen only for a crash that would otherwise be restarted. A crashed job is restarted
  // without a wait.
  if (WIFSIGNALED(status) && o_.restart && restart_allowed(final_status)) {
    say("restarting the crashed job");
    return true;
  }
  std::string cause = finish_cause();
  if (cause.empty()) {
    say("the job ended without finishing");
  } else {
    say("the job ended without finishing: %s", cause.c_str());
  }
  return false;
}

// The cause the wrapper gave in the last line of stderr.txt ("Job ended
// with status ...: CAUSE."), from "Job ended" on; "" when that line gives
// none (a job that crashed or is not the wrapper).
std::string CLIENT_SIM::finish_cause() {
  std::string log;
  if (read_file_text((slot_ + "/stderr.txt").c_str(), log, 4096, true) != 0) return "";
  while (!log.empty() && log.back() == '\n') log.pop_back();
  std::string last = log.substr(log.rfind('\n') + 1);
  size_t at = last.find("Job ended with status ");
  return at == std::string::npos ? "" : last.substr(at);
}

// The first executable `name` in a folder of PATH, or "".
std::string find_on_path(const char* name) {
  const char* path = getenv("PATH");
  std::string folders = path == nullptr ? "" : path;
  size_t start = 0;
  // "<=" lets a colon at the end of PATH yield one more, empty folder. An empty entry means the
  // current folder: "/usr/bin::/opt/bin" is searched as /usr/bin, ".", /opt/bin.
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string folder = end == start ? "." : folders.substr(start, end - start);
    std::string candidate = folder + "/" + name;
    // Folders are ruled out because execute permission on a folder means that it may be searched.
    if (access(candidate.c_str(), X_OK) == 0 && !is_directory(candidate.c_str())) return candidate;
    start = end + 1;
  }
  return "";
}

// The folder of the VirtualBox stand-in that came with this client-sim:
// installed, PREFIX/libexec/quarvel/stand-in beside PREFIX/bin/client-sim;
// in a build folder, sim/bin beside sim/client/client-sim. "" when neither.
std::string stand_in_folder() {
  char self[kPathSize];
  // readlink adds no null at the end, so one byte is kept back for the line below.
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return "";
  self[length] = '\0';
  std::string here(self, strrchr(self, '/') - self);
  for (const char* relative : {"/../libexec/quarvel/stand-in", "/../bin"}) {
    char resolved[kPathSize];
    std::string folder = here + relative;
    if (realpath(folder.c_str(), resolved) == nullptr) continue;
    if (access((std::string(resolved) + "/VBoxManage").c_str(), X_OK) == 0) return resolved;
  }
  return "";
}

bool CLIENT_SIM::hint_hypervisor() {
  std::string found = find_on_path("VBoxManage");
  std::string folder = stand_in_folder();
  if (folder.empty()) folder = "PREFIX/libexec/quarvel/stand-in";
  if (found.empty()) {
    say("the job found no hypervisor: there is no VBoxManage on PATH");
  } else {
    say("the job found no hypervisor: %s --version failed (stderr.txt in the slot says how)",
        found.c_str());
  }
  say("to try the job without VirtualBox, put the stand-in first on PATH: "
      "PATH=%s:$PATH client-sim ...",
      folder.c_str());
  // True even though the program found did not work: it may on another try, so job_ended still
  // allows a restart.
  return !found.empty();
}

int CLIENT_SIM::run() {
  started_ = now_seconds();
  time_t whole = static_cast<time_t>(started_);
  struct tm parts = {};
  char when[64];
  strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", gmtime_r(&whole, &parts));
  // The epoch seconds relate these times to other logs' (the stand-in's calls.log).
  say("started at %s (epoch %.3f); times below are seconds since then", when, started_);
  // The job may name the CPU time it was given as already done; starting from it keeps that from
  // being counted as a checkpoint.
  checkpoint_cpu_time_ = o_.wu_cpu_time;
  // The job runs in the slot: a program named by a relative path is found
  // from here, as the one typed means.
  char program[kPathSize];
  if (o_.job[0].find('/') != std::string::npos && realpath(o_.job[0].c_str(), program) != nullptr) {
    o_.job[0] = program;
  }
  if (!prepare_slot()) {
    fprintf(stderr, "client-sim: cannot prepare the slot directory\n");
    return 1;
  }
  if (o_.client_pid_mode == "helper") {
    helper_ = fork();
    if (helper_ == 0) {
      // Ends the helper together with this process, so an early return below or a kill leaves none
      // behind. The endless pause keeps the child from running the code that follows.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) pause();
    }
  }
  if (!create_segment()) {
    fprintf(stderr, "client-sim: cannot create the shared segment\n");
    return 1;
  }
  write_init_data();
  // Without this, a reader that closes our output would end the process before remove_segment. An
  // ignored signal stays ignored across fork and exec, so the job starts with it ignored too.
  signal(SIGPIPE, SIG_IGN);
  job_ = start_job();
  int final_status = 1;
  for (;;) {
    sleep_seconds(0.1);
    tick(now_seconds());
    int status = 0;
    struct rusage usage = {};
    // WNOHANG returns 0 while the job runs, and the loop goes on. The usage is that of this run of
    // the job; Linux gives ru_maxrss in KiB.
    if (wait4(job_, &status, WNOHANG, &usage) != job_) continue;
    say("job %d peak resident memory %ld KiB", static_cast<int>(job_), usage.ru_maxrss);
    if (!job_ended(status, final_status)) break;
    ++restarts_;
    job_ = start_job();
  }
  remove_segment();
  set_slot_writable(slot_, true);  // whatever a command left, the slot can be cleaned up
  if (helper_ > 0) {
    kill(helper_, SIGKILL);
    waitpid(helper_, nullptr, 0);
  }
  say("summary: %s after %.1f s, %d restart%s, %d checkpoint%s, %d trickle-up message%s",
      final_status == 0   ? "finished"
      : final_status == 3 ? "temporary exit"
                          : "failed",
      since_start(), restarts_, restarts_ == 1 ? "" : "s", checkpoints_,
      checkpoints_ == 1 ? "" : "s", trickles_received_, trickles_received_ == 1 ? "" : "s");
  say("slot directory: %s (the job's log is stderr.txt there)", slot_.c_str());
  // 0, 3 or 1, as usage() promises; the 2 for bad usage comes from main.
  return final_status;
}

}  // namespace

int main(int argc, char** argv) {
  SIM_OPTIONS options;
  std::string error;
  PARSE_OUTCOME outcome = parse_options(argc, argv, options, error);
  // A bad option gets its one line alone; the full usage text is printed only when no program was
  // named.
  if (outcome == OPTIONS_BAD) {
    fprintf(stderr, "client-sim: %s\n", error.c_str());
    return 2;
  }
  if (outcome == OPTIONS_NO_PROGRAM) {
    fprintf(stderr, "client-sim: no program to run: give it after --\n");
    usage(stderr);
    return 2;
  }
  CLIENT_SIM sim(std::move(options));
  return sim.run();
}
