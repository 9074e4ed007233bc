/*
 * Checks that sleep_seconds() splits a wait into pauses, stops within 0.01 s of the target and
 * carries on after short sleeps, and that now_seconds() follows the installed clock.
 */
#include "lib/clock.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

TEST(SleepSeconds, WholeSecondsThenTheFraction) {
  FAKE_CLOCK clock;
  sleep_seconds(2.5);
  ASSERT_GE(clock.pauses.size(), 2u);
  EXPECT_DOUBLE_EQ(clock.pauses[0], 2.0);
  EXPECT_NEAR(clock.pauses[1], 0.49, 1e-5);
  EXPECT_NEAR(clock.total_paused(), 2.49, 1e-5);
}

TEST(SleepSeconds, ZeroMakesOneEmptySleep) {
  FAKE_CLOCK clock;
  sleep_seconds(0);
  ASSERT_EQ(clock.pauses.size(), 1u);
  EXPECT_EQ(clock.pauses[0], 0.0);
}

TEST(SleepSeconds, ResumesAfterAnInterruptedSleep) {
  FAKE_CLOCK clock;
  clock.completed = 0.5;  // every sleep is cut short halfway
  double start = clock.now();
  sleep_seconds(3);
  // Halved sleeps must add up to 3 s less the 0.01 s tolerance; 1e-9 absorbs rounding.
  EXPECT_GE(clock.now() - start, 3 - 0.01 - 1e-9);
  EXPECT_GT(clock.pauses.size(), 1u);
}

TEST(SleepSeconds, RealClockSleepsAtLeastTheTime) {
  double start = now_seconds();
  sleep_seconds(0.25);
  EXPECT_GE(now_seconds() - start, 0.24);
}

TEST(NowSeconds, FollowsTheInstalledClock) {
  {
    FAKE_CLOCK clock(1234.5);
    EXPECT_EQ(now_seconds(), 1234.5);
  }
  // Seconds since 1970, far above the fake 1234.5.
  EXPECT_GT(now_seconds(), 1.6e9);  // the real clock is back
}

}  // namespace
