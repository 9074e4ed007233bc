#include "driver/command_line.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "lib/file_util.h"
#include "tests/support/test_support.h"

namespace {

struct COMMAND_LINE_CASE {
  std::vector<const char*> args;
  double trickle_interval;
  double thread_count;
  int image_number;
  bool register_only;
  bool allow_trickle_up;
};

TEST(CommandLine, Cases) {
  const COMMAND_LINE_CASE cases[] = {
      {{}, 0, 0, 0, false, false},
      {{"--trickle", "0"}, 0, 0, 0, false, false},
      {{"--trickle", "abc"}, 0, 0, 0, false, false},
      {{"--trickle", "3600", "--nthreads", "2"}, 3600, 2, 0, false, true},
      {{"--trickle", "12.5xyz"}, 12.5, 0, 0, false, true},
      {{"--trickle", "-5"}, -5, 0, 0, false, false},
      {{"--vmimage", "3"}, 0, 0, 3, false, false},
      {{"--vmimage", "0x10"}, 0, 0, 0, false, false},
      {{"--register_only"}, 0, 0, 0, true, false},
      // The value argument is compared with the remaining options of the step.
      {{"--trickle", "--register_only"}, 0, 0, 0, true, false},
      {{"--trickle", "--nthreads", "4"}, 0, 4, 0, false, false},
      {{"--verbose", "--nthreads", "1.5"}, 0, 1.5, 0, false, false},
      // An option with a value as the last argument is ignored.
      {{"--nthreads"}, 0, 0, 0, false, false},
      {{"--nthreads", "2", "--vmimage"}, 0, 2, 0, false, false},
      {{"--trickle", "60", "--trickle", "120"}, 120, 0, 0, false, true},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"quarvel"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const char* arg : c.args) shown += std::string(arg) + " ";
    DRIVER_STATE state;
    VM_CONTROL control;
    parse_command_line(static_cast<int>(argv.size()), argv.data(), state, control);
    EXPECT_EQ(state.trickle_interval, c.trickle_interval) << shown;
    EXPECT_EQ(state.thread_count, c.thread_count) << shown;
    EXPECT_EQ(state.image_number, c.image_number) << shown;
    EXPECT_EQ(control.register_only, c.register_only) << shown;
    EXPECT_EQ(wrapper_runtime_options(state).allow_trickle_up != 0, c.allow_trickle_up) << shown;
  }
}

TEST(CommandLine, WrapperRuntimeOptions) {
  DRIVER_STATE state;
  RUNTIME_OPTIONS options = wrapper_runtime_options(state);
  EXPECT_EQ(options.reserved, 0);
  EXPECT_EQ(options.owns_slot, 1);
  EXPECT_EQ(options.watch_client, 1);
  EXPECT_EQ(options.accept_control, 1);
  EXPECT_EQ(options.allow_trickle_down + options.report_status + options.act_directly +
                options.fork_worker + options.control_descendants,
            0);
}

TEST(RandomUnit, StaysWithinZeroAndOne) {
  srand(1);
  double lowest = 1, highest = 0;
  for (int i = 0; i < 100000; ++i) {
    double value = random_unit();
    ASSERT_GE(value, 0.0);
    ASSERT_LE(value, 1.0);
    lowest = std::min(lowest, value);
    highest = std::max(highest, value);
  }
  EXPECT_LT(lowest, 0.001);
  EXPECT_GT(highest, 0.999);
}

// The real executable, started as the client starts it, in a slot without
// a client and without VirtualBox: it starts, finds no usable hypervisor
// and leaves for a later retry.
TEST(QuarvelExecutable, StartsAndReschedulesWithoutAHypervisor) {
  TEMP_DIR slot;
  std::string command = "env PATH=/nonexistent HOME=" + slot.path() + " " +
                        std::string(QUARVEL_BINARY) + " --nthreads 2 > stdout.log 2>&1";
  int status = system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string log = read_file("stderr.txt");
  EXPECT_TRUE(
      std::regex_search(log, std::regex("\\(\\d+\\): quarvel \\(7\\.5\\.26089\\): starting\n")))
      << log;
  // The shell's "not found" is a failed version query, not a version.
  EXPECT_NE(log.find("Could not detect VM Hypervisor. Rescheduling execution for a later date.\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(read_file("talve_temporary_exit"), "86400\nDetection of VM Hypervisor failed.\n");
  EXPECT_FALSE(path_exists("talve_lockfile"));
}

}  // namespace
