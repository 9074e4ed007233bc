// QEMU's resources: finding the wrapper's cgroup v2 folder, making QEMU's
// own with the cpu controller (on folders of the test that stand for the
// cgroup file system, and on the host's when it allows it), cpu.max, the
// bandwidth note, the priority of every QEMU thread, and QEMU's CPU time.
#include "vmcontrol/qemu/qemu_resources.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <thread>

#include "lib/errors.h"
#include "tests/support/test_support.h"

namespace {

struct CGROUP_CASE {
  const char* self;
  const char* mountinfo;
  const char* folder;  // "" when none
  const char* why;
};

const char kHybrid[] =
    "26 32 0:24 / /proc rw,relatime - proc proc rw\n"
    "38 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
const char kUnified[] =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";

TEST(QemuCgroup, FindsTheWrappersOwnFolder) {
  const CGROUP_CASE cases[] = {
      // This machine: cgroup v1 controllers, an empty v2 hierarchy beside.
      {"4:memory:/process_api/8af0\n1:cpu:/\n0::/\n", kHybrid, "/sys/fs/cgroup/unified", ""},
      {"0::/user.slice/user-1000.slice/session-2.scope\n", kUnified,
       "/sys/fs/cgroup/user.slice/user-1000.slice/session-2.scope", ""},
      // A container's view: the mount shows a part of the hierarchy.
      {"0::/docker/abc/job\n", "30 23 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       "/sys/fs/cgroup/job", ""},
      {"0::/elsewhere\n", "30 23 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", "",
       "the process's cgroup lies outside the mounted cgroup v2 hierarchy"},
      {"0::/a\n", "30 23 0:26 / /mnt/cgroup\\040two rw - cgroup2 cgroup2 rw\n", "/mnt/cgroup two/a",
       ""},
      {"0::/a\n", "26 32 0:24 / /proc rw,relatime - proc proc rw\n", "",
       "no cgroup v2 hierarchy is mounted"},
      {"1:cpu:/\n", kUnified, "", "the process has no place in the cgroup v2 hierarchy"},
      {"0::/../../etc\n", kUnified, "", "the process has no place in the cgroup v2 hierarchy"},
      {"", kUnified, "", "the process has no place in the cgroup v2 hierarchy"},
  };
  for (const CGROUP_CASE& c : cases) {
    TEMP_DIR dir;
    CGROUP_PATHS paths = {dir.file("cgroup"), dir.file("mountinfo")};
    write_file(paths.self, c.self);
    write_file(paths.mountinfo, c.mountinfo);
    std::string why;
    EXPECT_EQ(own_cgroup_folder(paths, why), c.folder) << c.self;
    EXPECT_EQ(why, c.why) << c.self;
  }
  CGROUP_PATHS missing = {"/nonexistent/cgroup", "/proc/self/mountinfo"};
  std::string why;
  EXPECT_EQ(own_cgroup_folder(missing, why), "");
  EXPECT_EQ(why, "the process's cgroup cannot be read");
}

// A folder that looks like a cgroup of the cgroup file system: its control
// files exist (the kernel makes them; here the test does).
void make_fake_cgroup(const std::string& folder, const char* controllers, const char* enabled) {
  mkdir(folder.c_str(), 0755);
  write_file(folder + "/cgroup.controllers", controllers);
  if (enabled != nullptr) write_file(folder + "/cgroup.subtree_control", enabled);
}

TEST(QemuCgroup, MakesQemusFolderWithTheCpuController) {
  TEMP_DIR dir;
  std::string parent = dir.file("wrapper");
  make_fake_cgroup(parent, "cpuset cpu io memory pids\n", "");
  std::string folder, why;
  ASSERT_EQ(make_cpu_cgroup(parent, "qemu-1", folder, why), 0) << why;
  EXPECT_EQ(folder, parent + "/qemu-1");
  EXPECT_EQ(read_file(parent + "/cgroup.subtree_control"), "+cpu");
  struct stat info;
  EXPECT_EQ(stat(folder.c_str(), &info), 0);
  // A second start reuses the folder; "cpu" already enabled is not written.
  write_file(parent + "/cgroup.subtree_control", "memory cpu\n");
  ASSERT_EQ(make_cpu_cgroup(parent, "qemu-1", folder, why), 0) << why;
  EXPECT_EQ(read_file(parent + "/cgroup.subtree_control"), "memory cpu\n");

  write_file(folder + "/cgroup.procs", "");
  write_file(folder + "/cpu.max", "max 100000\n");
  EXPECT_EQ(move_to_cgroup(folder, 4242), 0);
  EXPECT_EQ(read_file(folder + "/cgroup.procs"), "4242");
  EXPECT_EQ(set_cgroup_cpu_cap(folder, 50, 2), 0);
  EXPECT_EQ(read_file(folder + "/cpu.max"), "100000 100000");
  EXPECT_EQ(move_to_cgroup(dir.file("gone"), 4242), ERR_WRITE_FAILED);
  EXPECT_EQ(set_cgroup_cpu_cap(dir.file("gone"), 50, 1), ERR_WRITE_FAILED);

  // Removal fails while the folder is in use (here: holds files), then works.
  EXPECT_EQ(remove_cgroup(folder), ERR_UNLINK_FAILED);
  unlink((folder + "/cgroup.procs").c_str());
  unlink((folder + "/cpu.max").c_str());
  EXPECT_EQ(remove_cgroup(folder), 0);
  EXPECT_EQ(remove_cgroup(folder), 0);
}

TEST(QemuCgroup, SaysWhyNoFolderCanBeMade) {
  TEMP_DIR dir;
  std::string folder = "untouched", why;
  make_fake_cgroup(dir.file("no-cpu"), "cpuset io memory\n", "");
  EXPECT_EQ(make_cpu_cgroup(dir.file("no-cpu"), "q", folder, why), ERR_NOT_FOUND);
  EXPECT_EQ(why, "the cgroup " + dir.file("no-cpu") + " offers no cpu controller");
  make_fake_cgroup(dir.file("cpuset-only"), "cpuset\n", "");  // "cpu" as a word, not a prefix
  EXPECT_EQ(make_cpu_cgroup(dir.file("cpuset-only"), "q", folder, why), ERR_NOT_FOUND);
  EXPECT_EQ(make_cpu_cgroup(dir.file("missing"), "q", folder, why), ERR_NOT_FOUND);

  // The parent refuses the controller (here: its control file cannot be written).
  make_fake_cgroup(dir.file("refusing"), "cpu\n", nullptr);
  mkdir(dir.file("refusing/cgroup.subtree_control").c_str(), 0755);
  EXPECT_EQ(make_cpu_cgroup(dir.file("refusing"), "q", folder, why), ERR_WRITE_FAILED);
  EXPECT_EQ(why, "the cgroup " + dir.file("refusing") +
                     " cannot give its children the cpu controller (Is a directory)");

  make_fake_cgroup(dir.file("taken"), "cpu\n", "cpu\n");
  write_file(dir.file("taken/q"), "a file, not a cgroup");
  EXPECT_EQ(make_cpu_cgroup(dir.file("taken"), "q", folder, why), ERR_MKDIR_FAILED);
  EXPECT_EQ(why, "the cgroup " + dir.file("taken/q") + " cannot be made (File exists)");
  EXPECT_EQ(folder, "untouched");
}

// The host's own cgroup: where the wrapper may make one (root on a pure
// cgroup v2 host, a delegated systemd unit), QEMU's folder is made, takes
// a process and a cap, and goes again; elsewhere (this machine's cpu
// controller is cgroup v1's) the reason is named.
TEST(QemuCgroup, UsesTheHostsCgroupWhenItMay) {
  std::string folder, why;
  int result =
      prepare_cpu_cgroup(CGROUP_PATHS(), "quarvel-test-" + std::to_string(getpid()), folder, why);
  if (result != 0) {
    EXPECT_FALSE(why.empty());
    GTEST_SKIP() << "no cgroup for QEMU here: " << why;
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  {
    KILL_ON_EXIT guard(child);
    EXPECT_EQ(move_to_cgroup(folder, child), 0);
    EXPECT_EQ(set_cgroup_cpu_cap(folder, 25, 1), 0);
    EXPECT_EQ(read_file(folder + "/cpu.max"), "25000 100000\n");
    EXPECT_EQ(remove_cgroup(folder), ERR_UNLINK_FAILED);  // the child is in it
  }
  EXPECT_TRUE(wait_until([&] { return remove_cgroup(folder) == 0; }, 30));
}

TEST(QemuCpuCap, WritesCpuMaxForEachCap) {
  struct {
    int percentage, cpus;
    const char* text;
  } cases[] = {
      {100, 1, "max 100000"},   {150, 2, "max 100000"},  {50, 1, "50000 100000"},
      {50, 4, "200000 100000"}, {1, 1, "1000 100000"},   {0, 1, "1000 100000"},
      {-5, 1, "1000 100000"},   {30, 0, "30000 100000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cpu_max_text(c.percentage, c.cpus), c.text) << c.percentage << " " << c.cpus;
  }
}

TEST(QemuBandwidth, SaysOnceThatTheCapLimitsTheUploadOnly) {
  bool noted = false;
  EXPECT_EQ(bandwidth_cap_note(0, noted), "");
  EXPECT_FALSE(noted);
  EXPECT_EQ(bandwidth_cap_note(512, noted),
            "NOTE: Under QEMU the network cap of 512 KB/s limits what the guest sends; what it "
            "receives is not limited.");
  EXPECT_TRUE(noted);
  EXPECT_EQ(bandwidth_cap_note(256, noted), "");
}

// The nice value (field 19 of a task's stat line) of every thread of `pid`.
std::vector<int> thread_nice_values(pid_t pid) {
  std::vector<int> values;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
  SHELL_RESULT listed = run_shell("ls " + tasks);
  size_t start = 0;
  while (start < listed.output.size()) {
    size_t end = listed.output.find('\n', start);
    std::string task = listed.output.substr(start, end - start);
    start = end == std::string::npos ? listed.output.size() : end + 1;
    std::string stat = read_file(tasks + task + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Fields after the name: state is field 3, nice field 19.
    int nice_value = 0, field = 2;
    for (size_t at = close + 1; at < stat.size() && field < 19; ++at) {
      if (stat[at] == ' ') ++field;
      if (field == 19) nice_value = atoi(stat.c_str() + at + 1);
    }
    values.push_back(nice_value);
  }
  return values;
}

TEST(QemuPriority, ReachesEveryThreadOfTheGroup) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setpgid(0, 0);
    // A second thread, as QEMU's vCPU threads are.
    std::thread worker([] { pause(); });
    char done = 1;
    if (write(ready[1], &done, 1) != 1) _exit(2);
    worker.join();
    _exit(0);
  }
  KILL_ON_EXIT guard(child);
  close(ready[1]);
  char done = 0;
  ASSERT_EQ(read(ready[0], &done, 1), 1);
  close(ready[0]);
  setpgid(child, child);
  // Two threads of its own, and more under a sanitizer's runtime.
  size_t threads = thread_nice_values(child).size();
  ASSERT_GE(threads, 2u);
  int now = -1;
  EXPECT_EQ(set_qemu_priority(child, 10, now), 0);
  EXPECT_EQ(now, 10);
  EXPECT_EQ(thread_nice_values(child), std::vector<int>(threads, 10));
  // Raised back: only with the privilege (root's here); an ordinary
  // account is refused and the group stays lowered.
  int raised = set_qemu_priority(child, 0, now);
  if (geteuid() == 0) {
    EXPECT_EQ(raised, 0);
    EXPECT_EQ(thread_nice_values(child), std::vector<int>(threads, 0));
  } else {
    EXPECT_EQ(raised, ERR_USER_PERMISSION);
    EXPECT_EQ(now, 10);
    EXPECT_EQ(thread_nice_values(child), std::vector<int>(threads, 10));
  }
  EXPECT_EQ(set_qemu_priority(0, 10, now), ERR_SIGNAL_OP);  // never the wrapper's own group
}

TEST(QemuCpuTime, CollectsTheWholeCpuTimeAtTheEnd) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    while (static_cast<double>(clock()) / CLOCKS_PER_SEC < 0.3) {
    }
    _exit(3);
  }
  KILL_ON_EXIT guard(child);
  int status = 0;
  double seconds = 0;
  int reaped = 0;
  ASSERT_TRUE(wait_until([&] { return (reaped = reap_qemu(child, status, seconds)) != 0; }, 60));
  EXPECT_EQ(reaped, 1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  EXPECT_GE(seconds, 0.29);
  EXPECT_LT(seconds, 30);
  EXPECT_EQ(reap_qemu(child, status, seconds), -1);  // collected already
  EXPECT_EQ(reap_qemu(0, status, seconds), -1);
}

}  // namespace
