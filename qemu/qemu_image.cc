#include "qemu/qemu_image.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "qemu/run_tool.h"

namespace {

// A copy of a disk of a few GB takes minutes on a slow disk; the rest is
// metadata.
const double kConvertSeconds = 1800;
const double kMetadataSeconds = 300;

// The file's data on the disk before its name says it is whole: a base
// outlives many restarts, and other slots may rest on it.
// 0, or errno.
int sync_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return error;
}

}  // namespace

int make_qcow2_base(const std::string& qemu_img, const std::string& vdi, const std::string& base,
                    std::string& output) {
  std::string temporary = base + ".tmp";
  unlink(temporary.c_str());
  int status =
      run_tool({qemu_img, "convert", "-O", "qcow2", vdi, temporary}, "", output, kConvertSeconds);
  int unsynced = status == 0 ? sync_file(temporary) : 0;
  if (unsynced != 0) {
    output += "cannot write " + temporary + " to the disk: " + strerror(unsynced);
    status = 1;
  }
  if (status == 0 && rename(temporary.c_str(), base.c_str()) != 0) {
    output += "cannot rename " + temporary + " to " + base;
    status = 1;
  }
  if (status != 0) unlink(temporary.c_str());
  return status;
}

int make_overlay(const std::string& qemu_img, const std::string& base, const std::string& overlay,
                 std::string& output) {
  // -F names the base's format, so that it is not guessed from its content.
  return run_tool({qemu_img, "create", "-q", "-f", "qcow2", "-b", base, "-F", "qcow2", overlay}, "",
                  output, kMetadataSeconds);
}

int image_snapshot(const std::string& qemu_img, IMAGE_SNAPSHOT action, const std::string& tag,
                   const std::string& image, std::string& output) {
  const char* flag = action == IMAGE_SNAPSHOT::CREATE  ? "-c"
                     : action == IMAGE_SNAPSHOT::APPLY ? "-a"
                                                       : "-d";
  return run_tool({qemu_img, "snapshot", flag, tag, image}, "", output, kMetadataSeconds);
}
