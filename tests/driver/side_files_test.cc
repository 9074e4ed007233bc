/*
 * Checks the small files a job keeps in its slot directory, and the way its endings and VM logs
 * are diagnosed. The SideFiles tests write through a control object or plant a file by hand, then
 * compare the exact bytes on disk or load them into variables preset to values that a load has to
 * replace. Damaged or unwritable files are part of the contract: loading falls back to defaults,
 * and a failed save leaves the previous state in place. The Diagnosis tests set log text directly
 * on a control, or run a process ending inside a gtest death test, where the exit code and stderr
 * can be examined.
 */
#include "driver/side_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "driver/diagnosis.h"
#include "lib/file_util.h"
#include "tests/support/test_support.h"
#include "vmcontrol/vbox/vbox_control.h"

namespace {

class SideFiles : public ::testing::Test {
 protected:
  // Declared before control_, so the directory is set up first and outlives whatever the control
  // holds open in it, such as the floppy image.
  TEMP_DIR slot_;
  VBOX_CONTROL control_;
};

TEST_F(SideFiles, StateFileRoundTrip) {
  control_.pf_host_port = 52000;
  // Both times are exact in binary and in six decimals, which is why the reloaded doubles can be
  // compared with EXPECT_EQ.
  save_state_file(3600.5, 1200.25, control_);
  EXPECT_EQ(read_file("vbox_checkpoint.txt"), "3600.500000 1200.250000 52000 0\n");
  EXPECT_FALSE(path_exists("vbox_checkpoint.txt.tmp"));
  VBOX_CONTROL next;
  // Starting at -1 shows that the load assigns both values, since neither a saved state nor the
  // fallback of 0 gives -1.
  double elapsed = -1, cpu = -1;
  load_state_file(elapsed, cpu, next);
  EXPECT_EQ(elapsed, 3600.5);
  EXPECT_EQ(cpu, 1200.25);
  EXPECT_EQ(next.pf_host_port, 52000);
  EXPECT_EQ(next.remote_desktop_port, 0);
}

// The mark of the guest lines already echoed survives a restart whole; a
// damaged one counts as none.
TEST_F(SideFiles, GuestLogMarkRoundTrip) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  control_.guest_log_id = id;
  // Hours, minutes, seconds and microseconds: 450 is written as the six digits 000450, so the
  // whole reads 01:02:03.000450.
  const int32_t time[4] = {1, 2, 3, 450};
  memcpy(control_.last_guest_log_time, time, sizeof time);
  control_.guest_log_lines_at_time = 3;
  EXPECT_EQ(save_guest_log_mark(control_), 0);
  EXPECT_EQ(read_file("vbox_guest_log.txt"), id + " 01:02:03.000450 3\n");
  VBOX_CONTROL next;
  load_guest_log_mark(next);
  EXPECT_EQ(next.guest_log_id, id);
  EXPECT_EQ(memcmp(next.last_guest_log_time, time, sizeof time), 0);
  EXPECT_EQ(next.guest_log_lines_at_time, 3);
  // Besides the truncated texts, these break one rule each: an id of 31 characters instead of 32,
  // upper-case hex digits, a negative line count and a negative minute.
  const std::string damaged[] = {
      "",
      id + " 01:02:03.000450\n",
      id + " 01:02:03.000450 3",  // cut before its line end
      id.substr(1) + " 01:02:03.000450 3\n",
      "0123456789ABCDEF0123456789ABCDEF 01:02:03.000450 3\n",
      id + " 01:02:03.000450 -1\n",
      id + " 01:-2:03.000450 1\n",
  };
  for (const std::string& text : damaged) {
    write_file("vbox_guest_log.txt", text);
    // A new control for each text, so a mark accepted by mistake can't carry over into the next
    // case.
    VBOX_CONTROL loaded;
    load_guest_log_mark(loaded);
    EXPECT_EQ(loaded.guest_log_id, "") << text;
    EXPECT_EQ(loaded.guest_log_lines_at_time, 0) << text;
    // The damaged times end in 450 microseconds, so a 0 here shows that a half-parsed mark isn't
    // left behind in the control.
    EXPECT_EQ(loaded.last_guest_log_time[3], 0) << text;
  }
}

TEST_F(SideFiles, IncompleteStateFileCountsAsAbsentAndKeepsTheJobsPort) {
  // Two of the four fields are there. The times must not be taken from such a line, and the port
  // set from the job must not be overwritten with 0.
  write_file("vbox_checkpoint.txt", "100 200\n");
  control_.pf_host_port = 8080;
  double elapsed = -1, cpu = -1;
  load_state_file(elapsed, cpu, control_);
  EXPECT_EQ(elapsed, 0);
  EXPECT_EQ(cpu, 0);
  EXPECT_EQ(control_.pf_host_port, 8080);
}

TEST_F(SideFiles, StateFileThatCannotBeWrittenKeepsTheLastOne) {
  save_state_file(10, 5, control_);
  // A directory under this name makes fopen() for writing fail even for root, which a missing
  // write permission would not.
  mkdir("vbox_checkpoint.txt.tmp", 0700);  // the temporary file cannot be created
  save_state_file(20, 6, control_);
  EXPECT_EQ(read_file("vbox_checkpoint.txt"), "10.000000 5.000000 0 0\n");
}

TEST_F(SideFiles, StateFileWriteFailureIsReportedOnceAndItsRecovery) {
  // One good save first, so that the later failures have a last written state to fall back on.
  EXPECT_EQ(save_state_file(10, 5, control_), 0);
  mkdir("vbox_checkpoint.txt.tmp", 0700);
  STDERR_CAPTURE capture;
  EXPECT_EQ(save_state_file(20, 6, control_), -108);
  // The second failure in a row returns the error code again but adds no second warning.
  EXPECT_EQ(save_state_file(30, 7, control_), -108);
  // Clears the obstacle, so the next save succeeds and logs the recovery.
  rmdir("vbox_checkpoint.txt.tmp");
  EXPECT_EQ(save_state_file(40, 8, control_), 0);
  std::string log = capture.stop();
  const std::string warning =
      "WARNING: can't write vbox_checkpoint.txt in the slot directory (-108: fopen() failed); "
      "the job goes on, and a restart resumes from the last state written.\n";
  EXPECT_NE(log.find(warning), std::string::npos) << log;
  // First and last occurrence coincide when there is just one. With no warning both would be npos
  // and equal too, so the check before this one is needed.
  EXPECT_EQ(log.find(warning), log.rfind(warning)) << log;  // once
  EXPECT_NE(log.find("NOTE: vbox_checkpoint.txt written again.\n"), std::string::npos) << log;
  EXPECT_EQ(read_file("vbox_checkpoint.txt"), "40.000000 8.000000 0 0\n");
}

TEST_F(SideFiles, DamagedStateFileCountsAsAbsent) {
  // Each line has all four fields, so it is refused for its values: not a number, infinite,
  // negative, or finite but absurdly large.
  for (const char* line : {"nan 5 0 0\n", "100 inf 0 0\n", "-5 1 0 0\n", "1e300 1 0 0\n"}) {
    write_file("vbox_checkpoint.txt", line);
    double elapsed = -1, cpu = -1;
    load_state_file(elapsed, cpu, control_);
    EXPECT_EQ(elapsed, 0) << line;
    EXPECT_EQ(cpu, 0) << line;
  }
}

TEST_F(SideFiles, ProgressFile) {
  // Differs from each value the cases expect from a file, so an untouched fraction can't pass for
  // one that was read.
  constexpr double kBefore = 0.7;
  // The last line that holds a number wins, so "working" after 0.5 still gives 0.5, and text alone
  // gives 0. Values are clamped to the range 0 to 1: 1.7 becomes 1 and -3 becomes 0.
  struct {
    const char* content;
    double expected;
  } const cases[] = {
      {"0.1\n0.25\n0.5\nworking\n", 0.5},
      {"1.7\n", 1},
      {"-3\n", 0},
      {"0.3\n", 0.3},
      {"text only\n", 0},
      {"0.9 of a very long line that goes on and on past thirty-two bytes\n0.2\n", 0.2},
      // The tail cut into the last line and holds no whole one: the value
      // read before stays (the fragments would read as 100 % and 0 %).
      {"0.3333333333333333333333333333333333\n", kBefore},
      {"0.50000000000000000000000000000000000\n", kBefore},
      {"0.1\n0.50000000000000000000000000000000000", kBefore},
      // A line of exactly 32 bytes at the end is whole.
      {"0.9\n0.25000000000000000000000000000\n", 0.25},
  };
  control_.fraction_done_filename = "progress";
  for (const auto& c : cases) {
    write_file("progress", c.content);
    double fraction = kBefore;
    read_progress_file(fraction, control_);
    EXPECT_DOUBLE_EQ(fraction, c.expected) << c.content;
  }
  // Sets up the missing-file case and also frees the name, as symlink() below fails if it exists.
  unlink("progress");
  double fraction = 0.4;
  read_progress_file(fraction, control_);
  EXPECT_EQ(fraction, 0.4);  // missing: unchanged
  // The target holds a valid 0.8, so following the link would visibly change the fraction from
  // 0.4.
  write_file("elsewhere", "0.8\n");
  symlink("elsewhere", "progress");
  STDERR_CAPTURE capture;
  read_progress_file(fraction, control_);
  EXPECT_EQ(fraction, 0.4);  // a link planted by the guest is not followed
  EXPECT_NE(capture.stop().find("WARNING: 'progress' is a symbolic link; not read.\n"),
            std::string::npos);
}

TEST_F(SideFiles, DescriptorFiles) {
  control_.remote_desktop_port = 5901;
  control_.pf_host_port = 52000;
  control_.pf_guest_port = 80;
  JOB_INIT_DATA init_data;
  publish_remote_desktop(init_data, control_);
  publish_port_forward(init_data, control_);
  EXPECT_EQ(read_file("vbox_remote_desktop.xml"),
            "<remote_desktop>\n  <host_port>5901</host_port>\n</remote_desktop>\n");
  EXPECT_EQ(read_file("vbox_port_forward.xml"),
            "<port_forwarding>\n  <rule>\n    <host_port>52000</host_port>\n    "
            "<guest_port>80</guest_port>\n  </rule>\n</port_forwarding>\n");
  // Removes the descriptor written above, so that its absence after the next call proves that host
  // port 0 publishes nothing.
  unlink("vbox_port_forward.xml");
  control_.pf_host_port = 0;
  publish_port_forward(init_data, control_);
  EXPECT_FALSE(path_exists("vbox_port_forward.xml"));
}

TEST_F(SideFiles, KeyFormatOverTheFloppy) {
  control_.enable_floppyio = true;
  control_.enable_tesk_dataformat = true;
  // The control owns the floppy object, which has to exist before the init data is sent through
  // it.
  control_.floppy = std::make_unique<FloppyIO>("floppy.img", 0);
  JOB_INIT_DATA init_data;
  strcpy(init_data.user_name, "ada");
  strcpy(init_data.authenticator, "k3y");
  init_data.userid = 17;
  init_data.hostid = 4321;
  init_data.user_total_credit = 1234.5;
  // 0.1 has no exact binary form and comes out with 17 significant digits, enough to read back the
  // same double; 1234.5 is exact and stays short.
  init_data.host_total_credit = 0.1;
  send_init_data_to_guest(init_data, control_);
  std::string image = read_file("floppy.img");
  // The message ends at the first zero byte of the image; what follows it is not compared.
  EXPECT_EQ(image.substr(0, image.find('\0')),
            "TALVE_USERNAME=ada\nTALVE_AUTHENTICATOR=k3y\nTALVE_USERID=17\nTALVE_HOSTID=4321\n"
            "TALVE_USER_TOTAL_CREDIT=1234.5\nTALVE_HOST_TOTAL_CREDIT=0.10000000000000001\n");
}

// None of these files is created, so the name alone decides. Dots inside a longer component, as in
// "..a", are harmless, while a ".." component is refused even in "a/..", which leads back to the
// slot itself.
TEST_F(SideFiles, NamesThatLeaveTheSlot) {
  struct {
    const char* name;
    bool inside;
  } const cases[] = {
      {"a.txt", true}, {"sub/a.txt", true},    {"..a", true},   {"a..", true},
      {"", true},      {"/etc/passwd", false}, {"../a", false}, {"a/../../b", false},
      {"..", false},   {"a/..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(name_stays_in_slot(c.name), c.inside) << c.name;
}

TEST(Diagnosis, ClassifiersLookForTheirCodes) {
  VBOX_CONTROL control;
  control.vm_log_text = "00:00:01.000000 error VERR_SVM_DISABLED here\n";
  EXPECT_TRUE(log_shows_hwaccel_disabled(control));
  EXPECT_FALSE(log_shows_hwaccel_missing(control));
  control.vm_log_text = "VERR_VMX_NO_VMX and VERR_NO_MEMORY";
  EXPECT_TRUE(log_shows_hwaccel_missing(control));
  EXPECT_TRUE(log_shows_host_out_of_memory(control));
  // EXIT_OUT_OF_MEMORY is the guest's marker and must not count as the host's VERR_NO_MEMORY.
  control.vm_log_text = "VERR_SVM_IN_USE EXIT_OUT_OF_MEMORY";
  EXPECT_TRUE(log_shows_hwaccel_in_use(control));
  EXPECT_TRUE(log_shows_guest_out_of_memory(control));
  EXPECT_FALSE(log_shows_host_out_of_memory(control));
}

// A controller whose VM log also quotes the guest's free text: the host's
// codes are looked for only in what it says the hypervisor wrote, the
// guest's own marker in the whole log.
class QUOTING_CONTROL : public VBOX_CONTROL {
 public:
  // Returns an empty text until a test fills own, as if the hypervisor had written nothing.
  std::string hypervisor_log_text() const override { return own; }
  std::string own;
};

TEST(Diagnosis, HypervisorCodesComeOnlyFromTheHypervisorsOwnText) {
  QUOTING_CONTROL control;
  // Quotes a code for each host classifier, so any of them that searched the whole log would
  // wrongly answer true.
  control.vm_log_text =
      "Guest console: VERR_NO_MEMORY VERR_VMX_NO_VMX VERR_SVM_IN_USE VERR_SVM_DISABLED\n"
      "Guest Log: EXIT_OUT_OF_MEMORY\n";
  EXPECT_FALSE(log_shows_host_out_of_memory(control));
  EXPECT_FALSE(host_ran_out_of_memory(control));
  EXPECT_FALSE(log_shows_hwaccel_missing(control));
  EXPECT_FALSE(log_shows_hwaccel_in_use(control));
  EXPECT_FALSE(log_shows_hwaccel_disabled(control));
  EXPECT_TRUE(log_shows_guest_out_of_memory(control));
  // The quoted log stays as it was; the same code now counts because it stands in the hypervisor's
  // own text.
  control.own = "qemu: VERR_NO_MEMORY\n";
  EXPECT_TRUE(log_shows_host_out_of_memory(control));
}

TEST(Diagnosis, TemporaryExitThatCannotBeWrittenEndsAsAFailure) {
  // The threadsafe style runs the test binary anew for the child process. gtest restores its flags
  // after each test, so each death test sets this itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A process status keeps the low eight bits, so -108 is seen as 256 - 108 = 148.
  EXPECT_EXIT(
      {
        TEMP_DIR slot;
        FAKE_CLOCK clock;
        mkdir("talve_temporary_exit.tmp", 0700);
        VBOX_CONTROL control;  // no VM was started: nothing to remove
        driver_temporary_exit(control, 86400, "later", false);
      },
      ::testing::ExitedWithCode(148),
      "ERROR: can't write talve_temporary_exit \\(-108: fopen\\(\\) failed\\); ending the job "
      "instead.\n.*called talve_finish\\(-108\\)\n.* Job ended with status -108 \\(exit status "
      "148\\): the temporary exit could not be recorded \\(talve_temporary_exit can't be "
      "written\\)\\.\n$");
}

TEST(Diagnosis, FinishCauseLineNamesTheCauseInWords) {
  EXPECT_EQ(finish_cause_line(194, "the client aborted the job"),
            "Job ended with status 194: the client aborted the job.");
  // A negative status is shown with the exit status it turns into, here 256 - 126 = 130; 194 fits
  // as it is and gets no such addition.
  EXPECT_EQ(finish_cause_line(-126, "vbox_job.xml line 3: bad"),
            "Job ended with status -126 (exit status 130): vbox_job.xml line 3: bad.");
  // Without a cause the error code's text stands for it.
  EXPECT_EQ(finish_cause_line(-108, nullptr),
            "Job ended with status -108 (exit status 148): fopen() failed.");
}

TEST(Diagnosis, FinishNeverReportsAFailureAsSuccess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 256 is the critical case: its low eight bits are 0, which would look like success, so it ends
  // as 194 instead. A real 0 stays 0.
  struct {
    int status;
    int exit_code;
  } const cases[] = {{256, 194}, {0, 0}, {3, 3}, {-108, 148}};
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          TEMP_DIR slot;
          FAKE_CLOCK clock;
          driver_finish(c.status);
        },
        ::testing::ExitedWithCode(c.exit_code), "")
        << c.status;
  }
}

}  // namespace
