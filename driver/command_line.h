// The wrapper's command line: --trickle <seconds>, --nthreads <count>,
// --vmimage <number> and --register_only.
#ifndef QUARVEL_DRIVER_COMMAND_LINE_H_
#define QUARVEL_DRIVER_COMMAND_LINE_H_

#include "driver/driver_state.h"
#include "runtime/runtime_options.h"
#include "vmcontrol/vm_control.h"

// Reads the arguments after the program name into the driver state and the
// controller. Each step compares the current argument with the options in
// order; an option with a value moves on to the value, and the remaining
// comparisons of the step are made against that value. An option with a
// value given as the last argument is ignored; unknown arguments are skipped.
void parse_command_line(int argc, const char* const* argv, DRIVER_STATE& state,
                        VM_CONTROL& control);

// The runtime options of the wrapper: it owns the slot, watches the client
// and accepts control; trickle-up only with a periodic trickle interval.
RUNTIME_OPTIONS wrapper_runtime_options(const DRIVER_STATE& state);

// A rand() value divided by 2147483647: from 0 up to and including 1.
double random_unit();

#endif  // QUARVEL_DRIVER_COMMAND_LINE_H_
