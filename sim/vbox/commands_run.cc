// Running VMs and snapshots: startvm, controlvm, snapshot, debugvm.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "sim/vbox/command_support.h"
#include "sim/vbox/grammar.h"
#include "sim/vbox/real_guest.h"
#include "sim/vbox/vm_process.h"

namespace {

// Starts the VM process, detached in a session of its own, so that it is
// no child of the caller and holds none of its descriptors. Waits for its
// start report (kStartReportFd): a real guest reports once QEMU runs it,
// with "error CODE\tMESSAGE" when it could not start.
pid_t spawn_vm_process(const SIM_VM& vm, const std::string& start, std::string& report) {
  int ready[2];
  // Close-on-exec keeps both ends from slipping into the new program; the one descriptor it needs
  // is handed over on purpose below.
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  pid_t first = fork();
  if (first < 0) return -1;
  if (first == 0) {
    // The first child leads the new session and exits right after the second fork. The grandchild
    // is then no session leader, so it cannot pick up a controlling terminal, and the caller has
    // only a short-lived child to wait for.
    setsid();
    pid_t second = fork();
    // Both the parent and a failed fork end here. The caller notices the failure not by the exit
    // status but because the pipe closes with no pid in it.
    if (second != 0) _exit(second < 0 ? 1 : 0);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    std::string pid_text = std::to_string(getpid()) + "\n";
    // The pid and state files are written before the pid goes down the pipe, so they are in place
    // by the time the caller has read it.
    write_text_file(vm.runtime_file("pid"), std::to_string(getpid()));
    write_text_file(vm.runtime_file("state"), "starting");
    if (write(ready[1], pid_text.c_str(), pid_text.size()) < 0) _exit(1);
    // If the pipe already has the wanted number, dup2 onto itself would do nothing and leave
    // close-on-exec set, and the report channel would vanish at execl. Hence the flag is cleared
    // by hand in that case.
    if (ready[1] == kStartReportFd) {
      fcntl(ready[1], F_SETFD, 0);
    } else {
      dup2(ready[1], kStartReportFd);  // without close-on-exec
    }
    // This drops what was inherited above the report descriptor. Pipe ends with lower numbers go
    // at execl through close-on-exec.
    for (int fd = kStartReportFd + 1; fd < 1024; ++fd) close(fd);
    // The program run is this same executable; "VBoxHeadless" is only the name it carries as its
    // first argument. The second argument selects its role as VM process, followed by the settings
    // path and the start string built in cmd_startvm.
    execl(self_executable.c_str(), "VBoxHeadless", "--quarvel-vm-process", vm.settings_path.c_str(),
          start.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The caller must give up its own write end, or read would never see end of file and the loop
  // would run until the deadline.
  close(ready[1]);
  waitpid(first, nullptr, 0);
  std::string text;
  // Preparing the disk and starting QEMU take seconds; a start that takes
  // longer than three minutes is no start.
  for (time_t deadline = time(nullptr) + 180; time(nullptr) < deadline;) {
    pollfd readable = {ready[0], POLLIN, 0};
    // Waiting one second at a time lets the deadline be checked again even when nothing arrives.
    if (poll(&readable, 1, 1000) <= 0) continue;
    char chunk[512];
    ssize_t count = read(ready[0], chunk, sizeof chunk);
    // End of file means no process holds the write end any more, so the report is complete.
    if (count <= 0) break;
    text.append(chunk, static_cast<size_t>(count));
  }
  close(ready[0]);
  // The first line is the pid and the rest is the report: "4711\nerror E1\tno disk" gives the
  // report "error E1\tno disk" and the result 4711. Without any text the result is -1.
  size_t line_end = text.find('\n');
  if (line_end != std::string::npos) report = text.substr(line_end + 1);
  return text.empty() ? -1 : static_cast<pid_t>(atoi(text.c_str()));
}

// A real guest's QEMU failed a command: VirtualBox's generic failure.
void guest_failed(SIM_ANSWER& answer, const std::string& error) {
  fail(answer, "NS_ERROR_FAILURE", "0x80004005", "The guest could not do it: " + error,
       "ConsoleWrap", "IConsole");
}

void rotate_logs(const SIM_VM& vm) {
  std::string log = vm.log_path();
  // The oldest log moves first: .2 to .3, then .1 to .2, then the log itself to .1. In the other
  // order each rename would overwrite the file that is to move next. A previous .3 is replaced,
  // and a log that does not exist yet is simply not moved.
  for (int i = 2; i >= 1; --i) {
    rename((log + "." + std::to_string(i)).c_str(), (log + "." + std::to_string(i + 1)).c_str());
  }
  rename(log.c_str(), (log + ".1").c_str());
}

}  // namespace

// Starts a VM in stages: refuse one that is in use, prepare its directories and logs, let a guest
// script fail the start, clear what the last run left, then spawn the process and judge its
// report. The restore position saved by savestate or by restorecurrent reaches the new process
// through the start string.
void cmd_startvm(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  if (args.size() < 2) return syntax_error(profile_of(store), "startvm", answer, "Missing VM");
  OPTION_LIST options;
  if (!parse_options(profile_of(store), "startvm", args, 2, options, answer)) return;
  SIM_VM vm;
  if (!store.find_vm(args[1], vm)) return not_found(answer, args[1]);
  if (running_like(vm_state(vm)) || lock_pending(vm)) {
    return fail(answer, "VBOX_E_INVALID_OBJECT_STATE", "0x80bb0007",
                "The machine '" + vm.name() +
                    "' is already locked by a session (or being locked "
                    "or unlocked)");
  }
  std::string disk = vm.get("attach.Hard Disk Controller.0.0");
  // The results are ignored because from the second start on both directories are already there.
  mkdir((vm.folder() + "/Logs").c_str(), 0700);
  mkdir((vm.folder() + "/runtime").c_str(), 0700);
  rotate_logs(vm);
  std::vector<GUEST_STEP> steps;
  // Only the first step of the script can refuse the start. It does so before any process exists,
  // and the step's argument appears as the code in both the log and the error message.
  if (read_guest_script(disk, steps) && !steps.empty() && steps[0].verb == "start-error") {
    std::string code = steps[0].argument;
    write_text_file(vm.log_path(),
                    "00:00:00.000100 VirtualBox VM (quarvel stand-in) starting\n"
                    "00:00:00.100000 Power up failed (vrc=" +
                        code + ", rc=E_FAIL (0X80004005))\n");
    write_text_file(vm.runtime_file("state"), "poweroff");
    return fail(answer, "NS_ERROR_FAILURE", "0x80004005",
                "The virtual machine '" + vm.name() +
                    "' has terminated unexpectedly during startup because of signal 6 (" + code +
                    ")",
                "MachineWrap", "IMachine");
  }
  // One argument carries the position, the restore time and the process id time. With nothing
  // stored it is "0 0 0.2 0"; after a real guest was saved, the position part is "loadvm" and its
  // tag.
  std::string start = vm.get("restore_position", "0 0") + " " +
                      store.setting("restore_seconds", "0.2") + " " +
                      store.setting("process_id_seconds", "0");
  // The position is good for one start. It is already in the start string, so it can be erased
  // here, and saving before the spawn keeps the next start from resuming at the same point again.
  vm.values.erase("restore_position");
  store.save_vm(vm);
  // Files of the last run would otherwise show through: debugvm would report old byte counts, and
  // a snapshot could record an old position.
  unlink(vm.runtime_file("net").c_str());
  unlink(vm.runtime_file("position").c_str());
  // The cap starts from the stored setting each time, so a value set through controlvm lasts only
  // for the run it was set in.
  write_text_file(vm.runtime_file("cap"), vm.get("cpuexecutioncap", "100"));
  unlink(vm.runtime_file("link").c_str());
  std::string report;
  if (spawn_vm_process(vm, start, report) <= 0) {
    return fail(answer, "NS_ERROR_FAILURE", "0x80004005", "Failed to start the VM process");
  }
  if (report.compare(0, 6, "error ") == 0) {
    // A real guest that could not start, as VirtualBox reports a power-up failure.
    size_t tab = report.find('\t');
    // The message follows the tab; a report without one is used from behind "error " on.
    std::string message = tab == std::string::npos ? report.substr(6) : report.substr(tab + 1);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return fail(answer, "NS_ERROR_FAILURE", "0x80004005", message, "MachineWrap", "IMachine");
  }
  answer.output = "Waiting for VM \"" + args[1] + "\" to power on...\nVM \"" + args[1] +
                  "\" has been successfully started.\n";
  store.service_log("Started VM '" + vm.name() + "'");
}

// Arguments are checked before the VM is looked up, and the VM's state after that, so a malformed
// call gets the same answer whether or not the VM exists.
void cmd_controlvm(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  const SIM_PROFILE& profile = profile_of(store);
  if (args.size() < 3) return syntax_error(profile, "controlvm", answer, "Not enough parameters");
  const std::string& action = args[2];
  bool takes_value = action == "cpuexecutioncap" || action == "setlinkstate1";
  // Command word, VM and action make three entries; the two actions with a value need exactly one
  // more.
  if ((takes_value && args.size() != 4) || (!takes_value && args.size() != 3)) {
    return syntax_error(profile, "controlvm", answer, "Wrong number of arguments for " + action);
  }
  if (action != "pause" && action != "resume" && action != "poweroff" && action != "savestate" &&
      !takes_value) {
    return syntax_error(profile, "controlvm", answer, "Invalid parameter '" + action + "'");
  }
  // The digits are checked before atoi is trusted with them. The range is 1 to 100, so "0" and
  // "101" are both refused.
  if (action == "cpuexecutioncap" &&
      (!is_number(args[3]) || atoi(args[3].c_str()) < 1 || atoi(args[3].c_str()) > 100)) {
    return syntax_error(profile, "controlvm", answer, "Invalid cpuexecutioncap '" + args[3] + "'");
  }
  if (action == "setlinkstate1" && !is_on_off(args[3])) {
    answer.refused = "Invalid link state '" + args[3] + "'";
    return argument_error(answer, answer.refused);
  }
  SIM_VM vm;
  if (!store.find_vm(args[1], vm)) return not_found(answer, args[1]);
  std::string state = vm_state(vm);
  // A real guest stopped in guru meditation keeps its VM process, and
  // VirtualBox powers such a VM off.
  bool stuck = state == "gurumeditation" && action == "poweroff" && process_exists(vm_pid(vm));
  if (!running_like(state) && !stuck) return not_running(answer, args[1]);
  if (lock_pending(vm)) return locked(answer, args[1]);
  pid_t pid = vm_pid(vm);
  bool real = real_guest_running(vm);
  std::string error;
  if (action == "pause") {
    if (state == "paused") {
      return fail(answer, "VBOX_E_INVALID_VM_STATE", "0x80bb0002",
                  "VM is not running (state: paused)", "ConsoleWrap", "IConsole");
    }
    // A failed pause returns before the state file is touched, so the VM still shows its old
    // state. A scripted guest has no QEMU to ask; its process is stopped by signal instead.
    if (real && real_guest_pause(vm, true, error) != 0) return guest_failed(answer, error);
    if (!real) kill(pid, SIGSTOP);
    write_text_file(vm.runtime_file("state"), "paused");
  } else if (action == "resume") {
    if (state != "paused") {
      return fail(answer, "VBOX_E_INVALID_VM_STATE", "0x80bb0002",
                  "VM is not paused (state: " + state + ")", "ConsoleWrap", "IConsole");
    }
    write_text_file(vm.runtime_file("state"), "running");
    if (real && real_guest_pause(vm, false, error) != 0) return guest_failed(answer, error);
    if (!real) kill(pid, SIGCONT);
  } else if (action == "poweroff" || action == "savestate") {
    // A real guest's memory is saved first; a guest that cannot be saved
    // keeps running.
    if (action == "savestate" && real) {
      if (real_guest_save(vm, kSavedStateTag, error) != 0) return guest_failed(answer, error);
      // cmd_startvm hands this position to the next start, which is how the saved memory is found
      // again.
      vm.values["restore_position"] = std::string("loadvm ") + kSavedStateTag;
      store.save_vm(vm);
    }
    // The VM process ends either way; a saved VM is left "saved".
    kill(pid, SIGCONT);
    kill(pid, SIGTERM);
    // The process gets up to about ten seconds, 1000 waits of 10 ms, to end by itself before
    // SIGKILL.
    for (int i = 0; i < 1000 && process_exists(pid); ++i) usleep(10000);
    if (process_exists(pid)) kill(pid, SIGKILL);
    // The final state is written after the wait, so it replaces whatever the process recorded
    // while it was stopping.
    write_text_file(vm.runtime_file("state"), action == "savestate" ? "saved" : "poweroff");
    unlink(vm.runtime_file("pid").c_str());
    write_text_file(vm.runtime_file("locks_after_poweroff"),
                    store.setting("locks_after_poweroff", "0"));
    answer.output = kProgress;
    store.service_log("Powered off VM '" + vm.name() + "'");
  } else if (action == "cpuexecutioncap") {
    // Only the runtime file changes. The stored setting stays as it was and is what the next start
    // begins with.
    write_text_file(vm.runtime_file("cap"), args[3]);
  } else {
    if (real && real_guest_set_link(vm, args[3] == "on", error) != 0) {
      return guest_failed(answer, error);
    }
    write_text_file(vm.runtime_file("link"), args[3]);
  }
}

namespace {

// Writes one line per snapshot, "UUID, tab, name, tab, position", in chain order with the oldest
// first. Only the copy in memory changes; the caller has to call save_vm.
void store_snapshots(SIM_VM& vm, const std::vector<SNAPSHOT>& list) {
  std::string text;
  for (const SNAPSHOT& s : list) text += s.uuid + "\t" + s.name + "\t" + s.position + "\n";
  vm.values["snapshots"] = text;
}

// What list, restorecurrent and delete answer for a VM without snapshots:
// a line on standard output and exit status 1.
void no_snapshots(SIM_ANSWER& answer) {
  answer.output = "This machine does not have any snapshots\n";
  answer.exit_code = 1;
}

// Taking a snapshot of a running or paused VM: for a while the VM shows
// "onlinesnapshotting" (the registry lock is let go meanwhile, so others
// see it), then its state before.
void show_online_snapshotting(SIM_STORE& store, const SIM_VM& vm, const std::string& before) {
  write_text_file(vm.runtime_file("state"), "onlinesnapshotting");
  double seconds = atof(store.setting("snapshot_seconds", "0.3").c_str());
  // The caller must hold the lock on entry and holds it again on return. In between, other
  // commands can change the VM, so nothing read earlier may be saved afterwards.
  store.unlock();
  usleep(static_cast<useconds_t>(seconds * 1e6));
  store.lock();
  std::string now;
  // The old state comes back only if nobody changed it meanwhile. After a poweroff during the
  // wait, writing "running" here would bring a stopped VM back to life on paper.
  if (read_text_file(vm.runtime_file("state"), now) && now == "onlinesnapshotting") {
    write_text_file(vm.runtime_file("state"), before);
  }
}

// A snapshot of a real guest's memory and disk: the VM shows
// "onlinesnapshotting" while QEMU saves (the registry lock is let go
// meanwhile), then its state before.
void take_real_snapshot(SIM_STORE& store, SIM_VM& vm, SNAPSHOT& snapshot, const std::string& before,
                        SIM_ANSWER& answer) {
  write_text_file(vm.runtime_file("state"), "onlinesnapshotting");
  store.unlock();
  std::string error;
  int result = real_guest_save(vm, snapshot.uuid, error);
  store.lock();
  std::string now;
  if (read_text_file(vm.runtime_file("state"), now) && now == "onlinesnapshotting") {
    write_text_file(vm.runtime_file("state"), before);
  }
  // The state is put back before this check, so a failed save does not leave the VM in its
  // snapshot phase. The snapshot list has not been touched yet.
  if (result != 0) {
    return fail(answer, "NS_ERROR_FAILURE", "0x80004005", "Snapshot operation failed: " + error,
                "SessionMachine", "IMachine");
  }
  SIM_VM latest;
  // Others may have saved the VM while the lock was released. Adding the snapshot to the old copy
  // would undo their changes, so the settings and the list are read afresh.
  if (store.find_vm(vm.uuid(), latest)) vm = latest;
  std::vector<SNAPSHOT> list = snapshots_of(vm);
  // The snapshot's UUID was the tag given to real_guest_save, so this position leads back to the
  // saved memory and disk.
  snapshot.position = "loadvm " + snapshot.uuid;
  list.push_back(snapshot);
  store_snapshots(vm, list);
  vm.values["current_snapshot"] = snapshot.uuid;
  store.save_vm(vm);
  answer.output = std::string(kProgress) + "Snapshot taken. UUID: " + snapshot.uuid + "\n";
}

// Where a real guest's snapshot is: "loadvm TAG" (memory and disk) or
// "disk TAG" (a powered-off VM's disk); a guest script's is "STEP DONE".
bool is_real_position(const std::string& position) {
  return position.compare(0, 7, "loadvm ") == 0 || position.compare(0, 5, "disk ") == 0;
}

}  // namespace

void cmd_snapshot(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  const SIM_PROFILE& profile = profile_of(store);
  if (args.size() < 3) return syntax_error(profile, "snapshot", answer, "Not enough parameters");
  const std::string& action = args[2];
  // Only "take" may have more than four entries, since its options follow the name. An unknown
  // action fails all four tests, so the last branch below can only be restorecurrent.
  bool ok = (action == "take" && args.size() >= 4) || (action == "delete" && args.size() == 4) ||
            (action == "list" && args.size() == 3) ||
            (action == "restorecurrent" && args.size() == 3);
  if (!ok) return syntax_error(profile, "snapshot", answer, "Invalid parameter '" + action + "'");
  OPTION_LIST options;
  if (action == "take" && !parse_options(profile, "snapshot take", args, 4, options, answer)) {
    return;
  }
  SIM_VM vm;
  if (!store.find_vm(args[1], vm)) return not_found(answer, args[1]);
  std::vector<SNAPSHOT> list = snapshots_of(vm);
  std::string current = vm.get("current_snapshot");
  std::string state = vm_state(vm);
  if (action == "take") {
    SNAPSHOT snapshot{new_uuid(), args[3], "0 0"};
    // There are three ways to take one: a running real guest saves memory and disk, a stopped real
    // guest yields a disk snapshot, and a scripted guest just has its position recorded, "0 0"
    // when it is not running.
    if (running_like(state) && real_guest_running(vm))
      return take_real_snapshot(store, vm, snapshot, state, answer);
    if (has_real_guest(vm)) {
      if (real_guest_running(vm)) return not_running(answer, args[1]);  // guru meditation
      snapshot.position = real_guest_offline_snapshot(vm, snapshot.uuid);
    } else if (running_like(state)) {
      read_text_file(vm.runtime_file("position"), snapshot.position);
      // The position becomes a field in a record that ends with a line feed, so a trailing one
      // would split the record.
      while (!snapshot.position.empty() && snapshot.position.back() == '\n') {
        snapshot.position.pop_back();
      }
    }
    list.push_back(snapshot);
    store_snapshots(vm, list);
    vm.values["current_snapshot"] = snapshot.uuid;
    store.save_vm(vm);
    // The snapshot is saved first, because this call lets go of the lock: whoever sees the phase
    // finds the snapshot already listed.
    if (running_like(state)) show_online_snapshotting(store, vm, state);
    answer.output = std::string(kProgress) + "Snapshot taken. UUID: " + snapshot.uuid + "\n";
  } else if (action == "list") {
    if (list.empty()) return no_snapshots(answer);
    std::string indent = "   ";
    for (const SNAPSHOT& s : list) {
      answer.output += indent + "Name: " + s.name + " (UUID: " + s.uuid + ")" +
                       (s.uuid == current ? " *" : "") + "\n";
      // Each snapshot is the child of the one before, shown by three more spaces; " *" marks the
      // current one.
      indent += "   ";
    }
  } else if (action == "delete") {
    if (list.empty()) return no_snapshots(answer);
    size_t index = 0;
    // The argument may be a UUID or a name. If several snapshots share a name, the oldest is
    // taken.
    while (index < list.size() && list[index].uuid != args[3] && list[index].name != args[3])
      ++index;
    if (index == list.size()) {
      return fail(answer, "VBOX_E_OBJECT_NOT_FOUND", "0x80bb0001",
                  "Could not find a snapshot with UUID {" + args[3] + "}", "MachineWrap",
                  "IMachine");
    }
    // The parent becomes current: in the chain A, B, C, deleting the current C leaves B. Deleting
    // the first while it is current leaves no current snapshot.
    if (list[index].uuid == current) {
      vm.values["current_snapshot"] = index > 0 ? list[index - 1].uuid : "";
    }
    // Only real guests have saved data to remove. It has to happen before the erase below, which
    // takes away the entry that names it.
    if (is_real_position(list[index].position)) real_guest_delete_snapshot(vm, list[index].uuid);
    list.erase(list.begin() + static_cast<long>(index));
    store_snapshots(vm, list);
    store.save_vm(vm);
    answer.output = kProgress;
  } else {
    if (running_like(state)) {
      return fail(answer, "VBOX_E_INVALID_VM_STATE", "0x80bb0002",
                  "Cannot restore a snapshot of a running VM", "MachineWrap", "IMachine");
    }
    for (const SNAPSHOT& s : list) {
      if (s.uuid != current) continue;
      std::string error;
      // A disk snapshot is applied right away, and a failure leaves the VM's settings unchanged. A
      // "loadvm" position waits for the next start, which receives it through restore_position.
      if (s.position.compare(0, 5, "disk ") == 0 &&
          real_guest_restore_offline(vm, s.position, error) != 0) {
        return fail(answer, "VBOX_E_IPRT_ERROR", "0x80bb0005", error, "SessionMachine", "IMachine");
      }
      vm.values["restore_position"] = s.position;
      store.save_vm(vm);
      answer.output = "Restoring snapshot '" + s.name + "' (" + s.uuid + ")\n" + kProgress;
      return;
    }
    // This is reached when the list is empty, and also when no entry matches the current snapshot.
    no_snapshots(answer);
  }
}

void cmd_debugvm(SIM_STORE& store, const ARGS& args, SIM_ANSWER& answer) {
  const SIM_PROFILE& profile = profile_of(store);
  if (args.size() < 3 || args[2] != "statistics") {
    return syntax_error(profile, "debugvm", answer, "Expects a VM and statistics");
  }
  OPTION_LIST options;
  if (!parse_options(profile, "debugvm statistics", args, 3, options, answer)) return;
  std::string pattern;
  // If the option is given more than once, the last one counts.
  for (const auto& item : options.items) {
    if (item.first == "--pattern") pattern = item.second;
  }
  SIM_VM vm;
  if (!store.find_vm(args[1], vm)) return not_found(answer, args[1]);
  if (!running_like(vm_state(vm))) return not_running(answer, args[1]);
  std::string text;
  double received = 0, sent = 0;
  // The file holds received and sent bytes, so "1500 300" answers ReceiveBytes with 1500. Both
  // stay 0 when the file cannot be read.
  if (read_text_file(vm.runtime_file("net"), text))
    sscanf(text.c_str(), "%lf %lf", &received, &sent);
  std::string counter;
  char value[64];
  // The pattern is compared as plain text, not expanded. Any other pattern, or none, leaves
  // counter empty, and the answer is then a well-formed document without a Counter element.
  if (pattern == "/Devices/*/ReceiveBytes") {
    snprintf(value, sizeof value, "%.0f", received);
    counter = "ReceiveBytes";
  } else if (pattern == "/Devices/*/TransmitBytes") {
    snprintf(value, sizeof value, "%.0f", sent);
    counter = "TransmitBytes";
  }
  answer.output = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n";
  if (!counter.empty()) {
    answer.output += "<Counter c=\"" + std::string(value) +
                     "\" unit=\"bytes\" name=\"/Devices/E1k0/" + counter + "\"/>\n";
  }
  answer.output += "</Statistics>\n";
}
