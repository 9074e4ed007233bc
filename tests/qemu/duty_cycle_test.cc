// The CPU cap by duty cycle, on a child process standing in for QEMU: it is
// stopped and continued at the period's edges, the running part shrinks
// while the process uses more than the cap, and a command or a release
// lets it run. The times are passed in, so nothing waits on the period.
#include "qemu/duty_cycle.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace {

class DutyCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    child_ = fork();
    if (child_ == 0) {
      for (;;) pause();
    }
    ASSERT_GT(child_, 0);
  }
  void TearDown() override {
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
  }
  bool stopped() {
    return wait_until([&] { return process_state(child_) == 'T'; }, 30);
  }
  bool going() {
    return wait_until([&] { return process_state(child_) != 'T'; }, 30);
  }
  pid_t child_ = -1;
};

TEST_F(DutyCycle, StopsAndContinuesAtTheEdgesOfEachPeriod) {
  DUTY_CYCLE cycle(child_);
  EXPECT_EQ(cycle.step(0, false), -1);  // no cap: nothing to do
  EXPECT_FALSE(cycle.set_cap(100));
  EXPECT_FALSE(cycle.set_cap(0));  // outside 1..99: no cap either
  EXPECT_TRUE(cycle.set_cap(25));
  EXPECT_NEAR(cycle.step(10, false), 0.075, 1e-9);  // stopped for 75 ms
  EXPECT_TRUE(cycle.holding());
  EXPECT_TRUE(stopped());
  EXPECT_NEAR(cycle.step(10.05, false), 0.025, 1e-9);   // still within it
  EXPECT_NEAR(cycle.step(10.075, false), 0.025, 1e-9);  // then runs 25 ms
  EXPECT_FALSE(cycle.holding());
  EXPECT_TRUE(going());
  EXPECT_NEAR(cycle.step(10.1, false), 0.075, 1e-9);
  EXPECT_TRUE(stopped());
  // A command talks to QEMU: it runs until the command is done.
  EXPECT_NEAR(cycle.step(10.11, true), 0.1, 1e-9);
  EXPECT_FALSE(cycle.holding());
  EXPECT_TRUE(going());
  cycle.step(10.21, false);
  EXPECT_TRUE(stopped());
  cycle.release();
  EXPECT_TRUE(going());
  EXPECT_TRUE(cycle.set_cap(100));
  EXPECT_EQ(cycle.step(11, false), -1);
}

TEST_F(DutyCycle, TheRunningPartShrinksWhileQemuUsesMoreThanTheCap) {
  DUTY_CYCLE cycle(child_);
  cycle.set_cap(25);
  cycle.measure(0, 100);
  cycle.measure(1, 101);  // a whole core: four times the cap, half the running part
  cycle.step(200, false);
  EXPECT_NEAR(cycle.step(200.0875, false), 0.0125, 1e-9);
  for (int second = 2; second < 20; ++second) cycle.measure(second, 100 + second);
  cycle.step(300, false);
  EXPECT_NEAR(cycle.step(300.0975, false), 0.0025, 1e-9);  // never below a tenth
  cycle.release();
}

}  // namespace
