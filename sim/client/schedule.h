// The client stand-in's control schedule: commands at given seconds of
// its own run time ("30:suspend"), or typed one per line on standard input.
#ifndef QUARVEL_SIM_CLIENT_SCHEDULE_H_
#define QUARVEL_SIM_CLIENT_SCHEDULE_H_

#include <string>
#include <vector>

enum SIM_COMMAND_KIND {
  SIM_SUSPEND,
  SIM_RESUME,
  SIM_QUIT,
  SIM_ABORT,
  SIM_REREAD,
  SIM_NETOFF,
  SIM_NETON,
  SIM_STOP_HEARTBEAT,
  SIM_START_HEARTBEAT,
  SIM_DIE,            // the client process goes away
  SIM_KILL_JOB,       // the job is killed (SIGKILL), as by a crash
  SIM_TRICKLE_DOWN,   // argument: a file to deliver
  SIM_UPLOAD_STATUS,  // argument: NAME=STATUS
  SIM_SLOT_READONLY,  // nothing new can be written in the slot, as on a failing disk
  SIM_SLOT_WRITABLE,  // the slot can be written again
};

struct SIM_COMMAND {
  double at = 0;  // seconds after the stand-in started
  SIM_COMMAND_KIND kind = SIM_SUSPEND;
  std::string argument;
};

// What parse_command and parse_scheduled found wrong; 0 when nothing.
enum SIM_PARSE_RESULT {
  SIM_PARSED = 0,
  SIM_UNKNOWN_COMMAND,
  SIM_MISSING_ARGUMENT,     // "trickle-down" without "=FILE"
  SIM_UNEXPECTED_ARGUMENT,  // "suspend=x"
  SIM_BAD_TIME,             // "soon:suspend", "-1:suspend", "suspend"
};

// Parses "COMMAND" or "COMMAND=ARGUMENT" (at 0). On failure `out` is left
// as it was.
SIM_PARSE_RESULT parse_command(const std::string& text, SIM_COMMAND& out);
// Parses "SECONDS:COMMAND[=ARGUMENT]".
SIM_PARSE_RESULT parse_scheduled(const std::string& text, SIM_COMMAND& out);
// One line saying what is wrong: the unknown word of `command` (the
// command part, after any "SECONDS:") and the commands there are, its
// argument, or the time.
std::string parse_error_text(SIM_PARSE_RESULT result, const std::string& command);
const char* command_name(SIM_COMMAND_KIND kind);
// The command words, for the usage text.
std::string command_words();

#endif  // QUARVEL_SIM_CLIENT_SCHEDULE_H_
