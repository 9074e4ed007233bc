#include "qemu/net_counter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "qemu/punch_hole.h"

namespace {

const long kFileHeader = 24;  // pcap's global header
const long kRecordHeader = 16;

uint32_t little_endian(const unsigned char* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// Counts the whole records of the open dump from `offset` on.
void count_records(int fd, long& offset, double& bytes) {
  if (offset < kFileHeader) offset = kFileHeader;
  unsigned char chunk[65536];
  for (;;) {
    ssize_t got = pread(fd, chunk, sizeof chunk, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    long at = 0;
    while (at + kRecordHeader <= got) {
      long kept = static_cast<long>(little_endian(chunk + at + 8));
      uint32_t length = little_endian(chunk + at + 12);
      if (at + kRecordHeader + kept > got) break;
      bytes += length;
      at += kRecordHeader + kept;
    }
    // A record larger than the chunk (a dump kept whole packets) or one
    // still being written: read again from its start.
    if (at == 0) {
      if (got < static_cast<ssize_t>(sizeof chunk)) return;
      long kept = static_cast<long>(little_endian(chunk + 8));
      struct stat info;
      if (fstat(fd, &info) != 0 || info.st_size < offset + kRecordHeader + kept) return;
      bytes += little_endian(chunk + 12);
      offset += kRecordHeader + kept;
      continue;
    }
    offset += at;
  }
}

}  // namespace

void count_pcap_bytes(const std::string& path, long& offset, double& bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  count_records(fd, offset, bytes);
  close(fd);
}

void NET_COUNTER::update() {
  int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info;
  if (fstat(fd, &info) == 0 && info.st_size < offset_) offset_ = freed_ = 0;
  count_records(fd, offset_, bytes_);
  // Whole blocks before the first uncounted record go back to the file
  // system; QEMU's next write lands past them, at the end.
  if (punch_) punch_ = punch_read_part(fd, offset_, freed_);
  close(fd);
}
