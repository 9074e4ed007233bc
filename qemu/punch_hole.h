// Giving back the disk blocks of the part of a file that has been read,
// for the files QEMU only appends to (packet dumps, the console): a hole
// punched behind the reader keeps the file's length and QEMU's place in
// it, and its disk use stays what is still unread.
#ifndef QUARVEL_QEMU_PUNCH_HOLE_H_
#define QUARVEL_QEMU_PUNCH_HOLE_H_

#include <string>

// Frees the whole blocks of the open file `fd` (writable) between `freed`
// and `offset`, and moves `freed` to the last block boundary freed. False
// when the file system cannot punch holes (then nothing changes and the
// caller stops asking); true otherwise, a passing failure included.
bool punch_read_part(int fd, long offset, long& freed);

// For a file only its end of is kept (the guest's console, whose last
// lines the VM log quotes): frees the blocks of the file at `path` before
// its last `keep` bytes, from `freed` on, as punch_read_part does. False
// when the file system cannot punch holes; true otherwise (a missing file
// included).
bool punch_all_but_tail(const std::string& path, long keep, long& freed);

#endif  // QUARVEL_QEMU_PUNCH_HOLE_H_
