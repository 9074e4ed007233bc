// The QEMU controller's answers to faults that must never cost the job:
// the slot's disk full (QEMU's io-error pause, a record that finds no
// room), a start from a snapshot that fails, QEMU killed while it saves;
// and its answers as VirtualBox gives them: the floppy text once per VM,
// the images gone with the media. Real QEMU, with disks that boot nothing
// or a boot sector that only writes its disk. The full disks are small
// tmpfs mounts (root only; skipped otherwise).
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <atomic>
#include <thread>

#include "floppyio/floppy_io.h"
#include "lib/clock.h"
#include "tests/vmcontrol/qemu/qemu_fixture.h"

namespace {

// The slot on a tmpfs of its own, with room for `size` and at most 1000
// files; unmounted with the fixture.
class QemuFaultTest : public QemuTest {
 protected:
  void TearDown() override {
    QemuTest::TearDown();
    if (mounted_) umount2(slot_.c_str(), MNT_DETACH);
  }
  bool slot_on_tmpfs(const std::string& size) {
    if (geteuid() != 0) return false;
    SHELL_RESULT mounted =
        run_shell("mount -t tmpfs -o size=" + size + ",nr_inodes=1000 tmpfs " + slot_ + " 2>&1");
    if (mounted.status != 0) return false;
    mounted_ = true;
    return chdir(slot_.c_str()) == 0;
  }
  // No new file can be made in the slot beyond `more`: the inodes run out.
  void allow_new_files(int more) {
    struct statvfs info;
    ASSERT_EQ(statvfs(slot_.c_str(), &info), 0);
    unsigned long used = info.f_files - info.f_ffree;
    SHELL_RESULT remounted = run_shell("mount -o remount,nr_inodes=" +
                                       std::to_string(used + more) + " " + slot_ + " 2>&1");
    ASSERT_EQ(remounted.status, 0) << remounted.output;
  }
  bool mounted_ = false;
};

// A guest that writes its disk until the slot's disk is full: QEMU stops
// it (io-error), and the controller says the slot's disk is full, the
// host's fault, never a paused VM to resume.
TEST_F(QemuFaultTest, AFullDiskStopsTheVmAsAHostFault) {
  if (!slot_on_tmpfs("8m")) GTEST_SKIP() << "needs root: the slot on a small tmpfs";
  write_file(slot_ + "/init_data.xml", "<app_init_data>\n<slot>4</slot>\n</app_init_data>\n");
  ASSERT_TRUE(make_disk_writer_vdi(slot_ + "/vm_image.vdi", 256));
  ASSERT_EQ(start(*control_, false), 0);
  EXPECT_EQ(control_->host_fault_reason(), nullptr);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(wait_until(
      [&] {
        control_->poll_state(false);
        return control_->host_fault_reason() != nullptr;
      },
      120))
      << control_->state_name;
  testing::internal::GetCapturedStderr();
  EXPECT_STREQ(control_->host_fault_reason(), "The slot's disk is full.");
  EXPECT_TRUE(has(control_->vm_log_text, "a write to its disk found no room")) << control_->vm_log_text;
  EXPECT_EQ(control_->power_off(), 0);
  EXPECT_EQ(control_->check_registration(), 0);  // the VM is kept for the retry
  control_->tear_down();
}

// The records the VM's start and its checkpoints write, on a disk that
// has no room left for them: the slot's disk is full, the host's fault;
// the previous snapshot stays current.
TEST_F(QemuFaultTest, RecordsThatFindNoRoomAreAFullDisk) {
  if (!slot_on_tmpfs("64m")) GTEST_SKIP() << "needs root: the slot on a small tmpfs";
  write_file(slot_ + "/init_data.xml", "<app_init_data>\n<slot>4</slot>\n</app_init_data>\n");
  empty_disk();
  testing::internal::CaptureStderr();
  ASSERT_EQ(start(*control_, false), 0);
  ASSERT_EQ(control_->take_snapshot(10), 0);
  // The snapshot record: the save itself writes into the overlay, its
  // record needs a new file.
  ASSERT_NO_FATAL_FAILURE(allow_new_files(0));
  EXPECT_NE(control_->take_snapshot(20), 0);
  EXPECT_STREQ(control_->host_fault_reason(), "The slot's disk is full.");
  EXPECT_EQ(read_file(qemu_path(kCurrentSnapshot)), "talve_10\n");
  ASSERT_NO_FATAL_FAILURE(allow_new_files(100));
  EXPECT_EQ(control_->power_off(), 0);

  // QEMU's own files at its start (its sockets; the console and log files
  // it had are all that is freed first).
  ASSERT_NO_FATAL_FAILURE(allow_new_files(0));
  auto run = fresh_control();
  EXPECT_NE(start(*run, false), 0);
  EXPECT_STREQ(run->start_refusal_reason(), "The slot's disk is full.");
  EXPECT_FALSE(running(run->vm_process_id));
  EXPECT_EQ(run->check_registration(), 0);

  // vm.txt: the VM made again (its record gone), with room for its overlay
  // (the place of the snapshot record it removes) and not for the record.
  unlink(qemu_path(kVmRecord).c_str());
  unlink(qemu_path(kOverlayImage).c_str());
  ASSERT_NO_FATAL_FAILURE(allow_new_files(0));
  auto again = fresh_control();
  EXPECT_NE(start(*again, false), 0);
  std::string log = lines(testing::internal::GetCapturedStderr());
  EXPECT_STREQ(again->start_refusal_reason(), "The slot's disk is full.");
  EXPECT_TRUE(has(log, "ERROR: The VM's record vm.txt could not be written (No space left on "
                       "device).\n"))
      << log;
  EXPECT_TRUE(has(log, "ERROR: The snapshot record could not be written (-103: No space left on "
                       "device).\n"))
      << log;
  ASSERT_NO_FATAL_FAILURE(allow_new_files(100));
  again->tear_down();
}

// A start from a snapshot that fails (here the base image broken since)
// is one to try again later: the VM, its overlay and the snapshot stay,
// and once the cause is gone the next start goes on from that snapshot. A
// start with no snapshot that fails the same way has no such reason.
TEST_F(QemuFaultTest, AFailedStartFromASnapshotKeepsIt) {
  empty_disk();
  testing::internal::CaptureStderr();
  ASSERT_EQ(start(*control_, false), 0);
  ASSERT_EQ(control_->take_snapshot(30), 0);
  ASSERT_EQ(control_->power_off(), 0);
  // The base in place of the one made (which may be read-only, or a link
  // to a base other slots share): a file that is no image.
  std::string base = read_file(qemu_path(kBaseImage));
  unlink(qemu_path(kBaseImage).c_str());
  write_file(qemu_path(kBaseImage), "no longer an image\n");
  for (bool restore : {false, true}) {
    SCOPED_TRACE(restore ? "from the snapshot" : "from the disk");
    auto run = fresh_control();
    EXPECT_NE(start(*run, restore), 0);
    EXPECT_FALSE(running(run->vm_process_id));
    if (restore) {
      EXPECT_STREQ(run->start_refusal_reason(), "The VM could not be started from its snapshot.");
    } else {
      EXPECT_EQ(run->start_refusal_reason(), nullptr);
    }
    run->power_off();
    EXPECT_EQ(run->check_registration(), 0);
    EXPECT_EQ(read_file(qemu_path(kCurrentSnapshot)), "talve_30\n");
  }
  unlink(qemu_path(kBaseImage).c_str());
  write_file(qemu_path(kBaseImage), base);
  // The host's memory is named as such, from a snapshot too.
  auto big = fresh_control();
  big->memory_size_mb = "1500000";
  EXPECT_NE(start(*big, true), 0);
  EXPECT_TRUE(big->host_out_of_memory());
  EXPECT_EQ(big->start_refusal_reason(), nullptr);
  EXPECT_EQ(read_file(qemu_path(kCurrentSnapshot)), "talve_30\n");
  auto restart = fresh_control();
  ASSERT_EQ(start(*restart, true), 0) << read_file(qemu_path(kQemuErrors));
  restart->poll_state(false);  // online: no longer a start that failed
  EXPECT_EQ(restart->start_refusal_reason(), nullptr);
  std::string trace;
  restart->read_trace_log(trace, false);
  EXPECT_TRUE(has(trace, " -loadvm talve_30")) << trace;
  std::string log = lines(testing::internal::GetCapturedStderr());
  EXPECT_TRUE(has(log, "NOTE: The VM and its snapshot talve_30 are kept; the next start goes on "
                       "from it.\n"))
      << log;
  restart->tear_down();
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// QEMU killed while it saves (stopped once the checkpoint's pause is done,
// so that the save waits, then killed): the VM stopped, as QEMU killed at
// any other moment, with nothing recorded and the previous snapshot
// current; never a hung hypervisor.
TEST_F(QemuFaultTest, QemuKilledWhileSavingIsAStoppedVm) {
  empty_disk();
  testing::internal::CaptureStderr();
  ASSERT_EQ(start(*control_, false), 0);
  ASSERT_EQ(control_->take_snapshot(10), 0);
  pid_t qemu = control_->vm_process_id;
  std::string trace = qemu_path(kQmpTrace);
  size_t pauses = occurrences(read_file(trace), "{\"execute\": \"stop\"}");
  std::atomic<bool> done{false};
  std::thread killer([&] {
    while (!done && occurrences(read_file(trace), "{\"execute\": \"stop\"}") == pauses) usleep(500);
    kill(qemu, SIGSTOP);
    usleep(300 * 1000);
    kill(qemu, SIGKILL);
  });
  double asked = monotonic_seconds();
  int result = control_->take_snapshot(20);
  done = true;
  killer.join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(control_->snapshot_skipped);  // nothing to record
  EXPECT_FALSE(control_->hypervisor_hung);
  EXPECT_LT(monotonic_seconds() - asked, 20);
  EXPECT_EQ(read_file(qemu_path(kCurrentSnapshot)), "talve_10\n");
  control_->poll_state(false);
  EXPECT_TRUE(control_->vm_stopped());
  EXPECT_TRUE(control_->crashed);
  std::string log = lines(testing::internal::GetCapturedStderr());
  EXPECT_TRUE(has(log, "ERROR: QEMU ended while saving the snapshot talve_20; the previous one "
                       "stays current.\n"))
      << log;
  EXPECT_EQ(control_->power_off(), 0);
  control_->tear_down();
}

// The floppy text goes to the guest once per VM, as under VirtualBox: a
// restart of the VM finds no channel to send it again and leaves the image
// as the guest left it. The job's images go with the VM only when its
// media do.
TEST_F(QemuFaultTest, TheFloppyTextGoesOncePerVmAndTheImagesGoWithTheMedia) {
  empty_disk();
  control_->enable_floppyio = true;
  testing::internal::CaptureStderr();
  ASSERT_EQ(start(*control_, false), 0);
  EXPECT_EQ(control_->floppy_send("<app_init_data/>\n"), 0);
  std::string floppy = slot_ + "/" + control_->floppy_image_file;
  {
    // The guest reads it and lowers the host's control byte.
    FloppyIO guest(floppy.c_str(), F_NOCREATE | F_NOZERO | F_GUESTVIEW);
    std::string text;
    ASSERT_GT(guest.receive(&text), 0);
    EXPECT_EQ(text, "<app_init_data/>\n");
  }
  std::string read_by_guest = read_file(floppy);
  ASSERT_EQ(control_->power_off(), 0);
  for (bool restore : {false, true}) {
    SCOPED_TRACE(restore ? "restored" : "started again");
    auto again = fresh_control();
    again->enable_floppyio = true;
    ASSERT_EQ(start(*again, restore), 0);
    EXPECT_EQ(again->floppy_send("<app_init_data/>\n"), 1);  // no channel: sent before
    EXPECT_TRUE(read_file(floppy) == read_by_guest);
    if (!restore) {
      ASSERT_EQ(again->take_snapshot(10), 0);
      ASSERT_EQ(again->power_off(), 0);
      continue;
    }
    // A teardown that keeps the media keeps the job's images.
    again->tear_down(false);
    EXPECT_TRUE(path_exists((slot_ + "/vm_image.vdi").c_str()));
    EXPECT_TRUE(path_exists(floppy.c_str()));
  }
  auto last = fresh_control();
  last->enable_floppyio = true;
  ASSERT_EQ(start(*last, false), 0);  // a new VM: a new channel
  EXPECT_EQ(last->floppy_send("<app_init_data/>\n"), 0);
  last->tear_down(true);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(path_exists((slot_ + "/vm_image.vdi").c_str()));
  EXPECT_FALSE(path_exists(floppy.c_str()));
  EXPECT_FALSE(path_exists(qemu_folder(slot_).c_str()));
}

}  // namespace
