// The slot boundary from outside: a hostile guest's links and huge files in
// "shared", a client with an odd segment, and a slot that stops being
// writable. Each case runs the real quarvel under client-sim.
#include <sys/stat.h>
#include <unistd.h>

#include "tests/e2e/e2e_fixture.h"

namespace {

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// "shared" in `slot` as the guest left it from an earlier run.
std::string shared_file(const std::string& slot, const std::string& name) {
  mkdir((slot + "/shared").c_str(), 0771);
  return slot + "/shared/" + name;
}

// The job's peak resident memory as client-sim reported it, in KiB. The
// sanitizers' own memory would swamp it, so their builds do not check it.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
long peak_kib(const SIM_RESULT& result) {
  size_t at = result.output.rfind(" peak resident memory ");
  return at == std::string::npos ? -1 : atol(result.output.c_str() + at + 22);
}
#endif

TEST_F(EndToEnd, TriggerBehindADirectoryLinkIsNeitherReadNorDeleted) {
  std::string outside = dir_.file("outside");
  mkdir(outside.c_str(), 0700);
  write_file(outside + "/t", "secret");
  ASSERT_EQ(symlink(outside.c_str(), shared_file(slot_, "sub").c_str()), 0);
  job("<job_duration>25</job_duration>\n<enable_shared_directory/>\n"
      "<trickle_trigger_file>sub/t</trickle_trigger_file>\n");
  guest("idle\n");
  SIM_RESULT run = this->run("");
  EXPECT_EQ(job_status(run), 0) << run.output;
  EXPECT_EQ(read_file(outside + "/t"), "secret");
  EXPECT_FALSE(in_slot("client_inbox/trickle_up_1.xml"));
  // Met on two scans, named once.
  EXPECT_EQ(count_of(log(), "WARNING: 'shared/sub/t' lies behind a symbolic link; not read.\n"), 1u)
      << log();
}

TEST_F(EndToEnd, HugeTriggerFileIsRemovedUnread) {
  ASSERT_EQ(truncate(shared_file(slot_, "big").c_str(), 0), -1);  // not there yet
  write_file(shared_file(slot_, "big"), "");
  ASSERT_EQ(truncate(shared_file(slot_, "big").c_str(), 2LL << 30), 0);  // 2 GiB, sparse
  job("<job_duration>15</job_duration>\n<enable_shared_directory/>\n"
      "<trickle_trigger_file>big</trickle_trigger_file>\n");
  guest("idle\n");
  SIM_RESULT run = this->run("");
  EXPECT_EQ(job_status(run), 0) << run.output;
  EXPECT_FALSE(in_slot("shared/big"));
  EXPECT_FALSE(in_slot("client_inbox/trickle_up_1.xml"));
  EXPECT_EQ(count_of(log(),
                     "WARNING: trickle trigger file 'shared/big' holds more than the 65536 "
                     "bytes allowed; removed unsent.\n"),
            1u)
      << log();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  long peak = peak_kib(run);
  EXPECT_GT(peak, 0) << run.output;
  EXPECT_LT(peak, 16 * 1024) << run.output;
#endif
}

TEST_F(EndToEnd, TriggerFilesFoundTogetherBecomeOneMessageEach) {
  write_file(shared_file(slot_, "a"), "<n>1</n>");
  write_file(shared_file(slot_, "b"), "<n>2</n>");
  write_file(shared_file(slot_, "c"), "<n>3</n>");
  // No --trickle: naming trigger files is enough to send trickles.
  job("<job_duration>25</job_duration>\n<enable_shared_directory/>\n"
      "<trickle_trigger_file>a</trickle_trigger_file>\n"
      "<trickle_trigger_file>b</trickle_trigger_file>\n"
      "<trickle_trigger_file>c</trickle_trigger_file>\n");
  guest("idle\n");
  SIM_RESULT run = this->run("");
  EXPECT_EQ(job_status(run), 0) << run.output;
  EXPECT_EQ(slot_file("client_inbox/trickle_up_1.xml"), "<variety>a</variety>\n<n>1</n>");
  EXPECT_EQ(slot_file("client_inbox/trickle_up_2.xml"), "<variety>b</variety>\n<n>2</n>");
  EXPECT_EQ(slot_file("client_inbox/trickle_up_3.xml"), "<variety>c</variety>\n<n>3</n>");
  EXPECT_FALSE(in_slot("shared/a") || in_slot("shared/b") || in_slot("shared/c"));
}

TEST_F(EndToEnd, CopiesReplaceLinksAndTakeTheFilesMode) {
  std::string outside = dir_.file("created_outside");
  ASSERT_EQ(symlink(outside.c_str(), shared_file(slot_, "input.txt").c_str()), 0);  // dangling
  write_file(slot_ + "/input.txt", "data");
  write_file(dir_.file("real.txt"), "linked");
  chmod(dir_.file("real.txt").c_str(), 0640);
  ASSERT_EQ(symlink(dir_.file("real.txt").c_str(), (slot_ + "/linked.txt").c_str()), 0);
  job("<job_duration>3</job_duration>\n<enable_shared_directory/>\n"
      "<copy_to_shared>input.txt</copy_to_shared>\n<copy_to_shared>linked.txt</copy_to_shared>\n");
  guest("idle\n");
  SIM_RESULT run = this->run("");
  EXPECT_EQ(job_status(run), 0) << run.output;
  EXPECT_FALSE(path_exists(outside.c_str()));
  EXPECT_FALSE(is_symbolic_link((slot_ + "/shared/input.txt").c_str()));
  EXPECT_EQ(slot_file("shared/input.txt"), "data");
  EXPECT_TRUE(has(log(), "WARNING: 'shared/input.txt' was a symbolic link; replaced.\n")) << log();
  struct stat info;
  ASSERT_EQ(lstat((slot_ + "/shared/linked.txt").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0640u);  // the file's mode, not the link's 0777
  EXPECT_EQ(slot_file("shared/linked.txt"), "linked");
}

TEST_F(EndToEnd, ShortSegmentMeansStandaloneAndNoVmIsLeft) {
  job("<job_duration>5</job_duration>\n");
  guest("idle\n");
  SIM_RESULT run = this->run("--segment-size 4096");
  EXPECT_EQ(job_status(run), 0) << run.output;
  EXPECT_TRUE(has(log(),
                  " The client's shared memory segment holds 4096 bytes, fewer than the 8192 its "
                  "channels need.\n"))
      << log();
  EXPECT_TRUE(has(log(), " Can't set up shared mem: -1. Will run in standalone mode.\n"));
  EXPECT_FALSE(has(registered_vms(), "talve_")) << registered_vms();
}

TEST_F(EndToEnd, SlotThatStopsBeingWritableIsReportedOnce) {
  job("<job_duration>28</job_duration>\n<minimum_checkpoint_interval>0</"
      "minimum_checkpoint_interval>\n");
  guest("idle\n");
  // The slot turns read-only once the state file of the start is written,
  // however long a busy machine takes to get there.
  start_session("--checkpoint-period 1");
  ASSERT_TRUE(wait_until([&] { return in_slot("vbox_checkpoint.txt"); }, 120)) << log();
  send("slot-readonly");
  ASSERT_NE(finish_session(), -1) << log();
  EXPECT_EQ(session_job_status(), 0) << session_output();
  EXPECT_GE(count_of(replay(), "\" take talve_"), 3u) << replay();
  EXPECT_EQ(count_of(log(), "WARNING: can't write vbox_checkpoint.txt in the slot directory"), 1u)
      << log();
  EXPECT_EQ(slot_file("vbox_checkpoint.txt").rfind("0.000000 ", 0), 0u);  // the last one written
  EXPECT_FALSE(has(registered_vms(), "talve_")) << registered_vms();
}

}  // namespace
