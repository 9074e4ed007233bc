#include "qemu/file_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "qemu/punch_hole.h"

namespace {

std::string printable(const std::string& text) {
  std::string line;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') line += c;
  }
  return line;
}

}  // namespace

std::vector<std::string> FILE_TAIL::read_lines() {
  std::vector<std::string> lines;
  int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return lines;
  struct stat info;
  if (fstat(fd, &info) == 0 && info.st_size < offset_) {
    offset_ = freed_ = 0;
    partial_.clear();
  }
  char chunk[8192];
  for (;;) {
    ssize_t got = pread(fd, chunk, sizeof chunk, offset_);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    offset_ += got;
    for (ssize_t i = 0; i < got; ++i) {
      if (chunk[i] == '\n') {
        lines.push_back(printable(partial_));
        partial_.clear();
      } else {
        partial_ += chunk[i];
        if (partial_.size() >= kMaxLine) {
          lines.push_back(printable(partial_));
          partial_.clear();
        }
      }
    }
  }
  if (punch_) punch_ = punch_read_part(fd, offset_, freed_);
  close(fd);
  return lines;
}
