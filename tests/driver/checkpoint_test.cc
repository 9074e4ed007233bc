// The checkpoint step of a supervision pass: a saved snapshot is recorded
// (the state file, the mark the client is told, the runtime's countdown);
// an attempt that saved nothing records none of it, leaves no critical
// section entered, and is tried again only an interval later.
#include <gtest/gtest.h>
#include <unistd.h>

#include "driver/supervision.h"
#include "lib/file_util.h"
#include "runtime/runtime_state.h"
#include "tests/support/test_support.h"
#include "vmcontrol/vbox/vbox_control.h"

namespace {

// A controller whose snapshots are all saved, or all skipped (as QEMU's
// are while no guest agent lets go of the shared folder).
class SNAPSHOT_CONTROL : public VBOX_CONTROL {
 public:
  int take_snapshot(double) override {
    ++attempts;
    snapshot_skipped = skip;
    return 0;
  }
  bool skip = false;
  int attempts = 0;
};

TEST(Checkpoints, OnlyASavedSnapshotIsRecorded) {
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skipped" : "saved");
    TEMP_DIR slot;
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    ASSERT_EQ(chdir(slot.path().c_str()), 0);
    SNAPSHOT_CONTROL control;
    control.skip = skip;
    control.minimum_checkpoint_interval = 60;
    DRIVER_STATE state;
    state.elapsed_time = 100;
    state.cpu_time = 50;
    RUNTIME_STATE& runtime = runtime_state();
    runtime.critical_depth = 0;
    runtime.last_checkpoint_cpu_time = 7;
    runtime.checkpoint_ready = true;
    STDERR_CAPTURE capture;
    maybe_checkpoint(state, control);
    EXPECT_EQ(control.attempts, 1);
    EXPECT_EQ(path_exists("vbox_checkpoint.txt"), !skip);
    EXPECT_EQ(state.last_checkpoint_mark, skip ? 0 : 100);
    EXPECT_EQ(runtime.last_checkpoint_cpu_time == 7, skip);  // what the client is told
    EXPECT_EQ(runtime.critical_depth, 0);
    // The next pass asks for none; one an interval later does.
    runtime.checkpoint_ready = true;
    state.elapsed_time = 101;
    maybe_checkpoint(state, control);
    EXPECT_EQ(control.attempts, 1);
    state.elapsed_time = 161;
    maybe_checkpoint(state, control);
    EXPECT_EQ(control.attempts, 2);
    EXPECT_EQ(runtime.critical_depth, 0);
    capture.stop();
    runtime.checkpoint_ready = false;
    ASSERT_EQ(chdir(before), 0);
  }
}

}  // namespace
