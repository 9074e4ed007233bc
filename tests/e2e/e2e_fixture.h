// End-to-end runs: the real quarvel under client-sim, with the VirtualBox
// stand-in first on PATH, each in a fresh slot and VBOX_USER_HOME. A test
// made with TEST_P runs once per VirtualBox series the stand-in plays (its
// parameter, see kEverySeries); TEST_F runs on the stand-in's default, the
// current series. Every test fails when the stand-in refused a command
// line the wrapper sent.
#ifndef QUARVEL_TESTS_E2E_E2E_FIXTURE_H_
#define QUARVEL_TESTS_E2E_E2E_FIXTURE_H_

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "lib/file_util.h"
#include "tests/support/test_support.h"

struct SIM_RESULT {
  int status = -1;  // client-sim's exit status
  std::string output;
};

// The series of the stand-in's profiles (sim.conf profile=...).
inline const char* const kEverySeries[] = {"5.2", "6.1", "7.0", "7.1", "7.2"};

// "5.2" -> "5_2", for test names.
inline std::string series_name(const ::testing::TestParamInfo<const char*>& info) {
  std::string name = info.param;
  for (char& c : name) c = c == '.' ? '_' : c;
  return name;
}

// Wall-clock seconds, as the stand-in's call log stamps its lines.
inline double wall_now() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The time stamp of the last call-log line holding `words`, or 0.
inline double last_call_time(const std::string& calls_text, const std::string& words) {
  size_t at = calls_text.rfind(words);
  if (at == std::string::npos) return 0;
  size_t line = calls_text.rfind('\n', at);
  return atof(calls_text.c_str() + (line == std::string::npos ? 0 : line + 1));
}

// The QEMU processes still running whose command lines name a path under
// `folder` (a test's guests: QEMU's files lie in the slots), and the
// slirp4netns linking one (working in a slot's qemu folder): a line "PID
// PROGRAM" for each.
inline std::string qemus_under(const std::string& folder) {
  std::string running;
  DIR* proc = opendir("/proc");
  for (dirent* entry; proc != nullptr && (entry = readdir(proc)) != nullptr;) {
    pid_t pid = atoi(entry->d_name);
    if (pid <= 0) continue;
    std::string command = read_file("/proc/" + std::string(entry->d_name) + "/cmdline");
    std::string program = command.substr(0, command.find('\0'));
    std::string base = program.substr(program.rfind('/') + 1);
    char cwd[4096] = "";
    if (base == "slirp4netns") {
      ssize_t length =
          readlink(("/proc/" + std::string(entry->d_name) + "/cwd").c_str(), cwd, sizeof cwd - 1);
      cwd[length > 0 ? length : 0] = '\0';
    }
    bool linking = base == "slirp4netns" && std::string(cwd).find(folder + "/") == 0;
    if (!linking && (base.find("qemu-system") == std::string::npos ||
                     command.find(folder + "/") == std::string::npos)) {
      continue;
    }
    char state = process_state(pid);
    if (state != 0 && state != 'Z') running += std::to_string(pid) + " " + program + "\n";
  }
  if (proc != nullptr) closedir(proc);
  return running;
}

// Ends the QEMU processes of qemus_under(folder); what they were.
inline std::string end_qemus_under(const std::string& folder) {
  std::string running = qemus_under(folder);
  std::istringstream lines(running);
  for (long pid; lines >> pid; lines.ignore(4096, '\n')) kill(static_cast<pid_t>(pid), SIGKILL);
  return running;
}

// Why a row that makes a host fault with a mount of its own is skipped.
inline const char kNeedsRoot[] = "needs root: the fault is made with a mount of its own";

// The TCG line of a QEMU job that runs without KVM.
inline const char kTcgNote[] =
    "NOTE: QEMU runs this VM without hardware acceleration (TCG, allowed by allow_emulation): "
    "many times slower.\n";

// A command prefix (for run()'s environment) that runs its arguments in a
// mount namespace of their own after the shell commands `mounts`, written
// to the script `script`: what a job sees of the host there, and only
// there. Needs root.
inline std::string in_mount_namespace(const std::string& script, const std::string& mounts) {
  write_file(script, "set -e\n" + mounts + "\nexec \"$@\"\n");
  return "unshare --mount --propagation private sh " + script;
}

// The end-to-end fixture without a parameter of its own, for suites that
// take another kind of parameter; runs on the stand-in's default series.
class EndToEndBase : public ::testing::Test {
 protected:
  void SetUp() override { fresh_slot("first"); }
  // The stand-in answered every command line the wrapper sent, and no VM
  // process of any case outlives the test, whatever the job left.
  void TearDown() override {
    stop_session();
    for (const std::string& home : homes_) {
      end_stand_in_vms(home);
      end_stalled_calls(home);
    }
    // A guard ends within a second of its VM; one that would not is ended.
    wait_until([&] { return vm_guards_under(dir_.path()).empty(); }, 10);
    for (pid_t guard : vm_guards_under(dir_.path())) kill(guard, SIGKILL);
    if (refusals_expected_) return;
    for (const std::string& home : homes_) {
      std::string calls = read_file(home + "/calls.log");
      std::string refused;
      for (size_t at = calls.find(" REFUSED: "); at != std::string::npos;
           at = calls.find(" REFUSED: ", at + 1)) {
        size_t start = calls.rfind('\n', at);
        refused +=
            calls.substr(start == std::string::npos ? 0 : start + 1,
                         calls.find('\n', at) - (start == std::string::npos ? 0 : start + 1)) +
            "\n";
      }
      EXPECT_EQ(refused, "") << "the stand-in (" << (series_.empty() ? "default" : series_)
                             << ") refused command lines in " << home;
    }
  }
  // A stalled stand-in call whose wrapper did not end it (the test failed,
  // or killed the wrapper itself).
  static void end_stalled_calls(const std::string& home) {
    std::istringstream lines(read_file(home + "/stalls.log"));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.find(" started ") == std::string::npos) continue;
      pid_t pid = atoi(line.c_str());
      std::string command = read_file("/proc/" + std::to_string(pid) + "/cmdline");
      if (pid > 0 && command.find("VBoxManage") != std::string::npos) kill(pid, SIGKILL);
    }
  }

  // client-sim as run() starts it, but in the background (in a process
  // group of its own) and with --interactive: send() types a command.
  void start_session(const std::string& sim_options, const std::string& quarvel_args = "") {
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    session_output_ = slot_ + ".sim_output";
    std::string command = "cd " + slot_ + " && exec env VBOX_USER_HOME=" + home_ +
                          " PATH=" + search_path_ + " " + CLIENT_SIM + " --slot " + slot_ +
                          " --interactive " + sim_options + " -- " + QUARVEL + " " +
                          hypervisor_args() + quarvel_args + " > " + session_output_ + " 2>&1";
    session_pid_ = fork();
    if (session_pid_ == 0) {
      setpgid(0, 0);
      // A test killed at its deadline takes its client with it; the job then
      // sees its client gone and powers its VM off.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(input[0], 0);
      close(input[0]);
      close(input[1]);
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(input[0]);
    session_input_ = input[1];
  }
  void send(const std::string& command) {
    std::string line = command + "\n";
    ASSERT_EQ(write(session_input_, line.c_str(), line.size()), static_cast<ssize_t>(line.size()));
  }
  std::string session_output() { return read_file(session_output_); }
  // The last exit status of the session's job, or -1.
  int session_job_status() {
    SIM_RESULT result;
    result.output = session_output();
    return job_status(result);
  }
  // Waits for client-sim to end: its exit status, or -1 after `seconds`.
  int finish_session(double seconds = 240) {
    int status = 0;
    bool ended = wait_until([&] { return waitpid(session_pid_, &status, WNOHANG) == session_pid_; },
                            seconds);
    if (!ended) return -1;
    session_pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void stop_session() {
    if (session_input_ >= 0) close(session_input_);
    session_input_ = -1;
    if (session_pid_ <= 0) return;
    kill(-session_pid_, SIGKILL);
    waitpid(session_pid_, nullptr, 0);
    session_pid_ = -1;
  }
  // The pid of the job client-sim started last, once it has.
  pid_t job_pid() {
    std::string out;
    if (!wait_until([&] { return has(out = session_output(), "started job "); })) return 0;
    return atoi(out.c_str() + out.rfind("started job ") + 12);
  }

  // A new slot and VBOX_USER_HOME, for the next case of a table.
  void fresh_slot(std::string name) {
    for (char& c : name) c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
    slot_ = dir_.file("slot_" + name);
    home_ = dir_.file("vbox_home_" + name);
    mkdir(slot_.c_str(), 0771);
    mkdir(home_.c_str(), 0700);
    homes_.push_back(home_);
    sim_conf("");
  }

  // Under QEMU the job allows emulation: these machines have no working KVM.
  void job(const std::string& elements) {
    write_file(slot_ + "/vbox_job.xml",
               "<vbox_job>\n<os_name>Linux26</os_name>\n"
               "<memory_size_mb>256</memory_size_mb>\n" +
                   elements + (hypervisor_ == "qemu" ? "<allow_emulation/>\n" : "") +
                   "</vbox_job>\n");
  }
  // The option that makes quarvel drive hypervisor_ (none for the default).
  std::string hypervisor_args() const {
    return hypervisor_.empty() ? "" : "--hypervisor " + hypervisor_ + " ";
  }
  // The disk image as a guest script; its time stamp of 0 fixes the
  // checkpoint offset at 18 s.
  void guest(const std::string& steps) {
    std::string image = slot_ + "/vm_image.vdi";
    write_file(image, "#!quarvel-guest\n" + steps);
    struct utimbuf epoch = {0, 0};
    utime(image.c_str(), &epoch);
  }
  // The stand-in's settings; the test's series comes with them.
  void sim_conf(const std::string& text) {
    write_file(home_ + "/sim.conf", text + (series_.empty() ? "" : "profile=" + series_ + "\n"));
  }
  void fault(const std::string& line) { write_file(home_ + "/faults.txt", line + "\n"); }

  SIM_RESULT run(const std::string& sim_options, const std::string& quarvel_args = "",
                 const std::string& environment = "") {
    std::string command = "cd " + slot_ + " && env VBOX_USER_HOME=" + home_ +
                          " PATH=" + search_path_ + " " + environment + " timeout 300 " +
                          CLIENT_SIM + " --slot " + slot_ + " " + sim_options + " -- " + QUARVEL +
                          " " + hypervisor_args() + quarvel_args + " 2>&1";
    SHELL_RESULT ran = run_shell(command);
    SIM_RESULT result;
    result.status = ran.status;
    result.output = ran.output;
    return result;
  }

  std::string slot_file(const std::string& name) { return read_file(slot_ + "/" + name); }
  bool in_slot(const std::string& name) { return path_exists((slot_ + "/" + name).c_str()); }
  std::string log() { return slot_file("stderr.txt"); }
  std::string replay() { return slot_file("vbox_replay.txt"); }
  std::string calls() { return read_file(home_ + "/calls.log"); }
  // The VMs the stand-in still has registered.
  std::string registered_vms() {
    std::string command =
        "env VBOX_USER_HOME=" + home_ + " " + STAND_IN_BIN + "/VBoxManage list vms";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char chunk[1024];
    size_t count;
    while (pipe != nullptr && (count = fread(chunk, 1, sizeof chunk, pipe)) > 0)
      out.append(chunk, count);
    if (pipe != nullptr) pclose(pipe);
    return out;
  }
  // The state of the job's VM as the stand-in has it, or "unregistered".
  std::string stand_in_vm_state() {
    std::string vms = registered_vms();
    if (vms.empty()) return "unregistered";
    std::string name = vms.substr(1, vms.find('"', 1) - 1);
    SHELL_RESULT info = run_shell("env VBOX_USER_HOME=" + home_ + " " + STAND_IN_BIN +
                                  "/VBoxManage showvminfo " + name + " --machinereadable");
    size_t at = info.output.find("VMState=\"");
    if (at == std::string::npos) return "unknown";
    at += 9;
    return info.output.substr(at, info.output.find('"', at) - at);
  }
  // How many of the stand-in's VM processes (vm_processes.txt) still run.
  int live_vm_processes() {
    std::istringstream pids(read_file(home_ + "/vm_processes.txt"));
    int live = 0;
    for (long pid; pids >> pid;) {
      char state = process_state(static_cast<pid_t>(pid));
      live += state != 0 && state != 'Z' ? 1 : 0;
    }
    return live;
  }
  static bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
  // The job's exit status as client-sim reported it (in a run's output, or
  // a session's).
  static int job_status(const std::string& output) {
    size_t at = output.rfind("exited with status ");
    return at == std::string::npos ? -1 : atoi(output.c_str() + at + 19);
  }
  static int job_status(const SIM_RESULT& result) { return job_status(result.output); }

  TEMP_DIR dir_;
  std::string slot_;
  std::string home_;
  std::string series_;  // empty: the stand-in's default
  // "qemu": quarvel drives QEMU itself (--hypervisor qemu, allow_emulation
  // on), no stand-in; empty: VirtualBox, that is the stand-in.
  std::string hypervisor_;
  std::vector<std::string> homes_;  // every VBOX_USER_HOME of the test
  // The jobs' PATH: the stand-in first, unless a test's wrapper is to find
  // no VBoxManage.
  std::string search_path_ = STAND_IN_BIN ":$PATH";
  bool refusals_expected_ = false;  // a test of refusals themselves
  pid_t session_pid_ = -1;
  int session_input_ = -1;
  std::string session_output_;
};

// The end-to-end fixture; TEST_P cases run once per series given.
class EndToEnd : public EndToEndBase, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    if (::testing::UnitTest::GetInstance()->current_test_info()->value_param() != nullptr) {
      series_ = GetParam();
    }
    EndToEndBase::SetUp();
  }
};

#endif  // QUARVEL_TESTS_E2E_E2E_FIXTURE_H_
