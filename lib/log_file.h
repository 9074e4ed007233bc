// Reading log files that only grow, at a cost that does not depend on their
// size: a copy kept up to date by appending what the source gained since
// the last update, and a search that reads the file in bounded pieces.
// The VM controller reads VirtualBox's logs once a second with these; a
// chatty guest makes its VM's log hundreds of megabytes long.
#ifndef QUARVEL_LIB_LOG_FILE_H_
#define QUARVEL_LIB_LOG_FILE_H_

#include <sys/types.h>

#include <cstddef>
#include <string>

// What one copy holds of its source: which file it was taken from and how
// many of its bytes it has. A new record (or one after a failed update)
// makes the next update start the copy over. One record per copy; not
// shared between threads.
struct FILE_MIRROR {
  bool valid = false;
  dev_t source_device = 0;
  ino_t source_inode = 0;
  dev_t copy_device = 0;
  ino_t copy_inode = 0;
  off_t copied = 0;  // bytes of the source the copy holds
};

// Brings `copy` to byte equality with `source`, assuming the source only
// grows: bytes the source gained since the last update are appended; when
// the source is another file than last time (another inode: a VM restart or
// a log rotation), is shorter than what was copied, or the copy itself was
// removed, replaced or changed in size, the copy starts over. The copy is
// given the source's owner, group and permission bits (the source inspected
// without following a final symbolic link; failures ignored) when it is
// started over, not on every update. An update with nothing new only looks
// at the two files. Returns 0; -161 when the source is missing (the copy is
// untouched); -108 when either file cannot be opened; -105 when a copy step
// fails (the next update starts over).
int mirror_file(FILE_MIRROR& mirror, const char* source, const char* copy);

// Finds the first occurrence of `key` in the file and stores in `value` the
// bytes after it up to the next line feed or the end of the file, at most
// `max_value` of them. The file is read in pieces of 64 KiB, never whole.
// 0 when found; -161 when the file is missing or does not hold the key;
// -108 when it cannot be opened.
int find_in_file(const char* path, const char* key, std::string& value, size_t max_value);

#endif  // QUARVEL_LIB_LOG_FILE_H_
