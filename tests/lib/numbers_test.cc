/*
 * Runs tables of values through the conversions from double and from text to bounded numbers. The
 * checking functions return whether they accept the input and write the output only then, so the
 * tests preset it to -1 and look for that value after a refusal. The clamping function always
 * yields a number and reports through a flag whether it had to change the input's integer part.
 */
#include "lib/numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Numbers, CheckedInteger) {
  struct {
    double value;
    // Limits apply after the fraction is cut toward zero, so -0.5 becomes 0 and passes a low limit
    // of 0. INT64_MAX has no exact double and rounds up to 2^63, so a plain comparison in double
    // would let 2^63 through.
    int64_t low, high;
    bool accepted;
    int64_t out;
  } const cases[] = {
      {3.9, 0, 10, true, 3},
      {-3.9, -10, 10, true, -3},
      {10, 0, 10, true, 10},
      {10.5, 0, 10, true, 10},  // the integer part is what counts
      {11, 0, 10, false, -1},
      {-0.5, 0, 10, true, 0},
      {-1, 0, 10, false, -1},
      {kNaN, 0, 10, false, -1},
      {kInf, 0, INT64_MAX, false, -1},
      {-kInf, INT64_MIN, 0, false, -1},
      {9223372036854775808.0, 0, INT64_MAX, false, -1},  // 2^63 does not fit
      {-9223372036854775808.0, INT64_MIN, 0, true, INT64_MIN},
      {1e308, INT32_MIN, INT32_MAX, false, -1},
      {2147483647.0, INT32_MIN, INT32_MAX, true, INT32_MAX},
  };
  for (const auto& c : cases) {
    int64_t out = -1;
    EXPECT_EQ(checked_integer(c.value, c.low, c.high, out), c.accepted) << c.value;
    EXPECT_EQ(out, c.out) << c.value;
  }
}

TEST(Numbers, ClampedInteger) {
  struct {
    double value;
    // The limits are 1 and 32, and 7 is the result for NaN, which has no nearest limit. 32.9
    // becomes 32 without counting as clamped, but 0.2 becomes 0 and is raised to 1.
    int64_t expected;
    bool clamped;
  } const cases[] = {
      {5, 5, false},    {0.2, 1, true},   {-1e308, 1, true}, {1e308, 32, true},
      {kInf, 32, true}, {-kInf, 1, true}, {kNaN, 7, true},   {32.9, 32, false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected flag, so a call that leaves it unset fails.
    bool clamped = !c.clamped;
    EXPECT_EQ(clamped_integer(c.value, 1, 32, 7, &clamped), c.expected) << c.value;
    EXPECT_EQ(clamped, c.clamped) << c.value;
  }
}

TEST(Numbers, ValidSeconds) {
  EXPECT_TRUE(valid_seconds(0));
  EXPECT_TRUE(valid_seconds(3600.5));
  EXPECT_TRUE(valid_seconds(2147483647.0));
  EXPECT_FALSE(valid_seconds(2147483648.0));
  EXPECT_FALSE(valid_seconds(-1));
  EXPECT_FALSE(valid_seconds(kNaN));
  EXPECT_FALSE(valid_seconds(kInf));
}

// The one text-to-number conversion of files and the command line: the
// whole text, finite, not overflowing (a value too small for a double is
// the 0 or tiny value strtod gives); anything else refused with `out` kept.
TEST(Numbers, ParseReal) {
  // strtod itself accepts "nan" and "inf", and may report a range error for underflow as well as
  // overflow, so neither its success nor errno decides alone.
  struct {
    const char* text;
    bool accepted;
    double out;
  } const cases[] = {
      {"3600", true, 3600},  {" 3600", true, 3600},    {"3.6e3", true, 3600}, {"-5", true, -5},
      {"0x10", true, 16},    {"", false, -1},          {"1x", false, -1},     {"3600 ", false, -1},
      {"abc", false, -1},    {"nan", false, -1},       {"inf", false, -1},    {"1e400", false, -1},
      {"-1e400", false, -1}, {".", false, -1},         {"-", false, -1},      {"1e-400", true, 0},
      {"-1e-400", true, 0},  {"4e-320", true, 4e-320},
  };
  for (const auto& c : cases) {
    double out = -1;
    EXPECT_EQ(parse_real(c.text, out), c.accepted) << c.text;
    EXPECT_EQ(out, c.out) << c.text;
  }
  double out = -1;
  EXPECT_FALSE(parse_real(nullptr, out));
}

TEST(Numbers, ParseInt32) {
  struct {
    const char* text;
    // Base 0 lets the prefix choose: "010" is octal 8 there but 10 in base 10.
    int base;
    bool accepted;
    int32_t out;
  } const cases[] = {
      {"8080", 0, true, 8080},
      {"0x1F90", 0, true, 8080},
      {"010", 0, true, 8},
      {"010", 10, true, 10},
      {"0x10", 10, false, -1},
      {"0080", 0, false, -1},  // not octal
      {"-2147483648", 0, true, INT32_MIN},
      {"2147483647", 0, true, INT32_MAX},
      {"2147483648", 0, false, -1},
      {"99999999999999999999", 0, false, -1},
      {"2.5", 10, false, -1},
      {"", 0, false, -1},
      {"x", 10, false, -1},
      {"12 ", 10, false, -1},
  };
  for (const auto& c : cases) {
    int32_t out = -1;
    EXPECT_EQ(parse_int32(c.text, out, c.base), c.accepted) << c.text << " base " << c.base;
    EXPECT_EQ(out, c.out) << c.text << " base " << c.base;
  }
}

}  // namespace
