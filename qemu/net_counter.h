// The bytes through a guest's NIC, counted from the packet dumps QEMU
// writes (its filter-dump objects, one per direction, each keeping only a
// packet's length and one byte of it: 17 bytes of dump a packet). What has
// been counted is freed from the disk by punching a hole in the dump, so
// that the dump stays a sparse file whose disk use does not grow with the
// traffic: at most the records written since the last count, plus a block.
#ifndef QUARVEL_QEMU_NET_COUNTER_H_
#define QUARVEL_QEMU_NET_COUNTER_H_

#include <string>

// Sums the packet lengths of the whole pcap records of `path` from
// `offset` on, into `bytes`, and moves `offset` past them; a record still
// being written is left for the next call. A missing file adds nothing.
// An offset before the first record starts at the first record.
void count_pcap_bytes(const std::string& path, long& offset, double& bytes);

// One direction's counter. Not thread-safe; one owner calls update().
class NET_COUNTER {
 public:
  explicit NET_COUNTER(std::string path) : path_(std::move(path)) {}
  // Counts what QEMU wrote since the last call and frees the disk blocks
  // before the first uncounted record. A dump that shrank (QEMU started
  // again and truncated it) is counted from its start. On a file system
  // that cannot punch holes the counting goes on and the dump keeps its
  // blocks (hole_punching() turns false).
  void update();
  double bytes() const { return bytes_; }
  bool hole_punching() const { return punch_; }

 private:
  std::string path_;
  long offset_ = 0;
  long freed_ = 0;  // the dump's first bytes already freed
  double bytes_ = 0;
  bool punch_ = true;
};

#endif  // QUARVEL_QEMU_NET_COUNTER_H_
