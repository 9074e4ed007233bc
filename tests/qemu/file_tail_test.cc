// Following QEMU's console file: whole lines once each, a line finished
// later, control characters dropped, an endless line cut, a file that
// started again, and disk use that stays what is unread.
#include "qemu/file_tail.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using LINES = std::vector<std::string>;

void append(int fd, const std::string& text) {
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST(FileTail, HandsOutWholeLinesOnce) {
  TEMP_DIR dir;
  std::string path = dir.file("console.log");
  FILE_TAIL tail(path);
  EXPECT_EQ(tail.read_lines(), LINES{});  // not there yet
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  append(fd, "Linux version 6.1\r\n\x1b[1mbold\x1b[0m\tend\n\nhalf");
  EXPECT_EQ(tail.read_lines(), (LINES{"Linux version 6.1", "[1mbold[0m\tend", ""}));
  EXPECT_EQ(tail.read_lines(), LINES{});
  append(fd, " a line\n");
  EXPECT_EQ(tail.read_lines(), LINES{"half a line"});
  // A guest that never ends its line: pieces of the longest line.
  append(fd, std::string(FILE_TAIL::kMaxLine * 2 + 10, 'x') + "\n");
  LINES cut = tail.read_lines();
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_EQ(cut[0].size(), FILE_TAIL::kMaxLine);
  EXPECT_EQ(cut[2], std::string(10, 'x'));
  close(fd);
  // QEMU started again: a new, shorter file.
  write_file(path, "again\n");
  EXPECT_EQ(tail.read_lines(), LINES{"again"});
}

// A guest that writes lines far faster than they are read (its log port
// takes some 700 KB a second under TCG, each "\n" a line): at most the
// lines asked for are held, the others only counted, empty ones not at all.
TEST(FileTail, HoldsAtMostTheLinesAskedFor) {
  TEMP_DIR dir;
  std::string path = dir.file("guestlog.txt");
  FILE_TAIL tail(path);
  write_file(path, "\n\nfirst\n\x01\n" + std::string(100000, '\n') + "second\nthird\nfourth\n");
  size_t passed_over = 99;
  EXPECT_EQ(tail.read_text_lines(2, passed_over), (LINES{"first", "second"}));
  EXPECT_EQ(passed_over, 2u);
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  append(fd, "fifth\n");
  close(fd);
  EXPECT_EQ(tail.read_text_lines(2, passed_over), LINES{"fifth"});
  EXPECT_EQ(passed_over, 0u);
}

TEST(FileTail, DiskUseStaysWhatIsUnread) {
  TEMP_DIR dir;
  std::string path = dir.file("console.log");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  FILE_TAIL tail(path);
  std::string line = std::string(99, 'c') + "\n";
  std::string round;
  for (int i = 0; i < 10000; ++i) round += line;  // 1 MB
  size_t count = 0;
  for (int i = 0; i < 32; ++i) {
    append(fd, round);
    count += tail.read_lines().size();
  }
  close(fd);
  EXPECT_EQ(count, 320000u);
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 32L * 1000000);
  EXPECT_LE(static_cast<long>(info.st_blocks) * 512, 65536) << "of " << info.st_size;
}

}  // namespace
