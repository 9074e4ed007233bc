/*
 * Probes the host by trying: one function starts QEMU with no machine, the other sets an attribute
 * on the folder.
 */
#include "qemu/host_probe.h"

#include <sys/xattr.h>

#include "qemu/run_tool.h"

bool qemu_accepts_sandbox(const std::string& qemu) {
  std::string output;
  return run_tool({qemu, "-machine", "none", "-nodefaults", "-no-user-config", "-display", "none",
                   "-sandbox", kSandboxOption, "-qmp", "stdio"},
                  "{\"execute\": \"qmp_capabilities\"}\n{\"execute\": \"quit\"}\n", output,
                  20) == 0;
}

SHARE_MODEL share_model_for(const std::string& folder) {
  const char* name = "user.quarvel.probe";
  // With flags 0 an attribute left by an interrupted probe is replaced, not an error.
  if (setxattr(folder.c_str(), name, "1", 1, 0) != 0) return SHARE_MODEL::MAPPED_FILE;
  removexattr(folder.c_str(), name);
  return SHARE_MODEL::MAPPED_XATTR;
}
