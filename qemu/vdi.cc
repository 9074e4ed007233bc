#include "qemu/vdi.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

bool is_vdi_image(const std::string& path) {
  unsigned char header[0x44];
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t count = pread(fd, header, sizeof header, 0);
  close(fd);
  if (count != static_cast<ssize_t>(sizeof header)) return false;
  // The text names the writer: "<<< Oracle VM VirtualBox Disk Image >>>"
  // from VirtualBox (older ones say Sun or innotek), "<<< QEMU VM Virtual
  // Disk Image >>>" from qemu-img. The signature is what makes it a VDI.
  std::string text(reinterpret_cast<const char*>(header), 0x40);
  text = text.substr(0, text.find('\n'));
  if (text.compare(0, 4, "<<< ") != 0 || text.find("Disk Image >>>") == std::string::npos) {
    return false;
  }
  uint32_t signature =
      static_cast<uint32_t>(header[0x40]) | static_cast<uint32_t>(header[0x41]) << 8 |
      static_cast<uint32_t>(header[0x42]) << 16 | static_cast<uint32_t>(header[0x43]) << 24;
  return signature == 0xBEDA107Fu;
}
