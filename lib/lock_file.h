// A lock file held with a non-blocking exclusive record lock: it keeps two
// job instances out of one slot directory. The lock belongs to the process
// and disappears when the descriptor is closed or the process ends.
#ifndef QUARVEL_LIB_LOCK_FILE_H_
#define QUARVEL_LIB_LOCK_FILE_H_

#include <cstdint>

struct LOCKFILE_HANDLE {
  int32_t fd = -1;
  bool locked = false;

  LOCKFILE_HANDLE() = default;
  LOCKFILE_HANDLE(const LOCKFILE_HANDLE&) = delete;
  LOCKFILE_HANDLE& operator=(const LOCKFILE_HANDLE&) = delete;
  // Closes the descriptor, which releases the lock; the file stays.
  ~LOCKFILE_HANDLE();
};

// Opens (creating with mode 0664) and locks the whole file without waiting.
// -121 when it cannot be opened, -154 when another process holds the lock;
// the descriptor then stays open and is reused by the next call.
int lock(LOCKFILE_HANDLE& handle, const char* path);

// Closes the descriptor and deletes the file. Returns 0.
int unlock(LOCKFILE_HANDLE& handle, const char* path);

#endif  // QUARVEL_LIB_LOCK_FILE_H_
