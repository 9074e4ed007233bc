/*
 * Checks how the driver resolves, reads, removes and copies files in the directory "shared", and
 * how it turns trigger files there into trickle messages. The GuestFiles tests work on a prepared
 * set of entries, once for each value of guest_files_force_fallback. The TriggerScan tests share
 * state with the runtime: a scan that sends leaves a message in flight, and the next trigger can
 * go out only after client_takes_the_message() has cleared it. File names are relative to the
 * temporary slot, so the fixture's TEMP_DIR has to exist before SetUp() runs.
 */
#include "driver/guest_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/errors.h"
#include "lib/file_util.h"
#include "runtime/runtime_state.h"
#include "runtime/talve.h"
#include "tests/support/test_support.h"
#include "vmcontrol/vbox/vbox_control.h"

namespace {

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A slot whose "shared" holds what a hostile guest might leave there.
class GuestFiles : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    guest_files_force_fallback = GetParam();
    // Which warnings were already given outlives a single test. Without the reset, the second
    // parameter run could miss a line that the first one had logged.
    reset_guest_warnings();
    // A sibling of the slot, not a directory in it, so a file turning up there has left the slot.
    // TearDown() has to remove it by hand.
    outside_ = slot_.path() + "_outside";
    mkdir(outside_.c_str(), 0700);
    write_file(outside_ + "/t", "secret");
    mkdir("shared", 0771);
    write_file("shared/ok", "0.5\n");
    symlink("ok", "shared/link");
    symlink(outside_.c_str(), "shared/sub");
    mkdir("shared/realdir", 0700);
    write_file("shared/realdir/nested", "inside");
    mkfifo("shared/fifo", 0600);
    mkdir("shared/dir", 0700);
    write_file("shared/big", "");
    truncate("shared/big", 1 << 20);
  }
  // rmdir() takes only an empty directory, so the file goes first. The fallback switch is global
  // and is put back for tests outside this fixture.
  void TearDown() override {
    unlink((outside_ + "/t").c_str());
    rmdir(outside_.c_str());
    guest_files_force_fallback = false;
  }
  TEMP_DIR slot_;
  std::string outside_;
  VBOX_CONTROL control_;
};

TEST_P(GuestFiles, PathsAreResolvedWithoutFollowingLinks) {
  struct {
    const char* path;
    GUEST_ENTRY_KIND kind;
    int read_result;
  } const cases[] = {
      {"shared/ok", GUEST_REGULAR, 0},
      {"./shared//ok", GUEST_REGULAR, 0},
      {"shared/realdir/nested", GUEST_REGULAR, 0},
      {"shared/link", GUEST_LINK, ERR_OPEN_FAILED},
      {"shared/sub/t", GUEST_BLOCKED, ERR_OPEN_FAILED},  // behind a directory link
      {"shared/ok/x", GUEST_BLOCKED, ERR_OPEN_FAILED},   // "through" a file
      {"shared/fifo", GUEST_OTHER, ERR_OPEN_FAILED},     // never opened, so never blocks
      {"shared/dir", GUEST_OTHER, ERR_OPEN_FAILED},
      {"shared/big", GUEST_REGULAR, ERR_FILE_SIZE_TOO_BIG},
      {"shared/missing", GUEST_MISSING, ERR_NOT_FOUND},
      {"shared/nodir/x", GUEST_MISSING, ERR_NOT_FOUND},
  };
  // guest_entry() returns 0 for each row, even for a blocked or missing path: the kind carries the
  // answer. The read turns that kind into an error, and the stale text must be gone after a
  // failure.
  for (const auto& c : cases) {
    GUEST_ENTRY entry;
    EXPECT_EQ(guest_entry(c.path, entry), 0) << c.path;
    EXPECT_EQ(entry.kind, c.kind) << c.path;
    std::string text = "stale", why;
    EXPECT_EQ(guest_read_capped(c.path, 64 * 1024, text, why), c.read_result) << c.path;
    if (c.read_result != 0) {
      EXPECT_EQ(text, "") << c.path;
      if (c.read_result != ERR_NOT_FOUND) {
        EXPECT_NE(why, "") << c.path;
      }
    }
  }
  // These names are refused for their form, whatever is on disk: absolute, holding "..", or empty.
  // "shared/../x" is refused although it would stay in the slot.
  for (const char* refused : {"/etc/passwd", "shared/../x", "..", ""}) {
    GUEST_ENTRY entry;
    std::string text, why;
    EXPECT_EQ(guest_entry(refused, entry), ERR_BAD_FILENAME) << refused;
    EXPECT_EQ(guest_read_capped(refused, 100, text, why), ERR_BAD_FILENAME) << refused;
  }
  std::string text, why;
  EXPECT_EQ(guest_read_capped("shared/realdir/nested", 64, text, why), 0);
  EXPECT_EQ(text, "inside");
  EXPECT_EQ(guest_read_capped("shared/realdir/nested", 5, text, why), ERR_FILE_SIZE_TOO_BIG);
}

TEST_P(GuestFiles, TailIsTheLastBytes) {
  // 105 bytes in all; the last 8 are three of the letters and the 5 bytes of "0.75\n". A file
  // shorter than the limit, like the 4 bytes of shared/ok, comes back whole.
  write_file("shared/long", std::string(100, 'a') + "0.75\n");
  std::string text, why;
  EXPECT_EQ(guest_read_tail("shared/long", 8, text, why), 0);
  EXPECT_EQ(text, "aaa0.75\n");
  EXPECT_EQ(guest_read_tail("shared/ok", 32, text, why), 0);
  EXPECT_EQ(text, "0.5\n");
  EXPECT_EQ(guest_read_tail("shared/sub/t", 32, text, why), ERR_OPEN_FAILED);
}

TEST_P(GuestFiles, RemovalTakesTheEntryItselfAndNothingBehindALink) {
  EXPECT_EQ(guest_remove("shared/link"), 0);
  EXPECT_FALSE(is_symbolic_link("shared/link"));
  EXPECT_EQ(read_file("shared/ok"), "0.5\n");  // what it pointed at stays
  // The last component is an ordinary file, but the way to it runs through a link, so nothing is
  // removed. Below, a missing entry counts as success, while a directory is an error.
  EXPECT_EQ(guest_remove("shared/sub/t"), ERR_UNLINK_FAILED);
  EXPECT_EQ(read_file(outside_ + "/t"), "secret");
  EXPECT_EQ(guest_remove("shared/missing"), 0);
  EXPECT_EQ(guest_remove("shared/dir"), ERR_UNLINK_FAILED);
  EXPECT_EQ(guest_remove("shared/realdir/nested"), 0);
  EXPECT_FALSE(path_exists("shared/realdir/nested"));
}

TEST_P(GuestFiles, CopiesAreCreatedWhereNothingStandsWithAMaskedMode) {
  write_file("input", "data");
  chmod("input", 0777);
  std::string planted = outside_ + "/planted";
  symlink(planted.c_str(), "shared/input");  // dangling, pointing outside
  bool replaced = false;
  EXPECT_EQ(guest_copy_in("input", "shared/input", replaced), 0);
  EXPECT_TRUE(replaced);
  // Opening the link for writing would have created this file outside the slot. The link itself
  // has to go first, which is what "replaced" reports.
  EXPECT_FALSE(path_exists(planted.c_str()));
  struct stat info;
  ASSERT_EQ(lstat("shared/input", &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  // The source's 0777 loses the write bits 022, which leaves 0755.
  EXPECT_EQ(info.st_mode & 07777, 0755u);  // no write for group and others
  EXPECT_EQ(read_file("shared/input"), "data");
  EXPECT_EQ(guest_copy_in("input", "shared/input", replaced), ERR_FOPEN_FAILED);  // O_EXCL
  EXPECT_EQ(guest_copy_in("input", "shared/sub/input", replaced), ERR_FOPEN_FAILED);
  EXPECT_FALSE(path_exists((outside_ + "/input").c_str()));
  // Has work to do only when the check above failed; a leftover file would make the rmdir() in
  // TearDown() fail.
  unlink((outside_ + "/input").c_str());
  EXPECT_EQ(guest_copy_in("missing", "shared/new", replaced), ERR_FOPEN_FAILED);
  EXPECT_FALSE(path_exists("shared/new"));
}

TEST_P(GuestFiles, RefusedProgressFileIsReportedOnce) {
  control_.fraction_done_filename = "shared/link";
  double fraction = 0.25;
  STDERR_CAPTURE capture;
  read_progress_file(fraction, control_);
  read_progress_file(fraction, control_);
  std::string log = capture.stop();
  EXPECT_EQ(fraction, 0.25);
  EXPECT_EQ(count_of(log, "WARNING: 'shared/link' is a symbolic link; not read.\n"), 1u) << log;
  control_.fraction_done_filename = "shared/ok";
  read_progress_file(fraction, control_);
  EXPECT_EQ(fraction, 0.5);
}

// SetUp() reads these values through GetParam(), so each TEST_P above runs twice and must give the
// same results with and without the fallback.
INSTANTIATE_TEST_SUITE_P(Openat2AndFallback, GuestFiles, ::testing::Values(false, true));

// The runtime's side of trickles in this process: allowed, and no client
// (so a sent message stays "in flight" until the test takes it).
class TriggerScan : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_guest_warnings();
    allow_trickle_up();
    // The runtime state outlives a test; a message left pending by an earlier one would hold back
    // the first scan here.
    runtime_state().trickle_up_pending = false;
    mkdir("shared", 0771);
  }
  void client_takes_the_message() {
    runtime_state().trickle_up_pending = false;
    unlink("trickle_up.xml");
  }
  TEMP_DIR slot_;
  VBOX_CONTROL control_;
};

TEST_F(TriggerScan, OneMessageAtATimeInListOrder) {
  control_.trickle_trigger_files = {"a", "b", "c"};
  write_file("shared/a", "<n>1</n>");
  write_file("shared/c", "<n>3</n>");
  // The result true means a trigger still waits for a later pass. b has no file and is passed
  // over, so once a is taken, c is next and the scan returns false.
  EXPECT_TRUE(scan_trickle_triggers(control_));  // c waits for a to be taken
  EXPECT_EQ(read_file("trickle_up.xml"), "<variety>a</variety>\n<n>1</n>");
  EXPECT_FALSE(path_exists("shared/a"));
  EXPECT_TRUE(trickle_up_in_flight());
  EXPECT_TRUE(scan_trickle_triggers(control_));  // still not taken: nothing changes
  EXPECT_EQ(read_file("trickle_up.xml"), "<variety>a</variety>\n<n>1</n>");
  client_takes_the_message();
  EXPECT_FALSE(scan_trickle_triggers(control_));
  EXPECT_EQ(read_file("trickle_up.xml"), "<variety>c</variety>\n<n>3</n>");
  EXPECT_FALSE(path_exists("shared/c"));
}

TEST_F(TriggerScan, OversizedAndPlantedFilesAreRefused) {
  control_.trickle_trigger_files = {"big", "link", "dir"};
  write_file("shared/big", "");
  // 2 << 30 would overflow a 32-bit int, hence the long long.
  truncate("shared/big", 2LL << 30);  // 2 GiB, sparse: never read
  write_file("target", "secret");
  symlink("../target", "shared/link");
  mkdir("shared/dir", 0700);
  STDERR_CAPTURE capture;
  // A refused entry is not a waiting one, so the result is false. The big file and the link are
  // deleted; the directory stays, and the second pass meets it without warning again.
  EXPECT_FALSE(scan_trickle_triggers(control_));
  EXPECT_FALSE(scan_trickle_triggers(control_));
  std::string log = capture.stop();
  EXPECT_EQ(count_of(log,
                     "WARNING: trickle trigger file 'shared/big' holds more than the 65536 "
                     "bytes allowed; removed unsent.\n"),
            1u)
      << log;
  EXPECT_FALSE(path_exists("shared/big"));
  EXPECT_FALSE(is_symbolic_link("shared/link"));
  EXPECT_EQ(read_file("target"), "secret");
  EXPECT_EQ(count_of(log, "WARNING: 'shared/dir' is not a regular file; not read.\n"), 1u) << log;
  EXPECT_FALSE(path_exists("trickle_up.xml"));
}

TEST_F(TriggerScan, MessageThatCannotBeWrittenIsKeptAndReportedOnce) {
  control_.trickle_trigger_files = {"a"};
  write_file("shared/a", "<n>1</n>");
  mkdir("trickle_up.xml.tmp", 0700);  // the message file cannot be created
  STDERR_CAPTURE capture;
  // The trigger file is deleted only once its message is written, so a failed write loses nothing
  // and true asks for another pass. With the directory gone, the same file is sent.
  EXPECT_TRUE(scan_trickle_triggers(control_));
  EXPECT_TRUE(scan_trickle_triggers(control_));
  std::string log = capture.stop();
  EXPECT_EQ(count_of(log,
                     "WARNING: can't send trickle trigger file 'shared/a' (-108: fopen() "
                     "failed); it stays for a later pass.\n"),
            1u)
      << log;
  EXPECT_EQ(read_file("shared/a"), "<n>1</n>");
  EXPECT_FALSE(trickle_up_in_flight());
  rmdir("trickle_up.xml.tmp");
  EXPECT_FALSE(scan_trickle_triggers(control_));
  EXPECT_EQ(read_file("trickle_up.xml"), "<variety>a</variety>\n<n>1</n>");
  EXPECT_FALSE(path_exists("shared/a"));
}

TEST_F(TriggerScan, EmptyTriggerFileIsSentAndDeleted) {
  control_.trickle_trigger_files = {"empty"};
  write_file("shared/empty", "");
  EXPECT_FALSE(scan_trickle_triggers(control_));
  EXPECT_EQ(read_file("trickle_up.xml"), "<variety>empty</variety>\n");
  EXPECT_FALSE(path_exists("shared/empty"));
}

}  // namespace
