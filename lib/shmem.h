// Shared memory with another process: a System V segment found by key, or
// a file mapped shared. The runtime attaches the client's segment; the
// creating, removing and reporting calls serve the client side (and tests).
// System-call failures are printed with perror-style messages.
#ifndef QUARVEL_LIB_SHMEM_H_
#define QUARVEL_LIB_SHMEM_H_

#include <sys/types.h>

#include <cstddef>

// Creates (0666, else 0600) or opens the segment for `key` with `size`
// bytes, gives it to group `gid` when not 0, and attaches it. 0 or -144
// (or what attach_shmem returns).
int shm_create_segment(key_t key, size_t size, gid_t gid, void** address);
// Attaches the existing segment for `key` read-write, after checking with
// IPC_STAT that it holds at least `min_size` bytes (its size goes to *size
// when `size` is not null). 0, -144, -145 (status unreadable), -146, or
// -200 for a shorter segment, which is left unattached (no message).
int attach_shmem(key_t key, void** address, size_t min_size = 0, size_t* size = nullptr);
int shm_detach_segment(void* address);
// Marks the segment for removal; 0 also when there is none, else -145.
int shm_remove_segment(key_t key);
// Prints key, id, size and attachment count to stderr. 0 or -144.
int shm_print_segment(key_t key);

// Creates or opens `path` (0666), extends it to at least `size` bytes and
// maps `size` bytes shared. 0 or -144; *address null on failure.
int map_create_file(const char* path, size_t size, void** address);
// Maps the whole existing, non-empty file shared; its length goes to
// *length when `length` is not null. 0 or -144; *address null on failure.
int map_attach_file(const char* path, void** address, size_t* length = nullptr);
int map_detach_file(void* address, size_t size);

#endif  // QUARVEL_LIB_SHMEM_H_
