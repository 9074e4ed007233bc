/*
 * Wraps two kinds of shared memory behind error codes. System V segments are looked up again from
 * their key on each call, so no id is kept between calls; creating one ends by attaching it
 * through the same path as an existing one. File mappings are set up from a path and need their
 * length again when unmapped, so the caller must keep it.
 */
#include "lib/shmem.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "lib/errors.h"

int shm_create_segment(key_t key, size_t size, gid_t gid, void** address) {
  int id = shmget(key, size, IPC_CREAT | 0666);
  if (id < 0) id = shmget(key, size, IPC_CREAT | 0600);
  if (id < 0) {
    perror("shmget");
    fprintf(stderr, "shmem size: %d\n", static_cast<int>(size));
    return ERR_SHMGET_FAILED;
  }
  // IPC_SET writes owner, group and mode together, so the current values are read first and only
  // the group is replaced.
  if (gid != 0) {
    struct shmid_ds info;
    if (shmctl(id, IPC_STAT, &info) != 0) {
      perror("shmget: shmctl STAT");
      return ERR_SHMGET_FAILED;
    }
    info.shm_perm.gid = gid;
    if (shmctl(id, IPC_SET, &info) != 0) {
      perror("shmget: shmctl IPC_SET");
      return ERR_SHMGET_FAILED;
    }
  }
  return attach_shmem(key, address);
}

int attach_shmem(key_t key, void** address, size_t min_size, size_t* size) {
  // Size 0 without IPC_CREAT only looks up an existing segment and never makes one.
  int id = shmget(key, 0, 0);
  if (id < 0) {
    perror("shmget in attach_shmem");
    return ERR_SHMGET_FAILED;
  }
  // A segment shorter than its user's layout would be written past its end.
  struct shmid_ds info;
  if (shmctl(id, IPC_STAT, &info) != 0) {
    perror("shmctl STAT in attach_shmem");
    return ERR_SHMCTL_FAILED;
  }
  // Stored before the size check, so a caller that gets ERR_WRONG_SIZE can still see the actual
  // size.
  if (size != nullptr) *size = static_cast<size_t>(info.shm_segsz);
  if (static_cast<size_t>(info.shm_segsz) < min_size) return ERR_WRONG_SIZE;
  void* attached = shmat(id, nullptr, 0);
  if (attached == reinterpret_cast<void*>(-1)) {
    perror("shmat");
    return ERR_SHMAT_FAILED;
  }
  *address = attached;
  return 0;
}

int shm_detach_segment(void* address) {
  return shmdt(address);
}

int shm_remove_segment(key_t key) {
  int id = shmget(key, 0, 0);
  if (id < 0) return 0;
  struct shmid_ds info;
  if (shmctl(id, IPC_STAT, &info) != 0) {
    perror("shmctl STAT");
    return ERR_SHMCTL_FAILED;
  }
  // Processes still attached keep their mapping; the system frees the segment after the last one
  // detaches.
  if (shmctl(id, IPC_RMID, nullptr) != 0) {
    perror("shmctl RMID");
    return ERR_SHMCTL_FAILED;
  }
  return 0;
}

int shm_print_segment(key_t key) {
  int id = shmget(key, 0, 0);
  if (id < 0) return ERR_SHMGET_FAILED;
  struct shmid_ds info;
  if (shmctl(id, IPC_STAT, &info) != 0) return ERR_SHMGET_FAILED;
  fprintf(stderr, "shmem key: %x\t\tid: %d, size: %d, nattach: %d\n", static_cast<unsigned>(key),
          id, static_cast<int>(info.shm_segsz), static_cast<int>(info.shm_nattch));
  return 0;
}

int map_create_file(const char* path, size_t size, void** address) {
  *address = nullptr;
  if (size == 0) return ERR_SHMGET_FAILED;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return ERR_SHMGET_FAILED;
  struct stat info;
  if (fstat(fd, &info) != 0) {
    close(fd);
    return ERR_SHMGET_FAILED;
  }
  // Writing the last byte extends a short file: for size 4096 that is offset 4095, and the gap
  // reads as zeros. Without it, touching mapped pages past the file's end would raise SIGBUS. A
  // longer file is not cut.
  if (static_cast<size_t>(info.st_size) < size) {
    char zero = 0;
    if (pwrite(fd, &zero, 1, static_cast<off_t>(size - 1)) != 1) {
      close(fd);
      return ERR_SHMGET_FAILED;
    }
  }
  void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  if (mapped == MAP_FAILED) return ERR_SHMGET_FAILED;
  *address = mapped;
  return 0;
}

int map_attach_file(const char* path, void** address, size_t* length) {
  *address = nullptr;
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return ERR_SHMGET_FAILED;
  struct stat info;
  // mmap refuses a length of 0, so an empty file is turned away first.
  if (fstat(fd, &info) != 0 || info.st_size == 0) {
    close(fd);
    return ERR_SHMGET_FAILED;
  }
  size_t size = static_cast<size_t>(info.st_size);
  void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (mapped == MAP_FAILED) return ERR_SHMGET_FAILED;
  *address = mapped;
  if (length != nullptr) *length = size;
  return 0;
}

int map_detach_file(void* address, size_t size) {
  return munmap(address, size);
}
