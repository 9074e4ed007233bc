// What careless input gets, end to end: a job description with mistakes,
// a missing disk image, bad option values, and the endings each of which
// must say what happened. For each: the warning or final-error line, the
// exit status, whether a VM was made and whether one is left registered.
#include "tests/e2e/e2e_fixture.h"

namespace {

constexpr char kMemory[] = "<memory_size_mb>256</memory_size_mb>\n";

struct BAD_INPUT_CASE {
  const char* name;
  std::string description;  // vbox_job.xml
  bool image;               // vm_image.vdi is in the slot
  const char* script;
  const char* sim_options;
  const char* quarvel_args;
  int status;                      // the job's exit status as the client sees it
  std::vector<std::string> lines;  // lines of stderr.txt, after the time stamp
  std::string last_line;           // how stderr.txt's last line ends; "" for any
  bool vm_made;                    // createvm was run
  bool vm_left;                    // a VM is still registered afterwards
};

std::string description(const std::string& elements) {
  return "<vbox_job>\n<os_name>Linux26</os_name>\n" + elements + "</vbox_job>\n";
}

std::string last_line(const std::string& log) {
  size_t end = log.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  size_t start = log.rfind('\n', end);
  return log.substr(start == std::string::npos ? 0 : start + 1, end - start);
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class EndToEndBadInput : public EndToEnd {
 protected:
  void check(const BAD_INPUT_CASE& c) {
    SCOPED_TRACE(c.name);
    fresh_slot(c.name);
    write_file(slot_ + "/vbox_job.xml", c.description);
    if (c.image) guest(c.script);
    SIM_RESULT run = this->run(c.sim_options, c.quarvel_args);
    std::string text = log();
    EXPECT_EQ(job_status(run), c.status) << run.output << text;
    for (const std::string& line : c.lines) {
      EXPECT_TRUE(has(text, " " + line + "\n")) << line << "\n" << text;
    }
    if (!c.last_line.empty()) {
      EXPECT_TRUE(ends_with(last_line(text), c.last_line)) << text;
    }
    EXPECT_EQ(has(replay(), "createvm"), c.vm_made) << replay();
    EXPECT_EQ(registered_vms() != "", c.vm_left) << registered_vms();
    // Every one of these endings is orderly: the slot lock goes with it.
    EXPECT_FALSE(in_slot("talve_lockfile"));
    // A job that cannot run is a final error, never a retry.
    if (!c.vm_made) {
      EXPECT_FALSE(in_slot("talve_temporary_exit"));
    }
  }
};

// The job cannot run, or runs with what was meant: said at start-up.
TEST_F(EndToEndBadInput, StartUpNamesWhatIsWrong) {
  const std::string kCannotRun = "; the job cannot run with it";
  const BAD_INPUT_CASE cases[] = {
      {"careless elements",
       description(std::string(kMemory) +
                   "<job_duration>soon</job_duration>\n<enable_netwrok/>\n"
                   "<enable_shared_directory>yes</enable_shared_directory>\n"),
       true,
       "sleep 2\npoweroff\n",
       "",
       "",
       0,
       {"WARNING: vbox_job.xml line 4: job_duration 'soon' is not a number; using 0",
        "WARNING: vbox_job.xml line 5: unknown element <enable_netwrok> ignored (did you mean "
        "enable_network?)",
        "WARNING: vbox_job.xml line 6: enable_shared_directory 'yes' is not a flag (written "
        "<enable_shared_directory/>, 0 or 1); using off",
        "Virtual machine exited."},
       "called talve_finish(0)",
       true,
       false},
      {"memory with a unit",
       description("<memory_size_mb>2G</memory_size_mb>\n"),
       true,
       "idle\n",
       "",
       "",
       130,
       {"ERROR: vbox_job.xml line 3: memory_size_mb '2G' is not a whole number of megabytes" +
            kCannotRun,
        "can't parse job file: -126"},
       "Job ended with status -126 (exit status 130): vbox_job.xml line 3: memory_size_mb '2G' "
       "is not a whole number of megabytes" +
           kCannotRun + ".",
       false,
       false},
      {"no memory size",
       description(""),
       true,
       "idle\n",
       "",
       "",
       130,
       {"ERROR: vbox_job.xml line 1: memory_size_mb is missing: the VM's memory in megabytes; the "
        "job cannot run without it"},
       "memory_size_mb is missing: the VM's memory in megabytes; the job cannot run without it.",
       false,
       false},
      {"no disk image",
       description(kMemory),
       false,
       "",
       "",
       "",
       95,
       {"ERROR: the disk image vm_image.vdi is not in the slot directory; no VM was made."},
       "Job ended with status -161 (exit status 95): the disk image vm_image.vdi is not in the "
       "slot directory; no VM was made.",
       false,
       false},
      {"no numbered disk image",
       description(kMemory),
       true,
       "idle\n",
       "",
       "--vmimage 2",
       95,
       {},
       "the disk image vm_image_2.vdi is not in the slot directory; no VM was made.",
       false,
       false},
      {"guest port 99999",
       description(std::string(kMemory) +
                   "<enable_network/>\n<pf_guest_port>99999</pf_guest_port>\n"),
       true,
       "idle\n",
       "",
       "",
       130,
       {"ERROR: vbox_job.xml line 5: pf_guest_port '99999' is out of range (1 to 65535, or 0)" +
        kCannotRun},
       "vbox_job.xml line 5: pf_guest_port '99999' is out of range (1 to 65535, or 0)" +
           kCannotRun + ".",
       false,
       false},
  };
  for (const auto& c : cases) check(c);
}

// Elements that cannot work together, each pair one WARNING naming both,
// the same from quarvel --check (status 1: warnings only) and at a start,
// which goes on without what the one element asks for.
TEST_F(EndToEndBadInput, ContradictionsAreNamedByCheckAndAtStart) {
  const std::string kShareOff = "needs enable_shared_directory; ";
  struct {
    const char* name;
    std::string elements;  // from line 4 on
    std::vector<std::string> lines;
  } const cases[] = {
      {"copy without the share",
       "<copy_to_shared>input.dat</copy_to_shared>\n<copy_to_shared>b.dat</copy_to_shared>\n",
       {"WARNING: vbox_job.xml line 4: copy_to_shared 'input.dat' (and 1 more) " + kShareOff +
        "nothing is copied"}},
      {"progress file in the share without it",
       "<fraction_done_filename>shared/progress</fraction_done_filename>\n",
       {"WARNING: vbox_job.xml line 4: fraction_done_filename 'shared/progress' " + kShareOff +
        "the progress stays at 0"}},
      {"progress file outside the share",
       "<enable_shared_directory/>\n<fraction_done_filename>share/progress"
       "</fraction_done_filename>\n",
       {"WARNING: vbox_job.xml line 5: fraction_done_filename 'share/progress' is not in "
        "shared/, the only folder the guest writes to; the progress stays at 0"}},
      {"trigger file without the share",
       "<trickle_trigger_file>trickle_result</trickle_trigger_file>\n",
       {"WARNING: vbox_job.xml line 4: trickle_trigger_file 'trickle_result' " + kShareOff +
        "no trickle message comes from the guest"}},
      {"misspelt share flag",
       "<enable_shared_directroy/>\n<fraction_done_filename>shared/progress"
       "</fraction_done_filename>\n",
       {"WARNING: vbox_job.xml line 4: unknown element <enable_shared_directroy> ignored (did "
        "you mean enable_shared_directory?)",
        "WARNING: vbox_job.xml line 5: fraction_done_filename 'shared/progress' " + kShareOff +
            "the progress stays at 0"}},
      {"guest port without the network",
       "<pf_guest_port>80</pf_guest_port>\n",
       {"WARNING: vbox_job.xml line 4: pf_guest_port 80 needs enable_network; no port is "
        "forwarded"}},
      {"host port without a guest port",
       "<enable_network/>\n<pf_host_port>8080</pf_host_port>\n",
       {"WARNING: vbox_job.xml line 5: pf_host_port 8080 needs pf_guest_port; no port is "
        "forwarded"}},
      {"progress file with a duration",
       "<enable_shared_directory/>\n<job_duration>4</job_duration>\n"
       "<fraction_done_filename>shared/progress</fraction_done_filename>\n",
       {"WARNING: vbox_job.xml line 6: fraction_done_filename 'shared/progress' is not read "
        "with job_duration 4 (the progress is the run time); job_duration 0 reads it"}},
      {"key format without the floppy",
       "<enable_tesk_dataformat/>\n",
       {"WARNING: vbox_job.xml line 4: enable_tesk_dataformat needs enable_floppyio (or a "
        "job_duration, for its output file); it changes nothing"}},
      {"trigger file that is the progress file",
       "<enable_shared_directory/>\n<fraction_done_filename>shared/progress"
       "</fraction_done_filename>\n<trickle_trigger_file>progress</trickle_trigger_file>\n",
       {"WARNING: vbox_job.xml line 6: trickle_trigger_file 'progress' is the file "
        "fraction_done_filename 'shared/progress' names; the guest's progress would be sent as "
        "trickle messages and deleted"}},
      {"copied file that is a trigger file",
       "<enable_shared_directory/>\n<trickle_trigger_file>input.dat</trickle_trigger_file>\n"
       "<copy_to_shared>input.dat</copy_to_shared>\n",
       {"WARNING: vbox_job.xml line 6: copy_to_shared 'input.dat' is also trickle_trigger_file "
        "'input.dat'; the copy would be sent as a trickle message and deleted"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_slot(c.name);
    write_file(slot_ + "/vbox_job.xml", description(kMemory + c.elements));
    write_file(slot_ + "/input.dat", "input\n");
    write_file(slot_ + "/b.dat", "b\n");
    SHELL_RESULT checked = run_shell("cd " + slot_ + " && " + QUARVEL + " --check 2>&1");
    EXPECT_EQ(checked.status, 1) << checked.output;
    std::string expected;
    for (const std::string& line : c.lines) expected += line + "\n";
    EXPECT_EQ(checked.output.substr(0, checked.output.rfind("vbox_job.xml: ")), expected);
    // A job with a duration ends at it; the others when the guest powers off.
    guest(has(c.elements, "job_duration") ? "idle\n" : "sleep 2\npoweroff\n");
    SIM_RESULT run = this->run("");
    std::string text = log();
    EXPECT_EQ(job_status(run), 0) << run.output << text;
    for (const std::string& line : c.lines) {
      EXPECT_EQ(occurrences(text, " " + line + "\n"), 1u) << line << "\n" << text;
    }
  }
}

// Each ending says what was asked or what went wrong, and what the job
// does; a final one leaves no VM behind.
TEST_F(EndToEndBadInput, EndingsSayWhatHappened) {
  const BAD_INPUT_CASE cases[] = {
      {"guest out of memory",
       description(std::string(kMemory) + "<job_duration>600</job_duration>\n"),
       true,
       "sleep 2\noom\nidle\n",
       "",
       "",
       205,
       {"ERROR: VM reports there is not enough memory to finish the task."},
       "Job ended with status 205: the guest ran out of memory (EXIT_OUT_OF_MEMORY in the VM's "
       "log); the VM and its disk image were removed.",
       true,
       false},
      {"quit",
       description(std::string(kMemory) + "<job_duration>600</job_duration>\n"),
       true,
       "idle\n",
       "--at 3:quit",
       "",
       0,
       {"NOTE: The client asked the job to quit: powering the VM off and keeping it; the job "
        "carries on from its last checkpoint when the client starts it again."},
       "",
       true,
       true},
      {"client loss",
       description(std::string(kMemory) + "<job_duration>600</job_duration>\n"),
       true,
       "idle\n",
       "--client-pid helper --at 3:die",
       "",
       0,
       {"NOTE: The client is gone: powering the VM off and keeping it; the job carries on from "
        "its last checkpoint when the client starts it again."},
       "",
       true,
       true},
      {"abort",
       description(std::string(kMemory) + "<job_duration>600</job_duration>\n"),
       true,
       "idle\n",
       "--at 3:abort",
       "",
       194,
       {"NOTE: The client asked the job to abort: removing the VM and its disk image, and ending "
        "the job with status 194."},
       "Job ended with status 194: the client aborted the job; the VM and its disk image were "
       "removed.",
       true,
       false},
      {"register only",
       description(kMemory),
       true,
       "idle\n",
       "",
       "--register_only",
       148,
       {},
       "Job ended with status -108 (exit status 148): --register_only asked for the VM to be "
       "registered and not started; the VM and its disk image are left in VirtualBox.",
       true,
       true},
  };
  for (const auto& c : cases) check(c);
}

// The hypervisor the job asks for: `any` finds the VirtualBox that answers,
// the command line overrides the description, and QEMU is driven without a
// single VBoxManage call, as is a job whose value names no hypervisor.
TEST_F(EndToEnd, HypervisorChoice) {
  struct {
    const char* name;
    const char* element;
    const char* options;
    int status;
    const char* line;
    bool vbox_used;
  } const cases[] = {
      {"any finds VirtualBox", "<hypervisor>any</hypervisor>\n", "", 0, " Detected: VirtualBox ",
       true},
      {"command line overrides", "<hypervisor>qemu</hypervisor>\n", "--hypervisor virtualbox", 0,
       " Detected: VirtualBox ", true},
      // QEMU itself, no stand-in: the scripted guest is no VDI, which it
      // refuses before QEMU runs (-126).
      {"qemu drives QEMU", "<allow_emulation/>\n", "--hypervisor qemu", 130,
       " ERROR: The disk image vm_image.vdi is not a VirtualBox disk image (VDI); QEMU cannot run "
       "it.\n",
       false},
      // Stopped before any hypervisor is looked for.
      {"unknown hypervisor", "<hypervisor>xen</hypervisor>\n", "", 130,
       " ERROR: vbox_job.xml line 5: hypervisor 'xen' is not a hypervisor (virtualbox, qemu or "
       "any); the job cannot run with it\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_slot(c.name);
    job(std::string("<job_duration>2</job_duration>\n") + c.element);
    guest("idle\n");
    SIM_RESULT run = this->run("", c.options);
    EXPECT_EQ(job_status(run), c.status) << run.output;
    EXPECT_TRUE(has(log(), c.line)) << log();
    EXPECT_EQ(!replay().empty(), c.vbox_used) << replay();
    EXPECT_EQ(registered_vms(), "");
  }
}

// Bad option values: one WARNING each, and the options are ignored: the
// job uses vm_image.vdi and the client's one CPU, and sends no periodic
// trickle.
TEST_F(EndToEnd, IgnoredOptionValuesChangeNothing) {
  job("<job_duration>4</job_duration>\n");
  guest("idle\n");
  SIM_RESULT run = this->run("--ncpus 1", "--nthreads abc --trickle 1x --vmimage x");
  EXPECT_EQ(job_status(run), 0) << run.output;
  for (const char* warning :
       {" WARNING: command-line option --nthreads 'abc' is not a number (a CPU count, 0 to "
        "2147483647); the option is ignored.\n",
        " WARNING: command-line option --trickle '1x' is not a number (seconds, 0 to "
        "2147483647); the option is ignored.\n",
        " WARNING: command-line option --vmimage 'x' is not a whole number (a whole number, 0 "
        "to 2147483647); the option is ignored.\n"}) {
    EXPECT_TRUE(has(log(), warning)) << warning << log();
  }
  std::string commands = replay();
  EXPECT_TRUE(has(commands, " --cpus 1 \n")) << commands;
  EXPECT_TRUE(has(commands, "--medium \"" + slot_ + "/vm_image.vdi\" \n")) << commands;
  EXPECT_FALSE(has(log(), "Trickle-Up Event")) << log();
  EXPECT_FALSE(has(log(), "Enabling trickle-ups")) << log();
}

// The time budget used up at start-up: the reason as the last line, the
// lock file removed, and a VM an earlier run left registered removed too.
TEST_F(EndToEnd, UsedUpBudgetSaysSoAndRemovesTheVm) {
  job("<job_duration>100</job_duration>\n");
  guest("idle\n");
  SIM_RESULT first = this->run("--at 3:quit");
  ASSERT_EQ(job_status(first), 0) << first.output;
  ASSERT_NE(registered_vms(), "");
  write_file(slot_ + "/vbox_checkpoint.txt", "7200.000000 10.000000 0 0\n");
  unlink((slot_ + "/talve_temporary_exit").c_str());
  SIM_RESULT run = this->run("");
  EXPECT_EQ(job_status(run), 197) << run.output;
  std::string text = log();
  EXPECT_TRUE(has(text,
                  " NOTE: The job's time budget is used up (run time 7200 s, job_duration 100 s): "
                  "ending the job with status 197 without starting the VM.\n"))
      << text;
  EXPECT_TRUE(ends_with(last_line(text),
                        " Job ended with status 197: the job's time budget was already used up "
                        "(run time 7200 s, job_duration 100 s)."))
      << text;
  EXPECT_FALSE(in_slot("talve_lockfile"));
  EXPECT_EQ(registered_vms(), "");
  // The second run made nothing: one createvm, from the first.
  std::string commands = replay();
  EXPECT_EQ(commands.find("createvm"), commands.rfind("createvm")) << commands;
}

}  // namespace

namespace {

// A quit whose temporary exit cannot be written ends the job for good: as
// at every final ending, the VM goes from VirtualBox, and the last line
// says why.
TEST_F(EndToEnd, TemporaryExitThatCannotBeWrittenRemovesTheVm) {
  job("<job_duration>600</job_duration>\n");
  guest("idle\n");
  SIM_RESULT run = this->run("--at 3:slot-readonly --at 5:quit");
  EXPECT_EQ(job_status(run), 148) << run.output;
  std::string text = log();
  EXPECT_TRUE(has(text, "ERROR: can't write talve_temporary_exit")) << text;
  EXPECT_TRUE(ends_with(last_line(text),
                        " Job ended with status -108 (exit status 148): the temporary exit could "
                        "not be recorded (talve_temporary_exit can't be written); the VM was "
                        "removed, its disk image kept."))
      << text;
  EXPECT_FALSE(has(registered_vms(), "talve_")) << registered_vms();
}

}  // namespace
