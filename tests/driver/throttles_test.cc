/*
 * Applies the client's preferences through a fake VBoxManage and checks the recorded arguments:
 * first the CPU cap, then a bandwidth limit if either direction has one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/supervision.h"
#include "tests/vmcontrol/vbox/fake_vbm.h"

namespace {

using Throttles = FakeVbmTest;

TEST_F(Throttles, CapsFromThePreferences) {
  // The smaller nonzero rate wins, in units of 1024 bytes rounded down: 50000 up and 20000 down
  // give 20000 / 1024 = 19.5, so 19K.
  struct {
    double cpu_usage_limit, up, down;
    const char* cap;
    const char* limit;  // bandwidth argument, or "" for no call
  } const cases[] = {
      {0, 0, 0, "100", ""},
      {0.5, 0, 0, "1", ""},
      {75.9, 0, 0, "75", ""},
      {50, 50000, 20000, "50", "19K"},
      {50, 0, 20000, "50", "19K"},
      {50, 30000, 0, "50", "29K"},
      {50, 10240, 20480, "50", "10K"},
  };
  for (const auto& c : cases) {
    // Without its count file the fake numbers runs from 1 again, so argv(1) and runs() refer to
    // this case alone.
    unlink((fake_dir() + "/count").c_str());
    JOB_INIT_DATA init_data;
    init_data.global_preferences.cpu_usage_limit = c.cpu_usage_limit;
    init_data.global_preferences.max_bytes_sec_up = c.up;
    init_data.global_preferences.max_bytes_sec_down = c.down;
    control_.vm_target = "vm";
    control_.hypervisor_version = "7.0.14";
    STDERR_CAPTURE capture;
    apply_throttles(init_data, control_);
    capture.stop();
    EXPECT_EQ(argv(1),
              (std::vector<std::string>{"-q", "controlvm", "vm", "cpuexecutioncap", c.cap}))
        << c.cpu_usage_limit;
    if (*c.limit == '\0') {
      EXPECT_EQ(runs(), 1);
    } else {
      EXPECT_EQ(argv(2), (std::vector<std::string>{"-q", "bandwidthctl", "vm", "set", "vm_net",
                                                   "--limit", c.limit}));
    }
  }
}

}  // namespace
