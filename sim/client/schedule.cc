/*
 * Turns text commands into SIM_COMMAND values and produces the matching error and usage text. One
 * table, kCommands, drives parsing, the reverse lookup from kind to word, and the word list, so
 * they agree on spelling. parse_scheduled checks the time before the colon and hands the rest to
 * parse_command; a caller can pass a failing result to parse_error_text.
 */
#include "sim/client/schedule.h"

#include <cstdlib>

namespace {

struct NAMED_COMMAND {
  const char* name;
  SIM_COMMAND_KIND kind;
  bool takes_argument;
};

constexpr NAMED_COMMAND kCommands[] = {
    {"suspend", SIM_SUSPEND, false},
    {"resume", SIM_RESUME, false},
    {"quit", SIM_QUIT, false},
    {"abort", SIM_ABORT, false},
    {"reread", SIM_REREAD, false},
    {"netoff", SIM_NETOFF, false},
    {"neton", SIM_NETON, false},
    {"stop-heartbeat", SIM_STOP_HEARTBEAT, false},
    {"start-heartbeat", SIM_START_HEARTBEAT, false},
    {"die", SIM_DIE, false},
    {"kill-job", SIM_KILL_JOB, false},
    {"trickle-down", SIM_TRICKLE_DOWN, true},
    {"upload-status", SIM_UPLOAD_STATUS, true},
    {"slot-readonly", SIM_SLOT_READONLY, false},
    {"slot-writable", SIM_SLOT_WRITABLE, false},
};

}  // namespace

SIM_PARSE_RESULT parse_command(const std::string& text, SIM_COMMAND& out) {
  // Only the first '=' splits, so "upload-status=a=b" gives the word "upload-status" and the
  // argument "a=b".
  size_t equals = text.find('=');
  std::string word = text.substr(0, equals);
  std::string argument = equals == std::string::npos ? "" : text.substr(equals + 1);
  for (const NAMED_COMMAND& command : kCommands) {
    if (word != command.name) continue;
    if (command.takes_argument && argument.empty()) return SIM_MISSING_ARGUMENT;
    // Tests for the '=' itself, so "suspend=" is refused too, although its argument is empty.
    if (!command.takes_argument && equals != std::string::npos) return SIM_UNEXPECTED_ARGUMENT;
    out.kind = command.kind;
    out.argument = argument;
    return SIM_PARSED;
  }
  return SIM_UNKNOWN_COMMAND;
}

SIM_PARSE_RESULT parse_scheduled(const std::string& text, SIM_COMMAND& out) {
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return SIM_BAD_TIME;
  char* end = nullptr;
  double at = strtod(text.c_str(), &end);
  // The number must end exactly at the colon: "30:quit" passes, "30s:quit" stops at the 's' and
  // fails. The negated comparison also rejects NaN, which "at < 0" would let through.
  if (end != text.c_str() + colon || !(at >= 0)) return SIM_BAD_TIME;
  // Parsed into a local so that a failure leaves `out` untouched.
  SIM_COMMAND command;
  SIM_PARSE_RESULT result = parse_command(text.substr(colon + 1), command);
  if (result != SIM_PARSED) return result;
  command.at = at;
  out = command;
  return SIM_PARSED;
}

std::string parse_error_text(SIM_PARSE_RESULT result, const std::string& command) {
  std::string word = command.substr(0, command.find('='));
  switch (result) {
    case SIM_PARSED:
      return "";
    case SIM_UNKNOWN_COMMAND:
      return "unknown command \"" + word + "\" (commands: " + command_words() + ")";
    case SIM_MISSING_ARGUMENT:
      return "command \"" + word + "\" needs an argument: " + word +
             (word == "trickle-down" ? "=FILE" : "=NAME=STATUS");
    case SIM_UNEXPECTED_ARGUMENT:
      return "command \"" + word + "\" takes no argument";
    case SIM_BAD_TIME:
      return "not SECONDS:COMMAND with SECONDS a number of seconds, 0 or more";
  }
  return "";
}

const char* command_name(SIM_COMMAND_KIND kind) {
  for (const NAMED_COMMAND& command : kCommands) {
    if (command.kind == kind) return command.name;
  }
  return "?";
}

std::string command_words() {
  std::string words;
  for (const NAMED_COMMAND& command : kCommands) {
    if (!words.empty()) words += ", ";
    words += command.name;
    if (command.takes_argument) {
      // Any argument-taking command but trickle-down gets the NAME=STATUS form; a new one with
      // another form needs a case here and in parse_error_text.
      words += command.kind == SIM_TRICKLE_DOWN ? "=FILE" : "=NAME=STATUS";
    }
  }
  return words;
}
