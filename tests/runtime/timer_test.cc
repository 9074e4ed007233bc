// The timer thread's handling of the client's messages, client loss, status
// reports, display addresses and trickle notices, stepped tick by tick.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "runtime/status_wake.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using TimerTest = RuntimeTest;

// A message sent on a channel has no effect until the timer thread reads it, so each send is
// followed by one tick before the flag is checked.
TEST_F(TimerTest, SuspendAndResumeRaiseAndClearTheFlag) {
  write_init_data();
  start(wrapper_options());
  RUNTIME_STATUS& status = runtime_status();
  ticks(5);
  channel_send(client_->control_in, "<suspend/>");
  ticks(1);
  EXPECT_EQ(status.suspended, 1);
  int running = runtime_state().running_ticks;
  ticks(10);
  EXPECT_EQ(runtime_state().running_ticks, running);  // elapsed time stands still
  channel_send(client_->control_in, "<resume/>");
  ticks(1);
  EXPECT_EQ(status.suspended, 0);
  ticks(1);
  EXPECT_GT(runtime_state().running_ticks, running);
  // Both requests arrive in one message and are handled in one pass; the job must not be left
  // suspended.
  channel_send(client_->control_in, "<suspend/><resume/>");
  ticks(1);
  EXPECT_EQ(status.suspended, 0);
}

// A change of a request the job loop acts on at once ends its sleep; the
// same value again, or other messages, do not.
TEST_F(TimerTest, ChangedRequestsWakeTheJobsSleep) {
  write_init_data();
  start(wrapper_options());
  // The cases share one runtime and depend on their order: each message is judged against the
  // state the earlier ones left. The second suspend changes nothing and so does not wake, while
  // the first plain heartbeat wakes because the missing element clears the network suspension.
  struct CASE {
    SHM_CHANNEL CLIENT_SHM::*channel;
    const char* message;
    bool wakes;
  } const cases[] = {
      {&CLIENT_SHM::control_in, "<suspend/>", true},
      {&CLIENT_SHM::control_in, "<suspend/>", false},
      {&CLIENT_SHM::control_in, "<resume/>", true},
      {&CLIENT_SHM::control_in, "<reread_app_info/>", false},
      {&CLIENT_SHM::heartbeat_in, "<heartbeat/><suspend_network/>", true},
      {&CLIENT_SHM::heartbeat_in, "<heartbeat/><suspend_network/>", false},
      {&CLIENT_SHM::heartbeat_in, "<heartbeat/>", true},
      {&CLIENT_SHM::heartbeat_in, "<heartbeat/>", false},
      {&CLIENT_SHM::control_in, "<quit/>", true},
      {&CLIENT_SHM::control_in, "<abort/>", true},
  };
  ticks(1);
  // Shows that no wake is pending before the first case, so the wakes counted below come from the
  // messages.
  EXPECT_FALSE(wait_for_status_change(0));
  for (const CASE& c : cases) {
    channel_send(client_->*c.channel, c.message);
    ticks(1);
    EXPECT_EQ(wait_for_status_change(0), c.wakes) << c.message;
  }
  // The last heartbeat was read on tick 9 and the cases end on tick 11. Another 310 ticks reach
  // tick 321, which is 31.2 s after that heartbeat and past the 30 s limit.
  ticks(310);  // no heartbeat for 30 s: client loss
  ASSERT_EQ(runtime_status().client_lost, 1);
  EXPECT_TRUE(wait_for_status_change(0));
}

TEST_F(TimerTest, ControlFlagsWithoutActingDirectly) {
  write_init_data();
  start(wrapper_options());
  RUNTIME_STATUS& status = runtime_status();
  channel_send(client_->control_in, "<reread_app_info/><network_available/>");
  ticks(1);
  EXPECT_EQ(status.reread_app_info, 1);
  EXPECT_EQ(network_poll(), 0);
  channel_send(client_->control_in, "<quit/>");
  ticks(1);
  EXPECT_EQ(status.quit_requested, 1);
  channel_send(client_->control_in, "<abort/>");
  ticks(1);
  EXPECT_EQ(status.abort_requested, 1);
  // With these options the runtime only raises flags; ending the process is left to the job, even
  // after both a quit and an abort.
  EXPECT_FALSE(runtime_state().exit_requested);
}

// With act_directly set, the timer thread ends the process itself: a quit gives exit code 0, an
// abort 194. Each case starts the runtime in its own death test child, so the parent never runs
// one and can go on to the next case.
TEST_F(TimerTest, QuitAndAbortEndTheProcessWhenActingDirectly) {
  write_init_data();
  struct {
    const char* message;
    int status;
  } const cases[] = {{"<quit/>", 0}, {"<abort/>", 194}};
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          RUNTIME_OPTIONS options = wrapper_options();
          options.act_directly = 1;
          start(options);
          channel_send(client_->control_in, c.message);
          for (;;) {
            // Steps the clock without waiting for passes to finish, since the pass that reads the
            // message ends the process. The loop has no exit, so the status seen by the parent can
            // only come from the runtime.
            clock_->advance(0.1);
            usleep(1000);
          }
        },
        ::testing::ExitedWithCode(c.status), "")
        << c.message;
    EXPECT_FALSE(path_exists("talve_lockfile"));  // released on the way out
  }
}

// The host ending the job (SIGTERM, SIGINT, SIGHUP) is the client's quit:
// the process survives the signal, the next tick raises the request and
// wakes the job; a job the runtime acts for ends with 0.
TEST_F(TimerTest, EndingSignalsAreAQuit) {
  write_init_data();
  start(wrapper_options());
  RUNTIME_STATUS& status = runtime_status();
  // SIGTERM comes a second time at the end to show that the handler is still in place after
  // earlier signals.
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGTERM}) {
    // The flag and any pending wake are cleared first, so each round sees only what its own signal
    // causes.
    status.quit_requested = 0;
    wait_for_status_change(0);
    ASSERT_EQ(raise(signal_number), 0);
    ticks(1);
    EXPECT_EQ(status.quit_requested, 1) << signal_number;
    EXPECT_TRUE(wait_for_status_change(0)) << signal_number;
    EXPECT_NE(stderr_text().find(std::string(quit_signal_name(signal_number)) +
                                 " received: quitting, as when the client asks the job to quit\n"),
              std::string::npos)
        << stderr_text();
  }
  EXPECT_FALSE(runtime_state().exit_requested);
}

// The signal takes the same way out as a quit message: the process exits with code 0 and is not
// killed by SIGTERM, which ExitedWithCode would reject.
TEST_F(TimerTest, EndingSignalEndsAJobTheRuntimeActsFor) {
  write_init_data();
  EXPECT_EXIT(
      {
        RUNTIME_OPTIONS options = wrapper_options();
        options.act_directly = 1;
        start(options);
        raise(SIGTERM);
        for (;;) {
          clock_->advance(0.1);
          usleep(1000);
        }
      },
      ::testing::ExitedWithCode(0), "");
}

// A true checkpoint_due() opens a critical section, so a quit arriving now is only flagged.
// checkpoint_done() closes the section and then ends the process with 0, although act_directly is
// not set. The codes 50, 51 and 52 tell which step went wrong: no checkpoint due, quit not
// flagged, or checkpoint_done() returning.
TEST_F(TimerTest, QuitDuringACheckpointEndsItWithZero) {
  write_init_data("<checkpoint_period>1</checkpoint_period>\n");
  EXPECT_EXIT(
      {
        start(wrapper_options());
        ticks(20);
        if (!checkpoint_due()) _exit(50);
        channel_send(client_->control_in, "<quit/>");
        ticks(1);
        if (!runtime_status().quit_requested) _exit(51);
        checkpoint_done();
        _exit(52);
      },
      ::testing::ExitedWithCode(0), "");
}

// The deferring calls close the critical section like the ordinary ones, but return 1 for a
// pending quit or abort where checkpoint_done() would end the process. The caller then has to act
// on the request itself.
TEST_F(TimerTest, DeferringCheckpointDoneLeavesAQuitOrAbortToTheJob) {
  write_init_data("<checkpoint_period>1</checkpoint_period>\n");
  start(wrapper_options());
  RUNTIME_STATE& state = runtime_state();
  RUNTIME_STATUS& status = runtime_status();
  ticks(20);
  ASSERT_TRUE(checkpoint_due());
  EXPECT_EQ(checkpoint_done_deferring_exit(), 0);  // nothing pending: an ordinary done
  EXPECT_EQ(state.critical_depth, 0);
  // Finishing a checkpoint restarts the countdown from the period, here 1 s.
  EXPECT_EQ(state.seconds_to_checkpoint, 1);
  const char* requests[] = {"<quit/>", "<abort/>"};
  for (const char* request : requests) {
    // Twenty ticks are 2 s, enough for the 1 s countdown to run out again.
    ticks(20);
    ASSERT_TRUE(checkpoint_due()) << request;
    channel_send(client_->control_in, request);
    ticks(1);
    EXPECT_EQ(checkpoint_done_deferring_exit(), 1) << request;  // still here: not ended
    EXPECT_EQ(state.critical_depth, 0) << request;
    EXPECT_FALSE(state.checkpoint_ready) << request;
    // The request is still pending after the checkpoint, so an ordinary critical section reports
    // it too.
    enter_critical();
    EXPECT_EQ(leave_critical_deferring_exit(), 1) << request;
    EXPECT_EQ(state.critical_depth, 0) << request;
    // The runtime does not withdraw a request once it is raised. Without this reset the abort
    // round would start with the quit still pending and prove nothing about the abort.
    status.quit_requested = 0;
    status.abort_requested = 0;
  }
}

TEST_F(TimerTest, MissingHeartbeatIsClientLossAfterThirtySeconds) {
  write_init_data();
  start(wrapper_options());
  RUNTIME_STATUS& status = runtime_status();
  // The heartbeat is sent after tick 100 and read on tick 101, which gives the deadline 101 + 300
  // = 401. The next 300 ticks stop at tick 400, one short of it; had the heartbeat been ignored,
  // the limit counted from the start would have passed long before.
  ticks(100);
  channel_send(client_->heartbeat_in, "<heartbeat/>");
  ticks(300);  // deadline moved to tick 401
  EXPECT_EQ(status.client_lost, 0);
  ticks(10);
  EXPECT_EQ(status.client_lost, 1);
  std::string log = stderr_text();
  EXPECT_NE(log.find(" No heartbeat from client for 30 sec - exiting\n"), std::string::npos);
  EXPECT_NE(log.find(" timer handler: client dead, exiting\n"), std::string::npos);
}

TEST_F(TimerTest, EndedClientProcessIsFoundWithinTenSeconds) {
  pid_t client = fork();
  if (client == 0) _exit(0);
  // The child has to be reaped: until then it remains as a zombie, and its process id still
  // exists.
  waitpid(client, nullptr, 0);
  write_init_data("<client_pid>" + std::to_string(client) + "</client_pid>\n");
  start(wrapper_options());
  // The client's process is looked for once in 100 ticks, so 99 ticks find nothing and the next
  // one does.
  ticks(99);
  EXPECT_EQ(runtime_status().client_lost, 0);
  ticks(1);
  EXPECT_EQ(runtime_status().client_lost, 1);
  EXPECT_NE(stderr_text().find(" TALVE client no longer exists - exiting\n"), std::string::npos);
}

// The test's own process id stands for a client that is alive. After 600 ticks, twice the 30 s
// limit, the job still runs: with a known process id, silence alone is not client loss.
TEST_F(TimerTest, LivingClientProcessIsNotLostWithoutHeartbeats) {
  write_init_data("<client_pid>" + std::to_string(getpid()) + "</client_pid>\n");
  start(wrapper_options());
  ticks(600);
  EXPECT_EQ(runtime_status().client_lost, 0);
}

TEST_F(TimerTest, HeartbeatCarriesWorkingSetsAndNetworkSuspension) {
  write_init_data();
  start(wrapper_options());
  RUNTIME_STATUS& status = runtime_status();
  channel_send(client_->heartbeat_in,
               "<heartbeat/><wss>1.5e9</wss><max_wss>2e9</max_wss><suspend_network/>");
  ticks(1);
  EXPECT_EQ(status.wss, 1.5e9);
  EXPECT_EQ(status.max_wss, 2e9);
  EXPECT_EQ(status.suspend_network, 1);
  // 1e999 overflows a double and nan is not a number to compare with, so neither may replace the
  // stored working set.
  channel_send(client_->heartbeat_in, "<heartbeat/><wss>1e999</wss><wss>nan</wss>");
  ticks(1);
  EXPECT_EQ(status.wss, 1.5e9);          // out of range: the old value stays
  EXPECT_EQ(status.suspend_network, 0);  // no element clears it
  // The element is read even without a heartbeat beside it, and any value other than zero is
  // expected to be stored as 1; 2 is the example here.
  channel_send(client_->heartbeat_in, "<suspend_network>2</suspend_network>");
  ticks(1);
  EXPECT_EQ(status.suspend_network, 1);
}

TEST_F(TimerTest, StatusMessagesMapTheFraction) {
  write_init_data(
      "<fraction_done_start>0.5</fraction_done_start>\n<fraction_done_end>1.0</fraction_done_end>\n"
      "<wu_cpu_time>10</wu_cpu_time>\n");
  RUNTIME_OPTIONS options = wrapper_options();
  options.report_status = 1;
  start(options);
  ticks(10);
  std::string first = take(client_->status_out);
  EXPECT_EQ(first.find("<fraction_done>"), std::string::npos) << first;  // -1: not reported yet
  EXPECT_EQ(first.find("<current_cpu_time>"), 0u) << first;
  set_fraction_done(0.5);
  request_network();
  set_network_bytes(100, 0);
  ticks(10);
  std::string second = take(client_->status_out);
  EXPECT_NE(
      second.find("<want_network>1</want_network>\n<fraction_done>7.500000e-01</fraction_done>\n"
                  "<bytes_sent>100.000000</bytes_sent>\n"),
      std::string::npos)
      << second;
  // A byte count of zero is left out of the message.
  EXPECT_EQ(second.find("bytes_received"), std::string::npos);
}

TEST_F(TimerTest, ReportProgressSendsItsValuesAndFindsAFullSlot) {
  write_init_data();
  start(wrapper_options());
  EXPECT_EQ(report_progress_full(12.5, 10, 0.25, 777, 0, 9), 0);
  // The first report has not been taken, so the channel is full and the call returns -103. The
  // text read next is still the first report, unchanged by the failed one.
  EXPECT_EQ(report_progress(1, 1, 0.5), -103);
  EXPECT_EQ(take(client_->status_out),
            "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
            "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
            "<fraction_done>2.500000e-01</fraction_done>\n<other_pid>777</other_pid>\n"
            "<bytes_received>9.000000</bytes_received>\n");
}

TEST_F(TimerTest, DisplayAddressesGoOutOnePerSecondUrlFirst) {
  write_init_data();
  start(wrapper_options());
  // Set before the URL but sent after it: the order of sending is fixed and does not follow the
  // order of the calls. Of the two URLs only the later one goes out.
  set_remote_desktop_addr("localhost:5900");
  set_web_graphics_url("http://old");
  set_web_graphics_url("http://localhost:8080");
  ticks(10);
  EXPECT_EQ(take(client_->graphics_out),
            "<web_graphics_url>http://localhost:8080</web_graphics_url>");
  ticks(10);
  EXPECT_EQ(take(client_->graphics_out),
            "<remote_desktop_addr>localhost:5900</remote_desktop_addr>");
  // Each address is sent once; with nothing new set, the channel stays empty.
  ticks(10);
  EXPECT_EQ(take(client_->graphics_out), "");
}

TEST_F(TimerTest, TrickleUpAllowedLaterIsSentAndAnnounced) {
  write_init_data();
  start(wrapper_options());
  // Without permission the call returns -191 and writes no file, so nothing is left behind that a
  // later permission could announce.
  EXPECT_EQ(send_trickle_up("result", "<a>1</a>"), -191);
  EXPECT_FALSE(path_exists("trickle_up.xml"));
  allow_trickle_up();
  EXPECT_FALSE(trickle_up_in_flight());
  EXPECT_EQ(send_trickle_up("result", "<a>1</a>"), 0);
  EXPECT_TRUE(trickle_up_in_flight());  // notice not yet sent
  ticks(10);
  EXPECT_FALSE(runtime_state().trickle_up_pending);
  EXPECT_TRUE(trickle_up_in_flight());  // notice sent, not yet read
  EXPECT_EQ(take(client_->trickle_up_out), "<have_new_trickle_up/>\n");
  // A trickle stays in flight from the successful send until the client takes the notice out of
  // the channel.
  EXPECT_FALSE(trickle_up_in_flight());
}

TEST_F(TimerTest, TrickleThatCannotBeWrittenIsNeitherKeptHalfNorAnnounced) {
  write_init_data();
  RUNTIME_OPTIONS options = wrapper_options();
  options.allow_trickle_up = 1;
  start(options);
  mkdir("trickle_up.xml", 0700);  // cannot be replaced
  // A file inside makes the directory non-empty, so neither a rename over it nor a plain rmdir can
  // clear the way.
  write_file("trickle_up.xml/keep", "x");
  EXPECT_EQ(send_trickle_up("cpu_time", "<a>1</a>"), -103);
  EXPECT_FALSE(path_exists("trickle_up.xml.tmp"));
  EXPECT_FALSE(trickle_up_in_flight());
  ticks(10);
  EXPECT_EQ(take(client_->trickle_up_out), "");
}

TEST_F(TimerTest, TrickleNoticeWaitsForAFreeSlot) {
  write_init_data();
  RUNTIME_OPTIONS options = wrapper_options();
  options.allow_trickle_up = 1;
  start(options);
  EXPECT_EQ(send_trickle_up("cpu_time", "<a>1</a>"), 0);
  EXPECT_EQ(send_trickle_up("cpu_time", "<a>2</a>"), 0);
  // There is one trickle file, and the second message replaces the first if the client has not
  // collected it.
  EXPECT_EQ(read_file("trickle_up.xml"), "<variety>cpu_time</variety>\n<a>2</a>");
  // Fills the channel, so the notice cannot be sent and has to stay pending.
  channel_send(client_->trickle_up_out, "unread");
  ticks(10);
  EXPECT_TRUE(runtime_state().trickle_up_pending);
  EXPECT_EQ(take(client_->trickle_up_out), "unread");
  EXPECT_EQ(request_upload("result.dat"), 0);
  EXPECT_TRUE(path_exists("talve_ufr_result.dat"));
  // The waiting trickle notice and the new upload notice now go out together in one message.
  ticks(10);
  EXPECT_EQ(take(client_->trickle_up_out), "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
  ticks(10);
  EXPECT_EQ(take(client_->trickle_up_out), "");
}

// Upload results are files named after the upload, read when the client announces them. A file
// without a status element and an upload never reported both give -161, while a status that is not
// a number reads as 0.
TEST_F(TimerTest, UploadStatusesAndTrickleDown) {
  write_init_data();
  RUNTIME_OPTIONS options = wrapper_options();
  options.allow_trickle_down = 1;
  start(options);
  write_file("talve_ufs_good", "<status>0</status>\n");
  write_file("talve_ufs_failed", "<status>-161</status>\n");
  write_file("talve_ufs_letters", "<status>abc</status>\n");
  write_file("talve_ufs_bare", "no status here\n");
  write_file("trickle_down_1", "<msg/>");
  channel_send(client_->trickle_down_in, "<have_trickle_down/>\n<upload_file_status/>\n");
  ticks(1);
  EXPECT_EQ(upload_status("good"), 0);
  EXPECT_EQ(upload_status("failed"), -161);
  EXPECT_EQ(upload_status("letters"), 0);
  EXPECT_EQ(upload_status("bare"), -161);
  EXPECT_EQ(upload_status("never"), -161);
  EXPECT_NE(stderr_text().find(" handle_upload_file_status: can't parse talve_ufs_bare\n"),
            std::string::npos);
  // Eight bytes hold seven characters and the terminator, so "trickle_down_1" is cut to "trickle".
  char name[8];
  ASSERT_TRUE(receive_trickle_down(name, sizeof name));
  EXPECT_STREQ(name, "trickle");  // cut, and always terminated
  unlink("trickle_down_1");
  // Once no trickle_down file is found, the pending flag is cleared as well.
  EXPECT_FALSE(receive_trickle_down(name, sizeof name));
  EXPECT_FALSE(runtime_state().trickle_down_pending);
}

TEST_F(TimerTest, CheckpointCountdownFollowsThePeriod) {
  write_init_data("<checkpoint_period>3.9</checkpoint_period>\n");
  start(wrapper_options());
  // The period is cut to whole seconds, so 3.9 gives 3: not due after 20 ticks (2 s), due after
  // 30.
  EXPECT_EQ(effective_checkpoint_period(), 3);
  ticks(20);
  EXPECT_FALSE(checkpoint_due());
  ticks(10);
  EXPECT_TRUE(checkpoint_due());
  // A true checkpoint_due() enters a critical section, so each one has to be matched by a
  // checkpoint_done().
  EXPECT_EQ(runtime_state().critical_depth, 1);
  EXPECT_EQ(checkpoint_done(), 0);
  EXPECT_EQ(runtime_state().critical_depth, 0);
  EXPECT_FALSE(checkpoint_due());
  // The job's minimum wins over the client's shorter period, and the running countdown is set to
  // the new value at once.
  set_min_checkpoint_period(100);
  EXPECT_EQ(effective_checkpoint_period(), 100);
  EXPECT_EQ(runtime_state().seconds_to_checkpoint, 100);
}

TEST_F(TimerTest, ElapsedTimeCountsTicks) {
  write_init_data();
  start(wrapper_options());
  ticks(25);
  // Each tick adds 0.1 s, so 25 ticks make 2.5 s.
  EXPECT_DOUBLE_EQ(elapsed_time(), 2.5);
}

}  // namespace
