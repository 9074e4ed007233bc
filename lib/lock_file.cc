/*
 * Takes and drops a POSIX record lock through a handle that carries the descriptor from lock to
 * unlock or to the destructor. Such locks act between processes: a second lock call from the
 * owning process succeeds, and closing any descriptor it has on the file drops the lock.
 */
#include "lib/lock_file.h"

#include <fcntl.h>
#include <unistd.h>

#include "lib/errors.h"
#include "lib/file_util.h"

LOCKFILE_HANDLE::~LOCKFILE_HANDLE() {
  if (fd >= 0) close(fd);
}

int lock(LOCKFILE_HANDLE& handle, const char* path) {
  // After a failed attempt the descriptor is still open, so a retry goes straight to the lock
  // request and ignores path.
  if (handle.fd == -1) {
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
    if (fd < 0) return ERR_OPEN_FAILED;
    handle.fd = fd;
  }
  struct flock request = {};
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  // A length of 0 means up to the end of the file however far it grows, so even an empty file can
  // be locked.
  request.l_len = 0;
  if (fcntl(handle.fd, F_SETLK, &request) != 0) return ERR_FCNTL_FAILED;
  handle.locked = true;
  return 0;
}

int unlock(LOCKFILE_HANDLE& handle, const char* path) {
  if (handle.fd >= 0) close(handle.fd);
  // Reset so that the destructor does not close the same number again, which may by then belong to
  // another file.
  handle.fd = -1;
  delete_file(path);
  handle.locked = false;
  return 0;
}
