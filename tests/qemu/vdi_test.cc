// Which disk images are VDIs.
#include "qemu/vdi.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/test_support.h"

namespace {

// Builds the first 0x200 bytes of an image: the text line, zeros up to offset 0x40, then the
// signature with its lowest byte first, so 0xBEDA107F is stored as 7F 10 DA BE. The text and its
// newline must fit in 0x40 bytes, or the resize cuts them.
std::string vdi_header(const std::string& text, uint32_t signature) {
  std::string header = text + "\n";
  header.resize(0x40, '\0');
  for (int i = 0; i < 4; ++i) header += static_cast<char>((signature >> (8 * i)) & 0xff);
  header.resize(0x200, '\0');
  return header;
}

TEST(Vdi, TellsVdiImagesFromOtherDisks) {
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
    // Each case uses the same .vdi name, so only the content can decide the answer.
    std::string path = dir.file("disk.vdi");
    write_file(path, c.content);
    EXPECT_EQ(is_vdi_image(path), c.vdi) << c.name;
  }
  EXPECT_FALSE(is_vdi_image(dir.file("missing.vdi")));
}

}  // namespace
