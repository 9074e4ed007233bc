#include "qemu/guest_agent.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "lib/clock.h"
#include "qemu/qmp_client.h"

namespace {
// How often a wait that may be stopped asks whether it should be.
constexpr double kStopSliceSeconds = 0.1;
// Far longer than any answer: a longer line is the guest's noise, passed
// over without being kept.
constexpr size_t kLongestLine = 4096;
// What of an answer is kept: it reaches the job's log.
constexpr size_t kLongestAnswer = 200;
// More than this that is not the answer (late answers to earlier commands
// are a few bytes): the guest answers with noise, and is not waited for to
// the deadline, which would hold the checkpoint, and the supervision with
// it, for the whole wait.
constexpr size_t kMostNoise = 4096;

// The guest's words as the log may show them: printable ASCII, every other
// byte '?', at most kLongestAnswer of them.
std::string printable_answer(const std::string& line) {
  std::string out = line.substr(0, kLongestAnswer);
  for (char& c : out) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return out;
}

}  // namespace

int ask_guest_agent(const std::string& folder, const char* socket_name, const std::string& command,
                    std::string& answer, double timeout, bool (*stop)()) {
  std::string expected = command == "release" ? "released"
                         : command == "mount" ? "mounted"
                                              : "pong";
  double deadline = monotonic_seconds() + timeout;
  double next_ask = monotonic_seconds() + kStopSliceSeconds;
  int fd = connect_in_folder(folder, socket_name);
  if (fd < 0) return -1;
  answer.clear();
  std::string message = command + "\n", buffer;
  bool overlong = false;  // the line being read is longer than any answer
  size_t noise = 0;       // bytes read that were not the answer
  int result = -1;
  if (send(fd, message.c_str(), message.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(message.size())) {
    while (result != 0) {
      size_t end = buffer.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!overlong && (line == expected || line.compare(0, 6, "failed") == 0)) {
          answer = printable_answer(line);
          result = 0;
        } else {
          noise += line.size() + 1;
        }
        overlong = false;
        continue;
      }
      if (buffer.size() > kLongestLine) {
        noise += buffer.size();
        buffer.clear();
        overlong = true;
      }
      if (noise > kMostNoise) {
        answer = "noise instead of an answer";
        break;
      }
      // Asked by the clock, not only when the guest is silent: a guest may
      // keep writing other lines.
      double now = monotonic_seconds();
      if (stop != nullptr && now >= next_ask) {
        if (stop()) {
          result = -2;
          break;
        }
        next_ask = now + kStopSliceSeconds;
      }
      double left = deadline - now;
      if (left <= 0) break;
      if (stop != nullptr && left > next_ask - now) left = next_ask - now;
      pollfd ready = {fd, POLLIN, 0};
      int count = poll(&ready, 1, static_cast<int>(left * 1000) + 1);
      if (count < 0 && errno == EINTR) continue;
      if (count == 0) continue;  // the deadline and the stop are looked at above
      if (count < 0) break;
      char chunk[4096];
      ssize_t got = read(fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      buffer.append(chunk, static_cast<size_t>(got));
    }
  }
  close(fd);
  return result;
}
