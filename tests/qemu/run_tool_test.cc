// Running QEMU's tools: the exit status and output, the input, a missing
// program, a tool that outlives its time (killed with what it started),
// and a tool whose caller is killed (it ends too).
#include "qemu/run_tool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lib/clock.h"
#include "tests/support/test_support.h"

namespace {

TEST(RunTool, ReportsStatusOutputAndTimeOut) {
  std::string output;
  EXPECT_EQ(run_tool({"sh", "-c", "read line; echo got $line; echo oops >&2; exit 3"}, "abc\n",
                     output, 60),
            3);
  EXPECT_EQ(output, "got abc\noops\n");
  output.clear();
  EXPECT_EQ(run_tool({"/nonexistent/qemu-img"}, "", output, 60), 127);
  EXPECT_EQ(run_tool({"sh", "-c", "kill -9 $$"}, "", output, 60), -1);
  // The child's own child holds the output open: both are ended in time.
  double started = monotonic_seconds();
  output.clear();
  EXPECT_EQ(run_tool({"sh", "-c", "sleep 600 & echo started; wait"}, "", output, 1), -2);
  EXPECT_LT(monotonic_seconds() - started, 60);
  EXPECT_EQ(output, "started\n");
}

// A wrapper SIGKILLed while qemu-img converts a large image: the tool does
// not go on writing into the slot on its own.
TEST(RunTool, TheToolEndsWhenItsCallerIsKilled) {
  TEMP_DIR dir;
  std::string pid_file = dir.file("tool.pid");
  pid_t caller = fork();
  if (caller == 0) {
    std::string output;
    run_tool({"sh", "-c",
              "echo $$ > " + pid_file + ".new && mv " + pid_file + ".new " + pid_file +
                  " && exec sleep 600"},
             "", output, 600);
    _exit(0);
  }
  ASSERT_GT(caller, 0);
  ASSERT_TRUE(wait_until([&] { return !read_file(pid_file).empty(); }));
  pid_t tool = static_cast<pid_t>(std::stol(read_file(pid_file)));
  kill(caller, SIGKILL);
  EXPECT_EQ(waitpid(caller, nullptr, 0), caller);
  // The tool is no child of this test: gone, or a zombie its new parent reaps.
  bool gone = wait_until([&] {
    char state = process_state(tool);
    return state == 0 || state == 'Z';
  });
  if (!gone) kill(-tool, SIGKILL);
  EXPECT_TRUE(gone) << "the tool (PID " << tool << ") outlived its caller";
}

}  // namespace
