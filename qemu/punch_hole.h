// Giving back the disk blocks of the part of a file that has been read,
// for the files QEMU only appends to (packet dumps, the console): a hole
// punched behind the reader keeps the file's length and QEMU's place in
// it, and its disk use stays what is still unread.
#ifndef QUARVEL_QEMU_PUNCH_HOLE_H_
#define QUARVEL_QEMU_PUNCH_HOLE_H_

// Frees the whole blocks of the open file `fd` (writable) between `freed`
// and `offset`, and moves `freed` to the last block boundary freed. False
// when the file system cannot punch holes (then nothing changes and the
// caller stops asking); true otherwise, a passing failure included.
bool punch_read_part(int fd, long offset, long& freed);

#endif  // QUARVEL_QEMU_PUNCH_HOLE_H_
