// The project's store of shared disk bases: an image's identity by its
// content, one conversion for slots that start together, no half-made
// base after a killed conversion, a new base for a changed image, the
// removal of a base no slot links, and a store that cannot serve. The
// slots are child processes of the test, each with its own copy of the
// image, as the client gives them; qemu-img is the real one, or a script
// in front of it that counts, slows or stalls the conversion.
#include "vmcontrol/qemu/qemu_base_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/file_util.h"
#include "tests/support/test_support.h"

namespace {

TEST(ContentDigest, IsXxh64AndTheSameInAnyPieces) {
  struct {
    const char* text;
    uint64_t digest;
  } const known[] = {
      {"", 0xEF46DB3751D8E999ULL},
      {"abc", 0x44BC2CF5AD770999ULL},
  };
  for (const auto& k : known) {
    CONTENT_DIGEST digest;
    digest.update(reinterpret_cast<const unsigned char*>(k.text), strlen(k.text));
    EXPECT_EQ(digest.finish(), k.digest) << k.text;
  }
  std::vector<unsigned char> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + i / 13);
  CONTENT_DIGEST whole;
  whole.update(data.data(), data.size());
  for (size_t piece : {1, 7, 31, 32, 33, 999}) {
    CONTENT_DIGEST pieces;
    for (size_t at = 0; at < data.size(); at += piece) {
      pieces.update(data.data() + at, std::min(piece, data.size() - at));
    }
    EXPECT_EQ(pieces.finish(), whole.finish()) << piece;
  }
}

TEST(ContentKey, NamesTheContentWhateverTheFilesTime) {
  TEMP_DIR dir;
  std::string image = dir.file("vm_image.vdi"), key;
  EXPECT_EQ(image_content_key(image, key), -1);
  EXPECT_EQ(key, "");
  write_file(image, "one");
  struct utimbuf stamp = {1000, 1000};
  utime(image.c_str(), &stamp);
  ASSERT_EQ(image_content_key(image, key), 0);
  std::string first = key;
  EXPECT_EQ(first.substr(0, 2), "3-");
  EXPECT_EQ(first.size(), 2u + 16u);
  // Another slot's copy, made at another time: the same image.
  stamp.modtime = 2000;
  utime(image.c_str(), &stamp);
  ASSERT_EQ(image_content_key(image, key), 0);
  EXPECT_EQ(key, first);
  // The same size and time, another content: another image.
  write_file(image, "two");
  stamp.modtime = 1000;
  utime(image.c_str(), &stamp);
  ASSERT_EQ(image_content_key(image, key), 0);
  EXPECT_NE(key, first);
}

// The image is digested in pieces on several threads: the key is the
// same whatever the threads, and names every byte of every piece, in
// order. Small pieces stand in for the real ones.
TEST(ContentKey, IsTheSameOnAnyThreadsAndNamesEveryPiece) {
  TEMP_DIR dir;
  std::string image = dir.file("vm_image.vdi");
  const size_t piece = 4096;
  std::string data(5 * piece + 123, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 4099);
  write_file(image, data);
  std::string alone;
  ASSERT_EQ(image_content_key(image, piece, 1, alone), 0);
  EXPECT_EQ(alone.substr(0, alone.find('-')), std::to_string(data.size()));
  for (int threads : {2, 3, 6, 64}) {
    std::string key;
    ASSERT_EQ(image_content_key(image, piece, threads, key), 0) << threads;
    EXPECT_EQ(key, alone) << threads;
  }
  struct {
    const char* change;
    std::string content;
  } const others[] = {
      {"a byte of the last, short piece", std::string(data).replace(data.size() - 1, 1, "x")},
      {"a byte of a middle piece", std::string(data).replace(2 * piece + 7, 1, "x")},
      {"two whole pieces swapped",
       data.substr(piece, piece) + data.substr(0, piece) + data.substr(2 * piece)},
  };
  for (const auto& other : others) {
    ASSERT_EQ(other.content.size(), data.size()) << other.change;
    write_file(image, other.content);
    std::string key;
    ASSERT_EQ(image_content_key(image, piece, 3, key), 0) << other.change;
    EXPECT_NE(key, alone) << other.change;
  }
  // Not a file's content: no key.
  std::string key = "stale";
  EXPECT_EQ(image_content_key(dir.path(), piece, 2, key), -1);
  EXPECT_EQ(key, "");
  write_file(image, "");
  ASSERT_EQ(image_content_key(image, piece, 4, key), 0);
  EXPECT_EQ(key.substr(0, 2), "0-");
}

class BaseStore : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = dir_.file("project");
    mkdir(project_.c_str(), 0755);
    store_ = base_store_folder(project_);
    image_ = dir_.file("image.vdi");
    SHELL_RESULT made = run_shell("qemu-img create -q -f vdi " + image_ + " 4M 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
    conversions_ = dir_.file("conversions");
    // In front of the real qemu-img: each conversion is counted, and slowed
    // so that the slots' starts overlap it. `exec` keeps the tool one
    // process, which the kernel ends with its caller.
    slow_img_ = dir_.file("slow-qemu-img");
    write_file(slow_img_, "#!/bin/sh\n[ \"$1\" = convert ] && echo x >> " + conversions_ +
                              " && sleep 1\nexec qemu-img \"$@\"\n");
    chmod(slow_img_.c_str(), 0755);
  }
  void TearDown() override {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // A slot's folder with its own copy of the image, at its own time.
  std::string slot(int n) {
    std::string folder = dir_.file("slot" + std::to_string(n));
    mkdir(folder.c_str(), 0700);
    EXPECT_EQ(run_shell("cp " + image_ + " " + folder + "/vm_image.vdi").status, 0);
    return folder;
  }
  BASE_REQUEST request(const std::string& slot_folder, const std::string& qemu_img) {
    BASE_REQUEST r;
    r.qemu_img = qemu_img;
    r.image = slot_folder + "/vm_image.vdi";
    EXPECT_EQ(image_content_key(r.image, r.key), 0);
    r.store = store_;
    r.link = slot_folder + "/base.qcow2";
    return r;
  }
  // link_shared_base in a child process, as another wrapper: its exit
  // status is the result.
  pid_t in_child(const BASE_REQUEST& r) {
    pid_t pid = fork();
    if (pid == 0) _exit(link_shared_base(r).result);
    children_.push_back(pid);
    return pid;
  }
  int result_of(pid_t pid) {
    int status = -1;
    waitpid(pid, &status, 0);
    children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int conversions() {
    return static_cast<int>(count_lines(conversions_));
  }
  static size_t count_lines(const std::string& path) {
    std::string text = read_file(path);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  static ino_t inode(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
  }
  static nlink_t links(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_nlink : 0;
  }
  std::string base_of(const BASE_REQUEST& r) { return store_ + "/" + r.key + ".qcow2"; }
  std::string store_files() { return run_shell("ls -A " + store_ + " 2>&1").output; }

  TEMP_DIR dir_;
  std::string project_, store_, image_, conversions_, slow_img_;
  std::vector<pid_t> children_;
};

// Slots that start together, two and then several: one conversion, every
// slot linked to the one read-only base, which goes with the last link.
TEST_F(BaseStore, SlotsStartingTogetherShareOneBaseMadeOnce) {
  for (int slots : {2, 5}) {
    SCOPED_TRACE(std::to_string(slots) + " slots");
    unlink(conversions_.c_str());
    std::vector<BASE_REQUEST> requests;
    std::vector<pid_t> pids;
    for (int n = 0; n < slots; ++n) requests.push_back(request(slot(slots * 10 + n), slow_img_));
    for (const BASE_REQUEST& r : requests) pids.push_back(in_child(r));
    for (pid_t pid : pids) EXPECT_EQ(result_of(pid), BASE_LINKED);
    EXPECT_EQ(conversions(), 1);
    std::string base = base_of(requests[0]);
    EXPECT_EQ(links(base), static_cast<nlink_t>(slots + 1));
    for (const BASE_REQUEST& r : requests) EXPECT_EQ(inode(r.link), inode(base)) << r.link;
    struct stat info;
    ASSERT_EQ(stat(base.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0400u);
    EXPECT_EQ(info.st_uid, geteuid());
    SHELL_RESULT same = run_shell("qemu-img compare -q " + image_ + " " + base + " 2>&1");
    EXPECT_EQ(same.status, 0) << same.output;
    // Each slot's end drops its link; the base stays while one remains.
    for (size_t n = 0; n < requests.size(); ++n) {
      unlink(requests[n].link.c_str());
      sweep_base_store(store_);
      bool last = n + 1 == requests.size();
      EXPECT_EQ(path_exists(base.c_str()), !last) << n;
    }
    EXPECT_FALSE(path_exists(store_.c_str())) << store_files();
  }
}

// A wrapper killed during the conversion leaves no base; the next one
// converts at once (the lock died with its holder) and the base is whole.
TEST_F(BaseStore, AConversionKilledHalfWayLeavesNoBaseAndTheNextMakesItWhole) {
  std::string stalling = dir_.file("stalling-qemu-img");
  // Half a qcow2 under the temporary name, then a wait the test cuts short.
  std::string tool_pid = dir_.file("tool.pid");
  write_file(stalling, "#!/bin/sh\nfor last; do :; done\nhead -c 100000 /dev/urandom > \"$last\"\n"
                       "echo $$ > " + tool_pid + "\nexec sleep 600\n");
  chmod(stalling.c_str(), 0755);
  BASE_REQUEST first = request(slot(1), stalling);
  std::string temporary = base_of(first) + ".tmp";
  pid_t killed = in_child(first);
  ASSERT_TRUE(wait_until([&] { return !read_file(tool_pid).empty(); }, 60));
  kill(killed, SIGKILL);
  result_of(killed);
  EXPECT_FALSE(path_exists(base_of(first).c_str()));
  EXPECT_EQ(links(first.link), 0u);
  BASE_REQUEST next = request(slot(2), "qemu-img");
  next.wait_seconds = 30;  // far more than a dead holder may keep the lock
  BASE_LINK_OUTCOME outcome = link_shared_base(next);
  ASSERT_EQ(outcome.result, BASE_LINKED) << outcome.reason << outcome.output;
  EXPECT_TRUE(outcome.converted);
  EXPECT_FALSE(path_exists(temporary.c_str()));
  SHELL_RESULT same = run_shell("qemu-img compare -q " + image_ + " " + base_of(next) + " 2>&1");
  EXPECT_EQ(same.status, 0) << same.output;
  // The stalled tool ended with its killed caller.
  pid_t tool = atoi(read_file(tool_pid).c_str());
  ASSERT_GT(tool, 0);
  EXPECT_TRUE(wait_until([&] { return kill(tool, 0) != 0; }, 60));
}

// A new version of the image under the same name: a base of its own; the
// old base stays while a slot still runs on it, and goes after.
TEST_F(BaseStore, AChangedImageGetsANewBaseAndTheOldGoesWithItsLastSlot) {
  BASE_REQUEST old_job = request(slot(1), "qemu-img");
  ASSERT_EQ(link_shared_base(old_job).result, BASE_LINKED);
  ASSERT_EQ(run_shell("qemu-img create -q -f vdi " + image_ + " 6M").status, 0);
  BASE_REQUEST new_job = request(slot(2), "qemu-img");
  ASSERT_NE(new_job.key, old_job.key);
  BASE_LINK_OUTCOME outcome = link_shared_base(new_job);
  ASSERT_EQ(outcome.result, BASE_LINKED) << outcome.reason;
  EXPECT_TRUE(outcome.converted);
  EXPECT_NE(inode(new_job.link), inode(old_job.link));
  EXPECT_TRUE(path_exists(base_of(old_job).c_str()));
  unlink(old_job.link.c_str());
  sweep_base_store(store_);
  EXPECT_FALSE(path_exists(base_of(old_job).c_str()));
  EXPECT_TRUE(path_exists(base_of(new_job).c_str()));
}

// A base whose slots the client deleted behind the wrapper's back (no
// orderly end) is removed at the next slot's start; a base being made
// (its lock held) is not.
TEST_F(BaseStore, UnusedBasesGoAtTheNextStartButNotOneBeingMade) {
  BASE_REQUEST gone = request(slot(1), "qemu-img");
  ASSERT_EQ(link_shared_base(gone).result, BASE_LINKED);
  unlink(gone.link.c_str());  // the slot's folder removed by the client
  std::string making = store_ + "/1-00000000000000aa";
  write_file(making + ".qcow2.tmp", "half");
  int held = open((making + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  ASSERT_EQ(run_shell("qemu-img create -q -f vdi " + image_ + " 6M").status, 0);
  BASE_REQUEST next = request(slot(2), "qemu-img");
  ASSERT_EQ(link_shared_base(next).result, BASE_LINKED);
  EXPECT_FALSE(path_exists(base_of(gone).c_str())) << store_files();
  EXPECT_TRUE(path_exists((making + ".qcow2.tmp").c_str()));
  close(held);
  unlink(next.link.c_str());
  sweep_base_store(store_);
  EXPECT_FALSE(path_exists(store_.c_str())) << store_files();
}

// A wrapper waiting for another's conversion gives way to a client
// request, and waits no longer than its bound.
TEST_F(BaseStore, AWaitForAnothersConversionEndsForARequestOrItsBound) {
  BASE_REQUEST r = request(slot(1), "qemu-img");
  mkdir(store_.c_str(), 0700);
  int held = open((store_ + "/" + r.key + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  static int asked;
  asked = 0;
  r.stop_requested = [] { return ++asked > 3; };
  EXPECT_EQ(link_shared_base(r).result, BASE_STOPPED);
  r.stop_requested = nullptr;
  r.wait_seconds = 0.5;
  BASE_LINK_OUTCOME outcome = link_shared_base(r);
  EXPECT_EQ(outcome.result, BASE_STORE_UNUSABLE);
  EXPECT_NE(outcome.reason.find("took longer than"), std::string::npos) << outcome.reason;
  EXPECT_EQ(links(r.link), 0u);
  close(held);
}

// A base a wrapper left writable (killed between the rename and the
// chmod) is made read-only again by the next slot that links it.
TEST_F(BaseStore, ABaseLeftWritableIsLinkedReadOnly) {
  BASE_REQUEST r = request(slot(1), "qemu-img");
  mkdir(store_.c_str(), 0700);
  SHELL_RESULT made =
      run_shell("qemu-img convert -O qcow2 " + r.image + " " + base_of(r) + " 2>&1");
  ASSERT_EQ(made.status, 0) << made.output;
  chmod(base_of(r).c_str(), 0644);
  BASE_LINK_OUTCOME outcome = link_shared_base(r);
  ASSERT_EQ(outcome.result, BASE_LINKED) << outcome.reason;
  EXPECT_FALSE(outcome.converted);
  struct stat info;
  ASSERT_EQ(stat(r.link.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0400u);
  // A symlink under a base's name is not followed to change another file.
  BASE_REQUEST other = request(slot(2), "qemu-img");
  other.key = "1-00000000000000bb";
  std::string target = dir_.file("someone_elses_file");
  write_file(target, "text");
  chmod(target.c_str(), 0644);
  ASSERT_EQ(symlink(target.c_str(), base_of(other).c_str()), 0);
  link_shared_base(other);
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

// A store the slot cannot hard-link from although it is on the slot's
// file system (a bind mount of the project folder: link says EXDEV) is
// found before any conversion, not after a whole one that is thrown away.
TEST_F(BaseStore, AStoreBehindAnotherMountIsRefusedBeforeConverting) {
  std::string mounted = dir_.file("mounted_project");
  mkdir(mounted.c_str(), 0755);
  std::string reason_file = dir_.file("reason");
  BASE_REQUEST r = request(slot(1), slow_img_);
  r.store = base_store_folder(mounted);
  pid_t pid = fork();
  if (pid == 0) {
    // A mount namespace of the child's own: as root, or as an ordinary
    // account in a user namespace of its own where the host allows one.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWNS) != 0) {
      if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(100);
      write_file("/proc/self/setgroups", "deny");
      write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
      write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(project_.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      _exit(100);
    }
    BASE_LINK_OUTCOME outcome = link_shared_base(r);
    write_file(reason_file, outcome.reason);
    _exit(outcome.result);
  }
  children_.push_back(pid);
  int result = result_of(pid);
  if (result == 100) {
    printf("skipped: no mount namespace of its own here\n");
    return;
  }
  EXPECT_EQ(result, BASE_STORE_UNUSABLE);
  EXPECT_NE(read_file(reason_file).find("Invalid cross-device link"), std::string::npos)
      << read_file(reason_file);
  EXPECT_EQ(conversions(), 0);
  EXPECT_FALSE(path_exists(r.link.c_str()));
  EXPECT_FALSE(path_exists((store_ + "/" + r.key + ".qcow2").c_str())) << store_files();
}

// Where the store cannot serve the slot, it says why and links nothing.
TEST_F(BaseStore, AStoreThatCannotServeSaysWhy) {
  std::string file = dir_.file("a_file");
  write_file(file, "");
  struct {
    const char* name;
    std::string project;
    const char* reason;
  } cases[] = {
      {"project folder is a file", file, "cannot make"},
      {"another file system", "/dev/shm", "another file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat shm, here;
    if (c.project == "/dev/shm" && (stat("/dev/shm", &shm) != 0 ||
                                    stat(dir_.path().c_str(), &here) != 0 ||
                                    shm.st_dev == here.st_dev)) {
      printf("skipped: /dev/shm is not another file system here\n");
      continue;
    }
    BASE_REQUEST r = request(slot(1), "qemu-img");
    r.store = c.project + "/quarvel_bases_test_" + std::to_string(getpid());
    BASE_LINK_OUTCOME outcome = link_shared_base(r);
    EXPECT_EQ(outcome.result, BASE_STORE_UNUSABLE);
    EXPECT_NE(outcome.reason.find(c.reason), std::string::npos) << outcome.reason;
    EXPECT_FALSE(path_exists(r.link.c_str()));
    // Nor is an empty store folder left in the project's folder.
    EXPECT_FALSE(path_exists(r.store.c_str()));
    rmdir(r.store.c_str());
  }
  if (geteuid() != 0) {
    // An ordinary account's project folder it may not write.
    chmod(project_.c_str(), 0555);
    BASE_REQUEST r = request(slot(2), "qemu-img");
    BASE_LINK_OUTCOME outcome = link_shared_base(r);
    EXPECT_EQ(outcome.result, BASE_STORE_UNUSABLE);
    EXPECT_NE(outcome.reason.find("Permission denied"), std::string::npos) << outcome.reason;
    chmod(project_.c_str(), 0755);
  }
}

}  // namespace
