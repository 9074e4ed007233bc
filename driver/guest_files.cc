#include "driver/guest_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <set>
#include <vector>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include "lib/errors.h"
#include "runtime/talve.h"

bool guest_files_force_fallback = false;

namespace {

// Closes the descriptor it holds.
class FD {
 public:
  explicit FD(int fd = -1) : fd_(fd) {}
  ~FD() {
    if (fd_ >= 0) close(fd_);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Components of a slot-relative path; false for an absolute path, one with
// "..", or one without any component.
bool split_path(const std::string& path, std::vector<std::string>& parts) {
  parts.clear();
  if (path.empty() || path[0] == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? slash : slash - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return !parts.empty();
}

// Opens the directory `dirs` below the slot (the working directory) as an
// O_PATH descriptor, following no link on the way. 0 or the errno of the
// failing step: ELOOP or ENOTDIR when a component is a link or no
// directory, ENOENT when one is missing.
int open_directory_beneath(const std::vector<std::string>& dirs, int& out) {
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
  if (!guest_files_force_fallback && !dirs.empty()) {
    std::string joined;
    for (const std::string& dir : dirs) joined += (joined.empty() ? "" : "/") + dir;
    struct open_how how = {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = syscall(SYS_openat2, AT_FDCWD, joined.c_str(), &how, sizeof how);
    if (fd >= 0) {
      out = static_cast<int>(fd);
      return 0;
    }
    // Kernels without openat2 (or a filter refusing it) take the long way.
    if (errno != ENOSYS && errno != EPERM && errno != E2BIG && errno != EINVAL) return errno;
  }
#endif
  int current = openat(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (current < 0) return errno;
  for (const std::string& dir : dirs) {
    int next = openat(current, dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int error = errno;
    close(current);
    if (next < 0) return error;
    current = next;
  }
  out = current;
  return 0;
}

enum PARENT_RESULT { PARENT_OK, PARENT_BAD_NAME, PARENT_MISSING, PARENT_BLOCKED };

// The descriptor of the directory holding `path`, and the last component.
PARENT_RESULT open_parent(const std::string& path, FD& dir, std::string& leaf) {
  std::vector<std::string> parts;
  if (!split_path(path, parts)) return PARENT_BAD_NAME;
  leaf = parts.back();
  parts.pop_back();
  int fd = -1;
  int error = open_directory_beneath(parts, fd);
  if (error == ENOENT) return PARENT_MISSING;
  if (error != 0) return PARENT_BLOCKED;
  dir.reset(fd);
  return PARENT_OK;
}

// The entry `leaf` of `dir`, not followed.
GUEST_ENTRY look_at(int dir, const std::string& leaf) {
  GUEST_ENTRY entry;
  struct stat info;
  if (fstatat(dir, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    entry.kind = errno == ENOENT ? GUEST_MISSING : GUEST_BLOCKED;
    return entry;
  }
  if (S_ISLNK(info.st_mode)) {
    entry.kind = GUEST_LINK;
  } else if (S_ISREG(info.st_mode)) {
    entry.kind = GUEST_REGULAR;
    entry.size = info.st_size;
  } else {
    entry.kind = GUEST_OTHER;
  }
  return entry;
}

const char* refusal_text(GUEST_ENTRY_KIND kind) {
  switch (kind) {
    case GUEST_LINK:
      return "is a symbolic link";
    case GUEST_BLOCKED:
      return "lies behind a symbolic link";
    default:
      return "is not a regular file";
  }
}

// Opens the regular file at `path` for reading; its size goes to `size`.
int open_regular(const std::string& path, FD& file, off_t& size, std::string& why) {
  FD dir;
  std::string leaf;
  switch (open_parent(path, dir, leaf)) {
    case PARENT_BAD_NAME:
      why = "leaves the slot directory";
      return ERR_BAD_FILENAME;
    case PARENT_MISSING:
      return ERR_NOT_FOUND;
    case PARENT_BLOCKED:
      why = refusal_text(GUEST_BLOCKED);
      return ERR_OPEN_FAILED;
    case PARENT_OK:
      break;
  }
  // Looked at before opening, so that no FIFO or device is ever opened.
  GUEST_ENTRY entry = look_at(dir.get(), leaf);
  if (entry.kind == GUEST_MISSING) return ERR_NOT_FOUND;
  if (entry.kind != GUEST_REGULAR) {
    why = refusal_text(entry.kind);
    return ERR_OPEN_FAILED;
  }
  file.reset(
      openat(dir.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info;
  if (file.get() < 0 || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    if (file.get() < 0 && errno == ENOENT) return ERR_NOT_FOUND;
    why = "could not be opened as a regular file";
    return ERR_OPEN_FAILED;
  }
  size = info.st_size;
  return 0;
}

// Reads up to `limit` bytes from `offset` on; -102 on a read error.
int read_range(int fd, off_t offset, size_t limit, std::string& out) {
  char chunk[16384];
  while (out.size() < limit) {
    size_t want = limit - out.size() < sizeof chunk ? limit - out.size() : sizeof chunk;
    ssize_t count = pread(fd, chunk, want, offset + static_cast<off_t>(out.size()));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return ERR_READ_FAILED;
    if (count == 0) break;
    out.append(chunk, static_cast<size_t>(count));
  }
  return 0;
}

// Refusals already reported, so that a file met on every pass is named once.
std::set<std::string>& reported() {
  static std::set<std::string> keys;
  return keys;
}

void report_once(const std::string& key, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

void report_once(const std::string& key, const char* format, ...) {
  if (!reported().insert(key).second) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  vm_log("%s", text);
}

void forget_report(const std::string& key) {
  reported().erase(key);
}

// Writes all of `size` bytes; false on failure.
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t count = write(fd, data, size);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    data += count;
    size -= static_cast<size_t>(count);
  }
  return true;
}

// Copies `in` into `out` to its end; -105 when writing falls short.
int copy_contents(int in, int out) {
  char chunk[65536];
  for (;;) {
    ssize_t count = read(in, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return ERR_FREAD_FAILED;
    if (count == 0) return 0;
    if (!write_all(out, chunk, static_cast<size_t>(count))) return ERR_FWRITE_FAILED;
  }
}

}  // namespace

int guest_entry(const std::string& path, GUEST_ENTRY& entry) {
  entry = GUEST_ENTRY();
  FD dir;
  std::string leaf;
  switch (open_parent(path, dir, leaf)) {
    case PARENT_BAD_NAME:
      return ERR_BAD_FILENAME;
    case PARENT_MISSING:
      return 0;
    case PARENT_BLOCKED:
      entry.kind = GUEST_BLOCKED;
      return 0;
    case PARENT_OK:
      break;
  }
  entry = look_at(dir.get(), leaf);
  return 0;
}

int guest_read_capped(const std::string& path, size_t cap, std::string& out, std::string& why) {
  out.clear();
  why.clear();
  FD file;
  off_t size = 0;
  int result = open_regular(path, file, size, why);
  if (result != 0) return result;
  char text[128];
  snprintf(text, sizeof text, "holds more than the %zu bytes allowed", cap);
  if (static_cast<unsigned long long>(size) > cap) {
    why = text;
    return ERR_FILE_SIZE_TOO_BIG;
  }
  // One byte more than allowed tells a file that grew while being read.
  result = read_range(file.get(), 0, cap + 1, out);
  if (result == 0 && out.size() > cap) {
    why = text;
    result = ERR_FILE_SIZE_TOO_BIG;
  }
  if (result != 0) out.clear();
  if (result == ERR_READ_FAILED) why = "could not be read";
  return result;
}

int guest_read_tail(const std::string& path, size_t tail, std::string& out, std::string& why) {
  out.clear();
  why.clear();
  FD file;
  off_t size = 0;
  int result = open_regular(path, file, size, why);
  if (result != 0) return result;
  off_t start = static_cast<unsigned long long>(size) > tail ? size - static_cast<off_t>(tail) : 0;
  result = read_range(file.get(), start, tail, out);
  if (result != 0) {
    out.clear();
    why = "could not be read";
  }
  return result;
}

int guest_remove(const std::string& path) {
  FD dir;
  std::string leaf;
  switch (open_parent(path, dir, leaf)) {
    case PARENT_BAD_NAME:
      return ERR_BAD_FILENAME;
    case PARENT_MISSING:
      return 0;
    case PARENT_BLOCKED:
      return ERR_UNLINK_FAILED;
    case PARENT_OK:
      break;
  }
  if (unlinkat(dir.get(), leaf.c_str(), 0) == 0 || errno == ENOENT) return 0;
  return ERR_UNLINK_FAILED;
}

int guest_copy_in(const std::string& source, const std::string& path, bool& replaced_link) {
  replaced_link = false;
  FD dir;
  std::string leaf;
  PARENT_RESULT parent = open_parent(path, dir, leaf);
  if (parent == PARENT_BAD_NAME) return ERR_BAD_FILENAME;
  if (parent != PARENT_OK) return ERR_FOPEN_FAILED;
  FD in(open(source.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  struct stat info;
  if (in.get() < 0 || fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return ERR_FOPEN_FAILED;
  }
  if (look_at(dir.get(), leaf).kind == GUEST_LINK) {
    if (unlinkat(dir.get(), leaf.c_str(), 0) != 0) return ERR_FOPEN_FAILED;
    replaced_link = true;
  }
  mode_t mode = info.st_mode & 0755;
  // O_EXCL: whatever the guest put there in the meantime is never written
  // through; the creation just fails.
  FD out(
      openat(dir.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.get() < 0) return ERR_FOPEN_FAILED;
  int result = copy_contents(in.get(), out.get());
  if (fchown(out.get(), info.st_uid, info.st_gid) != 0) {
    // Not permitted for an unprivileged user unless the owner is ours.
  }
  if (result == 0 && fchmod(out.get(), mode) != 0) result = ERR_FWRITE_FAILED;
  if (close(out.release()) != 0 && result == 0) result = ERR_FWRITE_FAILED;
  if (result != 0) unlinkat(dir.get(), leaf.c_str(), 0);
  return result;
}

void read_progress_file(double& fraction, const VM_CONTROL& control) {
  const std::string& path = control.fraction_done_filename;
  std::string text, why;
  // One byte more than the window: the byte before it says whether the
  // window starts at a line's start.
  int result = guest_read_tail(path, kProgressTail + 1, text, why);
  if (result == ERR_NOT_FOUND) return;
  if (result != 0) {
    report_once(path, "WARNING: '%s' %s; not read.\n", path.c_str(), why.c_str());
    return;
  }
  forget_report(path);
  size_t start = 0;
  if (text.size() > kProgressTail) {
    // The window cut into a line: that piece is not a line. With no whole
    // line in the window the progress stays as it was.
    size_t cut_end = text.find('\n');
    if (cut_end == std::string::npos || cut_end + 1 == text.size()) return;
    start = cut_end + 1;
  }
  // Line by line as a stream reader would cut them (at most 255 bytes).
  double last = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    size_t length = (end == std::string::npos ? text.size() : end + 1) - start;
    if (length > 255) length = 255;
    std::string line = text.substr(start, length);
    double value;
    if (sscanf(line.c_str(), "%lf", &value) == 1) last = value;
    start += length;
  }
  if (!(last >= 0)) last = 0;  // negative, or not a number
  if (last > 1) last = 1;
  fraction = last;
}

bool scan_trickle_triggers(const VM_CONTROL& control) {
  for (const std::string& name : control.trickle_trigger_files) {
    std::string path = "shared/" + name;
    GUEST_ENTRY entry;
    if (guest_entry(path, entry) != 0) continue;
    if (entry.kind == GUEST_MISSING) {
      forget_report(path);
      continue;
    }
    if (entry.kind == GUEST_LINK) {
      // A planted link is removed itself; what it points at is left alone.
      vm_log("WARNING: '%s' is a symbolic link; not read.\n", path.c_str());
      guest_remove(path);
      continue;
    }
    if (entry.kind != GUEST_REGULAR) {
      report_once(path, "WARNING: '%s' %s; not read.\n", path.c_str(), refusal_text(entry.kind));
      continue;
    }
    // One message at a time: the client must have taken the previous one.
    if (trickle_up_in_flight()) return true;
    std::string text, why;
    int result = guest_read_capped(path, kTriggerFileCap, text, why);
    if (result == ERR_NOT_FOUND) continue;
    if (result == ERR_FILE_SIZE_TOO_BIG) {
      vm_log("WARNING: trickle trigger file '%s' %s; removed unsent.\n", path.c_str(), why.c_str());
      guest_remove(path);
      continue;
    }
    if (result != 0) {
      vm_log("can't read trickle trigger file %s\n", name.c_str());
      text.clear();
    }
    result = send_trickle_up(name.c_str(), text.c_str());
    // An empty body is never announced; the file goes all the same.
    if (result != 0 && !text.empty()) {
      if (result == ERR_NO_OPTION) {
        report_once("send", "WARNING: trickle-up messages are refused; '%s' stays unsent.\n",
                    path.c_str());
      } else {
        report_once("send",
                    "WARNING: can't send trickle trigger file '%s' (%d: %s); it stays for a "
                    "later pass.\n",
                    path.c_str(), result, error_text(result));
      }
      return true;
    }
    forget_report("send");
    guest_remove(path);
  }
  return false;
}

void copy_files_to_shared(const VM_CONTROL& control) {
  for (const std::string& name : control.copy_to_shared) {
    std::string target = "shared/" + name;
    GUEST_ENTRY entry;
    if (guest_entry(target, entry) != 0) continue;
    // A file already there stays; a link is replaced, never written through.
    if (entry.kind != GUEST_MISSING && entry.kind != GUEST_LINK) continue;
    bool replaced_link = false;
    if (guest_copy_in(name, target, replaced_link) == 0) {
      if (replaced_link) vm_log("WARNING: '%s' was a symbolic link; replaced.\n", target.c_str());
      vm_log("successfully copied '%s' to the shared directory.\n", name.c_str());
    } else {
      vm_log("failed to copy '%s' to the shared directory.\n", name.c_str());
    }
  }
}

void reset_guest_warnings() {
  reported().clear();
}
