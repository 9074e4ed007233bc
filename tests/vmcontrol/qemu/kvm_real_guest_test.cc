// A real guest under KVM on this host: when the probe finds KVM unusable
// (this machine's software KVM), the guest does stop with QEMU's "KVM
// internal error" and the controller's checks name it; when the probe
// passes, the guest gets past its BIOS under KVM. Labelled real_guest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "lib/clock.h"
#include "tests/support/test_support.h"
#include "vmcontrol/qemu/qemu_acceleration.h"
#include "vmcontrol/qemu/qemu_environment.h"
#include "vmcontrol/qemu/qemu_vm_log.h"

namespace {

// The probe's answer is taken before QEMU starts and picks the outcome required: an empty text
// demands a boot, any other text demands KVM's failure.
TEST(KvmRealGuest, ProbeAndGuestAgree) {
  KVM_ANSWERS answers = ask_kvm(KVM_PROBE_PATHS());
  if (!answers.exists || answers.open_errno != 0) {
    GTEST_SKIP() << "KVM " << describe_kvm(answers);
  }
  std::string found = describe_kvm(answers);
  const char* search = getenv("PATH");
  std::string qemu = find_program("qemu-system-x86_64", search != nullptr ? search : "");
  ASSERT_FALSE(qemu.empty());
  TEMP_DIR dir;
  std::string errors = dir.file("qemu.err"), console = dir.file("console.log");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Parent and child both set the group, so it exists before the kill of the whole group,
    // whichever of them runs first.
    setpgid(0, 0);
    int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The copy made by dup2 does not inherit close-on-exec, so descriptor 2 stays open in QEMU
    // while fd closes.
    if (fd < 0 || dup2(fd, 2) < 0) _exit(126);
    // With snapshot=on the guest's writes go to a temporary file, so the shared boot image stays
    // unchanged.
    std::string drive = std::string("file=") + BOOT_IMAGE + ",format=vdi,snapshot=on";
    std::string serial = "file:" + console;
    execl(qemu.c_str(), qemu.c_str(), "-accel", "kvm", "-nodefaults", "-no-user-config", "-display",
          "none", "-m", "128", "-drive", drive.c_str(), "-serial", serial.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(child, child);
  KILL_ON_EXIT guard(child);
  double start = monotonic_seconds();
  double failed_at = 0;
  bool failed = false, booted = false, ended = false;
  wait_until(
      [&] {
        // No monitor is asked for a status here, so only the text on QEMU's standard error can
        // show the failure.
        failed = kvm_failed_in_guest("", read_tail_lines(errors, 65536, true));
        booted = read_tail_lines(console, 65536, true).find("Linux version") != std::string::npos;
        // The child has not been reaped, so a QEMU that exits, or an exec that fails, stays
        // visible as a zombie.
        ended = process_state(child) == 'Z';
        if (failed) failed_at = monotonic_seconds() - start;
        return failed || booted || ended;
      },
      120);
  // The flags keep their values from the last poll, so this kill does not count as QEMU ending by
  // itself.
  kill(-child, SIGKILL);
  EXPECT_FALSE(ended) << read_file(errors);
  if (found.empty()) {
    EXPECT_TRUE(booted) << "the probe passed KVM, yet the guest did not boot: "
                        << read_file(errors);
    EXPECT_FALSE(failed);
    return;
  }
  ASSERT_TRUE(failed) << "the probe says KVM " << found << ", yet the guest "
                      << (booted ? "booted" : "neither booted nor failed");
  QEMU_END end;
  end.errors = read_tail_lines(errors, 65536, true);
  end.status = "internal-error";
  QEMU_DIAGNOSIS d = classify_qemu_failure(end);
  EXPECT_EQ(d.failure, QEMU_KVM_FAILED);
  // Only the first 40 characters are compared, up to the full stop after "error"; the suberror
  // that follows may differ.
  EXPECT_EQ(d.detail.compare(0, 40, "failed in the guest (KVM internal error."), 0) << d.detail;
  RecordProperty("seconds_to_failure", std::to_string(failed_at));
  printf("KVM stopped the guest after %.1f s: KVM %s\n", failed_at, d.detail.c_str());
}

}  // namespace
