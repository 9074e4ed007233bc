// The VBoxManage command runner: one attempt, the retry policy, the error
// report and the two trace files of the slot directory.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/clock.h"
#include "lib/errors.h"
#include "lib/log_prefix.h"
#include "vmcontrol/vbm_result.h"
#include "vmcontrol/vm_control.h"

namespace {

// The marker must be a phrase from the text itself. Once a note is in, the search finds it and
// later attempts that fail the same way add no second copy.
void append_note_once(std::string& notes, const char* marker, const char* text) {
  if (notes.find(marker) == std::string::npos) notes += text;
}

}  // namespace

int VM_CONTROL::vbm_run_once(const std::string& command, std::string& output) {
  output.clear();
  // VBoxManage prints its errors on stderr; merging it into stdout lets callers search the output
  // for codes such as VBOX_E_OBJECT_NOT_FOUND.
  std::string shell_line = command + " 2>&1";
  // The "e" flag sets close-on-exec, so other child processes do not inherit this end of the pipe.
  FILE* pipe = popen(shell_line.c_str(), "re");
  int result = 0;
  if (pipe == nullptr) {
    char prefix[256];
    fprintf(stderr, "%s vbm_popen popen failed! errno = %d\n",
            driver_msg_prefix(prefix, sizeof prefix), errno);
    result = ERR_FOPEN_FAILED;
  } else {
    // A line longer than 255 characters arrives in several pieces, which join up again unchanged.
    char piece[256];
    while (fgets(piece, sizeof piece, pipe) != nullptr) output += piece;
    // pclose waits for the command to end and yields its wait status, so it comes after the pipe
    // is read to its end. The result is worked out from that status and the text together.
    result = vbm_result_of(output, pclose(pipe));
  }
  return result;
}

void VM_CONTROL::write_vbm_trace(const std::string& command, const std::string& output,
                                 int result) {
  // The replay file gets bare command lines and the other file the full record. vbm_popen calls
  // this once per attempt, so a retried command appears several times. A file that cannot be
  // opened is skipped and the result stays as it was.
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

int VM_CONTROL::vbm_popen(std::string& command, std::string& output, const char* error_label,
                          bool log_error, bool retry_failures, bool log_trace) {
  double retry_delay = 1.0;
  int retry_count = 0;
  std::string notes;
  // The prefix stays in the caller's string, so traces and error reports show the full command
  // line.
  command = "VBoxManage -q " + command;
  int result;
  for (;;) {
    result = vbm_run_once(command, output);
    if (log_trace) write_vbm_trace(command, output, result);
    if (result == 0) break;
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
    // The first wait is 1 second and only the two transient errors double it: 1, 2, 4, 8 and 16
    // seconds when every attempt fails that way. Other failures wait 1 second each time.
    if (transient && retry_count != 0) retry_delay *= 2;
    // Transient errors are retried even when the caller asked for no retries.
    if (!retry_failures && !transient) break;
    // The count reaches 5 after the fifth wait, so a command runs at most six times.
    if (retry_count > 4) break;
    ++retry_count;
    sleep_seconds(retry_delay);
  }
  if (result != 0 && log_error) {
    // The notes go into the caller's output as well as the report, but only when errors are
    // logged.
    if (!notes.empty()) output += "\nNotes:\n\n" + notes;
    char prefix[256];
    fprintf(stderr, "%s Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s\n",
            driver_msg_prefix(prefix, sizeof prefix), error_label, result, command.c_str(),
            output.c_str());
  }
  return result;
}

// Fills the template with the values and runs the command only if they are accepted. Output is
// cleared first, so a refused command leaves it empty and its caller sees ERR_INVALID_PARAMETER
// with no text from VBoxManage.
int VM_CONTROL::vbm_run(std::string& command, std::string& output, const char* error_label,
                        bool log_error, bool retry_failures, bool log_trace, const char* tmpl,
                        std::initializer_list<VBM_VALUE> values) {
  std::string refused;
  output.clear();
  if (vbm_format(command, refused, tmpl, values) != 0) {
    char prefix[256];
    fprintf(stderr, "%s ERROR: %s: VBoxManage not run: %s\n",
            driver_msg_prefix(prefix, sizeof prefix), error_label, refused.c_str());
    return ERR_INVALID_PARAMETER;
  }
  return vbm_popen(command, output, error_label, log_error, retry_failures, log_trace);
}
