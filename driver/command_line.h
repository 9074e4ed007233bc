// The wrapper's command line: --trickle <seconds>, --nthreads <count>,
// --vmimage <number> and --register_only, which the client passes, and
// --check [file], --help and --version, which a person types and which run
// no job.
#ifndef QUARVEL_DRIVER_COMMAND_LINE_H_
#define QUARVEL_DRIVER_COMMAND_LINE_H_

#include <cstdio>
#include <string>

#include "driver/driver_state.h"
#include "runtime/runtime_options.h"
#include "vmcontrol/vm_control.h"

// Reads the arguments after the program name into the driver state. Each step compares the current
// argument with the options in order; an option with a value moves on to the value, and the
// remaining comparisons of the step are made against that value. An option with a value given as
// the last argument is ignored, and so is one whose value is not a number in its range (for
// --hypervisor: not one of its names); both leave a line in `option_warnings`.
// --help and --version set `show_help` and `show_version`; --check sets
// `check_job` and takes the next argument as `check_file` unless it starts
// with "-". An argument that starts a step, begins
// with "-" and matches no option is kept in `unknown_options`; other
// arguments are skipped.
void parse_command_line(int argc, const char* const* argv, DRIVER_STATE& state);

// The one log line (without prefix or line end) that names the unknown
// options and lists the known ones; empty when there were none. Control
// bytes in the options are escaped so that they cannot forge log lines.
std::string unknown_options_warning(const DRIVER_STATE& state);

// The usage text and the version line, for --help and --version.
void print_help(FILE* out);
void print_version(FILE* out);

// The runtime options of the wrapper: it owns the slot, watches the client
// and accepts control; trickle-up only with a periodic trickle interval.
RUNTIME_OPTIONS wrapper_runtime_options(const DRIVER_STATE& state);

// A rand() value divided by 2147483647: from 0 up to and including 1.
double random_unit();

#endif  // QUARVEL_DRIVER_COMMAND_LINE_H_
