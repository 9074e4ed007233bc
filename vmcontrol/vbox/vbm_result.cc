/*
 * Reduces the text and wait status of one run to a single code. scan goes through the output once
 * and collects evidence in a SCAN without judging it; vbm_result_of then ranks that evidence, so
 * the order of different kinds of error line does not matter. A code found in an error line
 * outweighs the exit status, even a status of 0.
 */
#include "vmcontrol/vbox/vbm_result.h"

#include <sys/wait.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "lib/errors.h"

namespace {

constexpr char kErrorPrefix[] = "VBoxManage: error: ";
constexpr char kDetailsPrefix[] = "VBoxManage: error: Details: code ";
constexpr int32_t kRpcServerUnavailable = static_cast<int32_t>(0x800706BAu);

bool starts_with(const std::string& line, const char* prefix) {
  return line.compare(0, strlen(prefix), prefix) == 0;
}

// The code of "code NAME (0x...)" or "Code NAME (0x...)" in `line`: the
// name is letters, digits and underscores, the code hexadecimal. False
// when the line has no such text.
bool coded_name(const std::string& line, uint32_t& code) {
  for (size_t open = line.find(" (0x"); open != std::string::npos;
       open = line.find(" (0x", open + 1)) {
    size_t name = open;
    while (name > 0 &&
           (isalnum(static_cast<unsigned char>(line[name - 1])) != 0 || line[name - 1] == '_')) {
      --name;
    }
    // At least five characters must precede the name to hold "code ". In "Details: code
    // VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)" the name is walked back to its V and the result is
    // 0x80bb0001. A parenthesis that does not fit only moves the search to the next one.
    if (name == open || name < 5) continue;
    if (line.compare(name - 5, 5, "code ") != 0 && line.compare(name - 5, 5, "Code ") != 0) {
      continue;
    }
    const char* digits = line.c_str() + open + 4;
    if (isxdigit(static_cast<unsigned char>(*digits)) == 0) continue;
    code = static_cast<uint32_t>(strtoull(digits, nullptr, 16));
    return true;
  }
  return false;
}

struct SCAN {
  bool rpc = false;
  bool details_code = false, other_code = false;
  uint32_t details = 0, other = 0;
  bool error_line = false;
  bool no_snapshots = false;  // a line saying just that
};

SCAN scan(const std::string& output) {
  SCAN found;
  size_t start = 0;
  while (start < output.size()) {
    size_t feed = output.find('\n', start);
    size_t end = feed == std::string::npos ? output.size() : feed;
    std::string line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start = end + 1;
    if (line == "This machine does not have any snapshots") found.no_snapshots = true;
    if (!starts_with(line, kErrorPrefix)) continue;
    found.error_line = true;
    if (line.find("RPC_S_SERVER_UNAVAILABLE") != std::string::npos) found.rpc = true;
    uint32_t code = 0;
    if (!coded_name(line, code)) continue;
    // The first code of each sort is kept, so later errors that merely follow from it do not
    // replace it.
    if (starts_with(line, kDetailsPrefix) && !found.details_code) {
      found.details_code = true;
      found.details = code;
    } else if (!found.other_code) {
      found.other_code = true;
      found.other = code;
    }
  }
  return found;
}

}  // namespace

int32_t vbm_result_of(const std::string& output, int wait_status) {
  SCAN found = scan(output);
  if (found.rpc) return kRpcServerUnavailable;
  if (found.details_code) return static_cast<int32_t>(found.details);
  if (found.other_code) return static_cast<int32_t>(found.other);
  // A status of -1 is a failed pclose or waitpid, not an encoded exit, so it must not reach
  // WIFEXITED.
  bool exited = wait_status != -1 && WIFEXITED(wait_status);
  if (exited && WEXITSTATUS(wait_status) == 0) return 0;
  if (exited && WEXITSTATUS(wait_status) == 1 && found.no_snapshots && !found.error_line) return 0;
  return ERR_EXTERNAL_COMMAND_FAILED;
}
