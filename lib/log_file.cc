#include "lib/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/errors.h"

namespace {

constexpr size_t kPiece = 65536;
constexpr size_t kLongestKey = 4096;

// Closes the descriptor it holds when the scope ends.
class FD_OWNER {
 public:
  explicit FD_OWNER(int fd) : fd_(fd) {}
  ~FD_OWNER() {
    if (fd_ >= 0) close(fd_);
  }
  FD_OWNER(const FD_OWNER&) = delete;
  FD_OWNER& operator=(const FD_OWNER&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool same_file(const struct stat& info, dev_t device, ino_t inode) {
  return info.st_dev == device && info.st_ino == inode;
}

// True when the copy on disk is still the one the record describes.
bool copy_intact(const FILE_MIRROR& mirror, const char* copy) {
  struct stat info;
  return mirror.valid && stat(copy, &info) == 0 &&
         same_file(info, mirror.copy_device, mirror.copy_inode) && info.st_size == mirror.copied;
}

// Copies source bytes [from, to) to the same offsets of the copy, in the
// kernel where it can, else through a buffer. Stops early, without error,
// when the source ends sooner. Returns the offset reached, or -1.
off_t copy_range(int in, int out, off_t from, off_t to) {
  off_t in_offset = from;
  off_t out_offset = from;
  bool in_kernel = true;
  while (in_offset < to) {
    size_t want = static_cast<size_t>(to - in_offset);
    if (in_kernel) {
      ssize_t moved = copy_file_range(in, &in_offset, out, &out_offset, want, 0);
      if (moved > 0) continue;
      if (moved == 0) break;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return -1;
      in_kernel = false;  // this file system or kernel cannot; buffered from here on
    }
    char buffer[kPiece];
    ssize_t got = pread(in, buffer, want < kPiece ? want : kPiece, in_offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = pwrite(out, buffer + done, static_cast<size_t>(got - done), out_offset);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return -1;
      done += put;
      out_offset += put;
    }
    in_offset += got;
  }
  return in_offset;
}

// Opens the copy for a fresh start: emptied, with the source's owner, group
// and mode. A copy name that leads to the source itself is refused, so the
// source is never emptied.
int start_copy(const char* source, const struct stat& source_info, const char* copy) {
  struct stat existing;
  if (stat(copy, &existing) == 0 && same_file(existing, source_info.st_dev, source_info.st_ino)) {
    return -1;
  }
  int fd = open(copy, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat info;
  if (lstat(source, &info) == 0) {
    if (fchown(fd, info.st_uid, info.st_gid) != 0) {
      // Not permitted for an unprivileged user unless the owner is ours.
    }
    fchmod(fd, info.st_mode & 07777);
  }
  return fd;
}

}  // namespace

int mirror_file(FILE_MIRROR& mirror, const char* source, const char* copy) {
  struct stat source_info;
  if (stat(source, &source_info) != 0) return ERR_NOT_FOUND;
  bool intact = copy_intact(mirror, copy);
  if (intact && same_file(source_info, mirror.source_device, mirror.source_inode) &&
      source_info.st_size == mirror.copied) {
    return 0;  // nothing new
  }

  FD_OWNER in(open(source, O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return errno == ENOENT ? ERR_NOT_FOUND : ERR_FOPEN_FAILED;
  // Decide on the file actually opened: the name may have moved on since.
  if (fstat(in.get(), &source_info) != 0) return ERR_FOPEN_FAILED;
  bool restart = !intact || !same_file(source_info, mirror.source_device, mirror.source_inode) ||
                 source_info.st_size < mirror.copied;
  FD_OWNER out(restart ? start_copy(source, source_info, copy) : open(copy, O_WRONLY | O_CLOEXEC));
  mirror.valid = false;
  if (out.get() < 0) return ERR_FOPEN_FAILED;
  struct stat copy_info;
  if (fstat(out.get(), &copy_info) != 0) return ERR_FOPEN_FAILED;
  off_t from = restart ? 0 : mirror.copied;
  off_t reached = copy_range(in.get(), out.get(), from, source_info.st_size);
  if (reached < 0) return ERR_FWRITE_FAILED;
  mirror.valid = true;
  mirror.source_device = source_info.st_dev;
  mirror.source_inode = source_info.st_ino;
  mirror.copy_device = copy_info.st_dev;
  mirror.copy_inode = copy_info.st_ino;
  mirror.copied = reached;
  return 0;
}

int find_in_file(const char* path, const char* key, std::string& value, size_t max_value) {
  FD_OWNER file(open(path, O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return errno == ENOENT ? ERR_NOT_FOUND : ERR_FOPEN_FAILED;
  size_t key_length = strlen(key);
  if (key_length == 0 || key_length > kLongestKey) return ERR_NOT_FOUND;
  // Each piece is searched together with the last key_length - 1 bytes of
  // the one before, so that a key split between two reads is still found.
  char buffer[kLongestKey + kPiece];
  size_t kept = 0;
  off_t base = 0;  // file offset of buffer[0]
  for (;;) {
    ssize_t got = read(file.get(), buffer + kept, kPiece);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return ERR_NOT_FOUND;
    size_t filled = kept + static_cast<size_t>(got);
    const void* found = memmem(buffer, filled, key, key_length);
    if (found != nullptr) {
      off_t at = base + (static_cast<const char*>(found) - buffer) + static_cast<off_t>(key_length);
      value.assign(max_value, '\0');
      ssize_t read_value = pread(file.get(), &value[0], max_value, at);
      value.resize(read_value > 0 ? static_cast<size_t>(read_value) : 0);
      size_t feed = value.find('\n');
      if (feed != std::string::npos) value.resize(feed);
      return 0;
    }
    size_t keep = key_length - 1 < filled ? key_length - 1 : filled;
    memmove(buffer, buffer + filled - keep, keep);
    base += static_cast<off_t>(filled - keep);
    kept = keep;
  }
}
