/*
 * Punches holes behind a reader's offset; the caller keeps `freed` between calls, so that a call
 * covers only what is new.
 */
#include "qemu/punch_hole.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

bool punch_read_part(int fd, long offset, long& freed) {
  struct stat info;
  long block =
      fstat(fd, &info) == 0 && info.st_blksize > 0 ? static_cast<long>(info.st_blksize) : 4096;
  // Rounded down, so the block holding `offset` stays: with 4096-byte blocks, offset 10000 gives
  // end 8192.
  long end = offset / block * block;
  if (end <= freed) return true;
  if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, freed, end - freed) == 0) {
    freed = end;
    return true;
  }
  // After other errors `freed` is unchanged, so the next call tries the range again.
  return errno != EOPNOTSUPP && errno != ENOSYS;
}

bool punch_all_but_tail(const std::string& path, long keep, long& freed) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return true;
  struct stat info;
  bool punched = true;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    // A file written again from its start (QEMU started anew) begins anew.
    if (info.st_size < freed) freed = 0;
    if (info.st_size > keep) punched = punch_read_part(fd, info.st_size - keep, freed);
  }
  close(fd);
  return punched;
}
