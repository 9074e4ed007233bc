#include "sim/vbox/commands.h"

#include "sim/vbox/command_support.h"

std::string self_executable;

void run_command(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  if (args.empty()) return syntax(answer, "No command given");
  const std::string& command = args[0];
  if (command == "--version" && args.size() == 1) return cmd_version(store, answer);
  if (command == "list") return cmd_list(store, args, answer);
  if (command == "showvminfo") return cmd_showvminfo(store, args, answer);
  if (command == "showhdinfo") return cmd_showhdinfo(store, args, answer);
  if (command == "registervm") return cmd_registervm(store, args, answer);
  if (command == "createvm") return cmd_createvm(store, args, answer);
  if (command == "modifyvm") return cmd_modifyvm(store, args, answer);
  if (command == "storagectl") return cmd_storagectl(store, args, answer);
  if (command == "storageattach") return cmd_storageattach(store, args, answer);
  if (command == "bandwidthctl") return cmd_bandwidthctl(store, args, answer);
  if (command == "sharedfolder") return cmd_sharedfolder(store, args, answer);
  if (command == "startvm") return cmd_startvm(store, args, answer);
  if (command == "controlvm") return cmd_controlvm(store, args, answer);
  if (command == "snapshot") return cmd_snapshot(store, args, answer);
  if (command == "unregistervm") return cmd_unregistervm(store, args, answer);
  if (command == "closemedium") return cmd_closemedium(store, args, answer);
  if (command == "debugvm") return cmd_debugvm(store, args, answer);
  syntax(answer, "Invalid command '" + command + "'");
}
