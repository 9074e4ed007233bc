// What keeps a VM from being reused half made, from being taken from
// another slot, and from outliving the wrapper: the complete-record, the
// settings-folder check, power-off's last resort and the process guard.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>
#include <string>
#include <thread>

#include "lib/diagnostics.h"
#include "lib/errors.h"
#include "lib/proc_info.h"
#include "tests/vmcontrol/vbox/stand_in_fixture.h"
#include "vmcontrol/vm_guard.h"

namespace {

using LastResort = StandInTest;

bool ended(pid_t pid) {
  // A process that was killed but not yet reaped is still listed as a zombie, so 'Z' counts as
  // ended too; otherwise the answer would depend on how soon its parent reaps it.
  char state = process_state(pid);
  return state == 0 || state == 'Z';
}

// The first start fails while attaching storage, after the VM was created. The second must notice
// this, remove the remains and create the VM again without losing the disk image.
TEST_F(LastResort, HalfMadeVmIsRemadeKeepingItsDisk) {
  {
    FAKE_CLOCK clock;  // the failing step is retried
    fault("storageattach ; 6 ; code 0x80bb0001");
    STDERR_CAPTURE capture;
    EXPECT_NE(control_.start_vm(false), 0);
  }
  // The record is missing after the failed start, which is how the next start tells a half-made VM
  // from a complete one.
  EXPECT_FALSE(path_exists("vbox_vm_complete.txt"));
  // A new object carries nothing over from the failed attempt, so it can judge the VM only by what
  // is on disk and registered.
  VBOX_CONTROL next;
  next.vm_base_name = next.vm_target = "talve_test";
  next.disk_image_file = "vm_image.vdi";
  next.os_name = "Linux26";
  next.memory_size_mb = "256";
  next.cpu_count = "1";
  next.hypervisor_version = control_.hypervisor_version;
  STDERR_CAPTURE capture;
  ASSERT_EQ(next.start_vm(false), 0);
  std::string log = lines(capture.stop());
  EXPECT_NE(log.find("NOTE: The VM was not completely made; removing it to make it again.\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Create VM. (talve_test"), std::string::npos) << log;
  EXPECT_TRUE(path_exists("vm_image.vdi"));
  EXPECT_EQ(read_file("vbox_vm_complete.txt"), "talve_test\n");
  // The image still being there is not enough, as the slot's disk must not have been handed to
  // VirtualBox for deletion either.
  std::string calls_text = calls();
  EXPECT_EQ(calls_text.find("closemedium disk " + slot_ + "/vm_image.vdi --delete"),
            std::string::npos);
  next.power_off();
}

TEST_F(LastResort, CompleteVmIsReusedAndRemovalForgetsIt) {
  ASSERT_EQ(control_.start_vm(false), 0);
  control_.poll_state(false);
  ASSERT_EQ(control_.power_off(), 0);
  EXPECT_EQ(read_file("vbox_vm_complete.txt"), "talve_test\n");
  // Drops the commands of the first start, so that a createvm found below could only come from the
  // second.
  unlink("vbox_replay.txt");
  ASSERT_EQ(control_.start_vm(false), 0);
  EXPECT_EQ(replay().find("createvm"), std::string::npos) << replay();
  control_.poll_state(false);
  control_.tear_down();
  EXPECT_FALSE(path_exists("vbox_vm_complete.txt"));
}

TEST_F(LastResort, VmOfAnotherSlotIsLeftAlone) {
  // The working directory decides the slot: started from here, the VM gets its settings file under
  // other_slot while its name is the same as the one used below.
  std::string other = dir_.file("other_slot");
  mkdir(other.c_str(), 0771);
  ASSERT_EQ(chdir(other.c_str()), 0);
  write_file("vm_image.vdi", "plain disk\n");
  ASSERT_EQ(control_.start_vm(false), 0);
  pid_t theirs = control_.vm_process_id;
  ASSERT_EQ(chdir(slot_.c_str()), 0);
  VBOX_CONTROL mine;
  mine.vm_base_name = mine.vm_target = "talve_test";
  mine.disk_image_file = "vm_image.vdi";
  // Marks the end of the call log so far; only text after this offset belongs to the start that is
  // refused.
  size_t calls_before = calls().size();
  STDERR_CAPTURE capture;
  EXPECT_EQ(mine.start_vm(false), ERR_VM_OF_OTHER_SLOT);
  std::string log = lines(capture.stop());
  EXPECT_NE(log.find("ERROR: The VM talve_test that VirtualBox has registered keeps its settings "
                     "in '" +
                     other +
                     "/talve_test/talve_test.vbox', outside this slot: it "
                     "belongs to another job and is left alone.\n"),
            std::string::npos)
      << log;
  std::string since = calls().substr(calls_before);
  // Looking the VM up is allowed, but each of these commands would change it or its registration.
  for (const char* touch : {"poweroff", "startvm", "unregistervm", "registervm", "createvm"}) {
    EXPECT_EQ(since.find(touch), std::string::npos) << touch << "\n" << since;
  }
  EXPECT_FALSE(ended(theirs));
  // The VM belongs to this folder, so it is powered off from here before the test returns to its
  // own slot.
  ASSERT_EQ(chdir(other.c_str()), 0);
  control_.poll_state(false);
  control_.power_off();
  ASSERT_EQ(chdir(slot_.c_str()), 0);
}

TEST_F(LastResort, PowerOffThatVirtualBoxCannotDoEndsTheVmProcess) {
  // vbm_deadlines() gives access to shared values that are changed in place, so a copy is kept to
  // put them back at the end.
  VBM_DEADLINES saved = vbm_deadlines();
  vbm_deadlines().ordinary = 1;
  vbm_deadlines().grace = 0.5;
  vbm_deadlines().power_off_settle = 1;
  struct {
    const char* fault;
    const char* why;
  } const cases[] = {
      {"controlvm poweroff ; 1 ; noop", "succeeds without effect"},
      {"controlvm poweroff ; 1 ; stall", "hangs"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(control_.start_vm(false), 0) << c.why;
    pid_t vm = control_.vm_process_id;
    EXPECT_EQ(guarded_vm_process(), vm);
    control_.poll_state(false);
    ASSERT_TRUE(control_.online);
    fault(c.fault);
    STDERR_CAPTURE capture;
    // Ending the process counts as a successful power-off, so the result is 0 in both cases
    // although VirtualBox itself did nothing.
    EXPECT_EQ(control_.power_off(), 0) << c.why;
    std::string log = lines(capture.stop());
    EXPECT_NE(log.find("WARNING: VirtualBox did not power the VM off; ending its process (PID " +
                       std::to_string(vm) + ").\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(ended(vm)) << c.why;
    EXPECT_FALSE(control_.online);
    // start_vm put the process under guard, and power_off must take it out again, or the guard
    // would keep a PID that no longer belongs to the VM.
    EXPECT_EQ(guarded_vm_process(), 0);
    // The same control_ is used again, so a hang noted in this round must not carry over.
    control_.hypervisor_hung = false;
  }
  EXPECT_NE(read_file(home_ + "/stalls.log").find(" ended by SIGTERM\n"), std::string::npos);
  vbm_deadlines() = saved;
}

// A process standing in for the VM, a child of the test so that it can be
// reaped and its end seen.
pid_t stand_in_vm_process() {
  pid_t child = fork();
  if (child == 0) {
    // pause() returns after a caught signal, hence the loop; the child must never fall through
    // into the test's own code.
    for (;;) pause();
  }
  return child;
}

TEST(VmGuard, AnyOtherEndOfTheProcessKillsTheVmProcess) {
  // The fast style forks right at the death test, while the threadsafe style runs the test again
  // from its start and would fork a different VM process.
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this vm pid
  struct {
    const char* name;
    void (*end)();
  } const cases[] = {
      {"exit with the VM running", [] { exit(3); }},
      // Where nothing catches it (here: a thread's own function).
      {"uncaught bad_alloc", [] { std::thread([] { throw std::bad_alloc(); }).join(); }},
      {"fatal signal",
       [] {
         install_signal_handlers();
         raise(SIGSEGV);
       }},
  };
  for (const auto& c : cases) {
    pid_t vm = stand_in_vm_process();
    KILL_ON_EXIT reap(vm);
    // The VM process is a child of the test, not of the dying process, so the test can still reap
    // it below and see which signal ended it.
    EXPECT_DEATH_IF_SUPPORTED(
        {
          install_vm_guard();
          guard_vm_process(vm);
          c.end();
        },
        "")
        << c.name;
    int status = 0;
    EXPECT_EQ(waitpid(vm, &status, 0), vm) << c.name;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.name;
  }
}

TEST(VmGuard, OrderlyEndWithTheVmReleasedLeavesItAlone) {
  pid_t vm = stand_in_vm_process();
  KILL_ON_EXIT reap(vm);
  EXPECT_EXIT(
      {
        install_vm_guard();
        guard_vm_process(vm);
        release_vm_process();
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // With WNOHANG, 0 means that the child exists and has not changed state; its PID would mean that
  // it had ended.
  EXPECT_EQ(waitpid(vm, nullptr, WNOHANG), 0);  // still running
}

// The guard's body in a child of the test, which plays the wrapper and
// holds the socket's other end (`wrapper_end`). Returns once the guard
// said it runs. `hypervisor` is the name the guard powers the VM off with.
pid_t start_guard(const std::string& vm_name, pid_t vm, int& wrapper_end,
                  const std::string& hypervisor_name = "VirtualBox") {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
  std::string argument = kGuardArgument, slot = slot_directory(), name = vm_name;
  std::string pid_text = std::to_string(vm), hypervisor = hypervisor_name;
  // Six entries come before the null pointer, matching the count given to run_guard_process. The
  // strings are locals because argv needs writable characters.
  char* argv[] = {argument.data(), argument.data(),   slot.data(), name.data(),
                  pid_text.data(), hypervisor.data(), nullptr};
  pid_t child = fork();
  if (child == 0) {
    // While the guard held a copy of this end, closing it in the test would never read as end of
    // file. It is also closed before dup2, because it may itself be descriptor 3.
    close(fds[0]);  // only the test, as the wrapper, holds it
    if (dup2(fds[1], 3) != 3) _exit(99);
    // _exit keeps the child from running the rest of the tests or the exit handlers inherited from
    // the test program.
    _exit(run_guard_process(6, argv));
  }
  close(fds[1]);
  wrapper_end = fds[0];
  struct pollfd ready = {wrapper_end, POLLIN, 0};
  char byte = 0;
  // Waits up to 30000 ms for the guard's 'R'. Without it the child is killed but its PID is still
  // returned, and the caller then sees an end by signal instead of exit status 0.
  if (poll(&ready, 1, 30000) != 1 || recv(wrapper_end, &byte, 1, 0) != 1 || byte != 'R') {
    kill(child, SIGKILL);
  }
  return child;
}

TEST_F(LastResort, GuardPowersTheVmOffOnlyWhenTheWrapperDies) {
  struct {
    const char* name;
    const char* fault;
    bool orderly;  // the wrapper says it ends in order
    bool vm_gone;  // the VM's process ends first
    bool powered_off;
    const char* line;  // in the log, or ""
    const char* hypervisor = "VirtualBox";
  } const cases[] = {
      {"orderly end", "", true, false, false, ""},
      {"wrapper killed", "", false, false, true,
       "NOTE: The guard powered the VM off; it stays for the job's restart.\n"},
      {"VirtualBox can't power it off", "controlvm poweroff ; 1 ; noop", false, false, true,
       "WARNING: VirtualBox did not power the VM off; ending its process (PID "},
      {"VM gone first", "", true, true, false, ""},
      // A name no implementation has: nothing to power off with, the last
      // resort still ends the VM's process.
      {"hypervisor unknown", "", false, false, true,
       "WARNING: Bogus did not power the VM off; ending its process (PID ", "Bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(control_.start_vm(false), 0);
    pid_t vm = control_.vm_process_id;
    fault(c.fault);
    STDERR_CAPTURE capture;
    int wrapper_end = -1;
    pid_t guard = start_guard("talve_test", vm, wrapper_end, c.hypervisor);
    ASSERT_GT(guard, 0);
    // With the VM gone the socket stays open until the guard has ended, so the guard must have
    // noticed the VM's end itself. This branch comes first, so no 'E' is sent although that row is
    // marked orderly.
    if (c.vm_gone) {
      kill(vm, SIGKILL);
    } else if (c.orderly) {
      ASSERT_EQ(send(wrapper_end, "E", 1, MSG_NOSIGNAL), 1);
    }
    // Closing without a preceding 'E' is what the guard sees when the wrapper is killed; with the
    // 'E' the same close is an orderly end.
    if (!c.vm_gone) close(wrapper_end);
    int status = wait_child(guard, 30);
    if (c.vm_gone) close(wrapper_end);
    std::string log = lines(capture.stop());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ended(vm), c.powered_off || c.vm_gone) << log;
    bool noted = log.find("ended without powering the VM off; its guard powers it off.\n") !=
                 std::string::npos;
    EXPECT_EQ(noted, c.powered_off) << log;
    if (*c.line != '\0') {
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
    control_.poll_state(false);
    // Only the orderly end leaves the VM online, and there it is powered off by hand because the
    // next round starts the same VM again.
    EXPECT_EQ(control_.online, !c.powered_off && !c.vm_gone);
    if (control_.online) control_.power_off();
  }
}

}  // namespace
