// No VM runs unsupervised: SIGTERM, SIGINT and SIGHUP take the quit path;
// after SIGKILL the wrapper's guard powers the VM off, also while the
// client restarts the job at once; a VM that stops before it comes online
// ends the start at once instead of after the 300 s wait.
#include <cstdio>
#include <cstdlib>

#include "lib/clock.h"
#include "tests/e2e/e2e_fixture.h"

namespace {

// The VM's process id in (the slot's copy of) its log.
pid_t vm_pid_in(const std::string& vm_log) {
  size_t at = vm_log.rfind("Process ID: ");
  return at == std::string::npos ? 0 : atoi(vm_log.c_str() + at + 12);
}

bool ended(pid_t pid) {
  char state = process_state(pid);
  return state == 0 || state == 'Z';
}

// The newest VM process the stand-in started for `home`, once there are
// `count` of them.
pid_t nth_vm_process(const std::string& home, size_t count) {
  std::string text = read_file(home + "/vm_processes.txt");
  size_t lines = 0, last = 0;
  for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at, ++lines) {
    if (lines + 1 < count) last = at + 1;
  }
  return lines >= count ? atoi(text.c_str() + last) : 0;
}

struct SIGNAL_CASE {
  int number;
  const char* name;
};

void PrintTo(const SIGNAL_CASE& c, std::ostream* out) {
  *out << c.name;
}

class EndingSignal : public EndToEndBase, public ::testing::WithParamInterface<SIGNAL_CASE> {};

TEST_P(EndingSignal, VmIsPoweredOffAndKeptAndARestartContinuesFromTheCheckpoint) {
  const SIGNAL_CASE& c = GetParam();
  // One checkpoint, at 28 s of run time (10 s plus the fixed offset of
  // 18 s); the job's end at 34 s.
  job("<job_duration>34</job_duration>\n"
      "<minimum_checkpoint_interval>10</minimum_checkpoint_interval>\n");
  guest("cpu 3\nidle\n");
  start_session("--checkpoint-period 1");
  pid_t wrapper = job_pid();
  ASSERT_GT(wrapper, 0);
  ASSERT_TRUE(wait_until([&] { return atof(slot_file("vbox_checkpoint.txt").c_str()) >= 28; }, 180))
      << log();
  std::string checkpoint = slot_file("vbox_checkpoint.txt");
  pid_t vm = vm_pid_in(slot_file("VBox.log"));
  ASSERT_GT(vm, 0);
  ASSERT_FALSE(ended(vm));
  double sent = monotonic_seconds();
  ASSERT_EQ(kill(wrapper, c.number), 0);
  if (c.number != SIGKILL) {
    // A second one while the quit runs does not cut it short.
    EXPECT_TRUE(wait_until([&] { return has(log(), " received: quitting"); }, 10)) << log();
    if (!ended(wrapper)) kill(wrapper, c.number);
  }
  EXPECT_TRUE(wait_until([&] { return ended(vm); }, 10)) << "the VM still runs 10 s later\n"
                                                         << log();
  printf("%s to the VM's end: %.2f s\n", c.name, monotonic_seconds() - sent);
  int sim_status = finish_session(120);
  std::string out = session_output();
  EXPECT_TRUE(wait_until([&] { return vm_guards_under(dir_.path()).empty(); }, 15))
      << "a guard outlived its VM";
  if (c.number == SIGKILL) {
    EXPECT_EQ(sim_status, 1) << out;
    EXPECT_TRUE(has(out, "was killed by signal 9")) << out;
    EXPECT_TRUE(has(log(), "ended without powering the VM off; its guard powers it off.")) << log();
    EXPECT_TRUE(has(log(), "NOTE: The guard powered the VM off; it stays for the job's restart."))
        << log();
  } else {
    // As after the client's quit: a temporary exit without a reason.
    EXPECT_EQ(sim_status, 3) << out;
    EXPECT_EQ(session_job_status(), 0) << out;
    EXPECT_EQ(slot_file("talve_temporary_exit"), "86400\n") << log();
    EXPECT_TRUE(has(log(), std::string(c.name) +
                               " received: quitting, as when the client asks the job to quit"))
        << log();
    EXPECT_TRUE(has(log(), "Successfully powered off VM.")) << log();
  }
  // Kept: still registered, with its disk image, and the state file of
  // the checkpoint.
  EXPECT_TRUE(has(registered_vms(), "talve_")) << log();
  EXPECT_TRUE(in_slot("vm_image.vdi"));
  EXPECT_EQ(slot_file("vbox_checkpoint.txt"), checkpoint);
  EXPECT_FALSE(in_slot("talve_finish_called"));
  // The client starts the job again later: it carries on from there.
  start_session("");
  EXPECT_EQ(finish_session(240), 0) << session_output() << log();
  EXPECT_EQ(session_job_status(), 0) << session_output();
  EXPECT_TRUE(has(log(), "Restore from previously saved snapshot.")) << log();
  EXPECT_TRUE(in_slot("talve_finish_called"));
  EXPECT_EQ(end_stand_in_vms(home_), 0) << log();
}

const SIGNAL_CASE kSignals[] = {
    {SIGTERM, "SIGTERM"},
    {SIGINT, "SIGINT"},
    {SIGHUP, "SIGHUP"},
    {SIGKILL, "SIGKILL"},
};

INSTANTIATE_TEST_SUITE_P(EndToEnd, EndingSignal, ::testing::ValuesIn(kSignals),
                         [](const ::testing::TestParamInfo<SIGNAL_CASE>& param_info) {
                           return std::string(param_info.param.name);
                         });

// The client restarts a killed job at once, while the killed wrapper's
// guard may still power the VM off (a power-off that takes 3 s makes
// sure): the restart waits for the guard, and the job ends as if nothing
// happened.
TEST_F(EndToEnd, KilledWrapperRestartedAtOnceFinishes) {
  const struct {
    const char* name;
    const char* fault;
  } cases[] = {
      {"guard done first", ""},
      {"guard still at work", "controlvm poweroff ; 1 ; hang 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_slot(c.name);
    job("<job_duration>8</job_duration>\n");
    guest("idle\n");
    start_session("--restart --restart-delay 0");
    ASSERT_TRUE(wait_until([&] { return has(log(), "Preference change detected"); }, 120)) << log();
    ASSERT_TRUE(has(log(), "powers it off should the wrapper be killed.")) << log();
    fault(c.fault);
    send("kill-job");
    EXPECT_EQ(finish_session(240), 0) << session_output() << log();
    std::string out = session_output();
    EXPECT_EQ(session_job_status(), 0) << out;
    EXPECT_TRUE(has(out, "restarting the crashed job")) << out;
    EXPECT_TRUE(in_slot("talve_finish_called"));
    EXPECT_EQ(registered_vms(), "") << log();
    bool waited = has(log(), "NOTE: The guard of an earlier run (PID ");
    if (*c.fault != '\0') {
      EXPECT_TRUE(waited) << log();
    }
    printf("%s: the restart %s for the guard\n", c.name, waited ? "waited" : "did not wait");
    EXPECT_TRUE(wait_until([&] { return vm_guards_under(dir_.path()).empty(); }, 15));
    EXPECT_EQ(end_stand_in_vms(home_), 0) << log();
  }
}

// A VM whose process is gone before the first state query after the
// start: the start fails within seconds, the log says why, and the disk
// image stays, as after any crash.
TEST_F(EndToEnd, VmThatStopsBeforeItIsOnlineEndsTheStart) {
  const struct {
    const char* name;
    const char* steps;
  } cases[] = {
      {"crash", "crash\n"},
      {"guru meditation", "guru\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_slot(c.name);
    job("<job_duration>600</job_duration>\n");
    guest(c.steps);
    start_session("");
    const char* reason = "ended while the VM was starting.";
    ASSERT_TRUE(wait_until([&] { return has(log(), reason); }, 120)) << log();
    double seen = wall_now();
    double started = last_call_time(calls(), " startvm ");
    ASSERT_GT(started, 0) << calls();
    EXPECT_LT(seen - started, 10) << log();
    printf("%s: from startvm to the start's failure: %.2f s\n", c.name, seen - started);
    ASSERT_NE(finish_session(120), -1) << log();
    EXPECT_EQ(session_job_status(), 12) << session_output();  // -244
    EXPECT_TRUE(has(log(), "called talve_finish(-244)")) << log();
    EXPECT_FALSE(has(log(), "failed to enter an online state")) << log();
    EXPECT_TRUE(in_slot("vm_image.vdi"));
    EXPECT_EQ(registered_vms(), "") << log();
  }
}

// The VM is restored from the job's snapshot (the stand-in shows it
// "restoring" for 60 s) and its process dies 2 s after the start.
TEST_F(EndToEnd, VmThatDiesWhileRestoringEndsTheStart) {
  job("<job_duration>600</job_duration>\n"
      "<minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n");
  guest("cpu 2\nidle\n");
  start_session("--checkpoint-period 1");
  ASSERT_TRUE(wait_until([&] { return atof(slot_file("vbox_checkpoint.txt").c_str()) >= 19; }, 180))
      << log();
  send("quit");
  ASSERT_EQ(finish_session(120), 3) << session_output() << log();
  sim_conf("restore_seconds=60");
  start_session("");
  pid_t vm = 0;
  ASSERT_TRUE(wait_until([&] { return (vm = nth_vm_process(home_, 2)) > 0; }, 120)) << log();
  double started = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        std::string text = calls();
        size_t first = text.find(" startvm ");
        return first != std::string::npos &&
               text.find(" startvm ", first + 1) != std::string::npos &&
               (started = last_call_time(text, " startvm ")) > 0;
      },
      30));
  // The moment of the crash, 2 s after the start.
  wait_until([&] { return wall_now() >= started + 2; }, 10);
  ASSERT_FALSE(ended(vm)) << log();
  ASSERT_EQ(kill(vm, SIGKILL), 0);
  double killed = monotonic_seconds();
  ASSERT_TRUE(wait_until([&] { return has(log(), "ended while the VM was starting."); }, 120))
      << log();
  double took = monotonic_seconds() - killed;
  EXPECT_LT(took, 10) << log();
  printf("VM killed 2 s into its restore: start failed %.2f s later\n", took);
  ASSERT_NE(finish_session(120), -1) << log();
  EXPECT_EQ(session_job_status(), 12) << session_output();
  EXPECT_TRUE(in_slot("vm_image.vdi"));
}

}  // namespace
