#include "qemu/qmp_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <sstream>

#include "lib/clock.h"

namespace {
// How often a wait that may be stopped asks whether it should be.
constexpr double kStopSliceSeconds = 0.1;
}  // namespace

std::string hmp_error(const std::string& text) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    size_t start = line.find_first_not_of(' ');
    if (start != std::string::npos && line.compare(start, 6, "Error:") == 0) {
      return line.substr(start);
    }
  }
  return "";
}

std::string json_quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool json_string_value(const std::string& object, const std::string& key, std::string& out) {
  size_t at = object.find("\"" + key + "\"");
  if (at == std::string::npos) return false;
  at += key.size() + 2;
  while (at < object.size() && (object[at] == ' ' || object[at] == ':')) ++at;
  if (at >= object.size() || object[at] != '"') return false;
  out.clear();
  for (++at; at < object.size(); ++at) {
    char c = object[at];
    if (c == '"') return true;
    if (c != '\\' || at + 1 >= object.size()) {
      out += c;
      continue;
    }
    char next = object[++at];
    switch (next) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        unsigned value = 0;
        if (at + 4 < object.size() && sscanf(object.c_str() + at + 1, "%4x", &value) == 1) at += 4;
        out += value < 0x80 ? static_cast<char>(value) : '?';
        break;
      }
      default:
        out += next;
    }
  }
  return false;
}

int connect_in_folder(const std::string& folder, const char* name) {
  int folder_fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return -1;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", folder_fd, name);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    fd = -1;
  }
  close(folder_fd);
  return fd;
}

// ---- QMP ---------------------------------------------------------------------

namespace {

// The value of a QMP line's own "id" member (QEMU puts it first in an
// error, last in a return), or "" when it has none.
std::string line_id(const std::string& line) {
  if (line.compare(0, 7, "{\"id\": ") == 0) return line.substr(7, line.find(", ", 7) - 7);
  size_t at = line.rfind(", \"id\": ");
  if (at == std::string::npos || line.empty() || line.back() != '}') return "";
  std::string value = line.substr(at + 8, line.size() - at - 9);
  // A member of a returned object goes on after its value.
  return value.find_first_of("{}[],") == std::string::npos ? value : "";
}

// A line of QMP as the answer to the command with the id `id` (a JSON
// value): 1 its return, -1 its error, 0 anything else (an event, the reply
// to another command). A reply without an id is taken as this one's (a
// peer that does not echo ids).
int reply_kind(const std::string& line, const std::string& id) {
  std::string own = line_id(line);
  if (!own.empty() && own != id) return 0;
  size_t key = line.compare(0, 7, "{\"id\": ") == 0 ? 7 + own.size() + 2 : 1;
  if (line.compare(key, 8, "\"return\"") == 0) return 1;
  if (line.compare(key, 7, "\"error\"") == 0) return -1;
  return 0;
}

}  // namespace

QMP_CLIENT::~QMP_CLIENT() {
  close_connection();
}

bool QMP_CLIENT::read_line(std::string& line, double deadline, bool (*stop)(), double& next_ask) {
  stopped_ = false;
  for (;;) {
    size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    // Asked by the clock, not only when QEMU is silent: events the guest
    // makes (resets) may keep coming while the answer does not.
    double now = monotonic_seconds();
    if (stop != nullptr && now >= next_ask) {
      if (stop()) {
        stopped_ = true;
        return false;
      }
      next_ask = now + kStopSliceSeconds;
    }
    double left = deadline - now;
    if (left <= 0) return false;
    pollfd ready = {fd_, POLLIN, 0};
    // In slices, so that a stop is seen while QEMU works (a long savevm).
    if (stop != nullptr && left > next_ask - now) left = next_ask - now;
    int count = poll(&ready, 1, static_cast<int>(left * 1000) + 1);
    if (count < 0 && errno == EINTR) continue;
    if (count == 0) continue;  // the deadline and the stop are looked at above
    if (count < 0) return false;
    char chunk[4096];
    ssize_t got = read(fd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(got));
  }
}

void QMP_CLIENT::close_connection() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  buffer_.clear();
}

int QMP_CLIENT::open(const std::string& folder, const char* socket_name, double timeout,
                     bool (*stop)()) {
  // A connection left open would hold QEMU's one client slot of the socket.
  close_connection();
  double deadline = monotonic_seconds() + timeout;
  fd_ = connect_in_folder(folder, socket_name);
  if (fd_ < 0) return -1;
  std::string line, reply;
  double next_ask = monotonic_seconds() + kStopSliceSeconds;
  // A second client gets no greeting until the first has gone.
  if (!read_line(line, deadline, stop, next_ask) || line.find("\"QMP\"") == std::string::npos ||
      execute("{\"execute\": \"qmp_capabilities\"}", reply, deadline - monotonic_seconds(), stop) !=
          0) {
    close_connection();
    return -1;
  }
  return 0;
}

int QMP_CLIENT::execute(const std::string& command, std::string& reply, double timeout,
                        bool (*stop)()) {
  double deadline = monotonic_seconds() + timeout;
  // Each command carries an id of its own, which QEMU puts into its reply:
  // the late reply of a command given up on, which QEMU sends to whoever
  // is connected when it is done, is then told from this one's.
  static std::atomic<unsigned long> last_id{0};
  std::string id = "\"quarvel-" + std::to_string(++last_id) + "\"";
  std::string message =
      (command.compare(0, 1, "{") == 0 ? "{\"id\": " + id + ", " + command.substr(1) : command) +
      "\n";
  if (fd_ < 0 || send(fd_, message.c_str(), message.size(), MSG_NOSIGNAL) !=
                     static_cast<ssize_t>(message.size())) {
    return -2;
  }
  double next_ask = monotonic_seconds() + kStopSliceSeconds;
  for (;;) {
    if (!read_line(reply, deadline, stop, next_ask)) {
      // Its reply may still come; from a peer that echoes no ids it would
      // be read as the next command's.
      close_connection();
      return stopped_ ? -3 : -2;
    }
    int kind = reply_kind(reply, id);
    if (kind != 0) return kind > 0 ? 0 : -1;
    std::string name;
    if (json_string_value(reply, "event", name)) events.push_back(name);
  }
}

int QMP_CLIENT::hmp(const std::string& command_line, std::string& error, double timeout,
                    bool (*stop)()) {
  std::string reply, text;
  int result = execute(
      "{\"execute\": \"human-monitor-command\", \"arguments\": "
      "{\"command-line\": " +
          json_quote(command_line) + "}}",
      reply, timeout, stop);
  if (result == -3) {
    error = "stopped waiting for '" + command_line + "'";
    return -3;
  }
  if (result != 0) {
    error = result == -2 ? "QEMU did not answer '" + command_line + "'" : reply;
    return -1;
  }
  json_string_value(reply, "return", text);
  error = hmp_error(text);
  return error.empty() ? 0 : -1;
}

bool QMP_CLIENT::read_events() {
  for (;;) {
    pollfd ready = {fd_, POLLIN, 0};
    if (poll(&ready, 1, 0) <= 0) break;
    char chunk[4096];
    ssize_t got = read(fd_, chunk, sizeof chunk);
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(got));
  }
  for (size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
    std::string line = buffer_.substr(0, end), name;
    buffer_.erase(0, end + 1);
    if (json_string_value(line, "event", name)) events.push_back(name);
  }
  return true;
}
