/*
 * Runs commands through vbm_popen and vbm_run_once against a fake VBoxManage and checks the
 * result, the output, the retries, the log and the trace files. A command goes in without its
 * "VBoxManage -q" prefix; vbm_popen adds it, runs the tool and picks from the result code whether
 * to wait and run again. The fake serves output by run number, so a test can let early attempts
 * fail and a later one succeed. Waits go to a fake clock that lists each pause. The three flags of
 * vbm_popen switch, in order, the failure report, the retry of ordinary failures and the trace.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "lib/errors.h"
#include "lib/file_util.h"
#include "tests/support/test_support.h"
#include "tests/vmcontrol/vbox/fake_vbm.h"
#include "vmcontrol/vbox/vbox_control.h"

namespace {

// The codes differ in how they are retried: the lock and service errors are retried with growing
// waits whatever the flags say, while not-found is retried only on request.
const std::string kLockError = vbox_error("VBOX_E_INVALID_OBJECT_STATE", "0x80bb0007");
const std::string kServiceError = vbox_error("CO_E_SERVER_EXEC_FAILURE", "0x80080005");
const std::string kNotFound = vbox_error("VBOX_E_OBJECT_NOT_FOUND", "0x80bb0001");
const std::string kLockNotes =
    "Another VirtualBox management application has locked the session for\n"
    "this VM. TALVE cannot properly monitor this VM\n"
    "and so this job will be aborted.\n\n";

using VbmPopen = FakeVbmTest;

// Each wait doubles the one before, from 1 s to 16 s, so five failures cost 31 s before the sixth
// and last attempt. The output is that of the last run alone; text of failed attempts must not
// pile up in it.
TEST_F(VbmPopen, LockErrorsBackOffAndASuccessEndsTheLoop) {
  FAKE_CLOCK clock;
  for (int n = 1; n <= 5; ++n) set_output(n, kLockError);
  set_output(6, "done\n");
  std::string command = "controlvm \"vm\" pause ";
  std::string output;
  EXPECT_EQ(control_.vbm_popen(command, output, "pause VM", true, false, true), 0);
  EXPECT_EQ(runs(), 6);
  EXPECT_EQ(clock.pauses, (std::vector<double>{1, 2, 4, 8, 16}));
  EXPECT_EQ(output, "done\n");
  // The caller's string is changed in place. The prefix appears once despite six runs, so it must
  // be added before the retry loop and not inside it.
  EXPECT_EQ(command, "VBoxManage -q controlvm \"vm\" pause ");
}

TEST_F(VbmPopen, SixLockErrorsAreReportedWithTheNotesOnce) {
  FAKE_CLOCK clock;
  set_output(kLockError);
  std::string command = "controlvm \"vm\" pause ";
  std::string output;
  STDERR_CAPTURE capture;
  int result = control_.vbm_popen(command, output, "pause VM", true, false, true);
  std::string log = capture.stop();
  EXPECT_EQ(result, VBOX_E_INVALID_OBJECT_STATE);
  EXPECT_EQ(runs(), 6);
  EXPECT_EQ(clock.pauses, (std::vector<double>{1, 2, 4, 8, 16}));
  // The notes are appended once, after the last attempt, not once per failed run.
  EXPECT_EQ(output, kLockError + "\nNotes:\n\n" + kLockNotes);
  // The pattern covers the time and the number in parentheses, which vary from run to run. The
  // output is compared as plain text further down, so its punctuation needs no escaping.
  // -2135228409 is 0x80bb0007 read as a signed number.
  std::regex report(
      "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(\\d+\\): Error in pause VM for VM: "
      "-2135228409\nCommand:\nVBoxManage -q controlvm \"vm\" pause \nOutput:\n");
  EXPECT_TRUE(std::regex_search(log, report)) << log;
  EXPECT_NE(log.find("Output:\n" + output + "\n"), std::string::npos) << log;
}

// retry_failures is false here and the service error still gets all six attempts, with the same
// doubling waits as a lock error but its own notes.
TEST_F(VbmPopen, ServiceErrorsAreRetriedEvenWithoutRetryFailures) {
  FAKE_CLOCK clock;
  set_output(kServiceError);
  std::string command = "list hostinfo ";
  std::string output;
  STDERR_CAPTURE capture;
  EXPECT_EQ(control_.vbm_popen(command, output, "host info", true, false, false),
            VBOX_CO_E_SERVER_EXEC_FAILURE);
  EXPECT_EQ(runs(), 6);
  EXPECT_EQ(clock.pauses, (std::vector<double>{1, 2, 4, 8, 16}));
  EXPECT_EQ(output, kServiceError +
                        "\nNotes:\n\nUnable to communicate with VirtualBox.  VirtualBox may need "
                        "to\nbe reinstalled.\n\n");
}

// Retries on request wait a flat 1 s each and do not double: six runs have five pauses of 1.
TEST_F(VbmPopen, OtherFailuresRetryOnlyWhenAsked) {
  struct {
    bool retry_failures;
    int runs;
    std::vector<double> pauses;
  } const cases[] = {
      {false, 1, {}},
      {true, 6, {1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    // A new clock per case starts with an empty list of pauses, and removing the count file
    // restarts runs() at 0.
    FAKE_CLOCK clock;
    unlink((fake_dir() + "/count").c_str());
    set_output(kNotFound);
    std::string command = "showvminfo \"vm\" --machinereadable ";
    std::string output;
    EXPECT_EQ(control_.vbm_popen(command, output, "VM state", false, c.retry_failures, false),
              static_cast<int32_t>(0x80bb0001u));
    EXPECT_EQ(runs(), c.runs);
    EXPECT_EQ(clock.pauses, c.pauses);
    EXPECT_EQ(output, kNotFound);  // no notes for other codes, and no report
  }
}

TEST_F(VbmPopen, FailureWithoutLogErrorIsSilent) {
  FAKE_CLOCK clock;
  set_output(kLockError);
  std::string command = "controlvm \"vm\" resume ";
  std::string output;
  STDERR_CAPTURE capture;
  control_.vbm_popen(command, output, "resume VM", false, false, false);
  EXPECT_EQ(capture.stop(), "");
  EXPECT_EQ(output, kLockError);  // the notes reach the output only with the report
}

// vbm_run_once makes one attempt and takes the full command line, prefix included. Status 139 is
// how a shell reports a child killed by signal 11 (128 + 11); with no output to read a code from,
// it becomes the general failure.
TEST_F(VbmPopen, ResultComesFromTheErrorLinesAndTheExitStatus) {
  struct {
    const char* output;
    int exit_status;
    int32_t result;
  } const cases[] = {
      {"name=\"vm\"\ndescription=\"result (0x1f)\"\n", 0, 0},
      {"VBoxManage: error: Unknown option: --sataportcount\n", 2, ERR_EXTERNAL_COMMAND_FAILED},
      {"", 139, ERR_EXTERNAL_COMMAND_FAILED},
      {"This machine does not have any snapshots\n", 1, 0},
  };
  for (const auto& c : cases) {
    unlink((fake_dir() + "/count").c_str());
    set_output(c.output);
    set_exit(c.exit_status);
    std::string output;
    EXPECT_EQ(control_.vbm_run_once("VBoxManage -q list vms ", output), c.result) << c.output;
    EXPECT_EQ(output, c.output);
  }
  set_exit(1);
  set_output(kNotFound);
  std::string output;
  EXPECT_EQ(control_.vbm_run_once("VBoxManage -q list vms ", output),
            static_cast<int32_t>(0x80bb0001u));
}

// The message names no code, so the result is ERR_EXTERNAL_COMMAND_FAILED, which the log shows as
// -243. Such a failure would only repeat, so it must not fall into the back-off meant for lock and
// service errors.
TEST_F(VbmPopen, FailureWithoutACodeIsNotTransient) {
  FAKE_CLOCK clock;
  set_output("VBoxManage: error: Could not find a controller named 'Hard Disk Controller'\n");
  set_exit(1);
  std::string command = "storageattach \"vm\" ";
  std::string output;
  STDERR_CAPTURE capture;
  EXPECT_EQ(control_.vbm_popen(command, output, "storage attach", true, false, true),
            ERR_EXTERNAL_COMMAND_FAILED);
  std::string log = capture.stop();
  EXPECT_EQ(runs(), 1);  // no back-off, no notes
  EXPECT_EQ(clock.pauses, std::vector<double>{});
  EXPECT_EQ(output.find("Notes:"), std::string::npos);
  EXPECT_NE(log.find("Error in storage attach for VM: -243\n"), std::string::npos) << log;
}

// The code is found although it arrives on standard error, so both streams must be captured. The
// replay file keeps the plain command, with no trace of a redirection.
TEST_F(VbmPopen, StandardErrorIsPartOfTheOutputButNotOfTheCommand) {
  set_output(1, "out line\n");
  set_error_output(1, vbox_error("VBOX_E_OBJECT_NOT_FOUND", "0x80bb0001"));
  std::string command = "showvminfo \"vm\" --machinereadable ";
  std::string output;
  EXPECT_EQ(control_.vbm_popen(command, output, "VM state", false, false, true),
            static_cast<int32_t>(0x80bb0001u));
  EXPECT_NE(output.find("out line\n"), std::string::npos);
  EXPECT_NE(output.find("VBOX_E_OBJECT_NOT_FOUND"), std::string::npos);
  EXPECT_EQ(read_file("vbox_replay.txt"), "VBoxManage -q showvminfo \"vm\" --machinereadable \n");
}

TEST_F(VbmPopen, ChildRunsWithTheUntranslatedTexts) {
  // Results are recognised by English texts, such as the "no snapshots" line, so the child must
  // get LC_ALL=C even when the user's locale is German. The replay line shows that the setting is
  // not part of the command.
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  VBOX_CONTROL control;  // as the driver's, made before the runtime starts
  std::string command = "snapshot \"vm\" list ";
  std::string output;
  control.vbm_popen(command, output, "list", false, false, true);
  EXPECT_EQ(read_file(fake_dir() + "/lc_all.1"), "C");
  EXPECT_EQ(read_file("vbox_replay.txt"), "VBoxManage -q snapshot \"vm\" list \n");
}

// A line of 1000 characters must come through without a cut or an extra line feed.
TEST_F(VbmPopen, LongLinesArriveWhole) {
  std::string line(1000, 'x');
  set_output(line + "\nend\n");
  std::string command = "list vms ";
  std::string output;
  EXPECT_EQ(control_.vbm_popen(command, output, "list", false, false, false), 0);
  EXPECT_EQ(output, line + "\nend\n");
}

TEST_F(VbmPopen, EveryAttemptIsTraced) {
  FAKE_CLOCK clock;
  set_output(1, kLockError);
  set_output(2, "ok\n");
  std::string command = "snapshot \"vm\" list ";
  std::string output;
  control_.vbm_popen(command, output, "list snapshots", false, false, true);
  EXPECT_EQ(read_file("vbox_replay.txt"),
            "VBoxManage -q snapshot \"vm\" list \nVBoxManage -q snapshot \"vm\" list \n");
  // Matches one trace record up to its output and captures the exit code, so that iterating over
  // the matches lists the codes in the order of the attempts.
  std::regex record(
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(\\d+\\):\nCommand: VBoxManage -q snapshot "
      "\"vm\" list \nExit Code: (-?\\d+)\nOutput:\n");
  std::string trace = read_file("vbox_trace.txt");
  std::vector<std::string> codes;
  for (std::sregex_iterator it(trace.begin(), trace.end(), record), end; it != end; ++it) {
    codes.push_back((*it)[1]);
  }
  // The failed first attempt is traced with its own code and output, not only the final success.
  EXPECT_EQ(codes, (std::vector<std::string>{"-2135228409", "0"}));
  EXPECT_NE(trace.find("Output:\n" + kLockError + "\n"), std::string::npos);
  // The last five characters are the end of the header line, the output "ok" with its line feed,
  // and the one line feed that closes a record.
  EXPECT_EQ(trace.substr(trace.size() - 5), "\nok\n\n");
}

TEST_F(VbmPopen, WithoutTraceNoTraceFileIsTouched) {
  set_output("ok\n");
  std::string command = "list vms ";
  std::string output;
  control_.vbm_popen(command, output, "list", false, false, false);
  EXPECT_EQ(runs(), 1);
  EXPECT_FALSE(path_exists("vbox_replay.txt"));
  EXPECT_FALSE(path_exists("vbox_trace.txt"));
}

TEST_F(VbmPopen, MissingToolIsAFailureWithTheShellsText) {
  // With no usable PATH the shell still starts but cannot find the tool. Its "not found" message
  // must reach the caller, as it is the only hint at the cause.
  setenv("PATH", "/nonexistent", 1);
  std::string command = "--version ";
  std::string output;
  EXPECT_EQ(control_.vbm_popen(command, output, "version", false, false, false),
            ERR_EXTERNAL_COMMAND_FAILED);
  EXPECT_NE(output.find("not found"), std::string::npos) << output;
}

}  // namespace
