// Reading QEMU's answers (HMP failures inside successful replies, the JSON
// strings of QMP lines), and the two line protocols against a fake QEMU
// socket played by a child process: QMP's greeting, replies, events and
// errors, a QEMU that never greets, and the guest agent's answers.
#include "qemu/qmp_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/clock.h"
#include "qemu/guest_agent.h"
#include "tests/support/test_support.h"

namespace {

// A listening unix socket NAME in `folder`; -1 on failure.
int listen_in(const std::string& folder, const char* name) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s/%s", folder.c_str(), name);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A child that accepts one connection on `listener` and plays `steps`: "<"
// reads one line (the client gone, here or at a write, nothing more is
// played), "+MS" waits MS
// milliseconds, "~TEXT" writes TEXT every 20 ms until the client has gone,
// anything else is written as it stands, with "%ID%" in it replaced by the
// id member's value of the last line read. Then it waits for the client
// to close.
pid_t fake_peer(int listener, const std::vector<std::string>& steps) {
  pid_t child = fork();
  if (child != 0) return child;
  alarm(60);
  int fd = accept(listener, nullptr, nullptr);
  std::string last;  // the last line read
  for (std::string step : steps) {
    size_t mark = step.find("%ID%");
    if (mark != std::string::npos) {
      // The id member's value of the last line read.
      size_t at = last.find("\"id\": ");
      std::string id =
          at == std::string::npos ? "null" : last.substr(at + 6, last.find(',', at) - at - 6);
      step.replace(mark, 4, id);
    }
    if (step[0] == '+') {
      usleep(static_cast<useconds_t>(std::stoi(step.substr(1))) * 1000);
    } else if (step[0] == '~') {
      while (send(fd, step.data() + 1, step.size() - 1, MSG_NOSIGNAL) > 0) usleep(20000);
    } else if (step != "<") {
      if (send(fd, step.data(), step.size(), MSG_NOSIGNAL) < 0) _exit(0);
    } else {
      char c = 0;
      ssize_t got;
      last.clear();
      while ((got = read(fd, &c, 1)) == 1 && c != '\n') last += c;
      if (got != 1) _exit(0);
    }
  }
  char chunk[256];
  while (read(fd, chunk, sizeof chunk) > 0) {
  }
  _exit(0);
}

TEST(QmpClient, GreetingRepliesEventsAndErrors) {
  TEMP_DIR dir;
  int listener = listen_in(dir.path(), "qmp.sock");
  ASSERT_GE(listener, 0);
  pid_t peer = fake_peer(
      listener,
      {"{\"QMP\": {\"version\": {}, \"capabilities\": []}}\r\n", "<", "{\"return\": {}}\r\n", "<",
       "{\"timestamp\": {\"seconds\": 1}, \"event\": \"STOP\"}\r\n{\"return\": {}}\r\n", "<",
       "{\"error\": {\"class\": \"GenericError\", \"desc\": \"no\"}}\r\n", "<",
       "{\"return\": \"Error: Snapshot 'x' does not exist\\r\\n\"}\r\n", "<"});
  {
    QMP_CLIENT client;
    ASSERT_EQ(client.open(dir.path(), "qmp.sock", 30), 0);
    std::string reply, error;
    EXPECT_EQ(client.execute("{\"execute\": \"stop\"}", reply, 30), 0);
    EXPECT_EQ(reply, "{\"return\": {}}");
    EXPECT_EQ(client.events, std::vector<std::string>{"STOP"});
    EXPECT_EQ(client.execute("{\"execute\": \"x\"}", reply, 30), -1);
    EXPECT_NE(reply.find("GenericError"), std::string::npos) << reply;
    EXPECT_EQ(client.hmp("delvm x", error, 30), -1);
    EXPECT_EQ(error, "Error: Snapshot 'x' does not exist");
    // The peer reads the last command and answers nothing: a time-out.
    EXPECT_EQ(client.execute("{\"execute\": \"cont\"}", reply, 0.2), -2);
  }
  EXPECT_EQ(wait_child(peer), 0);
  close(listener);
}

// A QEMU whose monitor never greets (another client holds it): the client
// gives up in time and lets go of the connection, so it holds no slot.
TEST(QmpClient, NoGreetingLeavesNothingConnected) {
  TEMP_DIR dir;
  int listener = listen_in(dir.path(), "qmp.sock");
  ASSERT_GE(listener, 0);
  QMP_CLIENT client;
  EXPECT_EQ(client.open(dir.path(), "qmp.sock", 0.2), -1);
  EXPECT_EQ(client.fd(), -1);
  int served = accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);
  pollfd ready = {served, POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 30000), 1);
  char c;
  EXPECT_EQ(read(served, &c, 1), 0);  // closed by the client
  close(served);
  EXPECT_EQ(client.open(dir.path(), "missing.sock", 1), -1);
  close(listener);
}

// The guest agent: lines left from an earlier command are passed over, a
// "failed" answer is an answer, and silence is a time-out.
TEST(GuestAgent, AnswersOfTheLineProtocol) {
  TEMP_DIR dir;
  int listener = listen_in(dir.path(), "agent.sock");
  ASSERT_GE(listener, 0);
  struct CASE {
    const char* command;
    std::vector<std::string> steps;
    int result;
    std::string answer;
  } cases[] = {
      {"release", {"<", "pong\nmounted\r\n", "released\r\n"}, 0, "released"},
      {"mount", {"<", "failed share busy\n"}, 0, "failed share busy"},
      // The guest's reason reaches the log: printable, and not too long.
      {"mount",
       {"<", "failed \x1b[2J\r2026-12-26 (1): Checkpoint completed.\x7f\xff" +
                 std::string(300, 'x') + "\r\n"},
       0,
       "failed ?[2J?2026-12-26 (1): Checkpoint completed.??" + std::string(149, 'x')},
      {"ping", {"<", "pong\n"}, 0, "pong"},
      {"release", {"<", "mounted\n"}, -1, ""},
      // A guest that floods the port without a line end: noise, which ends
      // the wait at once instead of holding it to the deadline.
      {"release", {"<", std::string(64 << 20, 'x') + "\nreleased\n"}, -1,
       "noise instead of an answer"},
  };
  for (const CASE& c : cases) {
    pid_t peer = fake_peer(listener, c.steps);
    std::string answer;
    double started = monotonic_seconds();
    EXPECT_EQ(
        ask_guest_agent(dir.path(), "agent.sock", c.command, answer,
                        c.result == 0 || !c.answer.empty() ? 30 : 0.3),
        c.result)
        << c.command;
    EXPECT_LT(monotonic_seconds() - started, 20) << c.command;
    EXPECT_EQ(answer, c.answer) << c.command;
    EXPECT_EQ(wait_child(peer), 0) << c.command;
  }
  std::string answer;
  EXPECT_EQ(ask_guest_agent(dir.path(), "none.sock", "ping", answer, 1), -1);
  close(listener);
}

// A peer that never answers (QEMU busy in a long savevm, a guest agent
// that is slow to let go of its share): every wait, though allowed a
// minute, ends soon after `stop` says so, and asks it while it waits.
int stop_calls = 0;
bool stop_on_third_call() {
  return ++stop_calls >= 3;
}

TEST(QmpClient, EveryWaitEndsWhenStopSaysSo) {
  TEMP_DIR dir;
  int listener = listen_in(dir.path(), "peer.sock");
  ASSERT_GE(listener, 0);
  const std::string greeting = "{\"QMP\": {\"version\": {}, \"capabilities\": []}}\r\n";
  const std::string ready = "{\"return\": {}}\r\n";
  struct CASE {
    const char* name;
    std::vector<std::string> steps;
    int (*wait)(const std::string& folder);
    int stopped;
  } cases[] = {
      {"greeting",
       {},
       [](const std::string& folder) {
         QMP_CLIENT client;
         return client.open(folder, "peer.sock", 60, stop_on_third_call);
       },
       -1},
      {"command",
       {greeting, "<", ready, "<"},
       [](const std::string& folder) {
         QMP_CLIENT client;
         if (client.open(folder, "peer.sock", 60) != 0) return 99;
         std::string reply;
         return client.execute("{\"execute\": \"stop\"}", reply, 60, stop_on_third_call);
       },
       -3},
      {"savevm",
       {greeting, "<", ready, "<"},
       [](const std::string& folder) {
         QMP_CLIENT client;
         if (client.open(folder, "peer.sock", 60) != 0) return 99;
         std::string error;
         return client.hmp("savevm talve_1", error, 60, stop_on_third_call);
       },
       -3},
      {"agent release",
       {"<"},
       [](const std::string& folder) {
         std::string answer;
         return ask_guest_agent(folder, "peer.sock", "release", answer, 60, stop_on_third_call);
       },
       -2},
      // A guest that keeps writing other lines, and QEMU passing on events
      // the guest makes (resets) while a command waits: the stop is still
      // asked.
      {"agent release amid other lines",
       {"<", "~pong\n"},
       [](const std::string& folder) {
         std::string answer;
         return ask_guest_agent(folder, "peer.sock", "release", answer, 60, stop_on_third_call);
       },
       -2},
      {"command amid events",
       {greeting, "<", ready, "<", "~{\"timestamp\": {\"seconds\": 1}, \"event\": \"RESET\"}\r\n"},
       [](const std::string& folder) {
         QMP_CLIENT client;
         if (client.open(folder, "peer.sock", 60) != 0) return 99;
         std::string reply;
         return client.execute("{\"execute\": \"stop\"}", reply, 60, stop_on_third_call);
       },
       -3},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t peer = fake_peer(listener, c.steps);
    stop_calls = 0;
    double started = monotonic_seconds();
    EXPECT_EQ(c.wait(dir.path()), c.stopped);
    EXPECT_EQ(stop_calls, 3);
    // Far inside the minute allowed: the stop ended the wait.
    EXPECT_LT(monotonic_seconds() - started, 20);
    EXPECT_EQ(wait_child(peer), 0);
  }
  close(listener);
}

// A command left unanswered in its time (a savevm of a QEMU stuck on its
// disk) may be answered later: that answer is never taken for the next
// command's, whose wait ends at once instead.
TEST(QmpClient, ALateAnswerIsNeverTakenForALaterCommand) {
  TEMP_DIR dir;
  int listener = listen_in(dir.path(), "qmp.sock");
  ASSERT_GE(listener, 0);
  pid_t peer = fake_peer(
      listener, {"{\"QMP\": {\"version\": {}, \"capabilities\": []}}\r\n", "<",
                 "{\"return\": {}}\r\n", "<", "+1000", "{\"return\": \"late savevm\"}\r\n", "<",
                 "{\"return\": {\"status\": \"running\"}}\r\n", "<"});
  {
    QMP_CLIENT client;
    ASSERT_EQ(client.open(dir.path(), "qmp.sock", 30), 0);
    std::string error, reply;
    EXPECT_EQ(client.hmp("savevm talve_1", error, 0.3), -1);
    EXPECT_EQ(error, "QEMU did not answer 'savevm talve_1'");
    usleep(1200000);  // the late answer has come meanwhile
    EXPECT_EQ(client.execute("{\"execute\": \"query-status\"}", reply, 5), -2);
    EXPECT_NE(reply, "{\"return\": \"late savevm\"}");
    EXPECT_EQ(client.fd(), -1);
  }
  EXPECT_EQ(wait_child(peer), 0);
  close(listener);
}

// QEMU sends the reply of a command given up on to whoever is connected
// once it is done, a new connection too: each reply is matched to its
// command by the command's id (an error names it first, a return last),
// and the replies of other commands are passed over.
TEST(QmpClient, RepliesOfOtherCommandsArePassedOver) {
  TEMP_DIR dir;
  int listener = listen_in(dir.path(), "qmp.sock");
  ASSERT_GE(listener, 0);
  pid_t peer = fake_peer(
      listener,
      {"{\"QMP\": {\"version\": {}, \"capabilities\": []}}\r\n", "<",
       "{\"return\": \"\", \"id\": \"quarvel-0\"}\r\n{\"return\": {}, \"id\": %ID%}\r\n", "<",
       "{\"id\": \"quarvel-0\", \"error\": {\"class\": \"GenericError\", \"desc\": \"old\"}}\r\n"
       "{\"timestamp\": {\"seconds\": 1}, \"event\": \"STOP\"}\r\n"
       "{\"return\": {\"status\": \"paused\", \"id\": \"x\"}, \"id\": %ID%}\r\n",
       "<", "{\"id\": %ID%, \"error\": {\"class\": \"GenericError\", \"desc\": \"no\"}}\r\n", "<"});
  {
    QMP_CLIENT client;
    ASSERT_EQ(client.open(dir.path(), "qmp.sock", 30), 0);
    std::string reply;
    EXPECT_EQ(client.execute("{\"execute\": \"query-status\"}", reply, 30), 0);
    EXPECT_TRUE(reply.find("\"status\": \"paused\"") != std::string::npos) << reply;
    EXPECT_EQ(client.events, std::vector<std::string>{"STOP"});
    EXPECT_EQ(client.execute("{\"execute\": \"x\"}", reply, 30), -1);
    EXPECT_NE(reply.find("\"desc\": \"no\""), std::string::npos) << reply;
  }
  EXPECT_EQ(wait_child(peer), 0);
  close(listener);
}

TEST(QmpReplies, ReadsHmpFailuresAndJsonStrings) {
  struct CASE {
    const char* text;
    const char* error;
  } cases[] = {
      {"", ""},
      {"Error: Device 'floppy0' is writable but does not support snapshots\r\n",
       "Error: Device 'floppy0' is writable but does not support snapshots"},
      {"some note\r\n  Error: Snapshot 'x' does not exist\r\n",
       "Error: Snapshot 'x' does not exist"},
      {"No errors here\r\n", ""},
  };
  for (const CASE& c : cases) EXPECT_EQ(hmp_error(c.text), c.error) << c.text;

  std::string value;
  ASSERT_TRUE(json_string_value(
      "{\"return\": \"Error: Migration is disabled when VirtFS export path '/a \\\"b\\\"' is "
      "mounted\\r\\n\"}",
      "return", value));
  EXPECT_EQ(value,
            "Error: Migration is disabled when VirtFS export path '/a \"b\"' is mounted\r\n");
  EXPECT_EQ(hmp_error(value),
            "Error: Migration is disabled when VirtFS export path '/a \"b\"' is mounted");
  EXPECT_FALSE(json_string_value("{\"return\": {}}", "return", value));
  ASSERT_TRUE(json_string_value("{\"timestamp\": {\"seconds\": 1}, \"event\": \"GUEST_PANICKED\"}",
                                "event", value));
  EXPECT_EQ(value, "GUEST_PANICKED");
  std::string quoted = json_quote("/a \"b\"\\c\n");
  EXPECT_EQ(quoted, "\"/a \\\"b\\\"\\\\c\\u000a\"");
  ASSERT_TRUE(json_string_value("{\"k\": " + quoted + "}", "k", value));
  EXPECT_EQ(value, "/a \"b\"\\c\n");
}

}  // namespace
