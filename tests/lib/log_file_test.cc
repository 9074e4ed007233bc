// The incremental log copy and the bounded search.
#include "lib/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "lib/errors.h"
#include "tests/support/test_support.h"

namespace {

// Text that differs at every offset, so a misplaced byte shows.
std::string patterned(size_t size, char seed = 'a') {
  // Each 61st byte is a line feed; the others step through 26 characters by 7, which shares no
  // factor with 26, so neighbours differ, and i / 61 shifts each following line. With seed 'a',
  // offsets 0, 1 and 2 give a, h and o, and offset 61 gives m. A later seed such as 'z' runs past
  // the letters, so the copy must also keep bytes that are not plain text.
  std::string text;
  text.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    text += i % 61 == 60 ? '\n' : static_cast<char>(seed + (i * 7 + i / 61) % 26);
  }
  return text;
}

// Append mode keeps the same inode and writes at the end, as a running logger does. The function
// returns void because ASSERT macros need that; a failed one leaves this helper, not the calling
// test.
void append_file(const std::string& path, const std::string& text) {
  FILE* file = fopen(path.c_str(), "ab");
  ASSERT_NE(file, nullptr);
  fwrite(text.data(), 1, text.size(), file);
  fclose(file);
}

// Replaces the source by a new file (another inode), as a VM restart or a
// log rotation does.
void replace_file(const std::string& path, const std::string& text) {
  // The new file is written beside the old one, so both are on one file system, which rename needs
  // to swap the name in one step.
  write_file(path + ".new", text);
  ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

// The inode stays the same, so only the smaller size tells that the source has changed.
void truncate_file(const std::string& path, off_t size) {
  ASSERT_EQ(truncate(path.c_str(), size), 0);
}

// The mask drops the file type bits, so the result compares directly with a chmod argument. A file
// that cannot be read by stat gives 0.
mode_t mode_of(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 ? info.st_mode & 07777 : 0;
}

// The mirror carries what it knows of source and copy from one mirror_file call to the next. Each
// test gets a new fixture object, so this state never passes between tests.
class LogFile : public ::testing::Test {
 protected:
  TEMP_DIR dir_;
  FILE_MIRROR mirror_;
};

TEST_F(LogFile, CopyEqualsTheSourceAfterEveryKindOfChange) {
  struct CASE {
    const char* name;
    // The changes capture source by reference and run inside the loop below, while it still
    // exists.
    std::function<void()> change;
  };
  const std::string source = "VBox.log";
  const std::string first = patterned(3000);
  const CASE cases[] = {
      {"nothing new", [] {}},
      {"a short append", [&] { append_file(source, "00:00:01.000000 one more line\n"); }},
      {"an append of several pieces", [&] { append_file(source, patterned(200000, 'k')); }},
      {"an append without a final line feed", [&] { append_file(source, "partial"); }},
      {"a new, longer file", [&] { replace_file(source, patterned(9000, 'r')); }},
      {"a new file of the same size", [&] { replace_file(source, patterned(3000, 'z')); }},
      {"a new, shorter file", [&] { replace_file(source, "restarted\n"); }},
      {"truncation", [&] { truncate_file(source, 100); }},
      {"truncation, then appends", [&] {
         // The source ends at 10 + 14 = 24 bytes, still far below the 3000 already copied, and the
         // bytes after the cut differ from those in the copy.
         truncate_file(source, 10);
         append_file(source, "after the cut\n");
       }},
      {"truncation to nothing", [&] { truncate_file(source, 0); }},
      {"the copy removed", [] { unlink("copy.log"); }},
      {"the copy replaced", [] { replace_file("copy.log", "someone else's\n"); }},
      {"the copy grown by someone else", [] { append_file("copy.log", "noise\n"); }},
      {"the copy cut by someone else", [] { truncate_file("copy.log", 5); }},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh mirror starts each case without knowledge of earlier ones. From the second case on,
    // copy.log is left over from the case before, so the first update must replace old content and
    // not add to it.
    FILE_MIRROR mirror;
    write_file(source, first);
    ASSERT_EQ(mirror_file(mirror, source.c_str(), "copy.log"), 0);
    ASSERT_EQ(read_file("copy.log"), first);
    c.change();
    ASSERT_EQ(mirror_file(mirror, source.c_str(), "copy.log"), 0);
    // The source is read again because most changes alter it. Where only the copy was altered,
    // equality means the update noticed the damage and repaired it.
    EXPECT_EQ(read_file("copy.log"), read_file(source));
    // A further update after the change keeps the two equal as well.
    append_file(source, "00:00:02.000000 later\n");
    ASSERT_EQ(mirror_file(mirror, source.c_str(), "copy.log"), 0);
    EXPECT_EQ(read_file("copy.log"), read_file(source));
  }
}

TEST_F(LogFile, ManyAppendsStayEqual) {
  write_file("VBox.log", "");
  std::string expected;
  // Pass 0 adds nothing to an empty source and must still succeed. Pass 1 adds 997 bytes and pass
  // 49 adds 48853, so the pieces end at many different offsets.
  for (int pass = 0; pass < 50; ++pass) {
    std::string piece = patterned(static_cast<size_t>(pass * 997 % 70000), 'a' + pass % 20);
    append_file("VBox.log", piece);
    expected += piece;
    ASSERT_EQ(mirror_file(mirror_, "VBox.log", "copy.log"), 0) << pass;
  }
  EXPECT_EQ(read_file("copy.log"), expected);
}

TEST_F(LogFile, AnUpdateWritesOnlyTheAppendedBytes) {
  write_file("VBox.log", "0123456789\n");
  ASSERT_EQ(mirror_file(mirror_, "VBox.log", "copy.log"), 0);
  // Marks the copy's old bytes in place (same size, same file): an update
  // that rewrote them would remove the mark.
  FILE* copy = fopen("copy.log", "r+b");
  ASSERT_NE(copy, nullptr);
  // The mark overwrites the 0 at offset 0. Opening with "r+b" does not truncate, so the copy stays
  // 11 bytes long and the mirror still takes it for its own.
  fputc('X', copy);
  fclose(copy);
  append_file("VBox.log", "abc\n");
  ASSERT_EQ(mirror_file(mirror_, "VBox.log", "copy.log"), 0);
  EXPECT_EQ(read_file("copy.log"), "X123456789\nabc\n");
}

TEST_F(LogFile, ModeIsSetWhenTheCopyStartsNotOnEveryUpdate) {
  write_file("VBox.log", "first\n");
  chmod("VBox.log", 0640);
  ASSERT_EQ(mirror_file(mirror_, "VBox.log", "copy.log"), 0);
  EXPECT_EQ(mode_of("copy.log"), 0640u);
  // This mode differs from the source's 0640, so setting the mode again during the append would
  // show.
  chmod("copy.log", 0604);
  append_file("VBox.log", "second\n");
  ASSERT_EQ(mirror_file(mirror_, "VBox.log", "copy.log"), 0);
  EXPECT_EQ(mode_of("copy.log"), 0604u);  // an append leaves it alone
  replace_file("VBox.log", "new log\n");
  // The replacement file has a mode of its own, so the wanted one is set after the rename and
  // before the update that starts the copy over.
  chmod("VBox.log", 0600);
  ASSERT_EQ(mirror_file(mirror_, "VBox.log", "copy.log"), 0);
  EXPECT_EQ(mode_of("copy.log"), 0600u);  // a restart sets it again
  EXPECT_EQ(read_file("copy.log"), "new log\n");
}

TEST_F(LogFile, Failures) {
  write_file("copy.log", "kept");
  // A missing source is reported before the copy is touched, so the last good copy survives.
  EXPECT_EQ(mirror_file(mirror_, "missing.log", "copy.log"), ERR_NOT_FOUND);
  EXPECT_EQ(read_file("copy.log"), "kept");
  write_file("VBox.log", "text\n");
  EXPECT_EQ(mirror_file(mirror_, "VBox.log", "no/such/dir/copy.log"), ERR_FOPEN_FAILED);
  // A copy name that is the source itself never empties the source.
  ASSERT_EQ(link("VBox.log", "same.log"), 0);
  // A hard link gives one inode two names, so comparing names would not reveal that source and
  // copy are the same. An unused mirror takes the path that starts a copy, the one that would
  // truncate.
  FILE_MIRROR fresh;
  EXPECT_EQ(mirror_file(fresh, "VBox.log", "same.log"), ERR_FOPEN_FAILED);
  EXPECT_EQ(read_file("VBox.log"), "text\n");
  // After a failure the next update starts the copy over.
  EXPECT_EQ(mirror_file(mirror_, "VBox.log", "copy.log"), 0);
  EXPECT_EQ(read_file("copy.log"), "text\n");
}

TEST_F(LogFile, CopyToAFullDeviceFailsAndStartsOverNextTime) {
  // /dev/full can be opened but answers writes with ENOSPC, so the error comes from writing and
  // not from opening.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  write_file("VBox.log", patterned(1000));
  EXPECT_EQ(mirror_file(mirror_, "VBox.log", "/dev/full"), ERR_FWRITE_FAILED);
  EXPECT_FALSE(mirror_.valid);
}

TEST_F(LogFile, FindInFile) {
  struct CASE {
    const char* name;
    // One case holds a zero byte, so the text is a std::string built with an explicit length; a
    // plain C string would end there.
    std::string text;
    size_t max_value;
    int result;
    std::string value;
  };
  const std::string key = "Process ID: ";
  // The key has 12 characters and begins at offset 65531, so 5 lie before offset 65536 and 7 after
  // it. The filler ends in the middle of a line, so the key must also be found away from a line
  // start.
  const std::string filler = patterned(65536 - 5);  // the key then spans two pieces
  const CASE cases[] = {
      {"at the start", key + "4242\nmore\n", 64, 0, "4242"},
      {"the first of two", "x\n" + key + "1\n" + key + "2\n", 64, 0, "1"},
      {"split between two pieces", filler + key + "777\n", 64, 0, "777"},
      {"deep in a large file", patterned(3000000) + key + "9\n", 64, 0, "9"},
      {"at the end without a line feed", "log\n" + key + "55", 64, 0, "55"},
      {"cut to the longest value", key + "123456789\n", 4, 0, "1234"},
      {"an empty value", key + "\nnext\n", 64, 0, ""},
      {"after a zero byte", std::string("a\0b\n", 4) + key + "31\n", 64, 0, "31"},
      {"absent", patterned(100000), 64, ERR_NOT_FOUND, "untouched"},
      {"the key cut off at the end", "log\nProcess ID:", 64, ERR_NOT_FOUND, "untouched"},
      {"empty", "", 64, ERR_NOT_FOUND, "untouched"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("VBox.log", c.text);
    // The preset text tells "not found", which leaves the output alone, from an empty value, which
    // clears it and returns 0.
    std::string value = "untouched";
    EXPECT_EQ(find_in_file("VBox.log", key.c_str(), value, c.max_value), c.result);
    EXPECT_EQ(value, c.value);
  }
  std::string value = "untouched";
  EXPECT_EQ(find_in_file("missing.log", key.c_str(), value, 64), ERR_NOT_FOUND);
  EXPECT_EQ(value, "untouched");
}

}  // namespace
