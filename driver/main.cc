// Process entry of the wrapper. The client starts it in the slot directory
// as the job's executable.
#include <cstdio>

#include "driver/command_line.h"
#include "driver/driver_state.h"
#include "lib/log_prefix.h"
#include "vmcontrol/vm_control.h"

int main(int argc, char** argv) {
  VM_CONTROL control;
  DRIVER_STATE state;
  parse_command_line(argc, argv, state, control);

  // The start-up sequence that brings the VM up is not part of this build
  // yet: say what was read and stop.
  char prefix[256];
  fprintf(stderr,
          "%s quarvel: command line read: trickle %g, nthreads %g, vmimage %d, register_only %s; "
          "no VM is started by this build\n",
          driver_msg_prefix(prefix, sizeof prefix), state.trickle_interval, state.thread_count,
          state.image_number, control.register_only ? "on" : "off");
  return 0;
}
