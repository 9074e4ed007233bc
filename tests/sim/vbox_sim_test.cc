// Conformance of the VirtualBox stand-in: each command line the wrapper
// sends gives the outputs and result codes it relies on; VMs follow the
// real state machine; faults fire as asked; concurrent callers keep the
// registry intact.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/file_util.h"
#include "lib/proc_info.h"
#include "tests/support/test_support.h"

namespace {

struct RUN {
  // Stays -1 when no pipe could be made, and is -1 when a signal ended the child, so neither can
  // pass for a real exit code.
  int exit_code = -1;
  int status = -1;  // raw wait status
  std::string output;
};

// What a test creates lies under dir_. VM processes are not children of the test and would not end
// with it, so start() notes their names in started_ for TearDown.
class VboxSim : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.file("home");
    slot_ = dir_.file("slot");
    mkdir(home_.c_str(), 0700);
    mkdir(slot_.c_str(), 0700);
    mkdir((slot_ + "/shared").c_str(), 0700);
    // Set in the test process itself: the children forked by run() and start_stand_in() inherit it
    // through execv, and so find this test's home.
    setenv("VBOX_USER_HOME", home_.c_str(), 1);
    unsetenv("VBOX_SIM_FAULTS");
  }
  void TearDown() override {
    // Power off whatever still runs, so no VM process outlives the test.
    for (const std::string& vm : started_) run({"controlvm", vm, "poweroff"});
    // The results of the poweroffs above are ignored, since a VM may have ended already or may
    // refuse. This call then ends the VM processes still listed in the home.
    end_stand_in_vms(home_);
  }

  // Runs the stand-in with these arguments (after -q), output merged; or
  // only standard output (`streams` 1) or only standard error (2).
  RUN run(const std::vector<std::string>& args, int streams = 3) {
    int pipe_fds[2];
    RUN result;
    if (pipe(pipe_fds) != 0) return result;
    pid_t child = fork();
    if (child == 0) {
      int null_fd = open("/dev/null", O_WRONLY);
      // `streams` is a bit mask: bit 1 keeps standard output and bit 2 standard error. With 3 both
      // go into the same pipe and stay in the order written; a stream not asked for goes to
      // /dev/null.
      dup2((streams & 1) != 0 ? pipe_fds[1] : null_fd, 1);
      dup2((streams & 2) != 0 ? pipe_fds[1] : null_fd, 2);
      close(pipe_fds[0]);
      std::vector<char*> argv = {const_cast<char*>(VBOXMANAGE), const_cast<char*>("-q")};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(VBOXMANAGE, argv.data());
      // Reached only if execv failed. The child must not return from here, or a second copy of the
      // test would run on; _exit also leaves alone the stdio buffers copied from the parent.
      _exit(127);
    }
    // The parent has to give up its own write end before reading, or the loop below would never
    // see the end of the output.
    close(pipe_fds[1]);
    char chunk[4096];
    ssize_t count;
    // Reading comes before waiting, so a child that writes more than the pipe holds is not
    // blocked. The loop ends when the last copy of the write end is closed; a VM process left
    // running by startvm must therefore not keep one, or run() would wait as long as the VM lives.
    while ((count = read(pipe_fds[0], chunk, sizeof chunk)) > 0) {
      result.output.append(chunk, static_cast<size_t>(count));
    }
    close(pipe_fds[0]);
    int status = wait_child(child);
    result.status = status;
    // For a call ended by a signal, look at `status` instead: the exit code is then -1 whichever
    // signal it was.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

  // A registered VM named "vm" with the disk image holding `script`.
  void make_vm(const std::string& script, const std::string& name = "vm") {
    // The disk's content decides what the guest does: text starting with "#!quarvel-guest" is a
    // script of steps, while kIdle is no script and leaves the VM running until it is told to
    // stop.
    write_file(slot_ + "/" + name + ".vdi", script);
    // A failed ASSERT returns from this helper only; the test that called it records the failure
    // and goes on.
    ASSERT_EQ(run({"createvm", "--name", name, "--basefolder", slot_, "--ostype", "Linux26_64",
                   "--register"})
                  .exit_code,
              0);
    // The controller has to exist before the next command attaches to it: storageattach fails for
    // a controller name the VM does not have.
    ASSERT_EQ(run({"storagectl", name, "--name", "Hard Disk Controller", "--add", "ide",
                   "--controller", "PIIX4", "--hostiocache", "off"})
                  .exit_code,
              0);
    ASSERT_EQ(run({"storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0",
                   "--device", "0", "--type", "hdd", "--setuuid", "", "--medium",
                   slot_ + "/" + name + ".vdi"})
                  .exit_code,
              0);
    // VMs made in one test all get the same host folder, so scripts of several VMs that write the
    // same file name would mix their output.
    ASSERT_EQ(
        run({"sharedfolder", "add", name, "--name", "shared", "--hostpath", slot_ + "/shared"})
            .exit_code,
        0);
  }

  // The name is noted only after a successful start. A test that expects the start to fail calls
  // run() directly instead.
  void start(const std::string& name = "vm") {
    RUN started = run({"startvm", name, "--type", "headless"});
    ASSERT_EQ(started.exit_code, 0) << started.output;
    started_.push_back(name);
  }

  // Returns the text between the quotes after VMState=, or "" when the listing has no such key, as
  // after a failed call. The 9 skips the characters of VMState=" including the opening quote.
  std::string state(const std::string& name = "vm") {
    std::string output = run({"showvminfo", name, "--machinereadable"}).output;
    size_t at = output.find("VMState=\"");
    if (at == std::string::npos) return "";
    at += 9;
    return output.substr(at, output.find('"', at) - at);
  }

  // Waits until the VM's log names its process, then returns the pid from the first such line.
  pid_t vm_pid(const std::string& name = "vm") {
    std::string log;
    if (!wait_until([&] {
          log = read_file(slot_ + "/" + name + "/Logs/VBox.log");
          return log.find("Process ID: ") != std::string::npos;
        })) {
      // Callers must check for 0 before using the pid: kill() with pid 0 would signal the test's
      // own process group.
      return 0;
    }
    // "Process ID: " is 12 characters long, and atoi stops at the first character after the
    // digits.
    return static_cast<pid_t>(atoi(log.c_str() + log.find("Process ID: ") + 12));
  }

  std::string shared(const std::string& name) { return read_file(slot_ + "/shared/" + name); }
  // A fault line has three parts separated by semicolons: the command words, how often it fires (a
  // number or "always"), and the action. "showvminfo ; 2 ; code 0x80bb0007" makes the next two
  // showvminfo calls fail with that code.
  void fault(const std::string& line) { write_file(home_ + "/faults.txt", line + "\n"); }
  void sim_conf(const std::string& text) { write_file(home_ + "/sim.conf", text); }
  // Counts the refused command lines since the start of the test, not since the last call, so a
  // test compares against a running total.
  size_t refusals() {
    std::string calls = read_file(home_ + "/calls.log");
    size_t count = 0;
    for (size_t at = calls.find(" REFUSED: "); at != std::string::npos;
         at = calls.find(" REFUSED: ", at + 1)) {
      ++count;
    }
    return count;
  }

  TEMP_DIR dir_;
  std::string home_;
  std::string slot_;
  std::vector<std::string> started_;
};

const char* kIdle = "plain disk image\n";

TEST_F(VboxSim, VersionHostInfoAndExtensionPacks) {
  // Asked before sim.conf exists, so this is the built-in default; the explicit version= written
  // next must win over it.
  EXPECT_EQ(run({"--version"}).output, "7.2.4r170995\n");  // the current series by default
  write_file(home_ + "/sim.conf", "version=4.2.0r80737\nextpack=1\n");
  EXPECT_EQ(run({"--version"}).output, "4.2.0r80737\n");
  struct {
    const char* variant;
    bool processor_count;
    bool vboxdrv;
    bool empty;
  } const cases[] = {
      {"normal", true, false, false},
      {"empty", false, false, true},
      {"no-processor-count", false, false, false},
      {"vboxdrv", true, true, false},
  };
  for (const auto& c : cases) {
    write_file(home_ + "/sim.conf", std::string("hostinfo=") + c.variant + "\n");
    RUN info = run({"list", "hostinfo"});
    // Even the variant with empty output exits with 0, so a caller cannot tell from the exit code
    // that the host information is missing.
    EXPECT_EQ(info.exit_code, 0);
    EXPECT_EQ(info.output.empty(), c.empty) << c.variant;
    EXPECT_EQ(info.output.find("Processor count:") != std::string::npos, c.processor_count)
        << c.variant;
    EXPECT_EQ(
        info.output.find("WARNING: The vboxdrv kernel module is not loaded.") != std::string::npos,
        c.vboxdrv)
        << c.variant;
  }
  // The last sim.conf written in the loop has no extpack line, so the pack switched on further up
  // is gone again.
  EXPECT_EQ(run({"list", "extpacks"}).output, "Extension Packs: 0\n");
}

TEST_F(VboxSim, UnknownVmIsObjectNotFound) {
  RUN info = run({"showvminfo", "nothing", "--machinereadable"});
  EXPECT_EQ(info.exit_code, 1);
  EXPECT_NE(info.output.find("VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"), std::string::npos);
  // A control command has to report the same result code as the query above for a name that is not
  // registered.
  EXPECT_NE(run({"controlvm", "nothing", "pause"}).output.find("(0x80bb0001)"), std::string::npos);
}

TEST_F(VboxSim, EveryProvisioningCommandOfTheWrapperIsAccepted) {
  write_file(slot_ + "/vm_image.vdi", kIdle);
  write_file(slot_ + "/floppy.img", std::string(28672, '\0'));
  write_file(home_ + "/sim.conf", "extpack=1\n");
  const std::string disk = slot_ + "/vm_image.vdi";
  const std::string floppy = slot_ + "/floppy.img";
  // The commands follow one VM from creation to removal, and their order matters. Controllers are
  // added before media are attached, and removed before unregistervm --delete, so both images
  // outlive the VM and closemedium can still deal with them.
  const std::vector<std::vector<std::string>> commands = {
      {"createvm", "--name", "talve_1", "--basefolder", slot_, "--ostype", "Linux26_64",
       "--register"},
      {"modifyvm", "talve_1", "--description", "a \"quoted\" $description"},
      {"modifyvm", "talve_1", "--cpus", "2"},
      {"modifyvm", "talve_1", "--memory", "2048"},
      {"modifyvm", "talve_1", "--acpi", "on", "--ioapic", "on"},
      {"modifyvm", "talve_1", "--boot1", "disk", "--boot2", "none", "--boot3", "none", "--boot4",
       "none"},
      {"modifyvm", "talve_1", "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"},
      {"modifyvm", "talve_1", "--usb", "off"},
      {"modifyvm", "talve_1", "--uart1", "off", "--uart2", "off"},
      {"modifyvm", "talve_1", "--lpt1", "off", "--lpt2", "off"},
      {"modifyvm", "talve_1", "--audio-enabled", "off"},
      {"modifyvm", "talve_1", "--clipboard", "disabled"},
      {"modifyvm", "talve_1", "--draganddrop", "disabled"},
      {"modifyvm", "talve_1", "--hwvirtex", "off"},
      {"storagectl", "talve_1", "--name", "Hard Disk Controller", "--add", "sata", "--controller",
       "IntelAHCI", "--hostiocache", "off", "--portcount", "1"},
      {"storagectl", "talve_1", "--name", "Floppy Controller", "--add", "floppy"},
      {"storageattach", "talve_1", "--storagectl", "Hard Disk Controller", "--port", "0",
       "--device", "0", "--type", "hdd", "--setuuid", "", "--medium", disk},
      {"bandwidthctl", "talve_1", "add", "talve_1_net", "--type", "network", "--limit", "1024G"},
      {"storageattach", "talve_1", "--storagectl", "Floppy Controller", "--port", "0", "--device",
       "0", "--medium", floppy},
      {"modifyvm", "talve_1", "--cableconnected1", "on"},
      {"modifyvm", "talve_1", "--natpf1", "quarvel,tcp,127.0.0.1,8080,,80"},
      {"modifyvm", "talve_1", "--vrde", "on", "--vrdeextpack", "default", "--vrdeauthlibrary",
       "default", "--vrdeauthtype", "null", "--vrdeport", "5900", "--vrdeaddress", "127.0.0.1"},
      {"modifyvm", "talve_1", "--nicspeed1", "100"},
      {"sharedfolder", "add", "talve_1", "--name", "shared", "--hostpath", slot_ + "/shared"},
      {"showvminfo", "talve_1", "--machinereadable"},
      {"showhdinfo", disk},
      {"bandwidthctl", "talve_1", "set", "talve_1_net", "--limit", "800K"},
      {"snapshot", "talve_1", "list"},
      {"bandwidthctl", "talve_1", "remove", "talve_1_net"},
      {"storagectl", "talve_1", "--name", "Hard Disk Controller", "--remove"},
      {"storagectl", "talve_1", "--name", "Floppy Controller", "--remove"},
      {"unregistervm", "talve_1", "--delete"},
      {"closemedium", "disk", disk},
      {"closemedium", "floppy", floppy, "--delete"},
  };
  for (const auto& command : commands) {
    RUN result = run(command);
    // Listing snapshots exits with 1 when there are none. The name is compared first because
    // {"showhdinfo", disk} has only two words: its second word is not the VM's name, so command[2]
    // is not read.
    int expected = command[1] == "talve_1" && command[2] == "list" ? 1 : 0;  // no snapshots
    EXPECT_EQ(result.exit_code, expected)
        << command[0] << " " << command.back() << ": " << result.output;
    // Catches a result code printed by a command that nevertheless exited with 0.
    EXPECT_EQ(result.output.find("(0x"), std::string::npos) << command[0] << ": " << result.output;
  }
  EXPECT_TRUE(path_exists(disk.c_str()));  // detached before the VM was deleted
  // Of the two closemedium calls only the floppy's had --delete, so its file goes and the disk's
  // stays.
  EXPECT_FALSE(path_exists(floppy.c_str()));
  EXPECT_FALSE(path_exists((slot_ + "/talve_1").c_str()));
  EXPECT_EQ(read_file(home_ + "/calls.log").find("REFUSED"), std::string::npos);
}

TEST_F(VboxSim, RegistrationAndImageQueries) {
  make_vm(kIdle);
  RUN info = run({"showvminfo", "vm", "--machinereadable"});
  EXPECT_NE(info.output.find("name=\"vm\"\n"), std::string::npos);
  EXPECT_NE(info.output.find("VMState=\"poweroff\"\n"), std::string::npos);
  RUN hd = run({"showhdinfo", slot_ + "/vm.vdi"});
  // Takes the first UUID=" in the listing, which has to be the VM's own, since a key such as
  // CurrentSnapshotUUID ends in the same text. The 6 skips UUID=" and a UUID is 36 characters
  // long.
  std::string uuid = info.output.substr(info.output.find("UUID=\"") + 6, 36);
  EXPECT_NE(hd.output.find("In use by VMs:  vm (UUID: " + uuid + ")"), std::string::npos)
      << hd.output;
  EXPECT_NE(run({"showhdinfo", slot_ + "/none.vdi"}).output.find("VBOX_E_FILE_ERROR"),
            std::string::npos);
  // A VM left behind: unregistered without --delete, registered again.
  EXPECT_EQ(run({"unregistervm", "vm"}).exit_code, 0);
  // Unregistering without --delete leaves the settings file in place, and registervm below needs
  // nothing else to bring the VM back.
  EXPECT_TRUE(path_exists((slot_ + "/vm/vm.vbox").c_str()));
  EXPECT_NE(run({"showvminfo", "vm", "--machinereadable"}).output.find("VBOX_E_OBJECT_NOT_FOUND"),
            std::string::npos);
  EXPECT_EQ(run({"registervm", slot_ + "/vm/vm.vbox"}).exit_code, 0);
  EXPECT_EQ(state(), "poweroff");
  // The same settings file cannot be registered twice.
  EXPECT_NE(run({"registervm", slot_ + "/vm/vm.vbox"}).output.find("(0x80bb000c)"),
            std::string::npos);
}

TEST_F(VboxSim, StateMachineOfARunningVm) {
  make_vm(kIdle);
  start();
  pid_t pid = vm_pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(state(), "running");
  PROC_TABLE table;
  procinfo_setup(table);
  // Because the VM is no child of the test, it cannot be waited for with waitpid; the tests poll
  // its process state or the VM's state instead.
  EXPECT_NE(table[pid].parent_id, getpid());  // not a child of its caller
  // A running VM holds its lock, so changing its settings and starting it a second time must both
  // fail with the invalid-state code.
  RUN locked = run({"modifyvm", "vm", "--cpus", "1"});
  EXPECT_NE(locked.output.find("VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"), std::string::npos);
  EXPECT_NE(run({"startvm", "vm"}).output.find("(0x80bb0007)"), std::string::npos);
  EXPECT_EQ(run({"controlvm", "vm", "pause"}).exit_code, 0);
  EXPECT_EQ(state(), "paused");
  // Pausing stops the VM process itself; 'T' is the state Linux shows for a stopped process.
  EXPECT_TRUE(wait_until([&] { return process_state(pid) == 'T'; }));
  EXPECT_EQ(run({"controlvm", "vm", "resume"}).exit_code, 0);
  EXPECT_EQ(state(), "running");
  // Resuming a VM that is not paused is an error, and so is pausing one that is off, as the end of
  // this test checks; both give the same code.
  EXPECT_NE(run({"controlvm", "vm", "resume"}).output.find("(0x80bb0002)"), std::string::npos);
  EXPECT_EQ(run({"controlvm", "vm", "setlinkstate1", "off"}).exit_code, 0);
  EXPECT_EQ(run({"controlvm", "vm", "cpuexecutioncap", "50"}).exit_code, 0);
  EXPECT_EQ(run({"controlvm", "vm", "poweroff"}).exit_code, 0);
  EXPECT_EQ(state(), "poweroff");
  // Ended; init may not have reaped it yet.
  EXPECT_TRUE(process_state(pid) == 0 || process_state(pid) == 'Z');
  EXPECT_NE(run({"controlvm", "vm", "pause"}).output.find("(0x80bb0002)"), std::string::npos);
}

TEST_F(VboxSim, PausedVmUsesNoCpu) {
  make_vm("#!quarvel-guest\ncpu 60\n");
  start();
  pid_t pid = vm_pid();
  ASSERT_GT(pid, 0);
  // The guest has to be seen using the CPU first; otherwise the comparison after the pause would
  // also hold for a guest that had not begun.
  ASSERT_TRUE(wait_until([&] { return tree_cpu_seconds(pid) > 0.05; }));
  ASSERT_EQ(run({"controlvm", "vm", "pause"}).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return process_state(pid) == 'T'; }));
  double paused_at = tree_cpu_seconds(pid);
  usleep(500000);
  // Exact equality is meant: a stopped process gathers no CPU time, so both readings come from
  // unchanged counters.
  EXPECT_EQ(tree_cpu_seconds(pid), paused_at);
}

TEST_F(VboxSim, CpuCapLimitsTheGuestsShare) {
  make_vm("#!quarvel-guest\ncpu 60\n");
  start();
  pid_t pid = vm_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(run({"controlvm", "vm", "cpuexecutioncap", "20"}).exit_code, 0);
  // Gives the cap time to take hold, so that uncapped work from before it does not count in the
  // measurement.
  usleep(300000);
  double before = tree_cpu_seconds(pid);
  double started = now_seconds();
  usleep(2000000);
  // CPU seconds used per second of real time: 0.4 s of CPU over 2 s gives 0.2. The real time is
  // measured, since usleep may take longer than asked.
  double share = (tree_cpu_seconds(pid) - before) / (now_seconds() - started);
  EXPECT_LT(share, 0.5);  // about 0.2; a busy machine only lowers it
}

TEST_F(VboxSim, GuestScriptStepsAndTheGuestLog) {
  // In the script, \\n reaches the guest as a backslash and an n, which write and append turn into
  // a line end, while \n ends the script line itself. "write" and then "append" to progress must
  // therefore leave two lines.
  make_vm(
      "#!quarvel-guest\nlog first line\nwrite progress 0.25\\n\nappend progress 0.5\\n\n"
      "symlink link /etc/passwd\nnet 1500\nlog second line\npoweroff\n");
  ASSERT_EQ(run({"modifyvm", "vm", "--cableconnected1", "on"}).exit_code, 0);
  start();
  // The script's last step powers the VM off, so once this state shows, the earlier steps are done
  // and files and log can be read without more waiting.
  ASSERT_TRUE(wait_until([&] { return state() == "poweroff"; }));
  EXPECT_EQ(shared("progress"), "0.25\n0.5\n");
  EXPECT_TRUE(is_symbolic_link((slot_ + "/shared/link").c_str()));
  std::string log = read_file(slot_ + "/vm/Logs/VBox.log");
  size_t first = log.find(" Guest Log: first line\n");
  size_t second = log.find(" Guest Log: second line\n");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_LT(first, second);
  // Every line starts with a time stamp hh:mm:ss.ffffff.
  for (size_t at = 0; at < log.size(); at = log.find('\n', at) + 1) {
    int h, m, s, f;
    EXPECT_EQ(sscanf(log.c_str() + at, "%d:%d:%d.%d", &h, &m, &s, &f), 4) << log.substr(at, 40);
  }
}

TEST_F(VboxSim, NetworkTrafficCountsWhileTheCableIsConnected) {
  // The two net steps add up, 1000 + 500 = 1500, and both the receive and the transmit counter
  // must show that sum. The final idle keeps the VM running so that it can still be asked for its
  // statistics.
  make_vm("#!quarvel-guest\nnet 1000\nnet 500\nsleep 0.5\nidle\n");
  start();
  ASSERT_TRUE(wait_until([&] {
    return run({"debugvm", "vm", "statistics", "--pattern", "/Devices/*/ReceiveBytes"})
               .output.find("c=\"1500\"") != std::string::npos;
  }));
  EXPECT_NE(
      run({"debugvm", "vm", "statistics", "--pattern", "/Devices/*/TransmitBytes"})
          .output.find("<Counter c=\"1500\" unit=\"bytes\" name=\"/Devices/E1k0/TransmitBytes\"/>"),
      std::string::npos);
}

TEST_F(VboxSim, GuestEndings) {
  struct {
    const char* script;
    const char* state;
    const char* log_text;
  } const cases[] = {
      {"#!quarvel-guest\ncrash\n", "aborted", "ABORTED"},
      {"#!quarvel-guest\nguru\n", "gurumeditation", "Guru Meditation"},
      {"#!quarvel-guest\nhost-error VERR_NO_MEMORY\n", "aborted", "VERR_NO_MEMORY"},
      {"#!quarvel-guest\noom\nidle\n", "running", "EXIT_OUT_OF_MEMORY"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "vm" + std::to_string(++n);
    make_vm(c.script, name);
    start(name);
    // The log is checked before the state because of the oom case: its VM is expected to stay
    // "running", which would also be true before the guest had reached the step.
    EXPECT_TRUE(wait_until([&] {
      return read_file(slot_ + "/" + name + "/Logs/VBox.log").find(c.log_text) != std::string::npos;
    })) << c.script;
    EXPECT_TRUE(wait_until([&] { return state(name) == c.state; })) << c.script << state(name);
  }
}

TEST_F(VboxSim, KilledVmProcessIsAborted) {
  make_vm(kIdle);
  start();
  pid_t pid = vm_pid();
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return state() == "aborted"; }));
}

TEST_F(VboxSim, StartErrorFailsTheStartWithTheCodeInTheLog) {
  make_vm("#!quarvel-guest\nstart-error VERR_VMX_NO_VMX\n");
  RUN started = run({"startvm", "vm", "--type", "headless"});
  EXPECT_EQ(started.exit_code, 1);
  EXPECT_NE(started.output.find("(0x80004005)"), std::string::npos);
  EXPECT_NE(read_file(slot_ + "/vm/Logs/VBox.log").find("VERR_VMX_NO_VMX"), std::string::npos);
  // A start that failed must not name a process in the log, since callers take that line as the
  // pid of a running VM.
  EXPECT_EQ(read_file(slot_ + "/vm/Logs/VBox.log").find("Process ID: "), std::string::npos);
}

TEST_F(VboxSim, SnapshotRestoreContinuesTheGuestScript) {
  make_vm("#!quarvel-guest\nappend trail one\\n\nsleep 1\nappend trail two\\n\nidle\n");
  start();
  // The pause that follows is meant to fall into the script's one-second sleep, after "one" is
  // written and before "two".
  ASSERT_TRUE(wait_until([&] { return shared("trail") == "one\n"; }));
  ASSERT_EQ(run({"controlvm", "vm", "pause"}).exit_code, 0);
  RUN taken = run({"snapshot", "vm", "take", "talve_600"});
  EXPECT_NE(taken.output.find("Snapshot taken. UUID: "), std::string::npos);
  EXPECT_NE(run({"snapshot", "vm", "list"}).output.find("Name: talve_600 (UUID: "),
            std::string::npos);
  ASSERT_EQ(run({"controlvm", "vm", "poweroff"}).exit_code, 0);
  EXPECT_EQ(shared("trail"), "one\n");  // the work after the snapshot was lost
  ASSERT_EQ(run({"snapshot", "vm", "restorecurrent"}).exit_code, 0);
  start();
  // The restored guest goes on after the steps it had done, so only "two" is added. A guest that
  // began again would write a second "one" first.
  ASSERT_TRUE(wait_until([&] { return shared("trail") == "one\ntwo\n"; })) << shared("trail");
  // Without a restore the guest begins again.
  ASSERT_EQ(run({"controlvm", "vm", "poweroff"}).exit_code, 0);
  start();
  // The restored position served for one start. This run appends "one" again, and the poll has to
  // see the file during the script's sleep, before another "two" follows.
  EXPECT_TRUE(wait_until([&] { return shared("trail") == "one\ntwo\none\n"; })) << shared("trail");
}

TEST_F(VboxSim, SnapshotListMarksTheCurrentOneAndDeletes) {
  make_vm(kIdle);
  EXPECT_EQ(run({"snapshot", "vm", "list"}).output, "This machine does not have any snapshots\n");
  run({"snapshot", "vm", "take", "talve_1"});
  run({"snapshot", "vm", "take", "talve_2"});
  std::string list = run({"snapshot", "vm", "list"}).output;
  size_t first = list.find("Name: talve_1 (UUID: ");
  size_t second = list.find("Name: talve_2 (UUID: ");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  // find returns the first star in the list, so a star on the older snapshot would fail here too.
  // The mark must be the last character of the second snapshot's line.
  EXPECT_EQ(list.find('*'), list.find('\n', second) - 1);  // only the current one is marked
  // "Name: talve_1 (UUID: " is 21 characters long, so the 36 characters of the UUID start right
  // after it.
  std::string uuid = list.substr(first + 21, 36);
  EXPECT_EQ(run({"snapshot", "vm", "delete", uuid}).exit_code, 0);
  EXPECT_EQ(run({"snapshot", "vm", "list"}).output.find("talve_1"), std::string::npos);
  EXPECT_NE(run({"snapshot", "vm", "delete", uuid}).output.find("(0x80bb0001)"), std::string::npos);
}

TEST_F(VboxSim, DeleteRemovesFolderAndAttachedDiskCloseMediumOnlyWhenAsked) {
  make_vm(kIdle);
  EXPECT_EQ(run({"unregistervm", "vm", "--delete"}).exit_code, 0);
  EXPECT_FALSE(path_exists((slot_ + "/vm").c_str()));
  EXPECT_FALSE(path_exists((slot_ + "/vm.vdi").c_str()));  // still attached: deleted too
  make_vm(kIdle, "other");
  // A disk that is still attached cannot be closed.
  EXPECT_NE(run({"closemedium", "disk", slot_ + "/other.vdi"}).output.find("(0x80bb000c)"),
            std::string::npos);
  run({"storagectl", "other", "--name", "Hard Disk Controller", "--remove"});
  EXPECT_EQ(run({"closemedium", "disk", slot_ + "/other.vdi"}).exit_code, 0);
  EXPECT_TRUE(path_exists((slot_ + "/other.vdi").c_str()));
  EXPECT_NE(run({"closemedium", "disk", slot_ + "/other.vdi"}).output.find("(0x80bb0001)"),
            std::string::npos);
}

TEST_F(VboxSim, FaultsFireTheGivenNumberOfTimes) {
  make_vm(kIdle);
  fault("showvminfo ; 2 ; code 0x80bb0007");
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(run({"showvminfo", "vm", "--machinereadable"}).output.find("(0x80bb0007)"),
              std::string::npos);
  }
  // The third showvminfo since the fault was set: the two failures are used up and the command
  // answers normally.
  EXPECT_EQ(state(), "poweroff");
  struct {
    const char* line;
    std::vector<std::string> command;
    const char* expected;  // text the output holds, or "" for empty output
  } const cases[] = {
      {"snapshot restorecurrent ; 1 ; rpc",
       {"snapshot", "vm", "restorecurrent"},
       "RPC_S_SERVER_UNAVAILABLE"},
      {"list hostinfo ; 1 ; empty", {"list", "hostinfo"}, ""},
      {"--version ; 1 ; crlf", {"--version"}, "7.2.4r170995\r\n"},
      {"--version ; 1 ; error-exit0 0x80bb0007", {"--version"}, "(0x80bb0007)"},
  };
  for (const auto& c : cases) {
    fault(c.line);
    RUN result = run(c.command);
    // Empty output needs its own check, because searching for "" succeeds in any text.
    if (*c.expected == '\0') {
      EXPECT_EQ(result.output, "") << c.line;
    } else {
      EXPECT_NE(result.output.find(c.expected), std::string::npos) << c.line << result.output;
    }
  }
  // The commands report success although nothing is done: cpus=99 must not reach the settings
  // file. With "always" the line also stays in faults.txt instead of being used up.
  fault("modifyvm ; always ; noop");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run({"modifyvm", "vm", "--cpus", "99"}).exit_code, 0);
  EXPECT_EQ(read_file(slot_ + "/vm/vm.vbox").find("cpus=99"), std::string::npos);
  EXPECT_NE(read_file(home_ + "/faults.txt").find("always"), std::string::npos);
}

TEST_F(VboxSim, HangingFaultDelaysTheAnswer) {
  fault("--version ; 1 ; hang 1");
  double before = now_seconds();
  EXPECT_EQ(run({"--version"}).output, "7.2.4r170995\n");
  // A little less than the full second, to leave room for rounding between the two clocks.
  EXPECT_GE(now_seconds() - before, 0.9);
}

// The stand-in with these arguments in the background, output discarded.
pid_t start_stand_in(const std::vector<std::string>& args) {
  pid_t child = fork();
  if (child == 0) {
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    std::vector<char*> argv = {const_cast<char*>(VBOXMANAGE), const_cast<char*>("-q")};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(VBOXMANAGE, argv.data());
    _exit(127);
  }
  return child;
}

TEST_F(VboxSim, StallingCallHangsUntilASignalAndSaysWhichOne) {
  struct {
    const char* action;
    int signal_number;
    const char* note;  // the stalls.log line after the pid
    bool ends;
  } const cases[] = {
      {"stall", SIGTERM, " ended by SIGTERM\n", true},
      {"stall", SIGINT, " ended by SIGINT\n", true},
      {"stall ignore-term", SIGTERM, " ignored SIGTERM\n", false},
  };
  std::string stalls = home_ + "/stalls.log";
  for (const auto& c : cases) {
    // Starts each case with no log, so that the exact comparisons below see just this case's
    // lines.
    unlink(stalls.c_str());
    fault(std::string("list vms ; 1 ; ") + c.action);
    pid_t child = start_stand_in({"list", "vms"});
    KILL_ON_EXIT guard(child);
    std::string started = std::to_string(child) + " started list vms\n";
    ASSERT_TRUE(wait_until([&] { return read_file(stalls) == started; })) << read_file(stalls);
    kill(child, c.signal_number);
    std::string noted = started + std::to_string(child) + c.note;
    EXPECT_TRUE(wait_until([&] { return read_file(stalls) == noted; })) << read_file(stalls);
    if (c.ends) {
      int status = wait_child(child, 30);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + c.signal_number) << status;
    } else {
      // The child has not been waited for yet, so if the signal had ended it, it would show as a
      // zombie.
      char state = process_state(child);
      EXPECT_TRUE(state != 0 && state != 'Z') << c.action << ": goes on after TERM";
      // SIGKILL cannot be ignored, so this ends even a call that shrugs off SIGTERM.
      kill(child, SIGKILL);
      int status = wait_child(child, 30);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    // Had the ended call left the registry locked, this one could not answer.
    EXPECT_EQ(run({"list", "vms"}).exit_code, 0) << "the registry lock was released";
  }
}

TEST_F(VboxSim, DyingCallEndsByItsSignalWithoutOutput) {
  struct {
    const char* argument;
    // The signal can be given by name without SIG, by its full name or by number.
    int signal_number;
  } const cases[] = {{"SEGV", SIGSEGV}, {"SIGABRT", SIGABRT}, {"9", SIGKILL}};
  const std::string version = run({"--version"}).output;
  ASSERT_NE(version, "");
  for (const auto& c : cases) {
    fault(std::string("--version ; 1 ; die ") + c.argument);
    RUN result = run({"--version"});
    // The raw status is needed here, because exit_code is -1 for a death by any signal.
    EXPECT_TRUE(WIFSIGNALED(result.status)) << c.argument;
    EXPECT_EQ(WTERMSIG(result.status), c.signal_number) << c.argument;
    EXPECT_EQ(result.output, "") << c.argument;
    // The fault counts as used although the call died, so the next one must answer as before.
    EXPECT_EQ(run({"--version"}).output, version);
  }
}

TEST_F(VboxSim, NoopPowerOffSucceedsWithoutEffect) {
  make_vm(kIdle);
  start();
  pid_t pid = vm_pid();
  ASSERT_GT(pid, 0);
  // The fault names the command and its action but leaves out the VM's name between them. It fires
  // once, so the poweroff in TearDown really ends this VM.
  fault("controlvm poweroff ; 1 ; noop");
  EXPECT_EQ(run({"controlvm", "vm", "poweroff"}).exit_code, 0);
  EXPECT_EQ(state(), "running");
  EXPECT_TRUE(process_alive(pid));
}

TEST_F(VboxSim, VmProcessesAreListedAndEndedWhateverTheirState) {
  make_vm(kIdle);
  start();
  pid_t pid = vm_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(run({"controlvm", "vm", "pause"}).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return process_state(pid) == 't' || process_state(pid) == 'T'; }));
  // The list holds one pid per line; end_stand_in_vms works from it.
  EXPECT_EQ(read_file(home_ + "/vm_processes.txt"), std::to_string(pid) + "\n");
  // A listed pid that is no stand-in VM of this home is left alone.
  pid_t bystander = fork();
  if (bystander == 0) {
    pause();
    _exit(0);
  }
  KILL_ON_EXIT guard(bystander);
  FILE* list = fopen((home_ + "/vm_processes.txt").c_str(), "a");
  ASSERT_NE(list, nullptr);
  fprintf(list, "%d\n", static_cast<int>(bystander));
  fclose(list);
  // Two pids are listed but only the VM counts as ended: the bystander must be recognised as no VM
  // of this home.
  EXPECT_EQ(end_stand_in_vms(home_), 1);
  // Ended without a poweroff command, so the VM reads as aborted.
  EXPECT_EQ(state(), "aborted");
  EXPECT_EQ(end_stand_in_vms(home_), 0);
  char state_of_bystander = process_state(bystander);
  // The bystander is a child of the test that has not been reaped, so it would show as a zombie if
  // it had been ended.
  EXPECT_TRUE(state_of_bystander != 0 && state_of_bystander != 'Z');
}

TEST_F(VboxSim, LockErrorsRightAfterAPowerOff) {
  write_file(home_ + "/sim.conf", "locks_after_poweroff=2\n");
  make_vm(kIdle);
  start();
  ASSERT_EQ(run({"controlvm", "vm", "poweroff"}).exit_code, 0);
  // Each refused command uses up one of the two lock errors. unregistervm --delete is refused
  // before it changes anything, so the VM is still there for the third command, which succeeds.
  EXPECT_NE(run({"modifyvm", "vm", "--cpus", "1"}).output.find("(0x80bb0007)"), std::string::npos);
  EXPECT_NE(run({"unregistervm", "vm", "--delete"}).output.find("(0x80bb0007)"), std::string::npos);
  EXPECT_EQ(run({"modifyvm", "vm", "--cpus", "1"}).exit_code, 0);
}

// Refusals come in the real tool's forms, and each is marked in the call
// log, so that a test can tell that a command line was not understood.
TEST_F(VboxSim, UnknownCommandLinesAreRefusedLoudly) {
  make_vm(kIdle);
  // Most lines that cannot be parsed exit with 2, but a wrong name given to --nic1 or --type exits
  // with 1; both kinds count as refusals.
  struct {
    std::vector<std::string> command;
    int exit_code;
    const char* message;
  } const cases[] = {
      {{"frobnicate"}, 2, "VBoxManage: error: Syntax error: Invalid command 'frobnicate'\n"},
      {{"modifyvm", "vm", "--cpus", "two"},
       2,
       "VBoxManage: error: Invalid value 'two' for option --cpus\nUsage:\n"},
      {{"modifyvm", "vm", "--unknown-option", "x"},
       2,
       "VBoxManage: error: Unknown option: --unknown-option\nUsage:\n\nVBoxManage modifyvm"},
      {{"modifyvm", "vm", "--cpus"},
       2,
       "VBoxManage: error: Missing the 1st value for option --cpus\n"},
      {{"modifyvm", "vm", "--nic1", "satellite"},
       1,
       "VBoxManage: error: Invalid --nic1 argument 'satellite'\n"},
      {{"controlvm", "vm", "reboot"}, 2, "VBoxManage: error: Syntax error: Invalid parameter"},
      {{"startvm", "vm", "--type", "fancy"},
       1,
       "VBoxManage: error: Invalid --type argument 'fancy'\n"},
      {{"snapshot", "vm", "take"}, 2, "VBoxManage: error: Syntax error: "},
      {{"snapshot", "vm", "take", "s", "--pause"},
       2,
       "VBoxManage: error: Unknown option: --pause\n"},
      {{"storagectl", "vm", "--name", "x", "--add", "sata", "--sataportcount", "1"},
       2,
       "VBoxManage: error: Unknown option: --sataportcount\nUsage:\n"},
  };
  for (const auto& c : cases) {
    RUN result = run(c.command, 2);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.command[0] << " " << c.command.back();
    // Position 0 means that the message opens the output; the usage text after it may differ in
    // its details.
    EXPECT_EQ(result.output.find(c.message), 0u) << result.output;
    EXPECT_EQ(result.output.find("Details:"), std::string::npos);
  }
  EXPECT_EQ(refusals(), sizeof cases / sizeof cases[0]);
  // Not refusals: a failing call and an argument the VM's state decides.
  run({"showvminfo", "nothing", "--machinereadable"});
  RUN missing = run({"storageattach", "vm", "--storagectl", "Nothing", "--port", "0", "--device",
                     "0", "--type", "hdd", "--medium", slot_ + "/vm.vdi"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.output, "VBoxManage: error: Could not find a controller named 'Nothing'\n");
  // The total is unchanged: the two failing calls above were understood, so they must not be
  // marked as refused.
  EXPECT_EQ(refusals(), sizeof cases / sizeof cases[0]);
}

// Each series' grammar: the options of the wrapper's command lines that
// one series accepts and another refuses, usage after the refusal from 6.1
// on, names of buses and models compared ignoring case.
TEST_F(VboxSim, EachSeriesAcceptsItsOwnOptions) {
  struct {
    const char* profile;
    std::vector<std::string> command;
    int exit_code;
  } const cases[] = {
      {"5.2", {"modifyvm", "vm", "--audio", "none"}, 0},
      {"5.2", {"modifyvm", "vm", "--audio-enabled", "off"}, 2},
      {"6.1", {"modifyvm", "vm", "--audio-enabled", "off"}, 2},
      {"6.1", {"modifyvm", "vm", "--clipboard-mode", "disabled"}, 0},
      {"5.2", {"modifyvm", "vm", "--clipboard-mode", "disabled"}, 2},
      {"7.0", {"modifyvm", "vm", "--audio-enabled", "off"}, 0},
      {"7.1", {"modifyvm", "vm", "--audio-enabled", "off"}, 0},
      {"7.2", {"modifyvm", "vm", "--audio", "none"}, 0},
      {"6.1", {"modifyvm", "vm", "--cable-connected1", "on"}, 2},
      {"7.0", {"modifyvm", "vm", "--cable-connected1", "on"}, 0},
      {"7.0", {"modifyvm", "vm", "--cableconnected1", "on", "--nicspeed1", "100"}, 0},
      {"5.2", {"storagectl", "vm", "--name", "s", "--add", "sata", "--sataportcount", "1"}, 2},
      {"7.2", {"storagectl", "vm", "--name", "s", "--add", "sata", "--sataportcount", "1"}, 2},
      {"5.2",
       {"storagectl", "vm", "--name", "a", "--add", "SATA", "--controller", "IntelAhci",
        "--portcount", "1"},
       0},
      {"7.2",
       {"storagectl", "vm", "--name", "b", "--add", "Sata", "--controller", "intelahci",
        "--portcount", "1", "--hostiocache", "off"},
       0},
      {"7.2", {"storagectl", "vm", "--name", "c", "--add", "sata", "--controller", "Ahci"}, 1},
  };
  // One VM serves all the cases while the profile changes between calls. The two accepted
  // storagectl cases use different controller names, as a second controller of the same name would
  // be a different test.
  make_vm(kIdle);
  for (const auto& c : cases) {
    sim_conf(std::string("profile=") + c.profile + "\n");
    RUN result = run(c.command, 2);
    std::string line = std::string(c.profile) + " " + c.command[2];
    EXPECT_EQ(result.exit_code, c.exit_code) << line << ": " << result.output;
    bool usage = result.output.find("\nUsage:\n") != std::string::npos;
    // Usage is expected exactly when a later series than 5.2 refuses with 2. So 6.1 prints it for
    // --audio-enabled, 5.2 does not, and neither does the unknown model "Ahci", which exits with
    // 1.
    EXPECT_EQ(usage, c.exit_code == 2 && std::string(c.profile) != "5.2") << line;
  }
  sim_conf("profile=7.0\n");
  // Only standard error is captured here: the warning appears there while the command succeeds, so
  // text on that stream does not mean failure.
  RUN deprecated = run({"modifyvm", "vm", "--audio", "none"}, 2);
  EXPECT_EQ(deprecated.exit_code, 0);
  EXPECT_NE(deprecated.output.find("--audio is deprecated"), std::string::npos);
}

// From 7.0 --audio none only picks the null driver; --audio-enabled off
// switches audio off. Before 7.0 --audio none does.
TEST_F(VboxSim, AudioIsSwitchedOffByTheFormOfTheSeries) {
  struct {
    const char* profile;
    std::vector<std::string> options;
    const char* listed;
  } const cases[] = {
      {"6.1", {"--audio", "none"}, "audio=\"none\"\n"},
      {"7.0", {"--audio", "none"}, "audio=\"null\"\n"},
      {"7.2", {"--audio", "none"}, "audio=\"null\"\n"},
      {"7.2", {"--audio-enabled", "off"}, "audio=\"none\"\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    sim_conf(std::string("profile=") + c.profile + "\n");
    std::string name = "audio" + std::to_string(++n);
    // A new VM for each case, since the audio setting is stored with the VM and would carry over
    // into the next one.
    make_vm(kIdle, name);
    std::vector<std::string> command = {"modifyvm", name};
    command.insert(command.end(), c.options.begin(), c.options.end());
    ASSERT_EQ(run(command).exit_code, 0);
    std::string listing = run({"showvminfo", name, "--machinereadable"}, 1).output;
    EXPECT_NE(listing.find(c.listed), std::string::npos) << c.profile << " " << c.options[0];
  }
}

TEST_F(VboxSim, ProfilesVersionTextsWarningAndExtensionPack) {
  struct {
    const char* conf;
    const char* version;
    const char* pack;
  } const cases[] = {
      {"profile=5.2\n", "5.2.44r139111\n", "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"},
      {"profile=6.1\ndistribution=Ubuntu\n", "6.1.50_Ubuntur161033\n",
       "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"},
      {"profile=7.0\n", "7.0.10r158379\n", "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"},
      {"profile=7.1\ndistribution=Debian\n", "7.1.12_Debianr169651\n",
       "Pack no. 0:   Oracle VirtualBox Extension Pack\n"},
      {"profile=7.2\n", "7.2.4r170995\n", "Pack no. 0:   Oracle VirtualBox Extension Pack\n"},
      {"profile=8.0\n", "7.2.4r170995\n", "Pack no. 0:   Oracle VirtualBox Extension Pack\n"},
  };
  for (const auto& c : cases) {
    // The pack's name drops "VM" from 7.1 on, and a distribution name goes in before the "r" of
    // the revision. A profile that is not known, such as 8.0, gives the same answers as 7.2.
    sim_conf(std::string(c.conf) + "extpack=1\n");
    EXPECT_EQ(run({"--version"}).output, c.version) << c.conf;
    std::string packs = run({"list", "extpacks"}).output;
    EXPECT_NE(packs.find(c.pack), std::string::npos) << packs;
    EXPECT_NE(packs.find("\nVRDE Module:    VBoxVRDP\n"), std::string::npos) << packs;
  }
  // The launcher's warning comes first, on standard output, for every
  // command, the version query included.
  sim_conf("profile=7.0\nkernel_module_warning=1\n");
  std::string version = run({"--version"}, 1).output;
  EXPECT_EQ(version.find("WARNING: The vboxdrv kernel module is not loaded."), 0u) << version;
  // The last 15 characters are the 13 of the version text and the line ends around it, which shows
  // that the version stands on a line of its own after the warning.
  EXPECT_EQ(version.substr(version.size() - 15), "\n7.0.10r158379\n");
  RUN failed = run({"showvminfo", "nothing", "--machinereadable"}, 1);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.output.find("WARNING: The vboxdrv kernel module is not loaded."), 0u);
  EXPECT_EQ(failed.output.find("VBoxManage: error:"), std::string::npos);  // that is on stderr
}

TEST_F(VboxSim, FailuresInTheirRealForms) {
  RUN com = run({"showvminfo", "nothing", "--machinereadable"}, 2);
  EXPECT_EQ(com.exit_code, 1);
  std::vector<std::string> lines;
  // Cuts the output at its line ends; `start` moves past each one, and text after the last line
  // end would be left out.
  for (size_t start = 0, feed; (feed = com.output.find('\n', start)) != std::string::npos;
       start = feed + 1) {
    lines.push_back(com.output.substr(start, feed - start));
  }
  ASSERT_EQ(lines.size(), 3u) << com.output;
  EXPECT_EQ(lines[0], "VBoxManage: error: Could not find a registered machine named 'nothing'");
  EXPECT_EQ(lines[1].find("VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"),
            0u);
  EXPECT_EQ(lines[2].find("VBoxManage: error: Context: \""), 0u);
  make_vm(kIdle);
  for (const char* action : {"list", "restorecurrent"}) {
    RUN none = run({"snapshot", "vm", action});
    EXPECT_EQ(none.exit_code, 1) << action;
    // Runs the command again with standard output alone: the message belongs there, not on the
    // error stream, although the exit code is 1.
    EXPECT_EQ(run({"snapshot", "vm", action}, 1).output,
              "This machine does not have any snapshots\n");
  }
  RUN none = run({"snapshot", "vm", "delete", "talve_1"}, 1);
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.output, "This machine does not have any snapshots\n");
}

// The listing in each series' order and forms: the keys the wrapper reads,
// and around them the forms that trip a careless parser.
TEST_F(VboxSim, MachineReadableListingPerSeries) {
  struct {
    const char* profile;
    const char* second_line;
    const char* nvram;  // key of the NVRAM file, or ""
    bool platform;
    const char* description;
  } const cases[] = {
      {"5.2", "groups=\"/\"", "", false, "description=\"a \"b\" \\ c (0x1f)\nnext\"\n"},
      {"6.1", "groups=\"/\"", "", false, "description=\"a \\\"b\\\" \\\\ c (0x1f)\nnext\"\n"},
      {"7.0", "Encryption:     disabled", "BIOS NVRAM File=", false,
       "description=\"a \\\"b\\\" \\\\ c (0x1f)\nnext\"\n"},
      {"7.1", "encryption=\"disabled\"", "NvramFile=", true,
       "description=\"a \\\"b\\\" \\\\ c (0x1f)\nnext\"\n"},
      {"7.2", "encryption=\"disabled\"", "NvramFile=", true,
       "description=\"a \\\"b\\\" \\\\ c (0x1f)\nnext\"\n"},
  };
  make_vm(kIdle);
  // The description holds what a parser may trip over: quotes, a backslash, something shaped like
  // a result code, and a line end. 5.2 lists it as it is, the later series put a backslash before
  // quotes and backslashes, and the line end stays in all of them, so the value runs over two
  // lines.
  ASSERT_EQ(run({"modifyvm", "vm", "--description", "a \"b\" \\ c (0x1f)\nnext"}).exit_code, 0);
  ASSERT_EQ(run({"modifyvm", "vm", "--natpf1", "quarvel,tcp,127.0.0.1,8080,,80"}).exit_code, 0);
  // Without a snapshot there would be no CurrentSnapshotUUID line for the order checks below.
  run({"snapshot", "vm", "take", "talve_1"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    sim_conf(std::string("profile=") + c.profile + "\n");
    std::string out = run({"showvminfo", "vm", "--machinereadable"}, 1).output;
    // The listing must open with these two lines. In 7.0 the second is a "key: value" line among
    // key="value" ones, which a parser has to get past.
    EXPECT_EQ(out.find(std::string("name=\"vm\"\n") + c.second_line + "\n"), 0u) << out;
    EXPECT_EQ(out.find("platformArchitecture=\"x86\"\n") != std::string::npos, c.platform);
    if (*c.nvram != 0) {
      EXPECT_NE(out.find(std::string("\n") + c.nvram + "\""), std::string::npos);
    }
    size_t state = out.find("\nVMState=\"poweroff\"\n");
    size_t description = out.find("\n" + std::string(c.description));
    size_t snapshot = out.find("\nCurrentSnapshotUUID=\"");
    size_t balloon = out.find("\nGuestMemoryBalloon=0\n");
    EXPECT_NE(state, std::string::npos);
    EXPECT_NE(description, std::string::npos) << out;
    EXPECT_LT(state, description);
    EXPECT_LT(description, snapshot);
    EXPECT_LT(snapshot, balloon);
    // The searched text is 22 characters long with the line ends on both sides, so nothing may
    // follow it.
    EXPECT_EQ(balloon + 22, out.size());  // the last line
    EXPECT_NE(out.find("\nForwarding(0)=\"quarvel,tcp,127.0.0.1,8080,,80\"\n"), std::string::npos);
    EXPECT_NE(out.find("\nmemory=128\n"), std::string::npos);  // numbers unquoted
  }
}

// A snapshot of a running VM shows "onlinesnapshotting" to others while it
// is taken; saved and aborted-saved VMs show their states.
TEST_F(VboxSim, SnapshottingSavedAndAbortedSavedStates) {
  // Stretches the snapshot to seconds, so that the state() calls below can see it under way.
  sim_conf("snapshot_seconds=3\n");
  make_vm(kIdle);
  start();
  ASSERT_GT(vm_pid(), 0);
  pid_t taker = fork();
  // run() waits for its command, so a forked copy of the test takes the snapshot while this
  // process watches. _exit hands back the result without running the rest of the test or its
  // TearDown twice.
  if (taker == 0) _exit(run({"snapshot", "vm", "take", "talve_1"}).exit_code);
  EXPECT_TRUE(wait_until([&] { return state() == "onlinesnapshotting"; }));
  EXPECT_EQ(WEXITSTATUS(wait_child(taker)), 0);
  EXPECT_EQ(state(), "running");
  ASSERT_EQ(run({"controlvm", "vm", "savestate"}).exit_code, 0);
  EXPECT_EQ(state(), "saved");
  struct {
    const char* profile;
    const char* script;
    const char* state;
  } const cases[] = {
      {"7.2", "#!quarvel-guest\nsaved\n", "saved"},
      {"7.2", "#!quarvel-guest\nabort-saved\n", "aborted-saved"},
      {"6.1", "#!quarvel-guest\nabort-saved\n", "aborted"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The same script ends as "aborted-saved" under 7.2 and as plain "aborted" under 6.1. The
    // profile stays set while the state is polled.
    sim_conf(std::string("profile=") + c.profile + "\n");
    std::string name = "ended" + std::to_string(++n);
    make_vm(c.script, name);
    start(name);
    EXPECT_TRUE(wait_until([&] { return state(name) == c.state; })) << c.script << state(name);
  }
}

TEST_F(VboxSim, ConcurrentCallersKeepTheRegistryIntact) {
  const int count = 16;
  std::vector<pid_t> children;
  // The children add their VMs to one registry at the same time. An update that overwrote
  // another's would show below as a missing name, even if each call had reported success.
  for (int i = 0; i < count; ++i) {
    pid_t child = fork();
    if (child == 0) {
      RUN created = run({"createvm", "--name", "vm" + std::to_string(i), "--basefolder", slot_,
                         "--ostype", "Linux26", "--register"});
      _exit(created.exit_code);
    }
    children.push_back(child);
  }
  for (pid_t child : children) EXPECT_EQ(WEXITSTATUS(wait_child(child)), 0);
  std::string list = run({"list", "vms"}).output;
  for (int i = 0; i < count; ++i) {
    // The quotes and the brace belong to the search: without them "vm1" would also be found in
    // "vm10".
    EXPECT_NE(list.find("\"vm" + std::to_string(i) + "\" {"), std::string::npos) << i;
  }
}

}  // namespace
