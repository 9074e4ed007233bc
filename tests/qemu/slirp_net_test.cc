// QEMU's network of its own: the child in namespaces of its own that waits
// for its owner, slirp4netns linking them and holding the host's ports,
// its API's answers, the tap's rate limit and what a host may lack.
#include "qemu/slirp_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "lib/errors.h"
#include "lib/file_util.h"
#include "qemu/qemu_process.h"
#include "tests/support/test_support.h"

namespace {

// A child of start_qemu_process with a network of its own, running
// `script` once let go; its pipes' owner ends in `report` and `go`.
pid_t start_in_own_network(const std::string& folder, const std::string& script, int& report,
                           int& go, const std::string& resolv = "") {
  int up[2], down[2];
  if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0) return -1;
  QEMU_PROCESS how;
  how.folder = folder;
  how.own_network = true;
  how.resolv_conf = resolv;
  how.report_fd = up[1];
  how.go_fd = down[0];
  how.parent_fds[0] = up[0];
  how.parent_fds[1] = down[1];
  pid_t child = start_qemu_process({"/bin/sh", "-c", script}, how);
  close(up[1]);
  close(down[0]);
  report = up[0];
  go = down[1];
  return child;
}

char read_report(int fd) {
  pollfd readable = {fd, POLLIN, 0};
  char code = -1;
  if (poll(&readable, 1, 30000) == 1 && read(fd, &code, 1) != 1) code = -1;
  return code;
}

std::string link_of(const std::string& path) {
  char target[256] = "";
  ssize_t length = readlink(path.c_str(), target, sizeof target);
  return std::string(target, length > 0 ? static_cast<size_t>(length) : 0);
}

TEST(OwnNetwork, TheChildWaitsInNamespacesOfItsOwnUntilLetGo) {
  TEMP_DIR dir;
  std::string folder = dir.file("runtime");
  mkdir(folder.c_str(), 0700);
  std::string resolv = dir.file("resolv.conf");
  write_file(resolv, "nameserver 10.0.5.3\n");
  int report = -1, go = -1;
  pid_t child = start_in_own_network(
      folder,
      "readlink /proc/self/ns/net > net; id -u > uid; cat /etc/resolv.conf > resolv; "
      "ip -o link show 2>/dev/null | wc -l > links",
      report, go, resolv);
  ASSERT_GT(child, 0);
  ASSERT_EQ(read_report(report), 0);
  // Not run before it is let go: the owner links the namespace meanwhile.
  EXPECT_EQ(read_file("/proc/" + std::to_string(child) + "/cmdline").find("/bin/sh"),
            std::string::npos);
  EXPECT_FALSE(path_exists((folder + "/net").c_str()));
  std::string child_net = link_of("/proc/" + std::to_string(child) + "/ns/net");
  EXPECT_NE(child_net, link_of("/proc/self/ns/net"));
  ASSERT_EQ(write(go, "g", 1), 1);
  close(go);
  close(report);
  int status = wait_child(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(folder + "/net"), child_net + "\n");
  EXPECT_EQ(read_file(folder + "/uid"), "0\n");  // the namespace's root, the user outside
  EXPECT_EQ(read_file(folder + "/resolv"), "nameserver 10.0.5.3\n");
  std::string links = read_file(folder + "/links");
  if (!links.empty() && links != "0\n") {
    EXPECT_EQ(links, "1\n");  // the loopback only
  }
  EXPECT_NE(read_file("/etc/resolv.conf"), "nameserver 10.0.5.3\n");  // the host's is its own
}

TEST(OwnNetwork, AChildWhoseOwnerGoesEndsWithoutRunning) {
  TEMP_DIR dir;
  std::string folder = dir.file("runtime");
  mkdir(folder.c_str(), 0700);
  int report = -1, go = -1;
  pid_t child = start_in_own_network(folder, "echo ran > ran", report, go);
  ASSERT_GT(child, 0);
  ASSERT_EQ(read_report(report), 0);
  close(go);  // the owner gives up
  close(report);
  int status = wait_child(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_FALSE(path_exists((folder + "/ran").c_str()));
}

// A unix socket in `folder` under slirp4netns's API name that takes one
// connection, keeps what it was sent in `got` and answers `answer` (none
// when empty), then closes.
class FAKE_API {
 public:
  FAKE_API(const std::string& folder, std::string answer) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string path = folder + "/" + kSlirpSocket;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 1);
    thread_ = std::thread([this, answer] {
      int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      char chunk[4096];
      ssize_t n = read(client, chunk, sizeof chunk);
      if (n > 0) got.assign(chunk, static_cast<size_t>(n));
      if (!answer.empty()) (void)!write(client, answer.data(), answer.size());
      close(client);
    });
  }
  ~FAKE_API() {
    thread_.join();
    close(fd_);
  }
  std::string got;

 private:
  int fd_ = -1;
  std::thread thread_;
};

TEST(SlirpApi, ATakenPortIsTellableFromOtherFailures) {
  TEMP_DIR dir;
  struct {
    const char* name;
    std::string answer;
    int result;
    const char* error;
  } const cases[] = {
      {"held", "{\"return\": {\"id\": 1}}", 0, ""},
      {"taken", "{\"error\": {\"desc\": \"bad request: add_hostfwd: slirp_add_hostfwd failed\"}}",
       ERR_BIND_FAILED, "bad request: add_hostfwd: slirp_add_hostfwd failed"},
      {"no answer", "", ERR_CONNECT_FAILED, "no answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder = dir.file(c.name);
    mkdir(folder.c_str(), 0700);
    std::string error;
    int result;
    {
      FAKE_API api(folder, c.answer);
      result = slirp_request(folder, hostfwd_request(5901, 5900), error, 20);
      // The fake's thread is done once it is destroyed.
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(error, c.error);
  }
  std::string error;
  EXPECT_EQ(slirp_request(dir.file("none"), hostfwd_request(5901, 5900), error, 5),
            ERR_CONNECT_FAILED);
}

TEST(TapRate, TheBucketHoldsATicksBytesAndAWholePacket) {
  struct {
    int kilobytes;
    const char* arguments;
  } const cases[] = {
      {0, "qdisc del dev tap0 root"},
      {32, "qdisc replace dev tap0 root tbf rate 32768bps burst 16384 latency 400ms"},
      {100000, "qdisc replace dev tap0 root tbf rate 102400000bps burst 1024000 latency 400ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(tap_rate_arguments(c.kilobytes), c.arguments);
}

TEST(MissingPiece, NamesWhatTheHostLacks) {
  TEMP_DIR dir;
  std::string with = dir.file("with"), without = dir.file("without");
  mkdir(with.c_str(), 0755);
  mkdir(without.c_str(), 0755);
  write_file(with + "/slirp4netns", "#!/bin/sh\n");
  chmod((with + "/slirp4netns").c_str(), 0755);
  const char* saved = getenv("PATH");
  std::string path = saved != nullptr ? saved : "";
  struct {
    const char* name;
    std::string search;
    std::string tun;
    std::string reason;  // its start; "" for none
  } const cases[] = {
      {"no slirp4netns", without, "/dev/null",
       "Under QEMU the job's network needs slirp4netns, which is not installed"},
      {"no tun device", with, dir.file("tun"),
       "Under QEMU the job's network needs " + dir.file("tun") + " readable and writable"},
      {"all there", with, "/dev/null", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("PATH", c.search.c_str(), 1);
    std::string found;
    std::string reason = missing_network_piece(c.tun, found);
    EXPECT_EQ(reason.substr(0, c.reason.size()), c.reason) << reason;
    EXPECT_EQ(reason.empty(), c.reason.empty()) << reason;
    if (reason.empty()) {
      EXPECT_EQ(found, with + "/slirp4netns");
    }
  }
  setenv("PATH", path.c_str(), 1);
  std::string found;
  EXPECT_EQ(missing_network_piece(dir.file("tun"), found),
            "Under QEMU the job's network needs " + dir.file("tun") +
                " readable and writable by this account (No such file or directory): give it "
                "mode 0666, as most distributions do.");
}

// The real slirp4netns linking a namespace: it holds a free host port and
// says that a taken one is, and it ends when asked.
TEST(Slirp4netns, LinksTheNamespaceAndHoldsTheHostsPorts) {
  std::string found;
  std::string missing = missing_network_piece("/dev/net/tun", found);
  ASSERT_EQ(missing, "") << "the test command installs slirp4netns";
  TEMP_DIR dir;
  std::string folder = dir.file("runtime");
  mkdir(folder.c_str(), 0700);
  int report = -1, go = -1;
  pid_t child = start_in_own_network(folder, "exec sleep 60", report, go);
  ASSERT_GT(child, 0);
  ASSERT_EQ(read_report(report), 0);
  SLIRP_NET net;
  ASSERT_EQ(start_slirp(found, child, folder, net), 0);
  EXPECT_EQ(wait_slirp_ready(net, 60), 0) << read_file(folder + "/" + kSlirpErrors);
  // A port of the host's loopback taken by another program.
  int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  int port = ntohs(address.sin_port);
  std::string error;
  EXPECT_EQ(slirp_request(folder, hostfwd_request(port, 10080), error, 20), ERR_BIND_FAILED);
  EXPECT_NE(error, "");
  close(taken);
  EXPECT_EQ(slirp_request(folder, hostfwd_request(port, 10080), error, 20), 0) << error;
  // Held by slirp4netns now: a bind of it fails.
  int again = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_NE(bind(again, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(again);
  pid_t slirp = net.pid;
  stop_slirp(net, 5);
  EXPECT_EQ(net.pid, 0);
  EXPECT_NE(kill(slirp, 0), 0);  // reaped
  ASSERT_EQ(write(go, "g", 1), 1);
  close(go);
  close(report);
  kill(child, SIGKILL);
  wait_child(child);
}

}  // namespace
