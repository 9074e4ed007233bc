/*
 * Checks that a new TCP socket is closed on exec, can be bound, and leaves the caller's variable
 * alone on failure.
 */
#include "lib/socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

TEST(OpenTcpSocket, DescriptorIsClosedAcrossExec) {
  int fd = -1;
  ASSERT_EQ(open_tcp_socket(&fd, AF_INET), 0);
  ASSERT_GE(fd, 0);
  std::string probe = "test -e /proc/self/fd/" + std::to_string(fd);
  pid_t child = fork();
  if (child == 0) {
    // The shell keeps its descriptors over exec, so test exits with 0 if the socket is still open
    // and 1 if not; 127 means the shell never ran.
    execl("/bin/sh", "sh", "-c", probe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the socket leaked into the exec'ed child";
  EXPECT_EQ(close_socket(fd), 0);
}

TEST(OpenTcpSocket, CanBindToLoopback) {
  int fd = -1;
  ASSERT_EQ(open_tcp_socket(&fd, AF_INET), 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  // The port stays 0, so the system picks a free one.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close_socket(fd);
}

TEST(OpenTcpSocket, UnknownFamilyFails) {
  int fd = 12345;
  EXPECT_EQ(open_tcp_socket(&fd, 4242), -153);
  EXPECT_EQ(fd, 12345);
}

}  // namespace
