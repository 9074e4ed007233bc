// The QEMU controller's pure parts: QEMU's run states as the driver's VM
// states, an ended QEMU's state, snapshot tags and their listing, and the
// files in the slot.
#include "vmcontrol/qemu/qemu_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <utime.h>

#include <cstring>

#include "tests/support/test_support.h"

namespace {

// One row of the table below: a status word from QEMU and the state expected for it. The rows are
// filled by position, so the order of the five flags must match the columns there.
struct STATUS_CASE {
  const char* status;
  const char* name;
  bool online, saving, restoring, paused, crashed;
};

TEST(QemuState, EveryRunStateReadsAsAVmState) {
  // Saving, restoring and paused come with online set, since QEMU still runs in those states. Of
  // the offline rows only "shutdown" is no crash; an unknown or empty status counts as one.
  const STATUS_CASE cases[] = {
      {"running", "running", true, false, false, false, false},
      {"paused", "paused", true, false, false, true, false},
      {"io-error", "paused", true, false, false, true, false},
      {"prelaunch", "starting", true, false, false, false, false},
      {"inmigrate", "restoring", true, false, true, false, false},
      {"restore-vm", "restoring", true, false, true, false, false},
      {"save-vm", "saving", true, true, false, false, false},
      {"shutdown", "poweroff", false, false, false, false, false},
      {"guest-panicked", "gurumeditation", false, false, false, false, true},
      {"internal-error", "gurumeditation", false, false, false, false, true},
      // A status no QEMU known here names: the driver must not wait on it.
      {"something-new", "aborted", false, false, false, false, true},
      {"", "aborted", false, false, false, false, true},
  };
  for (const STATUS_CASE& c : cases) {
    // Each check prints the status, as the loop would otherwise not show which row failed.
    QEMU_STATE state = state_of_status(c.status);
    EXPECT_STREQ(state.name, c.name) << c.status;
    EXPECT_EQ(state.online, c.online) << c.status;
    EXPECT_EQ(state.saving, c.saving) << c.status;
    EXPECT_EQ(state.restoring, c.restoring) << c.status;
    EXPECT_EQ(state.paused, c.paused) << c.status;
    EXPECT_EQ(state.crashed, c.crashed) << c.status;
  }
}

TEST(QemuState, AnEndedQemuIsAPowerOffOnlyWhenTheGuestEndedIt) {
  // The wait status is in the raw form waitpid gives on Linux: the exit code sits in the second
  // byte, so 1 << 8 is exit code 1, while a bare signal number means killed by that signal and
  // 0x80 marks a core dump.
  struct EXIT_CASE {
    int wait_status;
    const char* errors;
    const char* name;
  };
  // Exit code 0 alone does not make a power-off: the second row has it too, but its error text
  // tells of signal 15, so the state is "aborted".
  const EXIT_CASE cases[] = {
      {0, "", "poweroff"},  // the guest powered itself off
      {0, "qemu-system-x86_64: terminating on signal 15 from pid 77 (<unknown process>)\n",
       "aborted"},
      {1 << 8, "qemu-system-x86_64: cannot set up guest memory 'pc.ram'\n", "aborted"},
      {SIGKILL, "", "aborted"},
      {SIGSEGV | 0x80, "", "aborted"},  // with a core dump
  };
  for (const EXIT_CASE& c : cases) {
    QEMU_STATE state = state_of_exit(c.wait_status, c.errors);
    EXPECT_STREQ(state.name, c.name) << c.wait_status << " " << c.errors;
    EXPECT_FALSE(state.online);
    EXPECT_EQ(state.crashed, strcmp(c.name, "aborted") == 0);
  }
}

TEST(QemuSnapshots, TagsAreTheElapsedSecondsAndNeverTheCurrentOne) {
  // The fraction is dropped, not rounded (3599.9 gives 3599), and a negative time counts as 0.
  // Only when the result equals the current tag is a suffix added.
  EXPECT_EQ(snapshot_tag(3599.9, ""), "talve_3599");
  EXPECT_EQ(snapshot_tag(0, ""), "talve_0");
  EXPECT_EQ(snapshot_tag(-5, ""), "talve_0");
  EXPECT_EQ(snapshot_tag(18.2, "talve_18"), "talve_18_2");
  EXPECT_EQ(snapshot_tag(18.2, "talve_17"), "talve_18");
}

TEST(QemuSnapshots, OnlyPlainTagsAreAccepted) {
  for (const char* good : {"talve_18", "a", "X_9"}) EXPECT_TRUE(is_snapshot_tag(good)) << good;
  // A record the guest cannot write, yet read with care: nothing that
  // could become another HMP command or option.
  for (const char* bad : {"", "talve 18", "talve_18;quit", "x,y", "../a", "t\n", "tag-1"}) {
    EXPECT_FALSE(is_snapshot_tag(bad)) << bad;
  }
  // Made of letters that are accepted singly, so only the length of 65 can be what refuses it.
  EXPECT_FALSE(is_snapshot_tag(std::string(65, 'a')));
}

TEST(QemuSnapshots, TheListingOfInfoSnapshotsGivesItsTags) {
  // As QEMU 7.2 prints it.
  const char* listing =
      "List of snapshots present on all disks:\r\n"
      "ID        TAG               VM SIZE                DATE     VM CLOCK     ICOUNT\r\n"
      "--        talve_18         92.9 MiB 2026-12-25 21:40:02 00:00:19.417           \r\n"
      "--        talve_80_2       93.1 MiB 2026-12-25 21:41:04 00:01:21.003           \r\n";
  // The title and column lines yield no tag, the "--" in the ID column is not taken for one, and
  // the tags keep the order of the listing.
  EXPECT_EQ(snapshot_tags(listing), (std::vector<std::string>{"talve_18", "talve_80_2"}));
  EXPECT_TRUE(snapshot_tags("There is no snapshot available.\r\n").empty());
  EXPECT_TRUE(snapshot_tags("").empty());
}

TEST(QemuSnapshots, ASaveRefusedForABlockerIsToldFromOtherFailures) {
  // Refusals are told apart by QEMU's text. The first two messages both begin with "Error:", so
  // that prefix cannot decide.
  EXPECT_TRUE(save_refused_by_blocker(
      "Error: Migration is disabled when VirtFS export path '/slot/shared' is mounted in the "
      "guest using mount_tag 'shared'"));
  EXPECT_FALSE(
      save_refused_by_blocker("Error: Error while writing VM state: No space left on device"));
  EXPECT_FALSE(save_refused_by_blocker("QEMU did not answer 'savevm talve_30'"));
}

TEST(QemuFiles, EverythingLiesInTheSlotsQemuFolder) {
  // Paths are compared as text only; the test creates no such slot.
  EXPECT_EQ(qemu_folder("/slots/3"), "/slots/3/qemu");
  EXPECT_EQ(qemu_file("/slots/3", kOverlayImage), "/slots/3/qemu/disk.qcow2");
  EXPECT_EQ(qemu_file("/slots/3", kCurrentSnapshot), "/slots/3/qemu/current_snapshot");
}

TEST(QemuPorts, TheRemoteDesktopPortIsADisplayPort) {
  int port = pick_vnc_port();
  // VNC display n listens on port 5900 + n, so the range allows displays 0 to 999. The test holds
  // the range, not one port.
  EXPECT_GE(port, 5900);
  EXPECT_LT(port, 6900);
}

}  // namespace
