/*
 * Checks the process table, the walk over descendants, the signals sent to them and the handles
 * that tell a process from a later one with the same id. The tests fork real children and poll
 * their state before looking, because a fork or a signal takes effect at no fixed moment. Children
 * that stop themselves give steady figures to compare. Cleanup kills what is left, since some
 * tests count all descendants of the test process and a leftover child would upset them.
 */
#include "lib/proc_info.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <vector>

#include "tests/support/test_support.h"

namespace {

// Measures the CPU time of this process and not elapsed time, so a busy machine makes it take
// longer but not burn less.
void burn_cpu(double seconds) {
  timespec start;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
  // Without volatile the compiler could drop the additions as unused.
  volatile unsigned long sink = 0;
  for (;;) {
    for (int i = 0; i < 100000; ++i) sink = sink + static_cast<unsigned long>(i);
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    double used = static_cast<double>(now.tv_sec - start.tv_sec) +
                  static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
    if (used >= seconds) return;
  }
}

// A child that burns CPU, then stops itself so that its times stay put.
// It dies with its parent so that nothing outlives a failed test.
pid_t spawn_burner(double seconds, const std::function<void()>& before_stop = {}) {
  // The child runs before_stop first, so any grandchild is forked before the child stops. The
  // death signal is not inherited over fork, which is why each child sets its own. The endless
  // pause keeps a continued child from returning into the test code.
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (before_stop) before_stop();
    burn_cpu(seconds);
    raise(SIGSTOP);
    for (;;) pause();
  }
  return pid;
}

bool stopped(pid_t pid) {
  return process_state(pid) == 'T';
}

class ProcessTree : public ::testing::Test {
 protected:
  void TearDown() override {
    // SIGKILL also ends stopped processes. The list may hold grandchildren; waitpid fails at once
    // for a process that is not a direct child, so they do not block the loop.
    for (pid_t pid : started_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  std::vector<pid_t> started_;
};

TEST_F(ProcessTree, CpuTimeOfChildrenAndGrandchildIsSummed) {
  // child (0.2 s) -> two children (0.2 s each), the first with a grandchild.
  pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    spawn_burner(0.2, [] { spawn_burner(0.2); });
    spawn_burner(0.2);
    burn_cpu(0.2);
    raise(SIGSTOP);
    for (;;) pause();
  }
  started_.push_back(child);

  std::vector<int32_t> descendants;
  // The count is checked first because the tree may still be growing. Only when all four processes
  // are stopped do two readings of their times agree.
  ASSERT_TRUE(wait_until([&] {
    list_descendants(child, descendants);
    if (descendants.size() != 3 || !stopped(child)) return false;
    return std::all_of(descendants.begin(), descendants.end(), stopped);
  }));

  PROC_TABLE table;
  procinfo_setup(table);
  double expected = 0;
  // Adds up the same times from a separate snapshot. The tolerance covers additions made in
  // another order.
  for (int32_t id : descendants) expected += table[id].user_time + table[id].kernel_time;
  expected += table[child].user_time + table[child].kernel_time;
  EXPECT_NEAR(tree_cpu_seconds(child), expected, 1e-9);
  // Four processes burn 0.2 s each, 0.8 s in all; the lower bound leaves room for times counted in
  // coarse clock ticks.
  EXPECT_GT(expected, 0.6);
  for (int32_t id : descendants) started_.push_back(id);
}

TEST_F(ProcessTree, DescendantsAreListedDepthFirst) {
  pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    spawn_burner(0, [] { spawn_burner(0); });
    for (;;) pause();
  }
  started_.push_back(child);
  std::vector<int32_t> descendants;
  ASSERT_TRUE(wait_until([&] {
    list_descendants(child, descendants);
    return descendants.size() == 2;
  }));
  PROC_TABLE table;
  procinfo_setup(table);
  // The tree is a single chain, so each entry must be the parent of the next.
  EXPECT_EQ(table[descendants[0]].parent_id, child);
  EXPECT_EQ(table[descendants[1]].parent_id, descendants[0]);
  for (int32_t id : descendants) started_.push_back(id);
}

TEST(ProcInfo, UnknownProcessHasNoTimeAndNoDescendants) {
  pid_t child = fork();
  if (child == 0) _exit(0);
  // Until it is collected, an ended child remains in the process table as a zombie.
  waitpid(child, nullptr, 0);  // the id is free again
  EXPECT_EQ(tree_cpu_seconds(child), 0);
  // The preset entries show that the list is cleared even when nothing is found.
  std::vector<int32_t> descendants = {1, 2};
  list_descendants(child, descendants);
  EXPECT_TRUE(descendants.empty());
  EXPECT_FALSE(process_alive(child));
}

TEST(ProcInfo, ChildlessProcessHasNoDescendants) {
  std::vector<int32_t> descendants = {1};
  list_descendants(getpid(), descendants);
  EXPECT_TRUE(descendants.empty());
}

TEST(ProcInfo, SnapshotHoldsThisProcessWithItsParent) {
  PROC_TABLE table;
  EXPECT_EQ(procinfo_setup(table), 0);
  ASSERT_EQ(table.count(getpid()), 1u);
  EXPECT_EQ(table[getpid()].parent_id, getppid());
  EXPECT_FALSE(table[getpid()].scanned);
}

// The name is read up to the last ")", so a name holding ")" and blanks is
// kept whole and the fields after it still line up.
TEST_F(ProcessTree, CommandNameWithClosingParenthesisIsKept) {
  pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_NAME, "odd) name");
    // Stopping after the rename tells the parent that the new name is in place.
    raise(SIGSTOP);
    for (;;) pause();
  }
  started_.push_back(child);
  ASSERT_TRUE(wait_until([&] { return stopped(child); }));
  PROC_TABLE table;
  procinfo_setup(table);
  ASSERT_EQ(table.count(child), 1u);
  EXPECT_STREQ(table[child].command, "odd) name");
  EXPECT_EQ(table[child].parent_id, getpid());
  EXPECT_EQ(table.count(getpid()), 1u);
}

TEST(ProcInfo, ProcessAlive) {
  EXPECT_TRUE(process_alive(getpid()));
  // Without privilege, process 1 refuses even a test signal; it must still count as alive.
  EXPECT_TRUE(process_alive(1));
}

TEST_F(ProcessTree, StopAndContinueReachChildAndGrandchild) {
  pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    pid_t grandchild = fork();
    if (grandchild == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) pause();
    }
    for (;;) pause();
  }
  started_.push_back(child);
  std::vector<int32_t> descendants;
  ASSERT_TRUE(wait_until([&] {
    list_descendants(getpid(), descendants);
    return descendants.size() == 2;
  }));
  // The parent is listed before its child, so the second entry is the grandchild; the first is
  // already in the cleanup list.
  started_.push_back(descendants[1]);

  stop_or_continue_descendants(false);
  EXPECT_TRUE(wait_until([&] { return stopped(descendants[0]) && stopped(descendants[1]); }));
  stop_or_continue_descendants(true);
  EXPECT_TRUE(wait_until([&] { return !stopped(descendants[0]) && !stopped(descendants[1]); }));
}

TEST(TerminateDescendants, WithoutChildPidSignalsEveryDescendant) {
  pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) pause();
  }
  ASSERT_TRUE(wait_until([&] { return process_state(child) == 'S'; }));
  terminate_descendants(0);
  // With 0 the call leaves the child uncollected, so its exit status can still be read here.
  int status = wait_child(child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(TerminateDescendants, ReturnsOnceTheChildHasEnded) {
  pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) pause();
  }
  ASSERT_TRUE(wait_until([&] { return process_state(child) == 'S'; }));
  terminate_descendants(child);
  // The wait inside collected the child: it is no longer ours.
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
}

TEST(TerminateDescendants, GivesUpAfterTenWaitsWithoutKilling) {
  pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Set before the pause, so that SIGTERM is already ignored when the parent sees the child
    // asleep.
    signal(SIGTERM, SIG_IGN);
    for (;;) pause();
  }
  KILL_ON_EXIT guard(child);
  ASSERT_TRUE(wait_until([&] { return process_state(child) == 'S'; }));
  {
    // The fake clock records the pauses: ten of one second each. The block ends its life before
    // the final check.
    FAKE_CLOCK clock;
    terminate_descendants(child);
    EXPECT_EQ(clock.pauses, std::vector<double>(10, 1.0));
  }
  EXPECT_TRUE(process_alive(child));  // SIGKILL is never sent
}

}  // namespace

namespace {

// A process held by a handle ends and another takes its id: the handle
// sees it ended and never signals the newcomer, with a pidfd and with the
// start-time check alike.
TEST(ProcessHandle, ProcessThatTookTheIdIsNeverSignalled) {
  for (bool pidfd : {true, false}) {
    SCOPED_TRACE(pidfd ? "pidfd" : "start time");
    // This choice holds for the whole process, so it is set back to true before the skip and at
    // the end.
    process_handles_use_pidfd(pidfd);
    pid_t first = fork();
    if (first == 0) {
      for (;;) pause();
    }
    KILL_ON_EXIT reap_first(first);
    PROCESS_HANDLE held;
    ASSERT_TRUE(held.open(first));
    EXPECT_EQ(held.pidfd() >= 0, pidfd);
    EXPECT_FALSE(held.ended());
    // Start times count clock ticks: the newcomer starts a few ticks
    // later, as any process that takes a VM's id does.
    ASSERT_TRUE(wait_until([&] {
      // Converts the time since boot to ticks of 10 ms: 12.34 s gives 1234. Equal start times
      // would make the two processes look the same to the start-time check.
      timespec now;
      clock_gettime(CLOCK_BOOTTIME, &now);
      return static_cast<unsigned long long>(now.tv_sec) * 100 + now.tv_nsec / 10000000 >
             held.start_time() + 3;
    }));
    ASSERT_EQ(kill(first, SIGKILL), 0);
    // Collecting the first process frees its id for the newcomer.
    ASSERT_EQ(waitpid(first, nullptr, 0), first);
    EXPECT_TRUE(held.ended());
    pid_t newcomer = spawn_sleep_with_pid(first);
    if (newcomer < 0) {
      process_handles_use_pidfd(true);
      GTEST_SKIP() << "a process id cannot be chosen here (clone3 with set_tid needs privilege)";
    }
    KILL_ON_EXIT reap_newcomer(newcomer);
    ASSERT_EQ(newcomer, first);
    EXPECT_TRUE(held.ended());
    EXPECT_EQ(held.send_signal(SIGKILL), -1);
    EXPECT_EQ(errno, ESRCH);
    // Gives a wrongly sent signal time to act before the state is read.
    usleep(100000);
    char state = process_state(newcomer);
    EXPECT_TRUE(state != 0 && state != 'Z') << "the newcomer was killed";
  }
  process_handles_use_pidfd(true);
}

// A handle given a recorded identity (as the guard process receives it)
// that is not the process's: nothing is signalled.
TEST(ProcessHandle, WrongRecordedIdentityIsNotSignalled) {
  process_handles_use_pidfd(false);
  pid_t child = fork();
  if (child == 0) {
    for (;;) pause();
  }
  KILL_ON_EXIT reap(child);
  PROCESS_HANDLE right, wrong;
  ASSERT_TRUE(right.open(child));
  // No pidfd and a start time one tick off: the id matches, but the identity does not.
  wrong.adopt(-1, child, right.start_time() + 1);
  EXPECT_TRUE(wrong.ended());
  EXPECT_EQ(wrong.send_signal(SIGKILL), -1);
  EXPECT_FALSE(right.ended());
  // Signal 0 delivers nothing and only tests whether the process can be signalled.
  EXPECT_EQ(right.send_signal(0), 0);
  process_handles_use_pidfd(true);
  PROCESS_HANDLE gone;
  EXPECT_FALSE(gone.open(-1));
  EXPECT_TRUE(gone.ended());
  EXPECT_EQ(gone.send_signal(0), -1);
}

}  // namespace
