// A slot directory with a client's side attached: init_data.xml, the shared
// segment as the mapped file talve_mmap_file, and a clock that steps the
// runtime's timer thread one tick at a time.
//
// The runtime is process-wide and is started once per process: CTest runs
// every case in a process of its own. Cases that end the process run the
// runtime inside a death test, whose child shares the slot directory.
#ifndef QUARVEL_TESTS_RUNTIME_RUNTIME_FIXTURE_H_
#define QUARVEL_TESTS_RUNTIME_RUNTIME_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lib/file_util.h"
#include "lib/shmem.h"
#include "runtime/client_shm.h"
#include "runtime/runtime_state.h"
#include "runtime/talve.h"
#include "tests/support/test_support.h"

// The wrapper's option set, with the flags a case changes.
inline RUNTIME_OPTIONS wrapper_options() {
  RUNTIME_OPTIONS options;
  options.owns_slot = 1;
  options.watch_client = 1;
  options.accept_control = 1;
  return options;
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");
    void* address = nullptr;
    ASSERT_EQ(map_create_file("talve_mmap_file", sizeof(CLIENT_SHM), &address), 0);
    client_ = static_cast<CLIENT_SHM*>(address);
  }

  // init_data.xml with the mapped-file key and the given extra elements.
  void write_init_data(const std::string& extra = "") {
    write_file("init_data.xml",
               "<app_init_data>\n<shm_key>-1</shm_key>\n" + extra + "</app_init_data>\n");
  }

  // Starts the runtime on a clock the test steps.
  void start(const RUNTIME_OPTIONS& options) {
    clock_ = new MANUAL_CLOCK();  // left alive: the timer thread sleeps on it
    ASSERT_EQ(talve_runtime_init(options), 0);
  }

  // Lets the timer thread make `count` passes.
  void ticks(int count) {
    RUNTIME_STATE& state = runtime_state();
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(wait_until([&] { return clock_->sleepers() > 0; }));
      int before = state.tick_count;
      clock_->advance(0.1);
      ASSERT_TRUE(wait_until([&] {
        return state.tick_count > before || state.timer_stopped || state.exit_requested;
      }));
      // The pass is done once the timer sleeps again.
      ASSERT_TRUE(wait_until([&] { return clock_->sleepers() > 0 || state.exit_requested; }));
    }
  }

  // The message waiting in a job-to-client channel, taken as the client.
  std::string take(SHM_CHANNEL& channel) {
    char text[1024];
    return channel_receive(channel, text) ? text : "";
  }

  std::string stderr_text() { return read_file("stderr.txt"); }

  TEMP_DIR slot_;
  CLIENT_SHM* client_ = nullptr;
  MANUAL_CLOCK* clock_ = nullptr;
};

#endif  // QUARVEL_TESTS_RUNTIME_RUNTIME_FIXTURE_H_
