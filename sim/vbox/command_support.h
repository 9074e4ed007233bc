// Pieces every group of stand-in commands shares: the real tool's answer
// forms, value checks, the run state of a VM and option walking.
#ifndef QUARVEL_SIM_VBOX_COMMAND_SUPPORT_H_
#define QUARVEL_SIM_VBOX_COMMAND_SUPPORT_H_

#include <sys/types.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/vbox/commands.h"
#include "sim/vbox/vbox_store.h"

using ARGS = std::vector<std::string>;

// ---- Answers ----
// A failing COM call: the error line and its Details line, exit status 1.
void fail(SIM_ANSWER& answer, const char* name, const char* hex, const std::string& message,
          const char* component = "MachineWrap", const char* interface = "IMachine");
void not_found(SIM_ANSWER& answer, const std::string& vm);
void locked(SIM_ANSWER& answer, const std::string& vm);
void not_running(SIM_ANSWER& answer, const std::string& vm);
// An argument the sub-command itself rejects: one error line, no Details
// line and no code, exit status 1.
void argument_error(SIM_ANSWER& answer, const std::string& message);
// A command line the tool does not understand at all: exit status 2.
void syntax(SIM_ANSWER& answer, const std::string& why);

extern const char* kProgress;

// ---- Values ----
bool is_number(const std::string& text);
bool is_on_off(const std::string& text);
bool is_limit(const std::string& text);  // digits and an optional unit k, m or g
bool is_absolute(const std::string& path);

// ---- VM run state ----
bool process_exists(pid_t pid);
pid_t vm_pid(const SIM_VM& vm);
bool running_like(const std::string& state);
// The state, as a real VM's: a VM process that vanished leaves "aborted".
std::string vm_state(const SIM_VM& vm);
// Lock errors that the stand-in gives for a moment after a power-off.
bool lock_pending(const SIM_VM& vm);
// Looks up the VM of a command that changes its settings: it must exist
// and no session may hold it (a running VM is locked by its process).
bool settings_target(SIM_STORE& store, const std::string& name, SIM_VM& vm, SIM_ANSWER& answer);

// ---- Option walking ----
// Pairs of option and value after the fixed words of a command.
struct OPTION_LIST {
  std::vector<std::pair<std::string, std::string>> items;
  std::string error;
};

// ---- The commands, by group ----
// commands_info.cc: queries.
void cmd_version(SIM_STORE& store, SIM_ANSWER& answer);
void cmd_list(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer);
void cmd_showvminfo(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer);
void cmd_showhdinfo(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer);
// commands_config.cc: registration, settings and media.
void cmd_registervm(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer);
void cmd_createvm(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer);
void cmd_modifyvm(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer);
void cmd_storagectl(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer);
void cmd_storageattach(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer);
void cmd_bandwidthctl(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer);
void cmd_sharedfolder(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer);
void cmd_unregistervm(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer);
void cmd_closemedium(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer);
// commands_run.cc: running VMs and snapshots.
void cmd_startvm(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer);
void cmd_controlvm(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer);
void cmd_snapshot(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer);
void cmd_debugvm(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer);

// A VM's snapshots as its settings keep them, one "uuid\tname\tposition"
// line each (position: where the guest script was), oldest first.
struct SNAPSHOT {
  std::string uuid, name, position;
};
std::vector<SNAPSHOT> snapshots_of(const SIM_VM& vm);

#endif  // QUARVEL_SIM_VBOX_COMMAND_SUPPORT_H_
