// The runner's deadlines and early stops: a call that hangs is ended as a
// whole process group (TERM, then KILL for one that ignores TERM), a client
// request ends a call or a retry wait at once, and each kind of command has
// its deadline from one table.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "lib/clock.h"
#include "lib/errors.h"
#include "tests/support/test_support.h"
#include "tests/vmcontrol/vbox/fake_vbm.h"
#include "vmcontrol/vbox/vbm_child.h"
#include "vmcontrol/vbox/vbox_control.h"

namespace {

// State 0 means no such process, and 'Z' is a zombie that has ended and only waits to be reaped.
// Both count as ended, because an orphaned background process is reaped by another process at a
// time the test does not control.
bool alive(pid_t pid) {
  char state = process_state(pid);
  return state != 0 && state != 'Z';
}

std::atomic<int> stop_polls{0};
std::atomic<int> stop_after{0};
// Counts before it compares: with stop_after at 3, the first three polls return false and the
// fourth returns true. SetUp resets only stop_polls, so a test sets stop_after itself.
bool stop_after_some_polls() {
  return ++stop_polls > stop_after;
}

// The runner reads the same table that vbm_deadlines() returns, so shortening it here makes a hang
// cost about a second. TearDown must put the saved values back, or the table test below, which
// expects at least 60 and 300, would see 1.
class VbmDeadline : public FakeVbmTest {
 protected:
  void SetUp() override {
    FakeVbmTest::SetUp();
    saved_ = vbm_deadlines();
    vbm_deadlines().ordinary = 1;
    vbm_deadlines().long_running = 1;
    vbm_deadlines().grace = 0.5;
    stop_polls = 0;
  }
  void TearDown() override {
    vbm_deadlines() = saved_;
    FakeVbmTest::TearDown();
  }
  // The pid a script wrote into `name` in the fake's folder.
  pid_t pid_in(const std::string& name) { return atoi(read_file(fake_dir() + "/" + name).c_str()); }

  VBM_DEADLINES saved_;
};

// Both scripts record the pids of their shell and of a background sleep. In the second the sleep
// inherits the ignored TERM, so neither ends before the KILL that follows the 0.5 s grace.
TEST_F(VbmDeadline, HungCallIsEndedAtItsDeadlineWithEverythingItStarted) {
  struct {
    const char* name;
    const char* script;
    double at_least;  // seconds the call must have taken
  } const cases[] = {
      {"ends on TERM", "echo $$ > \"$d/shell\"; sleep 1000 & echo $! > \"$d/bg\"; wait\n", 1.0},
      {"ignores TERM",
       "trap '' TERM; echo $$ > \"$d/shell\"; sleep 1000 & echo $! > \"$d/bg\"; "
       "while :; do sleep 0.05; done\n",
       1.0},
  };
  for (const auto& c : cases) {
    // Removing the fake's count makes the next call run 1 again, so the numbered output and script
    // apply and runs() covers this case alone. The flag is cleared because the case before left it
    // true.
    unlink((fake_dir() + "/count").c_str());
    control_.hypervisor_hung = false;
    set_output(1, "partial output\n");
    set_script(1, c.script);
    std::string command = "controlvm \"vm\" pause";
    std::string output;
    STDERR_CAPTURE capture;
    double start = monotonic_seconds();
    // Failure reports are off and retries are on, so the checks below show that a timeout is
    // logged regardless and overrules the retry.
    int result = control_.vbm_popen(command, output, "pause VM", false, true, true);
    double took = monotonic_seconds() - start;
    std::string log = capture.stop();
    EXPECT_EQ(result, ERR_VBM_TIMEOUT) << c.name;
    EXPECT_EQ(runs(), 1) << c.name << ": a timed-out call is not retried";
    EXPECT_TRUE(control_.hypervisor_hung) << c.name;
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, 30) << c.name;
    EXPECT_EQ(output, "partial output\n") << c.name;
    EXPECT_NE(log.find("ERROR: VBoxManage did not finish within 1 seconds; ended after "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(": VBoxManage -q controlvm \"vm\" pause\n"), std::string::npos) << log;
    EXPECT_TRUE(wait_until([&] { return !alive(pid_in("shell")); }, 10)) << c.name;
    // The sleep is the shell's child, not the runner's, so the return of the call does not prove
    // that it is gone; hence the polling.
    EXPECT_TRUE(wait_until([&] { return !alive(pid_in("bg")); }, 10))
        << c.name << ": the group's other processes are ended too";
    EXPECT_NE(read_file("vbox_trace.txt").find("Exit Code: -240"), std::string::npos);
  }
}

// A stop is not a hang: it logs a NOTE where a timeout logs an ERROR, leaves hypervisor_hung
// false, and is not retried although retries are asked for.
TEST_F(VbmDeadline, ClientRequestEndsACallAtOnce) {
  vbm_deadlines().ordinary = 300;
  stop_after = 3;
  control_.stop_requested = stop_after_some_polls;
  set_script("echo $$ > \"$d/shell\"; sleep 1000\n");
  std::string command = "snapshot \"vm\" take talve_10";
  std::string output;
  STDERR_CAPTURE capture;
  double start = monotonic_seconds();
  int result = control_.vbm_popen(command, output, "create new snapshot", true, true, true);
  double took = monotonic_seconds() - start;
  std::string log = capture.stop();
  EXPECT_EQ(result, ERR_VBM_STOPPED);
  EXPECT_EQ(runs(), 1);
  EXPECT_FALSE(control_.hypervisor_hung);
  EXPECT_LT(took, 10);
  EXPECT_TRUE(wait_until([&] { return !alive(pid_in("shell")); }, 10));
  EXPECT_NE(log.find("NOTE: VBoxManage ended after "), std::string::npos) << log;
  EXPECT_NE(log.find("for a client request: VBoxManage -q snapshot \"vm\" take talve_10\n"),
            std::string::npos)
      << log;
}

TEST_F(VbmDeadline, ClientRequestEndsTheWaitBetweenRetries) {
  FAKE_CLOCK clock;
  set_output(vbox_error("VBOX_E_INVALID_OBJECT_STATE", "0x80bb0007"));
  std::string command = "controlvm \"vm\" pause";
  std::string output;
  // The first call runs to its end; the request arrives (its trace record
  // is there) during the 1 s wait that follows it.
  control_.stop_requested = [] { return read_file("vbox_replay.txt") != ""; };
  // Tracing (the last argument) must stay on, since the request above waits for the trace file to
  // be filled.
  EXPECT_EQ(control_.vbm_popen(command, output, "pause VM", false, false, true), ERR_VBM_STOPPED);
  EXPECT_EQ(runs(), 1);
  // At most 0.1 s of the 1 s back-off may pass, so the wait has to look for a request in between
  // and not only at its end.
  EXPECT_LE(clock.total_paused(), 0.1);
}

TEST_F(VbmDeadline, WithoutARequestTheRetryWaitsAreWhole) {
  FAKE_CLOCK clock;
  set_output(1, vbox_error("VBOX_E_INVALID_OBJECT_STATE", "0x80bb0007"));
  set_output(2, "ok\n");
  control_.stop_requested = [] { return false; };
  std::string command = "controlvm \"vm\" pause";
  std::string output;
  EXPECT_EQ(control_.vbm_popen(command, output, "pause VM", false, false, true), 0);
  EXPECT_EQ(runs(), 2);
  EXPECT_NEAR(clock.total_paused(), 1.0, 1e-6);
}

// Runs without the fixture, so the real table applies. The subcommand decides, and for snapshot
// the action after the VM name: a VM called "take" or "startvm" must not make a list or showvminfo
// long-running.
TEST(VbmDeadlineTable, EachKindOfCommandHasItsDeadline) {
  const VBM_DEADLINES& d = vbm_deadlines();
  struct {
    const char* command;
    double deadline;
  } const cases[] = {
      {"VBoxManage -q snapshot \"talve_x\" take talve_600", d.long_running},
      {"VBoxManage -q snapshot \"talve_x\" restorecurrent ", d.long_running},
      {"VBoxManage -q snapshot \"talve_x\" delete \"1234\" ", d.long_running},
      {"VBoxManage -q snapshot \"talve_x\" list ", d.ordinary},
      {"VBoxManage -q snapshot \"take\" list ", d.ordinary},
      {"VBoxManage -q startvm \"talve_x\" --type headless", d.long_running},
      {"VBoxManage -q createvm --name \"talve_x\" --basefolder \"/s\" --ostype \"L\" --register",
       d.long_running},
      {"VBoxManage -q registervm \"/s/talve_x/talve_x.vbox\" ", d.long_running},
      {"VBoxManage -q unregistervm \"talve_x\" --delete ", d.long_running},
      {"VBoxManage -q showvminfo \"startvm\" --machinereadable ", d.ordinary},
      {"VBoxManage -q controlvm \"talve_x\" poweroff", d.ordinary},
      {"VBoxManage -q --version ", d.ordinary},
      {"", d.ordinary},
  };
  for (const auto& c : cases) EXPECT_EQ(vbm_deadline_for(c.command), c.deadline) << c.command;
  EXPECT_GE(d.ordinary, 60);
  EXPECT_GE(d.long_running, 300);
}

TEST(VbmChild, OutputWaitStatusAndEnd) {
  struct {
    const char* line;
    const char* output;
    int exit_code;
  } const cases[] = {
      {"echo out; echo err >&2", "out\nerr\n", 0},
      {"printf 'no newline'; exit 3", "no newline", 3},
      {"exit 2", "", 2},
  };
  for (const auto& c : cases) {
    VBM_CHILD_RUN run;
    run_vbm_child(c.line, 30, 1, nullptr, run);
    EXPECT_EQ(run.end, VBM_CHILD_EXITED) << c.line;
    EXPECT_EQ(run.output, c.output) << c.line;
    EXPECT_TRUE(WIFEXITED(run.wait_status)) << c.line;
    EXPECT_EQ(WEXITSTATUS(run.wait_status), c.exit_code) << c.line;
  }
  VBM_CHILD_RUN run;
  // $$ is the shell itself, so the signal ends it directly. The end is still VBM_CHILD_EXITED, as
  // the runner did not cause it; the wait status tells the difference.
  run_vbm_child("kill -SEGV $$", 30, 1, nullptr, run);
  EXPECT_EQ(run.end, VBM_CHILD_EXITED);
  EXPECT_TRUE(WIFSIGNALED(run.wait_status));
  EXPECT_EQ(WTERMSIG(run.wait_status), SIGSEGV);
}

TEST(VbmChild, GroupThatIgnoresTermIsKilledAfterTheGrace) {
  TEMP_DIR dir;
  VBM_CHILD_RUN run;
  run_vbm_child("trap '' TERM; sleep 1000 & echo $!; while :; do sleep 0.05; done", 0.5, 1.0,
                nullptr, run);
  EXPECT_EQ(run.end, VBM_CHILD_TIMED_OUT);
  // The 0.5 s deadline plus the 1.0 s grace: KILL may not come before 1.5 s.
  EXPECT_GE(run.seconds, 1.5);
  EXPECT_LT(run.seconds, 20);
  EXPECT_TRUE(WIFSIGNALED(run.wait_status));
  EXPECT_EQ(WTERMSIG(run.wait_status), SIGKILL);
  pid_t background = atoi(run.output.c_str());
  ASSERT_GT(background, 0);
  EXPECT_TRUE(wait_until([&] { return !alive(background); }, 10));
}

TEST(VbmChild, ChildGetsNoInputAndNoInheritedDescriptors) {
  TEMP_DIR dir;
  FILE* kept = fopen("held.txt", "we");
  ASSERT_NE(kept, nullptr);
  VBM_CHILD_RUN run;
  // cat returns at once only when its input is at end of file; otherwise it would hold the call
  // until the 30 s deadline. It then prints nothing, so the output is the count alone.
  run_vbm_child("cat; ls /proc/self/fd | wc -l", 30, 1, nullptr, run);
  fclose(kept);
  EXPECT_EQ(run.end, VBM_CHILD_EXITED);
  // 0, 1, 2 and the one ls opens to read the folder.
  EXPECT_EQ(atoi(run.output.c_str()), 4) << run.output;
}

}  // namespace
