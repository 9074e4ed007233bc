// Whole jobs: completion, premature ends, preference changes, quit, abort,
// client loss, registration only, the guest's log lines across a restart.
// Suspension, network suspension and checkpoints with restarts run on every
// series (series_e2e_test.cc).
#include "driver/version.h"
#include "tests/e2e/e2e_fixture.h"

namespace {

const char* kIdleGuest = "log idle guest\nidle\n";

TEST_F(EndToEnd, JobWithDurationCompletes) {
  job("<job_duration>4</job_duration>\n<enable_tesk_dataformat/>\n");
  guest("cpu 100\n");
  SIM_RESULT run = this->run("");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(job_status(run), 0);
  EXPECT_TRUE(in_slot("talve_finish_called"));
  EXPECT_EQ(slot_file("output"), "Work Unit completed!\n");
  EXPECT_FALSE(in_slot("vm_image.vdi"));  // torn down with its media
  EXPECT_EQ(registered_vms(), "");
  EXPECT_TRUE(has(log(), " quarvel (" QUARVEL_VERSION_TEXT "): starting\n"));
  EXPECT_TRUE(has(replay(), "VBoxManage -q unregistervm \""));
  EXPECT_FALSE(has(calls(), "REFUSED")) << calls();
}

TEST_F(EndToEnd, GuestThatPowersOffEndsTheJob) {
  job("");
  guest("sleep 2\npoweroff\n");
  SIM_RESULT run = this->run("");
  EXPECT_EQ(job_status(run), 0) << run.output;
  EXPECT_TRUE(has(log(), " Virtual machine exited.\n"));
  EXPECT_TRUE(in_slot("talve_finish_called"));
}

TEST_F(EndToEnd, PrematureShutdownFails) {
  job("<job_duration>600</job_duration>\n");
  guest("sleep 2\npoweroff\n");
  SIM_RESULT run = this->run("");
  EXPECT_EQ(job_status(run), 194) << run.output;
  EXPECT_TRUE(has(log(), " VM Premature Shutdown Detected.\n"));
  EXPECT_TRUE(has(log(), "    Hypervisor System Log:\n"));
  EXPECT_FALSE(in_slot("talve_finish_called"));
}

// The guest's log lines reach stderr.txt once each across a killed wrapper
// and its restart: the restarted wrapper reads the previous VM's log before
// the restore (its lines were echoed already), and the restored VM's new
// log starts its time stamps over.
TEST_F(EndToEnd, GuestLogLinesReachTheLogOnceAcrossARestart) {
  // The first checkpoint at about 20 s of run time, then every few seconds;
  // the kill at 30 s comes after one and before the guest's sleep ends.
  job("<minimum_checkpoint_interval>2</minimum_checkpoint_interval>\n");
  guest("log line A\nlog line A2\ncpu 2\nlog line B\nsleep 30\nlog line C\npoweroff\n");
  SIM_RESULT run = this->run("--checkpoint-period 1 --restart --at 30:kill-job");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(has(run.output, "was killed by signal 9")) << run.output;
  std::string text = log();
  ASSERT_TRUE(has(text, " Restore from previously saved snapshot.\n")) << text;
  for (const char* line : {"line A", "line A2", "line B", "line C"}) {
    std::string echoed = std::string(" Guest Log: ") + line + "\n";
    int count = 0;
    for (size_t at = text.find(echoed); at != std::string::npos; at = text.find(echoed, at + 1))
      ++count;
    EXPECT_EQ(count, 1) << line << "\n" << text;
  }
  EXPECT_TRUE(in_slot("vbox_guest_log.txt"));
}

TEST_F(EndToEnd, NetworkSuspensionWithoutNetworkDoesNothing) {
  job("<job_duration>5</job_duration>\n");
  guest(kIdleGuest);
  SIM_RESULT run = this->run("--at 2:netoff");
  EXPECT_EQ(job_status(run), 0) << run.output;
  EXPECT_FALSE(has(replay(), "setlinkstate1"));
  EXPECT_FALSE(has(replay(), "--cableconnected1 on"));
}

TEST_F(EndToEnd, PreferenceChangeAppliesTheCaps) {
  job("<job_duration>6</job_duration>\n");
  guest(kIdleGuest);
  SIM_RESULT run = this->run("--cpu-limit 75.9 --max-up 50000 --max-down 20000 --at 3:reread");
  EXPECT_EQ(job_status(run), 0) << run.output;
  std::string commands = replay();
  EXPECT_TRUE(has(commands, "\" cpuexecutioncap 75 \n")) << commands;
  EXPECT_TRUE(has(commands, "_net\" --limit 19K \n")) << commands;
  EXPECT_TRUE(has(log(), " Preference change detected\n"));
}

TEST_F(EndToEnd, QuitPowersOffAndLeavesForADay) {
  job("<job_duration>600</job_duration>\n");
  guest(kIdleGuest);
  SIM_RESULT run = this->run("--at 3:quit");
  EXPECT_EQ(job_status(run), 0) << run.output;
  EXPECT_EQ(slot_file("talve_temporary_exit"), "86400\n");
  EXPECT_TRUE(has(replay(), "\" poweroff\n"));
  EXPECT_NE(registered_vms(), "");  // kept for the next run
}

TEST_F(EndToEnd, LostClientEndsTheJob) {
  job("<job_duration>600</job_duration>\n");
  guest(kIdleGuest);
  SIM_RESULT run = this->run("--client-pid helper --at 3:die");
  EXPECT_EQ(job_status(run), 0) << run.output;
  EXPECT_EQ(slot_file("talve_temporary_exit"), "86400\n");
  EXPECT_TRUE(has(log(), " TALVE client no longer exists - exiting\n"));
}

TEST_F(EndToEnd, AbortTearsTheVmDown) {
  job("<job_duration>600</job_duration>\n");
  guest(kIdleGuest);
  SIM_RESULT run = this->run("--at 3:abort");
  EXPECT_EQ(job_status(run), 194) << run.output;
  EXPECT_EQ(registered_vms(), "");
  EXPECT_FALSE(in_slot("talve_finish_called"));
}

TEST_F(EndToEnd, RegisterOnlyStopsAfterRegistration) {
  job("");
  guest(kIdleGuest);
  SIM_RESULT run = this->run("", "--register_only");
  EXPECT_EQ(job_status(run), 148) << run.output;  // -108, as the client sees it
  EXPECT_TRUE(has(replay(), "createvm"));
  EXPECT_FALSE(has(replay(), "startvm"));
  // What the option is for stays: the registered VM and its disk image.
  EXPECT_NE(registered_vms(), "");
  EXPECT_TRUE(in_slot("vm_image.vdi"));
}

TEST_F(EndToEnd, NamesAndCpuCountFollowTheClientsData) {
  job("<job_duration>3</job_duration>\n");
  write_file(slot_ + "/vm_image_3.vdi", "#!quarvel-guest\nidle\n");
  SIM_RESULT run = this->run("--result-name abc --ncpus 2.5", "--vmimage 3");
  EXPECT_EQ(job_status(run), 0) << run.output;
  std::string commands = replay();
  EXPECT_TRUE(has(commands, "createvm --name \"talve_900150983cd24fb0\" ")) << commands;
  EXPECT_TRUE(has(commands, "--medium \"" + slot_ + "/vm_image_3.vdi\" \n"));
  EXPECT_TRUE(has(commands, "modifyvm \"talve_900150983cd24fb0\" --cpus 3 \n"));
  EXPECT_TRUE(has(commands, "--description \"abc\" \n"));
}

}  // namespace
