#include "vmcontrol/qemu/qemu_base_store.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/clock.h"
#include "lib/file_util.h"
#include "qemu/qemu_image.h"

namespace {

constexpr uint64_t kPrime1 = 11400714785074694791ULL;
constexpr uint64_t kPrime2 = 14029467366897019727ULL;
constexpr uint64_t kPrime3 = 1609587929392839161ULL;
constexpr uint64_t kPrime4 = 9650029242287828579ULL;
constexpr uint64_t kPrime5 = 2870177450012600261ULL;

constexpr const char* kBaseSuffix = ".qcow2";
constexpr const char* kTemporarySuffix = ".qcow2.tmp";  // make_qcow2_base's name while it writes
constexpr const char* kLockSuffix = ".lock";

uint64_t rotate_left(uint64_t x, int bits) {
  return (x << bits) | (x >> (64 - bits));
}

uint64_t digest_round(uint64_t lane, uint64_t input) {
  lane += input * kPrime2;
  return rotate_left(lane, 31) * kPrime1;
}

uint64_t merge_lane(uint64_t hash, uint64_t lane) {
  hash ^= digest_round(0, lane);
  return hash * kPrime1 + kPrime4;
}

// Little-endian reads, whatever the host's order (one load on x86).
uint64_t read64(const unsigned char* p) {
  uint64_t value;
  memcpy(&value, p, sizeof value);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  value = __builtin_bswap64(value);
#endif
  return value;
}

uint32_t read32(const unsigned char* p) {
  uint32_t value;
  memcpy(&value, p, sizeof value);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  value = __builtin_bswap32(value);
#endif
  return value;
}

bool ends_with(const std::string& text, const char* suffix) {
  size_t n = strlen(suffix);
  return text.size() > n && text.compare(text.size() - n, n, suffix) == 0;
}

std::string without(const std::string& text, const char* suffix) {
  return text.substr(0, text.size() - strlen(suffix));
}

// A key names files of the store: digits, hex digits and '-' only.
bool is_key(const std::string& key) {
  if (key.empty() || key.size() > 64) return false;
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
  }
  return true;
}

// The key's lock, taken: 0 with `fd` holding it; -1 when it cannot be made
// (errno), -2 when stop_requested said so, -3 when another holds it past
// `wait_seconds` (at once when 0). A lock file removed by its holder while
// this one waited is not the lock any more: the wait starts over on the
// file that now has the name.
int lock_key(const std::string& path, double wait_seconds, bool (*stop_requested)(), int& fd) {
  double deadline = monotonic_seconds() + wait_seconds;
  for (;;) {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int error = errno;
      if (error != EWOULDBLOCK && error != EINTR) {
        close(fd);
        errno = error;
        return -1;
      }
      bool stop = stop_requested != nullptr && stop_requested();
      if (stop || monotonic_seconds() >= deadline) {
        close(fd);
        return stop ? -2 : -3;
      }
      sleep_seconds(0.1);
    }
    struct stat held, named;
    if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return 0;
    }
    close(fd);
  }
}

void sync_folder(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string reason_with_errno(const std::string& what) {
  return what + ": " + strerror(errno);
}

// Why the store's folder cannot serve the slot, or "".
std::string store_refusal(const std::string& store, const std::string& link) {
  struct stat folder, slot;
  if (stat(store.c_str(), &folder) != 0) return reason_with_errno("cannot examine " + store);
  if (!S_ISDIR(folder.st_mode)) return store + " is not a folder";
  if (stat(folder_of(link).c_str(), &slot) != 0) return reason_with_errno("cannot examine the slot");
  // A hard link, which counts the slots using a base, cannot cross file systems.
  if (folder.st_dev != slot.st_dev) return store + " is on another file system than the slot";
  if (access(store.c_str(), W_OK | X_OK) != 0) return reason_with_errno("cannot write " + store);
  return "";
}

// The store's folder, made when missing, on the slot's file system: "" or
// why it cannot serve (a folder made for nothing is removed again).
std::string usable_store(const std::string& store, const std::string& link) {
  bool made = mkdir(store.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return reason_with_errno("cannot make " + store);
  std::string refusal = store_refusal(store, link);
  if (made && !refusal.empty()) rmdir(store.c_str());
  return refusal;
}

// Mode 0400 for the regular file `path`; a symlink under its name is
// not followed.
void make_read_only(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) fchmod(fd, 0400);
  close(fd);
}

// The store's base of `key` made when missing; the key's lock (the file
// `lock`) is held.
BASE_LINK_OUTCOME make_or_find(const BASE_REQUEST& request, const std::string& base,
                               const std::string& lock) {
  BASE_LINK_OUTCOME outcome;
  if (!path_exists(base.c_str())) {
    // A link can fail on one file system too (another mount of it): tried
    // with the lock file before a whole conversion is made for nothing,
    // under a name that is never taken for a base.
    std::string trial = request.link + ".tmp";
    unlink(trial.c_str());
    if (link(lock.c_str(), trial.c_str()) != 0) {
      outcome.reason = reason_with_errno("cannot link from " + request.store + " into the slot");
      return outcome;
    }
    unlink(trial.c_str());
    std::string output;
    int status = make_qcow2_base(request.qemu_img, request.image, base, output);
    if (status != 0) {
      outcome.result = BASE_CONVERT_FAILED;
      outcome.status = status;
      outcome.output = output;
      return outcome;
    }
    outcome.converted = true;
    sync_folder(request.store);
  }
  // Read-only for every slot: QEMU and qemu-img open a backing file
  // read-only, and nothing may change what other slots' overlays rest on.
  // Made so again for a base whose maker was killed before it could.
  make_read_only(base);
  if (link(base.c_str(), request.link.c_str()) != 0) {
    outcome.result = BASE_STORE_UNUSABLE;
    outcome.reason = reason_with_errno("cannot link " + base);
    return outcome;
  }
  outcome.result = BASE_LINKED;
  return outcome;
}

// Removes the store's files of `key` when no slot links its base and no
// wrapper holds its lock.
void sweep_key(const std::string& store, const std::string& key) {
  std::string base = store + "/" + key + kBaseSuffix;
  struct stat info;
  if (stat(base.c_str(), &info) == 0 && info.st_nlink > 1) return;
  int fd = -1;
  if (lock_key(store + "/" + key + kLockSuffix, 0, nullptr, fd) != 0) return;
  if (stat(base.c_str(), &info) != 0 || info.st_nlink == 1) {
    unlink(base.c_str());
    unlink((store + "/" + key + kTemporarySuffix).c_str());
    // Whoever waits on this lock file finds it gone and takes the new one.
    unlink((store + "/" + key + kLockSuffix).c_str());
  }
  close(fd);
}

// One image's pieces, digested by several threads: each takes the next
// piece nobody has taken.
struct KEY_WORK {
  int fd = -1;
  uint64_t size = 0;
  size_t piece_bytes = 0;
  size_t pieces = 0;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<uint64_t> digests;  // one per piece, each written by one thread
};

constexpr size_t kKeyReadBytes = 256u << 10;  // within a core's caches
constexpr size_t kKeyStackBytes = 64u << 10;

bool digest_piece(KEY_WORK& work, size_t index, unsigned char* buffer) {
  uint64_t at = static_cast<uint64_t>(index) * work.piece_bytes;
  uint64_t end = std::min<uint64_t>(work.size, at + work.piece_bytes);
  CONTENT_DIGEST digest;
  while (at < end) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kKeyReadBytes, end - at));
    ssize_t count = pread(work.fd, buffer, want, static_cast<off_t>(at));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;  // a read error, or the file shrank meanwhile
    digest.update(buffer, static_cast<size_t>(count));
    at += static_cast<uint64_t>(count);
  }
  work.digests[index] = digest.finish();
  return true;
}

// One thread's part: its own buffer, no allocation (a thread that
// allocates gets an arena of its own, which the process keeps).
struct KEY_WORKER {
  KEY_WORK* work;
  unsigned char* buffer;  // kKeyReadBytes
};

void* digest_worker(void* argument) {
  KEY_WORKER& worker = *static_cast<KEY_WORKER*>(argument);
  KEY_WORK& work = *worker.work;
  for (;;) {
    size_t index = work.next.fetch_add(1);
    if (index >= work.pieces || work.failed.load()) break;
    if (!digest_piece(work, index, worker.buffer)) work.failed.store(true);
  }
  return nullptr;
}

// At most `wanted`, no more than the pieces nor the CPUs this process may
// run on.
int digest_threads(int wanted, size_t pieces) {
  int cpus = 1;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  size_t count = std::min<size_t>(pieces, static_cast<size_t>(std::max(1, std::min(wanted, cpus))));
  return static_cast<int>(std::max<size_t>(count, 1));
}

// Digests every piece: this thread and helpers beside it, which take no
// signal (the process's handlers and timers stay this thread's and the
// timer thread's). A helper that cannot be made leaves its share to the
// others.
void digest_pieces(KEY_WORK& work, int wanted) {
  int count = digest_threads(wanted, work.pieces);
  // The buffers are mapped for this call alone, so that the memory goes
  // back to the system once the key is made.
  size_t bytes = kKeyReadBytes * static_cast<size_t>(count);
  void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    work.failed.store(true);
    return;
  }
  std::vector<KEY_WORKER> workers;
  for (int i = 0; i < count; ++i) {
    workers.push_back({&work, static_cast<unsigned char*>(mapped) + kKeyReadBytes * i});
  }
  std::vector<pthread_t> helpers;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kKeyStackBytes);
  for (int i = 1; i < count; ++i) {
    pthread_t helper;
    if (pthread_create(&helper, &attributes, digest_worker, &workers[i]) == 0) {
      helpers.push_back(helper);
    }
  }
  pthread_attr_destroy(&attributes);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  digest_worker(&workers[0]);
  for (pthread_t helper : helpers) pthread_join(helper, nullptr);
  munmap(mapped, bytes);
}

}  // namespace

std::string base_store_folder(const std::string& project_dir) {
  if (project_dir.empty()) return "";
  return project_dir + "/" + kBaseStoreFolder;
}

CONTENT_DIGEST::CONTENT_DIGEST()
    : lanes_{kPrime1 + kPrime2, kPrime2, 0, static_cast<uint64_t>(0) - kPrime1} {}

void CONTENT_DIGEST::update(const unsigned char* data, size_t size) {
  total_ += size;
  if (pending_size_ > 0) {
    size_t take = 32 - pending_size_ < size ? 32 - pending_size_ : size;
    memcpy(pending_ + pending_size_, data, take);
    pending_size_ += take;
    data += take;
    size -= take;
    if (pending_size_ < 32) return;
    for (int i = 0; i < 4; ++i) lanes_[i] = digest_round(lanes_[i], read64(pending_ + 8 * i));
    pending_size_ = 0;
  }
  for (; size >= 32; data += 32, size -= 32) {
    for (int i = 0; i < 4; ++i) lanes_[i] = digest_round(lanes_[i], read64(data + 8 * i));
  }
  memcpy(pending_, data, size);
  pending_size_ = size;
}

uint64_t CONTENT_DIGEST::finish() const {
  uint64_t hash;
  if (total_ >= 32) {
    hash = rotate_left(lanes_[0], 1) + rotate_left(lanes_[1], 7) + rotate_left(lanes_[2], 12) +
           rotate_left(lanes_[3], 18);
    for (uint64_t lane : lanes_) hash = merge_lane(hash, lane);
  } else {
    hash = kPrime5;
  }
  hash += total_;
  const unsigned char* p = pending_;
  size_t left = pending_size_;
  for (; left >= 8; p += 8, left -= 8) {
    hash ^= digest_round(0, read64(p));
    hash = rotate_left(hash, 27) * kPrime1 + kPrime4;
  }
  if (left >= 4) {
    hash ^= static_cast<uint64_t>(read32(p)) * kPrime1;
    hash = rotate_left(hash, 23) * kPrime2 + kPrime3;
    p += 4;
    left -= 4;
  }
  for (; left > 0; ++p, --left) {
    hash ^= *p * kPrime5;
    hash = rotate_left(hash, 11) * kPrime1;
  }
  hash ^= hash >> 33;
  hash *= kPrime2;
  hash ^= hash >> 29;
  hash *= kPrime3;
  hash ^= hash >> 32;
  return hash;
}

int image_content_key(const std::string& path, std::string& key) {
  return image_content_key(path, kKeyPieceBytes, kKeyThreads, key);
}

int image_content_key(const std::string& path, size_t piece_bytes, int threads, std::string& key) {
  key.clear();
  if (piece_bytes == 0) return -1;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return -1;
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  KEY_WORK work;
  work.fd = fd;
  work.size = static_cast<uint64_t>(info.st_size);
  work.piece_bytes = piece_bytes;
  work.pieces = static_cast<size_t>((work.size + piece_bytes - 1) / piece_bytes);
  work.digests.assign(work.pieces, 0);
  digest_pieces(work, threads);
  close(fd);
  if (work.failed.load()) return -1;
  CONTENT_DIGEST digest;
  for (uint64_t piece : work.digests) {
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(piece >> (8 * i));
    digest.update(bytes, sizeof bytes);
  }
  char text[48];
  snprintf(text, sizeof text, "%llu-%016llx", static_cast<unsigned long long>(work.size),
           static_cast<unsigned long long>(digest.finish()));
  key = text;
  return 0;
}

BASE_LINK_OUTCOME link_shared_base(const BASE_REQUEST& request) {
  BASE_LINK_OUTCOME outcome;
  if (!is_key(request.key)) {
    outcome.reason = "the image has no identity";
    return outcome;
  }
  std::string base = request.store + "/" + request.key + kBaseSuffix;
  std::string lock = request.store + "/" + request.key + kLockSuffix;
  int fd = -1;
  // Another slot's sweep may remove the empty folder between its making
  // and the lock's: made again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    outcome.reason = usable_store(request.store, request.link);
    if (!outcome.reason.empty()) return outcome;
    int locked = lock_key(lock, request.wait_seconds, request.stop_requested, fd);
    if (locked == 0) break;
    if (locked == -2) {
      outcome.result = BASE_STOPPED;
      return outcome;
    }
    if (locked == -3) {
      outcome.reason = "another slot's conversion of this image took longer than " +
                       std::to_string(static_cast<int>(request.wait_seconds)) + " s";
      return outcome;
    }
    int error = errno;
    outcome.reason = reason_with_errno("cannot lock " + lock);
    if (error != ENOENT) return outcome;
  }
  if (fd < 0) return outcome;
  outcome = make_or_find(request, base, lock);
  if (outcome.result != BASE_LINKED) {
    struct stat info;
    if (stat(base.c_str(), &info) == 0 && info.st_nlink == 1) unlink(base.c_str());
  }
  close(fd);
  sweep_base_store(request.store);
  return outcome;
}

void sweep_base_store(const std::string& store) {
  if (store.empty()) return;
  DIR_SCANNER scan = dir_scan_open(store.c_str());
  if (scan == nullptr) return;
  std::vector<std::string> keys;
  std::string name;
  while (dir_scan_next(scan, name)) {
    std::string key = ends_with(name, kTemporarySuffix) ? without(name, kTemporarySuffix)
                      : ends_with(name, kBaseSuffix)    ? without(name, kBaseSuffix)
                      : ends_with(name, kLockSuffix)    ? without(name, kLockSuffix)
                                                        : "";
    if (is_key(key)) keys.push_back(key);
  }
  dir_scan_close(scan);
  for (const std::string& key : keys) sweep_key(store, key);
  rmdir(store.c_str());  // only once empty
}
