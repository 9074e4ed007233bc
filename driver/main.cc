// Process entry of the wrapper. The client starts it in the slot directory
// as the job's executable.
#include <cstdio>
#include <cstring>

#include "driver/command_line.h"
#include "driver/driver_state.h"
#include "driver/job_file.h"
#include "driver/startup.h"
#include "vmcontrol/vm_control.h"
#include "vmcontrol/vm_guard.h"

int main(int argc, char** argv) {
  // The VM's guard is this executable run again (see vm_guard.h).
  if (argc > 1 && strcmp(argv[1], kGuardArgument) == 0) return run_guard_process(argc, argv);
  // Before the runtime's thread exists (see use_untranslated_tool_output).
  use_untranslated_tool_output();
  DRIVER_STATE state;
  parse_command_line(argc, argv, state);
  // A person asking for help or the version gets it without a job being
  // started: nothing in the current folder is touched.
  if (state.show_help || state.show_version) {
    if (state.show_help) {
      print_help(stdout);
    } else {
      print_version(stdout);
    }
    return fflush(stdout) == 0 ? 0 : 1;
  }
  // The administrator's lint: reads the one file, starts nothing.
  if (state.check_job) return check_job_file(state.check_file.c_str(), stdout);
  return run_job(state);
}
