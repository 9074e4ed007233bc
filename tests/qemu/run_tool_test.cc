// Running QEMU's tools: the exit status and output, the input, a missing
// program, and a tool that outlives its time (killed with what it started).
#include "qemu/run_tool.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/clock.h"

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

}  // namespace
