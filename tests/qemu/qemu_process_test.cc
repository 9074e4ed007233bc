// QEMU's start as a child, with a script in its place: its runtime folder
// as working directory, files and sockets the user's only, nothing on its
// standard input, its output in the errors file, no inherited descriptor,
// the added environment, and a process group of its own when asked.
#include "qemu/qemu_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/test_support.h"

namespace {

const char* kFakeQemu =
    "#!/bin/sh\n"
    "echo \"folder $(pwd)\"\n"
    "echo \"umask $(umask)\"\n"
    "echo \"descriptors $(ls /proc/self/fd | tr '\\n' ' ')\"\n"
    "echo \"mark $QUARVEL_TEST_MARK\"\n"
    "echo \"group $(cut -d ' ' -f 5 /proc/$$/stat) pid $$\"\n"
    "if read line; then echo \"input $line\"; else echo \"no input\"; fi\n"
    "echo made >made\n"
    "mkdir folder && echo made >folder/inside\n"
    "exit 3\n";

TEST(QemuProcess, StartsInItsFolderWithNothingOfTheParents) {
  TEMP_DIR dir;
  std::string qemu = dir.file("qemu");
  write_file(qemu, kFakeQemu);
  chmod(qemu.c_str(), 0755);
  std::string folder = dir.file("runtime");
  mkdir(folder.c_str(), 0700);
  int leaked = open("/dev/null", O_RDONLY);  // not close-on-exec on purpose
  ASSERT_GE(leaked, 0);
  for (bool own_group : {true, false}) {
    QEMU_PROCESS how;
    how.folder = folder;
    how.own_group = own_group;
    how.environment = {{"QUARVEL_TEST_MARK", "stand-in"}, {"HOME", "/nowhere"}};
    pid_t child = start_qemu_process({qemu, "-S"}, how);
    ASSERT_GT(child, 0);
    int status = wait_child(child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    std::string out = read_file(folder + "/qemu.err");
    EXPECT_NE(out.find("folder " + folder + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("umask 0077\n"), std::string::npos) << out;
    EXPECT_NE(out.find("descriptors 0 1 2 3 \n"), std::string::npos) << out;  // 3: ls's own
    EXPECT_NE(out.find("mark stand-in\n"), std::string::npos) << out;
    EXPECT_NE(out.find("no input\n"), std::string::npos) << out;
    std::string group = "group " + std::to_string(own_group ? child : getpgrp()) + " pid ";
    EXPECT_NE(out.find(group), std::string::npos) << out;
    struct stat info;
    ASSERT_EQ(stat((folder + "/made").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A folder it makes is one it can search (QEMU makes the share's folders
    // so), without root's override of modes.
    ASSERT_EQ(stat((folder + "/folder").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(read_file(folder + "/folder/inside"), "made\n");
    unlink((folder + "/made").c_str());
    unlink((folder + "/folder/inside").c_str());
    rmdir((folder + "/folder").c_str());
  }
  close(leaked);
  // A folder that is not there: the child ends at once.
  QEMU_PROCESS how;
  how.folder = dir.file("missing");
  pid_t child = start_qemu_process({qemu}, how);
  ASSERT_GT(child, 0);
  int status = wait_child(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

}  // namespace
