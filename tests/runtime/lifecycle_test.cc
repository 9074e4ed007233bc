// Start-up and the ways a job ends: standalone mode, the slot lock,
// finishing, temporary exits, fatal signals and diagnostics.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "lib/diagnostics.h"
#include "lib/lock_file.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using Lifecycle = RuntimeTest;

TEST_F(Lifecycle, WithoutInitDataTheJobRunsStandalone) {
  start(wrapper_options());
  EXPECT_TRUE(is_standalone());
  EXPECT_EQ(runtime_state().options.watch_client, 0);
  EXPECT_EQ(effective_checkpoint_period(), 300);
  // Reporting succeeds with nobody to receive it; the check below finds that nothing reached the
  // client's status channel.
  EXPECT_EQ(report_progress(1, 1, 0.5), 0);
  ticks(400);
  EXPECT_EQ(runtime_status().client_lost, 0);  // no client is watched
  char status[1024];
  EXPECT_FALSE(channel_receive(client_->status_out, status));
  EXPECT_NE(stderr_text().find(" Can't open init data file - running in standalone mode\n"),
            std::string::npos);
}

TEST_F(Lifecycle, UnparsableInitDataMeansStandalone) {
  // The file can be opened but breaks off before its end tag. The log then holds the parser's
  // message as well as the runtime's, and the latter differs from the one for a file that can't be
  // opened.
  write_file("init_data.xml", "<app_init_data><slot>1</slot>");
  start(wrapper_options());
  EXPECT_TRUE(is_standalone());
  EXPECT_NE(stderr_text().find("parse_init_data_file: no end tag\n"), std::string::npos);
  EXPECT_NE(stderr_text().find(" Can't parse init data file - running in standalone mode\n"),
            std::string::npos);
}

TEST_F(Lifecycle, MappedFileShorterThanTheSegmentIsRefused) {
  // The file has to shrink before start, which compares its size with the 8192 bytes needed.
  // Mapping the full length would succeed, but touching a page past the end of the file raises
  // SIGBUS.
  truncate("talve_mmap_file", 4096);
  write_init_data();
  start(wrapper_options());
  EXPECT_TRUE(is_standalone());
  EXPECT_EQ(client_shm(), nullptr);
  EXPECT_NE(stderr_text().find(" The client's talve_mmap_file holds 4096 bytes, fewer than the "
                               "8192 its channels need.\n"),
            std::string::npos);
  EXPECT_NE(stderr_text().find(" Can't set up shared mem: -1. Will run in standalone mode.\n"),
            std::string::npos);
}

TEST_F(Lifecycle, SystemVSegmentShorterThanTheChannelsIsRefused) {
  // The low 24 bits come from the process id, so test processes running side by side use different
  // keys: process 4242 gets 0x54001092. The attach test below has another prefix, which keeps the
  // two tests apart.
  key_t key = static_cast<key_t>(0x54000000 | (getpid() & 0xffffff));
  void* address = nullptr;
  ASSERT_EQ(shm_create_segment(key, 4096, 0, &address), 0);
  write_file("init_data.xml",
             "<app_init_data>\n<shm_key>" + std::to_string(key) + "</shm_key>\n</app_init_data>\n");
  start(wrapper_options());
  EXPECT_TRUE(is_standalone());
  EXPECT_EQ(client_shm(), nullptr);
  EXPECT_NE(stderr_text().find(" The client's shared memory segment holds 4096 bytes, fewer than "
                               "the 8192 its channels need.\n"),
            std::string::npos)
      << stderr_text();
  EXPECT_NE(stderr_text().find(" Can't set up shared mem: -1. Will run in standalone mode.\n"),
            std::string::npos);
  // A System V segment outlives its process until it is removed, and detaching alone does not
  // remove it. The checks above are EXPECT, so a failed one still lets the test get here.
  shm_detach_segment(address);
  EXPECT_EQ(shm_remove_segment(key), 0);
}

TEST_F(Lifecycle, MissingSegmentKeyMeansStandalone) {
  write_file("init_data.xml", "<app_init_data>\n<shm_key>1234567</shm_key>\n</app_init_data>\n");
  start(wrapper_options());
  EXPECT_TRUE(is_standalone());
  // Nothing here creates a segment for that key, so the lookup fails. The comparison stops after
  // the prefix and does not depend on the error text that follows.
  EXPECT_NE(stderr_text().find("shmget in attach_shmem: "), std::string::npos);
}

TEST_F(Lifecycle, SystemVSegmentIsAttachedByKey) {
  key_t key = static_cast<key_t>(0x51000000 | (getpid() & 0xffffff));
  void* address = nullptr;
  ASSERT_EQ(shm_create_segment(key, sizeof(CLIENT_SHM), 0, &address), 0);
  CLIENT_SHM* segment = static_cast<CLIENT_SHM*>(address);
  // The channels are reset before start, so the runtime attaches to empty ones.
  client_shm_reset(*segment);
  write_file("init_data.xml",
             "<app_init_data>\n<shm_key>" + std::to_string(key) + "</shm_key>\n</app_init_data>\n");
  start(wrapper_options());
  EXPECT_FALSE(is_standalone());
  EXPECT_EQ(report_progress(1, 1, 0.5), 0);
  char text[1024];
  // Received through the test's own mapping, not the fixture's client, which shows that the
  // runtime attached to this very segment.
  EXPECT_TRUE(channel_receive(segment->status_out, text));
  shm_detach_segment(address);
  EXPECT_EQ(shm_remove_segment(key), 0);
}

TEST_F(Lifecycle, SlotLockIsTakenAndOnlyWithOwnsSlot) {
  write_init_data();
  start(wrapper_options());
  EXPECT_TRUE(runtime_state().slot_lock.locked);
  EXPECT_TRUE(path_exists("talve_lockfile"));
}

TEST_F(Lifecycle, NoLockWithoutOwningTheSlot) {
  write_init_data();
  RUNTIME_OPTIONS options = wrapper_options();
  options.owns_slot = 0;
  start(options);
  EXPECT_FALSE(runtime_state().slot_lock.locked);
  EXPECT_FALSE(path_exists("talve_lockfile"));
}

TEST_F(Lifecycle, LockHeldElsewhereEndsInATemporaryExit) {
  write_init_data();
  pid_t holder = hold_lock_in_child("talve_lockfile");
  // The pid must be positive before it is used for a signal: kill with 0 reaches the whole process
  // group, and with -1 every process the caller may signal.
  ASSERT_GT(holder, 0);
  KILL_ON_EXIT guard(holder);
  // The statement runs in a child process, whose files and log remain for the checks below. Init
  // is expected to end the process itself; should it return, the status 50 fails the test.
  EXPECT_EXIT(
      {
        FAKE_CLOCK clock;  // the 35-second wait passes at once
        talve_runtime_init(wrapper_options());
        _exit(50);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file("talve_temporary_exit"), "600\nWaiting to acquire lock\n");
  std::string log = stderr_text();
  EXPECT_NE(log.find(" Can't acquire lockfile (-154) - waiting 35s\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" Can't acquire lockfile (-154) - exiting\n"), std::string::npos) << log;
}

// Frees the lock on the first long sleep, as a holder that goes away.
class RELEASING_CLOCK final : public CLOCK {
 public:
  // set_clock hands back the clock it replaces and the destructor puts that one back, so the
  // object's scope is the span in which time is faked.
  explicit RELEASING_CLOCK(pid_t holder) : holder_(holder), previous_(set_clock(this)) {}
  ~RELEASING_CLOCK() override { set_clock(previous_); }
  double now() override { return time_; }
  void pause(long seconds, long microseconds) override {
    // Shorter pauses just advance the time. waitpid makes sure the holder is gone, and its lock
    // with it, before the pause returns and the lock is tried again. Clearing holder_ keeps a
    // later long pause from signalling a pid that may have been reused.
    if (seconds >= 35 && holder_ > 0) {
      kill(holder_, SIGKILL);
      waitpid(holder_, nullptr, 0);
      holder_ = 0;
    }
    // The extra microsecond makes even a zero pause move the time on, so a loop that polls until a
    // deadline ends. From 1000, a 35-second pause leads to 1035.000001.
    time_ += static_cast<double>(seconds) + static_cast<double>(microseconds) / 1e6 + 1e-6;
  }

 private:
  pid_t holder_;
  CLOCK* previous_;
  double time_ = 1000;
};

TEST_F(Lifecycle, LockFreedDuringTheWaitIsTaken) {
  write_init_data();
  pid_t holder = hold_lock_in_child("talve_lockfile");
  ASSERT_GT(holder, 0);
  {
    // Set up in this process, not in a child, because the lock state is inspected afterwards. The
    // first try fails, the 35-second wait ends the holder, and the second try succeeds.
    RELEASING_CLOCK clock(holder);
    ASSERT_EQ(setup_runtime(wrapper_options()), 0);
  }
  EXPECT_TRUE(runtime_state().slot_lock.locked);
  EXPECT_FALSE(path_exists("talve_temporary_exit"));
}

TEST_F(Lifecycle, FinishWritesItsFileOnlyForSuccessInTheSlotsOwner) {
  write_init_data();
  struct {
    int status;
    bool owns_slot;
    bool file;
  } const cases[] = {{0, true, true}, {3, true, false}, {0, false, false}};
  for (const auto& c : cases) {
    // The cases share one directory, so the file left by the first would otherwise be found in the
    // later ones.
    unlink("talve_finish_called");
    EXPECT_EXIT(
        {
          FAKE_CLOCK clock;
          RUNTIME_OPTIONS options = wrapper_options();
          options.owns_slot = c.owns_slot;
          setup_runtime(options);
          talve_finish(c.status);
        },
        ::testing::ExitedWithCode(c.status), "");
    EXPECT_EQ(path_exists("talve_finish_called"), c.file) << c.status << " " << c.owns_slot;
    // The lock file has to be gone after a failing status too, not just after success.
    EXPECT_FALSE(path_exists("talve_lockfile"));
  }
  EXPECT_NE(stderr_text().find(" called talve_finish(3)\n"), std::string::npos);
}

TEST_F(Lifecycle, TemporaryExitFile) {
  write_init_data();
  // The file holds the delay, then the reason, then a notice line. Without a reason the notice
  // flag has no effect, as the first case shows. Nothing is deleted between cases, so the exact
  // comparison also proves that an old file is replaced and not appended to.
  struct {
    int delay;
    const char* reason;
    bool notice;
    const char* file;
  } const cases[] = {
      {86400, nullptr, true, "86400\n"},
      {600, "Waiting to acquire lock", false, "600\nWaiting to acquire lock\n"},
      {60, "VM busy", true, "60\nVM busy\nnotice\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          setup_runtime(wrapper_options());
          talve_temporary_exit(c.delay, c.reason, c.notice);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_file("talve_temporary_exit"), c.file);
  }
}

TEST_F(Lifecycle, TemporaryExitFileThatCannotBeWrittenIsReported) {
  FAKE_CLOCK clock;
  // A directory in the file's place makes opening it for writing fail even for root, which a
  // permission change would not. The call then returns an error instead of exiting, so no child
  // process is needed.
  mkdir("talve_temporary_exit", 0700);
  EXPECT_EQ(talve_temporary_exit(60, "x", false), -108);
}

TEST_F(Lifecycle, FinishFileThatCannotBeWrittenIsReported) {
  write_init_data();
  // The finish file is first created under a .tmp name, and a directory there blocks it. The
  // process still exits with the status it was given; the log line is what tells of the failure.
  EXPECT_EXIT(
      {
        FAKE_CLOCK clock;
        setup_runtime(wrapper_options());
        mkdir("talve_finish_called.tmp", 0700);
        talve_finish(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(path_exists("talve_finish_called"));
  EXPECT_NE(stderr_text().find(" Can't create talve_finish_called (-108): the client won't see "
                               "the finish\n"),
            std::string::npos)
      << stderr_text();
}

TEST_F(Lifecycle, MessagePrefix) {
  // The prefix shows local time, so the zone is fixed first. The remainder of 1393682607 by 86400
  // is 50607 seconds, which is 14 h, 3 min and 27 s; the half second is dropped.
  setenv("TZ", "UTC", 1);
  tzset();
  FAKE_CLOCK clock(1393682607.5);  // 14:03:27
  char buffer[256];
  EXPECT_EQ(std::string(msg_prefix(buffer, sizeof buffer)),
            "14:03:27 (" + std::to_string(getpid()) + "):");
  // Eight bytes hold seven characters and the terminator, so the text is cut and still terminated.
  char small[8];
  EXPECT_STREQ(msg_prefix(small, sizeof small), "14:03:2");
}

TEST_F(Lifecycle, FatalSignalWritesAStackTraceAndExits193) {
  EXPECT_EXIT(
      {
        diag_setup_standard(DIAG_RUNTIME_FLAGS);
        raise(SIGSEGV);
      },
      ::testing::ExitedWithCode(193), "");
  std::string log = stderr_text();
  size_t name = log.find("SIGSEGV: segmentation violation\n");
  size_t trace = log.find("Stack trace (");
  size_t frames = log.find(" frames):\n");
  size_t exiting = log.find("\nExiting...\n");
  ASSERT_NE(name, std::string::npos) << log;
  ASSERT_NE(trace, std::string::npos) << log;
  // frames and exiting need no check against npos of their own. npos is the largest size_t, so
  // missing frames fail the last comparison, and a missing ending fails the check of the final 12
  // characters.
  EXPECT_LT(name, trace);
  EXPECT_LT(trace, frames);
  EXPECT_LT(frames, exiting);
  EXPECT_EQ(log.substr(log.size() - 12), "\nExiting...\n");
}

TEST_F(Lifecycle, ExitStatusSetBeforeAFatalSignalIsUsed) {
  // The status set beforehand replaces the 193 used otherwise, while the signal is still logged.
  // The handler has to end the process itself, because abort would kill it once the handler
  // returned.
  EXPECT_EXIT(
      {
        diag_setup_standard(DIAG_RUNTIME_FLAGS);
        diag_set_exit_status(0);
        abort();
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_NE(stderr_text().find("SIGABRT: abort called\n"), std::string::npos);
}

TEST_F(Lifecycle, SigpipeIsReportedAndTheProcessGoesOn) {
  // By default SIGPIPE ends the process, so reaching the status 7 shows that the handler returned.
  EXPECT_EXIT(
      {
        diag_setup_standard(DIAG_RUNTIME_FLAGS);
        raise(SIGPIPE);
        _exit(7);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_NE(stderr_text().find("SIGPIPE: write on a pipe with no reader\n"), std::string::npos);
}

TEST_F(Lifecycle, IgnoredSignalStaysIgnored) {
  // The signal must be ignored before the setup, which has to leave it that way. The exit status
  // alone would not tell, since a reported SIGPIPE also lets the process go on; the missing log
  // text does.
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_IGN);
        diag_setup_standard(DIAG_RUNTIME_FLAGS);
        raise(SIGPIPE);
        _exit(8);
      },
      ::testing::ExitedWithCode(8), "");
  EXPECT_EQ(stderr_text().find("SIGPIPE"), std::string::npos);
}

TEST_F(Lifecycle, DiagnosticsAppendToTheSlotsStderr) {
  write_file("stderr.txt", std::string(1000, 'o'));
  write_file("init_data.xml",
             "<app_init_data>\n<talve_dir>/var/lib/client</talve_dir>\n"
             "<proxy_info>\n<use_http_proxy/>\n<http_server_name>proxy</http_server_name>\n"
             "<http_server_port>0x50</http_server_port>\n</proxy_info>\n</app_init_data>\n");
  ASSERT_EQ(diag_setup_standard(DIAG_RUNTIME_FLAGS), 0);
  fprintf(stderr, "new line\n");
  // The size recorded is that of the old content, 1000 bytes, and does not include the line just
  // written.
  EXPECT_EQ(diag_state().stderr_size, 1000);
  EXPECT_EQ(read_file("stderr.txt"), std::string(1000, 'o') + "new line\n");
  EXPECT_FALSE(path_exists("stdout.txt"));
  // No runtime was started here, so these values come from the setup's own reading of
  // init_data.xml. The port is accepted in hexadecimal: 0x50 is 5 * 16 = 80.
  EXPECT_STREQ(diag_state().talve_dir, "/var/lib/client");
  EXPECT_STREQ(diag_state().proxy_server, "proxy:80");
  // A second setup is refused while the first is in force.
  EXPECT_EQ(diag_setup_standard(DIAG_RUNTIME_FLAGS), -178);
}

TEST(Diagnostics, ContradictoryFlagsAreRefused) {
  // Appending and overwriting exclude each other. The code is the same as for a repeated setup, so
  // the result alone does not tell the two apart.
  EXPECT_EQ(diag_setup(DIAG_APPEND_STDERR | DIAG_OVERWRITE_STDERR, "stdout", "stderr"), -178);
}

}  // namespace
