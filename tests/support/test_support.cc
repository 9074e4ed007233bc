#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/lock_file.h"

namespace {

// Returning 0 keeps nftw walking even when one entry cannot be removed. Callers pass FTW_DEPTH, so
// a folder comes after its contents and is empty by then.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

double real_now() {
  return real_clock()->now();
}

// The folders of TEMP_DIRs still alive, with the process that made each.
// A test whose code under test ends the process with exit() (a death
// test's child that finishes the job) never runs their destructors; the
// exit handler removes those of the exiting process, never a parent's.
struct LIVE_DIR {
  std::string path;
  pid_t owner;
};

// Allocated once and never deleted, so the exit handler can still use the list whatever order
// static objects are destroyed in.
std::vector<LIVE_DIR>& live_dirs() {
  static std::vector<LIVE_DIR>* dirs = new std::vector<LIVE_DIR>;
  return *dirs;
}

void remove_live_dirs_at_exit() {
  for (const LIVE_DIR& dir : live_dirs()) {
    // A forked child inherits the whole list, hence the owner test. FTW_PHYS keeps the walk from
    // following symbolic links out of the folder.
    if (dir.owner == getpid()) nftw(dir.path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }
}

}  // namespace

TEMP_DIR::TEMP_DIR() {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quarvel-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, zero-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) abort();
  path_ = buffer.data();
  // A static initialiser runs once, so the handler is registered by the first TEMP_DIR only;
  // forked children inherit the registration.
  static bool handler_installed = atexit(remove_live_dirs_at_exit) == 0;
  (void)handler_installed;
  live_dirs().push_back({path_, getpid()});
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) != nullptr) previous_ = cwd;
  if (chdir(path_.c_str()) != 0) abort();
}

TEMP_DIR::~TEMP_DIR() {
  if (!previous_.empty() && chdir(previous_.c_str()) != 0) {
    // Nothing better to do in a destructor; the removal below still runs.
  }
  nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  std::vector<LIVE_DIR>& dirs = live_dirs();
  // Going backwards means an erase shifts only entries already visited.
  for (size_t i = dirs.size(); i-- > 0;) {
    if (dirs[i].path == path_) dirs.erase(dirs.begin() + static_cast<long>(i));
  }
}

FAKE_CLOCK::FAKE_CLOCK(double start) : time(start), previous_(set_clock(this)) {}

FAKE_CLOCK::~FAKE_CLOCK() {
  set_clock(previous_);
}

// Never blocks: it records the requested length and moves time by the completed share of it. With
// completed at 0.5, pause(2, 500000) records 2.5 and advances 1.25. The minimum step of 1e-6 lets
// a loop waiting for a deadline end even when nothing is completed.
void FAKE_CLOCK::pause(long seconds, long microseconds) {
  double length = static_cast<double>(seconds) + static_cast<double>(microseconds) / 1000000.0;
  pauses.push_back(length);
  double advance = length * completed;
  time += advance > 1e-6 ? advance : 1e-6;
}

double FAKE_CLOCK::total_paused() const {
  double total = 0;
  for (double length : pauses) total += length;
  return total;
}

// Kept on the heap apart from the clock, because sleeping threads may use the mutex and condition
// after the clock is destroyed. The mutex guards time and sleepers.
struct MANUAL_CLOCK::STATE {
  std::mutex mutex;
  std::condition_variable changed;
  double time;
  int sleepers = 0;
};

MANUAL_CLOCK::MANUAL_CLOCK(double start) : state_(new STATE), previous_(nullptr) {
  // Time is set before the clock is installed, so no other thread can read it unset.
  state_->time = start;
  previous_ = set_clock(this);
}

MANUAL_CLOCK::~MANUAL_CLOCK() {
  set_clock(previous_);
  // Threads may still sleep on this clock; it is left for them.
}

double MANUAL_CLOCK::now() {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return state_->time;
}

void MANUAL_CLOCK::pause(long seconds, long microseconds) {
  std::unique_lock<std::mutex> hold(state_->mutex);
  // The 1e-9 absorbs rounding in the sums: from time 10, pause(1, 500000) waits for 11.499999999,
  // so advance(1.5) surely wakes it.
  double wake = state_->time + static_cast<double>(seconds) +
                static_cast<double>(microseconds) / 1000000.0 - 1e-9;
  // Counted under the mutex that the wait releases, so once a test sees this sleeper, its wake
  // time is fixed and a later advance counts towards it.
  ++state_->sleepers;
  state_->changed.notify_all();
  state_->changed.wait(hold, [&] { return state_->time >= wake; });
  --state_->sleepers;
}

void MANUAL_CLOCK::advance(double seconds) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  state_->time += seconds;
  state_->changed.notify_all();
}

// A thread whose time has come is still counted until it gets the mutex back and leaves pause.
int MANUAL_CLOCK::sleepers() {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return state_->sleepers;
}

STDERR_CAPTURE::STDERR_CAPTURE() {
  char pattern[] = "/tmp/quarvel-stderr-XXXXXX";
  int fd = mkstemp(pattern);
  if (fd < 0) abort();
  path_ = pattern;
  // Text buffered before the capture belongs to the old stderr, so it is flushed before the
  // switch.
  fflush(stderr);
  saved_fd_ = dup(2);
  dup2(fd, 2);
  close(fd);
}

STDERR_CAPTURE::~STDERR_CAPTURE() {
  stop();
}

// Works once: saved_fd_ of -1 marks the capture as ended, so a second call returns "" and the
// destructor does nothing after an explicit stop.
std::string STDERR_CAPTURE::stop() {
  if (saved_fd_ < 0) return "";
  fflush(stderr);
  dup2(saved_fd_, 2);
  close(saved_fd_);
  saved_fd_ = -1;
  std::string text = read_file(path_);
  unlink(path_.c_str());
  return text;
}

// Reads to the end instead of asking for a size, which matters for /proc files that report size 0.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

SHELL_RESULT run_shell(const std::string& command) {
  SHELL_RESULT result;
  FILE* pipe = popen(command.c_str(), "re");
  if (pipe == nullptr) return result;
  char chunk[4096];
  size_t count;
  while ((count = fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, count);
  int status = pclose(pipe);
  // "exit 3" gives 3; a shell ended by a signal, or a failed pclose, gives -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

int connect_to_loopback(int port, int timeout_seconds) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit = {timeout_seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The condition is tested before the deadline, so it runs at least once even with zero seconds.
bool wait_until(const std::function<bool()>& condition, double seconds) {
  double deadline = real_now() + seconds;
  while (!condition()) {
    if (real_now() > deadline) return false;
    usleep(10000);
  }
  return true;
}

char process_state(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may itself hold spaces or parentheses, so the last ')' counts: in "42
  // (a) b) S 1" it is at 8 and the state at 10.
  size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) return 0;
  return stat[close_paren + 2];
}

// Returns the raw wait status, so exit(3) comes back as 768 and needs WEXITSTATUS. On timeout the
// child is killed and reaped, and the result is -1.
int wait_child(pid_t pid, double seconds) {
  int status = -1;
  bool done = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds);
  if (!done) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return status;
}

namespace {

// Entries are separated by zero bytes and compared whole, so "A=/x" does not match "A=/xy".
bool has_environment_entry(const std::string& environment, const std::string& wanted) {
  for (size_t start = 0; start < environment.size();) {
    size_t end = environment.find('\0', start);
    if (end == std::string::npos) end = environment.size();
    if (environment.compare(start, end - start, wanted) == 0) return true;
    start = end + 1;
  }
  return false;
}

// What a listed pid is now: 1 a stand-in VM process started with this user
// home, 2 the QEMU of one of its real guests, 0 anything else.
int stand_in_process_kind(pid_t pid, const std::string& home) {
  std::string proc = "/proc/" + std::to_string(pid);
  std::string environment = read_file(proc + "/environ");
  // A listed pid may since belong to an unrelated process; this test keeps such a process from
  // being killed.
  if (!has_environment_entry(environment, "VBOX_USER_HOME=" + home)) return 0;
  std::string command_line = read_file(proc + "/cmdline");
  if (command_line.find(std::string("--quarvel-vm-process") + '\0') != std::string::npos) return 1;
  return environment.find("QUARVEL_STAND_IN_QEMU=") != std::string::npos ? 2 : 0;
}

}  // namespace

int end_stand_in_vms(const std::string& vbox_user_home) {
  std::istringstream pids(read_file(vbox_user_home + "/vm_processes.txt"));
  int ended = 0;
  for (long value; pids >> value;) {
    pid_t pid = static_cast<pid_t>(value);
    int kind = pid > 0 ? stand_in_process_kind(pid, vbox_user_home) : 0;
    if (kind == 0) continue;
    char state = process_state(pid);
    // A zombie has already ended and only awaits its parent, so it is neither counted nor
    // signalled.
    if (state == 0 || state == 'Z') continue;
    // A QEMU is part of its VM (it dies with the VM process): not counted.
    if (kind == 1) ++ended;
    kill(pid, SIGKILL);
    kill(pid, SIGCONT);
    wait_until(
        [&] {
          char now = process_state(pid);
          return now == 0 || now == 'Z';
        },
        30);
  }
  return ended;
}

std::vector<pid_t> vm_guards_under(const std::string& path) {
  std::vector<pid_t> guards;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return guards;
  // Matches the second argument whole and the start of the third. The added slash makes "/tmp/a"
  // accept "/tmp/a/x" but not "/tmp/ab".
  std::string wanted = std::string("--quarvel-vm-guard") + '\0' + path + "/";
  while (dirent* entry = readdir(proc)) {
    // Names that are not numbers, such as "self", become 0 and are skipped.
    pid_t pid = atoi(entry->d_name);
    if (pid <= 0) continue;
    std::string command_line = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    size_t first_end = command_line.find('\0');
    if (first_end == std::string::npos ||
        command_line.compare(first_end + 1, wanted.size(), wanted) != 0) {
      continue;
    }
    char state = process_state(pid);
    if (state != 0 && state != 'Z') guards.push_back(pid);
  }
  closedir(proc);
  return guards;
}

KILL_ON_EXIT::~KILL_ON_EXIT() {
  // kill would take 0 or a negative value as a group or as many processes.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

namespace {

// The kernel's clone3 arguments, as far as a chosen id needs them.
struct CLONE3_ARGS {
  uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid,
      set_tid_size, cgroup;
};

}  // namespace

pid_t spawn_sleep_with_pid(pid_t pid, bool own_group) {
  // A hundred tries with 50 ms between them give a taken id about five seconds to become free; any
  // other error ends the attempt at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    CLONE3_ARGS args = {};
    args.exit_signal = SIGCHLD;
    pid_t wanted = pid;
    args.set_tid = reinterpret_cast<uint64_t>(&wanted);
    args.set_tid_size = 1;
    long child = syscall(SYS_clone3, &args, sizeof args);
    if (child == 0) {
      if (own_group) setpgid(0, 0);
      execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      // _exit skips the exit handlers and buffered output copied from the parent.
      _exit(127);
    }
    if (child > 0) return static_cast<pid_t>(child);
    if (errno != EEXIST) return -1;
    usleep(50000);  // the id's last owner is not reaped yet
  }
  return -1;
}

// Returns once the child holds the lock: the child sends one byte after locking, and the parent
// blocks until it arrives.
pid_t hold_lock_in_child(const char* path) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t holder = fork();
  if (holder == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    LOCKFILE_HANDLE handle;
    while (lock(handle, path) != 0) usleep(1000);
    if (write(ready[1], "x", 1) != 1) _exit(1);
    for (;;) pause();
  }
  // With the parent's write end closed, a child that dies early, or a failed fork, makes the read
  // below return 0 instead of hanging.
  close(ready[1]);
  char byte;
  if (read(ready[0], &byte, 1) != 1) holder = -1;
  close(ready[0]);
  return holder;
}

bool make_panic_boot_vdi(const std::string& vdi, const std::string& text, bool signal_panic) {
  // 16-bit code loaded at 0x7c00; the text follows it at offset 28.
  const unsigned char code[] = {
      0xFA,              // cli
      0x31, 0xC0,        // xor ax, ax
      0x8E, 0xD8,        // mov ds, ax
      0xBE, 0x1C, 0x7C,  // 5: mov si, 0x7c1c (the text)
      0xBA, 0xF8, 0x03,  // mov dx, 0x3f8 (COM1)
      0xAC,              // 11: lodsb
      0x84, 0xC0,        // test al, al
      0x74, 0x03,        // jz 19
      0xEE,              // out dx, al
      0xEB, 0xF8,        // jmp 11
      0xBA, 0x05, 0x05,  // 19: mov dx, 0x505 (pvpanic)
      0xB0, 0x01,        // mov al, 1 (panicked)
      0xEE,              // out dx, al
      0xF4,              // 25: hlt
      0xEB, 0xFD,        // jmp 25
  };
  static_assert(sizeof code == 28, "the text's address is fixed");
  if (text.size() > 510 - 28 - 1) return false;
  std::string sector(512, '\0');
  sector.replace(0, sizeof code, reinterpret_cast<const char*>(code), sizeof code);
  if (!signal_panic) sector[20] = static_cast<char>(0x80);  // port 0x580: nothing there
  sector.replace(28, text.size(), text);
  sector[510] = 0x55;
  sector[511] = static_cast<char>(0xAA);
  std::string raw = vdi + ".raw";
  write_file(raw, sector + std::string(1024 * 1024 - 512, '\0'));
  SHELL_RESULT made = run_shell("qemu-img convert -f raw -O vdi '" + raw + "' '" + vdi + "' 2>&1");
  unlink(raw.c_str());
  return made.status == 0;
}

bool make_disk_writer_vdi(const std::string& vdi, int megabytes) {
  // 16-bit code loaded at 0x7c00; the disk address packet at offset 40.
  const unsigned char code[] = {
      0xFA,                    // cli
      0x31, 0xC0,              // xor ax, ax
      0x8E, 0xD8,              // mov ds, ax
      0x8E, 0xD0,              // mov ss, ax
      0xBC, 0x00, 0x7C,        // mov sp, 0x7c00
      0xFB,                    // sti
      0xC7, 0x06, 0x2A, 0x7C,  // 11: mov word [0x7c2a], 64 (the count,
      0x40, 0x00,              //     which a BIOS may change)
      0xBE, 0x28, 0x7C,        // mov si, 0x7c28 (the packet)
      0xB4, 0x43,              // mov ah, 0x43 (extended write)
      0xB0, 0x00,              // mov al, 0
      0xB2, 0x80,              // mov dl, 0x80 (the first disk)
      0xCD, 0x13,              // int 0x13
      0x83, 0x06, 0x30, 0x7C,  // add word [0x7c30], 64 (the sector)
      0x40,                    //
      0x83, 0x16, 0x32, 0x7C,  // adc word [0x7c32], 0
      0x00,                    //
      0xEB, 0xE3,              // jmp 11
      // 40: size 16, count 64, buffer 0000:0000, first sector 1
      0x10, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00,
  };
  static_assert(sizeof code == 56, "the packet's address is fixed");
  std::string sector(512, '\0');
  sector.replace(0, sizeof code, reinterpret_cast<const char*>(code), sizeof code);
  sector[510] = 0x55;
  sector[511] = static_cast<char>(0xAA);
  std::string raw = vdi + ".raw";
  write_file(raw, sector);
  if (truncate(raw.c_str(), static_cast<off_t>(megabytes) << 20) != 0) {
    unlink(raw.c_str());
    return false;
  }
  SHELL_RESULT made = run_shell("qemu-img convert -f raw -O vdi '" + raw + "' '" + vdi + "' 2>&1");
  unlink(raw.c_str());
  return made.status == 0;
}
