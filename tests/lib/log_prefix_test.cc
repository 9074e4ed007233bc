/*
 * Checks the date, time and process id put before log messages, with a fixed clock and UTC as the
 * zone.
 */
#include "lib/log_prefix.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "tests/support/test_support.h"

namespace {

class LogPrefix : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  FAKE_CLOCK clock_{1393682607.25};  // 2014-03-01 14:03:27.25 UTC
};

TEST_F(LogPrefix, DateTimeAndProcessIdWithoutTrailingBlank) {
  char buffer[256];
  std::string expected = "2014-03-01 14:03:27 (" + std::to_string(getpid()) + "):";
  EXPECT_EQ(std::string(driver_msg_prefix(buffer, sizeof buffer)), expected);
}

TEST_F(LogPrefix, SmallBufferIsCutAndTerminated) {
  // Twelve bytes hold the 11 characters of the date and its blank, plus the terminator.
  char buffer[12];
  driver_msg_prefix(buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer), "2014-03-01 ");
}

}  // namespace
