// The wake that ends the job loop's sleep when the client changes a
// request, on the real clock.
#include "runtime/status_wake.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <csignal>
#include <thread>

#include "lib/clock.h"

namespace {

TEST(StatusWake, ASignalEndsTheWait) {
  std::thread timer([] {
    sleep_seconds(0.2);
    signal_status_change();
  });
  // Without the wake this would sleep the whole minute and return false.
  EXPECT_TRUE(wait_for_status_change(60));
  timer.join();
}

TEST(StatusWake, AChangeSignalledBeforeTheWaitIsNotLost) {
  signal_status_change();
  EXPECT_TRUE(wait_for_status_change(60));
}

TEST(StatusWake, AChangeIsTakenOnce) {
  signal_status_change();
  signal_status_change();
  EXPECT_TRUE(wait_for_status_change(0));
  EXPECT_FALSE(wait_for_status_change(0));
  EXPECT_FALSE(wait_for_status_change(0.05));
}

void on_alarm(int) {}

TEST(StatusWake, AlarmsDoNotEndTheWait) {
  struct sigaction action = {};
  action.sa_handler = on_alarm;
  sigaction(SIGALRM, &action, nullptr);
  itimerval every_10ms = {{0, 10000}, {0, 10000}};
  setitimer(ITIMER_REAL, &every_10ms, nullptr);
  double start = now_seconds();
  bool woken = wait_for_status_change(0.3);
  double waited = now_seconds() - start;
  itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  EXPECT_FALSE(woken);
  EXPECT_GE(waited, 0.28);  // a lower bound only: the wait never ends early
}

TEST(StatusWake, WatchedStatusTellsTheRequestsApart) {
  RUNTIME_STATUS status;
  uint32_t none = watched_status(status);
  std::atomic<int32_t> RUNTIME_STATUS::*const watched[] = {
      &RUNTIME_STATUS::suspended, &RUNTIME_STATUS::quit_requested,
      &RUNTIME_STATUS::abort_requested, &RUNTIME_STATUS::client_lost,
      &RUNTIME_STATUS::suspend_network};
  uint32_t seen = 0;
  for (auto field : watched) {
    RUNTIME_STATUS changed;
    changed.*field = 1;
    uint32_t word = watched_status(changed);
    EXPECT_NE(word, none);
    EXPECT_EQ(word & seen, 0u);  // each request has a bit of its own
    seen |= word;
  }
  RUNTIME_STATUS reread;
  reread.reread_app_info = 1;
  EXPECT_EQ(watched_status(reread), none);  // the loop picks this up in its own time
}

}  // namespace
