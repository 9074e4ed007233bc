// Process entry of the wrapper. The client starts it in the slot directory
// as the job's executable.
#include "driver/command_line.h"
#include "driver/driver_state.h"
#include "driver/startup.h"
#include "vmcontrol/vm_control.h"

int main(int argc, char** argv) {
  VM_CONTROL control;
  DRIVER_STATE state;
  parse_command_line(argc, argv, state, control);
  return run_job(state, control);
}
