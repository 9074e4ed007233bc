// The result of one VBoxManage run from its output and wait status.
#include "vmcontrol/vbox/vbm_result.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <string>

#include "lib/errors.h"

namespace {

// Builds the wait status of a normal exit, which keeps the exit status in the second byte:
// exited(1) is 256. A bare signal number, as in the SIGSEGV case, means death by that signal,
// while exited(128 + SIGKILL) is a shell that exited normally with 137.
constexpr int exited(int status) {
  return status << 8;
}
// Codes are written as unsigned hex but compared as signed 32-bit results: 0x80bb0001 becomes
// -2135228415. The cast is needed because a braced initializer does not accept the narrowing.
constexpr int32_t code(uint32_t value) {
  return static_cast<int32_t>(value);
}

// The first line quotes a VM name and the last one source text; only the Details line holds the
// code that has to be found.
const char* kComFailure =
    "VBoxManage: error: Could not find a registered machine named 'vm'\n"
    "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component "
    "VirtualBoxWrap, interface IVirtualBox, callee nsISupports\n"
    "VBoxManage: error: Context: \"FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())\" at "
    "line 2764 of file VBoxManageInfo.cpp\n";

// The cases fix an order of precedence. RPC_S_SERVER_UNAVAILABLE on an error line beats any other
// code, then comes the code of a Details line, then a named code on another error line. Only lines
// that begin with "VBoxManage: error:" count, so echoed values cannot fake a failure. A code on
// such a line counts even with exit status 0; without one, any failing status gives
// ERR_EXTERNAL_COMMAND_FAILED.
TEST(VbmResultOf, Cases) {
  struct {
    const char* name;
    const char* output;
    int wait_status;
    // The "no snapshots" text turns a failure into 0 only if it is a whole line, the exit status
    // is exactly 1 and no error line is present; each near miss has its own case. In the last case
    // the text stops inside the number, and the digits read so far count: "(0x12" gives 18.
    int32_t result;
  } const cases[] = {
      {"success", "name=\"vm\"\nVMState=\"running\"\n", exited(0), 0},
      {"empty success", "", exited(0), 0},
      {"COM failure", kComFailure, exited(1), code(0x80bb0001u)},
      {"code of the Details line even when the tool exits 0",
       "done\nVBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), "
       "component SessionMachine\n",
       exited(0), code(0x80bb0007u)},
      {"echoed value holding a code", "name=\"vm\"\ndescription=\"result (0x1f)\"\n", exited(0), 0},
      {"echoed value in the message, the code in Details",
       "VBoxManage: error: Could not find a registered machine named 'vm (0x1f)'\n"
       "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component X\n",
       exited(1), code(0x80bb0001u)},
      {"echoed code-like text in a message only counts without Details",
       "VBoxManage: error: Failed to create the VirtualBox object!\n"
       "VBoxManage: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed\n",
       exited(1), code(0x80080005u)},
      {"a code that is not an error line", "Details: code X (0x80bb0001), component\n", exited(0),
       0},
      {"indented error line", "  VBoxManage: error: Details: code X (0x80bb0001)\n", exited(0), 0},
      {"parenthesised hex without a code name", "VBoxManage: error: Medium 'x (0x1f)' is locked\n",
       exited(1), ERR_EXTERNAL_COMMAND_FAILED},
      {"unknown option", "VBoxManage: error: Unknown option: --sataportcount\nUsage:\n\n...\n",
       exited(2), ERR_EXTERNAL_COMMAND_FAILED},
      {"argument error",
       "VBoxManage: error: Could not find a controller named 'Hard Disk Controller'\n", exited(1),
       ERR_EXTERNAL_COMMAND_FAILED},
      {"crash without output", "", SIGSEGV, ERR_EXTERNAL_COMMAND_FAILED},
      {"killed by the shell's status", "", exited(128 + SIGKILL), ERR_EXTERNAL_COMMAND_FAILED},
      {"missing tool", "sh: 1: VBoxManage: not found\n", exited(127), ERR_EXTERNAL_COMMAND_FAILED},
      {"no status at all", "", -1, ERR_EXTERNAL_COMMAND_FAILED},
      {"service gone",
       "VBoxManage: error: The RPC server is unavailable (RPC_S_SERVER_UNAVAILABLE)\n", exited(1),
       code(0x800706bau)},
      {"service gone wins over another code",
       "VBoxManage: error: Details: code E_FAIL (0x80004005)\n"
       "VBoxManage: error: RPC_S_SERVER_UNAVAILABLE\n",
       exited(1), code(0x800706bau)},
      {"service name echoed in a value", "description=\"RPC_S_SERVER_UNAVAILABLE\"\n", exited(0),
       0},
      {"no snapshots", "This machine does not have any snapshots\n", exited(1), 0},
      {"no snapshots after the launcher's warning",
       "WARNING: The vboxdrv kernel module is not loaded.\n\n"
       "This machine does not have any snapshots\n",
       exited(1), 0},
      {"no snapshots, but another exit status", "This machine does not have any snapshots\n",
       exited(2), ERR_EXTERNAL_COMMAND_FAILED},
      {"no snapshots inside a longer line", "x This machine does not have any snapshots\n",
       exited(1), ERR_EXTERNAL_COMMAND_FAILED},
      {"no snapshots with an error line",
       "This machine does not have any snapshots\nVBoxManage: error: Syntax error\n", exited(1),
       ERR_EXTERNAL_COMMAND_FAILED},
      {"CRLF line ends", "VBoxManage: error: Details: code X (0x80bb0007)\r\n", exited(1),
       code(0x80bb0007u)},
      {"last line without a line feed", "VBoxManage: error: Details: code X (0x12", exited(1),
       code(0x12)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vbm_result_of(c.output, c.wait_status), c.result) << c.name;
  }
}

}  // namespace
