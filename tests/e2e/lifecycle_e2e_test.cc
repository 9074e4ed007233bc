// Whole jobs: completion, premature ends, suspension, network suspension,
// preference changes, quit, abort, client loss, checkpoints and restarts.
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
  EXPECT_TRUE(has(log(), " quarvel (7.5.26089): starting\n"));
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

TEST_F(EndToEnd, SuspendPausesTheVmAndStopsElapsedTime) {
  job("<job_duration>6</job_duration>\n");
  guest("cpu 100\n");
  double start = now_seconds();
  SIM_RESULT run = this->run("--at 3:suspend --at 9:resume");
  EXPECT_EQ(job_status(run), 0) << run.output;
  EXPECT_GE(now_seconds() - start, 11);  // 6 s of work and 6 s suspended
  std::string commands = replay();
  ASSERT_NE(commands.find("\" pause\n"), std::string::npos) << commands;
  EXPECT_LT(commands.find("\" pause\n"), commands.find("\" resume\n"));
  EXPECT_TRUE(has(log(), "VM state change detected. (old = 'running', new = 'paused')"));
}

TEST_F(EndToEnd, NetworkSuspensionSwitchesTheCableOfTheRunningVm) {
  job("<job_duration>22</job_duration>\n<enable_network/>\n");
  guest(kIdleGuest);
  SIM_RESULT run = this->run("--at 8:netoff --at 15:neton");
  EXPECT_EQ(job_status(run), 0) << run.output;
  std::string commands = replay();
  size_t off = commands.find("\" setlinkstate1 off \n");
  size_t on = commands.find("\" setlinkstate1 on \n");
  EXPECT_NE(off, std::string::npos) << commands;
  EXPECT_LT(off, on);
  EXPECT_FALSE(has(calls(), "0x80bb0007"));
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

TEST_F(EndToEnd, CheckpointSurvivesAKilledWrapper) {
  // Offset 18 s + minimum interval 2 s: the first snapshot at about 20 s
  // of elapsed time, then one every few seconds; the wrapper is killed at
  // 40 s, well after the first even on a slow machine.
  job("<job_duration>55</job_duration>\n"
      "<minimum_checkpoint_interval>2</minimum_checkpoint_interval>\n"
      "<enable_shared_directory/>\n");
  guest("append trail start\\n\ncpu 1\nsleep 300\nappend trail end\\n\nidle\n");
  SIM_RESULT run = this->run("--checkpoint-period 1 --restart --at 40:kill-job");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(has(run.output, "was killed by signal 9")) << run.output;
  std::string text = log();
  EXPECT_TRUE(has(text, " Checkpoint completed.\n")) << text;
  EXPECT_TRUE(has(text, " Restore from previously saved snapshot.\n")) << text;
  EXPECT_TRUE(has(replay(), "\" take talve_2"));  // named after the elapsed seconds
  // The guest went on from the snapshot: it did not start over.
  EXPECT_EQ(slot_file("shared/trail"), "start\n");
  EXPECT_TRUE(in_slot("talve_finish_called"));
}

TEST_F(EndToEnd, RegisterOnlyStopsAfterRegistration) {
  job("");
  guest(kIdleGuest);
  SIM_RESULT run = this->run("", "--register_only");
  EXPECT_EQ(job_status(run), 148) << run.output;  // -108, as the client sees it
  EXPECT_TRUE(has(replay(), "createvm"));
  EXPECT_FALSE(has(replay(), "startvm"));
  EXPECT_EQ(registered_vms(), "");  // a failed start is torn down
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

TEST_F(EndToEnd, UsedUpBudgetReturns197) {
  job("<job_duration>100</job_duration>\n");
  guest(kIdleGuest);
  write_file(slot_ + "/vbox_checkpoint.txt", "7200.000000 10.000000 0 0\n");
  SIM_RESULT run = this->run("");
  EXPECT_EQ(job_status(run), 197) << run.output;
  EXPECT_FALSE(has(replay(), "createvm"));
}

}  // namespace
