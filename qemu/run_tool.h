// Running one of QEMU's tools (qemu-img, a probe of qemu-system) to its end
// with a deadline, its output captured. The tool runs in a process group
// of its own, so that what it starts ends with it, and is killed by the
// kernel should its caller die.
#ifndef QUARVEL_QEMU_RUN_TOOL_H_
#define QUARVEL_QEMU_RUN_TOOL_H_

#include <string>
#include <vector>

// The exit status of `argv` (argv[0] looked for on PATH), fed `input` on
// its standard input (then end of file), with its standard output and error
// appended to `output`. -1 when it could not be started or ended by a
// signal, 127 when the program was not found, -2 when it ran past
// `timeout` seconds (its process group is then killed and reaped). Blocks
// the calling thread, which must outlive the tool (the kernel ends the
// tool with the thread that started it); SIGCHLD must not be ignored.
int run_tool(const std::vector<std::string>& argv, const std::string& input, std::string& output,
             double timeout);

#endif  // QUARVEL_QEMU_RUN_TOOL_H_
