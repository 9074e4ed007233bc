// The stand-in's real-guest mode with real guests under QEMU, driven only
// through the stand-in's own commands: a guest built by the kit with a
// counter job (tests/sim/counter-job.sh: its counter in the shared folder
// once a second) pauses, is snapshotted with its memory, powers off and,
// restored, goes on counting from the snapshot; and the failures VirtualBox
// reports (a start that cannot be, a snapshot the guest cannot take part
// in) read as VirtualBox's. Every wait has a generous deadline.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/proc_info.h"
#include "qemu/host_probe.h"
#include "tests/support/test_support.h"

namespace {

struct ANSWER {
  int exit_code = -1;
  std::string text;  // standard output and error
};

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class RealGuest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.file("home");
    slot_ = dir_.file("slot");
    for (const std::string& folder : {home_, slot_, slot_ + "/shared"}) {
      mkdir(folder.c_str(), 0700);
    }
    write_file(slot_ + "/floppy.img", std::string(1474560, '\0'));
  }
  void TearDown() override {
    vbm({"controlvm", "vm", "poweroff"});
    end_stand_in_vms(home_);
  }

  ANSWER vbm(const std::vector<std::string>& args) {
    std::string command = "VBOX_USER_HOME=" + shell_quoted(home_) + " " + VBOXMANAGE + " -q";
    for (const std::string& arg : args) command += " " + shell_quoted(arg);
    SHELL_RESULT ran = run_shell(command + " 2>&1");
    ANSWER answer;
    answer.text = ran.output;
    answer.exit_code = ran.status;
    return answer;
  }

  // A VM as the wrapper makes one, on a copy of `image`.
  void make_vm(const std::string& image, const std::vector<std::string>& more = {}) {
    ASSERT_EQ(system(("cp " + shell_quoted(image) + " " + shell_quoted(slot_ + "/vm.vdi")).c_str()),
              0);
    std::vector<std::vector<std::string>> steps = {
        {"createvm", "--name", "vm", "--basefolder", slot_, "--ostype", "Linux26_64", "--register"},
        {"modifyvm", "vm", "--memory", "192", "--cpus", "1", "--nic1", "nat"},
        {"storagectl", "vm", "--name", "Hard Disk Controller", "--add", "ide", "--controller",
         "PIIX4"},
        {"storageattach", "vm", "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
         "0", "--type", "hdd", "--medium", slot_ + "/vm.vdi"},
        {"storagectl", "vm", "--name", "Floppy Controller", "--add", "floppy"},
        {"storageattach", "vm", "--storagectl", "Floppy Controller", "--port", "0", "--device", "0",
         "--type", "fdd", "--medium", slot_ + "/floppy.img"},
        {"sharedfolder", "add", "vm", "--name", "shared", "--hostpath", slot_ + "/shared"},
    };
    if (!more.empty()) steps.push_back(more);
    for (const auto& step : steps) {
      ANSWER answer = vbm(step);
      ASSERT_EQ(answer.exit_code, 0) << step[0] << ": " << answer.text;
    }
  }

  std::string state() {
    std::string text = vbm({"showvminfo", "vm", "--machinereadable"}).text;
    size_t at = text.find("VMState=\"");
    return at == std::string::npos ? "" : text.substr(at + 9, text.find('"', at + 9) - at - 9);
  }
  int counter() { return atoi(read_file(slot_ + "/shared/counter").c_str()); }
  std::string log() { return read_file(slot_ + "/vm/Logs/VBox.log"); }
  pid_t qemu_pid() { return atoi(read_file(slot_ + "/vm/runtime/qemu_pid").c_str()); }
  // True once process `pid` is gone or a zombie, within `seconds`.
  static bool ended_within(pid_t pid, double seconds) {
    return wait_until(
        [&] {
          char s = process_state(pid);
          return s == 0 || s == 'Z';
        },
        seconds);
  }

  TEMP_DIR dir_;
  std::string home_, slot_;
};

TEST_F(RealGuest, PausesSnapshotsWithMemoryAndGoesOnAfterARestore) {
  make_vm(BOOT_IMAGE);
  ANSWER started = vbm({"startvm", "vm", "--type", "headless"});
  ASSERT_EQ(started.exit_code, 0) << started.text;
  EXPECT_EQ(state(), "running");
  ASSERT_TRUE(wait_until([&] { return counter() >= 3; }, 180)) << log();
  EXPECT_NE(log().find("Guest console: quarvel-guest: running under QEMU"), std::string::npos);

  // Paused, the guest's own counter stands still.
  ASSERT_EQ(vbm({"controlvm", "vm", "pause"}).exit_code, 0);
  EXPECT_EQ(state(), "paused");
  int paused_at = counter();
  sleep(3);
  EXPECT_EQ(counter(), paused_at);

  // A snapshot of the paused guest, as the wrapper takes one; it stays paused.
  ANSWER taken = vbm({"snapshot", "vm", "take", "talve_1"});
  ASSERT_EQ(taken.exit_code, 0) << taken.text << log();
  EXPECT_EQ(state(), "paused");
  int saved = counter();
  EXPECT_LE(saved, paused_at + 1);  // it ran only to let go of its share
  ASSERT_EQ(vbm({"controlvm", "vm", "resume"}).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return counter() >= saved + 4; }, 60)) << log();
  int before_off = counter();

  pid_t qemu = qemu_pid();
  ASSERT_GT(qemu, 0);
  ASSERT_EQ(vbm({"controlvm", "vm", "poweroff"}).exit_code, 0);
  EXPECT_EQ(state(), "poweroff");
  EXPECT_TRUE(ended_within(qemu, 10));

  // Restored and started, the guest goes on from the snapshot's count.
  ASSERT_EQ(vbm({"snapshot", "vm", "restorecurrent"}).exit_code, 0);
  write_file(slot_ + "/shared/counter", "0\n");
  ANSWER again = vbm({"startvm", "vm", "--type", "headless"});
  ASSERT_EQ(again.exit_code, 0) << again.text;
  ASSERT_TRUE(wait_until([&] { return counter() > 0; }, 60)) << log();
  int first = counter();
  EXPECT_GT(first, saved);
  EXPECT_LE(first, saved + 3) << "restarted from " << first << ", saved at " << saved;
  EXPECT_LT(first, before_off);
  EXPECT_NE(log().find("Guest agent: the shared folder is mounted again"), std::string::npos)
      << log();
  ASSERT_TRUE(wait_until([&] { return counter() >= first + 2; }, 60)) << log();

  // Deleting the snapshot while the guest runs; the guest powers off as asked.
  std::string list = vbm({"snapshot", "vm", "list"}).text;
  size_t uuid_at = list.find("(UUID: ");
  ASSERT_NE(uuid_at, std::string::npos) << list;
  std::string uuid = list.substr(uuid_at + 7, 36);
  EXPECT_EQ(vbm({"snapshot", "vm", "delete", uuid}).exit_code, 0);
  EXPECT_EQ(vbm({"snapshot", "vm", "list"}).exit_code, 1);
  ASSERT_EQ(vbm({"controlvm", "vm", "poweroff"}).exit_code, 0);
  std::string tags;
  ASSERT_TRUE(
      wait_until([&] { return read_file(slot_ + "/vm/Snapshots/delete_pending").empty(); }, 10));
}

// Reads what a request to 127.0.0.1:port answers; "" when nothing does.
std::string http_get(int port, const std::string& path = "/index.html") {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
    if (send(fd, request.c_str(), request.size(), MSG_NOSIGNAL) > 0) {
      char chunk[4096];
      for (ssize_t got; (got = recv(fd, chunk, sizeof chunk, 0)) > 0;) {
        reply.append(chunk, static_cast<size_t>(got));
      }
    }
  }
  close(fd);
  return reply;
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

double counter_value(const std::string& statistics) {
  size_t at = statistics.find("c=\"");
  return at == std::string::npos ? -1 : atof(statistics.c_str() + at + 3);
}

// The probe guest (tests/sim/probe-job.sh): its forwarded port, its link,
// the byte counters, the CPU cap and a kernel panic, as the guest has them.
TEST_F(RealGuest, ForwardLinkCapAndPanicActOnTheGuest) {
  int port = free_port();
  make_vm(PROBE_IMAGE,
          {"modifyvm", "vm", "--natpf1", "web,tcp,127.0.0.1," + std::to_string(port) + ",,80"});
  ANSWER started = vbm({"startvm", "vm", "--type", "headless"});
  ASSERT_EQ(started.exit_code, 0) << started.text;
  ASSERT_TRUE(wait_until([&] { return counter() >= 2; }, 180)) << log();
  EXPECT_NE(log().find("Guest Log: probe job started"), std::string::npos) << log();
  // The link comes up a moment after the job starts (later on a busy
  // machine): wait for it.
  EXPECT_TRUE(wait_until([&] { return read_file(slot_ + "/shared/carrier") == "1\n"; }, 60))
      << read_file(slot_ + "/shared/carrier");

  // The forwarded port reaches the guest's web server; the NIC counted it.
  std::string page;
  ASSERT_TRUE(wait_until(
      [&] { return (page = http_get(port)).find("hello from the guest") != std::string::npos; },
      60))
      << page;
  EXPECT_TRUE(wait_until(
      [&] {
        return counter_value(
                   vbm({"debugvm", "vm", "statistics", "--pattern", "/Devices/*/ReceiveBytes"})
                       .text) > 40 &&
               counter_value(
                   vbm({"debugvm", "vm", "statistics", "--pattern", "/Devices/*/TransmitBytes"})
                       .text) > 40;
      },
      10));

  // Real bytes: 16 MB from the guest are counted, while the packet dumps
  // behind the counters keep next to nothing on disk.
  auto bytes_through_nic = [&] {
    return counter_value(
               vbm({"debugvm", "vm", "statistics", "--pattern", "/Devices/*/ReceiveBytes"}).text) +
           counter_value(
               vbm({"debugvm", "vm", "statistics", "--pattern", "/Devices/*/TransmitBytes"}).text);
  };
  double before_bytes = bytes_through_nic();
  for (int i = 0; i < 4; ++i) {
    EXPECT_GE(http_get(port, "/big").size(), 4u << 20) << "fetch " << i;
  }
  EXPECT_TRUE(wait_until([&] { return bytes_through_nic() - before_bytes >= 16 << 20; }, 10))
      << bytes_through_nic() - before_bytes;
  EXPECT_LT(bytes_through_nic() - before_bytes, 16 * 1.15 * (1 << 20));
  for (const char* dump : {"net-to-guest.pcap", "net-from-guest.pcap"}) {
    struct stat info;
    ASSERT_EQ(stat((slot_ + "/vm/runtime/" + dump).c_str(), &info), 0) << dump;
    printf("%s: %ld bytes long, %ld bytes on disk\n", dump, static_cast<long>(info.st_size),
           static_cast<long>(info.st_blocks) * 512);
    EXPECT_LE(static_cast<long>(info.st_blocks) * 512, 64 << 10) << dump;
  }

  // QEMU's sockets and files are the user's alone, and it runs in its
  // sandbox when it has one.
  for (const char* name : {"qmp.sock", "qmp-events.sock", "agent.sock", "console.log"}) {
    struct stat info;
    ASSERT_EQ(stat((slot_ + "/vm/runtime/" + name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 0077, 0u) << name << std::oct << " mode " << info.st_mode;
  }
  if (qemu_accepts_sandbox("qemu-system-x86_64")) {
    EXPECT_NE(log().find(" -sandbox on,obsolete=deny,elevateprivileges=deny,spawn=deny,"
                         "resourcecontrol=deny "),
              std::string::npos)
        << log();
  }

  // Link down and up, as the guest sees its carrier.
  ASSERT_EQ(vbm({"controlvm", "vm", "setlinkstate1", "off"}).exit_code, 0);
  EXPECT_TRUE(wait_until([&] { return read_file(slot_ + "/shared/carrier") == "0\n"; }, 30));
  EXPECT_EQ(http_get(port).find("hello from the guest"), std::string::npos);
  ASSERT_EQ(vbm({"controlvm", "vm", "setlinkstate1", "on"}).exit_code, 0);
  EXPECT_TRUE(wait_until([&] { return read_file(slot_ + "/shared/carrier") == "1\n"; }, 30));

  // A busy guest under a cap of 25 %: its VM process tree (QEMU) stays
  // well under a core. (How close it keeps to the cap is for benchmarks.)
  write_file(slot_ + "/shared/burn", "");
  pid_t vm = atoi(read_file(slot_ + "/vm/runtime/pid").c_str());
  ASSERT_TRUE(wait_until(
      [&] {
        double before = tree_cpu_seconds(vm);
        sleep(1);
        return tree_cpu_seconds(vm) - before > 0.7;
      },
      60));
  // The wrapper lowers the VM process's priority: QEMU's threads follow.
  ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(vm), 7), 0);
  pid_t qemu = qemu_pid();
  EXPECT_TRUE(wait_until(
      [&] {
        errno = 0;
        return getpriority(PRIO_PROCESS, static_cast<id_t>(qemu)) == 7 && errno == 0;
      },
      10));
  ASSERT_EQ(vbm({"controlvm", "vm", "cpuexecutioncap", "25"}).exit_code, 0);
  sleep(3);
  double before = tree_cpu_seconds(vm), started_at = now_seconds();
  sleep(4);
  double share = (tree_cpu_seconds(vm) - before) / (now_seconds() - started_at);
  EXPECT_LT(share, 0.5);
  EXPECT_NE(log().find("CPU execution cap 25%"), std::string::npos);
  ASSERT_EQ(vbm({"controlvm", "vm", "cpuexecutioncap", "100"}).exit_code, 0);

  // A kernel panic stops the guest in guru meditation, its text in the log.
  write_file(slot_ + "/shared/panic", "");
  EXPECT_TRUE(wait_until([&] { return state() == "gurumeditation"; }, 60)) << log();
  EXPECT_NE(log().find("Kernel panic - not syncing"), std::string::npos) << log();
  ASSERT_EQ(vbm({"controlvm", "vm", "poweroff"}).exit_code, 0);
  EXPECT_EQ(state(), "poweroff");
  EXPECT_TRUE(ended_within(qemu, 10));
}

// A guest that boots nothing (an empty disk): QEMU runs it, no agent answers.
TEST_F(RealGuest, FailuresReadAsVirtualBoxsFailures) {
  std::string empty = dir_.file("empty.vdi");
  std::string raw = dir_.file("empty.raw");
  write_file(raw, std::string(1 << 20, '\0'));
  ASSERT_EQ(
      system(("qemu-img convert -O vdi " + shell_quoted(raw) + " " + shell_quoted(empty)).c_str()),
      0);

  // A host port taken already: the start fails as a NAT redirection does.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t size = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  std::string port = std::to_string(ntohs(address.sin_port));
  make_vm(empty, {"modifyvm", "vm", "--natpf1", "web,tcp,127.0.0.1," + port + ",,80"});
  ANSWER clash = vbm({"startvm", "vm", "--type", "headless"});
  close(listener);
  EXPECT_EQ(clash.exit_code, 1);
  EXPECT_NE(clash.text.find("failed to set up redirection of " + port + " to 80"),
            std::string::npos)
      << clash.text;
  EXPECT_NE(clash.text.find("(0x80004005)"), std::string::npos) << clash.text;
  EXPECT_NE(log().find("Power up failed (vrc=VERR_NAT_REDIR_SETUP"), std::string::npos) << log();
  EXPECT_EQ(state(), "poweroff");

  // Started, paused and resumed; its snapshot fails: no agent answers.
  ANSWER started = vbm({"startvm", "vm", "--type", "headless"});
  ASSERT_EQ(started.exit_code, 0) << started.text << log();
  ASSERT_EQ(vbm({"controlvm", "vm", "pause"}).exit_code, 0);
  ASSERT_EQ(vbm({"controlvm", "vm", "resume"}).exit_code, 0);
  ANSWER snapshot = vbm({"snapshot", "vm", "take", "talve_1"});
  EXPECT_EQ(snapshot.exit_code, 1);
  EXPECT_NE(snapshot.text.find("did not answer 'release' within 10 s"), std::string::npos)
      << snapshot.text;
  EXPECT_NE(snapshot.text.find("(0x80004005)"), std::string::npos) << snapshot.text;
  EXPECT_EQ(state(), "running");
  EXPECT_EQ(vbm({"snapshot", "vm", "list"}).exit_code, 1);

  // Its QEMU killed by a signal: the VM aborted.
  pid_t qemu = qemu_pid();
  ASSERT_GT(qemu, 0);
  kill(qemu, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return state() == "aborted"; }, 30)) << state();

  // The process "Process ID:" names runs the guest: killed, QEMU goes too.
  ASSERT_EQ(vbm({"startvm", "vm", "--type", "headless"}).exit_code, 0) << log();
  std::string text = log();
  pid_t vm = atoi(text.c_str() + text.rfind("Process ID: ") + 12);
  qemu = qemu_pid();
  ASSERT_GT(vm, 0);
  ASSERT_GT(qemu, 0);
  kill(vm, SIGKILL);
  EXPECT_TRUE(ended_within(qemu, 10));
  EXPECT_EQ(state(), "aborted");

  // No QEMU where sim.conf names one that is not there; a VDI QEMU cannot read.
  write_file(home_ + "/sim.conf", "qemu=/nonexistent/qemu-system-x86_64\n");
  ANSWER missing = vbm({"startvm", "vm", "--type", "headless"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.text.find("has terminated unexpectedly during startup"), std::string::npos)
      << missing.text;
  EXPECT_NE(log().find("VERR_FILE_NOT_FOUND"), std::string::npos) << log();
  write_file(home_ + "/sim.conf", "");
  std::string bad = read_file(empty);
  bad.replace(0x44, 4, "\xff\xff\xff\xff");  // a version no VDI reader knows
  write_file(slot_ + "/vm.vdi", bad);
  ANSWER broken = vbm({"startvm", "vm", "--type", "headless"});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_NE(broken.text.find("VERR_VD_VDI_INVALID_HEADER"), std::string::npos) << broken.text;
  EXPECT_EQ(state(), "poweroff");
}

}  // namespace
