// The byte counters read QEMU's packet dumps: whole records only, each
// once, and the dump's disk use stays bounded however much traffic passes.
#include "qemu/net_counter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "tests/support/test_support.h"

namespace {

std::string pcap_record(uint32_t kept, uint32_t length) {
  std::string record(8, '\0');
  for (uint32_t value : {kept, length}) {
    for (int i = 0; i < 4; ++i) record += static_cast<char>((value >> (8 * i)) & 0xff);
  }
  return record + std::string(kept, 'x');
}

TEST(NetCounter, CountsTheBytesOfWholeDumpRecords) {
  TEMP_DIR dir;
  std::string path = dir.file("dump.pcap");
  std::string third = pcap_record(60, 60);
  write_file(path, std::string(24, 'h') + pcap_record(64, 1514) + pcap_record(42, 42) +
                       third.substr(0, 30));
  long offset = 0;
  double bytes = 0;
  count_pcap_bytes(path, offset, bytes);
  EXPECT_EQ(bytes, 1514 + 42);
  EXPECT_EQ(offset, 24 + 16 + 64 + 16 + 42);
  // The record written meanwhile is counted once, when it is whole.
  std::string text = read_file(path) + third.substr(30);
  write_file(path, text);
  count_pcap_bytes(path, offset, bytes);
  EXPECT_EQ(bytes, 1514 + 42 + 60);
  count_pcap_bytes(path, offset, bytes);
  EXPECT_EQ(bytes, 1514 + 42 + 60);
  // A record bigger than one read of the counter (a dump of whole packets).
  write_file(path, std::string(24, 'h') + pcap_record(100000, 100000) + pcap_record(1, 7));
  offset = 0;
  bytes = 0;
  count_pcap_bytes(path, offset, bytes);
  EXPECT_EQ(bytes, 100000 + 7);
}

long disk_bytes(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_blocks) * 512 : -1;
}

// QEMU's dump written as QEMU writes it (one descriptor, sequential writes
// of one-byte records) while the counter counts each second's worth: 48 MB
// of dump, three million packets, and the file keeps only what is uncounted.
TEST(NetCounter, DiskUseStaysBoundedWhileTheCountIsRight) {
  TEMP_DIR dir;
  std::string path = dir.file("net-to-guest.pcap");
  int writer = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, std::string(24, 'h').data(), 24), 24);
  NET_COUNTER counter(path);
  double expected = 0;
  long most = 0;
  const int kRecordsPerRound = 100000;  // 1.7 MB of dump between two counts
  for (int round = 0; round < 30; ++round) {
    std::string chunk;
    for (int i = 0; i < kRecordsPerRound; ++i) {
      uint32_t length = 60 + static_cast<uint32_t>((round * 7919 + i) % 1455);
      chunk += pcap_record(1, length);
      expected += length;
    }
    // The last record of a round is cut in two by the count between them.
    size_t cut = chunk.size() - 5;
    ASSERT_EQ(write(writer, chunk.data(), cut), static_cast<ssize_t>(cut));
    counter.update();
    ASSERT_EQ(write(writer, chunk.data() + cut, 5), 5);
    long used = disk_bytes(path);
    if (used > most) most = used;
  }
  counter.update();
  close(writer);
  EXPECT_EQ(counter.bytes(), expected);
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 24 + 30L * kRecordsPerRound * 17);
  ASSERT_TRUE(counter.hole_punching()) << "this file system cannot punch holes";
  // At most one round of uncounted dump, plus a block or two.
  EXPECT_LE(most, 17L * kRecordsPerRound + 65536) << "of " << info.st_size << " bytes of dump";
  EXPECT_LE(disk_bytes(path), 65536);
  printf("dump of %ld bytes, at most %ld bytes on disk, %ld at the end\n",
         static_cast<long>(info.st_size), most, disk_bytes(path));
}

// A QEMU started again truncates its dump: the count goes on from its start.
TEST(NetCounter, ANewDumpIsCountedFromItsStart) {
  TEMP_DIR dir;
  std::string path = dir.file("dump.pcap");
  write_file(path, std::string(24, 'h') + pcap_record(1, 1000) + pcap_record(1, 2000));
  NET_COUNTER counter(path);
  counter.update();
  EXPECT_EQ(counter.bytes(), 3000);
  write_file(path, std::string(24, 'h') + pcap_record(1, 500));
  counter.update();
  EXPECT_EQ(counter.bytes(), 3500);
  NET_COUNTER missing(dir.file("none.pcap"));
  missing.update();
  EXPECT_EQ(missing.bytes(), 0);
}

}  // namespace
