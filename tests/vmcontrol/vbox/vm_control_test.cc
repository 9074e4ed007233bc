#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "lib/errors.h"
#include "tests/support/test_support.h"
#include "tests/vmcontrol/vbox/fake_vbm.h"
#include "vmcontrol/vbox/vbox_control.h"

namespace {

// A newly made object must hold these values before any setting is applied. Disk controller type
// and model belong together: PIIX4 is an IDE controller, so one cannot change without the other.
TEST(VmControl, StartsWithTheDocumentedDefaults) {
  VBOX_CONTROL control;
  EXPECT_EQ(control.vm_disk_controller_type, "ide");
  EXPECT_EQ(control.vm_disk_controller_model, "PIIX4");
  EXPECT_EQ(control.minimum_checkpoint_interval, 600.0);
  EXPECT_TRUE(control.headless);
  EXPECT_FALSE(control.register_only);
  EXPECT_EQ(control.vm_process_id, 0);
  EXPECT_EQ(control.pf_host_port, 0);
  EXPECT_TRUE(control.copy_to_shared.empty());
}

// The hex and decimal forms are the same code: 0x80BB0007 less 2^32 is -2135228409. 0x80BB0001
// differs only in its last digit, so a test on the upper part of the code would be too wide.
TEST(VmControl, SessionLockErrorIsExactlyOneCode) {
  EXPECT_TRUE(is_session_lock_error(static_cast<int32_t>(0x80BB0007u)));
  EXPECT_TRUE(is_session_lock_error(-2135228409));
  EXPECT_FALSE(is_session_lock_error(static_cast<int32_t>(0x80BB0001u)));
  EXPECT_FALSE(is_session_lock_error(static_cast<int32_t>(0x80080005u)));
  EXPECT_FALSE(is_session_lock_error(0));
}

// A version that cannot be read counts as the newest known (7.2.0), so that
// the forms chosen are those of current VirtualBox, never of the oldest.
TEST(VmControl, HypervisorVersionAboveAndAtLeast) {
  struct {
    const char* version;
    int major, minor, release;
    // "Above" is strict and "at least" includes equality: 4.2.0 against 4.2.0 gives false and
    // true. The numbers are compared from left to right as integers, so 4.1.99 stays below 4.2.0,
    // and a suffix such as r12345 or _BETA1 is ignored. "4.2" lacks its third number and so counts
    // as unreadable.
    bool above, at_least;
  } const cases[] = {
      {"4.2.0", 4, 2, 0, false, true},
      {"4.2.0r12345", 4, 2, 0, false, true},
      {"4.2.16r86992", 4, 2, 0, true, true},
      {"4.2.1", 4, 2, 0, true, true},
      {"4.3.0", 4, 2, 0, true, true},
      {"5.0.0", 4, 2, 0, true, true},
      {"4.1.99", 4, 2, 0, false, false},
      {"3.9.9", 4, 2, 0, false, false},
      {"7.2.15_Debianr1", 7, 2, 15, false, true},
      {"7.2.16_Debianr1", 7, 2, 15, true, true},
      {"7.2.0_BETA1r170000", 7, 0, 0, true, true},
      {"6.1.50r161033", 7, 0, 0, false, false},
      {"", 4, 2, 0, true, true},
      {"4.2", 4, 2, 0, true, true},
      {"garbage", 7, 0, 0, true, true},
      {"garbage", 7, 2, 0, false, true},
      {"WARNING: The vboxdrv kernel module is not loaded.", 4, 3, 0, true, true},
  };
  for (const auto& c : cases) {
    VBOX_CONTROL control;
    control.hypervisor_version = c.version;
    EXPECT_EQ(control.hypervisor_version_above(c.major, c.minor, c.release), c.above)
        << c.version << " above " << c.major << "." << c.minor << "." << c.release;
    EXPECT_EQ(control.hypervisor_version_at_least(c.major, c.minor, c.release), c.at_least)
        << c.version << " at least " << c.major << "." << c.minor << "." << c.release;
  }
}

TEST(VmControl, VersionIsTheLastLineThatReadsAsOne) {
  // Seven lines, two of them blank, which is why the cases below expect five warnings. The kernel
  // version 6.8.0 inside the second line must not be taken for the tool's version.
  const std::string warning =
      "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
      "         available for the current kernel (6.8.0-40-generic) or it failed to\n"
      "         load. Please recompile the kernel module and install it by\n"
      "\n"
      "           sudo /sbin/vboxconfig\n"
      "\n"
      "         You will not be able to start VMs until this problem is fixed.\n";
  struct {
    std::string output;
    bool readable;
    const char* version;
    // If no line reads as a version the function returns false but still hands back the last line,
    // as with "7.x-beta". The lines before the chosen one are logged, so output of a single line
    // gives no warning.
    int warnings;  // lines logged as warnings
  } const cases[] = {
      {"7.1.4_Debianr165100\n", true, "7.1.4_Debianr165100", 0},
      {"7.0.14r161095\r\n", true, "7.0.14r161095", 0},
      {warning + "7.0.14r161095\n", true, "7.0.14r161095", 5},
      {"6.1.38_BETA3r153000", true, "6.1.38_BETA3r153000", 0},
      {"Oracle VirtualBox\n", false, "Oracle VirtualBox", 0},
      {"", false, "", 0},
      {warning + "7.x-beta\n", false, "7.x-beta", 5},
  };
  for (const auto& c : cases) {
    std::string version;
    STDERR_CAPTURE capture;
    EXPECT_EQ(read_version_output(c.output, version), c.readable) << c.output;
    std::string log = capture.stop();
    EXPECT_EQ(version, c.version);
    int warnings = 0;
    // The marker includes the end of the log header, "): ", so a tool line that itself starts with
    // "WARNING:" is counted once and not twice.
    for (size_t at = log.find("): WARNING: "); at != std::string::npos;
         at = log.find("): WARNING: ", at + 1)) {
      ++warnings;
    }
    EXPECT_EQ(warnings, c.warnings) << log;
  }
}

TEST(VmControl, CurrentDirectory) {
  TEMP_DIR dir;
  std::string out;
  EXPECT_TRUE(VBOX_CONTROL::current_directory(out));
  EXPECT_EQ(out, dir.path());

  // Deep slot paths are read whole (a slot path is only limited by PATH_MAX).
  std::string deep = dir.path();
  // Each round adds 41 characters and makes one level, since mkdir does not create missing
  // parents. The finished path is at least 1200 characters long, too much for a small fixed
  // buffer.
  while (deep.size() < 1200) {
    deep += "/" + std::string(40, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  ASSERT_EQ(chdir(deep.c_str()), 0);
  EXPECT_TRUE(VBOX_CONTROL::current_directory(out));
  EXPECT_EQ(out, deep);
  // Nothing has been resolved in this test yet, so slot_directory() gives the current directory.
  EXPECT_EQ(slot_directory(), deep);

  // A working directory that is gone is an error, never an empty path.
  std::string doomed = deep + "/doomed";
  ASSERT_EQ(mkdir(doomed.c_str(), 0700), 0);
  ASSERT_EQ(chdir(doomed.c_str()), 0);
  ASSERT_EQ(rmdir(doomed.c_str()), 0);
  // Filled beforehand so that the check below proves the failed call clears it; a caller that
  // misses the false result then does not go on with an old path.
  out = "stale";
  EXPECT_FALSE(VBOX_CONTROL::current_directory(out));
  EXPECT_EQ(out, "");
  EXPECT_NE(resolve_slot_directory(), 0);
  // The process would otherwise stay in a removed folder, where relative paths no longer work for
  // whatever runs next.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
}

// Resolving comes first, while the folder exists. Removing the current directory afterwards would
// make a new lookup fail, so the right answer can only come from the stored path.
TEST(VmControl, ResolvedSlotDirectoryStaysKnown) {
  TEMP_DIR dir;
  ASSERT_EQ(resolve_slot_directory(), 0);
  std::string doomed = dir.path() + "/doomed";
  ASSERT_EQ(mkdir(doomed.c_str(), 0700), 0);
  ASSERT_EQ(chdir(doomed.c_str()), 0);
  ASSERT_EQ(rmdir(doomed.c_str()), 0);
  EXPECT_EQ(slot_directory(), dir.path());  // resolved once, kept for the run
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
}

}  // namespace

namespace {

using ExtensionPack = FakeVbmTest;

// In these cases the module line decides: VBoxVRDP is enough under an unknown pack name, while a
// known name without a module line is not. A failing exit status makes the answer false even when
// the text would match.
TEST_F(ExtensionPack, FoundUnderEitherNameOrByItsRemoteDesktopModule) {
  struct {
    const char* output;
    int exit_status;
    bool found;
  } const cases[] = {
      {"Pack no. 0:   Oracle VM VirtualBox Extension Pack\nVRDE Module:  VBoxVRDP\n", 0, true},
      {"Pack no. 0:   Oracle VirtualBox Extension Pack\nVRDE Module:    VBoxVRDP\n", 0, true},
      {"Pack no. 0:   Some Future Name\nVRDE Module:    VBoxVRDP\n", 0, true},
      {"Pack no. 0:   Some Future Name\nVRDE Module:    OtherVRDP\n", 0, false},
      {"Pack no. 0:   Oracle VirtualBox Extension Pack\n", 0, false},
      {"Extension Packs: 0\n", 0, false},
      {"Pack no. 0:   Oracle VirtualBox Extension Pack\nVRDE Module:    VBoxVRDP\n", 1, false},
  };
  for (const auto& c : cases) {
    set_output(c.output);
    set_exit(c.exit_status);
    EXPECT_EQ(control_.has_remote_desktop_extpack(), c.found) << c.output;
  }
}

}  // namespace

namespace {

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The guest's lines that reach the job's log, over a day of one pass a
// second: a guest that floods its log adds at most the burst and the
// refill rate, with at most one line a minute saying what was dropped; a
// guest that logs as jobs do (a line every ten seconds, or a progress line
// every second) loses nothing.
TEST(GuestLogBudget, AFloodIsBoundedAndAnOrdinaryLogIsWhole) {
  struct {
    const char* name;
    int lines_a_pass;  // each of 100 bytes
    int every;         // passes between writes
  } const cases[] = {{"flood", 20, 1}, {"ordinary", 1, 10}, {"a line a second", 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GUEST_LOG_BUDGET budget;
    double copied = 0;
    size_t written = 0, dropped = 0;
    STDERR_CAPTURE capture;
    for (int second = 0; second < 86400; ++second) {
      double now = 5000.0 + second;
      if (second % c.every == 0) {
        for (int i = 0; i < c.lines_a_pass; ++i, ++written) {
          if (guest_line_allowed(budget, 100, now)) {
            copied += 100;
          } else {
            ++dropped;
          }
        }
      }
      note_dropped_guest_lines(budget, now);
    }
    std::string log = capture.stop();
    if (dropped == 0) {
      EXPECT_EQ(copied, 100.0 * static_cast<double>(written));
      EXPECT_EQ(log, "");
      continue;
    }
    EXPECT_LE(copied, kGuestLogBurstBytes + kGuestLogBytesPerSecond * 86400);
    EXPECT_GT(copied, kGuestLogBytesPerSecond * 86400 / 2);  // the budget refills
    EXPECT_LE(count_of(log, "WARNING: "), 1441u);
    EXPECT_GE(count_of(log, " more lines of the guest's log were not copied.\n"), 1400u);
  }
}

// A controller whose priority changes answer as scripted, one answer a
// call: its result and the nice value the process is left with.
class SCRIPTED_NICE_CONTROL : public VBOX_CONTROL {
 public:
  int set_vm_nice(int nice_value, int& now) override {
    asked.push_back(nice_value);
    if (answers.empty()) return ERR_SIGNAL_OP;
    now = answers.front().second;
    int result = answers.front().first;
    answers.erase(answers.begin());
    return result;
  }
  std::vector<std::pair<int, int>> answers;
  std::vector<int> asked;
};

// The lines say what happened to the VM's process: the change when it was
// made, one NOTE a run for each kind of refusal with the value it kept,
// nothing for a process that is gone or not known yet.
TEST(VmPriority, LinesSayWhatHappened) {
  const std::string lowered = "Lowering VM Process priority.\n";
  const std::string restored = "Restoring VM Process priority.\n";
  const std::string stays =
      "NOTE: The VM Process priority cannot be restored: it stays at nice 10 (raising a priority "
      "needs a privilege this account does not have).\n";
  const std::string keeps = "NOTE: The VM Process keeps the lower priority it runs at (nice 19).\n";
  struct {
    const char* name;
    std::vector<std::pair<int, int>> answers;  // lower, restore, lower, restore
    std::string lines;                         // in order
  } const cases[] = {
      {"changed each time",
       {{0, 10}, {0, 0}, {0, 10}, {0, 0}},
       lowered + restored + lowered + restored},
      {"an ordinary account: raising is refused",
       {{0, 10}, {ERR_USER_PERMISSION, 10}, {0, 10}, {ERR_USER_PERMISSION, 10}},
       lowered + stays + lowered},
      {"started at nice 19 by the client",
       {{ERR_USER_PERMISSION, 19},
        {ERR_USER_PERMISSION, 19},
        {ERR_USER_PERMISSION, 19},
        {ERR_USER_PERMISSION, 19}},
       keeps + "NOTE: The VM Process priority cannot be restored: it stays at nice 19 (raising a "
               "priority needs a privilege this account does not have).\n"},
      {"the process is gone",
       {{ERR_NOT_FOUND, 0}, {ERR_NOT_FOUND, 0}, {0, 10}, {0, 0}},
       lowered + restored},
      {"another failure",
       {{ERR_SIGNAL_OP, 0}, {0, 0}, {0, 10}, {0, 0}},
       "NOTE: The VM Process priority cannot be lowered (signal op): it stays at nice 0.\n" +
           restored + lowered + restored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SCRIPTED_NICE_CONTROL control;
    control.vm_process_id = 4242;
    control.answers = c.answers;
    STDERR_CAPTURE capture;
    control.lower_vm_priority();
    control.restore_vm_priority();
    control.lower_vm_priority();
    control.restore_vm_priority();
    std::string log = capture.stop();
    std::string text;  // without the time stamps
    for (size_t at = 0; at < log.size();) {
      size_t end = log.find('\n', at);
      std::string line = log.substr(at, end - at);
      // "YYYY-MM-DD HH:MM:SS (PID): " before the controller's text.
      size_t text_at = line.find("): ");
      text += (text_at == std::string::npos ? line : line.substr(text_at + 3)) + "\n";
      at = end == std::string::npos ? log.size() : end + 1;
    }
    EXPECT_EQ(text, c.lines) << log;
    EXPECT_EQ(control.asked, std::vector<int>({10, 0, 10, 0}));
  }
  // Before the process is known: no change asked for, no line.
  SCRIPTED_NICE_CONTROL unknown;
  STDERR_CAPTURE capture;
  unknown.lower_vm_priority();
  unknown.restore_vm_priority();
  EXPECT_EQ(capture.stop(), "");
  EXPECT_TRUE(unknown.asked.empty());
}

// A real process of the account's: lowered to nice 10; raised back to 0
// only with the privilege (root's), else left at 10 with the line saying
// so. The account rows (AsAccount.*) run this as an ordinary account.
TEST(VmPriority, ARealProcessIsChangedAsTheLineSays) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  VBOX_CONTROL control;
  control.vm_process_id = child;
  STDERR_CAPTURE capture;
  control.lower_vm_priority();
  int lowered = getpriority(PRIO_PROCESS, static_cast<id_t>(child));
  control.restore_vm_priority();
  int restored = getpriority(PRIO_PROCESS, static_cast<id_t>(child));
  std::string log = capture.stop();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(lowered, 10);
  EXPECT_NE(log.find(" Lowering VM Process priority.\n"), std::string::npos) << log;
  if (geteuid() == 0) {
    EXPECT_EQ(restored, 0);
    EXPECT_NE(log.find(" Restoring VM Process priority.\n"), std::string::npos) << log;
  } else {
    EXPECT_EQ(restored, 10);
    EXPECT_EQ(log.find("Restoring VM Process priority."), std::string::npos) << log;
    EXPECT_NE(log.find(" NOTE: The VM Process priority cannot be restored: it stays at nice 10 "),
              std::string::npos)
        << log;
  }
}

}  // namespace
