// Following a file that QEMU appends to (a chardev file: the guest's
// console, its log port) line by line. What the guest writes there is the
// guest's choice: the part read is given back to the disk (punch_hole.h),
// and a line without an end is cut, so that neither the file's disk use
// nor the reader's memory grows with what a guest writes.
#ifndef QUARVEL_QEMU_FILE_TAIL_H_
#define QUARVEL_QEMU_FILE_TAIL_H_

#include <string>
#include <vector>

class FILE_TAIL {
 public:
  // The longest line handed out; a longer one comes in pieces of this size.
  static constexpr size_t kMaxLine = 4096;

  explicit FILE_TAIL(std::string path) : path_(std::move(path)) {}
  // The whole lines appended since the last call, without their "\n" and
  // with control characters other than tab removed (empty lines included).
  // A missing file gives none; a file that shrank (QEMU started again) is
  // read from its start. Not thread-safe.
  std::vector<std::string> read_lines();
  // The same without the empty lines, and at most `max_lines` of the
  // others: the rest are read all the same (and given back to the disk)
  // but only counted, in `passed_over`, so that memory stays bounded
  // however many lines a guest writes between two calls.
  std::vector<std::string> read_text_lines(size_t max_lines, size_t& passed_over);

 private:
  std::vector<std::string> read(bool text_only, size_t max_lines, size_t& passed_over);
  void hand_out(std::vector<std::string>& lines, bool text_only, size_t max_lines,
                size_t& passed_over);

  std::string path_;
  long offset_ = 0;
  long freed_ = 0;
  bool punch_ = true;
  std::string partial_;
};

#endif  // QUARVEL_QEMU_FILE_TAIL_H_
