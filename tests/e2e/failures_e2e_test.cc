// The start-up exits, the start-failure classification and the failures
// while the VM runs, made to happen through the stand-in's faults and
// guest scripts.
#include "tests/e2e/e2e_fixture.h"

namespace {

struct TEMPORARY_EXIT_CASE {
  const char* name;
  const char* conf;      // sim.conf
  const char* fault;     // faults.txt line, or ""
  const char* script;    // guest script
  const char* file;      // talve_temporary_exit
  const char* log_line;  // a line in stderr.txt
};

TEST_F(EndToEnd, StartUpAndStartFailuresThatLeaveForLater) {
  const TEMPORARY_EXIT_CASE cases[] = {
      {"incompatible version", "version=4.2.60r12345\n", "", "idle\n",
       "86400\nIncompatible version of VirtualBox detected; please upgrade.\nnotice\n",
       "Incompatible version of VirtualBox detected. Please upgrade to a later version."},
      {"no host information", "hostinfo=empty\n", "", "idle\n",
       "86400\nCommunication with VM Hypervisor failed.\n",
       "Could not communicate with VM Hypervisor. Rescheduling execution for a later date."},
      {"vboxdrv", "hostinfo=vboxdrv\n", "", "idle\n",
       "86400\nPlease update/recompile VirtualBox kernel drivers.\n",
       "WARNING: The vboxdrv kernel module is not loaded."},
      {"hardware acceleration in use", "", "", "start-error VERR_VMX_IN_VMX_ROOT_MODE\n",
       "86400\nForign VM Hypervisor locked hardware acceleration features.\n",
       "another hypervisor has locked the hardware acceleration"},
      {"host out of memory at start", "", "", "start-error VERR_NO_MEMORY\n",
       "86400\nVM Hypervisor was unable to allocate enough memory to start VM.\n",
       "VirtualBox has failed to allocate enough memory to start the configured virtual machine."},
      {"session lock at start", "", "startvm ; always ; code 0x80bb0007", "idle\n",
       "86400\nVM environment needed to be cleaned up.\n",
       "NOTE: VM session lock error encountered."},
      {"host out of memory while running", "", "", "sleep 2\nhost-error VERR_NO_MEMORY\n",
       "86400\nVM Hypervisor was unable to allocate enough memory.\n",
       "NOTE: VirtualBox has failed to allocate enough memory to continue."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_slot(c.name);
    sim_conf(c.conf);
    fault(c.fault);
    job("<job_duration>600</job_duration>\n");
    guest(c.script);
    SIM_RESULT run = this->run("");
    EXPECT_EQ(job_status(run), 0) << run.output;
    EXPECT_EQ(slot_file("talve_temporary_exit"), c.file) << log();
    EXPECT_TRUE(has(log(), c.log_line)) << log();
  }
}

TEST_F(EndToEnd, SuspendThatCannotPauseLeavesForLater) {
  job("<job_duration>600</job_duration>\n");
  guest("idle\n");
  fault("controlvm pause ; always ; code 0x80bb0007");
  SIM_RESULT run = this->run("--at 3:suspend");
  EXPECT_EQ(job_status(run), 0) << run.output;
  EXPECT_EQ(slot_file("talve_temporary_exit"), "86400\nVM job unmanageable, restarting later.\n");
  EXPECT_TRUE(has(log(), "ERROR: VM task failed to pause, rescheduling task for a later time."));
}

// A snapshot that fails with a code, and one whose VBoxManage dies without
// a word: neither is a checkpoint.
TEST_F(EndToEnd, FailedSnapshotLeavesForLater) {
  struct {
    const char* fault;
    const char* code;
  } const cases[] = {
      {"snapshot take ; always ; code 0x80004005", "(-2147467259)"},
      {"snapshot take ; always ; empty", "(-243)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    fresh_slot(c.fault);
    job("<job_duration>600</job_duration>\n<minimum_checkpoint_interval>0</"
        "minimum_checkpoint_interval>\n");
    guest("idle\n");
    fault(c.fault);
    SIM_RESULT run = this->run("--checkpoint-period 1");
    EXPECT_EQ(job_status(run), 0) << run.output;
    EXPECT_EQ(slot_file("talve_temporary_exit"), "86400\nVM job unmanageable, restarting later.\n");
    EXPECT_TRUE(
        has(log(), std::string("ERROR: Checkpoint maintenance failed, rescheduling task for a "
                               "later time. ") +
                       c.code))
        << log();
    EXPECT_FALSE(has(log(), "Checkpoint completed."));
  }
}

struct FINISH_CASE {
  const char* name;
  const char* script;
  int status;  // as the client sees it: the low 8 bits
  const char* log_line;
  bool image_kept;  // the disk image is still in the slot
};

TEST_F(EndToEnd, FailuresThatEndTheJob) {
  const FINISH_CASE cases[] = {
      {"hardware acceleration disabled", "start-error VERR_SVM_DISABLED\n", 256 - 148,
       "More information can be found here: https://", false},
      {"hardware acceleration missing", "start-error VERR_VMX_NO_VMX\n", 5,
       "VirtualBox has reported an improperly configured virtual machine.", false},
      {"guest out of memory", "sleep 2\noom\nidle\n", 205,
       "ERROR: VM reports there is not enough memory to finish the task.", false},
      {"guest crash", "sleep 2\ncrash\n", 194, "VM Premature Shutdown Detected.", true},
      // The VM's log is gone with the VM; its last tail read is shown.
      {"guru meditation", "sleep 2\nguru\n", 194,
       "Guru Meditation -2403 (VERR_TRPM_DONT_PANIC)\n\n    VM Trace Log:", true},
      // A VM saved from the VirtualBox window, or one that crashed while a
      // saved state existed, has not finished its work.
      {"saved", "sleep 2\nsaved\n", 194, "It is in 'saved'.", true},
      {"aborted while saved", "sleep 2\nabort-saved\n", 194, "It is in 'aborted-saved'.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_slot(c.name);
    job("<job_duration>600</job_duration>\n");
    guest(c.script);
    SIM_RESULT run = this->run("");
    EXPECT_EQ(job_status(run), c.status) << run.output;
    EXPECT_TRUE(has(log(), c.log_line)) << log();
    EXPECT_FALSE(in_slot("talve_finish_called"));
    EXPECT_EQ(in_slot("vm_image.vdi"), c.image_kept);
    EXPECT_EQ(registered_vms(), "");  // a final ending removes the VM
  }
}

// The job's duration is not over, and the guest saved or crashed: with
// no duration set, only a guest that powered off ends the job with 0.
TEST_F(EndToEnd, SavedOrCrashedVmNeverFinishesWithZero) {
  for (const char* ending : {"saved", "crash", "abort-saved"}) {
    SCOPED_TRACE(ending);
    fresh_slot(ending);
    job("");
    guest(std::string("sleep 2\n") + ending + "\n");
    SIM_RESULT run = this->run("");
    EXPECT_EQ(job_status(run), 194) << run.output;
    EXPECT_TRUE(has(log(), " VM Premature Shutdown Detected.\n")) << log();
    EXPECT_TRUE(in_slot("vm_image.vdi"));
  }
}

TEST_F(EndToEnd, MissingJobDescriptionFinishesWithItsCode) {
  guest("idle\n");
  SIM_RESULT run = this->run("");
  EXPECT_EQ(job_status(run), 148) << run.output;  // -108
  EXPECT_TRUE(has(log(), "can't parse job file: -108"));
}

// A 64-bit guest type on a host that offers no hardware virtualisation
// leaves with the reason the client knows, and one NOTE line that names the
// real cause and what helps (under VirtualBox 6.1 and later no 32-bit type
// does).
TEST_F(EndToEnd, MoreStartUpExits) {
  const std::string no_hwaccel =
      "   NOTE: This job's guest type is 64-bit and needs hardware virtualisation (VT-x/AMD-V), "
      "which this computer's processor does not offer (it lacks it, it is switched off in the "
      "firmware, or the computer is itself a virtual machine); upgrading TALVE does not help, ";
  const std::string modern = no_hwaccel +
                             "another computer does (VirtualBox 6.1 and later run no guest "
                             "without it).\n";
  const std::string legacy = no_hwaccel + "a 32-bit os_name or another computer does.\n";
  struct {
    const char* name;
    const char* conf;
    const char* fault;
    const char* options;
    const char* os;
    const char* file;
    std::string note;  // "": no such note at all
  } const cases[] = {
      {"version query fails", "", "--version ; always ; code 0x80004005", "", "Linux26",
       "86400\nDetection of VM Hypervisor failed.\n", ""},
      {"sandbox with a window", "", "", "--sandbox --vbox-window", "Linux26",
       "86400\nIncompatible configuration detected.\n", ""},
      {"64-bit guest without acceleration", "", "", "--features \"fpu sse2\"", "Linux26_64",
       "86400\nPlease upgrade TALVE to the latest version.\n", modern},
      {"64-bit guest in a virtual machine", "", "", "--features \"fpu vmx hypervisor\"",
       "Linux26_64", "86400\nPlease upgrade TALVE to the latest version.\n", modern},
      {"64-bit guest without acceleration, VirtualBox 5.2", "profile=5.2\n", "",
       "--features \"fpu sse2\"", "Linux26_64",
       "86400\nPlease upgrade TALVE to the latest version.\n", legacy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_slot(c.name);
    sim_conf(c.conf);
    fault(c.fault);
    write_file(slot_ + "/vbox_job.xml", std::string("<vbox_job><os_name>") + c.os +
                                            "</os_name><memory_size_mb>256</memory_size_mb>"
                                            "</vbox_job>\n");
    guest("idle\n");
    SIM_RESULT run = this->run(c.options);
    EXPECT_EQ(job_status(run), 0) << run.output;
    EXPECT_EQ(slot_file("talve_temporary_exit"), c.file) << log();
    if (c.note.empty()) {
      EXPECT_FALSE(has(log(), "needs hardware virtualisation")) << log();
    } else {
      EXPECT_TRUE(has(log(), "\n" + c.note)) << log();
    }
  }
}

TEST_F(EndToEnd, ServiceFailureWhileRestoringLosesTheJob) {
  job("<job_duration>600</job_duration>\n");
  guest("idle\n");
  write_file(slot_ + "/vbox_checkpoint.txt", "100.000000 50.000000 0 0\n");
  fault("snapshot restorecurrent ; always ; rpc");
  SIM_RESULT run = this->run("");
  EXPECT_EQ(job_status(run), 108) << run.output;  // -148
  EXPECT_TRUE(has(log(), "VboxSvc crashed while attempting to restore the current snapshot."));
  // A lost job leaves no VM in the volunteer's VirtualBox; the disk image
  // stays for inspection until the client deletes the slot.
  EXPECT_EQ(registered_vms(), "");
  EXPECT_TRUE(in_slot("vm_image.vdi"));
}

TEST_F(EndToEnd, NoHypervisorOnThePathLeavesForLater) {
  job("");
  guest("idle\n");
  SIM_RESULT run = this->run("", "", "PATH=/usr/bin:/bin");
  EXPECT_EQ(job_status(run), 0) << run.output;
  // The shell's "not found" fails the version query.
  EXPECT_EQ(slot_file("talve_temporary_exit"), "86400\nDetection of VM Hypervisor failed.\n");
  // client-sim says where the stand-in is.
  EXPECT_TRUE(has(run.output, "put the stand-in first on PATH: PATH=" STAND_IN_BIN ":$PATH"))
      << run.output;
}

// A refused command line is the failure it is: the controller was never
// made, so the job fails before a VM without its disk could start.
TEST_F(EndToEnd, RefusedControllerFailsTheStart) {
  refusals_expected_ = true;
  sim_conf("version=4.2.16r86992\n");  // makes the wrapper send the pre-4.3 form
  job("<job_duration>600</job_duration>\n<vm_disk_controller_type>sata</vm_disk_controller_type>\n"
      "<vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>\n");
  guest("idle\n");
  SIM_RESULT run = this->run("");
  EXPECT_EQ(job_status(run), 256 - 243) << run.output;
  EXPECT_TRUE(has(calls(), "REFUSED: Unknown option: --sataportcount")) << calls();
  EXPECT_FALSE(has(replay(), "storageattach"));
  EXPECT_FALSE(has(replay(), "startvm"));
}

}  // namespace
