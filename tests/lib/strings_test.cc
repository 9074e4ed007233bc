/*
 * Checks bounded copying and appending, the finite-number test and formatted output to a buffer or
 * a file. The size passed in is that of the whole destination, terminator included. Results give
 * the length the full text would have, so a caller can detect a cut by comparing the two.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "lib/bounded_string.h"
#include "lib/text_stream.h"

namespace {

TEST(CopyBounded, CutsAndTerminates) {
  struct {
    const char* source;
    size_t size;
    const char* expected;
  } const cases[] = {
      {"abcdef", 4, "abc"}, {"abcdef", 7, "abcdef"}, {"abcdef", 6, "abcde"},
      {"", 4, ""},          {"abcdef", 1, ""},
  };
  for (const auto& c : cases) {
    char dest[16];
    // The fill makes a write past the given size visible: the byte at index size must still be X.
    memset(dest, 'X', sizeof dest);
    EXPECT_EQ(copy_bounded(dest, c.source, c.size), strlen(c.source));
    EXPECT_STREQ(dest, c.expected) << c.source << " into " << c.size;
    EXPECT_EQ(dest[c.size], 'X') << "wrote past the destination";
  }
}

TEST(CopyBounded, SizeZeroWritesNothing) {
  char dest[4] = "zz";
  EXPECT_EQ(copy_bounded(dest, "abcdef", 0), 6u);
  EXPECT_STREQ(dest, "zz");
}

TEST(AppendBounded, CutsToFitAndReportsFullLength) {
  struct {
    const char* start;
    const char* source;
    // With size 5, "abc" leaves room for one more character and the terminator, giving "abcd",
    // while the result is 3 + 3 = 6.
    size_t size;
    const char* expected;
    size_t result;
  } const cases[] = {
      {"abc", "def", 5, "abcd", 6},
      {"abc", "def", 7, "abcdef", 6},
      {"abc", "def", 4, "abc", 6},
      {"", "def", 3, "de", 3},
  };
  for (const auto& c : cases) {
    char dest[16];
    memset(dest, 'X', sizeof dest);
    strcpy(dest, c.start);
    EXPECT_EQ(append_bounded(dest, c.source, c.size), c.result);
    EXPECT_STREQ(dest, c.expected);
    EXPECT_EQ(dest[c.size], 'X');
  }
}

TEST(AppendBounded, UnterminatedDestinationIsLeftAlone) {
  // With no terminator within the size, all 4 bytes count as text, so the result is 4 + 2 = 6 and
  // nothing is written.
  char dest[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(append_bounded(dest, "xy", 4), 6u);
  EXPECT_EQ(std::string(dest, 4), "abcd");
}

TEST(IsFiniteNumber, RejectsInfinitiesAndNan) {
  EXPECT_TRUE(is_finite_number(0));
  EXPECT_TRUE(is_finite_number(std::numeric_limits<double>::max()));
  EXPECT_TRUE(is_finite_number(-1.5e-300));
  EXPECT_FALSE(is_finite_number(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(is_finite_number(-std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(is_finite_number(std::nan("")));
}

TEST(StreamPrintf, MemoryTargetIsCutToCapacity) {
  char buffer[8] = "abcde";
  TEXT_STREAM stream;
  stream.buf = buffer;
  // Five of the 8 bytes are in use, so two characters and the terminator fit; the result still
  // counts all three.
  stream.capacity = sizeof buffer;
  EXPECT_EQ(stream_printf(&stream, "%s", "xyz"), 3);
  EXPECT_STREQ(buffer, "abcdexy");
  // Full: further text is dropped, the buffer stays terminated.
  stream_printf(&stream, "%d", 42);
  EXPECT_STREQ(buffer, "abcdexy");
}

TEST(StreamPrintf, FileTargetGetsFormattedText) {
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  TEXT_STREAM stream;
  stream.file = file;
  EXPECT_EQ(stream_printf(&stream, "<a>%d</a>\n", 7), 9);
  // Flushes the written text and returns to the start, which must come between writing and reading
  // one stream.
  rewind(file);
  char line[32] = {};
  ASSERT_NE(fgets(line, sizeof line, file), nullptr);
  EXPECT_STREQ(line, "<a>7</a>\n");
  fclose(file);
}

TEST(StreamPrintf, NoTargetReportsAnError) {
  // Neither a buffer nor a file is set.
  TEXT_STREAM stream;
  EXPECT_LT(stream_printf(&stream, "x"), 0);
}

}  // namespace
