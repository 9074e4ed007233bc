// The QEMU controller against real QEMU, with a disk that boots nothing
// (QEMU runs its BIOS and waits, at little cost): the files it makes in
// the slot, start, state, pause and resume, snapshots and their record, the
// power-off that keeps the VM, the restore, the teardown, a QEMU killed
// from outside, a bad image, and a share without a guest agent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "lib/clock.h"
#include "lib/errors.h"
#include "qemu/qemu_command.h"
#include "qemu/qmp_client.h"
#include "tests/vmcontrol/qemu/qemu_fixture.h"
#include "vmcontrol/qemu/qemu_base_store.h"

namespace {

TEST_F(QemuTest, StartPauseSnapshotPowerOffRestoreAndTearDown) {
  empty_disk();
  std::string image_before = read_file(slot_ + "/vm_image.vdi");
  testing::internal::CaptureStderr();
  ASSERT_EQ(start(*control_, false), 0);
  pid_t first = control_->vm_process_id;
  EXPECT_TRUE(running(first));       // the controller's own child, known at once
  EXPECT_EQ(getpgid(first), first);  // in a process group of its own
  EXPECT_TRUE(control_->online);
  for (const char* name : {kBaseImage, kOverlayImage, kVmRecord, kQemuErrors}) {
    EXPECT_TRUE(path_exists(qemu_path(name).c_str())) << name;
  }
  struct stat folder;
  ASSERT_EQ(stat(qemu_path(kQmpCommandSocket).c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 077, 0u) << "QEMU's control socket is open to others";

  control_->poll_state(true);
  EXPECT_EQ(control_->state_name, "running");
  ASSERT_EQ(control_->pause_vm(), 0);
  control_->poll_state(true);
  EXPECT_EQ(control_->state_name, "paused");
  EXPECT_TRUE(control_->paused);
  ASSERT_EQ(control_->resume_vm(), 0);
  control_->poll_state(true);
  EXPECT_EQ(control_->state_name, "running");

  ASSERT_EQ(control_->take_snapshot(42.7), 0);
  EXPECT_EQ(read_file(qemu_path(kCurrentSnapshot)), "talve_42\n");
  ASSERT_EQ(control_->take_snapshot(80), 0);
  EXPECT_EQ(read_file(qemu_path(kCurrentSnapshot)), "talve_80\n");
  EXPECT_EQ(image_snapshots(), "talve_80\n");  // the older one pruned
  control_->poll_state(true);
  EXPECT_EQ(control_->state_name, "running");  // a checkpoint lets the VM go on

  ASSERT_EQ(control_->power_off(), 0);
  EXPECT_FALSE(running(first));
  EXPECT_FALSE(control_->online);
  // Powered off, the VM is kept for a restart.
  EXPECT_EQ(control_->check_registration(), 0);

  auto again = fresh_control();
  ASSERT_EQ(start(*again, true), 0);
  EXPECT_NE(again->vm_process_id, first);
  again->poll_state(false);
  EXPECT_EQ(again->state_name, "running");
  std::string trace;
  again->read_trace_log(trace, false);
  EXPECT_TRUE(has(trace, " -loadvm talve_80")) << trace;
  // The job's image was never written; the teardown then deletes it with
  // the VM's media, as VirtualBox does.
  EXPECT_EQ(read_file(slot_ + "/vm_image.vdi"), image_before);
  again->tear_down();
  EXPECT_FALSE(path_exists((slot_ + "/vm_image.vdi").c_str()));
  EXPECT_FALSE(running(again->vm_process_id));
  EXPECT_FALSE(path_exists(qemu_folder(slot_).c_str()));
  std::string log = lines(testing::internal::GetCapturedStderr());
  EXPECT_TRUE(has(log, "Successfully started VM. (PID = '" + std::to_string(first) + "')\n"))
      << log;
  EXPECT_TRUE(has(log, "VM state change detected. (old = 'running', new = 'paused')\n")) << log;
  EXPECT_TRUE(has(log, "Checkpoint completed.\n")) << log;
  EXPECT_TRUE(has(log, "Deleting stale snapshot.\n")) << log;
  EXPECT_TRUE(has(log, "Restore from previously saved snapshot.\nStarting VM.\n")) << log;
  EXPECT_TRUE(has(log, "Restore completed.\n")) << log;
  EXPECT_TRUE(has(log, "Successfully powered off VM.\n")) << log;
}

// The slot's base is a link to the project's shared base; a restart from a
// snapshot runs on that very base even after the project's copy went (a
// client that cleaned its folder), and the slot's end leaves no store.
TEST_F(QemuTest, TheSharedBaseIsLinkedAndOutlivesItsStoreForARestore) {
  std::string project = dir_.file("project");
  mkdir(project.c_str(), 0755);
  write_file(slot_ + "/init_data.xml", "<app_init_data>\n<slot>4</slot>\n<project_dir>" + project +
                                           "</project_dir>\n</app_init_data>\n");
  load_init_data();
  empty_disk();
  ASSERT_EQ(start(*control_, false), 0);
  std::string store = base_store_folder(project);
  struct stat base;
  ASSERT_EQ(stat(qemu_path(kBaseImage).c_str(), &base), 0);
  EXPECT_EQ(base.st_nlink, 2u);  // the slot's name and the store's
  EXPECT_EQ(base.st_mode & 07777, 0400u);
  std::string source = read_file(qemu_path(kBaseSource));
  EXPECT_EQ(source.substr(source.find('\n') + 1), store + "\n");
  ASSERT_EQ(control_->take_snapshot(30), 0);
  ASSERT_EQ(control_->power_off(), 0);
  ASSERT_EQ(run_shell("rm -rf " + store).status, 0);

  auto again = fresh_control();
  ASSERT_EQ(start(*again, true), 0);
  std::string trace;
  again->read_trace_log(trace, false);
  EXPECT_TRUE(has(trace, " -loadvm talve_30")) << trace;
  struct stat kept;
  ASSERT_EQ(stat(qemu_path(kBaseImage).c_str(), &kept), 0);
  EXPECT_EQ(kept.st_ino, base.st_ino);
  again->tear_down();
  EXPECT_FALSE(path_exists(store.c_str()));
}

TEST_F(QemuTest, AQemuKilledFromOutsideIsACrash) {
  empty_disk();
  ASSERT_EQ(start(*control_, false), 0);
  kill(control_->vm_process_id, SIGKILL);
  ASSERT_TRUE(wait_until([&] {
    control_->poll_state(false);
    return control_->vm_stopped();
  }));
  EXPECT_EQ(control_->state_name, "aborted");
  EXPECT_TRUE(control_->crashed);
  EXPECT_FALSE(control_->online);
  std::string log;
  control_->read_vm_log(log, true);
  EXPECT_TRUE(has(log, "was killed by signal 9")) << log;
  // The driver may still resume or pause it (a client request) before the
  // power-off: QEMU's id, taken meanwhile by a process group's leader, is
  // not touched.
  pid_t newcomer = spawn_sleep_with_pid(control_->vm_process_id, true);
  if (newcomer > 0) {
    ASSERT_TRUE(wait_until([&] { return getpgid(newcomer) == newcomer; }));
    control_->resume_vm();
    control_->pause_vm();
    control_->resume_vm();
    errno = 0;
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(newcomer)), 0);
    kill(newcomer, SIGKILL);
    waitpid(newcomer, nullptr, 0);
  }
  EXPECT_EQ(control_->power_off(), 0);
}

// Why the VM crashed, for the job's last line: a guest kernel's panic line
// read from its console (cleaned and cut, whatever the guest wrote), and a
// QEMU killed from outside.
TEST_F(QemuTest, TheCrashCauseQuotesThePanicLineCleanedAndBounded) {
  struct CASE {
    const char* name;
    std::string console;
    std::string cause;
  } cases[] = {
      {"panic", "boot\r\nKernel panic - not syncing: Attempted to kill init!\r\n",
       "guest kernel panic: Kernel panic - not syncing: Attempted to kill init!"},
      {"hostile", "Kernel panic - not syncing: \x1b[31m\xff" + std::string(300, 'A') + "\r\n",
       "guest kernel panic: Kernel panic - not syncing: ?[31m?" + std::string(143, 'A') + "..."},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = fresh_control();
    ASSERT_TRUE(make_panic_boot_vdi(slot_ + "/vm_image.vdi", c.console));
    ASSERT_EQ(start(*run, false), 0);
    EXPECT_TRUE(wait_until(
        [&] {
          run->poll_state(false);
          return run->crashed;
        },
        120))
        << run->state_name;
    EXPECT_EQ(run->state_name, "gurumeditation");
    EXPECT_EQ(run->crash_cause(), c.cause);
    EXPECT_LE(run->crash_cause().size(), 200u);
    run->tear_down();
    EXPECT_FALSE(running(run->vm_process_id));
  }
  auto run = fresh_control();
  empty_disk();
  ASSERT_EQ(start(*run, false), 0);
  EXPECT_EQ(run->crash_cause(), "");  // running: nothing to tell
  kill(run->vm_process_id, SIGKILL);
  ASSERT_TRUE(wait_until([&] {
    run->poll_state(false);
    return run->vm_stopped();
  }));
  EXPECT_EQ(run->crash_cause(), "QEMU killed: QEMU was killed by signal 9 (Killed)");
  run->tear_down();
}

// The console flooded (by a test writer, as fast as a guest cannot): the
// file's disk use stays bounded while its length grows without end, and
// the VM log still quotes its last lines.
TEST_F(QemuTest, AFloodedConsoleKeepsOnlyItsEndOnTheDisk) {
  empty_disk();
  ASSERT_EQ(start(*control_, false), 0);
  std::string console = qemu_path(kConsoleFile);
  FILE* writer = fopen(console.c_str(), "a");
  ASSERT_NE(writer, nullptr);
  std::string burst;
  while (burst.size() < 256 * 1024) burst += "flooding the console with this line\r\n";
  long most_used = 0;
  struct stat info = {};
  for (int i = 0; i < 40; ++i) {  // 10 MiB
    ASSERT_EQ(fwrite(burst.data(), 1, burst.size(), writer), burst.size());
    fflush(writer);
    control_->poll_state(false);
    ASSERT_EQ(stat(console.c_str(), &info), 0);
    most_used = std::max(most_used, static_cast<long>(info.st_blocks) * 512);
  }
  fclose(writer);
  EXPECT_GT(info.st_size, 10 * 1024 * 1024 - 1);
  EXPECT_LT(most_used, 1024 * 1024) << info.st_size;
  std::string log;
  control_->read_vm_log(log, true);
  EXPECT_TRUE(has(log, "flooding the console with this line\n")) << log;
  control_->tear_down();
}

TEST_F(QemuTest, ADiskThatIsNoVdiIsRefusedBeforeQemuRuns) {
  write_file(slot_ + "/vm_image.vdi", "not a disk image\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(start(*control_, false), ERR_BAD_FILE_FORMAT);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(has(log, "The disk image vm_image.vdi is not a VirtualBox disk image (VDI)")) << log;
  EXPECT_EQ(control_->vm_process_id, 0);
  EXPECT_NE(control_->check_registration(), 0);
}

// QEMU that cannot get the VM's memory says so through the interface, at
// the start and when it ends later, never through a VirtualBox code in its
// VM log; a start that gets its memory answers no.
TEST_F(QemuTest, TheHostOutOfMemoryIsToldByTheInterface) {
  empty_disk();
  testing::internal::CaptureStderr();
  control_->memory_size_mb = "1500000";
  EXPECT_NE(start(*control_, false), 0);
  EXPECT_TRUE(control_->host_out_of_memory());
  std::string log;
  ASSERT_EQ(control_->read_vm_log(log, true), 0);
  EXPECT_TRUE(has(log, "cannot set up guest memory")) << log;
  EXPECT_FALSE(has(log, "VERR_")) << log;
  control_->power_off();

  auto run = fresh_control();
  ASSERT_EQ(start(*run, false), 0);
  EXPECT_FALSE(run->host_out_of_memory());
  FILE* errors = fopen(qemu_path(kQemuErrors).c_str(), "a");
  ASSERT_NE(errors, nullptr);
  fputs("qemu-system-x86_64: failed to allocate memory: Cannot allocate memory\n", errors);
  fclose(errors);
  kill(run->vm_process_id, SIGKILL);
  ASSERT_TRUE(wait_until([&] {
    run->poll_state(false);
    return run->vm_stopped();
  }));
  EXPECT_TRUE(run->host_out_of_memory());
  EXPECT_TRUE(has(run->vm_log_text, "failed to allocate memory: Cannot allocate memory\n"))
      << run->vm_log_text;
  EXPECT_FALSE(has(run->vm_log_text, "VERR_")) << run->vm_log_text;
  run->tear_down();
  testing::internal::GetCapturedStderr();
}

TEST_F(QemuTest, WithTheShareOnAndNoAgentCheckpointsAreSkippedWithOneNote) {
  empty_disk();
  mkdir((slot_ + "/shared").c_str(), 0771);
  control_->enable_shared_directory = true;
  ASSERT_EQ(start(*control_, false), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(control_->take_snapshot(30), 0);
  EXPECT_TRUE(control_->snapshot_skipped);  // no checkpoint for the driver to record
  EXPECT_EQ(control_->take_snapshot(60), 0);
  std::string log = testing::internal::GetCapturedStderr();
  size_t note = log.find("NOTE: No guest agent answers");
  ASSERT_NE(note, std::string::npos) << log;
  EXPECT_EQ(log.find("NOTE: No guest agent answers", note + 1), std::string::npos) << log;
  // The empty disk boots nothing and writes nothing to the console.
  EXPECT_TRUE(has(log, " The guest's console is empty too: a guest that did not boot answers "
                       "nothing either.\n"))
      << log;
  EXPECT_FALSE(has(log, "Checkpoint completed.")) << log;
  EXPECT_FALSE(path_exists(qemu_path(kCurrentSnapshot).c_str()));
  control_->poll_state(false);
  EXPECT_EQ(control_->state_name, "running");  // never left paused
  control_->tear_down();
}

// A guest that answers "released" but keeps its share mounted: QEMU then
// refuses the save for a migration blocker and writes nothing. Played here
// by another blocker QEMU raises without a guest (a shared-memory device
// added through the free monitor): the checkpoint is skipped and the VM
// goes on, never a temporary exit at every checkpoint.
TEST_F(QemuTest, ASaveQemuRefusesForABlockerIsASkippedCheckpoint) {
  empty_disk();
  ASSERT_EQ(start(*control_, false), 0);
  {
    QMP_CLIENT monitor;
    ASSERT_EQ(monitor.open(qemu_folder(slot_), kQmpEventSocket, 30), 0);
    std::string reply;
    ASSERT_EQ(monitor.execute("{\"execute\": \"object-add\", \"arguments\": {\"qom-type\": "
                              "\"memory-backend-memfd\", \"id\": \"shm0\", \"size\": 1048576, "
                              "\"share\": true}}",
                              reply, 30),
              0)
        << reply;
    ASSERT_EQ(monitor.execute("{\"execute\": \"device_add\", \"arguments\": {\"driver\": "
                              "\"ivshmem-plain\", \"memdev\": \"shm0\", \"id\": \"blocker\"}}",
                              reply, 30),
              0)
        << reply;
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(control_->take_snapshot(30), 0);
  EXPECT_TRUE(control_->snapshot_skipped);  // nothing to record
  std::string log = lines(testing::internal::GetCapturedStderr());
  EXPECT_TRUE(has(log, "WARNING: QEMU refused to save the VM (Error: Migration is disabled when "))
      << log;
  EXPECT_TRUE(has(log, "); this checkpoint is skipped.\n")) << log;
  EXPECT_FALSE(has(log, "Checkpoint completed.")) << log;
  EXPECT_FALSE(path_exists(qemu_path(kCurrentSnapshot).c_str()));
  control_->poll_state(false);
  EXPECT_EQ(control_->state_name, "running");  // never left paused
  control_->tear_down();
}

// The forwarded port chosen when the VM was made, taken by another program
// before the next start: QEMU cannot forward it, and the start goes on with
// another port, which the driver then publishes and keeps.
TEST_F(QemuTest, AForwardedPortTakenMeanwhileIsReplaced) {
  empty_disk();
  control_->enable_network = true;
  control_->pf_guest_port = 80;
  ASSERT_EQ(start(*control_, false), 0);
  int chosen = control_->pf_host_port;
  ASSERT_GT(chosen, 0);
  ASSERT_EQ(control_->power_off(), 0);

  int taker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(chosen));
  ASSERT_EQ(bind(taker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taker, 1), 0);
  auto again = fresh_control();
  again->enable_network = true;
  again->pf_guest_port = 80;
  again->pf_host_port = chosen;  // as the state file gives it back
  testing::internal::CaptureStderr();
  EXPECT_EQ(start(*again, false), 0);
  std::string log = testing::internal::GetCapturedStderr();
  close(taker);
  EXPECT_NE(again->pf_host_port, chosen);
  EXPECT_GT(again->pf_host_port, 0);
  EXPECT_TRUE(has(log, "NOTE: The forwarded port " + std::to_string(chosen) +
                           " is taken; forwarding port " + std::to_string(again->pf_host_port) +
                           " instead.\n"))
      << log;
  again->poll_state(false);
  EXPECT_EQ(again->state_name, "running");
  again->tear_down();
}

// The remote desktop is QEMU's VNC server on the loopback only, at the
// port the driver publishes.
TEST_F(QemuTest, TheRemoteDesktopIsVncOnTheLoopback) {
  empty_disk();
  control_->enable_remotedesktop = true;
  ASSERT_EQ(start(*control_, false), 0);
  int port = control_->remote_desktop_port;
  ASSERT_GE(port, 5900);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit = {20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  char greeting[12] = {};
  EXPECT_EQ(read(fd, greeting, sizeof greeting), 12);
  EXPECT_EQ(std::string(greeting, 4), "RFB ");
  close(fd);
  std::string trace;
  control_->read_trace_log(trace, false);
  EXPECT_TRUE(has(trace, " -vnc 127.0.0.1:" + std::to_string(port - 5900))) << trace;
  control_->tear_down();
}

// The guard's way, from a process without the controller: QMP quit on the
// socket the wrapper does not hold.
TEST_F(QemuTest, APowerOffFromOutsideEndsTheSlotsQemu) {
  empty_disk();
  ASSERT_EQ(start(*control_, false), 0);
  EXPECT_TRUE(QEMU_CONTROL::power_off_from_outside(slot_, 20));
  ASSERT_TRUE(wait_until([&] {
    control_->poll_state(false);
    return control_->vm_stopped();
  }));
  EXPECT_FALSE(running(control_->vm_process_id));
  EXPECT_FALSE(QEMU_CONTROL::power_off_from_outside(slot_, 2));  // nothing left to answer
  control_->tear_down();
}

// The share of 100 ms samples in which QEMU is stopped ('T'), over 3 s.
double stopped_share(pid_t pid) {
  int stopped = 0, samples = 0;
  for (double until = monotonic_seconds() + 3; monotonic_seconds() < until; ++samples) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T') ++stopped;
    usleep(10000);
  }
  return samples > 0 ? static_cast<double>(stopped) / samples : 0;
}

// Without a cgroup of QEMU's own (as on this machine's tests), the CPU cap
// stops and continues QEMU in 100 ms periods; QEMU still answers at once,
// and a cap of 100 % lets it run.
TEST_F(QemuTest, TheCpuCapStopsQemuPartOfTheTime) {
  empty_disk();
  ASSERT_EQ(start(*control_, false), 0);
  pid_t qemu = control_->vm_process_id;
  testing::internal::CaptureStderr();
  ASSERT_EQ(control_->set_cpu_cap(30), 0);
  std::string log = testing::internal::GetCapturedStderr();
  if (!has(log, "NOTE: QEMU has no cgroup of its own here")) {
    control_->tear_down();
    GTEST_SKIP() << "QEMU is capped by a cgroup of its own here";
  }
  double share = stopped_share(qemu);
  EXPECT_GT(share, 0.4) << "at 30 % QEMU is stopped about 70 % of the time";
  EXPECT_LT(share, 0.95);
  control_->poll_state(false);
  EXPECT_EQ(control_->state_name, "running");  // the queries are answered meanwhile
  ASSERT_EQ(control_->pause_vm(), 0);
  ASSERT_EQ(control_->resume_vm(), 0);
  ASSERT_EQ(control_->set_cpu_cap(100), 0);
  usleep(300000);
  EXPECT_EQ(stopped_share(qemu), 0);
  ASSERT_EQ(control_->set_cpu_cap(50), 0);
  EXPECT_EQ(control_->power_off(), 0);  // not left stopped, and powered off
  EXPECT_FALSE(running(qemu));
  control_->tear_down();
}

// QEMU killed at moments around a checkpoint's save (as when the wrapper
// dies and the kernel ends QEMU with it): whatever the moment, the restart
// finds a whole snapshot to load and an overlay that qemu-img finds
// consistent, and goes on from the snapshot the record names.
TEST_F(QemuTest, QemuKilledDuringASaveLeavesAWholeSnapshotToRestore) {
  empty_disk();
  control_->memory_size_mb = "256";
  ASSERT_EQ(start(*control_, false), 0);
  ASSERT_EQ(control_->take_snapshot(10), 0);
  control_->power_off();
  for (int delay_ms : {0, 2, 5, 10, 20, 40, 80}) {
    SCOPED_TRACE(delay_ms);
    auto run = fresh_control();
    run->memory_size_mb = "256";
    ASSERT_EQ(start(*run, true), 0);
    pid_t qemu = run->vm_process_id;
    std::thread killer([qemu, delay_ms] {
      usleep(static_cast<useconds_t>(delay_ms) * 1000);
      kill(qemu, SIGKILL);
    });
    int result = run->take_snapshot(20 + delay_ms);
    killer.join();
    std::string record = read_file(qemu_path(kCurrentSnapshot));
    // Either the save completed before the kill, or the record still
    // names the previous snapshot (a save QEMU's end cut short is none).
    EXPECT_TRUE(result == 0 && !run->snapshot_skipped ? record == "talve_" + std::to_string(20 + delay_ms) + "\n"
                            : record.compare(0, 6, "talve_") == 0)
        << result << " " << record;
    run->poll_state(false);
    run->power_off();
    SHELL_RESULT check = run_shell("qemu-img check -q " + qemu_path(kOverlayImage));
    EXPECT_TRUE(check.status == 0 || check.status == 3) << check.output;  // leaks at most
    auto restart = fresh_control();
    restart->memory_size_mb = "256";
    ASSERT_EQ(start(*restart, true), 0) << read_file(qemu_path(kQemuErrors));
    restart->poll_state(false);
    EXPECT_EQ(restart->state_name, "running");
    std::string trace;
    restart->read_trace_log(trace, false);
    std::string tag = record.substr(0, record.find('\n'));
    EXPECT_TRUE(has(trace, " -loadvm " + tag)) << tag;
    restart->power_off();
  }
  control_->tear_down();
}

// A slot whose path is longer than a socket address can hold (108 bytes):
// QEMU makes its sockets by short names in its folder, and the controller
// reaches them through a short path.
TEST_F(QemuTest, ASlotLongerThanASocketAddressWorks) {
  std::string deep = slot_;
  while (deep.size() < 200) {
    deep += "/a_rather_long_folder_name";
    ASSERT_EQ(mkdir(deep.c_str(), 0771), 0);
  }
  ASSERT_EQ(chdir(deep.c_str()), 0);
  slot_ = deep;
  empty_disk();
  ASSERT_EQ(start(*control_, false), 0);
  control_->poll_state(false);
  EXPECT_EQ(control_->state_name, "running");
  EXPECT_EQ(control_->take_snapshot(5), 0);
  EXPECT_EQ(control_->power_off(), 0);
  EXPECT_FALSE(running(control_->vm_process_id));
  control_->tear_down();
}

// The guest's log port: each line once in the job's log, the last ones in
// the VM log the failure diagnosis reads (the out-of-memory marker), and a
// flood cut to a bounded number of lines a pass.
TEST_F(QemuTest, GuestLogLinesAreEchoedOnceAndBounded) {
  empty_disk();
  ASSERT_EQ(start(*control_, false), 0);
  // As the guest's writes to port 0x504 arrive in the file.
  FILE* port = fopen(qemu_path(kGuestLogFile).c_str(), "a");
  ASSERT_NE(port, nullptr);
  // Escape sequences (7-bit and 8-bit), DEL, bytes that are no UTF-8:
  // nothing reaches stderr.txt that a terminal would act on.
  fputs(
      "hello from the guest\nEXIT_OUT_OF_MEMORY\n\x1b[2Jred\x7f \xc2\x9b"
      "2J \x9b"
      "2J \xff\xfe.\n",
      port);
  fflush(port);
  testing::internal::CaptureStderr();
  control_->poll_state(false);
  control_->poll_state(false);
  std::string log = lines(testing::internal::GetCapturedStderr());
  EXPECT_EQ(log,
            "Guest Log: hello from the guest\nGuest Log: EXIT_OUT_OF_MEMORY\nGuest Log: "
            "[2Jred? ??2J ?2J ??.\n");
  EXPECT_TRUE(has(control_->vm_log_text, "Guest Log: EXIT_OUT_OF_MEMORY\n"))
      << control_->vm_log_text;
  for (int i = 0; i < 1000; ++i) fprintf(port, "line %d\n", i);
  fclose(port);
  testing::internal::CaptureStderr();
  control_->poll_state(false);
  log = lines(testing::internal::GetCapturedStderr());
  EXPECT_TRUE(has(log, "Guest Log: line 199\n")) << log;
  EXPECT_FALSE(has(log, "Guest Log: line 200\n")) << log;
  EXPECT_TRUE(has(log, "WARNING: 800 more lines of the guest's log were not copied.\n")) << log;
  // Long lines: what a pass copies into stderr.txt is bounded in bytes too,
  // as the VM log's tail bounds it under VirtualBox. (A minute later: the
  // line that says what was dropped comes at most once a minute.)
  control_->guest_log_budget.noted = false;
  port = fopen(qemu_path(kGuestLogFile).c_str(), "a");
  ASSERT_NE(port, nullptr);
  for (int i = 0; i < 100; ++i) fprintf(port, "%d %s\n", i, std::string(4000, 'y').c_str());
  fclose(port);
  testing::internal::CaptureStderr();
  control_->poll_state(false);
  log = lines(testing::internal::GetCapturedStderr());
  EXPECT_LT(log.size(), 16384u);
  EXPECT_TRUE(has(log, "Guest Log: 1 yyy")) << log.substr(0, 200);
  EXPECT_TRUE(has(log, "WARNING: 98 more lines of the guest's log were not copied.\n"))
      << log.substr(log.size() > 200 ? log.size() - 200 : 0);
  // A flood that goes on pass after pass: what stderr.txt takes of it is
  // bounded (a burst, then a trickle), and said once a minute at most.
  control_->guest_log_budget.noted = false;
  testing::internal::CaptureStderr();
  for (int pass = 0; pass < 100; ++pass) {
    port = fopen(qemu_path(kGuestLogFile).c_str(), "a");
    ASSERT_NE(port, nullptr);
    for (int i = 0; i < 200; ++i) fprintf(port, "%d %d %s\n", pass, i, std::string(30, 'z').c_str());
    fclose(port);
    control_->poll_state(false);
  }
  log = lines(testing::internal::GetCapturedStderr());
  EXPECT_LT(log.size(), 80u * 1024);
  size_t warnings = 0;
  for (size_t at = log.find("WARNING: "); at != std::string::npos; at = log.find("WARNING: ", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u) << log.substr(0, 400);
  // The VM log still holds the guest's last lines, copied or not.
  control_->read_vm_log(log, true);
  EXPECT_TRUE(has(log, "Guest Log: 99 199 zzz")) << log.substr(log.size() - 600);
  control_->tear_down();
}

// A client request while the controller waits for the guest's agent or for
// QEMU's save: the wait ends at once with the stop code, the VM is left as
// it was, and a save so cut short leaves the previous snapshot current, the
// one a restart loads.
std::string trace_path;
size_t pauses_before = 0;
size_t pauses_traced() {
  std::string trace = read_file(trace_path);
  size_t count = 0;
  for (size_t at = 0; (at = trace.find("{\"execute\": \"stop\"}", at)) != std::string::npos; ++at)
    ++count;
  return count;
}
bool always_stop() {
  return true;
}
// True once the checkpoint's pause is done: the save is what is waited for.
bool stop_after_pause() {
  return pauses_traced() > pauses_before;
}

TEST_F(QemuTest, AClientRequestEndsTheAgentWaitAndTheSaveAtOnce) {
  empty_disk();
  mkdir((slot_ + "/shared").c_str(), 0771);
  control_->enable_shared_directory = true;
  ASSERT_EQ(start(*control_, false), 0);
  control_->stop_requested = always_stop;
  double asked = monotonic_seconds();
  // No agent answers: the ping alone would wait 10 s.
  EXPECT_EQ(control_->take_snapshot(30), ERR_VBM_STOPPED);
  EXPECT_LT(monotonic_seconds() - asked, 5);
  control_->stop_requested = nullptr;
  control_->poll_state(false);
  EXPECT_EQ(control_->state_name, "running");
  EXPECT_FALSE(path_exists(qemu_path(kCurrentSnapshot).c_str()));
  control_->tear_down();
  empty_disk();  // the teardown deleted the job's image with the VM's media

  // Memory enough that the save takes QEMU a good part of a second.
  auto run = fresh_control();
  run->memory_size_mb = "4096";
  ASSERT_EQ(start(*run, false), 0);
  ASSERT_EQ(run->set_cpu_cap(90), 0);
  ASSERT_EQ(run->take_snapshot(10), 0);
  trace_path = qemu_path(kQmpTrace);
  pauses_before = pauses_traced();
  run->stop_requested = stop_after_pause;
  testing::internal::CaptureStderr();
  EXPECT_EQ(run->take_snapshot(20), ERR_VBM_STOPPED);
  std::string log = lines(testing::internal::GetCapturedStderr());
  EXPECT_TRUE(has(log,
                  "NOTE: The snapshot talve_20 was cut short for a client request; the "
                  "previous one stays current.\n"))
      << log;
  EXPECT_EQ(read_file(qemu_path(kCurrentSnapshot)), "talve_10\n");
  run->stop_requested = nullptr;
  // The next command reaches QEMU again, on a new connection, once the save
  // is over (its late reply passed over), also with the CPU cap's helper
  // running.
  EXPECT_EQ(run->pause_vm(), 0);
  run->poll_state(false);
  EXPECT_EQ(run->state_name, "paused");
  EXPECT_EQ(run->resume_vm(), 0);
  EXPECT_EQ(run->power_off(), 0);
  EXPECT_FALSE(running(run->vm_process_id));
  SHELL_RESULT check = run_shell("qemu-img check -q " + qemu_path(kOverlayImage));
  EXPECT_TRUE(check.status == 0 || check.status == 3) << check.output;  // leaks at most
  auto restart = fresh_control();
  restart->memory_size_mb = "4096";
  ASSERT_EQ(start(*restart, true), 0) << read_file(qemu_path(kQemuErrors));
  std::string trace;
  restart->read_trace_log(trace, false);
  EXPECT_TRUE(has(trace, " -loadvm talve_10")) << trace;
  restart->tear_down();
}

}  // namespace
namespace {

// One connection attempt to the forwarded port on the loopback, not waited
// for: QEMU's user network answers it and knocks on the guest's port.
void knock(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    ADD_FAILURE() << "connect: " << strerror(errno);
  }
  close(fd);
}

// The byte counters under QEMU count what passes the guest's NIC: the
// packets the forwarded port sends towards the guest (received) and what
// the guest's firmware sends (its network boot's DHCP, sent), each at
// least a minimal Ethernet frame; and the packet dumps they are counted
// from keep no more on the disk than the records since the last count.
TEST_F(QemuTest, TheByteCountersCountTheGuestsTrafficWithBoundedDumps) {
  empty_disk();
  control_->enable_network = true;
  control_->pf_guest_port = 80;
  ASSERT_EQ(start(*control_, false), 0);
  double received = 0, sent = 0, before = 0;
  long most_used = 0;
  struct stat dump = {};
  int knocks = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        for (int i = 0; i < 10; ++i, ++knocks) knock(control_->pf_host_port);
        before = received;
        EXPECT_EQ(control_->get_bytes_received(received), 0);
        EXPECT_EQ(control_->get_bytes_sent(sent), 0);
        EXPECT_GE(received, before);  // a counter never goes back
        if (stat(qemu_path(kHostToGuestDump).c_str(), &dump) != 0) return false;
        most_used = std::max(most_used, static_cast<long>(dump.st_blocks) * 512);
        return dump.st_size > 32 * 1024 && sent > 0;
      },
      240))
      << "received " << received << ", sent " << sent << ", dump " << dump.st_size;
  // Over 32 KiB of records of 17 bytes, each a frame of 42 bytes or more.
  EXPECT_GE(received, 42.0 * 1000);
  EXPECT_GE(sent, 60);
  // Records written between two counts and a block or two.
  EXPECT_LE(most_used, 16 * 1024) << dump.st_size;
  control_->tear_down();
}

}  // namespace
