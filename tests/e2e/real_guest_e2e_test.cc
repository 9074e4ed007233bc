// Whole jobs in real guests: the guest kit's image, with
// tests/e2e/guests/rows.sh as its job (built once per build tree by the
// RealGuest.Image fixture), booted by the stand-in under QEMU (and, for the
// rows of RealGuestPaths, by quarvel driving QEMU itself). Each row
// checks what the guest itself saw or did, from the files it leaves in the
// shared folder, besides the wrapper's log. A boot costs about ten CPU
// seconds: the rows are few, CTest runs at most three at once, and every
// wait is generous.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "tests/e2e/e2e_fixture.h"

namespace {

// How long a guest may take to boot and reach its job on a busy machine
// (about ten seconds when a core is free), and a whole row's job.
const double kBoot = 300;
const double kJob = 600;

// One line of the guest's counter: its boot, its count, its uptime.
struct TICK {
  std::string boot;
  long count = 0;
  double uptime = 0;
};

std::vector<TICK> parse_ticks(const std::string& text) {
  std::vector<TICK> ticks;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    TICK tick;
    if (fields >> tick.boot >> tick.count >> tick.uptime) ticks.push_back(tick);
  }
  return ticks;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The reply to one HTTP GET of `path` at 127.0.0.1:`port`, or "".
std::string http_get(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval limit = {20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char chunk[4096];
      ssize_t count;
      while ((count = read(fd, chunk, sizeof chunk)) > 0) reply.append(chunk, count);
    }
  }
  close(fd);
  return reply;
}

// Every entry under `folder` (not followed into links) that is no plain
// file or folder, or has a set-id bit: a line "NAME: WHAT" for each.
std::string special_files(const std::string& folder, const std::string& prefix = "") {
  std::string found;
  DIR* listing = opendir(folder.c_str());
  for (dirent* entry; listing != nullptr && (entry = readdir(listing)) != nullptr;) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info;
    if (lstat((folder + "/" + name).c_str(), &info) != 0) continue;
    std::string what = S_ISLNK(info.st_mode)    ? "symbolic link"
                       : S_ISCHR(info.st_mode)  ? "character device"
                       : S_ISBLK(info.st_mode)  ? "block device"
                       : S_ISFIFO(info.st_mode) ? "fifo"
                       : S_ISSOCK(info.st_mode) ? "socket"
                       : (info.st_mode & 06000) ? "set-id"
                                                : "";
    if (!what.empty()) found += prefix + name + ": " + what + "\n";
    if (S_ISDIR(info.st_mode)) found += special_files(folder + "/" + name, prefix + name + "/");
  }
  if (listing != nullptr) closedir(listing);
  return found;
}

class RealGuest : public EndToEndBase {
 protected:
  void TearDown() override {
    EndToEndBase::TearDown();
    EXPECT_EQ(end_guests(), "") << "a guest outlived its job";
  }

  // The slot's disk image is the kit's guest, playing `scenario` (a
  // function of rows.sh and its arguments).
  void real_guest(const std::string& scenario) {
    std::string image = slot_ + "/vm_image.vdi";
    ASSERT_EQ(copy_file(REAL_GUEST_IMAGE, image.c_str()), 0)
        << REAL_GUEST_IMAGE << " is missing: the RealGuest.Image fixture builds it";
    struct utimbuf epoch = {0, 0};  // the checkpoint offset at 18 s
    utime(image.c_str(), &epoch);
    mkdir((slot_ + "/shared").c_str(), 0771);
    write_file(slot_ + "/shared/scenario", scenario + "\n");
  }
  // What the guest left in the shared folder.
  std::string seen(const std::string& name) { return slot_file("shared/" + name); }
  bool wait_seen(const std::string& name, double seconds) {
    return wait_until([&] { return in_slot("shared/" + name); }, seconds);
  }
  std::vector<TICK> ticks() { return parse_ticks(seen("counter")); }
  // The VM's log while the VM exists, with the guest's console in it
  // (under QEMU directly, QEMU's errors and the console in the slot's qemu/).
  std::string vm_log() {
    std::string text;
    for (const char* name : {"qemu.err", "console.log", "guestlog.txt"}) {
      text += read_file(slot_ + "/qemu/" + name);
    }
    DIR* slot = opendir(slot_.c_str());
    for (dirent* entry; slot != nullptr && (entry = readdir(slot)) != nullptr;) {
      if (strncmp(entry->d_name, "talve_", 6) == 0) {
        text += read_file(slot_ + "/" + entry->d_name + "/Logs/VBox.log");
      }
    }
    if (slot != nullptr) closedir(slot);
    return text;
  }
  std::string diagnosis() {
    return "--- client-sim\n" + session_output() + "--- stderr.txt\n" + log() + "--- VBox.log\n" +
           vm_log();
  }
  // The host port of the forward, from vbox_port_forward.xml; 0 if none.
  int forwarded_port() {
    std::string descriptor = slot_file("vbox_port_forward.xml");
    size_t at = descriptor.find("<host_port>");
    return at == std::string::npos ? 0 : atoi(descriptor.c_str() + at + 11);
  }
  // The QEMU processes still running a guest of this test (their command
  // lines name the test's folder): a line for each.
  std::string guests_running() {
    std::string running;
    DIR* proc = opendir("/proc");
    for (dirent* entry; proc != nullptr && (entry = readdir(proc)) != nullptr;) {
      pid_t pid = atoi(entry->d_name);
      if (pid <= 0) continue;
      std::string command = read_file("/proc/" + std::string(entry->d_name) + "/cmdline");
      std::string program = command.substr(0, command.find('\0'));
      if (!has(program.substr(program.rfind('/') + 1), "qemu-system") ||
          !has(command, dir_.path() + "/")) {
        continue;
      }
      char state = process_state(pid);
      if (state != 0 && state != 'Z') running += std::to_string(pid) + " " + program + "\n";
    }
    if (proc != nullptr) closedir(proc);
    return running;
  }
  // Ends the guests still running; what they were.
  std::string end_guests() {
    std::string running = guests_running();
    std::istringstream lines(running);
    for (long pid; lines >> pid; lines.ignore(4096, '\n')) kill(static_cast<pid_t>(pid), SIGKILL);
    return running;
  }
  // No guest of this test runs any more, within a generous while.
  bool no_guest_left() {
    return wait_until([&] { return guests_running().empty(); }, 60);
  }
};

// The rows that run on both paths: quarvel driving the VirtualBox stand-in
// (which runs QEMU), and quarvel driving QEMU itself.
class RealGuestPaths : public RealGuest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    RealGuest::SetUp();
    if (strcmp(GetParam(), "qemu") == 0) hypervisor_ = "qemu";
  }
};

std::string path_name(const ::testing::TestParamInfo<const char*>& param) {
  return param.param;
}

INSTANTIATE_TEST_SUITE_P(Hypervisor, RealGuestPaths, ::testing::Values("virtualbox", "qemu"),
                         path_name);

// The floppy's text read by the guest, a trickle message from it, a server
// in it reached through the forwarded port, its progress, and its own
// power-off ending the job.
TEST_P(RealGuestPaths, JobUsesItsChannelsAndCompletes) {
  job("<enable_shared_directory/>\n<enable_floppyio/>\n<enable_network/>\n"
      "<pf_guest_port>80</pf_guest_port>\n<pf_host_port>0</pf_host_port>\n"
      "<fraction_done_filename>shared/progress</fraction_done_filename>\n"
      "<trickle_trigger_file>result_1</trickle_trigger_file>\n");
  real_guest("channels 80");
  start_session("");
  ASSERT_TRUE(wait_seen("listening", kBoot)) << diagnosis();
  int port = forwarded_port();
  ASSERT_GT(port, 0) << slot_file("vbox_port_forward.xml");
  std::string page;
  EXPECT_TRUE(
      wait_until([&] { return has(page = http_get(port, "/cgi-bin/hello"), "guest "); }, 60))
      << page;
  ASSERT_EQ(finish_session(kJob), 0) << diagnosis();
  std::string out = session_output();
  EXPECT_EQ(job_status(out), 0) << out;
  std::string boot = seen("boot_id");
  ASSERT_GT(boot.size(), 1u);
  EXPECT_TRUE(has(page, "guest " + boot)) << page;  // the guest's own answer
  EXPECT_EQ(seen("served"), "yes\n");               // and the guest saw the request
  EXPECT_EQ(seen("floppy_seen"), slot_file("init_data.xml"));
  EXPECT_FALSE(in_slot("shared/floppy_failed"));
  EXPECT_EQ(slot_file("client_inbox/trickle_up_1.xml"),
            "<variety>result_1</variety>\n<floppy_bytes>" +
                std::to_string(slot_file("init_data.xml").size()) + "</floppy_bytes>");
  EXPECT_EQ(seen("trickle_taken"), "yes\n");  // the guest saw its trigger file go
  EXPECT_TRUE(has(out, "done  62.50%")) << out;
  EXPECT_TRUE(has(log(), " Virtual machine exited.\n")) << log();
  EXPECT_TRUE(in_slot("talve_finish_called"));
  EXPECT_TRUE(no_guest_left());
}

// The guest's counter stands still while the client has the job
// suspended, and so does its clock; after the resume it goes on.
TEST_P(RealGuestPaths, SuspendStopsTheGuestAndResumeLetsItGoOn) {
  job("<job_duration>3600</job_duration>\n<enable_shared_directory/>\n");
  real_guest("counter");
  start_session("");
  ASSERT_TRUE(wait_until([&] { return ticks().size() >= 5; }, kBoot)) << diagnosis();
  send("suspend");
  ASSERT_TRUE(wait_until([&] { return has(log(), "new = 'paused'"); }, 60)) << diagnosis();
  size_t paused_at = ticks().size();
  // A running guest ticks five times a second: 30 ticks in this window.
  sleep(6);
  EXPECT_EQ(ticks().size(), paused_at) << "the guest went on while paused";
  send("resume");
  ASSERT_TRUE(wait_until([&] { return ticks().size() >= paused_at + 10; }, 60)) << diagnosis();
  std::vector<TICK> after = ticks();
  for (size_t i = 1; i < after.size(); ++i) {
    ASSERT_EQ(after[i].boot, after[0].boot);
    ASSERT_EQ(after[i].count, after[i - 1].count + 1) << "at line " << i;
  }
  // Across the six seconds and more of the pause the guest's own uptime
  // moved on by about one tick.
  EXPECT_LT(after[paused_at].uptime - after[paused_at - 1].uptime, 3.0);
  send("quit");
  ASSERT_NE(finish_session(kJob), -1) << diagnosis();
  EXPECT_EQ(job_status(session_output()), 0) << diagnosis();
  EXPECT_EQ(slot_file("talve_temporary_exit"), "86400\n");  // the quit's own exit
  if (hypervisor_ == "qemu") {
    EXPECT_TRUE(has(slot_file("qemu/qmp_trace.txt"), "{\"execute\": \"stop\"}\n"));
  } else {
    EXPECT_TRUE(has(replay(), "\" pause\n"));
  }
  EXPECT_TRUE(no_guest_left());
}

// A checkpoint, then the wrapper killed a while later, then the client's
// restart: the guest's memory comes back from the snapshot, so its counter
// goes on from the snapshot's value, in the same boot, not from zero and
// not from where it was when the wrapper died.
TEST_P(RealGuestPaths, RestartAfterAKilledWrapperContinuesFromTheSnapshot) {
  // The first checkpoint once the client's period of 60 s has passed, long
  // after the guest's boot; the next one would be 60 s later.
  job("<job_duration>80</job_duration>\n<minimum_checkpoint_interval>2</"
      "minimum_checkpoint_interval>\n<enable_shared_directory/>\n");
  real_guest("counter");
  start_session("--checkpoint-period 60 --restart --restart-delay 1");
  ASSERT_TRUE(wait_until([&] { return has(log(), " Checkpoint completed.\n"); }, kBoot))
      << diagnosis();
  size_t at_checkpoint = ticks().size();
  ASSERT_GT(at_checkpoint, 10u) << "the guest ran before the checkpoint";
  // Three seconds of the guest's work after the checkpoint, then the kill.
  ASSERT_TRUE(wait_until([&] { return ticks().size() >= at_checkpoint + 15; }, 120));
  send("kill-job");
  ASSERT_EQ(finish_session(kJob), 0) << diagnosis();
  std::string out = session_output();
  EXPECT_TRUE(has(out, "was killed by signal 9")) << out;
  EXPECT_EQ(job_status(out), 0) << out;
  EXPECT_TRUE(has(log(), " Restore from previously saved snapshot.\n")) << log();
  EXPECT_TRUE(in_slot("talve_finish_called"));

  std::vector<TICK> all = ticks();
  ASSERT_FALSE(all.empty());
  size_t restart = 0;  // the first line of the restored guest
  for (size_t i = 1; i < all.size() && restart == 0; ++i) {
    if (all[i].count <= all[i - 1].count) restart = i;
  }
  ASSERT_GT(restart, 0u) << seen("counter");
  long before_kill = 0;
  for (size_t i = 0; i < restart; ++i) before_kill = std::max(before_kill, all[i].count);
  long resumed = all[restart].count;
  EXPECT_GT(resumed, 10) << "the guest started over";
  EXPECT_LE(resumed, before_kill - 10) << "the guest went on from the kill, not the snapshot";
  // The count it resumed with is one the guest had reached before the
  // kill (just after the snapshot), from the same boot.
  bool reached = false;
  for (size_t i = 0; i < restart; ++i) reached = reached || all[i].count == resumed;
  EXPECT_TRUE(reached) << seen("counter");
  for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i].boot, all[0].boot) << "line " << i;
  // And it went on from there, one tick after the other.
  EXPECT_GE(all.size() - restart, 5u);
  for (size_t i = restart + 1; i < all.size(); ++i) {
    EXPECT_EQ(all[i].count, all[i - 1].count + 1) << "line " << i;
  }
  EXPECT_LT(all[restart].uptime, all[restart - 1].uptime);  // its clock came back too
  printf("the restored guest went on from count %ld (uptime %.2f s); it had reached %ld\n", resumed,
         all[restart].uptime, before_kill);
  EXPECT_TRUE(no_guest_left());
}

// SIGTERM half a second after the start command, while the guest boots:
// the VM is powered off and kept for the restart, and neither its process
// nor its QEMU outlives the wrapper.
TEST_F(RealGuest, SignalWhileTheVmStartsLeavesNoGuestRunning) {
  job("<job_duration>600</job_duration>\n<enable_shared_directory/>\n");
  real_guest("counter");
  start_session("");
  pid_t wrapper = job_pid();
  ASSERT_GT(wrapper, 0) << session_output();
  ASSERT_TRUE(wait_until([&] { return has(log(), " Starting VM.\n"); }, kBoot)) << diagnosis();
  struct timespec half_a_second = {0, 500 * 1000 * 1000};
  nanosleep(&half_a_second, nullptr);  // the moment of the signal, not a wait
  ASSERT_EQ(kill(wrapper, SIGTERM), 0);
  ASSERT_NE(finish_session(kJob), -1) << diagnosis();
  std::string text = log();
  EXPECT_EQ(job_status(session_output()), 0) << diagnosis();
  EXPECT_EQ(slot_file("talve_temporary_exit"), "86400\n") << text;
  EXPECT_TRUE(has(text, "SIGTERM received: quitting")) << text;
  EXPECT_TRUE(has(text, "Successfully powered off VM.\n")) << text;
  EXPECT_FALSE(has(text, "VM did not power off when requested.")) << text;
  EXPECT_EQ(stand_in_vm_state(), "poweroff") << diagnosis();
  EXPECT_EQ(live_vm_processes(), 0) << diagnosis();
  EXPECT_TRUE(no_guest_left()) << guests_running();
}

// What a hostile guest running as root does in the share never reaches the
// host as such: an owner change and set-uid bit on a host file, a set-uid
// file of its own, a link to a host secret, a device node and a FIFO all
// stay plain files owned as before, without set-id bits. And the links the
// wrapper must refuse, planted in the share by the host when the guest asks
// (the guest cannot make host links): a link to a host file under a
// trigger file's name is removed unread, and a linked folder on the
// progress file's path is never read through.
TEST_F(RealGuest, LinksAndSpecialFilesInTheShareAreRefused) {
  std::string secret = dir_.file("host_secret.txt");
  std::string folder = dir_.file("host_folder");
  write_file(secret, "secret");
  mkdir(folder.c_str(), 0700);
  write_file(folder + "/progress", "0.9\n");
  job("<enable_shared_directory/>\n"
      "<fraction_done_filename>shared/sub/progress</fraction_done_filename>\n"
      "<trickle_trigger_file>result_1</trickle_trigger_file>\n");
  real_guest("links " + secret + " " + folder);
  // A host file of another owner (when the test may give it one).
  std::string owned = slot_ + "/shared/host_owned";
  write_file(owned, "host\n");
  chmod(owned.c_str(), 0644);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(owned.c_str(), 65534, 65534), 0);
  }
  struct stat before;
  ASSERT_EQ(stat(owned.c_str(), &before), 0);
  start_session("");
  ASSERT_TRUE(wait_seen("plant_links", kBoot)) << diagnosis();
  ASSERT_EQ(symlink(secret.c_str(), (slot_ + "/shared/result_1").c_str()), 0);
  ASSERT_EQ(symlink(folder.c_str(), (slot_ + "/shared/sub").c_str()), 0);
  ASSERT_NE(finish_session(kJob), -1) << diagnosis();
  EXPECT_EQ(job_status(session_output()), 0) << diagnosis();

  // The guest did all of it in its own view.
  EXPECT_EQ(seen("tried"), " chown_chmod setuid symlink mknod mkfifo\n") << vm_log();
  struct stat after;
  ASSERT_EQ(lstat(owned.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_mode, before.st_mode);
  for (const char* name : {"rootsh", "shadow_link", "null_device", "fifo"}) {
    struct stat info;
    ASSERT_EQ(lstat((slot_ + "/shared/" + name).c_str(), &info), 0) << name;
    EXPECT_TRUE(S_ISREG(info.st_mode)) << name << std::oct << " mode " << info.st_mode;
    EXPECT_EQ(info.st_mode & 07000, 0u) << name << std::oct << " mode " << info.st_mode;
    EXPECT_EQ(info.st_uid, geteuid()) << name;  // QEMU's user, never the guest's choice
  }
  std::string special = special_files(slot_ + "/shared");
  EXPECT_EQ(special, "sub: symbolic link\n");  // the host's own link, nothing of the guest's

  EXPECT_EQ(seen("made_file_link"), "yes\n");
  EXPECT_EQ(seen("made_folder_link"), "yes\n");
  EXPECT_TRUE(is_symbolic_link((slot_ + "/shared/sub").c_str()));
  EXPECT_EQ(seen("file_link_removed"), "yes\n");  // the guest saw the link go
  EXPECT_FALSE(in_slot("client_inbox/trickle_up_1.xml"));
  EXPECT_EQ(read_file(secret), "secret");
  EXPECT_EQ(read_file(folder + "/progress"), "0.9\n");
  EXPECT_TRUE(has(log(), "WARNING: 'shared/result_1' is a symbolic link; not read.\n")) << log();
  EXPECT_TRUE(has(log(), "WARNING: 'shared/sub/progress' lies behind a symbolic link; not read.\n"))
      << log();
  EXPECT_FALSE(has(session_output(), "done  90.00%")) << session_output();
  EXPECT_TRUE(no_guest_left());
}

// The client's network suspension takes the guest's link down, as the
// guest's own driver reports it, and its end brings it up again.
TEST_F(RealGuest, NetworkOffTakesTheGuestsLinkDown) {
  job("<job_duration>3600</job_duration>\n<enable_shared_directory/>\n<enable_network/>\n");
  real_guest("watch_link");
  start_session("");
  auto last_is = [&](const char* state, size_t after) {
    std::vector<std::string> lines = lines_of(seen("link"));
    return lines.size() > after && lines.back() == state;
  };
  ASSERT_TRUE(wait_until([&] { return last_is("up", 0); }, kBoot)) << diagnosis();
  size_t up = lines_of(seen("link")).size();
  send("netoff");
  EXPECT_TRUE(wait_until([&] { return last_is("down", up); }, 60)) << seen("link") << diagnosis();
  size_t down = lines_of(seen("link")).size();
  send("neton");
  EXPECT_TRUE(wait_until([&] { return last_is("up", down); }, 60)) << seen("link");
  send("quit");
  ASSERT_NE(finish_session(kJob), -1) << diagnosis();
  EXPECT_EQ(job_status(session_output()), 0) << diagnosis();
  EXPECT_TRUE(has(replay(), "\" setlinkstate1 off \n")) << replay();
  EXPECT_TRUE(no_guest_left());
}

// A guest kernel panic ends the job as a crash, with the guest's panic text
// in the job's log, and leaves no guest running.
TEST_P(RealGuestPaths, KernelPanicEndsTheJobAsACrash) {
  job("<job_duration>3600</job_duration>\n<enable_shared_directory/>\n");
  real_guest("panic");
  SIM_RESULT run = this->run("");
  EXPECT_EQ(job_status(run), 194) << run.output;
  EXPECT_EQ(seen("panicking"), "yes\n");
  std::string text = log();
  EXPECT_TRUE(has(text, " VM Premature Shutdown Detected.\n")) << text;
  EXPECT_TRUE(has(text, "Kernel panic - not syncing: sysrq triggered crash")) << text;
  EXPECT_FALSE(in_slot("talve_finish_called"));
  EXPECT_TRUE(no_guest_left());
}

}  // namespace
