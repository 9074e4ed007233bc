/*
 * Reads what was appended to a file since the last call and splits it into lines. `offset_` and
 * `partial_` carry the position and the unfinished line from one call to the next, so a line
 * written in two parts comes out whole. Each call opens the path anew, so a file that appears
 * later is found.
 */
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
    // The cast keeps bytes above 127, which a signed char would make negative, so UTF-8 text
    // passes.
    if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') line += c;
  }
  return line;
}

}  // namespace

std::vector<std::string> FILE_TAIL::read_lines() {
  size_t passed_over = 0;
  return read(false, static_cast<size_t>(-1), passed_over);
}

std::vector<std::string> FILE_TAIL::read_text_lines(size_t max_lines, size_t& passed_over) {
  passed_over = 0;
  return read(true, max_lines, passed_over);
}

void FILE_TAIL::hand_out(std::vector<std::string>& lines, bool text_only, size_t max_lines,
                         size_t& passed_over) {
  std::string line = printable(partial_);
  partial_.clear();
  if (text_only && line.empty()) return;
  if (lines.size() < max_lines) {
    lines.push_back(std::move(line));
  } else {
    ++passed_over;
  }
}

std::vector<std::string> FILE_TAIL::read(bool text_only, size_t max_lines, size_t& passed_over) {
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
        hand_out(lines, text_only, max_lines, passed_over);
      } else {
        partial_ += chunk[i];
        if (partial_.size() >= kMaxLine) hand_out(lines, text_only, max_lines, passed_over);
      }
    }
  }
  // Runs after the reading, with `offset_` at the end of what was taken; once it has returned
  // false it is not called again.
  if (punch_) punch_ = punch_read_part(fd, offset_, freed_);
  close(fd);
  return lines;
}
