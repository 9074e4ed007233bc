// How one VBoxManage run turns into a result code: from its merged output
// and its wait status, nothing else, so that the decision can be tested
// apart from running the tool.
#ifndef QUARVEL_VMCONTROL_VBOX_VBM_RESULT_H_
#define QUARVEL_VMCONTROL_VBOX_VBM_RESULT_H_

#include <cstdint>
#include <string>

// The result of a run whose merged output is `output` and whose wait status
// (as pclose or waitpid give it) is `wait_status`:
// - 0x800706BA when an error line ("VBoxManage: error: ...") names
//   RPC_S_SERVER_UNAVAILABLE;
// - otherwise the VirtualBox code of the first error line that carries one,
//   "Details: code NAME (0x...)" lines first, then "Code NAME (0x...)"
//   forms; codes anywhere else (values the tool echoes back) never count;
// - otherwise 0 when the tool exited with status 0, and also when it
//   exited with status 1 saying "This machine does not have any snapshots"
//   on a line of its own and no error line (the normal answer of snapshot list, restorecurrent and
//   delete for a VM without snapshots);
// - otherwise -243 (ERR_EXTERNAL_COMMAND_FAILED): it failed without a code
//   (a refused command line, an argument error, a crash, a missing tool).
// Pure; any thread.
int32_t vbm_result_of(const std::string& output, int wait_status);

#endif  // QUARVEL_VMCONTROL_VBOX_VBM_RESULT_H_
