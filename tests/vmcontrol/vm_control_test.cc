/*
 * Checks what VM_CONTROL and its helper functions do without a hypervisor: default settings, the
 * session lock code, version comparison and the working directory. No command is run; versions are
 * set straight into the object. The directory tests move the whole process into folders they then
 * remove, and return to the temporary folder at the end.
 */
#include "vmcontrol/vm_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/test_support.h"

namespace {

TEST(VmControl, StartsWithTheDocumentedDefaults) {
  VM_CONTROL control;
  EXPECT_EQ(control.vm_disk_controller_type, "ide");
  EXPECT_EQ(control.vm_disk_controller_model, "PIIX4");
  EXPECT_EQ(control.minimum_checkpoint_interval, 600.0);
  EXPECT_TRUE(control.headless);
  EXPECT_FALSE(control.register_only);
  EXPECT_EQ(control.vm_process_id, 0);
  EXPECT_EQ(control.pf_host_port, 0);
  EXPECT_TRUE(control.copy_to_shared.empty());
}

// One code in its two spellings must match, and its neighbours must not: 0x80BB0001 shares the
// upper half, and 0 is success.
TEST(VmControl, SessionLockErrorIsExactlyOneCode) {
  EXPECT_TRUE(is_session_lock_error(static_cast<int32_t>(0x80BB0007u)));
  EXPECT_TRUE(is_session_lock_error(-2135228409));
  EXPECT_FALSE(is_session_lock_error(static_cast<int32_t>(0x80BB0001u)));
  EXPECT_FALSE(is_session_lock_error(static_cast<int32_t>(0x80080005u)));
  EXPECT_FALSE(is_session_lock_error(0));
}

// The comparison is strict and numeric, part by part: 4.2.16 is above 4.2.0, but 7.2.15 is not
// above itself. Text that does not hold three numbers is not above the version asked for, not even
// above 0.0.0.
TEST(VmControl, HypervisorVersionAbove) {
  struct {
    const char* version;
    int major, minor, release;
    bool above;
  } const cases[] = {
      {"4.2.0", 4, 2, 0, false},
      {"4.2.0r12345", 4, 2, 0, false},
      {"4.2.16r86992", 4, 2, 0, true},
      {"4.2.1", 4, 2, 0, true},
      {"4.3.0", 4, 2, 0, true},
      {"5.0.0", 4, 2, 0, true},
      {"4.1.99", 4, 2, 0, false},
      {"3.9.9", 4, 2, 0, false},
      {"", 4, 2, 0, false},
      {"4.2", 4, 2, 0, false},
      {"7.2.15_Debianr1", 7, 2, 15, false},
      {"7.2.16_Debianr1", 7, 2, 15, true},
      {"garbage", 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    VM_CONTROL control;
    control.hypervisor_version = c.version;
    EXPECT_EQ(control.hypervisor_version_above(c.major, c.minor, c.release), c.above)
        << c.version << " above " << c.major << "." << c.minor << "." << c.release;
  }
}

TEST(VmControl, CurrentDirectory) {
  TEMP_DIR dir;
  std::string out;
  EXPECT_TRUE(VM_CONTROL::current_directory(out));
  EXPECT_EQ(out, dir.path());

  // Deep slot paths are read whole (a slot path is only limited by PATH_MAX).
  std::string deep = dir.path();
  // Adds 41 characters per round until the path has at least 1200, one mkdir per level.
  while (deep.size() < 1200) {
    deep += "/" + std::string(40, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  ASSERT_EQ(chdir(deep.c_str()), 0);
  EXPECT_TRUE(VM_CONTROL::current_directory(out));
  EXPECT_EQ(out, deep);
  EXPECT_EQ(slot_directory(), deep);

  // A working directory that is gone is an error, never an empty path.
  std::string doomed = deep + "/doomed";
  ASSERT_EQ(mkdir(doomed.c_str(), 0700), 0);
  ASSERT_EQ(chdir(doomed.c_str()), 0);
  ASSERT_EQ(rmdir(doomed.c_str()), 0);
  // The old value shows that a failed call empties the string and does not leave it as it was.
  out = "stale";
  EXPECT_FALSE(VM_CONTROL::current_directory(out));
  EXPECT_EQ(out, "");
  EXPECT_NE(resolve_slot_directory(), 0);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
}

// The path is stored by the first call, so it must still be given after the process has moved to a
// folder that no longer exists.
TEST(VmControl, ResolvedSlotDirectoryStaysKnown) {
  TEMP_DIR dir;
  ASSERT_EQ(resolve_slot_directory(), 0);
  std::string doomed = dir.path() + "/doomed";
  ASSERT_EQ(mkdir(doomed.c_str(), 0700), 0);
  ASSERT_EQ(chdir(doomed.c_str()), 0);
  ASSERT_EQ(rmdir(doomed.c_str()), 0);
  EXPECT_EQ(slot_directory(), dir.path());  // resolved once, kept for the run
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
}

}  // namespace
