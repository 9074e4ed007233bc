// The VM state names VBoxManage prints and the flags poll_state sets from
// them (and whether the VM can still come online by itself), with the VM's
// process running, gone, or not known yet.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/test_support.h"
#include "tests/vmcontrol/vbox/fake_vbm.h"
#include "vmcontrol/vbox/vbox_control.h"

namespace {

using StateTable = FakeVbmTest;

// A process id that belonged to a process that has ended.
pid_t ended_process() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

enum PROCESS { UNKNOWN, ALIVE, GONE };

TEST_F(StateTable, EveryStateTheToolPrints) {
  struct {
    const char* state;
    PROCESS process;
    bool online, saving, restoring, paused, crashed;
    bool stopped;  // cannot come online by itself
  } const cases[] = {
      {"running", ALIVE, true, false, false, false, false, false},
      {"paused", ALIVE, true, false, false, true, false, false},
      {"starting", UNKNOWN, true, false, false, false, false, false},
      {"stopping", ALIVE, true, false, false, false, false, false},
      {"saving", ALIVE, true, true, false, false, false, false},
      {"restoring", ALIVE, true, false, true, false, false, false},
      {"livesnapshotting", ALIVE, true, false, false, false, false, false},
      {"deletingsnapshotlive", ALIVE, true, false, false, false, false, false},
      {"deletingsnapshotlivepaused", ALIVE, true, false, false, false, false, false},
      {"onlinesnapshotting", ALIVE, true, false, false, false, false, false},
      {"onlinesnapshotting", UNKNOWN, true, false, false, false, false, false},
      {"onlinesnapshotting", GONE, false, false, false, false, true, true},
      {"teleporting", ALIVE, true, false, false, false, false, false},
      {"teleportingpausedvm", ALIVE, true, false, false, false, false, false},
      {"teleportingin", ALIVE, true, false, false, false, false, false},
      {"deletingsnapshot", ALIVE, true, false, false, false, false, false},
      {"deletingsnapshot", GONE, false, false, false, false, true, true},
      {"restoringsnapshot", ALIVE, true, false, false, false, false, false},
      {"settingup", ALIVE, true, false, false, false, false, false},
      {"snapshotting", GONE, false, false, false, false, true, true},
      {"poweroff", GONE, false, false, false, false, false, true},
      {"poweroff", UNKNOWN, false, false, false, false, false, true},
      {"aborted", GONE, false, false, false, false, true, true},
      {"gurumeditation", ALIVE, false, false, false, false, true, true},
      {"aborted-saved", GONE, false, false, false, false, true, true},
      {"saved", GONE, false, false, false, false, true, true},
      {"teleported", GONE, false, false, false, false, true, true},
      // A state of no known version: crashed, but not known to be final.
      {"hibernating", ALIVE, false, false, false, false, true, false},
  };
  pid_t gone = ended_process();
  control_.vm_target = "vm";
  for (const auto& c : cases) {
    std::string name = std::string(c.state) + " " + std::to_string(c.process);
    control_.vm_process_id = c.process == ALIVE ? getpid() : c.process == GONE ? gone : 0;
    set_output(std::string("name=\"vm\"\nVMState=\"") + c.state + "\"\n");
    STDERR_CAPTURE capture;
    control_.poll_state(false);
    capture.stop();
    EXPECT_EQ(control_.online, c.online) << name;
    EXPECT_EQ(control_.saving, c.saving) << name;
    EXPECT_EQ(control_.restoring, c.restoring) << name;
    EXPECT_EQ(control_.paused, c.paused) << name;
    EXPECT_EQ(control_.crashed, c.crashed) << name;
    EXPECT_EQ(control_.vm_stopped(), c.stopped) << name;
  }
}

TEST_F(StateTable, UnknownStateIsLoggedOnceAndOfflineStatesAreNamed) {
  control_.vm_target = "vm";
  set_output("name=\"vm\"\nVMState=\"frozen\"\n");
  STDERR_CAPTURE capture;
  control_.poll_state(false);
  control_.poll_state(false);
  set_output("name=\"vm\"\nVMState=\"saved\"\n");
  control_.poll_state(true);
  std::string log = capture.stop();
  size_t first = log.find("WARNING: VM state 'frozen' is unknown; handling the VM as crashed.\n");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("is unknown", first + 40), std::string::npos) << log;
  EXPECT_NE(log.find("VM is no longer is a running state. It is in 'saved'.\n"), std::string::npos);
  EXPECT_TRUE(control_.crashed);
}

// A description holding a code and a state-like text is the tool's echo of
// a value: the state poll neither fails nor reads it.
TEST_F(StateTable, EchoedDescriptionDoesNotDisturbThePoll) {
  control_.vm_target = "vm";
  set_output(
      "name=\"vm\"\nVMState=\"running\"\ndescription=\"job (0x1f) VMState=\\\"poweroff\\\"\"\n");
  control_.vm_process_id = getpid();
  control_.poll_state(false);
  EXPECT_TRUE(control_.online);
  EXPECT_FALSE(control_.crashed);
}

}  // namespace
