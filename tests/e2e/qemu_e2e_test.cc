// Whole jobs with quarvel driving QEMU itself (--hypervisor qemu), for the
// failures that need no guest to boot: the host out of memory at the start,
// KVM that cannot run a guest on a job that does not allow emulation, and
// a guest kernel panic played by a boot sector.
#include "tests/e2e/e2e_fixture.h"
#include "vmcontrol/qemu/qemu_acceleration.h"

namespace {

class QemuJob : public EndToEndBase {
 protected:
  void SetUp() override {
    EndToEndBase::SetUp();
    hypervisor_ = "qemu";
    SHELL_RESULT made = run_shell("qemu-img create -q -f vdi " + slot_ + "/vm_image.vdi 2M");
    ASSERT_EQ(made.status, 0) << made.output;
  }
  // No QEMU of this test's slot is left.
  bool qemu_left() { return run_shell("pgrep -f '[q]emu-system.*" + slot_ + "/'").status == 0; }
};

// Far more memory than the host has: QEMU cannot set it up, and the job
// leaves for later, as under VirtualBox, with the note naming QEMU; the VM
// log holds QEMU's own words and no VirtualBox code.
TEST_F(QemuJob, HostOutOfMemoryAtTheStartIsATemporaryExit) {
  write_file(slot_ + "/vbox_job.xml",
             "<vbox_job>\n<memory_size_mb>1500000</memory_size_mb>\n<allow_emulation/>\n"
             "<job_duration>60</job_duration>\n</vbox_job>\n");
  SIM_RESULT run = this->run("");
  EXPECT_EQ(job_status(run), 0) << run.output;
  EXPECT_EQ(slot_file("talve_temporary_exit"),
            "86400\nVM Hypervisor was unable to allocate enough memory to start VM.\n")
      << log();
  std::string text = log();
  EXPECT_TRUE(has(text, "cannot set up guest memory")) << text;
  EXPECT_TRUE(has(text,
                  "\n   NOTE: QEMU has failed to allocate enough memory to start the configured "
                  "virtual machine.\n    This might be a temporary problem and so this job will be "
                  "rescheduled for another time.\n"))
      << text;
  EXPECT_FALSE(has(text, "VirtualBox has failed")) << text;
  EXPECT_FALSE(has(text, "VERR_")) << text;
  EXPECT_FALSE(qemu_left());
}

// On a host whose KVM cannot run a guest (as here), a job without
// allow_emulation leaves for later with the reason, before any VM is made.
TEST_F(QemuJob, UnusableKvmWithoutEmulationIsATemporaryExitNamingIt) {
  std::string found = probe_kvm();
  if (found.empty()) GTEST_SKIP() << "KVM can run guests on this host";
  write_file(slot_ + "/vbox_job.xml",
             "<vbox_job>\n<memory_size_mb>64</memory_size_mb>\n<job_duration>60</job_duration>\n"
             "</vbox_job>\n");
  SIM_RESULT run = this->run("");
  EXPECT_EQ(job_status(run), 0) << run.output;
  EXPECT_EQ(slot_file("talve_temporary_exit"),
            "86400\nKVM " + found + "; emulation is not allowed (allow_emulation).\n")
      << log();
  EXPECT_FALSE(in_slot("qemu"));
  EXPECT_FALSE(qemu_left());
}

// A guest kernel that panics (a boot sector that writes the kernel's line
// to its console and signals the panic): the job is lost, its last line
// quotes the panic, and no QEMU is left. What the guest printed before,
// VirtualBox's codes included, is the guest's and picks no other ending.
TEST_F(QemuJob, AGuestKernelPanicIsALostJobQuotingThePanic) {
  const char* const consoles[] = {
      "",
      "VERR_NO_MEMORY VERR_VMX_NO_VMX VERR_SVM_IN_USE\r\n",
  };
  for (const char* before : consoles) {
    SCOPED_TRACE(before);
    fresh_slot(*before == '\0' ? "panic" : "codes then panic");
    ASSERT_TRUE(make_panic_boot_vdi(
        slot_ + "/vm_image.vdi",
        std::string(before) + "Kernel panic - not syncing: VFS: Unable to mount root fs\r\n"));
    write_file(slot_ + "/vbox_job.xml",
               "<vbox_job>\n<memory_size_mb>64</memory_size_mb>\n<allow_emulation/>\n"
               "<job_duration>600</job_duration>\n</vbox_job>\n");
    SIM_RESULT run = this->run("");
    EXPECT_EQ(job_status(run), 194) << run.output;
    std::string text = log();
    std::string last = text.substr(text.rfind('\n', text.find_last_not_of('\n')) + 1);
    EXPECT_TRUE(has(last,
                    " Job ended with status 194: the VM crashed or was stopped in a saved state "
                    "before the job was done (guest kernel panic: Kernel panic - not syncing: "
                    "VFS: Unable to mount root fs); the VM was removed, its disk image kept.\n"))
        << text;
    EXPECT_FALSE(in_slot("talve_temporary_exit")) << text;
    EXPECT_FALSE(qemu_left());
  }
}

// Guests that stop while they boot with QEMU still running them (no panic
// device was loaded yet, or a boot loader waits at its prompt): the job
// ends in bounded time as a crash whose last line quotes the console's
// cause, as the boot sector leaves it for QEMU to read.
TEST_F(QemuJob, AGuestStoppedWhileBootingEndsQuotingItsConsole) {
  struct {
    const char* name;
    std::string console;
    std::string cause;
  } const cases[] = {
      {"panic before its driver",
       "[    0.87] Kernel panic - not syncing: System is deadlocked on memory\r\n"
       "[    0.88] ---[ end Kernel panic - not syncing: System is deadlocked on memory ]---\r\n",
       "guest kernel panic: Kernel panic - not syncing: System is deadlocked on memory"},
      {"boot loader at its prompt",
       "SYSLINUX 6.04\r\nBooting kernel failed: Invalid argument\r\nboot: ",
       "the guest could not boot: its boot loader could not start the kernel: Booting kernel "
       "failed: Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_slot(c.name);
    ASSERT_TRUE(make_panic_boot_vdi(slot_ + "/vm_image.vdi", c.console, false));
    write_file(slot_ + "/vbox_job.xml",
               "<vbox_job>\n<memory_size_mb>64</memory_size_mb>\n<allow_emulation/>\n"
               "</vbox_job>\n");
    SIM_RESULT run = this->run("");
    EXPECT_EQ(job_status(run), 194) << run.output;
    std::string text = log();
    EXPECT_TRUE(has(text, " ERROR: The guest cannot boot; see its console below.\n")) << text;
    std::string last = text.substr(text.rfind('\n', text.find_last_not_of('\n')) + 1);
    EXPECT_TRUE(has(last, " Job ended with status 194: the VM crashed or was stopped in a saved "
                          "state before the job was done (" +
                              c.cause + "); the VM was removed, its disk image kept.\n"))
        << text;
    EXPECT_FALSE(qemu_left());
  }
}

// The VM's guard as the man page shows it: "quarvel --quarvel-vm-guard
// SLOT VM 0 HYPERVISOR", with QEMU's name under QEMU.
TEST_F(QemuJob, TheGuardIsRunAsTheManPageShowsIt) {
  std::string page = read_file(std::string(MAN_DIR) + "/quarvel.1.in");
  EXPECT_TRUE(has(page, ".B \\-\\-quarvel\\-vm\\-guard\n.IR \"SLOT VM 0 HYPERVISOR\" ,")) << page;
  ASSERT_TRUE(make_panic_boot_vdi(slot_ + "/vm_image.vdi", "waiting\r\n", false));
  write_file(slot_ + "/vbox_job.xml",
             "<vbox_job>\n<memory_size_mb>64</memory_size_mb>\n<allow_emulation/>\n"
             "<job_duration>600</job_duration>\n</vbox_job>\n");
  start_session("");
  std::vector<pid_t> guards;
  ASSERT_TRUE(wait_until([&] { return !(guards = vm_guards_under(dir_.path())).empty(); }, 120))
      << session_output();
  std::string line = read_file("/proc/" + std::to_string(guards[0]) + "/cmdline");
  std::vector<std::string> argv;
  for (size_t at = 0; at < line.size(); at = line.find('\0', at) + 1) {
    argv.push_back(line.substr(at, line.find('\0', at) - at));
  }
  ASSERT_EQ(argv.size(), 6u) << line;
  EXPECT_EQ(argv[0], "quarvel");
  EXPECT_EQ(argv[1], "--quarvel-vm-guard");
  EXPECT_EQ(argv[2], slot_);
  EXPECT_EQ(argv[3].compare(0, 6, "talve_"), 0) << argv[3];
  EXPECT_EQ(argv[4], "0");
  EXPECT_EQ(argv[5], "QEMU");
  send("quit");
  EXPECT_NE(finish_session(), -1) << session_output();
  EXPECT_FALSE(qemu_left());
}

}  // namespace
