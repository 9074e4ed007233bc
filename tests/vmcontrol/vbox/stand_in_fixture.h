// A slot directory and a VBOX_USER_HOME of its own, with the VirtualBox
// stand-in first on PATH, and a controller set up as the driver sets it up.
#ifndef QUARVEL_TESTS_VMCONTROL_VBOX_STAND_IN_FIXTURE_H_
#define QUARVEL_TESTS_VMCONTROL_VBOX_STAND_IN_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "lib/file_util.h"
#include "runtime/talve.h"
#include "tests/support/test_support.h"
#include "vmcontrol/vbox/vbox_control.h"

class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    slot_ = dir_.file("slot");
    home_ = dir_.file("vbox_home");
    mkdir(slot_.c_str(), 0771);
    mkdir(home_.c_str(), 0700);
    ASSERT_EQ(chdir(slot_.c_str()), 0);
    setenv("VBOX_USER_HOME", home_.c_str(), 1);
    const char* path = getenv("PATH");
    setenv("PATH", (std::string(STAND_IN_BIN) + ":" + (path != nullptr ? path : "")).c_str(), 1);
    control_.vm_base_name = "talve_test";
    control_.vm_target = "talve_test";
    control_.vm_description = "a test job";
    control_.cpu_count = "1";
    control_.os_name = "Linux26";
    control_.memory_size_mb = "256";
    control_.disk_image_file = "vm_image.vdi";
    control_.floppy_image_file = "floppy.img";
    control_.vbox_user_home = home_;
    control_.hypervisor_version = "7.0.14r161095";
    write_init_data(
        "<major_version>8</major_version>\n<minor_version>0</minor_version>\n"
        "<host_info>\n<p_features>fpu vmx sse2</p_features>\n</host_info>\n");
    write_file("vm_image.vdi", "plain disk\n");
  }
  void TearDown() override {
    if (control_.online) control_.power_off();
    // Whatever the test left running, paused or stopped, ends here.
    end_stand_in_vms(home_);
    if (chdir(dir_.path().c_str()) != 0) return;
  }

  // init_data.xml with these elements, loaded into the runtime.
  void write_init_data(const std::string& elements) {
    write_file(slot_ + "/init_data.xml", "<app_init_data>\n" + elements + "</app_init_data>\n");
    load_init_data();
  }
  void guest(const std::string& script) { write_file(slot_ + "/vm_image.vdi", script); }
  void sim_conf(const std::string& text) { write_file(home_ + "/sim.conf", text); }
  void fault(const std::string& line) { write_file(home_ + "/faults.txt", line + "\n"); }

  // The replay file with the slot path written as <slot>.
  std::string replay() {
    std::string text = read_file(slot_ + "/vbox_replay.txt");
    for (size_t at; (at = text.find(slot_)) != std::string::npos;)
      text.replace(at, slot_.size(), "<slot>");
    return text;
  }
  // The controller's log with the time stamps removed.
  static std::string lines(const std::string& log) {
    return std::regex_replace(
        log, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(\\d+\\): "), "");
  }
  std::string calls() { return read_file(home_ + "/calls.log"); }

  TEMP_DIR dir_;
  std::string slot_;
  std::string home_;
  VBOX_CONTROL control_;
};

#endif  // QUARVEL_TESTS_VMCONTROL_VBOX_STAND_IN_FIXTURE_H_
