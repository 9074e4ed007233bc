/*
 * Checks the two kinds of memory a client and a job can share: System V segments found by a key,
 * and files mapped into memory. Data written through one address has to show up through a second
 * one, and a failed attach has to report why and leave no usable address. A segment outlives its
 * process, so each case that creates one detaches its addresses and removes the key at the end.
 */
#include "lib/shmem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/test_support.h"

namespace {

TEST(Shmem, AttachingAMissingSegmentFails) {
  STDERR_CAPTURE capture;
  void* address = nullptr;
  EXPECT_EQ(attach_shmem(0x7eadbeef, &address), -144);
  EXPECT_EQ(capture.stop().rfind("shmget in attach_shmem: ", 0), 0u);
  // Removing a segment that does not exist counts as success, so cleanup can run without knowing
  // whether one was created.
  EXPECT_EQ(shm_remove_segment(0x7eadbeef), 0);
}

TEST(Shmem, SegmentIsSharedAndReported) {
  // The low 24 bits of the process id keep test processes running at the same time off each
  // other's segment.
  key_t key = static_cast<key_t>(0x52000000 | (getpid() & 0xffffff));
  void* created = nullptr;
  ASSERT_EQ(shm_create_segment(key, 8192, 0, &created), 0);
  void* attached = nullptr;
  ASSERT_EQ(attach_shmem(key, &attached), 0);
  static_cast<char*>(created)[100] = 42;
  EXPECT_EQ(static_cast<char*>(attached)[100], 42);
  STDERR_CAPTURE capture;
  EXPECT_EQ(shm_print_segment(key), 0);
  // Both attachments belong to this one process, yet each adds to the count.
  EXPECT_NE(capture.stop().find("size: 8192, nattach: 2\n"), std::string::npos);
  shm_detach_segment(attached);
  shm_detach_segment(created);
  EXPECT_EQ(shm_remove_segment(key), 0);
  EXPECT_EQ(shm_print_segment(key), -144);
}

TEST(Shmem, ShortSegmentIsMeasuredAndNotAttached) {
  key_t key = static_cast<key_t>(0x53000000 | (getpid() & 0xffffff));
  void* created = nullptr;
  ASSERT_EQ(shm_create_segment(key, 4096, 0, &created), 0);
  void* attached = nullptr;
  size_t size = 0;
  EXPECT_EQ(attach_shmem(key, &attached, 8192, &size), -200);
  EXPECT_EQ(attached, nullptr);
  EXPECT_EQ(size, 4096u);
  STDERR_CAPTURE capture;
  EXPECT_EQ(shm_print_segment(key), 0);
  EXPECT_NE(capture.stop().find("nattach: 1\n"), std::string::npos);  // only the creator
  ASSERT_EQ(attach_shmem(key, &attached, 4096, &size), 0);
  EXPECT_NE(attached, nullptr);
  shm_detach_segment(attached);
  shm_detach_segment(created);
  EXPECT_EQ(shm_remove_segment(key), 0);
}

TEST(Shmem, MappedFiles) {
  TEMP_DIR dir;
  write_file("long", std::string(10000, 'x'));
  void* address = nullptr;
  ASSERT_EQ(map_create_file("long", 8192, &address), 0);
  struct stat info;
  stat("long", &info);
  EXPECT_EQ(info.st_size, 10000);  // a longer file keeps its length
  map_detach_file(address, 8192);

  ASSERT_EQ(map_create_file("new", 8192, &address), 0);
  stat("new", &info);
  EXPECT_EQ(info.st_size, 8192);
  static_cast<char*>(address)[5] = 'z';
  void* again = nullptr;
  size_t length = 0;
  ASSERT_EQ(map_attach_file("new", &again, &length), 0);
  EXPECT_EQ(length, 8192u);
  EXPECT_EQ(static_cast<char*>(again)[5], 'z');
  map_detach_file(again, length);
  map_detach_file(address, 8192);

  write_file("empty", "");
  // Starts as a non-null pointer, so the null check below proves that the failed call cleared it.
  address = &length;
  EXPECT_EQ(map_attach_file("empty", &address), -144);
  EXPECT_EQ(address, nullptr);
  EXPECT_EQ(map_attach_file("missing", &address), -144);
  EXPECT_EQ(map_create_file("zero", 0, &address), -144);
}

}  // namespace
