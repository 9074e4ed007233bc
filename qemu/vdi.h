// Telling a VirtualBox disk image (VDI) from other files, so that a job's
// disk can be given to QEMU (which reads VDI) and a guest script cannot.
#ifndef QUARVEL_QEMU_VDI_H_
#define QUARVEL_QEMU_VDI_H_

#include <string>

// True when the file starts as a VDI does: a "<<< ... Disk Image >>>" text
// at offset 0 (VirtualBox's or qemu-img's) and the signature 0xBEDA107F
// (little-endian) at offset 0x40. False for a missing, unreadable or short
// file.
bool is_vdi_image(const std::string& path);

#endif  // QUARVEL_QEMU_VDI_H_
