// Every kind of file the wrapper opens is close-on-exec: a command started
// while they are all open (as VBoxManage is, constantly) inherits only its
// standard input, output and error. The child is this test binary itself,
// re-run to list its open descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "floppyio/floppy_io.h"
#include "lib/diagnostics.h"
#include "lib/file_util.h"
#include "lib/lock_file.h"
#include "lib/shmem.h"
#include "lib/socket.h"
#include "tests/support/test_support.h"

namespace {

// As the helper child: print the open descriptors and leave.
const int kListed = [] {
  if (getenv("QUARVEL_LIST_FDS") == nullptr) return 0;
  std::string open_fds;
  for (int fd = 0; fd < 1024; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) continue;
    char link[64], target[256] = {};
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    if (readlink(link, target, sizeof target - 1) < 0) target[0] = '?';
    open_fds += std::to_string(fd) + "=" + target + "\n";
  }
  if (write(STDOUT_FILENO, open_fds.data(), open_fds.size()) < 0) _exit(2);
  _exit(0);
}();

// Runs the helper through the shell, as the command runner does: one line
// "fd=target" per open descriptor.
std::string descriptors_of_a_child() {
  std::string command = "QUARVEL_LIST_FDS=1 exec /proc/" + std::to_string(getpid()) + "/exe";
  FILE* pipe = popen(command.c_str(), "re");
  if (pipe == nullptr) return "popen failed";
  char text[4096] = {};
  size_t count = fread(text, 1, sizeof text - 1, pipe);
  pclose(pipe);
  return std::string(text, count);
}

// The descriptor numbers of such a listing, as "0 1 2 ".
std::string numbers_of(const std::string& listing) {
  std::string numbers;
  for (size_t start = 0; start < listing.size();) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    numbers += listing.substr(start, listing.find('=', start) - start) + " ";
    start = end + 1;
  }
  return numbers;
}

TEST(Descriptors, ChildInheritsOnlyTheStandardStreams) {
  TEMP_DIR slot;
  ASSERT_EQ(kListed, 0);
  // What the test itself was given to pass on (the test harness may add
  // descriptors of its own beside the standard three).
  std::string before = numbers_of(descriptors_of_a_child());
  ASSERT_EQ(before.rfind("0 1 2 ", 0), 0u) << before;
  // The runtime's log: standard error reopened onto a slot file, which
  // children must keep as their own standard error.
  ASSERT_EQ(diag_setup(DIAG_OVERWRITE_STDERR, "stdout", "stderr"), 0);
  write_file("input.txt", "data");
  FILE* read_stream = fopen_retry("input.txt", "r");
  FILE* write_stream = fopen_retry("output.txt", "w");
  FILE* append_stream = fopen_retry("vbox_trace.txt", "a");
  ASSERT_TRUE(read_stream && write_stream && append_stream);
  LOCKFILE_HANDLE slot_lock;
  ASSERT_EQ(lock(slot_lock, "talve_lockfile"), 0);
  FloppyIO floppy("vm_floppy.img", 0);
  ASSERT_TRUE(floppy.ready());
  int socket_fd = -1;
  ASSERT_EQ(open_tcp_socket(&socket_fd, AF_INET), 0);
  DIR_SCANNER scanner = dir_scan_open(".");
  ASSERT_NE(scanner, nullptr);
  void* mapped = nullptr;
  ASSERT_EQ(map_create_file("talve_mmap_file", 8192, &mapped), 0);
  // Another command's pipe, as when two commands overlap.
  FILE* other = popen("cat", "we");
  ASSERT_NE(other, nullptr);

  std::string after = descriptors_of_a_child();
  EXPECT_EQ(numbers_of(after), before) << after;

  pclose(other);
  map_detach_file(mapped, 8192);
  dir_scan_close(scanner);
  close_socket(socket_fd);
  unlock(slot_lock, "talve_lockfile");
  fclose(read_stream);
  fclose(write_stream);
  fclose(append_stream);
}

}  // namespace
