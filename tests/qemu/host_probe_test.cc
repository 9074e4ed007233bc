// The probes asked before a start: the share's model from its folder's file
// system (nothing left behind), and whether QEMU takes the sandbox option.
#include "qemu/host_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <string>

#include "tests/support/test_support.h"

namespace {

TEST(HostProbe, ShareModelFollowsTheFolderAndLeavesNothing) {
  TEMP_DIR dir;
  std::string share = dir.file("shared");
  mkdir(share.c_str(), 0700);
  SHARE_MODEL model = share_model_for(share);
  // Where user attributes work the share keeps the guest's metadata in them.
  bool attributes = setxattr(share.c_str(), "user.test", "1", 1, 0) == 0;
  removexattr(share.c_str(), "user.test");
  EXPECT_EQ(model, attributes ? SHARE_MODEL::MAPPED_XATTR : SHARE_MODEL::MAPPED_FILE);
  char names[256];
  EXPECT_LE(listxattr(share.c_str(), names, sizeof names), 0);
  // procfs keeps no user attributes; a missing folder none either.
  EXPECT_EQ(share_model_for("/proc/self"), SHARE_MODEL::MAPPED_FILE);
  EXPECT_EQ(share_model_for(dir.file("missing")), SHARE_MODEL::MAPPED_FILE);
}

TEST(HostProbe, SandboxOnlyWhenQemuTakesIt) {
  TEMP_DIR dir;
  struct CASE {
    const char* name;
    const char* script;
    bool accepted;
  } cases[] = {
      {"takes it and quits on request",
       "#!/bin/sh\ncase \"$*\" in *-sandbox\\ on,*) read a; read b; exit 0;; esac; exit 1\n", true},
      {"refuses the option", "#!/bin/sh\necho \"-sandbox: There is no option group\" >&2; exit 1\n",
       false},
  };
  for (const CASE& c : cases) {
    std::string qemu = dir.file("qemu");
    write_file(qemu, c.script);
    chmod(qemu.c_str(), 0755);
    EXPECT_EQ(qemu_accepts_sandbox(qemu), c.accepted) << c.name;
  }
  EXPECT_FALSE(qemu_accepts_sandbox(dir.file("missing-qemu")));
}

}  // namespace
