// What passes between the job, the guest and the client: trickles, the
// floppy channel, progress, descriptors, and the files the guest controls.
#include "tests/e2e/e2e_fixture.h"

namespace {

// A 3 s trickle period inside a 7 s job leaves room for at least one periodic trickle before the
// job ends.
TEST_F(EndToEnd, PeriodicTricklesCarryTheElapsedTime) {
  job("<job_duration>7</job_duration>\n");
  guest("idle\n");
  SIM_RESULT run = this->run("", "--trickle 3");
  EXPECT_EQ(job_status(run), 0) << run.output;
  std::string first = slot_file("client_inbox/trickle_up_1.xml");
  // rfind from position 0 can match only at the very start, so this is a prefix test; the seconds
  // that follow vary from run to run and stay unchecked.
  EXPECT_EQ(first.rfind("<variety>cpu_time</variety>\n<cpu_time>", 0), 0u) << first;
  EXPECT_TRUE(has(log(), " Status Report: Trickle-Up Event.\n"));
}

TEST_F(EndToEnd, TriggerFileFromTheGuestBecomesATrickle) {
  job("<job_duration>15</job_duration>\n<enable_shared_directory/>\n"
      "<trickle_trigger_file>result_1</trickle_trigger_file>\n");
  guest("sleep 2\nwrite result_1 <result>42</result>\nidle\n");
  // With a period of 3600 s no periodic trickle falls due in a 15 s job, so trickle_up_1.xml can
  // only come from the trigger file.
  SIM_RESULT run = this->run("", "--trickle 3600");
  EXPECT_EQ(job_status(run), 0) << run.output;
  // The file's name becomes the variety and its content follows unchanged, with no newline added.
  EXPECT_EQ(slot_file("client_inbox/trickle_up_1.xml"),
            "<variety>result_1</variety>\n<result>42</result>");
  EXPECT_FALSE(in_slot("shared/result_1"));  // deleted once sent
}

TEST_F(EndToEnd, TriggerPlantedAsALinkIsNeitherSentNorFollowed) {
  write_file(dir_.file("outside.txt"), "secret");
  job("<job_duration>15</job_duration>\n<enable_shared_directory/>\n"
      "<trickle_trigger_file>result_1</trickle_trigger_file>\n");
  // The link sits in the shared directory under the trigger's name but points to a host file
  // beside the slot.
  guest("symlink result_1 " + dir_.file("outside.txt") + "\nidle\n");
  SIM_RESULT run = this->run("", "--trickle 3600");
  EXPECT_EQ(job_status(run), 0) << run.output;
  EXPECT_FALSE(in_slot("client_inbox/trickle_up_1.xml"));
  EXPECT_EQ(read_file(dir_.file("outside.txt")), "secret");  // the target stays
  EXPECT_TRUE(has(log(), "WARNING: 'shared/result_1' is a symbolic link; not read.\n")) << log();
}

TEST_F(EndToEnd, NamesLeavingTheSlotAreRefused) {
  // The slot is a directory directly under dir_, so ../secret.txt names this existing file: the
  // copy is refused for its path, not because the source is missing.
  write_file(dir_.file("secret.txt"), "secret");
  job("<job_duration>3</job_duration>\n<enable_shared_directory/>\n"
      "<copy_to_shared>../secret.txt</copy_to_shared>\n"
      "<trickle_trigger_file>/etc/passwd</trickle_trigger_file>\n");
  guest("idle\n");
  SIM_RESULT run = this->run("");
  // A refused name costs only its own element; the job still runs to its normal end.
  EXPECT_EQ(job_status(run), 0) << run.output;
  EXPECT_FALSE(in_slot("shared/secret.txt"));
  EXPECT_FALSE(in_slot("secret.txt"));  // where shared/../secret.txt would land
  EXPECT_TRUE(has(log(),
                  "WARNING: vbox_job.xml line 6: copy_to_shared '../secret.txt' leaves the slot "
                  "directory; ignored\n"))
      << log();
  EXPECT_TRUE(has(log(),
                  "WARNING: vbox_job.xml line 7: trickle_trigger_file '/etc/passwd' leaves the "
                  "slot directory; ignored\n"))
      << log();
}

TEST_F(EndToEnd, FloppyDeliversTheInitialisationData) {
  job("<job_duration>5</job_duration>\n<enable_shared_directory/>\n<enable_floppyio/>\n");
  // The guest copies what it read to the shared directory, the only place where the test can
  // compare it.
  guest("read-floppy received.xml\nidle\n");
  // The slot number ends up in the floppy image's name, vm_floppy_4.img.
  SIM_RESULT run = this->run("--slot-number 4");
  EXPECT_EQ(job_status(run), 0) << run.output;
  EXPECT_EQ(slot_file("shared/received.xml"), slot_file("init_data.xml"));
  EXPECT_TRUE(has(replay(), "--medium \"" + slot_ + "/vm_floppy_4.img\""));
}

TEST_F(EndToEnd, FloppyKeyFormat) {
  job("<job_duration>5</job_duration>\n<enable_shared_directory/>\n<enable_floppyio/>\n"
      "<enable_tesk_dataformat/>\n");
  guest("read-floppy received.txt\nidle\n");
  SIM_RESULT run = this->run("");
  EXPECT_EQ(job_status(run), 0) << run.output;
  EXPECT_EQ(slot_file("shared/received.txt"),
            "TALVE_USERNAME=\nTALVE_AUTHENTICATOR=\nTALVE_USERID=0\nTALVE_HOSTID=0\n"
            "TALVE_USER_TOTAL_CREDIT=0\nTALVE_HOST_TOTAL_CREDIT=0\n");
}

TEST_F(EndToEnd, ProgressComesFromTheGuestsFile) {
  job("<enable_shared_directory/>\n<fraction_done_filename>shared/progress</"
      "fraction_done_filename>\n");
  // The escaped \\n stays inside the write step, while a real newline ends it. The file's last
  // line is no number, so 0.5 before it counts and gives 50.00%, not 25.00%. The sleep keeps the
  // VM up long enough for the file to be read.
  guest("write progress 0.25\\n0.5\\nworking\\n\nsleep 4\npoweroff\n");
  SIM_RESULT run = this->run("");
  // No job_duration is set, so the status of 0 comes from the guest's poweroff.
  EXPECT_EQ(job_status(run), 0) << run.output;
  EXPECT_TRUE(has(run.output, "done  50.00%")) << run.output;
}

TEST_F(EndToEnd, PortForwardingIsPublished) {
  job("<job_duration>4</job_duration>\n<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n"
      "<pf_host_port>0</pf_host_port>\n");
  guest("idle\n");
  SIM_RESULT run = this->run("");
  EXPECT_EQ(job_status(run), 0) << run.output;
  std::string descriptor = slot_file("vbox_port_forward.xml");
  // Host port 0 leaves the choice of port to the run, so the checks stop just before the number.
  EXPECT_EQ(descriptor.rfind("<port_forwarding>\n  <rule>\n    <host_port>", 0), 0u) << descriptor;
  EXPECT_TRUE(has(descriptor, "<guest_port>80</guest_port>"));
  EXPECT_TRUE(has(run.output, "display address: <web_graphics_url>http://localhost:"))
      << run.output;
  EXPECT_TRUE(has(replay(), "--natpf1 \"quarvel,tcp,127.0.0.1,"));
}

TEST_F(EndToEnd, JobPortSurvivesWithoutAStateFile) {
  job("<job_duration>3</job_duration>\n<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n"
      "<pf_host_port>0x1F90</pf_host_port>\n");
  guest("idle\n");
  SIM_RESULT run = this->run("");
  EXPECT_EQ(job_status(run), 0) << run.output;
  // 0x1F90 is 4096 + 3840 + 144 = 8080, so the hexadecimal form is accepted. The empty field
  // before 80 is the guest address.
  EXPECT_TRUE(has(replay(), "--natpf1 \"quarvel,tcp,127.0.0.1,8080,,80\""));
}

}  // namespace
