// One qcow2 base per disk image for all slots of a project. The bases lie
// in a folder of the project's directory; a slot links the base it runs on
// into its own qemu/ folder (a hard link), so that the base's link count
// is the number of slots using it, kept by the kernel through any kill. A
// base the store alone still links is unused and is removed.
//
// A base is made under a lock of its own (flock: it dies with its holder),
// to a temporary name that is renamed into place once whole, so that slots
// starting together convert the image once and a half-made base is never
// used. Bases are named by the image's content, so a new image under the
// same name gets a new base and a slot keeps the very base its overlay
// was made on. Main thread only.
#ifndef QUARVEL_VMCONTROL_QEMU_QEMU_BASE_STORE_H_
#define QUARVEL_VMCONTROL_QEMU_QEMU_BASE_STORE_H_

#include <cstdint>
#include <string>

// The store's folder in the project's directory `project_dir`; "" when the
// client names none.
constexpr const char* kBaseStoreFolder = "quarvel_bases";
std::string base_store_folder(const std::string& project_dir);

// The identity of an image by its content: its size and a 64-bit digest
// of every byte, "SIZE-HEX16". The image is cut into pieces of
// kKeyPieceBytes (the last one shorter); the digest is that of the pieces'
// own digests, each as 8 little-endian bytes, in order, so that the key
// is the same however many threads read it. The pieces are read on up to
// kKeyThreads threads, no more than the CPUs this process may run on.
// Returns 0, or -1 when the file cannot be read whole (`key` is then
// empty).
constexpr size_t kKeyPieceBytes = 64u << 20;
constexpr int kKeyThreads = 8;
int image_content_key(const std::string& path, std::string& key);
// The same with the piece's size and the threads given (tests).
int image_content_key(const std::string& path, size_t piece_bytes, int threads, std::string& key);
// The digest itself (XXH64, seed 0), fed in pieces of any size.
class CONTENT_DIGEST {
 public:
  CONTENT_DIGEST();
  void update(const unsigned char* data, size_t size);
  uint64_t finish() const;

 private:
  uint64_t lanes_[4];
  unsigned char pending_[32];
  size_t pending_size_ = 0;
  uint64_t total_ = 0;
};

// What link_shared_base did.
enum BASE_LINK_RESULT {
  BASE_LINKED = 0,        // `link` is a link to the store's base
  BASE_STORE_UNUSABLE,    // the store cannot serve this slot: `reason` says why
  BASE_CONVERT_FAILED,    // qemu-img failed: `status`, with its words in `output`
  BASE_STOPPED,           // stop_requested said so while waiting for another's conversion
};

struct BASE_REQUEST {
  std::string qemu_img = "qemu-img";
  std::string image;  // the job's VDI
  std::string key;    // its image_content_key
  std::string store;  // base_store_folder
  std::string link;   // the slot's base (must not exist)
  // How long to wait for another wrapper's conversion of the same image:
  // about its own deadline, since it holds the lock that long at most.
  double wait_seconds = 1860;
  bool (*stop_requested)() = nullptr;
};

struct BASE_LINK_OUTCOME {
  BASE_LINK_RESULT result = BASE_STORE_UNUSABLE;
  std::string reason;  // BASE_STORE_UNUSABLE: what failed, with errno's words
  int status = 0;      // BASE_CONVERT_FAILED: qemu-img's status
  std::string output;  // BASE_CONVERT_FAILED: qemu-img's words
  bool converted = false;  // this call made the base
};

// Finds or makes the base of `request.key` in the store and links it to
// `request.link`; read-only (0400) and the account's own.
BASE_LINK_OUTCOME link_shared_base(const BASE_REQUEST& request);

// Removes every base of the store that no slot links any more, and stale
// temporary files and locks (those another wrapper holds are left); the
// store's folder goes once empty. Called after a slot dropped its link,
// and after one linked its base. Nothing is reported: what cannot be
// removed now goes at a later slot's start or end.
void sweep_base_store(const std::string& store);

#endif  // QUARVEL_VMCONTROL_QEMU_QEMU_BASE_STORE_H_
