// Faults on demand for the VirtualBox stand-in. A plain text file,
// <VBOX_USER_HOME>/faults.txt (or the file VBOX_SIM_FAULTS names), lists
// one fault per line:
//
//   WORDS ; COUNT ; ACTION [ARGUMENT]
//
// WORDS are matched against the invocation's arguments (after -q) as a
// subsequence, so "controlvm pause" matches controlvm "vm" pause. COUNT is
// how many of the coming matching invocations it hits, or "always". Actions:
//   code 0x80bb0007   answer with that result code ("(0x...)" in the output)
//   rpc               answer with RPC_S_SERVER_UNAVAILABLE
//   empty             answer with no output at all
//   hang SECONDS      wait that long, then carry on normally
//   late SECONDS      do the work (logged in calls.log), then wait that
//                     long before answering
//   stall [ignore-term]  hang until a signal ends it, without output;
//                     <VBOX_USER_HOME>/stalls.log gets "PID started ARGS"
//                     and "PID ended by SIGTERM" (or the signal that came;
//                     with ignore-term "PID ignored SIGTERM" and it goes on
//                     until killed)
//   die SIGNAL        end by that signal (a number or a name such as SEGV)
//                     without any output
//   noop              succeed without doing anything
//   error-exit0 0x..  do the work, print an error with that code, exit 0
//   crlf              do the work, answer with CRLF line ends
// Lines starting with "#" are comments. Counts are decremented in the file.
#ifndef QUARVEL_SIM_VBOX_FAULTS_H_
#define QUARVEL_SIM_VBOX_FAULTS_H_

#include <string>
#include <vector>

struct SIM_FAULT {
  std::string action;  // empty when no fault matched
  std::string argument;
};

// Finds the first fault matching `args` in the faults files of `home`,
// uses up one count of it, and returns it.
SIM_FAULT take_fault(const std::string& home, const std::vector<std::string>& args);

#endif  // QUARVEL_SIM_VBOX_FAULTS_H_
