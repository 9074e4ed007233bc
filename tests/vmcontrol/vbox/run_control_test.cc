// Run control, state, snapshots, environment and resources against the
// VirtualBox stand-in.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/errors.h"
#include "lib/proc_info.h"
#include "tests/vmcontrol/vbox/stand_in_fixture.h"

namespace {

using RunControl = StandInTest;

// The guest script is written into vm_image.vdi, the disk image start_vm() boots, so guest() has
// to come before the start. A test that gives no script runs on the fixture's "plain disk" image.
TEST_F(RunControl, FreshStartFindsTheProcessId) {
  guest("#!quarvel-guest\nlog hello\nidle\n");
  STDERR_CAPTURE capture;
  ASSERT_EQ(control_.start_vm(false), 0);
  // lines() strips the "YYYY-MM-DD HH:MM:SS (PID): " prefix, so the searches below can match whole
  // lines, and runs of several lines, as exact text.
  std::string log = lines(capture.stop());
  EXPECT_GT(control_.vm_process_id, 0);
  EXPECT_NE(log.find("Create VM. (talve_test, slot#0) \n"), std::string::npos);
  EXPECT_NE(log.find("Starting VM.\n"), std::string::npos);
  EXPECT_NE(log.find("Successfully started VM. (PID = '" + std::to_string(control_.vm_process_id) +
                     "')\n"),
            std::string::npos);
  EXPECT_NE(replay().find("VBoxManage -q startvm \"talve_test\" --type headless\n"),
            std::string::npos);
  EXPECT_TRUE(path_exists("VBox.log"));  // the log is copied into the slot
}

TEST_F(RunControl, StateFlagsAndStateChangeMessagesOnce) {
  guest("#!quarvel-guest\nlog first\nlog second\nidle\n");
  ASSERT_EQ(control_.start_vm(false), 0);
  // Waiting for the last scripted line means both guest lines are in the VM log before the capture
  // below begins.
  ASSERT_TRUE(wait_until([&] {
    control_.poll_state(false);
    return control_.vm_log_text.find("Guest Log: second") != std::string::npos;
  }));
  STDERR_CAPTURE capture;
  // The polls above passed false and already saw the VM running, yet the change from 'poweroff' is
  // still unreported: the message waits for a poll that passes true. The second such poll shows
  // that it isn't repeated.
  control_.poll_state(true);
  control_.poll_state(true);
  std::string log = lines(capture.stop());
  EXPECT_TRUE(control_.online);
  EXPECT_FALSE(control_.paused);
  size_t change = log.find("VM state change detected. (old = 'poweroff', new = 'running')\n");
  EXPECT_NE(change, std::string::npos) << log;
  EXPECT_EQ(log.find("VM state change detected", change + 1), std::string::npos);
  // The guest lines were echoed by the first polls, once each.
  EXPECT_EQ(log.find("Guest Log: first"), std::string::npos);

  // This capture begins after start_vm() has returned, so the two priority lines found in it
  // belong to the pause and the resume, not to the start.
  STDERR_CAPTURE pause_log;
  ASSERT_EQ(control_.pause_vm(), 0);
  EXPECT_TRUE(control_.paused);
  control_.poll_state(true);
  EXPECT_TRUE(control_.paused);
  EXPECT_TRUE(control_.online);
  ASSERT_EQ(control_.resume_vm(), 0);
  EXPECT_FALSE(control_.paused);
  std::string pausing = lines(pause_log.stop());
  EXPECT_NE(pausing.find("Restoring VM Process priority.\n"), std::string::npos);
  EXPECT_NE(pausing.find("Lowering VM Process priority.\n"), std::string::npos);
  // Nice 10 is the lowered priority. Reading it from the process itself shows that the lowering at
  // the resume came last and took effect, which the two log searches can't tell.
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(control_.vm_process_id)), 10);

  STDERR_CAPTURE off;
  ASSERT_EQ(control_.power_off(), 0);
  // The flags follow the state the poll reads back, so a poll comes between power_off() and the
  // check of online. The "no longer" line is written by that poll.
  control_.poll_state(true);
  std::string powered = lines(off.stop());
  EXPECT_FALSE(control_.online);
  EXPECT_NE(powered.find("Successfully powered off VM.\n"), std::string::npos);
  EXPECT_NE(powered.find("VM is no longer is a running state. It is in 'poweroff'.\n"),
            std::string::npos);
}

TEST_F(RunControl, GuestLogLinesAreEchoedOnceEach) {
  guest("#!quarvel-guest\nlog one\nlog two\nidle\n");
  ASSERT_EQ(control_.start_vm(false), 0);
  STDERR_CAPTURE capture;
  ASSERT_TRUE(wait_until([&] {
    control_.poll_state(false);
    return control_.vm_log_text.find("Guest Log: two") != std::string::npos;
  }));
  // One more pass over a log that hasn't gained a guest line; a line echoed a second time would
  // show up in the search from one + 1.
  control_.poll_state(false);
  // The raw capture is kept, without lines(), because the pattern at the end needs the driver's
  // time stamp. It wants "Guest Log:" straight after "(PID): ", so the VM log's own time stamp
  // must have been cut off.
  std::string log = capture.stop();
  size_t one = log.find(" Guest Log: one\n");
  ASSERT_NE(one, std::string::npos) << log;
  EXPECT_EQ(log.find(" Guest Log: one\n", one + 1), std::string::npos);
  EXPECT_NE(log.find(" Guest Log: two\n"), std::string::npos);
  // Each echoed line is the driver's time stamp and the line from
  // "Guest Log:" on.
  EXPECT_TRUE(std::regex_search(log, std::regex("\\d\\d \\(\\d+\\): Guest Log: one\n"))) << log;
}

// A guest that floods its "Guest Log:" lines into the VM log: what the job's
// log takes of them is bounded, and one line says what was dropped.
TEST_F(RunControl, AGuestLogFloodIsBoundedInTheJobsLog) {
  // No VM runs in this test. The log is made by hand at the path the controller reads, relative to
  // the slot directory that SetUp() made current.
  mkdir("talve_test", 0700);
  mkdir("talve_test/Logs", 0700);
  const std::string path = "talve_test/Logs/VBox.log";
  std::string text = "00:00:00.000010 VirtualBox VM starting\n00:00:00.000020 Process ID: 100\n";
  write_file(path, text);
  STDERR_CAPTURE capture;
  for (int pass = 0; pass < 100; ++pass) {
    // What fills the VM log's tail between two passes: 8 KiB of guest lines.
    for (int i = 0; i < 80; ++i) {
      char line[128];
      snprintf(line, sizeof line, "00:%02d:%02d.%06d Guest Log: %s\n", pass / 60, pass % 60, i,
               std::string(60, 'x').c_str());
      text += line;
    }
    write_file(path, text);
    // A pass is a read followed by an echo, in that order: without the read, vm_log_text would
    // still hold the tail of the pass before.
    control_.read_vm_log(control_.vm_log_text, true);
    control_.echo_guest_log();
  }
  std::string log = capture.stop();
  size_t copied = 0;
  // Each echoed line counts from "Guest Log: " up to its newline, 71 bytes. The warning says
  // "guest's log" in lower case, so it adds nothing to the sum.
  for (size_t at = log.find("Guest Log: "); at != std::string::npos;
       at = log.find("Guest Log: ", at + 1)) {
    copied += log.find('\n', at) - at;
  }
  EXPECT_GT(copied, 16384u);  // a burst goes through
  // The passes write 8,000 lines, 568,000 bytes by this count. The limit of 81,920 bytes lets
  // through at most 1,153 of them, and the lower limit above asks for at least 231.
  EXPECT_LE(copied, 80u * 1024) << "copied " << copied << " bytes";
  size_t warning = log.find("WARNING: ");
  ASSERT_NE(warning, std::string::npos);
  EXPECT_TRUE(std::regex_search(log.substr(warning),
                                std::regex("^WARNING: \\d+ more lines of the guest's log were "
                                           "not copied\\.\n")))
      << log.substr(warning, 200);
  EXPECT_EQ(log.find("WARNING: ", warning + 1), std::string::npos);  // one a minute at most
}

// Each guest line of the VM's log is echoed once: lines of one time stamp
// each in turn; a restarted wrapper, given the mark the last one left,
// goes on where it stopped (a line logged after its end included); and at
// a new start the rotated log's last lines come before the new log's,
// whose time stamps start over.
TEST_F(RunControl, GuestLogMarkFollowsRestartsAndRotation) {
  mkdir("talve_test", 0700);
  mkdir("talve_test/Logs", 0700);
  const std::string path = "talve_test/Logs/VBox.log";
  // Each log opens with its own process ID, 100 for the first and 200 for the one after the
  // rotation, so the two differ even where their guest lines carry like time stamps.
  auto header = [](int pid) {
    return "00:00:00.000010 VirtualBox VM starting\n00:00:00.000020 Process ID: " +
           std::to_string(pid) + "\n";
  };
  auto append = [&](const std::string& text) { write_file(path, read_file(path) + text); };
  // One pass on the given controller, returning just what that pass logged. Taking the controller
  // as a parameter lets the same steps run for the first wrapper and for the restarted one.
  auto echoed = [](VBOX_CONTROL& control) {
    STDERR_CAPTURE capture;
    control.read_vm_log(control.vm_log_text, true);
    control.echo_guest_log();
    return lines(capture.stop());
  };
  // The callback captures nothing, so the counter it raises has to be static. A static outlives
  // the test body, hence the reset on the next line for a repeated run in the same process.
  static int marks;
  marks = 0;
  control_.guest_log_echoed = [](const VM_CONTROL&) { ++marks; };
  write_file(path, header(100) +
                       "00:00:01.000000 Guest Log: g1\n00:00:02.000000 Guest Log: g2\n"
                       "00:00:02.000000 Guest Log: g2b\n");
  EXPECT_EQ(echoed(control_), "Guest Log: g1\nGuest Log: g2\nGuest Log: g2b\n");
  EXPECT_EQ(marks, 1);  // once a pass that echoed lines
  // g3 carries the same time stamp as g2 and g2b, so time alone can't show that it is new. The
  // mark therefore also counts lines at its last time: two were echoed at 2.000000, and g3 is the
  // third.
  append("00:00:02.000000 Guest Log: g3\n00:00:03.000000 Guest Log: g4\n");
  EXPECT_EQ(echoed(control_), "Guest Log: g3\nGuest Log: g4\n");
  // A pass with nothing new must not report a mark, so the count stays at 2 after three passes.
  EXPECT_EQ(echoed(control_), "");
  EXPECT_EQ(marks, 2);

  // The mark is three values that belong together: the log's id, the last time stamp and the
  // number of lines echoed at that time. Without them a new controller would have no record of
  // what g1 to g4 already put in the job's log.
  VBOX_CONTROL restarted;
  restarted.vm_base_name = "talve_test";
  restarted.guest_log_id = control_.guest_log_id;
  memcpy(restarted.last_guest_log_time, control_.last_guest_log_time,
         sizeof restarted.last_guest_log_time);
  restarted.guest_log_lines_at_time = control_.guest_log_lines_at_time;
  append("00:00:04.000000 Guest Log: g5\n");
  EXPECT_EQ(echoed(restarted), "Guest Log: g5\n");
  // g6 is written after the last pass and then moves away with the rename, so it can be found only
  // in VBox.log.1. The new log's h1 is stamped 0.5 s, earlier than the mark's 4 s; comparing times
  // across the two logs would drop it.
  append("00:00:05.000000 Guest Log: g6\n");
  ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
  write_file(path, header(200) + "00:00:00.500000 Guest Log: h1\n");
  EXPECT_EQ(echoed(restarted), "Guest Log: g6\nGuest Log: h1\n");
  append("00:00:00.500000 Guest Log: h2\n");
  EXPECT_EQ(echoed(restarted), "Guest Log: h2\n");
}

TEST_F(RunControl, CrashedVmIsFlagged) {
  guest("#!quarvel-guest\ncrash\n");
  ASSERT_EQ(control_.start_vm(false), 0);
  // start_vm() succeeds even though the guest crashes, so the crash is something only later polls
  // can find.
  ASSERT_TRUE(wait_until([&] {
    control_.poll_state(false);
    return control_.crashed;
  }));
  EXPECT_FALSE(control_.online);
}

TEST_F(RunControl, SnapshotsArePrunedToTheCurrentOneAndRestoredOnTheNextStart) {
  guest("#!quarvel-guest\nappend trail a\\n\nsleep 1.5\nappend trail b\\n\nidle\n");
  ASSERT_EQ(control_.start_vm(false), 0);
  // The snapshot is named after the whole seconds of the argument: 600.7 gives talve_600, where
  // rounding would give talve_601.
  ASSERT_EQ(control_.take_snapshot(600.7), 0);
  ASSERT_EQ(control_.take_snapshot(1200), 0);
  std::string command, output;
  control_.vbm_run(command, output, "test", true, false, false, "snapshot \"%s\" list ",
                   {"talve_test"});
  EXPECT_EQ(output.find("talve_600"), std::string::npos) << output;
  EXPECT_NE(output.find("Name: talve_1200 (UUID: "), std::string::npos) << output;
  // The recorded command proves that talve_600 was once taken, so its absence from the list above
  // comes from pruning and not from a snapshot that never existed.
  EXPECT_NE(replay().find("snapshot \"talve_test\" take talve_600\n"), std::string::npos);
  ASSERT_EQ(control_.power_off(), 0);

  // A new controller stands for a new run of the wrapper: it knows the VM's name and disk image
  // and nothing of the earlier run. Registration and snapshot must have outlived the power-off for
  // the restore to work.
  VBOX_CONTROL next;  // the job's next run
  next.vm_base_name = "talve_test";
  next.disk_image_file = "vm_image.vdi";
  STDERR_CAPTURE capture;
  ASSERT_EQ(next.start_vm(true), 0);
  std::string log = lines(capture.stop());
  EXPECT_NE(log.find("Restore from previously saved snapshot.\nRestore completed.\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Create VM."), std::string::npos);  // still registered
  next.power_off();
}

TEST_F(RunControl, VmLeftRunningIsPoweredOffFirst) {
  ASSERT_EQ(control_.start_vm(false), 0);
  pid_t first = control_.vm_process_id;
  VBOX_CONTROL next;
  next.vm_base_name = "talve_test";
  next.disk_image_file = "vm_image.vdi";
  STDERR_CAPTURE capture;
  // next holds no process ID of the running VM, so start_vm() has to learn from VirtualBox that
  // one under this name is still up, and end it before starting its own.
  ASSERT_EQ(next.start_vm(false), 0);
  std::string log = lines(capture.stop());
  EXPECT_NE(log.find("Powering off VM.\nSuccessfully powered off VM.\n"), std::string::npos) << log;
  EXPECT_NE(next.vm_process_id, first);
  // Ended; init may not have reaped it yet.
  EXPECT_TRUE(process_state(first) == 0 || process_state(first) == 'Z');
  next.power_off();
}

TEST_F(RunControl, VmThatCannotBePoweredOffFailsTheStart) {
  ASSERT_EQ(control_.start_vm(false), 0);
  // The fake clock comes after the real start, which waits for an actual process. From here on,
  // waits for the power-off pass without real delay.
  FAKE_CLOCK clock;
  fault("controlvm poweroff ; always ; noop");
  VBOX_CONTROL next;
  next.vm_base_name = "talve_test";
  next.disk_image_file = "vm_image.vdi";
  STDERR_CAPTURE capture;
  EXPECT_EQ(next.start_vm(false), ERR_PROCESS_DIDNT_EXIT);
  EXPECT_NE(lines(capture.stop()).find("VM did not power off when requested.\n"),
            std::string::npos);
  // An "always" fault lasts as long as its file does. Removing it lets the cleanup in TearDown()
  // power the VM off through the same tool.
  unlink((home_ + "/faults.txt").c_str());
}

TEST_F(RunControl, RegisterOnlyStopsAfterRegistration) {
  control_.register_only = true;
  // The error code is returned although registration worked: with register_only set, start_vm()
  // never reports success. The two checks below tell this from a real failure, as the VM is
  // registered and no startvm command was issued.
  EXPECT_EQ(control_.start_vm(false), ERR_FOPEN_FAILED);
  EXPECT_EQ(control_.check_registration(), 0);
  EXPECT_EQ(replay().find("startvm"), std::string::npos);
}

TEST_F(RunControl, StartWithoutProcessIdTimesOut) {
  // Provisioning by itself leaves a registered VM that isn't running, so the fault hits the single
  // startvm call made by startvm_and_wait().
  ASSERT_EQ(control_.provision_vm(), 0);
  fault("startvm ; 1 ; noop");
  FAKE_CLOCK clock;
  STDERR_CAPTURE capture;
  EXPECT_EQ(control_.startvm_and_wait(), ERR_TIMEOUT);
  EXPECT_NE(lines(capture.stop()).find("VM failed to start.\n"), std::string::npos);
  // The wait for a process ID polls once a second and gives up after 46 pauses. A change to the
  // time limit or the interval has to be matched here.
  EXPECT_EQ(clock.pauses, std::vector<double>(46, 1.0));
}

TEST_F(RunControl, LockErrorsOnPauseAreRetriedThenReturned) {
  ASSERT_EQ(control_.start_vm(false), 0);
  FAKE_CLOCK clock;
  // A fault line names the command, how many calls it affects (a number or "always") and the
  // outcome. This code is the one value is_session_lock_error() accepts.
  fault("controlvm pause ; always ; code 0x80bb0007");
  STDERR_CAPTURE capture;
  int result = control_.pause_vm();
  capture.stop();
  EXPECT_TRUE(is_session_lock_error(result));
  EXPECT_FALSE(control_.paused);
  // The pauses double from 1 to 16 seconds, 31 in all. Five pauses mean six tries, after which the
  // lock error goes back to the caller and paused stays false, as no pause took effect.
  EXPECT_EQ(clock.pauses, (std::vector<double>{1, 2, 4, 8, 16}));
  unlink((home_ + "/faults.txt").c_str());
  ASSERT_EQ(control_.pause_vm(), 0);
  fault("controlvm resume ; 2 ; code 0x80bb0007");
  EXPECT_EQ(control_.resume_vm(), 0);  // the third try gets through
  EXPECT_FALSE(control_.paused);
  unlink((home_ + "/faults.txt").c_str());
}

TEST_F(RunControl, RpcFailureDuringRestore) {
  ASSERT_EQ(control_.provision_vm(), 0);
  std::string command, output;
  // The snapshot is made directly with the tool, so start_vm(true) has something to restore
  // without the VM having run before.
  control_.vbm_run(command, output, "t", true, false, false, "snapshot \"%s\" take talve_1",
                   {"talve_test"});
  fault("snapshot restorecurrent ; 1 ; rpc");
  STDERR_CAPTURE capture;
  EXPECT_EQ(control_.start_vm(true), static_cast<int>(0x800706BAu));
  capture.stop();
  // A failed restore ends the start before the VM is launched, so there is no process to record.
  EXPECT_EQ(control_.vm_process_id, 0);
}

TEST_F(RunControl, SnapshotFailureLeavesTheVmPaused) {
  ASSERT_EQ(control_.start_vm(false), 0);
  fault("snapshot take ; always ; code 0x80004005");
  FAKE_CLOCK clock;
  STDERR_CAPTURE capture;
  EXPECT_EQ(control_.take_snapshot(10), static_cast<int>(0x80004005u));
  capture.stop();
  // take_snapshot() pauses the VM first and returns on failure without resuming it. A caller that
  // wants the VM to go on has to resume it.
  EXPECT_TRUE(control_.paused);
  unlink((home_ + "/faults.txt").c_str());
}

TEST_F(RunControl, NetworkCableSwitchesByControlvmWhileRunning) {
  control_.enable_network = true;
  ASSERT_EQ(control_.start_vm(false), 0);
  // The poll sets online from the VM's reported state, so the cable calls below work on a
  // controller that knows its VM is running.
  control_.poll_state(false);
  ASSERT_TRUE(control_.online);
  EXPECT_EQ(control_.set_network_cable(false), 0);
  // network_suspended is the opposite of the argument: cable false means suspended true.
  EXPECT_TRUE(control_.network_suspended);
  EXPECT_EQ(control_.set_network_cable(true), 0);
  EXPECT_FALSE(control_.network_suspended);
  std::string commands = replay();
  EXPECT_NE(commands.find("VBoxManage -q controlvm \"talve_test\" setlinkstate1 off \n"),
            std::string::npos);
  EXPECT_NE(commands.find("VBoxManage -q controlvm \"talve_test\" setlinkstate1 on \n"),
            std::string::npos);
  // A running VM holds its session lock, and modifyvm would be refused with this code. Its absence
  // from the call log shows that no such attempt was made before controlvm.
  EXPECT_EQ(calls().find("0x80bb0007"), std::string::npos);
}

TEST_F(RunControl, CableFlagIsSetEvenWhenTheCommandFails) {
  FAKE_CLOCK clock;
  control_.vm_target = "no_such_vm";
  STDERR_CAPTURE capture;
  EXPECT_NE(control_.set_network_cable(false), 0);
  capture.stop();
  // The flag records what was asked for, not what was achieved, so a caller has to look at the
  // return value to learn whether the cable really changed.
  EXPECT_TRUE(control_.network_suspended);
}

TEST_F(RunControl, CapsAndCounters) {
  guest("#!quarvel-guest\nnet 1000\nnet 2500\nidle\n");
  control_.enable_network = true;
  ASSERT_EQ(control_.start_vm(false), 0);
  EXPECT_EQ(control_.set_cpu_cap(40), 0);
  // Zero means no cap. For a running VM it is written as a limit of 1024G, while 512 becomes 512K.
  EXPECT_EQ(control_.set_bandwidth_cap(0), 0);
  EXPECT_EQ(control_.set_bandwidth_cap(512), 0);
  std::string commands = replay();
  EXPECT_NE(commands.find("controlvm \"talve_test\" cpuexecutioncap 40 \n"), std::string::npos);
  EXPECT_NE(commands.find("bandwidthctl \"talve_test\" set \"talve_test_net\" --limit 1024G \n"),
            std::string::npos);
  EXPECT_NE(commands.find("bandwidthctl \"talve_test\" set \"talve_test_net\" --limit 512K \n"),
            std::string::npos);
  // Starting at -1 keeps an untouched result from passing for a count. The guest reports 1000 and
  // then 2500 in its own time, so the test waits for the sum, 3500.
  double received = -1;
  ASSERT_TRUE(
      wait_until([&] { return control_.get_bytes_received(received) == 0 && received == 3500; }));
  double sent = -1;
  EXPECT_EQ(control_.get_bytes_sent(sent), 0);
  EXPECT_EQ(sent, 3500);
  double cpu = control_.read_vm_cpu_time();
  EXPECT_GE(cpu, 0);
  control_.vm_cpu_time = 1e6;
  EXPECT_EQ(control_.read_vm_cpu_time(), 1e6);  // never decreases
  int status = -1;
  EXPECT_EQ(control_.read_vm_exit_status(status), 0);
  EXPECT_EQ(status, 0);  // the VM process is no child of ours
  // Version 4.2.0 isn't above 4.2.0, unlike the fixture's 7.0.14, so the cap takes the older form.
  // That form goes through modifyvm, which needs the VM powered off, hence the order of these
  // lines.
  control_.hypervisor_version = "4.2.0";
  control_.power_off();
  control_.set_bandwidth_cap(0);
  EXPECT_NE(replay().find("modifyvm \"talve_test\" --nicspeed1 0 \n"), std::string::npos);
}

TEST_F(RunControl, DetectEnvironment) {
  sim_conf("version=6.1.50r161033\n");
  // The version line comes back ending in CR LF; the exact comparison below fails if the carriage
  // return is kept.
  fault("--version ; 1 ; crlf");
  EXPECT_EQ(control_.detect_environment(), 0);
  EXPECT_EQ(control_.hypervisor_version, "6.1.50r161033");
  EXPECT_EQ(control_.vbox_user_home, home_);
  EXPECT_NE(replay().find("VBoxManage -q --version \n"), std::string::npos);

  write_init_data("<using_sandbox>1</using_sandbox>\n<project_dir>" + slot_ +
                  "/project</project_dir>\n");
  // The expected home passes through "project/..", which the system can resolve only if project
  // exists. It then leads to slot/virtualbox, the directory checked at the end.
  mkdir("project", 0771);
  EXPECT_EQ(control_.detect_environment(), 0);
  EXPECT_EQ(control_.vbox_user_home, slot_ + "/project/../virtualbox");
  // The variable has to change along with the field, because the VBoxManage processes started
  // later take their home from the environment.
  EXPECT_STREQ(getenv("VBOX_USER_HOME"), (slot_ + "/project/../virtualbox").c_str());
  EXPECT_TRUE(is_directory((slot_ + "/virtualbox").c_str()));
}

TEST_F(RunControl, VersionBehindTheLaunchersWarningOrUnreadable) {
  struct {
    const char* conf;
    const char* version;
    bool unreadable_warning;
  } const cases[] = {
      {"profile=7.0\nkernel_module_warning=1\n", "7.0.10r158379", false},
      {"profile=6.1\ndistribution=Ubuntu\n", "6.1.50_Ubuntur161033", false},
      {"version=VirtualBox (build unknown)\n", "VirtualBox (build unknown)", true},
  };
  for (const auto& c : cases) {
    sim_conf(c.conf);
    STDERR_CAPTURE capture;
    EXPECT_EQ(control_.detect_environment(), 0) << c.conf;
    std::string log = lines(capture.stop());
    EXPECT_EQ(control_.hypervisor_version, c.version);
    EXPECT_EQ(log.find("WARNING: VirtualBox version 'VirtualBox (build unknown)' cannot be read; "
                       "using the command forms of the newest VirtualBox known (7.2).\n") !=
                  std::string::npos,
              c.unreadable_warning)
        << log;
    // Treated as the newest, never as the oldest.
    EXPECT_TRUE(control_.hypervisor_version_above(4, 2, 0));
  }
  // The first case again, now for the text of the launcher's warning: each of its lines is logged
  // with a WARNING: prefix of its own and without its indentation.
  sim_conf("profile=7.0\nkernel_module_warning=1\n");
  STDERR_CAPTURE capture;
  control_.detect_environment();
  std::string log = lines(capture.stop());
  EXPECT_NE(log.find("WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
                     "WARNING: available for the current kernel"),
            std::string::npos)
      << log;
}

TEST_F(RunControl, SystemReadyChecks) {
  struct {
    const char* variant;
    bool ready;
    const char* message;
  } const cases[] = {
      {"normal", true, "untouched"},
      {"empty", false, "Communication with VM Hypervisor failed."},
      {"no-processor-count", false, "Communication with VM Hypervisor failed."},
      {"vboxdrv", false, "Please update/recompile VirtualBox kernel drivers."},
  };
  for (const auto& c : cases) {
    sim_conf(std::string("hostinfo=") + c.variant + "\n");
    // The preset text shows whether check_system_ready() wrote a message: a ready system must
    // leave the caller's string alone.
    std::string message = "untouched";
    STDERR_CAPTURE capture;
    EXPECT_EQ(control_.check_system_ready(message), c.ready) << c.variant;
    capture.stop();
    EXPECT_EQ(message, c.message) << c.variant;
  }
  for (const char* profile : {"5.2", "6.1", "7.0", "7.1", "7.2"}) {
    sim_conf(std::string("extpack=1\nprofile=") + profile + "\n");
    EXPECT_TRUE(control_.has_remote_desktop_extpack()) << profile;
  }
  sim_conf("extpack=0\n");
  EXPECT_FALSE(control_.has_remote_desktop_extpack());
}

TEST_F(RunControl, LogReadersTail) {
  mkdir("talve_test", 0700);
  mkdir("talve_test/Logs", 0700);
  std::string long_log =
      std::string(100, 'p') + "\n" + std::string(8000, 'x') + "\n";  // 8,102 bytes
  write_file("talve_test/Logs/VBox.log", long_log);
  std::string text;
  // Of the 8,102 bytes, the 101 of the first line are dropped and 8,001 come back. The 7,999-byte
  // log further down is returned whole, its first line included.
  ASSERT_EQ(control_.read_vm_log(text, true), 0);
  EXPECT_EQ(text, std::string(8000, 'x') + "\n");  // the partial first line is gone
  std::string short_log = "first line\n" + std::string(7987, 'y') + "\n";  // 7,999 bytes
  write_file("talve_test/Logs/VBox.log", short_log);
  ASSERT_EQ(control_.read_vm_log(text, true), 0);
  EXPECT_EQ(text, short_log);
  text = "kept";
  // There is no service log here. The error must leave the caller's text as it was, not empty it.
  EXPECT_EQ(control_.read_service_log(text, true), ERR_NOT_FOUND);
  EXPECT_EQ(text, "kept");
}

// The slot's copy follows the VM's log as it grows and when a restart
// replaces it with a new file, and the process id is found in a log that
// is already long.
TEST_F(RunControl, SlotCopyFollowsTheVmLog) {
  guest("#!quarvel-guest\nlog first\nidle\n");
  ASSERT_EQ(control_.start_vm(false), 0);
  const std::string source = "talve_test/Logs/VBox.log";
  // The guest's line is the last the stand-in writes until the power-off.
  auto guest_done = [&] { return read_file(source).find("Guest Log: first") != std::string::npos; };
  // The comparison needs a source that has stopped changing; a line written between the poll and
  // the two reads would make the files differ.
  ASSERT_TRUE(wait_until(guest_done));
  control_.poll_state(false);
  EXPECT_EQ(read_file("VBox.log"), read_file(source));
  // 3,000 lines of 100 bytes, far more than the tail kept in memory, so a slot copy fed from
  // vm_log_text would have a gap.
  std::string grown(300000, 'g');
  for (size_t at = 99; at < grown.size(); at += 100) grown[at] = '\n';
  FILE* log = fopen(source.c_str(), "a");
  ASSERT_NE(log, nullptr);
  fputs(grown.c_str(), log);
  fclose(log);
  control_.poll_state(false);
  EXPECT_EQ(read_file("VBox.log"), read_file(source));
  EXPECT_LE(control_.vm_log_text.size(), 8192u);
  // 8,100 bytes are 81 lines of 100, the most whole lines that fit in 8,192 bytes; 82 would need
  // 8,200.
  EXPECT_EQ(control_.vm_log_text, grown.substr(grown.size() - 8100));  // whole lines

  ASSERT_EQ(control_.power_off(), 0);
  pid_t first = control_.vm_process_id;
  // With the old ID cleared, the ID checked below can only be one found during this start.
  control_.vm_process_id = 0;
  ASSERT_EQ(control_.startvm_and_wait(), 0);  // the stand-in starts a new log
  EXPECT_NE(control_.vm_process_id, first);
  // The new log is short, so a copy still holding the 300,000 bytes would mean that the new log
  // had been added to the old copy instead of replacing it.
  EXPECT_LT(read_file("VBox.log").size(), grown.size());
  ASSERT_TRUE(wait_until(guest_done));
  control_.poll_state(false);
  EXPECT_EQ(read_file("VBox.log"), read_file(source));
}

}  // namespace

namespace {

TEST_F(RunControl, FloppyChannelReachesTheGuest) {
  guest("#!quarvel-guest\nread-floppy received.xml\nidle\n");
  // Both channels are switched on, and the shared directory made, before the start. The text goes
  // in through the floppy image and comes back as a file the guest writes to shared, so the test
  // covers the whole way.
  control_.enable_floppyio = true;
  control_.enable_shared_directory = true;
  mkdir("shared", 0771);
  ASSERT_EQ(control_.start_vm(false), 0);
  EXPECT_EQ(control_.floppy_send("<app_init_data>\n</app_init_data>\n"), 0);
  EXPECT_TRUE(wait_until([] { return !read_file("shared/received.xml").empty(); }));
  EXPECT_EQ(read_file("shared/received.xml"), "<app_init_data>\n</app_init_data>\n");
  // This controller never had a floppy channel set up, so sending returns 1 instead of 0.
  VBOX_CONTROL without;
  EXPECT_EQ(without.floppy_send("x"), 1);
}

}  // namespace
