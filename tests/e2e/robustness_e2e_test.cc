// The wrapper never hangs, never leaves a VM behind and never loses a
// finished job: a VBoxManage call that hangs at any stage gives way to the
// client's quit, abort or loss; kills at bad moments are restarted and
// finish; a fatal signal stops the VM; another slot's VM of the same name
// is left alone.
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <ostream>
#include <thread>
#include <vector>

#include "lib/clock.h"
#include "tests/e2e/e2e_fixture.h"

namespace {

struct HANG_STAGE {
  const char* name;
  const char* fault;       // the call that hangs
  bool after_supervision;  // the fault is set once the loop runs
  const char* then_send;   // a client command that leads to the call, or ""
  const char* elements;    // more of the job description, or ""
};

const HANG_STAGE kStages[] = {
    {"version", "--version ; 1 ; stall", false, "", ""},
    // The version query that decides the hypervisor `any`.
    {"any_version", "--version ; 1 ; stall", false, "", "<hypervisor>any</hypervisor>\n"},
    {"create", "createvm ; 1 ; stall", false, "", ""},
    {"startvm", "startvm ; 1 ; stall", false, "", ""},
    {"poll", "showvminfo ; 1 ; stall", true, "", ""},
    {"pause", "controlvm pause ; 1 ; stall", true, "suspend", ""},
    {"snapshot", "snapshot take ; 1 ; stall", false, "", ""},
};

struct HANG_CASE {
  HANG_STAGE stage;
  const char* request;  // quit, abort, or die (the client goes away)
};

void PrintTo(const HANG_CASE& c, std::ostream* out) {
  *out << c.stage.name << " " << c.request;
}

class HungCall : public EndToEndBase, public ::testing::WithParamInterface<HANG_CASE> {};

TEST_P(HungCall, EndsAtOnceAndTheRequestTakesItsNormalPath) {
  const HANG_CASE& c = GetParam();
  job(std::string("<job_duration>600</job_duration>\n<minimum_checkpoint_interval>1</"
                  "minimum_checkpoint_interval>\n") +
      c.stage.elements);
  guest("idle\n");
  if (!c.stage.after_supervision) fault(c.stage.fault);
  start_session("--checkpoint-period 1 --client-pid helper");
  if (c.stage.after_supervision) {
    ASSERT_TRUE(wait_until([&] { return has(log(), "Preference change detected"); }, 120)) << log();
    fault(c.stage.fault);
  }
  if (*c.stage.then_send != '\0') send(c.stage.then_send);
  std::string stalls = home_ + "/stalls.log";
  ASSERT_TRUE(wait_until([&] { return has(read_file(stalls), " started"); }, 120))
      << log() << session_output();
  double asked = monotonic_seconds();
  send(c.request);
  int sim_status = finish_session(240);
  double took = monotonic_seconds() - asked;
  std::string out = session_output();
  ASSERT_NE(sim_status, -1) << out << log();
  bool abort = std::string(c.request) == "abort";
  EXPECT_EQ(job_status(out), abort ? 194 : 0) << out << log();
  EXPECT_EQ(in_slot("talve_temporary_exit"), !abort) << log();
  EXPECT_FALSE(in_slot("talve_finish_called"));
  if (abort) {
    EXPECT_EQ(registered_vms(), "") << log();
  }
  // The request is seen within a second (the client's loss within ten),
  // then the power-off or teardown of the normal path.
  EXPECT_LT(took, 60) << log();
  // bench/hang_requests.sh collects these lines: the time from the request
  // to the end of the job, and the part of it after the stand-in finished
  // the power-off (the call log's time stamps are wall-clock seconds).
  double exited_wall = wall_now() - (monotonic_seconds() - asked - took);
  double powered_off = last_call_time(calls(), " poweroff ");
  char beyond[64] = "no VM running";
  if (powered_off > 0) snprintf(beyond, sizeof beyond, "%.2f s", exited_wall - powered_off);
  printf("request-to-exit %s %s: %.2f s; after the power-off: %s\n", c.stage.name, c.request, took,
         beyond);
  EXPECT_TRUE(has(read_file(stalls), " ended by SIGTERM\n")) << read_file(stalls);
  EXPECT_TRUE(has(log(), "for a client request: VBoxManage -q ")) << log();
  EXPECT_EQ(end_stand_in_vms(home_), 0) << "a VM was still running\n" << log();
}

std::vector<HANG_CASE> hang_cases() {
  std::vector<HANG_CASE> cases;
  for (const HANG_STAGE& stage : kStages) {
    for (const char* request : {"quit", "abort", "die"}) cases.push_back({stage, request});
  }
  return cases;
}

std::string hang_case_name(const ::testing::TestParamInfo<HANG_CASE>& param_info) {
  return std::string(param_info.param.stage.name) + "_" + param_info.param.request;
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, HungCall, ::testing::ValuesIn(hang_cases()), hang_case_name);

struct KILL_CASE {
  const char* name;
  const char* fault;   // a call to catch the moment with, or ""
  const char* moment;  // stalls.log or calls.log text that marks it
  bool in_stalls;
};

TEST_F(EndToEnd, KillsAtBadMomentsAreRestartedAndFinish) {
  const KILL_CASE cases[] = {
      {"during provisioning", "storageattach ; 1 ; stall", " started storageattach", true},
      {"right after the teardown", "", "closemedium disk", false},
  };
  for (const KILL_CASE& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_slot(c.name);
    job("<job_duration>4</job_duration>\n");
    guest("idle\n");
    fault(c.fault);
    start_session("--restart --restart-delay 1");
    std::string marks = c.in_stalls ? home_ + "/stalls.log" : home_ + "/calls.log";
    ASSERT_TRUE(wait_until([&] { return has(read_file(marks), c.moment); }, 120)) << log();
    if (!c.in_stalls) {
      std::string calls_text = read_file(marks);
      ASSERT_TRUE(has(calls_text.substr(calls_text.find(c.moment)), "--delete")) << calls_text;
    }
    send("kill-job");
    if (c.in_stalls) {
      // The killed wrapper could not end its stalled call: the test does.
      pid_t stalled = atoi(read_file(marks).c_str());
      ASSERT_TRUE(wait_until([&] { return has(session_output(), "restarting the crashed job"); }));
      kill(stalled, SIGKILL);
    }
    int sim_status = finish_session(240);
    std::string out = session_output();
    EXPECT_EQ(sim_status, 0) << out << log();
    EXPECT_EQ(job_status(out), 0) << out;
    EXPECT_TRUE(has(out, "restarting the crashed job")) << out;
    EXPECT_TRUE(in_slot("talve_finish_called"));
    EXPECT_EQ(registered_vms(), "") << log();
    EXPECT_EQ(end_stand_in_vms(home_), 0) << log();
  }
}

TEST_F(EndToEnd, FatalSignalLeavesNoVmRunning) {
  job("<job_duration>600</job_duration>\n");
  guest("idle\n");
  start_session("");
  pid_t wrapper = job_pid();
  ASSERT_GT(wrapper, 0);
  ASSERT_TRUE(wait_until([&] { return has(log(), "Preference change detected"); }, 120)) << log();
  std::string vm_log = slot_file("VBox.log");
  pid_t vm = atoi(vm_log.c_str() + vm_log.find("Process ID: ") + 12);
  ASSERT_GT(vm, 0);
  kill(wrapper, SIGSEGV);
  ASSERT_NE(finish_session(120), -1);
  EXPECT_EQ(job_status(session_output()), 193) << session_output();
  EXPECT_TRUE(has(log(), "SIGSEGV: segmentation violation"));
  EXPECT_TRUE(wait_until(
      [&] {
        char state = process_state(vm);
        return state == 0 || state == 'Z';
      },
      30));
  EXPECT_EQ(end_stand_in_vms(home_), 0);
}

TEST_F(EndToEnd, SameNamedVmOfAnotherSlotIsLeftAlone) {
  job("<job_duration>20</job_duration>\n");
  guest("idle\n");
  std::string first_slot = slot_;
  std::string shared_home = home_;
  start_session("--result-name twin");
  ASSERT_TRUE(wait_until([&] { return has(log(), "Preference change detected"); }, 120)) << log();
  std::string vm_log = slot_file("VBox.log");
  pid_t vm = atoi(vm_log.c_str() + vm_log.find("Process ID: ") + 12);
  // A second slot, the same VirtualBox user home and the same result name.
  fresh_slot("second");
  home_ = shared_home;
  job("<job_duration>20</job_duration>\n");
  guest("idle\n");
  SIM_RESULT second = run("--result-name twin");
  EXPECT_EQ(job_status(second), 0) << second.output;
  EXPECT_EQ(slot_file("talve_temporary_exit"),
            "86400\nA VM of the same name belongs to another job.\n")
      << log();
  EXPECT_TRUE(has(log(), "belongs to another job and is left alone.")) << log();
  char state = process_state(vm);
  EXPECT_TRUE(state != 0 && state != 'Z') << "the first slot's VM still runs";
  slot_ = first_slot;
  EXPECT_EQ(finish_session(240), 0) << session_output();
  EXPECT_EQ(job_status(session_output()), 0);
}

}  // namespace

namespace {

// Kills (SIGKILL) of the wrapper at pseudo-random, seeded moments of a
// job's life, each followed by the restarts client-sim makes as a client
// would: every job finishes with 0 and leaves no VM running or registered.
// 50 kills in two halves of 25 (two tests, so each stays well within its
// time); QUARVEL_RANDOM_KILLS sets another count per half.
class EndToEndRandomKills : public EndToEnd {
 protected:
  void kill_and_restart(unsigned seed);
};

TEST_F(EndToEndRandomKills, FirstHalfFinishes) {
  kill_and_restart(20261222);
}

TEST_F(EndToEndRandomKills, SecondHalfFinishes) {
  kill_and_restart(7);
}

void EndToEndRandomKills::kill_and_restart(unsigned seed) {
  const char* wanted = getenv("QUARVEL_RANDOM_KILLS");
  int kills = wanted != nullptr && atoi(wanted) > 0 ? atoi(wanted) : 25;
  const int parallel = 8;
  struct JOB {
    std::string slot, home, output;
    double kill_at = 0;
    int sim_status = -1;
  };
  std::vector<JOB> jobs(static_cast<size_t>(kills));
  for (int i = 0; i < kills; ++i) {
    fresh_slot("kill_" + std::to_string(i));
    job("<job_duration>4</job_duration>\n");
    guest("idle\n");
    JOB& j = jobs[static_cast<size_t>(i)];
    j.slot = slot_;
    j.home = home_;
    seed = seed * 1103515245u + 12345u;
    // Over the whole life: start-up, 4 s of running, teardown, finish.
    j.kill_at = 0.2 + (seed >> 8) % 12500 / 1000.0;
  }
  std::atomic<int> next{0};
  auto worker = [&] {
    for (int i; (i = next++) < kills;) {
      JOB& j = jobs[static_cast<size_t>(i)];
      char at[32];
      snprintf(at, sizeof at, "%.3f", j.kill_at);
      std::string command = "cd " + j.slot + " && env VBOX_USER_HOME=" + j.home +
                            " PATH=" + STAND_IN_BIN + ":$PATH timeout 250 " + CLIENT_SIM +
                            " --slot " + j.slot + " --restart --restart-delay 1 --at " + at +
                            ":kill-job -- " + QUARVEL + " 2>&1";
      SHELL_RESULT ran = run_shell(command);
      j.output = ran.output;
      j.sim_status = ran.status;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < parallel; ++t) threads.emplace_back(worker);
  for (std::thread& thread : threads) thread.join();
  int finished = 0;
  for (const JOB& j : jobs) {
    SCOPED_TRACE("killed at " + std::to_string(j.kill_at) + " s in " + j.slot);
    bool ok = j.sim_status == 0 && job_status(j.output) == 0 &&
              path_exists((j.slot + "/talve_finish_called").c_str());
    finished += ok ? 1 : 0;
    EXPECT_TRUE(ok) << j.output << read_file(j.slot + "/stderr.txt");
    EXPECT_TRUE(has(j.output, "command kill-job")) << j.output;
    EXPECT_EQ(end_stand_in_vms(j.home), 0) << "a VM was still running";
  }
  printf("random kills: %d of %d jobs finished with status 0\n", finished, kills);
}

}  // namespace

namespace {

// A state query that never answers is ended at its deadline (two minutes,
// so this case takes that long); the job powers the VM off and leaves for
// a later retry, as after any hypervisor failure.
TEST_F(EndToEnd, CallEndedAtItsDeadlineLeavesForLater) {
  job("<job_duration>600</job_duration>\n");
  guest("idle\n");
  start_session("");
  ASSERT_TRUE(wait_until([&] { return has(log(), "Preference change detected"); }, 120)) << log();
  fault("showvminfo ; 1 ; stall");
  ASSERT_NE(finish_session(280), -1) << log();
  EXPECT_EQ(job_status(session_output()), 0) << session_output();
  EXPECT_EQ(slot_file("talve_temporary_exit"), "86400\nVM Hypervisor did not answer in time.\n")
      << log();
  EXPECT_TRUE(has(log(), "ERROR: VBoxManage did not finish within 120 seconds; ended after "))
      << log();
  EXPECT_TRUE(has(log(), "Successfully powered off VM.")) << log();
  EXPECT_TRUE(has(read_file(home_ + "/stalls.log"), " ended by SIGTERM\n"));
  EXPECT_EQ(end_stand_in_vms(home_), 0);
}

}  // namespace

namespace {

// Every ending inside the start window, from the start command until the
// VM is online, leaves no VM running and says only what is true: a quit,
// SIGTERM or a lost client powers the VM off and keeps it for the restart,
// an abort removes it, and a wrapper killed outright leaves it to the
// guard, which powers it off by its name even before its process is known.
struct START_POINT {
  const char* name;
  const char* sim_conf;     // the stand-in's settings
  const char* fault;        // set before the start, or ""
  const char* then_fault;   // set once startvm has started the VM, or ""
  bool after_pid_reported;  // the request comes once the VM's process is known
};

const START_POINT kStartPoints[] = {
    // startvm has started the VM and not answered yet.
    {"startvm_running", "", "startvm ; 1 ; late 60", "", false},
    // startvm answered; the VM's log does not name its process yet.
    {"pid_lookup", "process_id_seconds=60\n", "", "", false},
    // The VM's process is known; the state queries fail, so the VM is not
    // seen online and the wrapper keeps waiting.
    {"online_wait", "process_id_seconds=2\n", "", "showvminfo ; always ; code 0x80004005", true},
};

struct START_ENDING_CASE {
  START_POINT point;
  const char* ending;  // quit, sigterm, abort, die (client lost), kill (SIGKILL)
};

void PrintTo(const START_ENDING_CASE& c, std::ostream* out) {
  *out << c.point.name << " " << c.ending;
}

class StartWindowEnding : public EndToEndBase,
                          public ::testing::WithParamInterface<START_ENDING_CASE> {};

TEST_P(StartWindowEnding, LeavesNoVmRunningAndSaysWhatHappened) {
  const START_ENDING_CASE& c = GetParam();
  const std::string ending = c.ending;
  job("<job_duration>600</job_duration>\n");
  guest("idle\n");
  sim_conf(c.point.sim_conf);
  fault(c.point.fault);
  start_session("--client-pid helper");
  pid_t wrapper = job_pid();
  ASSERT_GT(wrapper, 0) << session_output();
  // The VM runs: the stand-in started its process.
  ASSERT_TRUE(
      wait_until([&] { return has(calls(), " startvm ") && live_vm_processes() == 1; }, 120))
      << log();
  if (*c.point.then_fault != '\0') fault(c.point.then_fault);
  if (c.point.after_pid_reported) {
    ASSERT_TRUE(wait_until([&] { return has(log(), "Reporting VM Process ID to TALVE."); }, 60));
    size_t seen = calls().size();
    ASSERT_TRUE(wait_until([&] { return has(calls().substr(seen), " showvminfo "); }, 60));
  }
  ASSERT_FALSE(has(log(), "Preference change detected")) << "the start window is over\n" << log();
  if (ending == "sigterm") {
    kill(wrapper, SIGTERM);
  } else if (ending == "kill") {
    send("kill-job");
  } else {
    send(c.ending);
  }
  double asked = monotonic_seconds();
  ASSERT_NE(finish_session(240), -1) << session_output() << log();
  // Within a few seconds, the client's loss within its detection's ten
  // (the VM's pid lookup alone would take 46).
  EXPECT_LT(monotonic_seconds() - asked, 40) << log();
  fault("");  // the stand-in answers the checks below
  std::string out = session_output();
  std::string text = log();
  if (ending == "kill") {
    // The killed wrapper could not end its late startvm: the test does.
    std::string calls_text = calls();
    size_t at = calls_text.find(" startvm ");
    pid_t call = atoi(calls_text.c_str() + calls_text.rfind(' ', at - 1) + 1);
    if (call > 0 && has(read_file("/proc/" + std::to_string(call) + "/cmdline"), "VBoxManage")) {
      kill(call, SIGKILL);
    }
    // The guard powers the VM off, then ends.
    EXPECT_TRUE(wait_until([&] { return vm_guards_under(dir_.path()).empty(); }, 120));
    text = log();  // with the guard's own lines, written after the wrapper's end
    EXPECT_TRUE(has(text, "its guard powers it off.\n")) << text;
    EXPECT_TRUE(has(text, "NOTE: The guard powered the VM off; it stays for the job's restart.\n"))
        << text;
    EXPECT_EQ(stand_in_vm_state(), "poweroff") << text;
  } else if (ending == "abort") {
    EXPECT_EQ(job_status(out), 194) << out << text;
    EXPECT_FALSE(in_slot("talve_temporary_exit"));
    EXPECT_EQ(stand_in_vm_state(), "unregistered") << text;
    EXPECT_TRUE(has(text,
                    "Job ended with status 194: the client aborted the job; the VM and its "
                    "disk image were removed."))
        << text;
    EXPECT_FALSE(in_slot("vm_image.vdi"));
  } else {
    EXPECT_EQ(job_status(out), 0) << out << text;
    EXPECT_EQ(slot_file("talve_temporary_exit"), "86400\n") << text;
    EXPECT_EQ(stand_in_vm_state(), "poweroff") << text;
    EXPECT_TRUE(has(text, "Successfully powered off VM.\n")) << text;
    EXPECT_TRUE(has(text, ending == "die" ? "NOTE: The client is gone: powering the VM off"
                                          : "NOTE: The client asked the job to quit: powering "
                                            "the VM off"))
        << text;
  }
  EXPECT_FALSE(has(text, "VM did not power off when requested.")) << text;
  EXPECT_FALSE(has(text, "is still running as the wrapper ends")) << text;
  EXPECT_EQ(live_vm_processes(), 0) << "a VM process outlived the job\n" << text;
  EXPECT_EQ(end_stand_in_vms(home_), 0) << text;
}

std::vector<START_ENDING_CASE> start_ending_cases() {
  std::vector<START_ENDING_CASE> cases;
  for (const START_POINT& point : kStartPoints) {
    for (const char* ending : {"quit", "sigterm", "abort", "die", "kill"}) {
      // Once its process is known the VM is the guard's as it always was.
      if (point.after_pid_reported && std::string(ending) == "kill") continue;
      cases.push_back({point, ending});
    }
  }
  return cases;
}

std::string start_ending_name(const ::testing::TestParamInfo<START_ENDING_CASE>& param_info) {
  return std::string(param_info.param.point.name) + "_" + param_info.param.ending;
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, StartWindowEnding, ::testing::ValuesIn(start_ending_cases()),
                         start_ending_name);

}  // namespace

namespace {

// An abort whose teardown VirtualBox refuses says that the VM is left, and
// what was tried, never that it was removed; the VM runs no more.
TEST_F(EndToEnd, AbortWhoseTeardownFailsSaysTheVmIsLeft) {
  job("<job_duration>600</job_duration>\n");
  guest("idle\n");
  start_session("");
  ASSERT_TRUE(wait_until([&] { return has(log(), "Preference change detected"); }, 120)) << log();
  fault("unregistervm ; always ; code 0x80004005");
  send("abort");
  ASSERT_NE(finish_session(240), -1) << log();
  fault("");
  std::string text = log();
  EXPECT_EQ(job_status(session_output()), 194) << session_output();
  EXPECT_FALSE(has(text, "were removed")) << text;
  EXPECT_TRUE(has(text,
                  "Job ended with status 194: the client aborted the job; the VM could not "
                  "be removed and is left in VirtualBox (a power-off, then its removal were "
                  "tried: "))
      << text;
  EXPECT_NE(registered_vms(), "");
  EXPECT_EQ(stand_in_vm_state(), "poweroff");
  EXPECT_EQ(live_vm_processes(), 0);
}

}  // namespace

namespace {

// Tells a guard, if it still runs, that its wrapper ended in order, and
// closes the socket.
void send_orderly_end(int fd) {
  send(fd, "E", 1, MSG_NOSIGNAL);
  close(fd);
}

// A guard of an earlier run that does not end: the start waits for it, and
// a quit meanwhile is carried out at once, not after the two minutes.
TEST_F(EndToEnd, QuitWhileWaitingForAnEarlierGuardIsCarriedOutAtOnce) {
  job("<job_duration>600</job_duration>\n");
  guest("idle\n");
  // Its VM: a process of the test's that runs on.
  pid_t vm = fork();
  if (vm == 0) {
    for (;;) pause();
  }
  KILL_ON_EXIT reap_vm(vm);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  std::string vm_pid = std::to_string(vm);
  pid_t guard = fork();
  if (guard == 0) {
    if (dup2(fds[1], 3) != 3) _exit(127);
    execl(QUARVEL, "quarvel", "--quarvel-vm-guard", slot_.c_str(), "talve_earlier", vm_pid.c_str(),
          "VirtualBox", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  KILL_ON_EXIT reap(guard);
  start_session("");
  ASSERT_TRUE(wait_until([&] { return has(log(), "NOTE: The guard of an earlier run (PID "); }))
      << log();
  double asked = monotonic_seconds();
  send("quit");
  ASSERT_NE(finish_session(240), -1) << log();
  EXPECT_LT(monotonic_seconds() - asked, 30) << log();
  EXPECT_EQ(job_status(session_output()), 0) << session_output();
  EXPECT_EQ(slot_file("talve_temporary_exit"), "86400\n");
  EXPECT_TRUE(has(log(), "leaving before the VM was started")) << log();
  EXPECT_FALSE(has(log(), "did not end in time")) << log();
  EXPECT_EQ(registered_vms(), "");
  send_orderly_end(fds[0]);
}

}  // namespace
