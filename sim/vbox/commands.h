// The VBoxManage commands of the stand-in, each working on the store and
// filling the answer: output, error text and exit status as the real tool
// prints them, as far as the wrapper reads them.
#ifndef QUARVEL_SIM_VBOX_COMMANDS_H_
#define QUARVEL_SIM_VBOX_COMMANDS_H_

#include <string>
#include <vector>

#include "sim/vbox/vbox_store.h"

struct SIM_ANSWER {
  std::string output;  // standard output
  std::string errors;  // standard error
  int exit_code = 0;
  std::string refused;  // why the command line was not understood, or empty
};

// Runs one command line (the arguments after the program name and -q).
void run_command(SIM_STORE& store, const std::vector<std::string>& args, SIM_ANSWER& answer);

// The path of this executable, for starting VM processes.
extern std::string self_executable;

#endif  // QUARVEL_SIM_VBOX_COMMANDS_H_
