// The stand-in's glue to the QEMU library: the QEMU settings of a VM whose
// disk is a VDI, taken from the VM's settings, and the VMs it cannot run.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sim/vbox/qemu_guest.h"
#include "tests/support/test_support.h"

namespace {

// Checks how the stored settings of a VM become QEMU settings, without starting QEMU. The fixture
// writes a disk file with a VDI header and a script file beside it, then fills the VM's map with a
// working configuration. A test changes a few entries and converts. Conversions expected to
// succeed go through settings(), which reports the reason text on failure; the refusal test calls
// qemu_settings_of itself and searches that text.
std::string vdi_header() {
  std::string header = "<<< Oracle VM VirtualBox Disk Image >>>\n";
  // The zero padding puts the four signature bytes at offset 0x40, whatever the length of the text
  // before them.
  header.resize(0x40, '\0');
  header += std::string("\x7f\x10\xda\xbe", 4);
  header.resize(0x200, '\0');
  return header;
}

class QemuSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // The comma and space must come through unchanged: a comma separates options on QEMU's command
    // line.
    vdi_ = dir_.file("job, image.vdi");
    write_file(vdi_, vdi_header());
    // Named like a disk but holding a script, so a refusal has to come from the content.
    write_file(dir_.file("script.vdi"), "#!quarvel-guest\n");
    vm_.settings_path = dir_.file("vm/vm.vbox");
    vm_.values = {{"name", "vm"},
                  {"uuid", "u"},
                  {"memory", "256"},
                  {"cpus", "2"},
                  {"storagectl.Hard Disk Controller", "ide,PIIX4"},
                  {"attach.Hard Disk Controller.0.0", vdi_},
                  {"storagectl.Floppy Controller", "floppy,I82078"},
                  {"attach.Floppy Controller.0.0", dir_.file("floppy.img")},
                  {"sharedfolder.shared", "/slot/shared,dir"},
                  {"nic1", "nat"},
                  {"natpf1.web", "web,tcp,127.0.0.1,8080,,80"}};
  }
  QEMU_SETTINGS settings() {
    QEMU_SETTINGS out;
    std::string why;
    EXPECT_TRUE(qemu_settings_of(vm_, out, why)) << why;
    return out;
  }

  TEMP_DIR dir_;
  std::string vdi_;
  SIM_VM vm_;
};

TEST_F(QemuSettings, FollowTheVmsSettings) {
  QEMU_SETTINGS s = settings();
  EXPECT_EQ(s.vdi, vdi_);
  EXPECT_EQ(s.overlay, dir_.file("vm/Snapshots/disk.qcow2"));
  EXPECT_EQ(qemu_base_path(vm_), dir_.file("vm/Snapshots/base.qcow2"));
  EXPECT_EQ(s.bus, "ide");
  EXPECT_EQ(s.memory_mb, 256);
  EXPECT_EQ(s.cpus, 2);
  EXPECT_EQ(s.floppy, dir_.file("floppy.img"));
  ASSERT_EQ(s.shares.size(), 1u);
  EXPECT_EQ(s.shares[0].tag, "shared");
  EXPECT_EQ(s.shares[0].path, "/slot/shared,dir");
  EXPECT_TRUE(s.nic);
  ASSERT_EQ(s.forwards.size(), 1u);
  EXPECT_EQ(s.forwards[0].protocol, "tcp");
  EXPECT_EQ(s.forwards[0].host_port, 8080);
  EXPECT_EQ(s.forwards[0].guest_port, 80);
}

TEST_F(QemuSettings, SataAndNoNic) {
  vm_.values.erase("storagectl.Hard Disk Controller");
  vm_.values.erase("attach.Hard Disk Controller.0.0");
  vm_.values["storagectl.SATA"] = "sata,IntelAhci";
  // The key ends in port and device, so "1.0" must give port 1.
  vm_.values["attach.SATA.1.0"] = vdi_;
  vm_.values["nic1"] = "none";
  QEMU_SETTINGS s = settings();
  EXPECT_EQ(s.bus, "sata");
  EXPECT_EQ(s.port, 1);
  EXPECT_FALSE(s.nic);
}

TEST_F(QemuSettings, RefuseWhatQemuCannotRun) {
  struct CASE {
    const char* name;
    std::string key, value;
    const char* why;
  } cases[] = {
      {"a guest script", "attach.Hard Disk Controller.0.0", dir_.file("script.vdi"),
       "no VDI disk image is attached"},
      {"a SCSI controller", "storagectl.Hard Disk Controller", "scsi,LSILogic",
       "has no QEMU model here"},
      {"a bad NAT rule", "natpf1.web", "web,tcp,127.0.0.1,0,,80", "cannot be forwarded"},
      {"too little memory", "memory", "8", "cannot run"},
  };
  for (const CASE& c : cases) {
    // SetUp assigns the whole map again, which undoes the previous case's change.
    SetUp();
    vm_.values[c.key] = c.value;
    QEMU_SETTINGS s;
    std::string why;
    EXPECT_FALSE(qemu_settings_of(vm_, s, why)) << c.name;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
  }
}

}  // namespace
