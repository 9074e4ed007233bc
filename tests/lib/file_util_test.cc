/*
 * Checks the file helpers and the lock file against a real file system: what they return, what
 * they leave on disk and what they hand back after a failure. Relative names land in the temporary
 * directory that the fixture makes the current one. Helpers that retry run on a fake clock, which
 * records their pauses, so the waiting can be measured without being spent. Locks are also tried
 * from child processes, because a process is never refused its own record lock.
 */
#include "lib/file_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <set>
#include <string>

#include "lib/errors.h"
#include "lib/lock_file.h"
#include "tests/support/test_support.h"

namespace {

class FileUtil : public ::testing::Test {
 protected:
  TEMP_DIR dir_;
};

// A 20,000-byte file whose every position can be told apart.
std::string patterned(size_t size) {
  std::string text;
  // 7 and 26 share no factor, so 26 neighbours all differ, and each further row of 26 starts one
  // letter later: position 0 gives 'a', 1 gives 'h', 26 gives 'b'. A shifted or swapped piece
  // therefore shows up in a comparison.
  for (size_t i = 0; i < size; ++i) text += static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return text;
}

TEST_F(FileUtil, PathTests) {
  write_file("plain", "x");
  mkdir("dir", 0700);
  symlink("dir", "dir_link");
  symlink("missing", "dangling");
  // path_exists() follows links, so a dangling one does not exist, while is_directory() judges the
  // name itself and says no to a link to a directory.
  struct {
    const char* path;
    bool exists, directory, link;
  } const cases[] = {
      {"plain", true, false, false},    {"dir", true, true, false},
      {"dir_link", true, false, true},  {"dangling", false, false, true},
      {"missing", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_exists(c.path), c.exists) << c.path;
    EXPECT_EQ(is_directory(c.path), c.directory) << c.path;
    EXPECT_EQ(is_symbolic_link(c.path), c.link) << c.path;
  }
}

TEST_F(FileUtil, FileSize) {
  write_file("five", "12345");
  double size = -1;
  EXPECT_EQ(get_file_size("five", &size), 0);
  EXPECT_EQ(size, 5);
  // The -1 shows that a failed call leaves the caller's variable alone.
  size = -1;
  EXPECT_EQ(get_file_size("missing", &size), ERR_NOT_FOUND);
  EXPECT_EQ(size, -1);
}

TEST_F(FileUtil, MakeDirIgnoresTheUmask) {
  // Under this mask a plain mkdir with 0771 would give 0700. The mask belongs to the whole
  // process, so it is put back before any check can end the test.
  mode_t old_mask = umask(077);
  EXPECT_EQ(make_dir("shared"), 0);
  umask(old_mask);
  struct stat info;
  ASSERT_EQ(stat("shared", &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0771u);
  EXPECT_EQ(make_dir("shared"), 0);  // already there
}

TEST_F(FileUtil, MakeDirOnALinkToADirectoryFails) {
  mkdir("real", 0700);
  symlink("real", "link");
  // An existing directory counts as success, but a link to one does not.
  EXPECT_EQ(make_dir("link"), ERR_MKDIR_FAILED);
  EXPECT_EQ(make_dir("no/such/parent"), ERR_MKDIR_FAILED);
}

TEST_F(FileUtil, CopyKeepsContentAndMode) {
  // 200000 bytes are three full chunks (196608) and a rest of 3392, so a partial last chunk is
  // covered too.
  std::string content = patterned(200000);  // several 64 KiB chunks
  write_file("source", content);
  chmod("source", 0600);
  EXPECT_EQ(copy_file("source", "copy"), 0);
  EXPECT_EQ(read_file("copy"), content);
  struct stat info;
  ASSERT_EQ(stat("copy", &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(FileUtil, CopyFailures) {
  FAKE_CLOCK clock;  // the failed open of the destination sleeps once
  EXPECT_EQ(copy_file("missing", "copy"), ERR_FOPEN_FAILED);
  write_file("source", "x");
  EXPECT_EQ(copy_file("source", "no/such/dir/copy"), ERR_FOPEN_FAILED);
}

TEST_F(FileUtil, CopyToAFullDeviceFails) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  write_file("source", patterned(1000));
  // The device opens normally and refuses the data, so the error must come from the writing and
  // not from the open.
  EXPECT_EQ(copy_file("source", "/dev/full"), ERR_FWRITE_FAILED);
}

TEST_F(FileUtil, DeleteFile) {
  FAKE_CLOCK clock;
  EXPECT_EQ(delete_file("missing"), 0);
  write_file("present", "x");
  EXPECT_EQ(delete_file("present"), 0);
  EXPECT_FALSE(path_exists("present"));
  // Neither a missing file nor a first successful try may cost a pause.
  EXPECT_TRUE(clock.pauses.empty());
}

TEST_F(FileUtil, DeleteFileGivesUpAfterAboutFiveSeconds) {
  FAKE_CLOCK clock;
  mkdir("stubborn", 0700);  // unlink() never removes a directory
  std::string path = dir_.file("stubborn");
  EXPECT_EQ(delete_file(path.c_str()), ERR_UNLINK_FAILED);
  // Retries go on for about 5 s with pauses of at most 2 s, so the total can miss 5 by one pause
  // either way: 3 to 7 s.
  EXPECT_GE(clock.total_paused(), 5.0 - 2.0);
  EXPECT_LE(clock.total_paused(), 5.0 + 2.0);
  for (double pause : clock.pauses) EXPECT_LE(pause, 2.0);
  // The path that could not be removed is left in this global for the caller to report.
  EXPECT_EQ(std::string(talve_failed_file), path);
}

TEST_F(FileUtil, FopenRetry) {
  FAKE_CLOCK clock;
  EXPECT_EQ(fopen_retry("missing", "r"), nullptr);
  EXPECT_TRUE(clock.pauses.empty());  // no waiting for a file that is not there

  EXPECT_EQ(fopen_retry("no/such/dir/file", "w"), nullptr);
  ASSERT_EQ(clock.pauses.size(), 1u);  // one random sleep, then not EINTR: give up
  EXPECT_LE(clock.pauses[0], 1.0);

  FILE* file = fopen_retry("new", "w");
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(fcntl(fileno(file), F_GETFD) & FD_CLOEXEC);
  fclose(file);
}

TEST_F(FileUtil, FopenRetryOpensCloseOnExec) {
  write_file("present", "x");
  for (const char* mode : {"r", "w", "a", "rb", "wb", "r+"}) {
    FILE* file = fopen_retry("present", mode);
    ASSERT_NE(file, nullptr) << mode;
    EXPECT_NE(fcntl(fileno(file), F_GETFD) & FD_CLOEXEC, 0) << mode;
    fclose(file);
  }
}

// Every step of a write is checked: a full device fails at the flush (or,
// for a block larger than the buffer, at the write itself), and a pipe
// cannot be synced.
TEST_F(FileUtil, WriteAndCloseReportsTheStepThatFailed) {
  // The read end stays open until after the loop; closed earlier, the write would raise SIGPIPE
  // before the sync is reached.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // 10 bytes fit into the stream's buffer and meet the full device at the flush; 1 MiB does not
  // fit and fails in the write.
  struct {
    const char* name;
    FILE* file;
    size_t size;
    bool sync;
    int expected;
  } const cases[] = {
      {"small to a full device", fopen("/dev/full", "we"), 10, false, ERR_FFLUSH_FAILED},
      {"large to a full device", fopen("/dev/full", "we"), 1 << 20, false, ERR_FWRITE_FAILED},
      {"synced pipe", fdopen(pipe_fds[1], "w"), 10, true, ERR_FSYNC_FAILED},
      {"plain file", fopen("plain", "we"), 10, true, 0},
  };
  std::string data(1 << 20, 'd');
  for (const auto& c : cases) {
    ASSERT_NE(c.file, nullptr) << c.name;
    EXPECT_EQ(write_and_close(c.file, data.data(), c.size, c.sync), c.expected) << c.name;
  }
  close(pipe_fds[0]);
  EXPECT_EQ(read_file("plain"), data.substr(0, 10));
}

TEST_F(FileUtil, AtomicWriteKeepsTheOldContentOnFailure) {
  EXPECT_EQ(write_file_atomically("state", "first\n"), 0);
  EXPECT_EQ(read_file("state"), "first\n");
  EXPECT_FALSE(path_exists("state.tmp"));
  mkdir("state.tmp", 0700);  // the temporary file cannot be created
  EXPECT_EQ(write_file_atomically("state", "second\n"), ERR_FOPEN_FAILED);
  EXPECT_EQ(read_file("state"), "first\n");
  rmdir("state.tmp");
  mkdir("busy", 0700);  // a directory with content cannot be replaced
  write_file("busy/inside", "x");
  EXPECT_EQ(write_file_atomically("busy", "text"), ERR_RENAME_FAILED);
  // A failed rename must also clean up the temporary file, or it would stay behind beside the
  // target.
  EXPECT_FALSE(path_exists("busy.tmp"));
  EXPECT_TRUE(is_directory("busy"));
}

TEST_F(FileUtil, DirectoryScanSkipsHiddenNames) {
  mkdir("d", 0700);
  for (const char* name : {"d/a", "d/b", "d/.hidden", "d/..x"}) write_file(name, "");
  DIR_SCANNER scanner = dir_scan_open("d");
  ASSERT_NE(scanner, nullptr);
  // Directory order is not defined, so the names are compared as a set.
  std::set<std::string> names;
  std::string name;
  while (dir_scan_next(scanner, name)) names.insert(name);
  dir_scan_close(scanner);
  EXPECT_EQ(names, (std::set<std::string>{"a", "b"}));

  DIR_SCANNER none = dir_scan_open("missing");
  EXPECT_EQ(none, nullptr);
  // A scanner that failed to open may still be passed on: the scan ends at once and the close
  // accepts it, so callers need no check of their own.
  EXPECT_FALSE(dir_scan_next(none, name));
  dir_scan_close(none);
}

TEST_F(FileUtil, PathInCwd) {
  char out[kPathSize];
  path_in_cwd("vbox_job.xml", out);
  EXPECT_EQ(std::string(out), dir_.file("vbox_job.xml"));
  // An empty name gives the directory itself.
  path_in_cwd("", out);
  EXPECT_EQ(std::string(out), dir_.path());
}

TEST_F(FileUtil, ReadFileBufferHeadTailAndWhole) {
  std::string content = patterned(20000);
  write_file("log", content);
  struct {
    // 0 means no limit, and a limit above the size gives the whole file. With 8192 of 20000 bytes
    // the tail starts at 11808.
    size_t max_length;
    bool tail;
    std::string expected;
  } const cases[] = {
      {8192, true, content.substr(20000 - 8192)},
      {8192, false, content.substr(0, 8192)},
      {0, false, content},
      {0, true, content},
      {30000, true, content},
  };
  for (const auto& c : cases) {
    char* buffer = nullptr;
    ASSERT_EQ(read_file_buffer("log", &buffer, c.max_length, c.tail), 0);
    EXPECT_EQ(std::string(buffer), c.expected) << c.max_length << " " << c.tail;
    // The buffer is allocated by the call and belongs to the caller, who must free() it.
    free(buffer);
  }
}

TEST_F(FileUtil, ReadFileTextStopsAtAZeroByte) {
  write_file("nul", std::string("before\0after", 12));
  std::string text = "old";
  EXPECT_EQ(read_file_text("nul", text, 0, false), 0);
  EXPECT_EQ(text, "before");
  EXPECT_EQ(read_file_text("missing", text, 0, false), ERR_NOT_FOUND);
  // On failure the text is emptied, so the result of the call before cannot be mistaken for this
  // one's.
  EXPECT_EQ(text, "");
}

TEST_F(FileUtil, LockIsTheProcesssOwn) {
  LOCKFILE_HANDLE handle;
  EXPECT_EQ(lock(handle, "talve_lockfile"), 0);
  EXPECT_TRUE(handle.locked);
  // Locking again through a handle that already holds the lock succeeds.
  EXPECT_EQ(lock(handle, "talve_lockfile"), 0);
  LOCKFILE_HANDLE second;
  EXPECT_EQ(lock(second, "talve_lockfile"), 0);  // record locks belong to the process
  EXPECT_TRUE(fcntl(handle.fd, F_GETFD) & FD_CLOEXEC);
}

// Runs lock() in a child process and returns its result code.
int lock_in_child(const char* path) {
  pid_t child = fork();
  if (child == 0) {
    LOCKFILE_HANDLE handle;
    // An exit status holds 0 to 255, so the negative code travels negated: -108 leaves as 108 and
    // is turned back below. _exit() skips the exit handlers and the buffered output inherited from
    // the parent.
    _exit(-lock(handle, path));
  }
  int status = wait_child(child);
  // Result codes are 0 or negative, so 1 can only mean that the child did not exit normally.
  return WIFEXITED(status) ? -WEXITSTATUS(status) : 1;
}

TEST_F(FileUtil, LockIsRefusedToAnotherProcessUntilUnlocked) {
  LOCKFILE_HANDLE handle;
  ASSERT_EQ(lock(handle, "talve_lockfile"), 0);
  EXPECT_EQ(lock_in_child("talve_lockfile"), ERR_FCNTL_FAILED);
  EXPECT_EQ(unlock(handle, "talve_lockfile"), 0);
  EXPECT_FALSE(handle.locked);
  EXPECT_EQ(handle.fd, -1);
  EXPECT_FALSE(path_exists("talve_lockfile"));
  // The child ends without unlock(): the kernel drops its lock, but the file it created remains.
  EXPECT_EQ(lock_in_child("talve_lockfile"), 0);
  EXPECT_TRUE(path_exists("talve_lockfile"));  // created again
}

TEST_F(FileUtil, RefusedLockKeepsItsDescriptorForTheNextTry) {
  pid_t holder = hold_lock_in_child("talve_lockfile");
  ASSERT_GT(holder, 0);
  KILL_ON_EXIT guard(holder);

  LOCKFILE_HANDLE handle;
  EXPECT_EQ(lock(handle, "talve_lockfile"), ERR_FCNTL_FAILED);
  // A refusal leaves the file open, and the later success must reuse this descriptor rather than
  // open a second one.
  int fd = handle.fd;
  EXPECT_GE(fd, 0);
  kill(holder, SIGKILL);
  // The lock is gone once the holder has ended, so the next try must wait for that and not just
  // for the signal to be sent.
  wait_child(holder);
  EXPECT_EQ(lock(handle, "talve_lockfile"), 0);
  EXPECT_EQ(handle.fd, fd);
}

TEST_F(FileUtil, LockOnAnUnopenablePathFails) {
  LOCKFILE_HANDLE handle;
  EXPECT_EQ(lock(handle, "no/such/dir/talve_lockfile"), ERR_OPEN_FAILED);
  // Unlike a refused lock, a failed open leaves no descriptor to keep.
  EXPECT_EQ(handle.fd, -1);
}

}  // namespace

TEST_F(FileUtil, DurableWriteReplacesTheWholeFileOrNothing) {
  write_file("record.txt", "old\n");
  EXPECT_EQ(write_file_durably("record.txt", "new text\n"), 0);
  EXPECT_EQ(read_file("record.txt"), "new text\n");
  EXPECT_FALSE(path_exists("record.txt.tmp"));
  // Empty text is valid and still creates the file.
  EXPECT_EQ(write_file_durably("fresh.txt", ""), 0);
  EXPECT_TRUE(path_exists("fresh.txt"));
  // A folder that cannot take the temporary file: the old file stays.
  ASSERT_EQ(mkdir("sub", 0700), 0);
  write_file("sub/kept.txt", "kept\n");
  // A directory in the place of the temporary name makes its creation fail. The code differs from
  // write_file_atomically(), which reports ERR_FOPEN_FAILED in the same situation.
  ASSERT_EQ(mkdir("sub/kept.txt.tmp", 0700), 0);
  EXPECT_EQ(write_file_durably("sub/kept.txt", "lost\n"), ERR_WRITE_FAILED);
  EXPECT_EQ(read_file("sub/kept.txt"), "kept\n");
}
