// The core scenarios on every VirtualBox series the stand-in plays: a job
// with a SATA disk controller to its end, suspension, network suspension,
// a checkpoint and a restart from it, and a start failure; then the
// launcher's kernel-module warning and a version that cannot be read.
#include <cstdlib>
#include <cstring>

#include "tests/e2e/e2e_fixture.h"

namespace {

TEST_P(EndToEnd, SataJobCompletes) {
  job("<job_duration>4</job_duration>\n<vm_disk_controller_type>sata</vm_disk_controller_type>\n"
      "<vm_disk_controller_model>IntelAhci</vm_disk_controller_model>\n<enable_network/>\n"
      "<enable_shared_directory/>\n");
  guest("write started yes\nidle\n");
  SIM_RESULT run = this->run("");
  EXPECT_EQ(job_status(run), 0) << run.output;
  EXPECT_TRUE(in_slot("talve_finish_called"));
  EXPECT_EQ(slot_file("shared/started"), "yes");  // the guest ran from its disk
  std::string commands = replay();
  EXPECT_TRUE(has(commands,
                  "--add \"sata\" --controller \"IntelAhci\" --hostiocache off "
                  "--portcount 1 \n"))
      << commands;
  bool seven = series_[0] == '7';
  EXPECT_EQ(has(commands, "\" --audio-enabled off \n"), seven);
  EXPECT_EQ(has(commands, "\" --audio none \n"), !seven);
  EXPECT_TRUE(has(log(), "Detected: VirtualBox " + std::string(series_)));
}

TEST_P(EndToEnd, SuspendPausesTheVmAndStopsElapsedTime) {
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

TEST_P(EndToEnd, NetworkSuspensionSwitchesTheCableOfTheRunningVm) {
  job("<job_duration>22</job_duration>\n<enable_network/>\n");
  guest("log idle guest\nidle\n");
  SIM_RESULT run = this->run("--at 8:netoff --at 15:neton");
  EXPECT_EQ(job_status(run), 0) << run.output;
  std::string commands = replay();
  size_t off = commands.find("\" setlinkstate1 off \n");
  size_t on = commands.find("\" setlinkstate1 on \n");
  EXPECT_NE(off, std::string::npos) << commands;
  EXPECT_LT(off, on);
  EXPECT_FALSE(has(calls(), "0x80bb0007"));
}

TEST_P(EndToEnd, CheckpointSurvivesAKilledWrapper) {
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
  EXPECT_TRUE(has(run.output, "client-sim: checkpoint 1 at ")) << run.output;  // as reported
  EXPECT_TRUE(has(text, " Restore from previously saved snapshot.\n")) << text;
  // Named after the elapsed seconds: the first no sooner than the interval
  // plus the offset that the image's time of 0 fixes.
  EXPECT_TRUE(has(text, "Feature: Checkpoint interval offset (18 seconds)\n")) << text;
  std::string commands = replay();
  size_t take = commands.find("\" take talve_");
  ASSERT_NE(take, std::string::npos) << commands;
  int first = atoi(commands.c_str() + take + strlen("\" take talve_"));
  EXPECT_GE(first, 20) << commands;
  EXPECT_LT(first, 40) << commands;
  // The guest went on from the snapshot: it did not start over.
  EXPECT_EQ(slot_file("shared/trail"), "start\n");
  EXPECT_TRUE(in_slot("talve_finish_called"));
}

TEST_P(EndToEnd, StartFailureEndsTheJob) {
  job("<job_duration>600</job_duration>\n");
  guest("start-error VERR_SOMETHING\n");
  SIM_RESULT run = this->run("");
  EXPECT_EQ(job_status(run), 5) << run.output;  // the start's code, low 8 bits
  EXPECT_TRUE(has(log(), "VM failed to start.\n"));
  EXPECT_TRUE(has(log(), "    VM Execution Log:\n"));
  EXPECT_FALSE(in_slot("talve_finish_called"));
}

INSTANTIATE_TEST_SUITE_P(, EndToEnd, ::testing::ValuesIn(kEverySeries), series_name);

// The launcher's warning before every output: the version behind it is
// read, the warning is logged, and the host check sends the job away for
// later (no VM can start without the module).
TEST_F(EndToEnd, KernelModuleWarningBeforeEveryOutput) {
  sim_conf("kernel_module_warning=1\n");
  job("<job_duration>4</job_duration>\n");
  guest("idle\n");
  SIM_RESULT run = this->run("");
  EXPECT_EQ(job_status(run), 0) << run.output;
  std::string text = log();
  EXPECT_TRUE(has(text, " Detected: VirtualBox 7.2.4r170995\n")) << text;
  EXPECT_TRUE(has(text,
                  " WARNING: The vboxdrv kernel module is not loaded. Either there is no "
                  "module\n"))
      << text;
  EXPECT_FALSE(has(text, "cannot be read"));
  EXPECT_EQ(slot_file("talve_temporary_exit"),
            "86400\nPlease update/recompile VirtualBox kernel drivers.\n");
  EXPECT_FALSE(has(replay(), "createvm"));
}

// A version that cannot be read is logged once and taken as the newest
// known: the job runs with today's forms, never with those of 4.2.
TEST_F(EndToEnd, UnreadableVersionUsesTheNewestForms) {
  sim_conf("version=VirtualBox (build unknown)\n");
  job("<job_duration>4</job_duration>\n<vm_disk_controller_type>SATA</vm_disk_controller_type>\n"
      "<vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>\n");
  guest("idle\n");
  SIM_RESULT run = this->run("--max-up 50000");
  EXPECT_EQ(job_status(run), 0) << run.output;
  std::string text = log();
  size_t warning = text.find(
      " WARNING: VirtualBox version 'VirtualBox (build unknown)' cannot be "
      "read; using the command forms of the newest VirtualBox known (7.2).\n");
  EXPECT_NE(warning, std::string::npos) << text;
  EXPECT_EQ(text.find("cannot be read", warning + 80), std::string::npos) << text;
  std::string commands = replay();
  EXPECT_TRUE(has(commands, "--portcount 1 \n")) << commands;
  EXPECT_TRUE(has(commands, "\" --audio-enabled off \n"));
  EXPECT_TRUE(has(commands, "bandwidthctl \""));
  EXPECT_FALSE(has(commands, "--nicspeed1"));
}

}  // namespace
