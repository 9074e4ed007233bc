// Failures of jobs that quarvel runs under QEMU itself (<hypervisor>qemu
// </hypervisor>; the host out of memory is in qemu_e2e_test.cc), with real
// QEMU and no VirtualBox stand-in on PATH, each with its exit
// and its lines in stderr.txt. The disk is a VDI that boots nothing: QEMU
// runs its BIOS and waits, at little cost, so that no row needs a guest's
// boot. Faults of the host that only root can make here (a KVM that
// passes the probe, a missing KVM device, a full disk) are made in a mount
// namespace of the job's own or on a small tmpfs; without root those rows
// are skipped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include "tests/e2e/e2e_fixture.h"

namespace {

class EndToEndQemu : public EndToEndBase {
 protected:
  void SetUp() override {
    EndToEndBase::SetUp();
    search_path_ = "$PATH";  // no VBoxManage to be found
  }
  void TearDown() override {
    EndToEndBase::TearDown();
    EXPECT_EQ(end_qemus_under(dir_.path()), "") << "a QEMU outlived its job";
    for (const std::string& mount : mounts_) umount2(mount.c_str(), MNT_DETACH);
  }
  // The job under QEMU, emulation allowed unless `emulation` is false.
  void qemu_job(const std::string& elements, bool emulation = true) {
    job(std::string("<hypervisor>qemu</hypervisor>\n") + (emulation ? "<allow_emulation/>\n" : "") +
        elements);
  }
  // A disk that boots nothing; a modification time of 0 fixes the first
  // checkpoint at 18 s.
  void blank_disk() {
    std::string image = slot_ + "/vm_image.vdi";
    SHELL_RESULT made = run_shell("qemu-img create -q -f vdi " + image + " 16M 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
    struct utimbuf epoch = {0, 0};
    utime(image.c_str(), &epoch);
  }
  std::string in_namespace(const std::string& mounts) {
    return in_mount_namespace(dir_.file("namespace_" + std::to_string(namespaces_++) + ".sh"),
                              mounts);
  }
  // The pid in the log's "Successfully started VM. (PID = 'N')", or 0.
  pid_t qemu_pid() {
    std::string text = log();
    size_t at = text.rfind("Successfully started VM. (PID = '");
    return at == std::string::npos ? 0 : atoi(text.c_str() + at + 33);
  }
  // The slot moved onto a tmpfs of its own of `size` (as mount takes it),
  // mounted at `small`, to be filled up; TearDown unmounts it. Needs root.
  void slot_on_a_small_disk(const std::string& size, std::string& small) {
    small = dir_.file("small");
    mkdir(small.c_str(), 0700);
    SHELL_RESULT mounted =
        run_shell("mount -t tmpfs -o size=" + size + " tmpfs " + small + " 2>&1");
    ASSERT_EQ(mounted.status, 0) << mounted.output;
    mounts_.push_back(small);
    slot_ = small + "/slot";
    mkdir(slot_.c_str(), 0771);
  }
  // A job of ten minutes on a blank disk, started and running under QEMU,
  // whose pid goes to `qemu`.
  void start_running_job(pid_t& qemu) {
    qemu_job("<job_duration>600</job_duration>\n");
    blank_disk();
    start_session("");
    ASSERT_TRUE(wait_until([&] { return has(log(), "new = 'running'"); }, 120)) << log();
    qemu = qemu_pid();
    ASSERT_GT(qemu, 0) << log();
  }
  static size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  std::string temporary_exit() { return slot_file("talve_temporary_exit"); }

  std::vector<std::string> mounts_;
  int namespaces_ = 0;
};

// No qemu-system-x86_64 on PATH: the job leaves for later, as when
// VBoxManage is missing, and says what was not found.
TEST_F(EndToEndQemu, QemuNotInstalledLeavesForLater) {
  // Only what client-sim's command line needs.
  std::string bin = dir_.file("bin");
  mkdir(bin.c_str(), 0755);
  ASSERT_EQ(symlink("/usr/bin/timeout", (bin + "/timeout").c_str()), 0);
  search_path_ = bin;
  qemu_job("<job_duration>600</job_duration>\n");
  blank_disk();
  SIM_RESULT run = this->run("");
  EXPECT_EQ(job_status(run), 0) << run.output;
  EXPECT_EQ(temporary_exit(), "86400\nDetection of VM Hypervisor failed.\n") << log();
  EXPECT_TRUE(
      has(log(), "NOTE: QEMU is not installed: qemu-system-x86_64 was not found on PATH.\n"))
      << log();
  EXPECT_TRUE(
      has(log(), "Could not detect VM Hypervisor. Rescheduling execution for a later date."));
  EXPECT_FALSE(in_slot("qemu/vm.txt"));  // no VM was made
}

// A job with the network on, on a host that lacks a piece of QEMU's own
// network: it is not run cut off from the network but left for later, the
// reason naming what to install, before any VM is started.
TEST_F(EndToEndQemu, NetworkJobWithoutItsPiecesLeavesForLater) {
  std::string bin = dir_.file("bin");
  mkdir(bin.c_str(), 0755);
  for (const char* program : {"timeout", "qemu-system-x86_64", "qemu-img"}) {
    std::string found = run_shell(std::string("command -v ") + program).output;
    while (!found.empty() && found.back() == '\n') found.pop_back();
    ASSERT_EQ(symlink(found.c_str(), (bin + "/" + program).c_str()), 0) << program;
  }
  struct {
    const char* name;
    std::string path;
    const char* mounts;  // in the job's mount namespace
    const char* reason;
  } const cases[] = {
      {"no slirp4netns", bin, "",
       "Under QEMU the job's network needs slirp4netns, which is not installed: install the "
       "package slirp4netns.\n"},
      {"no /dev/net/tun", "$PATH", "mount -t tmpfs none /dev/net",
       "Under QEMU the job's network needs /dev/net/tun readable and writable by this account "
       "(No such file or directory): give it mode 0666, as most distributions do.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.mounts != '\0' && geteuid() != 0) {
      printf("skipped without root: %s\n", c.name);
      continue;
    }
    fresh_slot(c.name);
    search_path_ = c.path;
    qemu_job("<job_duration>600</job_duration>\n<enable_network/>\n");
    blank_disk();
    SIM_RESULT run = this->run("", "", *c.mounts == '\0' ? "" : in_namespace(c.mounts));
    EXPECT_EQ(job_status(run), 0) << run.output;
    EXPECT_EQ(temporary_exit(), std::string("86400\n") + c.reason) << log();
    EXPECT_TRUE(has(log(), std::string("NOTE: ") + c.reason)) << log();
    EXPECT_FALSE(has(log(), "Successfully started VM.")) << log();
  }
}

// KVM that cannot run a guest, in each way this host can show: the job
// leaves for later with a reason naming what was found, unless emulation
// is allowed, when it runs under TCG with a NOTE line saying so.
TEST_F(EndToEndQemu, UnusableKvmLeavesForLaterOrRunsUnderEmulation) {
  struct {
    const char* name;
    const char* mounts;  // in the job's mount namespace ("" for the host as it is)
    const char* found;   // what the reason and the log say of KVM
  } const cases[] = {
      // This host's KVM: the device opens, but the processor has no
      // virtualisation for it (a PC guest would fail in its BIOS).
      {"this host's KVM", "", "KVM has no hardware virtualisation here"},
      // A device that is no KVM device.
      {"not a KVM device", "mount --bind /dev/null /dev/kvm", "KVM is not usable: no KVM device"},
      // No /dev/kvm at all: a /dev of the few devices QEMU needs.
      {"no KVM device",
       "mkdir -p $DEVICES && mount --rbind /dev $DEVICES && mount -t tmpfs none /dev && "
       "for d in null zero full random urandom; do touch /dev/$d; mount --bind $DEVICES/$d "
       "/dev/$d; done",
       "KVM is missing (no /dev/kvm)"},
  };
  for (const auto& c : cases) {
    for (bool emulation : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (emulation ? ", emulation allowed" : ""));
      if (*c.mounts != '\0' && geteuid() != 0) {
        printf("skipped without root: %s\n", c.name);
        continue;
      }
      fresh_slot(std::string(c.name) + (emulation ? " emulated" : ""));
      qemu_job("<job_duration>3</job_duration>\n", emulation);
      blank_disk();
      std::string devices = dir_.file("devices_" + std::to_string(namespaces_));
      std::string environment =
          *c.mounts == '\0' ? "" : "DEVICES=" + devices + " " + in_namespace(c.mounts);
      SIM_RESULT run = this->run("", "", environment);
      if (has(log(), "Using KVM\n")) {
        printf("%s: KVM runs guests on this host; nothing to see\n", c.name);
        continue;
      }
      EXPECT_EQ(job_status(run), 0) << run.output << log();
      EXPECT_TRUE(has(log(), c.found)) << log();
      if (emulation) {
        EXPECT_TRUE(has(log(), std::string("Using emulation (TCG): ") + c.found)) << log();
        EXPECT_TRUE(has(log(), kTcgNote)) << log();
        EXPECT_TRUE(in_slot("talve_finish_called")) << log();  // the job ran to its end
      } else {
        std::string reason = temporary_exit();
        EXPECT_EQ(reason.substr(0, 6 + strlen(c.found)), std::string("86400\n") + c.found)
            << reason;
        EXPECT_TRUE(has(reason, "; emulation is not allowed (allow_emulation).\n")) << reason;
        EXPECT_TRUE(has(log(), std::string("NOTE: ") + c.found)) << log();
        EXPECT_FALSE(in_slot("qemu/vm.txt"));  // no VM was made
      }
    }
  }
}

// A listening socket on 127.0.0.1 at `port` (0: any free one); its port.
int listen_on_loopback(int& fd, int port = 0) {
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 1) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

// The host port of the forward, from vbox_port_forward.xml; 0 if none.
int published_port(const std::string& descriptor) {
  size_t at = descriptor.find("<host_port>");
  return at == std::string::npos ? 0 : atoi(descriptor.c_str() + at + 11);
}

// The job's forwarded host port is taken by another program: when the VM
// is made, another free port is used and published; when a restart finds
// the port of its VM taken, it leaves for later, and the next start gets
// a port again.
TEST_F(EndToEndQemu, ForwardedPortAlreadyTaken) {
  int taken_fd = -1;
  int taken = listen_on_loopback(taken_fd);
  ASSERT_GT(taken, 0);
  qemu_job(
      "<job_duration>600</job_duration>\n<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n"
      "<pf_host_port>" +
      std::to_string(taken) + "</pf_host_port>\n");
  blank_disk();
  start_session("");
  ASSERT_TRUE(wait_until([&] { return in_slot("vbox_port_forward.xml"); }, 120)) << log();
  int port = published_port(slot_file("vbox_port_forward.xml"));
  EXPECT_GT(port, 0);
  EXPECT_NE(port, taken);
  send("quit");
  ASSERT_NE(finish_session(120), -1) << log();
  EXPECT_EQ(temporary_exit(), "86400\n") << log();  // the quit's own exit
  close(taken_fd);

  // The VM is kept with its port; another program takes it meanwhile.
  int again_fd = -1;
  ASSERT_EQ(listen_on_loopback(again_fd, port), port);
  SIM_RESULT run = this->run("--at 20:quit");
  close(again_fd);
  EXPECT_EQ(job_status(run), 0) << run.output;
  EXPECT_TRUE(has(log(), "Starting VM.")) << log();
  EXPECT_EQ(count(log(), "Successfully started VM."), 2u) << log();
  int second = published_port(slot_file("vbox_port_forward.xml"));
  EXPECT_GT(second, 0) << log();
  EXPECT_NE(second, port) << log();
}

// The port rows run with the network off (QEMU binds the ports itself) and
// on (slirp4netns holds them).
struct PORT_CASE {
  const char* name;
  const char* network;
};
constexpr PORT_CASE kPortCases[] = {
    {"no network", ""},
    {"network", "<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n"},
};

// The first bytes a VNC server at 127.0.0.1:`port` sends (its protocol
// version, "RFB 003.008\n"), within 20 s; "" when none answers.
std::string vnc_greeting(int port) {
  int fd = connect_to_loopback(port);
  if (fd < 0) return "";
  std::string greeting;
  char chunk[12];
  ssize_t got;
  while (greeting.size() < sizeof chunk &&
         (got = read(fd, chunk, sizeof chunk - greeting.size())) > 0) {
    greeting.append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  return greeting;
}

// The remote desktop's port, published at the first start, is taken by
// another program while the job is away: the restart picks another one,
// says so, goes on from its snapshot and publishes the port its VNC server
// really has; with the network on and without it (slirp4netns holds the
// port, or QEMU itself).
TEST_F(EndToEndQemu, RemoteDesktopPortTakenAtARestartIsPickedAgain) {
  for (const PORT_CASE& c : kPortCases) {
    SCOPED_TRACE(c.name);
    fresh_slot(std::string("desktop_") + (&c - kPortCases == 0 ? "a" : "b"));
    qemu_job(std::string("<job_duration>600</job_duration>\n<minimum_checkpoint_interval>2</"
                         "minimum_checkpoint_interval>\n<enable_remotedesktop/>\n") +
             c.network);
    blank_disk();
    start_session("--checkpoint-period 8");
    ASSERT_TRUE(wait_until([&] { return has(log(), " Checkpoint completed.\n"); }, 180)) << log();
    int port = published_port(slot_file("vbox_remote_desktop.xml"));
    ASSERT_GE(port, 5900) << log();
    EXPECT_EQ(vnc_greeting(port), "RFB 003.008\n");
    send("quit");
    ASSERT_NE(finish_session(120), -1) << log();

    // Another test's VM may hold the port for a moment after the job let
    // it go: it is taken as soon as it is free.
    int taken_fd = -1;
    ASSERT_TRUE(wait_until(
        [&] {
          if (listen_on_loopback(taken_fd, port) == port) return true;
          if (taken_fd >= 0) close(taken_fd);
          taken_fd = -1;
          return false;
        },
        120))
        << port;
    start_session("");
    int second = 0;
    EXPECT_TRUE(wait_until(
        [&] {
          second = published_port(slot_file("vbox_remote_desktop.xml"));
          return second != port && has(log(), "Restore completed.");
        },
        120))
        << log();
    EXPECT_GE(second, 5900);
    EXPECT_EQ(vnc_greeting(second), "RFB 003.008\n") << second;
    send("quit");
    ASSERT_NE(finish_session(120), -1) << log();
    close(taken_fd);
    std::string text = log();
    EXPECT_TRUE(has(text, "NOTE: The remote desktop's port " + std::to_string(port) +
                              " is taken; it is on port " + std::to_string(second) + " instead.\n"))
        << text;
    EXPECT_EQ(count(text, " Restore completed.\n"), 1u) << text;
    EXPECT_EQ(temporary_exit(), "86400\n") << text;  // the quit's own exit
    EXPECT_TRUE(in_slot("qemu/current_snapshot")) << text;
    EXPECT_EQ(atoi(slot_file("vbox_checkpoint.txt").c_str() +
                   slot_file("vbox_checkpoint.txt").rfind(' ')),
              second);
  }
}

// Two jobs started at the same moment, each with a remote desktop (and,
// with the network on, a forwarded port): their ports differ, each is
// served, and neither start is lost to the other.
TEST_F(EndToEndQemu, TwoJobsStartedTogetherGetDistinctWorkingPorts) {
  for (const PORT_CASE& c : kPortCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> slots;
    std::string command;
    for (int n = 0; n < 2; ++n) {
      fresh_slot(std::string("together_") + (&c - kPortCases == 0 ? "a" : "b") + std::to_string(n));
      qemu_job(std::string("<job_duration>12</job_duration>\n<enable_remotedesktop/>\n") +
               c.network);
      blank_disk();
      slots.push_back(slot_);
      command += "(cd " + slot_ + " && exec env PATH=$PATH timeout 240 " + CLIENT_SIM + " --slot " +
                 slot_ + " -- " + QUARVEL + " </dev/null > " + slot_ + ".out 2>&1) & ";
    }
    run_shell(command);
    std::vector<int> desktops(2), forwards(2);
    for (int n = 0; n < 2; ++n) {
      std::string slot = slots[n];
      EXPECT_TRUE(wait_until(
          [&] {
            desktops[n] = published_port(read_file(slot + "/vbox_remote_desktop.xml"));
            forwards[n] = published_port(read_file(slot + "/vbox_port_forward.xml"));
            return desktops[n] != 0 && (c.network[0] == '\0' || forwards[n] != 0);
          },
          120))
          << read_file(slot + "/stderr.txt");
      EXPECT_EQ(vnc_greeting(desktops[n]), "RFB 003.008\n") << read_file(slot + "/stderr.txt");
      if (c.network[0] != '\0') {
        int fd = connect_to_loopback(forwards[n]);
        EXPECT_GE(fd, 0) << forwards[n];
        if (fd >= 0) close(fd);
      }
    }
    EXPECT_NE(desktops[0], desktops[1]);
    if (c.network[0] != '\0') {
      EXPECT_NE(forwards[0], forwards[1]);
    }
    for (const std::string& slot : slots) {
      std::string output;
      EXPECT_TRUE(wait_until(
          [&] { return has(output = read_file(slot + ".out"), "exited with status "); }, 180))
          << output;
      EXPECT_EQ(job_status(output), 0) << output << read_file(slot + "/stderr.txt");
    }
  }
}

// A disk image that is no VDI, and none at all: the job ends with a final
// error that names it, and no QEMU runs.
TEST_F(EndToEndQemu, BadOrMissingImageEndsTheJob) {
  struct {
    const char* name;
    const char* image;  // the slot's vm_image.vdi, or nullptr for none
    int status;         // as the client sees it
    const char* line;
  } const cases[] = {
      {"not a VDI", "a text file\n", 256 - 126,
       "ERROR: The disk image vm_image.vdi is not a VirtualBox disk image (VDI); QEMU cannot "
       "run it.\n"},
      {"missing", nullptr, 256 - 161,
       "ERROR: the disk image vm_image.vdi is not in the slot directory; no VM was made.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_slot(c.name);
    qemu_job("<job_duration>600</job_duration>\n");
    if (c.image != nullptr) write_file(slot_ + "/vm_image.vdi", c.image);
    SIM_RESULT run = this->run("");
    EXPECT_EQ(job_status(run), c.status) << run.output;
    EXPECT_TRUE(has(log(), c.line)) << log();
    EXPECT_FALSE(has(log(), "Successfully started VM.")) << log();
    EXPECT_FALSE(in_slot("talve_finish_called"));
    EXPECT_FALSE(in_slot("talve_temporary_exit"));
  }
}

// The slot's disk full when the VM's disks are made from the job's image:
// a condition of the host, not of the image, so the job leaves for later
// with the job's image untouched, and runs once there is room.
TEST_F(EndToEndQemu, DiskFullWhileTheDisksAreMadeLeavesForLater) {
  if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  std::string small;
  ASSERT_NO_FATAL_FAILURE(slot_on_a_small_disk("8m", small));
  qemu_job("<job_duration>4</job_duration>\n");
  blank_disk();
  std::string image = read_file(slot_ + "/vm_image.vdi");
  // Room for the job's own files, not for the qcow2 base.
  SHELL_RESULT filled = run_shell("cd " + small +
                                  " && left=$(df -k --output=avail . | tail -n 1) && "
                                  "fallocate -l $(( (left - 96) * 1024 )) filler 2>&1");
  ASSERT_EQ(filled.status, 0) << filled.output;
  SIM_RESULT run = this->run("");
  std::string text = log();
  EXPECT_EQ(job_status(run), 0) << run.output;
  EXPECT_EQ(temporary_exit(), "86400\nThe slot's disk is full.\n") << text;
  EXPECT_TRUE(has(text, "No space left on device")) << text;
  EXPECT_FALSE(has(text, "Successfully started VM.")) << text;
  EXPECT_FALSE(in_slot("talve_finish_called"));
  EXPECT_TRUE(read_file(slot_ + "/vm_image.vdi") == image);
  // The project's shared base (client-sim's project folder is the slot)
  // was being made: nothing of it is left, whole or half.
  EXPECT_FALSE(in_slot("quarvel_bases")) << run_shell("ls -la " + slot_ + "/quarvel_bases").output;

  // Room again: the job runs.
  unlink((small + "/filler").c_str());
  unlink((slot_ + "/talve_temporary_exit").c_str());
  run = this->run("");
  EXPECT_EQ(job_status(run), 0) << run.output;
  EXPECT_TRUE(has(log(), "Successfully started VM.")) << log();
  EXPECT_TRUE(in_slot("talve_finish_called")) << log();
  // "the VM and its disk image were removed", as under VirtualBox.
  EXPECT_FALSE(in_slot("vm_image.vdi")) << log();
  EXPECT_FALSE(in_slot("qemu")) << log();
}

// A guest that writes its disk until the slot's disk is full: QEMU stops
// it (io-error), and the job leaves for later with the reason the disk's
// making gives, its VM kept; never resumed into the same fault every
// second nor counted as run time until job_duration ends it as finished.
TEST_F(EndToEndQemu, AFullSlotDiskWhileTheGuestWritesLeavesForLater) {
  if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  std::string small;
  ASSERT_NO_FATAL_FAILURE(slot_on_a_small_disk("24m", small));
  // Long enough for a busy machine's emulated guest to fill the disk; a
  // wrapper that resumed the stopped VM would end as finished at it.
  qemu_job("<job_duration>200</job_duration>\n");
  ASSERT_TRUE(make_disk_writer_vdi(slot_ + "/vm_image.vdi", 256));
  SIM_RESULT run = this->run("");
  std::string text = log();
  EXPECT_EQ(job_status(run), 0) << run.output;
  EXPECT_EQ(temporary_exit(), "86400\nThe slot's disk is full.\n") << text;
  EXPECT_TRUE(has(text, " NOTE: QEMU stopped the VM: The slot's disk is full.\n")) << text;
  EXPECT_FALSE(in_slot("talve_finish_called")) << text;
  EXPECT_TRUE(in_slot("qemu/vm.txt")) << text;
  EXPECT_TRUE(in_slot("vm_image.vdi")) << text;
}

// QEMU killed while it saves a checkpoint (stopped at the checkpoint's
// start, so that the save waits for it, then killed): a VM that stopped,
// as QEMU killed at any other moment, never a hung hypervisor.
TEST_F(EndToEndQemu, QemuKilledWhileSavingIsAVmCrash) {
  qemu_job(
      "<job_duration>600</job_duration>\n<minimum_checkpoint_interval>2</"
      "minimum_checkpoint_interval>\n");
  blank_disk();
  start_session("--checkpoint-period 8");
  ASSERT_TRUE(wait_until([&] { return has(log(), "new = 'running'"); }, 120)) << log();
  pid_t qemu = qemu_pid();
  ASSERT_GT(qemu, 0) << log();
  ASSERT_TRUE(wait_until([&] { return has(log(), "Creating new snapshot for VM."); }, 180))
      << log();
  kill(qemu, SIGSTOP);
  usleep(300 * 1000);
  kill(qemu, SIGKILL);
  ASSERT_NE(finish_session(120), -1) << log();
  std::string text = log();
  EXPECT_EQ(session_job_status(), 194) << session_output();
  EXPECT_TRUE(has(text, " VM Premature Shutdown Detected.\n")) << text;
  EXPECT_TRUE(has(text, "QEMU (PID " + std::to_string(qemu) + ") was killed by signal 9")) << text;
  EXPECT_FALSE(has(text, "did not answer")) << text;
  EXPECT_FALSE(in_slot("talve_temporary_exit")) << text;
}

// A job with a checkpoint whose next start fails (the base image broken
// since): a temporary exit that keeps the VM and its snapshot, and once
// the cause is gone the next start goes on from that snapshot to the end.
TEST_F(EndToEndQemu, AFailedStartOfACheckpointedJobKeepsTheSnapshot) {
  qemu_job(
      "<job_duration>30</job_duration>\n<minimum_checkpoint_interval>2</"
      "minimum_checkpoint_interval>\n");
  blank_disk();
  start_session("--checkpoint-period 8");
  ASSERT_TRUE(wait_until([&] { return has(log(), " Checkpoint completed.\n"); }, 180)) << log();
  send("quit");
  ASSERT_NE(finish_session(120), -1) << log();
  std::string tag = slot_file("qemu/current_snapshot");
  ASSERT_NE(tag, "");
  // The base in place of the one made (read-only, or a link to a base
  // other slots share): a file that is no image.
  std::string base = slot_file("qemu/base.qcow2");
  unlink((slot_ + "/qemu/base.qcow2").c_str());
  write_file(slot_ + "/qemu/base.qcow2", "no longer an image\n");
  SIM_RESULT run = this->run("--checkpoint-period 8");
  EXPECT_EQ(job_status(run), 0) << run.output;
  EXPECT_EQ(temporary_exit(), "86400\nThe VM could not be started from its snapshot.\n") << log();
  EXPECT_FALSE(in_slot("talve_finish_called"));
  EXPECT_EQ(slot_file("qemu/current_snapshot"), tag);
  EXPECT_TRUE(in_slot("qemu/disk.qcow2"));

  unlink((slot_ + "/qemu/base.qcow2").c_str());
  write_file(slot_ + "/qemu/base.qcow2", base);
  unlink((slot_ + "/talve_temporary_exit").c_str());
  run = this->run("--checkpoint-period 8");
  EXPECT_EQ(job_status(run), 0) << run.output;
  EXPECT_EQ(count(log(), " Restore completed.\n"), 1u) << log();
  EXPECT_TRUE(in_slot("talve_finish_called")) << log();
}

// QEMU stops before the VM comes online (its base image broken since the
// VM was made): the job is lost, and its last line quotes QEMU's words.
TEST_F(EndToEndQemu, AVmThatStopsBeforeItComesOnlineQuotesTheCause) {
  qemu_job("<job_duration>600</job_duration>\n");
  blank_disk();
  start_session("");
  ASSERT_TRUE(wait_until([&] { return has(log(), "new = 'running'"); }, 120)) << log();
  send("quit");
  ASSERT_NE(finish_session(120), -1) << log();
  ASSERT_EQ(temporary_exit(), "86400\n") << log();
  write_file(slot_ + "/qemu/base.qcow2", "no longer an image\n");
  SIM_RESULT run = this->run("");
  EXPECT_EQ(job_status(run), 256 - 244) << run.output;
  std::string text = log();
  std::string last = text.substr(text.rfind('\n', text.find_last_not_of('\n')) + 1);
  EXPECT_TRUE(has(last,
                  " Job ended with status -244 (exit status 12): the VM stopped before it came "
                  "online (bad disk image: " +
                      slot_ +
                      "/qemu/disk.qcow2: Could not open backing file: Image is not in qcow2 "
                      "format); the VM was removed, its disk image kept (-244: the VM stopped "
                      "while starting).\n"))
      << text;
  EXPECT_FALSE(in_slot("qemu"));
}

// QEMU ends while the job runs, its last words saying that it could not
// get memory: the job leaves for later, as under VirtualBox, with the note
// naming QEMU.
TEST_F(EndToEndQemu, QemuOutOfMemoryWhileRunningLeavesForLater) {
  pid_t qemu = 0;
  ASSERT_NO_FATAL_FAILURE(start_running_job(qemu));
  FILE* errors = fopen((slot_ + "/qemu/qemu.err").c_str(), "a");
  ASSERT_NE(errors, nullptr);
  fputs("qemu-system-x86_64: failed to allocate memory: Cannot allocate memory\n", errors);
  fclose(errors);
  ASSERT_EQ(kill(qemu, SIGKILL), 0);
  ASSERT_NE(finish_session(120), -1) << log();
  EXPECT_EQ(session_job_status(), 0) << session_output();
  EXPECT_EQ(temporary_exit(), "86400\nVM Hypervisor was unable to allocate enough memory.\n")
      << log();
  EXPECT_TRUE(has(log(), " NOTE: QEMU has failed to allocate enough memory to continue.\n"))
      << log();
  EXPECT_FALSE(has(log(), "VERR_")) << log();
}

// QEMU killed by another program while the job runs: the VM crashed, as
// VirtualBox's "aborted"; the job is lost, its log says how QEMU ended.
TEST_F(EndToEndQemu, QemuKilledFromOutsideIsAVmCrash) {
  pid_t qemu = 0;
  ASSERT_NO_FATAL_FAILURE(start_running_job(qemu));
  ASSERT_EQ(kill(qemu, SIGKILL), 0);
  ASSERT_NE(finish_session(120), -1) << log();
  EXPECT_EQ(session_job_status(), 194) << session_output();
  EXPECT_TRUE(has(log(), " VM Premature Shutdown Detected.\n")) << log();
  EXPECT_TRUE(has(log(), "QEMU (PID " + std::to_string(qemu) + ") was killed by signal 9"))
      << log();
  EXPECT_FALSE(in_slot("talve_finish_called"));
}

// QEMU stops answering while the job runs (stopped from outside, so its
// QMP socket stays open and silent): the wrapper gives up on it at the
// query's deadline, ends it, and leaves the job for later, as for a
// VirtualBox that hangs; the lines name QEMU, and no QEMU is left.
TEST_F(EndToEndQemu, QemuThatStopsAnsweringLeavesForLater) {
  pid_t qemu = 0;
  ASSERT_NO_FATAL_FAILURE(start_running_job(qemu));
  ASSERT_EQ(kill(qemu, SIGSTOP), 0);
  ASSERT_NE(finish_session(180), -1) << log();
  EXPECT_EQ(slot_file("talve_temporary_exit"), "86400\nVM Hypervisor did not answer in time.\n")
      << log();
  EXPECT_TRUE(has(log(), "ERROR: QEMU did not answer within ")) << log();
  EXPECT_TRUE(
      has(log(), "ERROR: QEMU did not answer in time, rescheduling task for a later time.\n"))
      << log();
  EXPECT_FALSE(has(log(), "VirtualBox did not answer")) << log();
  EXPECT_FALSE(in_slot("talve_finish_called"));
  // TearDown finds any QEMU left under the slot.
}

// The slot's disk fills up while a checkpoint is taken: the checkpoint
// fails and the job leaves for later, keeping the previous checkpoint (its
// record, its snapshot in the overlay, the elapsed time of the state file),
// and the overlay stays usable: the restart restores that snapshot and the
// job runs to its end.
TEST_F(EndToEndQemu, DiskFullDuringASnapshotKeepsThePreviousCheckpoint) {
  if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  // The slot on a disk of its own, made full once the first checkpoint is
  // taken.
  std::string small;
  ASSERT_NO_FATAL_FAILURE(slot_on_a_small_disk("96m", small));
  qemu_job(
      "<job_duration>40</job_duration>\n<minimum_checkpoint_interval>2</"
      "minimum_checkpoint_interval>\n");
  blank_disk();
  start_session("--checkpoint-period 8");
  ASSERT_TRUE(wait_until([&] { return has(log(), " Checkpoint completed.\n"); }, 180)) << log();
  std::string first = slot_file("qemu/current_snapshot");
  std::string state = slot_file("vbox_checkpoint.txt");
  ASSERT_NE(first, "");
  // All but 64 KiB of what is left, for the log's last lines.
  SHELL_RESULT filled = run_shell("cd " + small +
                                  " && left=$(df -k --output=avail . | tail -n 1) && "
                                  "fallocate -l $(( (left - 64) * 1024 )) filler 2>&1");
  ASSERT_EQ(filled.status, 0) << filled.output;
  ASSERT_NE(finish_session(240), -1) << log();
  std::string text = log();
  EXPECT_EQ(session_job_status(), 0) << session_output();
  EXPECT_EQ(temporary_exit(), "86400\nThe slot's disk is full.\n") << text;
  EXPECT_TRUE(has(text, "ERROR: QEMU could not save the snapshot ")) << text;
  EXPECT_TRUE(has(text,
                  "ERROR: Checkpoint maintenance failed, rescheduling task for a later "
                  "time."))
      << text;
  EXPECT_EQ(count(text, " Checkpoint completed.\n"), 1u) << text;
  EXPECT_EQ(slot_file("qemu/current_snapshot"), first);
  EXPECT_EQ(slot_file("vbox_checkpoint.txt"), state);
  SHELL_RESULT check = run_shell("qemu-img check -q " + slot_ + "/qemu/disk.qcow2 2>&1");
  EXPECT_EQ(check.status, 0) << check.output;
  std::string tag = first.substr(0, first.find('\n'));
  EXPECT_TRUE(has(run_shell("qemu-img snapshot -l " + slot_ + "/qemu/disk.qcow2").output, tag));

  // Room again: the restart goes on from that checkpoint to the job's end.
  unlink((small + "/filler").c_str());
  SIM_RESULT run = this->run("--checkpoint-period 8");
  EXPECT_EQ(job_status(run), 0) << run.output;
  EXPECT_TRUE(has(log(), " Restore from previously saved snapshot.\n")) << log();
  EXPECT_TRUE(in_slot("talve_finish_called")) << log();
}

// ---- The project's shared disk bases ---------------------------------------

class EndToEndSharedBase : public EndToEndQemu {
 protected:
  // qemu-img in front of the real one: each conversion is a line of
  // `conversions_`; with `stall_first`, the first writes half a base under
  // its temporary name, its pid to `tool_pid_`, and then waits.
  std::string counting_qemu_img(bool stall_first) {
    conversions_ = dir_.file("conversions");
    tool_pid_ = dir_.file("tool.pid");
    std::string script = dir_.file("qemu-img");
    std::string stall = stall_first ? "[ -e " + tool_pid_ +
                                          " ] || { for last; do :; done; head -c 100000 "
                                          "/dev/urandom > \"$last\"; echo $$ > " +
                                          tool_pid_ + "; exec sleep 600; }\n"
                                    : "";
    write_file(script, "#!/bin/sh\nif [ \"$1\" = convert ]; then\necho x >> " + conversions_ +
                           "\n" + stall + "fi\nexec qemu-img \"$@\"\n");
    chmod(script.c_str(), 0755);
    return script;
  }
  int conversions() { return static_cast<int>(count(read_file(conversions_), "x\n")); }
  // The jobs of `slots` run at once, all with the project folder
  // `project` and `environment`: client-sim's output for each.
  std::vector<std::string> run_together(const std::vector<std::string>& slots,
                                        const std::string& project,
                                        const std::string& environment) {
    std::string command;
    for (const std::string& slot : slots) {
      command += "(cd " + slot + " && env PATH=$PATH " + environment + " timeout 300 " +
                 CLIENT_SIM + " --slot " + slot + " --project-dir " + project + " -- " + QUARVEL +
                 " > " + slot + ".out 2>&1) & ";
    }
    run_shell(command + "wait");
    std::vector<std::string> outputs;
    for (const std::string& slot : slots) outputs.push_back(read_file(slot + ".out"));
    return outputs;
  }
  std::string conversions_, tool_pid_;
};

// Slots started together, two and then four of one image (each slot's
// copy made at its own time), and two of different images (a new version
// beside the old): one conversion per image, every job ends 0, and the
// bases go with the last slot.
TEST_F(EndToEndSharedBase, SlotsStartedTogetherConvertEachImageOnce) {
  std::string img = counting_qemu_img(false);
  struct {
    const char* name;
    int slots;
    bool one_image;
  } const cases[] = {
      {"two slots", 2, true},
      {"four slots", 4, true},
      {"two versions", 2, false},
  };
  std::string image = dir_.file("image.vdi");
  ASSERT_EQ(run_shell("qemu-img create -q -f vdi " + image + " 16M").status, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(conversions_.c_str());
    std::string project = dir_.file("project_" + std::to_string(&c - cases));
    mkdir(project.c_str(), 0755);
    std::vector<std::string> slots;
    for (int n = 0; n < c.slots; ++n) {
      fresh_slot(std::string(c.name) + std::to_string(n));
      qemu_job("<job_duration>3</job_duration>\n");
      std::string copy = c.one_image ? "cp " + image : "qemu-img create -q -f vdi";
      ASSERT_EQ(
          run_shell(copy + " " + slot_ + "/vm_image.vdi" + (c.one_image ? "" : " 16M")).status, 0);
      slots.push_back(slot_);
    }
    std::vector<std::string> outputs = run_together(slots, project, "QUARVEL_QEMU_IMG=" + img);
    for (size_t n = 0; n < slots.size(); ++n) {
      std::string text = read_file(slots[n] + "/stderr.txt");
      EXPECT_EQ(job_status(outputs[n]), 0) << outputs[n] << text;
      EXPECT_TRUE(has(text, "Successfully started VM.")) << text;
      EXPECT_FALSE(has(text, "shared disk bases cannot be used")) << text;
      EXPECT_FALSE(path_exists((slots[n] + "/qemu").c_str()));
    }
    EXPECT_EQ(conversions(), c.one_image ? 1 : 2);
    EXPECT_FALSE(path_exists((project + "/quarvel_bases").c_str()))
        << run_shell("ls -la " + project + "/quarvel_bases").output;
  }
}

// The wrapper killed (SIGKILL) during the conversion: the restart finds no
// half-made base, converts again at once and the job ends 0.
TEST_F(EndToEndSharedBase, AWrapperKilledDuringTheConversionRestartsOnAWholeBase) {
  std::string img = counting_qemu_img(true);
  std::string project = dir_.file("project");
  mkdir(project.c_str(), 0755);
  qemu_job("<job_duration>3</job_duration>\n");
  blank_disk();
  // The one way start_session passes an environment: beside PATH.
  search_path_ = "$PATH QUARVEL_QEMU_IMG=" + img;
  start_session("--restart --restart-delay 1 --project-dir " + project);
  ASSERT_TRUE(wait_until([&] { return !read_file(tool_pid_).empty(); }, 120)) << log();
  pid_t tool = atoi(read_file(tool_pid_).c_str());
  pid_t wrapper = job_pid();
  ASSERT_GT(wrapper, 0);
  kill(wrapper, SIGKILL);
  EXPECT_EQ(finish_session(240), 0) << session_output() << log();
  EXPECT_EQ(session_job_status(), 0) << session_output();
  EXPECT_EQ(conversions(), 2);
  EXPECT_EQ(count(log(), "Successfully started VM."), 1u) << log();
  EXPECT_TRUE(in_slot("talve_finish_called")) << log();
  EXPECT_TRUE(wait_until([&] { return kill(tool, 0) != 0; }, 30)) << "the stalled qemu-img";
  EXPECT_FALSE(path_exists((project + "/quarvel_bases").c_str()))
      << run_shell("ls -la " + project + "/quarvel_bases").output;
}

// A project folder that cannot hold the bases: the slot makes a base of
// its own, says so in one NOTE line, and the job ends 0.
TEST_F(EndToEndSharedBase, AProjectFolderThatCannotHoldBasesGivesTheSlotItsOwn) {
  std::string file = dir_.file("project_file");
  write_file(file, "");
  std::string read_only = dir_.file("project_read_only");
  mkdir(read_only.c_str(), 0555);
  struct {
    const char* name;
    std::string project;
    std::string why;
  } const cases[] = {
      {"a file", file, "cannot make " + file + "/quarvel_bases: Not a directory"},
      {"read-only", read_only, "cannot make " + read_only + "/quarvel_bases: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.project == read_only && geteuid() == 0) {
      printf("skipped as root: a read-only project folder\n");
      continue;
    }
    fresh_slot(c.name);
    qemu_job("<job_duration>3</job_duration>\n");
    blank_disk();
    SIM_RESULT run = this->run("--project-dir " + c.project);
    EXPECT_EQ(job_status(run), 0) << run.output;
    std::string note = "NOTE: The project's shared disk bases cannot be used (" + c.why +
                       "); this slot makes a base of its own.\n";
    EXPECT_EQ(count(log(), note), 1u) << log();
    EXPECT_TRUE(in_slot("talve_finish_called")) << log();
  }
}

// The pid of the slirp4netns linking the slot's QEMU, or 0.
pid_t slirp_pid(const std::string& folder) {
  std::string running = qemus_under(folder);
  size_t at = running.find("slirp4netns\n");
  if (at == std::string::npos) return 0;
  size_t line = running.rfind('\n', at);
  return atoi(running.c_str() + (line == std::string::npos ? 0 : line + 1));
}

// slirp4netns killed by another program while a job with the network on
// runs: it is started again into QEMU's namespaces, the remote desktop and
// the forward held again, a port taken meanwhile picked anew and the new
// one published, rather than the guest running on cut off with a port that
// another program may take.
TEST_F(EndToEndQemu, SlirpKilledWhileTheJobRunsIsLinkedAgain) {
  for (bool take_the_port : {false, true}) {
    SCOPED_TRACE(take_the_port ? "its port taken meanwhile" : "its ports free");
    fresh_slot(take_the_port ? "slirp_taken" : "slirp_free");
    qemu_job(
        "<job_duration>600</job_duration>\n<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n"
        "<enable_remotedesktop/>\n");
    blank_disk();
    start_session("");
    ASSERT_TRUE(wait_until([&] { return has(log(), "new = 'running'"); }, 120)) << log();
    pid_t slirp = slirp_pid(dir_.path());
    ASSERT_GT(slirp, 0) << qemus_under(dir_.path());
    // Published and served once slirp4netns holds the port, which on a busy
    // machine may come a little after the VM runs.
    int port = 0;
    ASSERT_TRUE(wait_until(
        [&] {
          port = published_port(slot_file("vbox_remote_desktop.xml"));
          return port > 0 && vnc_greeting(port) == "RFB 003.008\n";
        },
        90))
        << port << "\n"
        << log();
    int taken_fd = -1;
    pid_t wrapper = job_pid();
    ASSERT_GT(wrapper, 0);
    // The wrapper held still while the freed port is taken here, before
    // it looks.
    if (take_the_port) {
      ASSERT_EQ(kill(wrapper, SIGSTOP), 0);
    }
    ASSERT_EQ(kill(slirp, SIGKILL), 0);
    if (take_the_port) {
      EXPECT_TRUE(wait_until(
          [&] {
            if (listen_on_loopback(taken_fd, port) == port) return true;
            close(taken_fd);
            return false;
          },
          30));
      kill(wrapper, SIGCONT);
    }
    pid_t again = 0;
    EXPECT_TRUE(wait_until(
        [&] {
          again = slirp_pid(dir_.path());
          return again > 0 && again != slirp && has(log(), "; linking the VM's network again.\n") &&
                 (!take_the_port || published_port(slot_file("vbox_remote_desktop.xml")) != port);
        },
        60))
        << log();
    // Served once the new slirp4netns holds the port.
    int now = published_port(slot_file("vbox_remote_desktop.xml"));
    EXPECT_TRUE(wait_until([&] { return vnc_greeting(now) == "RFB 003.008\n"; }, 60)) << now;
    std::string text = log();
    EXPECT_TRUE(has(text, "NOTE: slirp4netns (PID " + std::to_string(slirp) +
                              ") was killed by signal 9; linking the VM's network again.\n"))
        << text;
    if (take_the_port) {
      EXPECT_NE(now, port);
      EXPECT_TRUE(has(text, "NOTE: The remote desktop's port " + std::to_string(port) +
                                " is taken; it is on port " + std::to_string(now) + " instead.\n"))
          << text;
    }
    send("quit");
    ASSERT_NE(finish_session(120), -1) << log();
    if (taken_fd >= 0) close(taken_fd);
    EXPECT_EQ(temporary_exit(), "86400\n") << log();  // the quit's own exit
    EXPECT_FALSE(in_slot("talve_finish_called"));
  }
}

// The packets through the guest's NIC are counted from dumps in the slot,
// 17 bytes a packet: a guest's traffic (here the host's connections to the
// forward, each a packet or more to a guest that never answers) must not
// grow their disk use, with or without a daily transfer limit.
TEST_F(EndToEndQemu, TrafficDoesNotGrowThePacketDumpsOnDisk) {
  qemu_job(
      "<job_duration>600</job_duration>\n<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n");
  blank_disk();
  start_session("");
  ASSERT_TRUE(wait_until([&] { return in_slot("vbox_port_forward.xml"); }, 120)) << log();
  int port = published_port(slot_file("vbox_port_forward.xml"));
  ASSERT_GT(port, 0);
  std::string dump = slot_ + "/qemu/net-to-guest.pcap";
  struct stat info = {};
  // About 240 records a block: a few blocks' worth of them.
  EXPECT_TRUE(wait_until(
      [&] {
        for (int i = 0; i < 200; ++i) {
          int fd = connect_to_loopback(port, 5);
          if (fd >= 0) close(fd);
        }
        return stat(dump.c_str(), &info) == 0 && info.st_size > 16 * 1024;
      },
      240))
      << info.st_size;
  // Counted and freed within a pass or two.
  EXPECT_TRUE(wait_until(
      [&] { return stat(dump.c_str(), &info) == 0 && info.st_blocks * 512 < 12 * 1024; }, 30))
      << info.st_size << " bytes, " << info.st_blocks * 512 << " of them on disk";
  send("quit");
  ASSERT_NE(finish_session(120), -1) << log();
}

}  // namespace
