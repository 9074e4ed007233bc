// The guest agent's client against an agent of the test's own on a unix
// socket: the answer it waits for, and a wait that signals interrupt (the
// wrapper's runtime has a 10 Hz alarm).
#include "qemu/guest_agent.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "lib/clock.h"
#include "tests/support/test_support.h"

namespace {

void on_alarm(int) {}

// Listens on `path`; answers the first connection's line with `lines`
// after `delay_ms`.
class FAKE_AGENT {
 public:
  // With `flood`, `lines` is sent again and again until the client goes
  // (or a minute passes).
  FAKE_AGENT(const std::string& path, std::string lines, int delay_ms, bool flood = false) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_, 1), 0);
    thread_ = std::thread([this, lines, delay_ms, flood] {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      char line[64];
      ssize_t got = read(fd, line, sizeof line);
      if (got > 0) request_.assign(line, static_cast<size_t>(got));
      usleep(static_cast<useconds_t>(delay_ms) * 1000);
      for (int i = 0; flood && i < 600000; ++i) {
        if (send(fd, lines.data(), lines.size(), MSG_NOSIGNAL) < 0) break;
        usleep(100);
      }
      if (send(fd, lines.data(), lines.size(), MSG_NOSIGNAL) < 0) request_ += "(write failed)";
      usleep(200000);
      close(fd);
    });
  }
  ~FAKE_AGENT() {
    thread_.join();
    close(listener_);
  }
  std::string request_;

 private:
  int listener_ = -1;
  std::thread thread_;
};

TEST(GuestAgent, WaitsForItsAnswerThroughSignals) {
  TEMP_DIR dir;
  struct sigaction action = {};
  action.sa_handler = on_alarm;  // no SA_RESTART: every wait is interrupted
  sigaction(SIGALRM, &action, nullptr);
  itimerval tick = {{0, 100000}, {0, 100000}};
  setitimer(ITIMER_REAL, &tick, nullptr);
  std::string answer;
  int result;
  {
    FAKE_AGENT agent(dir.file("agent.sock"), "pong\nreleased\n", 700);
    result = ask_guest_agent(dir.path(), "agent.sock", "release", answer, 10);
    EXPECT_EQ(agent.request_, "release\n");
  }
  itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(answer, "released");  // a leftover "pong" passed over
}

TEST(GuestAgent, AFailureIsAnAnswerAndSilenceIsNone) {
  TEMP_DIR dir;
  std::string answer;
  {
    FAKE_AGENT agent(dir.file("agent.sock"), "failed share busy\n", 0);
    EXPECT_EQ(ask_guest_agent(dir.path(), "agent.sock", "release", answer, 10), 0);
  }
  EXPECT_EQ(answer, "failed share busy");
  {
    FAKE_AGENT agent(dir.file("agent2.sock"), "", 0);
    EXPECT_EQ(ask_guest_agent(dir.path(), "agent2.sock", "ping", answer, 0.5), -1);
  }
  EXPECT_EQ(ask_guest_agent(dir.path(), "missing.sock", "ping", answer, 0.5), -1);
}

// A guest that answers the agent's command with noise, line after line or
// one endless line: the wait ends on the noise, not at the deadline, with
// an answer that says so.
TEST(GuestAgent, NoiseEndsTheWaitAtOnce) {
  TEMP_DIR dir;
  const char* const noises[] = {"pong pong nonsense\n", "\x1b[2J no line end at all "};
  int n = 0;
  for (const char* noise : noises) {
    SCOPED_TRACE(noise);
    std::string answer, socket_name = "agent" + std::to_string(n++) + ".sock";
    double asked = monotonic_seconds();
    int result;
    {
      FAKE_AGENT agent(dir.file(socket_name), noise, 0, true);
      result = ask_guest_agent(dir.path(), socket_name.c_str(), "release", answer, 60);
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(answer, "noise instead of an answer");
    // Far less than the minute the guest is given to answer.
    EXPECT_LT(monotonic_seconds() - asked, 30);
  }
}

}  // namespace
