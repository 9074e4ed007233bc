/*
 * Checks the arithmetic that turns job and client numbers into VM settings, with tables that
 * include NaN, infinities and values far out of range.
 */
#include "driver/vm_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A nonzero thread count takes precedence over ncpus. Fractions round up (2.2 gives 3) and the
// result stays within 1 to 32.
TEST(VmSettings, CpuCount) {
  struct {
    double thread_count, ncpus;
    const char* count;
    bool clamped;
  } const cases[] = {
      {0, 1, "1", false},      {1, 1, "1", false},    {0.5, 4, "1", false},
      {0, 2.5, "3", false},    {2.2, 1, "3", false},  {0, 32, "32", false},
      {0, 1e308, "32", true},  {1e30, 1, "32", true}, {0, kInf, "32", true},
      {-3, 4, "1", true},      {kNaN, 4, "1", true},  {kNaN, kNaN, "1", false},
      {0, -1e308, "1", false}, {33, 1, "32", true},
  };
  for (const auto& c : cases) {
    // Starting from the opposite of the expected flag proves that the function sets it in each
    // case, false included.
    bool clamped = !c.clamped;
    EXPECT_EQ(vm_cpu_count(c.thread_count, c.ncpus, clamped), c.count)
        << c.thread_count << " " << c.ncpus;
    EXPECT_EQ(clamped, c.clamped) << c.thread_count << " " << c.ncpus;
  }
}

// Zero and NaN mean no cap, hence 100. Fractions are cut (75.9 gives 75), but 0.5 becomes 1, not
// 0.
TEST(VmSettings, CpuCap) {
  struct {
    double limit;
    int cap;
  } const cases[] = {
      {0, 100}, {0.5, 1},    {75.9, 75},  {100, 100}, {250, 100},
      {-5, 1},  {kNaN, 100}, {kInf, 100}, {-kInf, 1}, {1e300, 100},
  };
  for (const auto& c : cases) EXPECT_EQ(vm_cpu_cap(c.limit), c.cap) << c.limit;
}

// A rate that is zero, negative or NaN sets no limit, so the other direction decides.
TEST(VmSettings, BandwidthCap) {
  struct {
    double up, down;
    int kilobytes;
  } const cases[] = {
      {0, 0, 0},
      {50000, 20000, 19},
      {0, 20000, 19},
      {30000, 0, 29},
      {500, 0, 1},            // below 1 KB/s rounds up, never "no limit"
      {1e13, 0, 1073741824},  // above the tool's 1024G: clamped to it
      {kInf, 0, 1073741824},
      {kNaN, 20480, 20},
      {-100, 0, 0},
      {kNaN, kNaN, 0},
      {1023, 4096, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vm_bandwidth_cap(c.up, c.down), c.kilobytes) << c.up << " " << c.down;
  }
}

}  // namespace
