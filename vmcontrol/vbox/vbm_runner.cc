// The VBoxManage command runner: one attempt with its deadline, the retry
// policy, the error report and the two trace files of the slot directory.
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/clock.h"
#include "lib/errors.h"
#include "lib/log_prefix.h"
#include "vmcontrol/vbox/vbm_child.h"
#include "vmcontrol/vbox/vbm_result.h"
#include "vmcontrol/vbox/vbox_control.h"

namespace {

// The commands that may take long on a busy host: they copy or merge disk
// images, or wait for a VM process to come up. Everything else is ordinary.
struct LONG_COMMAND {
  const char* verb;
  const char* action;  // a later word that must be there too, or null
};
constexpr LONG_COMMAND kLongCommands[] = {
    {"snapshot", "take"},      {"snapshot", "restorecurrent"}, {"snapshot", "delete"},
    {"startvm", nullptr},      {"createvm", nullptr},          {"registervm", nullptr},
    {"unregistervm", nullptr},
};

// The words of a command line, a double-quoted argument counting as one.
std::vector<std::string> words_of(const std::string& line) {
  // The flag in_word is separate from the text so that an empty quoted argument still counts as a
  // word and later words keep their positions. Backslashes inside quotes are undone, so an escaped
  // quote in a VM name does not end the argument.
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, in_word = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted && c == '\\' && i + 1 < line.size()) {
      word += line[++i];
    } else if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (c == ' ' && !quoted) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

// The marker must be part of the text, or the note would be added again on each retry.
void append_note_once(std::string& notes, const char* marker, const char* text) {
  if (notes.find(marker) == std::string::npos) notes += text;
}

}  // namespace

// One set shared by the whole process. The reference is writable, and a change applies from the
// next command on.
VBM_DEADLINES& vbm_deadlines() {
  static VBM_DEADLINES deadlines;
  return deadlines;
}

// Skips the program name and its options, then looks at the verb. In VBoxManage -q snapshot "my
// vm" take talve_60 the verb is word 2 and the action word 4, so the long deadline applies;
// snapshot list gets the ordinary one.
double vbm_deadline_for(const std::string& command) {
  std::vector<std::string> words = words_of(command);
  size_t first = 0;
  while (first < words.size() && (words[first] == "VBoxManage" || words[first][0] == '-')) ++first;
  if (first < words.size()) {
    for (const LONG_COMMAND& kind : kLongCommands) {
      if (words[first] != kind.verb) continue;
      // The action follows the VM: snapshot "<vm>" take ...
      if (kind.action == nullptr || (first + 2 < words.size() && words[first + 2] == kind.action)) {
        return vbm_deadlines().long_running;
      }
    }
  }
  return vbm_deadlines().ordinary;
}

// One attempt without retries. Output read before a timeout or stop is still handed back, but its
// text is not searched for a code then: the way the run ended decides the result.
int VBOX_CONTROL::vbm_run_once(const std::string& command, std::string& output) {
  output.clear();
  VBM_CHILD_RUN run;
  double deadline = vbm_deadline_for(command);
  run_vbm_child(command, deadline, vbm_deadlines().grace, stop_requested, run);
  output = run.output;
  // The shell exits with 127 when it cannot find the command and 126 when it cannot execute it.
  // Set anew on each attempt, so it describes the latest one only.
  tool_not_runnable = run.end == VBM_CHILD_EXITED && WIFEXITED(run.wait_status) &&
                      (WEXITSTATUS(run.wait_status) == 126 || WEXITSTATUS(run.wait_status) == 127);
  char prefix[256];
  int result = 0;
  switch (run.end) {
    case VBM_CHILD_NOT_STARTED:
      fprintf(stderr, "%s vbm_popen popen failed! errno = %d\n",
              driver_msg_prefix(prefix, sizeof prefix), run.start_errno);
      result = ERR_FOPEN_FAILED;
      break;
    case VBM_CHILD_EXITED:
      // run.wait_status holds the shell's raw wait status.
      result = vbm_result_of(output, run.wait_status);
      break;
    case VBM_CHILD_TIMED_OUT:
      fprintf(
          stderr,
          "%s ERROR: VBoxManage did not finish within %.0f seconds; ended after %.1f seconds: %s\n",
          driver_msg_prefix(prefix, sizeof prefix), deadline, run.seconds, command.c_str());
      hypervisor_hung = true;
      return ERR_VBM_TIMEOUT;
    case VBM_CHILD_STOPPED:
      fprintf(stderr, "%s NOTE: VBoxManage ended after %.1f seconds for a client request: %s\n",
              driver_msg_prefix(prefix, sizeof prefix), run.seconds, command.c_str());
      return ERR_VBM_STOPPED;
  }
  return result;
}

// The replay file gets bare command lines, the trace file also the result and output. Both are
// opened close-on-exec, so a child started later does not inherit them, and a file that cannot be
// opened is skipped without failing the command.
void VBOX_CONTROL::write_vbm_trace(const std::string& command, const std::string& output,
                                   int result) {
  if (FILE* replay = fopen("vbox_replay.txt", "ae")) {
    fprintf(replay, "%s\n", command.c_str());
    fclose(replay);
  }
  if (FILE* trace = fopen("vbox_trace.txt", "ae")) {
    char prefix[256];
    fprintf(trace, "%s\nCommand: %s\nExit Code: %d\nOutput:\n%s\n",
            driver_msg_prefix(prefix, sizeof prefix), command.c_str(), result, output.c_str());
    fclose(trace);
  }
}

// Sleeps in slices of at most 0.1 seconds so that a stop request is noticed quickly. False means
// stopped, also when the request arrives during the last slice.
bool VBOX_CONTROL::pause_unless_stopped(double seconds) {
  if (stop_requested == nullptr) {
    sleep_seconds(seconds);
    return true;
  }
  double until = now_seconds() + seconds;
  for (double left = seconds; left > 0; left = until - now_seconds()) {
    if (stop_requested()) return false;
    sleep_seconds(left < 0.1 ? left : 0.1);
  }
  return !stop_requested();
}

// Runs the command until it succeeds, may not be retried, or has been tried six times. The
// caller's command is changed to the full line with the program name, so the same string must not
// be passed in again. Each attempt replaces output, which therefore holds the text of the last
// one.
int VBOX_CONTROL::vbm_popen(std::string& command, std::string& output, const char* error_label,
                            bool log_error, bool retry_failures, bool log_trace) {
  double retry_delay = 1.0;
  int retry_count = 0;
  std::string notes;
  command = "VBoxManage -q " + command;
  int result;
  for (;;) {
    result = vbm_run_once(command, output);
    if (log_trace) write_vbm_trace(command, output, result);
    // A timeout is not retried, since each further attempt could block for a whole deadline again,
    // and a stop request must end the waiting at once.
    if (result == 0 || result == ERR_VBM_TIMEOUT || result == ERR_VBM_STOPPED) break;
    if (give_up_unless_runnable && tool_not_runnable) return result;
    bool transient = false;
    if (result == VBOX_E_INVALID_OBJECT_STATE) {
      append_note_once(notes, "Another VirtualBox management",
                       "Another VirtualBox management application has locked the session for\n"
                       "this VM. TALVE cannot properly monitor this VM\n"
                       "and so this job will be aborted.\n\n");
      transient = true;
    } else if (result == VBOX_CO_E_SERVER_EXEC_FAILURE) {
      append_note_once(notes, "Unable to communicate with VirtualBox",
                       "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
                       "be reinstalled.\n\n");
      transient = true;
    }
    // Only transient errors lengthen the delay: if all six attempts fail that way, the pauses are
    // 1, 2, 4, 8 and 16 seconds, 31 in all. Other errors are retried after one second each, and
    // only with retry_failures.
    if (transient && retry_count != 0) retry_delay *= 2;
    if (!retry_failures && !transient) break;
    if (retry_count > 4) break;
    ++retry_count;
    if (!pause_unless_stopped(retry_delay)) {
      result = ERR_VBM_STOPPED;
      break;
    }
  }
  if (result != 0 && log_error) {
    // The notes go into the caller's output as well as the log, but only after the last attempt,
    // because each new attempt clears output.
    if (!notes.empty()) output += "\nNotes:\n\n" + notes;
    char prefix[256];
    fprintf(stderr, "%s Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s\n",
            driver_msg_prefix(prefix, sizeof prefix), error_label, result, command.c_str(),
            output.c_str());
  }
  return result;
}

// The entry point for templates: a line that vbm_format refuses starts no process, is not retried
// and leaves no trace entry. The refusal is printed even when log_error is false.
int VBOX_CONTROL::vbm_run(std::string& command, std::string& output, const char* error_label,
                          bool log_error, bool retry_failures, bool log_trace, const char* tmpl,
                          std::initializer_list<VBM_VALUE> values) {
  std::string refused;
  // Cleared first, so that after a refusal the caller does not parse text from an earlier command.
  output.clear();
  if (vbm_format(command, refused, tmpl, values) != 0) {
    char prefix[256];
    fprintf(stderr, "%s ERROR: %s: VBoxManage not run: %s\n",
            driver_msg_prefix(prefix, sizeof prefix), error_label, refused.c_str());
    return ERR_INVALID_PARAMETER;
  }
  return vbm_popen(command, output, error_label, log_error, retry_failures, log_trace);
}
