// The guest's disks, through qemu-img: the job's VDI is never written; a
// qcow2 copy of it is the base (QEMU saves no snapshot with a VDI in the
// disk chain), and a qcow2 overlay on that base takes the guest's writes
// and snapshots. Each call blocks until qemu-img ends or its time is up.
#ifndef QUARVEL_QEMU_QEMU_IMAGE_H_
#define QUARVEL_QEMU_QEMU_IMAGE_H_

#include <string>

// `qemu_img` is the tool's path or name on PATH; `output` receives what it
// printed. Each returns 0, 127 when qemu-img is not found, -2 when it ran
// out of time (it is then killed), another non-zero status otherwise.

// Converts `vdi` to the qcow2 file `base`, written under base + ".tmp" and
// renamed into place, so that a base that exists is whole. Nothing is left
// under the temporary name on failure.
int make_qcow2_base(const std::string& qemu_img, const std::string& vdi, const std::string& base,
                    std::string& output);
// Creates the qcow2 `overlay` on `base` (replacing nothing: it must not exist).
int make_overlay(const std::string& qemu_img, const std::string& base, const std::string& overlay,
                 std::string& output);

// The internal snapshots of a qcow2 file whose QEMU is not running.
enum class IMAGE_SNAPSHOT { CREATE, APPLY, DELETE };
int image_snapshot(const std::string& qemu_img, IMAGE_SNAPSHOT action, const std::string& tag,
                   const std::string& image, std::string& output);

#endif  // QUARVEL_QEMU_QEMU_IMAGE_H_
