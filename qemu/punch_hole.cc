#include "qemu/punch_hole.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

bool punch_read_part(int fd, long offset, long& freed) {
  struct stat info;
  long block =
      fstat(fd, &info) == 0 && info.st_blksize > 0 ? static_cast<long>(info.st_blksize) : 4096;
  long end = offset / block * block;
  if (end <= freed) return true;
  if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, freed, end - freed) == 0) {
    freed = end;
    return true;
  }
  return errno != EOPNOTSUPP && errno != ENOSYS;
}
