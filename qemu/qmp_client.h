// A client of QMP, QEMU's control protocol (one JSON object a line on a
// unix socket), and the few JSON and HMP helpers it needs. QEMU serves one
// QMP client at a time on a socket: a second connection gets no greeting
// until the first has gone. Not thread-safe: one thread uses a client.
#ifndef QUARVEL_QEMU_QMP_CLIENT_H_
#define QUARVEL_QEMU_QMP_CLIENT_H_

#include <string>
#include <vector>

// The message of an HMP command's failure (QEMU reports it as text beginning
// "Error:" inside a successful reply), or "" when the text reports none.
std::string hmp_error(const std::string& text);
// A text as a JSON string (quoted, escaped; control characters as \u00XX).
std::string json_quote(const std::string& text);
// Reads the string value of `key` in a one-line JSON object into `out`.
// False (and `out` undefined) when the key is missing or its value is no
// string. A \u escape above 0x7f reads as '?'.
bool json_string_value(const std::string& object, const std::string& key, std::string& out);

// Connects to the unix socket `name` in `folder`, by a short path through
// /proc/self/fd, so that a folder longer than a socket address allows
// still works. The caller owns the descriptor (close-on-exec); -1 on any
// failure (errno from the failing call).
int connect_in_folder(const std::string& folder, const char* name);

// A QMP connection. Replies are read line by line; events met on the way
// are kept in `events` (their names) for the caller, who clears them.
// Every wait takes an optional `stop`: asked about every 0.1 s while no
// answer has come, true ends the wait at once (-3). A command so left, or
// left unanswered in its time, may still be answered later: its connection
// is closed, and every later command fails at once (-2).
class QMP_CLIENT {
 public:
  QMP_CLIENT() = default;
  ~QMP_CLIENT();  // closes the connection
  QMP_CLIENT(const QMP_CLIENT&) = delete;
  QMP_CLIENT& operator=(const QMP_CLIENT&) = delete;

  // Connects to `socket_name` in `folder`, reads the greeting and leaves
  // the negotiation mode, all within `timeout` seconds. 0, or -1 when the
  // socket is missing, another client holds it, or QEMU did not answer;
  // on -1 nothing stays connected. An earlier connection is closed first.
  int open(const std::string& folder, const char* socket_name, double timeout,
           bool (*stop)() = nullptr);
  // Runs one command (a JSON object). 0: `reply` holds the "return" line;
  // -1: QEMU answered an error (in `reply`); -2: no connection or no
  // answer within `timeout` seconds; -3: `stop` said so first.
  int execute(const std::string& command, std::string& reply, double timeout,
              bool (*stop)() = nullptr);
  // Runs an HMP command line; 0, -3 as for execute, or -1 with its error
  // text in `error` (QEMU's own text, or "QEMU did not answer '...'").
  int hmp(const std::string& command_line, std::string& error, double timeout,
          bool (*stop)() = nullptr);
  // Reads what has arrived without waiting; false when the connection is gone.
  bool read_events();
  // The socket, for the caller's poll; -1 when not connected. Still owned
  // by the client.
  int fd() const { return fd_; }
  std::vector<std::string> events;

 private:
  // False at the deadline, on a closed connection, or when `stop` said so
  // (then `stopped_`); `stop` is asked from `next_ask` on, every 0.1 s.
  bool read_line(std::string& line, double deadline, bool (*stop)(), double& next_ask);
  void close_connection();
  int fd_ = -1;
  bool stopped_ = false;
  std::string buffer_;
};

#endif  // QUARVEL_QEMU_QMP_CLIENT_H_
