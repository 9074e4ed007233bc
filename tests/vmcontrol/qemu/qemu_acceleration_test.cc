// Choosing KVM or TCG: each way KVM can be unusable, made with files of the
// test's own (a missing device, one without access, one that is no KVM
// device, a CPU without virtualisation flags), the texts of each answer,
// and the decision with and without allow_emulation.
#include "vmcontrol/qemu/qemu_acceleration.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/kvm.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/test_support.h"

namespace {

// The probe with the device and CPU flags of the test's folder.
KVM_PROBE_PATHS fake_paths(const TEMP_DIR& dir) {
  KVM_PROBE_PATHS paths;
  paths.device = dir.file("kvm");
  paths.cpuinfo = dir.file("cpuinfo");
  paths.modules = dir.file("module");
  write_file(paths.cpuinfo, "processor\t: 0\nflags\t\t: fpu vme sse2 vmx lm\n");
  mkdir(paths.modules.c_str(), 0755);
  return paths;
}

TEST(KvmProbe, FindsAMissingDevice) {
  TEMP_DIR dir;
  EXPECT_EQ(probe_kvm(fake_paths(dir)), "is missing (no " + dir.file("kvm") + ")");
}

TEST(KvmProbe, FindsADeviceThatIsNoKvm) {
  TEMP_DIR dir;
  KVM_PROBE_PATHS paths = fake_paths(dir);
  write_file(paths.device, "");
  EXPECT_EQ(probe_kvm(paths),
            "is not usable: no KVM device (" + paths.device + ": Inappropriate ioctl for device)");
  mkdir(dir.file("kvm-folder").c_str(), 0755);
  paths.device = dir.file("kvm-folder");
  EXPECT_EQ(probe_kvm(paths), "cannot be opened (" + paths.device + ": Is a directory)");
}

// The probe as a user without access to the device: root's checks pass
// any mode, so as root a child that has dropped to nobody asks.
TEST(KvmProbe, FindsADeviceWithoutAccess) {
  TEMP_DIR dir;
  KVM_PROBE_PATHS paths = fake_paths(dir);
  write_file(paths.device, "");
  chmod(paths.device.c_str(), 0600);
  chmod(dir.path().c_str(), 0755);
  if (geteuid() != 0) {
    chmod(paths.device.c_str(), 0);
    EXPECT_EQ(probe_kvm(paths),
              "is not accessible to this user (" + paths.device + ": Permission denied)");
    return;
  }
  int result[2];
  ASSERT_EQ(pipe2(result, O_CLOEXEC), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    std::string found = probe_kvm(paths);
    _exit(write(result[1], found.data(), found.size()) == static_cast<ssize_t>(found.size()) ? 0
                                                                                             : 3);
  }
  close(result[1]);
  int status = wait_child(child, 60);
  char text[512] = {};
  ssize_t got = read(result[0], text, sizeof text - 1);
  close(result[0]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(std::string(text, got > 0 ? static_cast<size_t>(got) : 0),
            "is not accessible to this user (" + paths.device + ": Permission denied)");
}

struct ANSWERS_CASE {
  KVM_ANSWERS answers;
  const char* found;
};

TEST(KvmProbe, SaysWhatEachAnswerMeans) {
  auto answers = [](int open_errno, int api, int api_errno, int create_errno, bool flags,
                    const char* modules) {
    KVM_ANSWERS a;
    a.device = "/dev/kvm";
    a.exists = true;
    a.open_errno = open_errno;
    a.api = api;
    a.api_errno = api_errno;
    a.create_errno = create_errno;
    a.cpu_virtualisation = flags;
    a.modules = modules;
    return a;
  };
  const ANSWERS_CASE cases[] = {
      {answers(0, KVM_API_VERSION, 0, 0, true, "kvm_intel"), ""},
      {answers(EACCES, -1, 0, 0, true, ""),
       "is not accessible to this user (/dev/kvm: Permission denied)"},
      {answers(EPERM, -1, 0, 0, true, ""),
       "is not accessible to this user (/dev/kvm: Operation not permitted)"},
      {answers(ENXIO, -1, 0, 0, true, ""),
       "cannot be opened (/dev/kvm: No such device or address)"},
      {answers(0, 11, 0, 0, true, ""), "is not usable: API version 11 instead of 12"},
      // VirtualBox (or another hypervisor) holds VT-x: KVM cannot enable it.
      {answers(0, KVM_API_VERSION, 0, EBUSY, true, "kvm_intel"),
       "is busy: another hypervisor holds the processor's virtualisation (/dev/kvm: Device or "
       "resource busy)"},
      {answers(0, KVM_API_VERSION, 0, ENOMEM, true, "kvm_amd"),
       "cannot make a VM (/dev/kvm: Cannot allocate memory)"},
      // This machine: a KVM without vmx or svm whose guests stop in the BIOS.
      {answers(0, KVM_API_VERSION, 0, 0, false, "kvm_pvm"),
       "has no hardware virtualisation here (no vmx or svm CPU flag; module kvm_pvm): a PC guest "
       "fails in its BIOS under it"},
      {answers(0, KVM_API_VERSION, 0, 0, false, ""),
       "has no hardware virtualisation here (no vmx or svm CPU flag): a PC guest fails in its BIOS "
       "under it"},
  };
  for (const ANSWERS_CASE& c : cases) EXPECT_EQ(describe_kvm(c.answers), c.found);
}

// The CPU flags and module names come from the files the probe is given;
// the device must pass first, so this needs a host whose /dev/kvm answers.
TEST(KvmProbe, ReadsTheCpuFlagsAndModules) {
  KVM_ANSWERS host = ask_kvm(KVM_PROBE_PATHS());
  if (host.api != KVM_API_VERSION || host.create_errno != 0) {
    GTEST_SKIP() << "no /dev/kvm that makes VMs here: " << describe_kvm(host);
  }
  TEMP_DIR dir;
  KVM_PROBE_PATHS paths = fake_paths(dir);
  paths.device = "/dev/kvm";
  EXPECT_EQ(probe_kvm(paths), "");
  write_file(
      paths.cpuinfo,
      "processor\t: 0\nflags\t\t: fpu vme vmxnot svm2 lm\n\nprocessor\t: 1\nflags\t\t: fpu\n");
  mkdir(dir.file("module/kvm_pvm").c_str(), 0755);
  mkdir(dir.file("module/kvmx").c_str(), 0755);
  EXPECT_EQ(probe_kvm(paths),
            "has no hardware virtualisation here (no vmx or svm CPU flag; module kvm_pvm): a PC "
            "guest fails in its BIOS under it");
  write_file(paths.cpuinfo, "processor\t: 0\nflags\t\t: fpu svm\n");
  EXPECT_EQ(probe_kvm(paths), "");
}

// What this host's probe says agrees with its CPU flags (no vmx or svm:
// the probe refuses KVM; this machine's software KVM is such a case).
TEST(KvmProbe, AgreesWithThisHost) {
  KVM_ANSWERS host = ask_kvm(KVM_PROBE_PATHS());
  std::string found = describe_kvm(host);
  if (host.exists && host.open_errno == 0 && host.api == KVM_API_VERSION) {
    SHELL_RESULT flags = run_shell("grep -c -w -e vmx -e svm /proc/cpuinfo");
    EXPECT_EQ(host.cpu_virtualisation, flags.output != "0\n") << flags.output;
  }
  if (host.api == KVM_API_VERSION && host.create_errno == 0 && !host.cpu_virtualisation) {
    EXPECT_EQ(found.compare(0, 33, "has no hardware virtualisation he"), 0) << found;
  }
  if (!host.exists) {
    EXPECT_EQ(found, "is missing (no /dev/kvm)");
  }
}

TEST(KvmChoice, UsesKvmOrEmulationOrNeither) {
  QEMU_ACCELERATION kvm = choose_acceleration("", false);
  EXPECT_TRUE(kvm.use_kvm);
  EXPECT_TRUE(kvm.can_run);
  EXPECT_EQ(kvm.log_line, "Using KVM");
  EXPECT_EQ(kvm.note, "");

  QEMU_ACCELERATION tcg = choose_acceleration("is missing (no /dev/kvm)", true);
  EXPECT_FALSE(tcg.use_kvm);
  EXPECT_TRUE(tcg.can_run);
  EXPECT_EQ(tcg.log_line, "Using emulation (TCG): KVM is missing (no /dev/kvm)");
  EXPECT_EQ(tcg.note,
            "NOTE: QEMU runs this VM without hardware acceleration (TCG, allowed by "
            "allow_emulation): many times slower.");
  EXPECT_EQ(tcg.reason, "");

  QEMU_ACCELERATION none = choose_acceleration("is missing (no /dev/kvm)", false);
  EXPECT_FALSE(none.use_kvm);
  EXPECT_FALSE(none.can_run);
  EXPECT_EQ(none.reason,
            "KVM is missing (no /dev/kvm); emulation is not allowed (allow_emulation).");
  EXPECT_EQ(none.log_line, "");
  EXPECT_EQ(none.note, "");
}

// QEMU's standard error on this machine when a guest meets KVM's
// emulation failure in its boot loader (shortened register dump).
const char kEmulationFailure[] =
    "qemu-system-x86_64: warning: host doesn't support requested feature: CPUID.01H:ECX.pni [bit "
    "0]\n"
    "KVM internal error. Suberror: 1\n"
    "extra data[0]: 0x0000000000000001\n"
    "extra data[1]: 0x9090909090c3cf04\n"
    "emulation failure\n"
    "EAX=00000d6a EBX=000000e6 ECX=00000009 EDX=0010020c\n"
    "Code=eb de ff 0d a8 39 00 00 75 06 ff 15 b4 96 00 00 61 83 c4 04 <cf> c3 90 90 55 57 56\n";

TEST(KvmInGuest, SeesQemusInternalError) {
  struct {
    const char* status;
    const char* errors;
    bool failed;
  } cases[] = {
      {"internal-error", "", true},
      {"running", kEmulationFailure, true},  // the text came before the poll saw the stop
      {"internal-error", kEmulationFailure, true},
      {"running", "qemu-system-x86_64: warning: host doesn't support requested feature\n", false},
      {"guest-panicked", "", false},
      {"paused", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kvm_failed_in_guest(c.status, c.errors), c.failed) << c.status << " " << c.errors;
  }
  EXPECT_EQ(kvm_guest_failure(kEmulationFailure),
            "failed in the guest (KVM internal error. Suberror: 1, emulation failure)");
  EXPECT_EQ(kvm_guest_failure(""), "failed in the guest (QEMU stopped it: internal error)");
  EXPECT_EQ(kvm_guest_failure("KVM internal error. Suberror\xff\x1b[2J: 1\r\nemulation failure\n"),
            "failed in the guest (KVM internal error. Suberror??[2J: 1?, emulation failure)");
  EXPECT_EQ(choose_acceleration(kvm_guest_failure(kEmulationFailure), true).log_line,
            "Using emulation (TCG): KVM failed in the guest (KVM internal error. Suberror: 1, "
            "emulation failure)");
}

}  // namespace

namespace {

TEST(KvmMemory, RemembersAFailureForThisBootAndQemu) {
  TEMP_DIR dir;
  KVM_PROBE_PATHS paths = fake_paths(dir);
  paths.boot_id = dir.file("boot_id");
  write_file(paths.boot_id, "1d4c6f8e-0000-4000-8000-000000000001\n");
  std::string file = dir.file("qemu_kvm_failure.txt");
  const std::string failure =
      "failed in the guest (KVM internal error. Suberror: 1, emulation failure)";
  EXPECT_EQ(remembered_kvm_failure(file, "7.2.22", paths), "");
  ASSERT_EQ(remember_kvm_failure(file, "7.2.22", failure, paths), 0);
  EXPECT_EQ(remembered_kvm_failure(file, "7.2.22", paths), failure);
  EXPECT_EQ(choose_acceleration(remembered_kvm_failure(file, "7.2.22", paths), true).log_line,
            "Using emulation (TCG): KVM " + failure);
  // Another QEMU, or the host rebooted: KVM is tried again.
  EXPECT_EQ(remembered_kvm_failure(file, "8.0.0", paths), "");
  write_file(paths.boot_id, "1d4c6f8e-0000-4000-8000-000000000002\n");
  EXPECT_EQ(remembered_kvm_failure(file, "7.2.22", paths), "");
  // A cut file remembers nothing; without a boot id nothing is written.
  write_file(file, "1d4c6f8e-0000-4000-8000-000000000002\n7.2.22\nfailed in");
  EXPECT_EQ(remembered_kvm_failure(file, "7.2.22", paths), "");
  unlink(paths.boot_id.c_str());
  unlink(file.c_str());
  EXPECT_EQ(remember_kvm_failure(file, "7.2.22", failure, paths), 0);
  EXPECT_EQ(read_file(file), "");
  // The host's own boot id is readable.
  std::string host_file = dir.file("host.txt");
  ASSERT_EQ(remember_kvm_failure(host_file, "7.2.22", failure), 0);
  EXPECT_EQ(remembered_kvm_failure(host_file, "7.2.22"), failure);
}

}  // namespace
