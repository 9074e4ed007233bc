// Whole jobs in real guests: the guest kit's image, with
// tests/e2e/guests/rows.sh as its job (built once per build tree by the
// RealGuest.Image fixture), under QEMU. Every row runs on both routes to
// QEMU: the wrapper driving QEMU itself, and the wrapper driving the
// VirtualBox stand-in, which boots the guest under QEMU. Each row checks
// what the guest itself saw or did, from the files it leaves in the shared
// folder, besides the wrapper's log; those checks are the same on both
// routes. A boot costs about ten CPU seconds: the rows are few, CTest runs
// at most three at once, and every wait is generous.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <thread>

#include <algorithm>
#include <sstream>

#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/vnc_client.h"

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
  int fd = connect_to_loopback(port);
  if (fd < 0) return "";
  std::string reply;
  std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
  if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char chunk[4096];
    ssize_t count;
    while ((count = read(fd, chunk, sizeof chunk)) > 0) reply.append(chunk, count);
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

// What the guest's share_tree step left in the share, as the host sees it:
// "" when the guest's folders and files are there, usable by their owner
// (QEMU's user: owner-only is fine), else what is wrong.
std::string share_tree_problems(const std::string& shared) {
  std::string wrong;
  std::string steps = read_file(shared + "/share_tree");
  if (steps != " folder file inner read rename\n") wrong += "the guest's steps: '" + steps + "'\n";
  for (const char* name : {"made", "made/inner"}) {
    struct stat info;
    if (stat((shared + "/" + name).c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      wrong += std::string(name) + " is no folder\n";
    } else if ((info.st_mode & 0700) != 0700) {
      char mode[16];
      snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(info.st_mode & 07777));
      wrong += std::string(name) + " has mode " + mode + "\n";
    }
  }
  if (read_file(shared + "/made/renamed") != "result\n") wrong += "made/renamed is not the file\n";
  if (read_file(shared + "/made/inner/file") != "deeper\n") wrong += "made/inner/file is not\n";
  if (path_exists((shared + "/made/file").c_str())) wrong += "made/file is still there\n";
  return wrong;
}

// The share of the screen's pixels that are red (the guest's own screen
// as rows.sh paints it), from 0 to 1.
double red_share(const std::vector<uint32_t>& pixels) {
  size_t red = 0;
  for (uint32_t p : pixels)
    red += (p >> 16) >= 0x80 && ((p >> 8) & 0xff) < 0x40 && (p & 0xff) < 0x40;
  return pixels.empty() ? 0 : static_cast<double>(red) / static_cast<double>(pixels.size());
}

// The words of a text, sorted.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string word; in >> word;) out.push_back(word);
  std::sort(out.begin(), out.end());
  return out;
}

// The busybox applets docs/guest.md lists: the block after its marker.
std::string documented_applets() {
  std::string page = read_file(std::string(OWN_GUEST_EXAMPLES) + "/../../guest.md");
  size_t marker = page.find("<!-- the kit's busybox applets -->\n```\n");
  if (marker == std::string::npos) return "";
  size_t start = page.find("```\n", marker) + 4;
  return page.substr(start, page.find("```", start) - start);
}

// A route from the wrapper to QEMU.
struct ROUTE {
  const char* name;
  bool stand_in;  // through the VirtualBox stand-in, first on PATH
};

// On the direct route quarvel is given --hypervisor qemu, and the job
// allows emulation: these machines have no KVM that can run a guest.
const ROUTE kRoutes[] = {
    {"stand_in", true},
    {"qemu", false},
};

void PrintTo(const ROUTE& route, std::ostream* out) {
  *out << route.name;
}

class RealGuest : public EndToEndBase, public ::testing::WithParamInterface<ROUTE> {
 protected:
  void SetUp() override {
    EndToEndBase::SetUp();
    // Without the stand-in on PATH, a wrapper that reached for VBoxManage
    // would find none.
    if (!GetParam().stand_in) {
      hypervisor_ = "qemu";
      search_path_ = "$PATH";
    }
  }
  void TearDown() override {
    EndToEndBase::TearDown();
    EXPECT_EQ(end_qemus_under(dir_.path()), "") << "a guest outlived its job";
  }

  bool through_stand_in() const { return GetParam().stand_in; }
  // The hypervisor was given the command: the stand-in's VBoxManage
  // command line holding `vbox_words`, or QEMU's QMP command holding
  // `qmp_words`.
  bool commanded(const std::string& vbox_words, const std::string& qmp_words) {
    return through_stand_in() ? has(replay(), vbox_words)
                              : has(slot_file("qemu/qmp_trace.txt"), qmp_words);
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
  // The scripts docs/guest.md shows for a guest of one's own, put into the
  // share for the guest to run in place of the kit's own.
  void own_guest_scripts() {
    for (const char* name : {"agent.sh", "read-floppy.sh", "guest-log.sh"}) {
      std::string script = read_file(std::string(OWN_GUEST_EXAMPLES) + "/" + name);
      ASSERT_FALSE(script.empty()) << name;
      write_file(slot_ + "/shared/" + name, script);
    }
  }
  // What the guest left in the shared folder.
  std::string seen(const std::string& name) { return slot_file("shared/" + name); }
  bool wait_seen(const std::string& name, double seconds) {
    return wait_until([&] { return in_slot("shared/" + name); }, seconds);
  }
  std::vector<TICK> ticks() { return parse_ticks(seen("counter")); }
  // The VM's log while the VM exists, with the guest's console in it: the
  // stand-in's VBox.log, or QEMU's errors, the console and the log port
  // in the slot's qemu folder.
  std::string vm_log() {
    std::string text;
    for (const char* name : {"qemu.err", "console.log", "guestlog.txt"}) {
      text += slot_file(std::string("qemu/") + name);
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
  // The host port in a descriptor file of the slot (vbox_port_forward.xml,
  // vbox_remote_desktop.xml); 0 if none.
  int descriptor_port(const char* name = "vbox_port_forward.xml") {
    std::string descriptor = slot_file(name);
    size_t at = descriptor.find("<host_port>");
    return at == std::string::npos ? 0 : atoi(descriptor.c_str() + at + 11);
  }
  int forwarded_port() { return descriptor_port(); }
  // The remote desktop as the client's viewer gets it, told only the port:
  // "" when its screen is the guest's own (as rows.sh's screen step
  // paints it) and a line typed on its keyboard reached the guest; else
  // what is wrong.
  std::string remote_desktop_problems() {
    int port = descriptor_port("vbox_remote_desktop.xml");
    if (port == 0) return "no remote desktop port";
    if (!wait_seen("painted", kBoot)) return "the guest did not paint its screen";
    std::string wrong;
    double red = 0;
    // The screen may show the paint a refresh later.
    wait_until(
        [&] {
          VNC_CLIENT viewer;
          std::vector<uint32_t> pixels;
          wrong = viewer.open(port);
          if (wrong.empty() && !viewer.screen(pixels)) wrong = "no screen update";
          red = red_share(pixels);
          return wrong.empty() && red > 0.5;
        },
        60);
    if (!wrong.empty()) return wrong;
    if (red <= 0.5) return "the screen is not the guest's: " + std::to_string(red) + " of it red";
    VNC_CLIENT viewer;
    wrong = viewer.open(port);
    if (wrong.empty() && !viewer.type("quarvel7\n")) wrong = "cannot type";
    if (wrong.empty() && !wait_seen("typed", 60)) wrong = "the guest read no line";
    if (wrong.empty() && seen("typed") != "quarvel7\n") wrong = "typed: " + seen("typed");
    return wrong;
  }
  // No guest of this test runs any more, within a generous while.
  bool no_guest_left() {
    return wait_until([&] { return qemus_under(dir_.path()).empty(); }, 60);
  }
};

// The floppy's text read by the guest (with docs/guest.md's own script), a
// "Guest Log:" line through the page's guest_log, a trickle message, a server
// in it reached through the forwarded port, its progress, folders and files
// of its own in the share, and its own power-off ending the job. Under
// QEMU, the remote desktop shows the guest's screen and takes its keyboard
// (the stand-in plays no remote desktop server).
TEST_P(RealGuest, JobUsesItsChannelsAndCompletes) {
  job("<enable_shared_directory/>\n<enable_floppyio/>\n<enable_network/>\n"
      "<pf_guest_port>80</pf_guest_port>\n<pf_host_port>0</pf_host_port>\n"
      "<enable_remotedesktop/>\n"
      "<fraction_done_filename>shared/progress</fraction_done_filename>\n"
      "<trickle_trigger_file>result_1</trickle_trigger_file>\n");
  real_guest("channels 80 screen");
  own_guest_scripts();
  start_session("");
  ASSERT_TRUE(wait_seen("listening", kBoot)) << diagnosis();
  if (!through_stand_in()) {
    EXPECT_EQ(remote_desktop_problems(), "") << diagnosis();
  }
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
  EXPECT_TRUE(has(log(), "Guest Log: channels: the floppy's text is read\n")) << log();
  EXPECT_EQ(slot_file("client_inbox/trickle_up_1.xml"),
            "<variety>result_1</variety>\n<floppy_bytes>" +
                std::to_string(slot_file("init_data.xml").size()) + "</floppy_bytes>");
  EXPECT_EQ(seen("trickle_taken"), "yes\n");  // the guest saw its trigger file go
  // The applets docs/guest.md lists are those of the guest's busybox.
  EXPECT_FALSE(words(documented_applets()).empty()) << "docs/guest.md lists no applets";
  EXPECT_EQ(words(documented_applets()), words(seen("applets")));
  EXPECT_TRUE(has(out, "done  62.50%")) << out;
  EXPECT_EQ(share_tree_problems(slot_ + "/shared"), "") << vm_log();
  EXPECT_TRUE(has(log(), " Virtual machine exited.\n")) << log();
  EXPECT_TRUE(in_slot("talve_finish_called"));
  EXPECT_TRUE(no_guest_left());
}

// The guest's counter stands still while the client has the job
// suspended, and so does its clock; after the resume it goes on.
TEST_P(RealGuest, SuspendStopsTheGuestAndResumeLetsItGoOn) {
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
  EXPECT_TRUE(commanded("\" pause\n", "{\"execute\": \"stop\"}")) << replay();
  EXPECT_TRUE(no_guest_left());
}

// Rows through the VirtualBox stand-in only: on the direct route the same
// is shown by the wrapper killed during a snapshot, below, and by the kill
// campaign (bench/random_kills.sh --hypervisor qemu, which CI runs).
class RealGuestOnTheStandIn : public RealGuest {};

// A checkpoint, then the wrapper killed a while later, then the client's
// restart: the guest's memory comes back from the snapshot, so its counter
// goes on from the snapshot's value, in the same boot, not from zero and
// not from where it was when the wrapper died.
TEST_P(RealGuestOnTheStandIn, RestartAfterAKilledWrapperContinuesFromTheSnapshot) {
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
// (through the stand-in) nor its QEMU outlives the wrapper.
TEST_P(RealGuest, SignalWhileTheVmStartsLeavesNoGuestRunning) {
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
  if (through_stand_in()) {
    EXPECT_EQ(stand_in_vm_state(), "poweroff") << diagnosis();
    EXPECT_EQ(live_vm_processes(), 0) << diagnosis();
  } else {
    EXPECT_TRUE(in_slot("qemu/vm.txt")) << diagnosis();  // the VM is kept
  }
  EXPECT_TRUE(no_guest_left()) << qemus_under(dir_.path());
}

// What a hostile guest running as root does in the share never reaches the
// host as such: an owner change and set-uid bit on a host file, a set-uid
// file of its own, a link to a host secret, a device node and a FIFO all
// stay plain files owned as before, without set-id bits. And the links the
// wrapper must refuse, planted in the share by the host when the guest asks
// (the guest cannot make host links): a link to a host file under a
// trigger file's name is removed unread, and a linked folder on the
// progress file's path is never read through.
TEST_P(RealGuest, LinksAndSpecialFilesInTheShareAreRefused) {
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

  // The guest did all of it in its own view, and its own folders and files
  // are usable.
  EXPECT_EQ(seen("tried"), " chown_chmod setuid symlink mknod mkfifo\n") << vm_log();
  EXPECT_EQ(share_tree_problems(slot_ + "/shared"), "") << vm_log();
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
TEST_P(RealGuest, NetworkOffTakesTheGuestsLinkDown) {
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
  EXPECT_TRUE(commanded("\" setlinkstate1 off \n",
                        "\"set_link\", \"arguments\": {\"name\": "
                        "\"net0\", \"up\": false}"))
      << replay();
  EXPECT_TRUE(no_guest_left());
}

// A guest kernel panic ends the job as a crash, with the guest's panic text
// in the job's log, and leaves no guest running.
TEST_P(RealGuest, KernelPanicEndsTheJobAsACrash) {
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

// Faults of the direct route to QEMU that need a booted guest.
class RealGuestOnQemu : public RealGuest {
 protected:
  static size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
};

// The guest's counter (`all`, from the share) across a restart of the
// job: "" when the restored guest went on from a snapshot, in the same
// boot, from a count it had reached before the restart (not from zero),
// and on from there one tick after the other (that count in `resumed`);
// else what is wrong.
std::string went_on_from_a_snapshot(const std::vector<TICK>& all, long& resumed) {
  size_t restart = 0;  // the first line of the restored guest
  for (size_t i = 1; i < all.size() && restart == 0; ++i) {
    if (all[i].boot != all[i - 1].boot || all[i].count <= all[i - 1].count) restart = i;
  }
  if (restart == 0) return "no restart in the guest's counter";
  resumed = all[restart].count;
  if (all[restart].boot != all[0].boot) return "the guest booted again";
  bool reached = false;
  for (size_t i = 0; i < restart; ++i) reached = reached || all[i].count == resumed;
  if (!reached) return "count " + std::to_string(resumed) + " was never reached before";
  if (all.size() - restart < 5) return "the restored guest did not go on";
  for (size_t i = restart + 1; i < all.size(); ++i) {
    if (all[i].count != all[i - 1].count + 1 || all[i].boot != all[0].boot) {
      return "line " + std::to_string(i) + " does not follow the one before";
    }
  }
  return "";
}

// The host time of the first log line ending in `text` (its time stamp,
// "YYYY-MM-DD HH:MM:SS", local time), or 0.
time_t logged_at(const std::string& log, const std::string& text) {
  size_t at = log.find(text);
  if (at == std::string::npos) return 0;
  size_t line = log.rfind('\n', at);
  line = line == std::string::npos ? 0 : line + 1;
  struct tm when = {};
  if (strptime(log.c_str() + line, "%Y-%m-%d %H:%M:%S", &when) == nullptr) return 0;
  when.tm_isdst = -1;
  return mktime(&when);
}

// The kit's guest with less memory than it needs (64 MB; it needs 96):
// its boot loader cannot start the kernel, says so on the console and
// powers off, and the job ends at once, not at 0 % for good nor with a
// misleading word about the guest agent. Under QEMU the last line names
// the console's cause; through the stand-in the wrapper sees what
// VirtualBox shows, a VM that powered itself off early, and the console
// is only in the VM's log that the ending dumps.
TEST_P(RealGuest, GuestThatCannotBootEndsWithItsCause) {
  write_file(slot_ + "/vbox_job.xml",
             std::string("<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>64</"
                         "memory_size_mb>\n<job_duration>600</job_duration>\n"
                         "<enable_shared_directory/>\n<minimum_checkpoint_interval>0</"
                         "minimum_checkpoint_interval>\n") +
                 (through_stand_in() ? "" : "<allow_emulation/>\n") + "</vbox_job>\n");
  real_guest("panic");
  SIM_RESULT run = this->run("");
  EXPECT_EQ(job_status(run), 194) << run.output;
  std::string text = log();
  EXPECT_TRUE(has(text, "Guest console: Booting kernel failed: Invalid argument\n")) << text;
  std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
  if (through_stand_in()) {
    EXPECT_TRUE(has(last, "Job ended with status 194: the VM powered off before job_duration "
                          "was reached; the VM and its disk image were removed."))
        << last;
  } else {
    EXPECT_TRUE(has(text, " ERROR: The guest cannot boot; see its console below.\n")) << text;
    EXPECT_TRUE(has(last, "Job ended with status 194: the VM crashed or was stopped in a saved "
                          "state before the job was done (the guest could not boot: its boot "
                          "loader could not start the kernel: Booting kernel failed: Invalid "
                          "argument); the VM was removed, its disk image kept."))
        << last;
  }
  EXPECT_FALSE(has(text, "No guest agent answers")) << text;
  EXPECT_FALSE(in_slot("talve_finish_called"));
  EXPECT_TRUE(no_guest_left());
  if (through_stand_in()) return;
  // The demo's ending for such a slot (as after `demo.sh --qemu`) names
  // only paths that are there once the job has ended.
  SHELL_RESULT ending =
      run_shell(std::string("sh ") + DEMO_SCRIPT + " --ending " + slot_ + " qemu 2>&1");
  EXPECT_EQ(ending.status, 0) << ending.output;
  EXPECT_TRUE(has(ending.output, slot_ + "/stderr.txt")) << ending.output;
  for (size_t at = ending.output.find(slot_); at != std::string::npos;
       at = ending.output.find(slot_, at + 1)) {
    std::string path = ending.output.substr(at, ending.output.find_first_of("\n ", at) - at);
    EXPECT_TRUE(path_exists(path.c_str())) << path << " is named but gone\n" << ending.output;
  }
}

// The only outside these machines have: a network namespace linked to the
// host by a veth pair, with outside_server in it (a page on its port, and
// a sink on the next that counts what it is sent and when). Made by
// outside-world.sh around the test (QUARVEL_OUTSIDE: its address, port and
// folder), which an ordinary account's run needs; else, as root, by the
// test itself in the same way.
class OUTSIDE_WORLD {
 public:
  bool make(const std::string& folder) {
    const char* given = getenv("QUARVEL_OUTSIDE");
    if (given != nullptr) {
      std::istringstream fields(given);
      fields >> server_ >> port_ >> folder_;
      why_ = "QUARVEL_OUTSIDE is not \"ADDRESS PORT FOLDER\"";
      return !folder_.empty();
    }
    if (geteuid() != 0) {
      why_ = "the outside namespace needs root, or outside-world.sh around the test";
      return false;
    }
    int n = getpid() % 250;
    name_ = "quarvel_out" + std::to_string(getpid());
    std::string veth = "qvo" + std::to_string(getpid());
    server_ = "10.78." + std::to_string(n) + ".2";
    folder_ = folder;
    SHELL_RESULT made = run_shell(
        "ip netns add " + name_ + " && ip link add " + veth + "a type veth peer name " + veth +
        "b && ip link set " + veth + "b netns " + name_ + " && ip addr add 10.78." +
        std::to_string(n) + ".1/30 dev " + veth + "a && ip link set " + veth + "a up && ip -n " +
        name_ + " addr add " + server_ + "/30 dev " + veth + "b && ip -n " + name_ + " link set " +
        veth + "b up && ip -n " + name_ + " link set lo up 2>&1");
    made_ = true;
    if (made.status != 0) {
      why_ = made.output;
      return false;
    }
    std::string log = folder_ + "/server.out";
    pid_ = fork();
    if (pid_ == 0) {
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      execlp("ip", "ip", "netns", "exec", name_.c_str(), OUTSIDE_SERVER, server_.c_str(),
             std::to_string(port_).c_str(), folder_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    why_ = "outside_server did not start: " + read_file(log);
    return pid_ > 0 && wait_until([&] { return has(read_file(log), "serving"); }, 30);
  }
  ~OUTSIDE_WORLD() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // The veth pair goes with the namespace.
    if (made_) run_shell("ip netns delete " + name_);
  }
  const std::string& server() const { return server_; }
  int port() const { return port_; }
  const std::string& why() const { return why_; }
  // What the sink got so far, and over how many seconds.
  long received() const { return atol(read_file(folder_ + "/sink").c_str()); }
  double seconds() const {
    std::string count = read_file(folder_ + "/sink");
    size_t blank = count.find(' ');
    return blank == std::string::npos ? 0 : atof(count.c_str() + blank + 1);
  }

 private:
  static bool has(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
  }
  std::string name_, server_, folder_, why_;
  int port_ = 8000;
  bool made_ = false;
  pid_t pid_ = 0;
};

// A service of the host's own on 127.0.0.1 that answers every connection
// with its name, until the end of the row.
class LOOPBACK_SERVICE {
 public:
  LOOPBACK_SERVICE() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd readable = {fd_, POLLIN, 0};
        if (poll(&readable, 1, 100) <= 0) continue;
        int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ++connections_;
        std::string reply = "HTTP/1.0 200 OK\r\n\r\nhost loopback\n";
        (void)!write(client, reply.data(), reply.size());
        close(client);
      }
    });
  }
  ~LOOPBACK_SERVICE() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
};

// A job with the network on reaches the outside world (a server in a
// namespace of the test's, through the host's routing, as under
// VirtualBox's NAT) and never a service on the host's 127.0.0.1, through
// either host address a guest could try; what it sends is held to the
// bandwidth cap; and the wrapper killed with SIGKILL leaves neither QEMU
// nor slirp4netns behind.
TEST_P(RealGuestOnQemu, NetworkReachesTheOutsideButNotTheHostsLoopback) {
  OUTSIDE_WORLD outside;
  ASSERT_TRUE(outside.make(dir_.path())) << outside.why();
  LOOPBACK_SERVICE loopback;
  ASSERT_GT(loopback.port(), 0);
  const long kSent = 160 * 1024;
  job("<job_duration>3600</job_duration>\n<enable_shared_directory/>\n<enable_network/>\n");
  real_guest("outside " + outside.server() + " " + std::to_string(outside.port()) + " " +
             std::to_string(loopback.port()) + " " + std::to_string(kSent));
  // 32 KB/s each way.
  start_session("--max-up 32768 --max-down 32768");
  ASSERT_TRUE(wait_seen("loopback_tried", kBoot)) << diagnosis();
  EXPECT_TRUE(has(seen("outside_page"), "\r\n\r\noutside\n")) << diagnosis();
  EXPECT_FALSE(in_slot("shared/loopback_10.0.2.2")) << seen("loopback_10.0.2.2");
  EXPECT_FALSE(in_slot("shared/loopback_10.0.5.2")) << seen("loopback_10.0.5.2");
  EXPECT_EQ(loopback.connections(), 0);
  ASSERT_TRUE(wait_seen("sent", 120)) << diagnosis();
  EXPECT_TRUE(wait_until([&] { return outside.received() >= kSent; }, 60)) << outside.received();
  // 160 KB at 32 KB/s, less the bucket's 16 KB: about 4.5 s; unshaped a
  // fraction of a second.
  EXPECT_GT(outside.seconds(), 3.0) << outside.received() << " bytes";
  EXPECT_TRUE(has(log(), "limits what the guest sends")) << log();
  // The wrapper killed: neither QEMU nor its slirp4netns outlives it.
  ASSERT_FALSE(qemus_under(dir_.path()).find("slirp4netns") == std::string::npos)
      << qemus_under(dir_.path());
  pid_t wrapper = job_pid();
  ASSERT_GT(wrapper, 0);
  kill(wrapper, SIGKILL);
  ASSERT_NE(finish_session(kJob), -1) << diagnosis();
  EXPECT_TRUE(no_guest_left()) << qemus_under(dir_.path());
}

// A job without the shared folder (its enable_shared_directory misspelt):
// the kit's guest says on its log port that no share was given, which
// reaches stderr.txt beside the start-up's WARNING lines, and the guest's
// job script, finding no scenario, fails; the guest powers off all the
// same, and its script's status reaches stderr.txt too.
TEST_P(RealGuestOnQemu, GuestWithoutTheShareSaysSo) {
  job("<enable_shared_directroy/>\n"
      "<fraction_done_filename>shared/progress</fraction_done_filename>\n");
  real_guest("none");
  SIM_RESULT run = this->run("");
  EXPECT_EQ(job_status(run), 0) << run.output;
  std::string text = log();
  EXPECT_TRUE(has(text, "unknown element <enable_shared_directroy> ignored (did you mean "
                        "enable_shared_directory?)\n"))
      << text;
  EXPECT_TRUE(has(text, "fraction_done_filename 'shared/progress' needs "
                        "enable_shared_directory; the progress stays at 0\n"))
      << text;
  EXPECT_TRUE(has(text, " Guest Log: quarvel-guest: no shared folder was given (the job's "
                        "enable_shared_directory is off): nothing reaches the share\n"))
      << text;
  EXPECT_TRUE(has(text, " Guest Log: quarvel-guest: the job script ended with status 3\n")) << text;
  EXPECT_TRUE(no_guest_left());
}

// The wrapper killed (SIGKILL) while QEMU writes a checkpoint's snapshot
// into the overlay: its guard ends QEMU, and the client's restart goes on
// from a snapshot, never from a broken overlay.
TEST_P(RealGuestOnQemu, WrapperKilledDuringASnapshotGoesOnFromASnapshot) {
  job("<job_duration>50</job_duration>\n<minimum_checkpoint_interval>2</"
      "minimum_checkpoint_interval>\n<enable_shared_directory/>\n");
  real_guest("counter");
  start_session("--checkpoint-period 15 --restart --restart-delay 1");
  ASSERT_TRUE(wait_until([&] { return has(log(), " Checkpoint completed.\n"); }, kBoot))
      << diagnosis();
  pid_t job = job_pid();
  ASSERT_GT(job, 0);
  // The next snapshot: the kill comes once the overlay grows under it.
  std::string overlay = slot_ + "/qemu/disk.qcow2";
  auto size_of = [&] {
    struct stat info;
    return stat(overlay.c_str(), &info) == 0 ? info.st_size : 0;
  };
  ASSERT_TRUE(wait_until([&] { return count(log(), "Creating new snapshot for VM.\n") >= 2; }, 120))
      << diagnosis();
  off_t before = size_of();
  EXPECT_TRUE(wait_until([&] { return size_of() > before; }, 30)) << "the overlay did not grow";
  ASSERT_EQ(kill(job, SIGKILL), 0);
  std::string at_kill = log();
  ASSERT_EQ(finish_session(kJob), 0) << diagnosis();
  std::string out = session_output();
  EXPECT_TRUE(has(out, "was killed by signal 9")) << out;
  EXPECT_EQ(job_status(out), 0) << out;
  EXPECT_EQ(count(at_kill, " Checkpoint completed.\n"), 1u) << "the kill came after the snapshot";
  EXPECT_TRUE(has(log(), " Restore from previously saved snapshot.\n")) << log();
  EXPECT_TRUE(in_slot("talve_finish_called"));
  long resumed = 0;
  EXPECT_EQ(went_on_from_a_snapshot(ticks(), resumed), "") << seen("counter");
  printf("killed during the snapshot; the restored guest went on from count %ld\n", resumed);
  EXPECT_TRUE(no_guest_left());
}

// This host's real KVM failure: with the processor's flags shown to the
// probe (a CPU list with vmx, in the job's mount namespace), QEMU starts
// under KVM, and KVM stops the guest in its boot ("KVM internal error ...
// emulation failure"). That is no crash of the job's guest: the job leaves
// for later naming the failure, or, with emulation allowed, goes on under
// TCG with the NOTE line, and its checkpoint goes through the guest agent
// that docs/guest.md shows, run by the guest in place of the kit's. Needs
// the kit's guest image: a blank disk does not reach the failing
// instruction.
TEST_P(RealGuestOnQemu, KvmFailingInTheGuestIsNoCrash) {
  if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  std::string cpuinfo = dir_.file("cpuinfo");
  write_file(cpuinfo, "processor\t: 0\nflags\t\t: fpu vmx sse2\n\n");
  for (bool emulation : {false, true}) {
    SCOPED_TRACE(emulation ? "emulation allowed" : "no emulation");
    fresh_slot(emulation ? "emulated" : "not emulated");
    write_file(slot_ + "/vbox_job.xml",
               std::string("<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>256</"
                           "memory_size_mb>\n<job_duration>40</job_duration>\n"
                           "<minimum_checkpoint_interval>2</minimum_checkpoint_interval>\n"
                           "<enable_shared_directory/>\n") +
                   (emulation ? "<allow_emulation/>\n" : "") + "</vbox_job>\n");
    // The guest runs docs/guest.md's own agent, which a checkpoint of the
    // TCG run needs to let go of the share and take it back (from 20 s of
    // run time on; the job's 40 s leave room for a slow boot).
    real_guest("doc_agent");
    own_guest_scripts();
    SIM_RESULT run = this->run(
        "--checkpoint-period 10", "",
        in_mount_namespace(dir_.file(std::string("namespace_") + (emulation ? "1" : "0") + ".sh"),
                           "mount --bind " + cpuinfo + " /proc/cpuinfo"));
    EXPECT_TRUE(has(log(), "Using KVM\n")) << log();
    EXPECT_TRUE(has(log(), "KVM internal error. Suberror")) << log();  // in the VM Execution Log
    EXPECT_FALSE(has(log(), "VM Premature Shutdown Detected.")) << log();
    if (emulation) {
      EXPECT_TRUE(has(log(), kTcgNote)) << log();
      EXPECT_EQ(job_status(run), 0) << run.output;
      EXPECT_TRUE(in_slot("talve_finish_called")) << log();
      EXPECT_GE(ticks().size(), 5u) << "the guest did not run under TCG";
      EXPECT_FALSE(in_slot("shared/doc_agent_failed")) << seen("doc_agent_failed");
      // The guest's lines reached the host well after the checkpoint: the
      // page's agent took the share back.
      time_t checkpoint = logged_at(log(), " Checkpoint completed.\n");
      ASSERT_GT(checkpoint, 0) << log();
      struct stat counter;
      ASSERT_EQ(stat((slot_ + "/shared/counter").c_str(), &counter), 0);
      EXPECT_GE(counter.st_mtime, checkpoint + 3) << seen("counter") << log();
    } else {
      EXPECT_EQ(job_status(run), 0) << run.output;
      EXPECT_TRUE(
          has(slot_file("talve_temporary_exit"), "emulation is not allowed (allow_emulation).\n"))
          << slot_file("talve_temporary_exit") << log();
    }
  }
}

// A client-sim of its own for one run of the kill campaign, typed to
// through a pipe.
struct KILL_RUN {
  std::string slot, home, output;
  double delay = 0;  // from the first checkpoint to the kill
  int status = -1;   // client-sim's
};

// Runs one job of the campaign to its end: started under client-sim, killed
// (SIGKILL, client-sim's kill-job) `delay` seconds after its first
// checkpoint, restarted by client-sim.
void run_killed_job(KILL_RUN& run) {
  int input[2];
  if (pipe2(input, O_CLOEXEC) != 0) return;
  std::string command = "cd " + run.slot + " && exec env VBOX_USER_HOME=" + run.home + " " +
                        CLIENT_SIM + " --slot " + run.slot +
                        " --interactive --checkpoint-period 15 --restart --restart-delay 1 -- " +
                        QUARVEL + " --hypervisor qemu > " + run.slot + ".sim_output 2>&1";
  pid_t sim = fork();
  if (sim == 0) {
    setpgid(0, 0);
    dup2(input[0], 0);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(input[0]);
  std::string log = run.slot + "/stderr.txt";
  if (sim > 0 &&
      wait_until(
          [&] { return read_file(log).find(" Checkpoint completed.\n") != std::string::npos; },
          kBoot)) {
    usleep(static_cast<useconds_t>(run.delay * 1e6));
    const char line[] = "kill-job\n";
    if (write(input[1], line, sizeof line - 1) != sizeof line - 1) run.status = -2;
  }
  close(input[1]);  // client-sim's input ends; it goes on with the job
  if (sim > 0) {
    int status = wait_child(sim, kJob);
    if (run.status != -2) run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    kill(-sim, SIGKILL);
  }
  run.output = read_file(run.slot + ".sim_output");
}

// The kill campaign of bench/random_kills.sh --hypervisor qemu
// (QUARVEL_RANDOM_KILLS runs, three at a time): each job is killed once at
// a seeded moment up to 20 s after its first checkpoint, client-sim
// restarts it, and every job ends with status 0, its guest's counter going
// on from a snapshot, nothing left running.
TEST_P(RealGuestOnQemu, RandomKillsGoOnFromASnapshot) {
  const char* wanted = getenv("QUARVEL_RANDOM_KILLS");
  if (wanted == nullptr || atoi(wanted) <= 0) {
    GTEST_SKIP() << "the campaign runs from sh bench/random_kills.sh --hypervisor qemu";
  }
  int kills = atoi(wanted);
  const char* account = getenv("QUARVEL_TEST_ACCOUNT");
  printf("random kills run as uid %d%s%s\n", static_cast<int>(geteuid()),
         account != nullptr ? ", the ordinary account " : "", account != nullptr ? account : "");
  unsigned seed = 20261225;
  std::vector<KILL_RUN> runs(static_cast<size_t>(kills));
  for (int i = 0; i < kills; ++i) {
    fresh_slot("kill_" + std::to_string(i));
    job("<job_duration>50</job_duration>\n<minimum_checkpoint_interval>2</"
        "minimum_checkpoint_interval>\n<enable_shared_directory/>\n");
    real_guest("counter");
    seed = seed * 1103515245u + 12345u;
    runs[static_cast<size_t>(i)] = {slot_, home_, "", (seed >> 8) % 20000 / 1000.0, -1};
  }
  std::atomic<int> next{0};
  auto worker = [&] {
    for (int i; (i = next++) < kills;) run_killed_job(runs[static_cast<size_t>(i)]);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back(worker);
  for (std::thread& thread : threads) thread.join();
  int finished = 0, from_snapshot = 0;
  for (const KILL_RUN& run : runs) {
    SCOPED_TRACE("killed " + std::to_string(run.delay) + " s after the first checkpoint in " +
                 run.slot);
    std::string log = read_file(run.slot + "/stderr.txt");
    bool ok = run.status == 0 && job_status(run.output) == 0 &&
              path_exists((run.slot + "/talve_finish_called").c_str());
    finished += ok ? 1 : 0;
    EXPECT_TRUE(ok) << run.output << log;
    EXPECT_TRUE(has(run.output, "command kill-job")) << run.output;
    EXPECT_TRUE(has(log, " Restore from previously saved snapshot.\n")) << log;
    long resumed = 0;
    std::string counter = read_file(run.slot + "/shared/counter");
    std::string wrong = went_on_from_a_snapshot(parse_ticks(counter), resumed);
    EXPECT_EQ(wrong, "") << counter;
    from_snapshot += wrong.empty() ? 1 : 0;
    EXPECT_EQ(qemus_under(run.slot), "") << "a QEMU outlived its job";
  }
  printf(
      "random kills (QEMU): %d of %d jobs finished with status 0, %d guests went on from a "
      "snapshot\n",
      finished, kills, from_snapshot);
}

std::string route_name(const ::testing::TestParamInfo<ROUTE>& route) {
  return route.param.name;
}

INSTANTIATE_TEST_SUITE_P(Route, RealGuest, ::testing::ValuesIn(kRoutes), route_name);
INSTANTIATE_TEST_SUITE_P(Route, RealGuestOnQemu, ::testing::Values(kRoutes[1]), route_name);
INSTANTIATE_TEST_SUITE_P(Route, RealGuestOnTheStandIn, ::testing::Values(kRoutes[0]), route_name);

}  // namespace
