// The stand-in's real-guest pieces that need no boot: which disk images are
// VDIs, the QEMU command line built from a VM's settings, and reading QEMU's
// answers (HMP failures inside successful replies, JSON strings, the packet
// dumps behind the byte counters).
#include "sim/vbox/qemu_guest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/file_util.h"
#include "tests/support/test_support.h"

namespace {

// Builds the first 0x200 bytes of an image: the text line padded with zeros to 0x40, then the
// signature in little-endian order, then zeros. 0xBEDA107F is therefore stored as the bytes 7F 10
// DA BE.
std::string vdi_header(const std::string& text, uint32_t signature) {
  std::string header = text + "\n";
  header.resize(0x40, '\0');
  for (int i = 0; i < 4; ++i) header += static_cast<char>((signature >> (8 * i)) & 0xff);
  header.resize(0x200, '\0');
  return header;
}

// An image counts as a VDI only if both the text line and the signature at 0x40 fit. The cases
// spoil one of them at a time, and short, empty or missing files have to give false, not an error.
TEST(QemuGuest, TellsVdiImagesFromOtherDisks) {
  TEMP_DIR dir;
  struct CASE {
    const char* name;
    std::string content;
    bool vdi;
  } cases[] = {
      {"virtualbox", vdi_header("<<< Oracle VM VirtualBox Disk Image >>>", 0xBEDA107F), true},
      {"qemu-img", vdi_header("<<< QEMU VM Virtual Disk Image >>>", 0xBEDA107F), true},
      {"wrong signature", vdi_header("<<< Oracle VM VirtualBox Disk Image >>>", 0x7F10DABE), false},
      {"no header text", vdi_header("#!quarvel-guest", 0xBEDA107F), false},
      {"guest script", "#!quarvel-guest\npoweroff\n", false},
      {"short", "<<< Oracle VM VirtualBox Disk Image >>>", false},
      {"empty", "", false},
  };
  for (const CASE& c : cases) {
    std::string path = dir.file("disk.vdi");
    write_file(path, c.content);
    EXPECT_EQ(is_vdi_image(path), c.vdi) << c.name;
  }
  EXPECT_FALSE(is_vdi_image(dir.file("missing.vdi")));
}

// Holds a VM whose settings can be run as they stand; each case changes a few values before asking
// for the command line. The commas in the disk and share paths are deliberate test input, because
// QEMU separates options by commas.
class QemuCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    vdi_ = dir_.file("job, image.vdi");
    write_file(vdi_, vdi_header("<<< Oracle VM VirtualBox Disk Image >>>", 0xBEDA107F));
    write_file(dir_.file("script.vdi"), "#!quarvel-guest\n");
    // The overlay's place follows from this path: it is expected in Snapshots beside the settings
    // file.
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
  // The command line as one text, arguments between " | ".
  std::string line(const QEMU_SETTINGS& settings) {
    // The separator makes argument boundaries visible, so a search for a part also checks that its
    // arguments are separate and follow each other directly.
    std::string out;
    for (const std::string& arg : qemu_command_line(settings)) out += arg + " | ";
    return out;
  }
  // Reports the refusal text if the settings are not accepted, so a case that expects success
  // shows the reason.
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

TEST_F(QemuCommandLine, FollowsTheVmsSettings) {
  QEMU_SETTINGS s = settings();
  EXPECT_EQ(s.vdi, vdi_);
  EXPECT_EQ(s.overlay, dir_.file("vm/Snapshots/disk.qcow2"));
  std::string text = line(s);
  for (const std::string& part : {
           std::string("qemu-system-x86_64 | -accel | tcg | -nodefaults | -no-user-config | "
                       "-display | none | -m | 256 | -smp | 2 | -S | "),
           "-drive | file=" + dir_.file("vm/Snapshots/disk.qcow2") +
               ",if=none,id=disk0,format=qcow2 | -device | ide-hd,drive=disk0,bus=ide.0,unit=0 | ",
           "-drive | file=" + dir_.file("floppy.img") + ",if=floppy,index=0,format=raw | ",
           std::string(
               "-chardev | file,id=console,path=console.log | -serial | chardev:console | "),
           std::string("-chardev | socket,id=agent,path=agent.sock,server=on,wait=off | -serial | "
                       "chardev:agent | "),
           std::string("-device | isa-debugcon,iobase=0x504,chardev=guestlog | "),
           // The share's path keeps its comma (doubled in QEMU's options).
           std::string("-fsdev | local,id=share0,path=/slot/shared,,dir,security_model=none | "
                       "-device | virtio-9p-pci,fsdev=share0,mount_tag=shared | "),
           std::string("-netdev | user,id=net0,restrict=on,hostfwd=tcp:127.0.0.1:8080-:80 | "
                       "-device | e1000,netdev=net0 | "),
           std::string("-device | pvpanic | -action | panic=pause | "),
           std::string("socket,id=qmp-events,path=qmp-events.sock,server=on,wait=off | -mon | "
                       "chardev=qmp-events,mode=control | "),
           std::string("socket,id=qmp,path=qmp.sock,server=on,wait=off | -mon | "
                       "chardev=qmp,mode=control | "),
       }) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\nin: " << text;
  }
  // The VDI itself is never given to QEMU: it stays the untouched base.
  EXPECT_EQ(text.find("job, image.vdi"), std::string::npos) << text;
}

TEST_F(QemuCommandLine, SataNoNicAndARestoredFloppy) {
  // The IDE entries go first, so that the disk is attached in one place only.
  vm_.values.erase("storagectl.Hard Disk Controller");
  vm_.values.erase("attach.Hard Disk Controller.0.0");
  vm_.values["storagectl.SATA"] = "sata,IntelAhci";
  // The two numbers in the key are port and device, so SATA.1.0 has to end up on bus sata0.1.
  vm_.values["attach.SATA.1.0"] = vdi_;
  vm_.values["attach.Floppy Controller.0.0"] = dir_.file("floppy,1.img");
  vm_.values["nic1"] = "none";
  QEMU_SETTINGS s = settings();
  // Read-only is not taken from the VM's values here; the caller sets it on the finished settings,
  // and it adds readonly=on to the floppy drive.
  s.floppy_read_only = true;
  std::string text = line(s);
  EXPECT_NE(text.find("-device | ahci,id=sata0 | -device | ide-hd,drive=disk0,bus=sata0.1 | "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("file=" + dir_.file("floppy,,1.img") +
                      ",if=floppy,index=0,format=raw,readonly=on | "),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("-netdev"), std::string::npos) << text;
}

TEST_F(QemuCommandLine, RefusesWhatItCannotRun) {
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
  };
  for (const CASE& c : cases) {
    // Puts back the working values, so each case is refused for its own change and not for one
    // left by an earlier round.
    SetUp();
    vm_.values[c.key] = c.value;
    QEMU_SETTINGS s;
    std::string why;
    EXPECT_FALSE(qemu_settings_of(vm_, s, why)) << c.name;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
  }
}

// A failed HMP command can come back inside a successful reply, so the failure has to be found in
// the text. hmp_error() returns the line starting at "Error:" without leading blanks or line end,
// and an empty string if there is none; "No errors here" must not match.
TEST(QemuReplies, ReadsHmpFailuresAndJsonStrings) {
  struct CASE {
    const char* text;
    const char* error;
  } cases[] = {
      {"", ""},
      {"Error: Device 'floppy0' is writable but does not support snapshots\r\n",
       "Error: Device 'floppy0' is writable but does not support snapshots"},
      {"some note\r\n  Error: Snapshot 'x' does not exist\r\n",
       "Error: Snapshot 'x' does not exist"},
      {"No errors here\r\n", ""},
  };
  for (const CASE& c : cases) EXPECT_EQ(hmp_error(c.text), c.error) << c.text;

  std::string value;
  ASSERT_TRUE(json_string_value(
      "{\"return\": \"Error: Migration is disabled when VirtFS export path '/a \\\"b\\\"' is "
      "mounted\\r\\n\"}",
      "return", value));
  EXPECT_EQ(value,
            "Error: Migration is disabled when VirtFS export path '/a \"b\"' is mounted\r\n");
  // The two steps used together: the JSON string is decoded first, then searched for the failure.
  EXPECT_EQ(hmp_error(value),
            "Error: Migration is disabled when VirtFS export path '/a \"b\"' is mounted");
  // The key is there but holds an object, which is not a string value.
  EXPECT_FALSE(json_string_value("{\"return\": {}}", "return", value));
  // The wanted key comes after a nested object, which has to be passed over.
  ASSERT_TRUE(json_string_value("{\"timestamp\": {\"seconds\": 1}, \"event\": \"GUEST_PANICKED\"}",
                                "event", value));
  EXPECT_EQ(value, "GUEST_PANICKED");
  std::string quoted = json_quote("/a \"b\"\\c\n");
  EXPECT_EQ(quoted, "\"/a \\\"b\\\"\\\\c\\u000a\"");
  ASSERT_TRUE(json_string_value("{\"k\": " + quoted + "}", "k", value));
  EXPECT_EQ(value, "/a \"b\"\\c\n");
}

// Builds one record: 8 zero bytes where the timestamp goes, the number of bytes kept and the
// packet's full length, both little-endian, and then the kept bytes. The header is thus 16 bytes,
// and a record takes 16 + kept.
std::string pcap_record(uint32_t kept, uint32_t length) {
  std::string record(8, '\0');
  for (uint32_t value : {kept, length}) {
    for (int i = 0; i < 4; ++i) record += static_cast<char>((value >> (8 * i)) & 0xff);
  }
  return record + std::string(kept, 'x');
}

TEST(QemuReplies, CountsTheBytesOfWholeDumpRecords) {
  TEMP_DIR dir;
  std::string path = dir.file("dump.pcap");
  std::string third = pcap_record(60, 60);
  // After the 24-byte file header come two whole records and the first 30 bytes of a third, which
  // is its 16-byte header and 14 of its 60 data bytes.
  write_file(path, std::string(24, 'h') + pcap_record(64, 1514) + pcap_record(42, 42) +
                       third.substr(0, 30));
  long offset = 0;
  double bytes = 0;
  // Adds the full packet lengths, not the kept bytes, so the first record counts 1514 although
  // only 64 were saved. The offset stops at 24 + 80 + 58 = 162, where the unfinished record
  // begins.
  count_pcap_bytes(path, offset, bytes);
  EXPECT_EQ(bytes, 1514 + 42);
  EXPECT_EQ(offset, 24 + 16 + 64 + 16 + 42);
  // The record written meanwhile is counted once, when it is whole.
  std::string text = read_file(path) + third.substr(30);
  write_file(path, text);
  // Goes on from offset 162 and adds the third record's 60, giving 1616 in all.
  count_pcap_bytes(path, offset, bytes);
  EXPECT_EQ(bytes, 1514 + 42 + 60);
  // With nothing new in the file, a further call leaves the total as it is.
  count_pcap_bytes(path, offset, bytes);
  EXPECT_EQ(bytes, 1514 + 42 + 60);
}

}  // namespace
