// A slot directory and a QEMU controller set up as the driver sets it up,
// with real QEMU (TCG). Every QEMU a test starts is the test process's
// child; TearDown ends any the test left.
#ifndef QUARVEL_TESTS_VMCONTROL_QEMU_QEMU_FIXTURE_H_
#define QUARVEL_TESTS_VMCONTROL_QEMU_QEMU_FIXTURE_H_

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>

#include "lib/file_util.h"
#include "runtime/talve.h"
#include "tests/support/test_support.h"
#include "vmcontrol/qemu/qemu_control.h"
#include "vmcontrol/qemu/qemu_files.h"

class QemuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    slot_ = dir_.file("slot");
    mkdir(slot_.c_str(), 0771);
    ASSERT_EQ(chdir(slot_.c_str()), 0);
    write_file(slot_ + "/init_data.xml", "<app_init_data>\n<slot>4</slot>\n</app_init_data>\n");
    load_init_data();
    control_ = fresh_control();
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      if (waitpid(pid, nullptr, WNOHANG) == 0) {
        ADD_FAILURE() << "QEMU (PID " << pid << ") outlived the test";
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    if (chdir(dir_.path().c_str()) != 0) return;
  }

  std::unique_ptr<QEMU_CONTROL> fresh_control() {
    auto control = std::make_unique<QEMU_CONTROL>();
    control->vm_base_name = "talve_test";
    control->vm_description = "a test job";
    control->cpu_count = "1";
    control->memory_size_mb = "64";
    control->disk_image_file = "vm_image.vdi";
    control->floppy_image_file = "vm_floppy_4.img";
    control->allow_emulation = true;
    return control;
  }
  // Detection and the start, as the driver does them; the QEMU is noted
  // for TearDown.
  int start(QEMU_CONTROL& control, bool restore) {
    std::string message;
    if (control.detect_environment() != 0 || !control.check_system_ready(message)) return -1;
    int result = control.start_vm(restore);
    if (control.vm_process_id > 0) started_.push_back(control.vm_process_id);
    return result;
  }
  // A VDI that boots nothing: QEMU runs its BIOS, which finds no system and
  // waits. Enough for everything but a guest's own answers.
  void empty_disk() {
    SHELL_RESULT made = run_shell("qemu-img create -q -f vdi " + slot_ + "/vm_image.vdi 2M");
    ASSERT_EQ(made.status, 0) << made.output;
  }
  std::string qemu_path(const char* name) { return qemu_file(slot_, name); }
  // The snapshot tags in the overlay, as qemu-img lists them.
  std::string image_snapshots() {
    return run_shell("qemu-img snapshot -U -l " + qemu_path(kOverlayImage) +
                     " | tail -n +3 | awk "
                     "'{print $2}'")
        .output;
  }
  static std::string lines(const std::string& log) {
    return std::regex_replace(
        log, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(\\d+\\): "), "");
  }
  static bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
  bool running(pid_t pid) { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

  TEMP_DIR dir_;
  std::string slot_;
  std::unique_ptr<QEMU_CONTROL> control_;
  std::vector<pid_t> started_;
};

#endif  // QUARVEL_TESTS_VMCONTROL_QEMU_QEMU_FIXTURE_H_
