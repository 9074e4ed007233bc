#include "driver/command_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "lib/file_util.h"
#include "tests/support/test_support.h"

namespace {

// Reads `args` as the command line after the program name.
void parse(const std::vector<const char*>& args, DRIVER_STATE& state) {
  std::vector<const char*> argv = {"quarvel"};
  argv.insert(argv.end(), args.begin(), args.end());
  parse_command_line(static_cast<int>(argv.size()), argv.data(), state);
}

struct COMMAND_LINE_CASE {
  std::vector<const char*> args;
  double trickle_interval;
  double thread_count;
  int image_number;
  bool register_only;
  bool allow_trickle_up;
  std::vector<std::string> warnings;  // the start of each WARNING line's option part
};

TEST(CommandLine, Cases) {
  const COMMAND_LINE_CASE cases[] = {
      {{}, 0, 0, 0, false, false, {}},
      {{"--trickle", "0"}, 0, 0, 0, false, false, {}},
      {{"--trickle", "3600", "--nthreads", "2"}, 3600, 2, 0, false, true, {}},
      {{"--trickle", "2.5e1"}, 25, 0, 0, false, true, {}},
      {{"--vmimage", "3"}, 0, 0, 3, false, false, {}},
      {{"--vmimage", "010"}, 0, 0, 10, false, false, {}},  // decimal, not octal
      {{"--nthreads", "0.5"}, 0, 0.5, 0, false, false, {}},
      {{"--register_only"}, 0, 0, 0, true, false, {}},
      // A bad value: the option is ignored, and a WARNING names it.
      {{"--trickle", "abc"}, 0, 0, 0, false, false, {"--trickle 'abc' is not a number"}},
      {{"--trickle", "1x"}, 0, 0, 0, false, false, {"--trickle '1x' is not a number"}},
      {{"--trickle", "-5"}, 0, 0, 0, false, false, {"--trickle '-5' is out of range"}},
      {{"--trickle", "nan"}, 0, 0, 0, false, false, {"--trickle 'nan' is not a number"}},
      {{"--trickle", "1e400"}, 0, 0, 0, false, false, {"--trickle '1e400' is not a number"}},
      {{"--nthreads", "abc"}, 0, 0, 0, false, false, {"--nthreads 'abc' is not a number"}},
      {{"--nthreads", "-2"}, 0, 0, 0, false, false, {"--nthreads '-2' is out of range"}},
      {{"--vmimage", "x"}, 0, 0, 0, false, false, {"--vmimage 'x' is not a whole number"}},
      {{"--vmimage", "0x10"}, 0, 0, 0, false, false, {"--vmimage '0x10' is not a whole number"}},
      {{"--vmimage", "2.5"}, 0, 0, 0, false, false, {"--vmimage '2.5' is not a whole number"}},
      {{"--vmimage", "-1"}, 0, 0, 0, false, false, {"--vmimage '-1' is out of range"}},
      {{"--vmimage", "99999999999"},
       0,
       0,
       0,
       false,
       false,
       {"--vmimage '99999999999' is not a whole number"}},
      {{"--nthreads", "abc", "--trickle", "1x", "--vmimage", "3"},
       0,
       0,
       3,
       false,
       false,
       {"--nthreads 'abc' is not a number", "--trickle '1x' is not a number"}},
      // The value argument is compared with the remaining options of the step.
      {{"--trickle", "--register_only"},
       0,
       0,
       0,
       true,
       false,
       {"--trickle '--register_only' is not a number"}},
      {{"--trickle", "--nthreads", "4"},
       0,
       4,
       0,
       false,
       false,
       {"--trickle '--nthreads' is not a number"}},
      {{"--verbose", "--nthreads", "1.5"}, 0, 1.5, 0, false, false, {}},
      // An option with a value as the last argument is ignored.
      {{"--nthreads"}, 0, 0, 0, false, false, {"--nthreads has no value"}},
      {{"--nthreads", "2", "--vmimage"}, 0, 2, 0, false, false, {"--vmimage has no value"}},
      {{"--trickle", "60", "--trickle", "120"}, 120, 0, 0, false, true, {}},
      {{"--trickle", "60", "--trickle", "x"},
       60,
       0,
       0,
       false,
       true,
       {"--trickle 'x' is not a number"}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const char* arg : c.args) shown += std::string(arg) + " ";
    DRIVER_STATE state;
    parse(c.args, state);
    EXPECT_EQ(state.trickle_interval, c.trickle_interval) << shown;
    EXPECT_EQ(state.thread_count, c.thread_count) << shown;
    EXPECT_EQ(state.image_number, c.image_number) << shown;
    EXPECT_EQ(state.register_only, c.register_only) << shown;
    EXPECT_EQ(wrapper_runtime_options(state).allow_trickle_up != 0, c.allow_trickle_up) << shown;
    ASSERT_EQ(state.option_warnings.size(), c.warnings.size()) << shown;
    for (size_t i = 0; i < c.warnings.size(); ++i) {
      std::string expected = "WARNING: command-line option " + c.warnings[i];
      EXPECT_EQ(state.option_warnings[i].compare(0, expected.size(), expected), 0)
          << shown << ": " << state.option_warnings[i];
    }
  }
}

// --hypervisor names one kind; any other value (or none) is named in one
// WARNING line and ignored, and the last good one given wins.
TEST(CommandLine, HypervisorOption) {
  struct {
    std::vector<const char*> args;
    bool given;
    HYPERVISOR_KIND kind;
    std::vector<std::string> warnings;
  } const cases[] = {
      {{}, false, HYPERVISOR_VIRTUALBOX, {}},
      {{"--hypervisor", "qemu"}, true, HYPERVISOR_QEMU, {}},
      {{"--hypervisor", "any"}, true, HYPERVISOR_ANY, {}},
      {{"--hypervisor", "qemu", "--hypervisor", "virtualbox"}, true, HYPERVISOR_VIRTUALBOX, {}},
      {{"--hypervisor", "kvm"},
       false,
       HYPERVISOR_VIRTUALBOX,
       {"WARNING: command-line option --hypervisor 'kvm' is not a hypervisor (virtualbox, qemu or "
        "any); the option is ignored."}},
      {{"--hypervisor", "qemu", "--hypervisor", "Q\nEMU"},
       true,
       HYPERVISOR_QEMU,
       {"WARNING: command-line option --hypervisor 'Q\\x0aEMU' is not a hypervisor (virtualbox, "
        "qemu or any); the option is ignored."}},
      {{"--hypervisor"},
       false,
       HYPERVISOR_VIRTUALBOX,
       {"WARNING: command-line option --hypervisor has no value; the option is ignored."}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const char* arg : c.args) shown += std::string(arg) + " ";
    DRIVER_STATE state;
    parse(c.args, state);
    EXPECT_EQ(state.hypervisor_given, c.given) << shown;
    EXPECT_EQ(state.hypervisor, c.kind) << shown;
    EXPECT_EQ(state.option_warnings, c.warnings) << shown;
    EXPECT_EQ(state.unknown_options, std::vector<std::string>{}) << shown;
  }
}

TEST(CommandLine, BadValueWarningSaysTheRangeAndThatTheOptionIsIgnored) {
  DRIVER_STATE state;
  parse({"--nthreads", "abc", "--vmimage", "a\nforged"}, state);
  EXPECT_EQ(state.option_warnings,
            (std::vector<std::string>{
                "WARNING: command-line option --nthreads 'abc' is not a number (a CPU count, 0 "
                "to 2147483647); the option is ignored.",
                "WARNING: command-line option --vmimage 'a\\x0aforged' is not a whole number (a "
                "whole number, 0 to 2147483647); the option is ignored."}));
}

struct REQUEST_CASE {
  std::vector<const char*> args;
  bool show_help;
  bool show_version;
  std::vector<std::string> unknown;
};

TEST(CommandLine, HelpVersionAndUnknownOptions) {
  const REQUEST_CASE cases[] = {
      {{}, false, false, {}},
      {{"--help"}, true, false, {}},
      {{"--version"}, false, true, {}},
      {{"--trickle", "60", "--version"}, false, true, {}},
      // A value is compared with the remaining options of its step.
      {{"--trickle", "--help"}, true, false, {}},
      {{"--trickel", "60"}, false, false, {"--trickel"}},
      {{"--verbose", "-x", "--nthreads", "2", "plain"}, false, false, {"--verbose", "-x"}},
      // Values are not options, even when they look like one.
      {{"--trickle", "--bogus", "--vmimage", "-3"}, false, false, {}},
      // A value option given last is ignored, not unknown.
      {{"--nthreads"}, false, false, {}},
      {{"-h"}, false, false, {"-h"}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const char* arg : c.args) shown += std::string(arg) + " ";
    DRIVER_STATE state;
    parse(c.args, state);
    EXPECT_EQ(state.show_help, c.show_help) << shown;
    EXPECT_EQ(state.show_version, c.show_version) << shown;
    EXPECT_EQ(state.unknown_options, c.unknown) << shown;
  }
}

TEST(CommandLine, CheckTakesAnOptionalFile) {
  struct {
    std::vector<const char*> args;
    std::string file;
    std::vector<std::string> unknown;
  } const cases[] = {
      {{"--check"}, "vbox_job.xml", {}},
      {{"--check", "job.xml"}, "job.xml", {}},
      {{"--check", "--bogus"}, "vbox_job.xml", {"--bogus"}},
  };
  for (const auto& c : cases) {
    DRIVER_STATE state;
    parse(c.args, state);
    EXPECT_TRUE(state.check_job) << c.file;
    EXPECT_EQ(state.check_file, c.file);
    EXPECT_EQ(state.unknown_options, c.unknown) << c.file;
  }
}

TEST(CommandLine, UnknownOptionsWarningNamesThemAndTheKnownOnes) {
  const char kKnown[] =
      " ignored (known options: --trickle SECONDS, --nthreads COUNT, --vmimage NUMBER, "
      "--register_only, --hypervisor NAME, --check [FILE], --help, --version)";
  DRIVER_STATE state;
  EXPECT_EQ(unknown_options_warning(state), "");
  state.unknown_options = {"--trickel"};
  EXPECT_EQ(unknown_options_warning(state),
            std::string("WARNING: unknown command-line option '--trickel'") + kKnown);
  state.unknown_options = {"--a", "--b\nforged line\x01"};
  EXPECT_EQ(unknown_options_warning(state),
            std::string("WARNING: unknown command-line options '--a' '--b\\x0aforged line\\x01'") +
                kKnown);
}

TEST(CommandLine, WrapperRuntimeOptions) {
  DRIVER_STATE state;
  RUNTIME_OPTIONS options = wrapper_runtime_options(state);
  EXPECT_EQ(options.reserved, 0);
  EXPECT_EQ(options.owns_slot, 1);
  EXPECT_EQ(options.watch_client, 1);
  EXPECT_EQ(options.accept_control, 1);
  EXPECT_EQ(options.allow_trickle_down + options.report_status + options.act_directly +
                options.fork_worker + options.control_descendants,
            0);
}

TEST(RandomUnit, StaysWithinZeroAndOne) {
  srand(1);
  double lowest = 1, highest = 0;
  for (int i = 0; i < 100000; ++i) {
    double value = random_unit();
    ASSERT_GE(value, 0.0);
    ASSERT_LE(value, 1.0);
    lowest = std::min(lowest, value);
    highest = std::max(highest, value);
  }
  EXPECT_LT(lowest, 0.001);
  EXPECT_GT(highest, 0.999);
}

// The banner with the version CMake's project() gives, dots escaped.
std::string banner_pattern() {
  return "\\(\\d+\\): quarvel \\(" +
         std::regex_replace(std::string(QUARVEL_EXPECTED_VERSION), std::regex("\\."), "\\.") +
         "\\): starting\n";
}

// The real executable, started as the client starts it, in a slot without
// a client and without VirtualBox: it starts, finds no usable hypervisor
// and leaves for a later retry.
TEST(QuarvelExecutable, StartsAndReschedulesWithoutAHypervisor) {
  TEMP_DIR slot;
  std::string command = "env PATH=/nonexistent HOME=" + slot.path() + " " +
                        std::string(QUARVEL_BINARY) + " --nthreads 2 > stdout.log 2>&1";
  int status = system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string log = read_file("stderr.txt");
  EXPECT_TRUE(std::regex_search(log, std::regex(banner_pattern()))) << log;
  // The shell's "not found" is a failed version query, not a version.
  EXPECT_NE(log.find("Could not detect VM Hypervisor. Rescheduling execution for a later date.\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(read_file("talve_temporary_exit"), "86400\nDetection of VM Hypervisor failed.\n");
  EXPECT_FALSE(path_exists("talve_lockfile"));
}

// Without VirtualBox and QEMU: a job that asks for QEMU (by the command
// line or by its description, or `any` finding no usable VBoxManage) says
// that QEMU is not installed and leaves for later, as for a missing
// hypervisor; the command line's choice overrides the description's.
// `any` decides without retrying a VBoxManage that is not on PATH or
// cannot be run (no "Error in version check" dumps), while VirtualBox
// itself is asked as ever.
TEST(QuarvelExecutable, HypervisorChoiceWithoutAHypervisor) {
  const std::string kNoQemu =
      "NOTE: QEMU is not installed: qemu-system-x86_64 was not found on PATH.\n";
  struct {
    const char* args;
    const char* element;
    const char* vboxmanage;  // the script of a VBoxManage on PATH, or null for none
    const char* asked;       // the kind that finds no QEMU; null: VirtualBox is asked for
    const char* line;        // a line the choice says, or ""
  } const cases[] = {
      {"--hypervisor qemu", "", nullptr, "qemu", ""},
      {"", "<hypervisor>qemu</hypervisor>", nullptr, "qemu", ""},
      {"--hypervisor any", "", nullptr, "any",
       "NOTE: hypervisor 'any': VBoxManage is not on PATH; using QEMU.\n"},
      // Found on PATH, but its interpreter is missing: the shell cannot run it.
      {"--hypervisor any", "", "#!/nonexistent/interpreter\n", "any",
       "NOTE: hypervisor 'any': VBoxManage could not be run; using QEMU.\n"},
      {"--hypervisor virtualbox", "<hypervisor>qemu</hypervisor>", nullptr, nullptr,
       " Error in version check for VM: "},
      {"--hypervisor bogus", "<hypervisor>qemu</hypervisor>", nullptr, "qemu", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.args) + (c.vboxmanage != nullptr ? " (VBoxManage)" : ""));
    TEMP_DIR slot;
    write_file("vbox_job.xml", std::string("<vbox_job><memory_size_mb>256</memory_size_mb>") +
                                   c.element + "</vbox_job>\n");
    std::string search = "/nonexistent";
    if (c.vboxmanage != nullptr) {
      ASSERT_EQ(make_dir(slot.file("bin").c_str()), 0);
      write_file(slot.file("bin/VBoxManage"), c.vboxmanage);
      chmod(slot.file("bin/VBoxManage").c_str(), 0755);
      search = slot.file("bin");
    }
    std::string command = "env PATH=" + search + " HOME=" + slot.path() + " " +
                          std::string(QUARVEL_BINARY) + " " + c.args + " > stdout.log 2>&1";
    int status = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string log = read_file("stderr.txt");
    bool said = log.find(kNoQemu) != std::string::npos;
    EXPECT_EQ(said, c.asked != nullptr) << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    if (c.asked != nullptr) {
      EXPECT_EQ(log.find("Error in version check"), std::string::npos) << log;
    }
    EXPECT_NE(
        log.find("Could not detect VM Hypervisor. Rescheduling execution for a later date.\n"),
        std::string::npos)
        << log;
    EXPECT_EQ(read_file("talve_temporary_exit"), "86400\nDetection of VM Hypervisor failed.\n");
  }
}

// A hypervisor value that names none stops the job at start-up with the
// line naming it, whatever the host has (here: neither VirtualBox nor
// QEMU), as quarvel --check says it; a choice on the command line does not
// make the description's value right.
TEST(QuarvelExecutable, ABadHypervisorValueStopsTheJobWhateverTheHost) {
  const std::string kProblem =
      "vbox_job.xml line 1: hypervisor 'xen' is not a hypervisor (virtualbox, qemu or any); the "
      "job cannot run with it";
  for (const char* args : {"", "--hypervisor qemu"}) {
    SCOPED_TRACE(args);
    TEMP_DIR slot;
    write_file("vbox_job.xml",
               "<vbox_job><memory_size_mb>256</memory_size_mb><hypervisor>xen</hypervisor>"
               "</vbox_job>\n");
    std::string command = "env PATH=/nonexistent HOME=" + slot.path() + " " +
                          std::string(QUARVEL_BINARY) + " " + args + " > stdout.log 2>&1";
    int status = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    std::string log = read_file("stderr.txt");
    EXPECT_NE(log.find(" ERROR: " + kProblem + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" Job ended with status -126 (exit status 130): " + kProblem + ".\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Detect"), std::string::npos) << log;  // no hypervisor was looked for
    EXPECT_FALSE(path_exists("talve_temporary_exit"));
  }
}

// Every file and folder below `root` with its size and modification time.
std::vector<std::string> listing(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string line = entry.path().string();
    if (entry.is_regular_file()) line += " " + std::to_string(entry.file_size());
    line += " " + std::to_string(entry.last_write_time().time_since_epoch().count());
    entries.push_back(line);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// --help and --version, typed by a person in a slot-like folder that has a
// job description and a VBoxManage on PATH: text on standard output, status
// 0, nothing on standard error, no VBoxManage run, the folder untouched.
TEST(QuarvelExecutable, HelpAndVersionTouchNothing) {
  TEMP_DIR work;
  std::string slot = work.file("slot");
  ASSERT_EQ(make_dir(slot.c_str()), 0);
  ASSERT_EQ(make_dir((slot + "/bin").c_str()), 0);
  write_file(slot + "/vbox_job.xml", "<vbox_job><job_duration>10</job_duration></vbox_job>\n");
  write_file(slot + "/bin/VBoxManage", "#!/bin/sh\necho called >> \"" + slot + "/bin/calls\"\n");
  chmod((slot + "/bin/VBoxManage").c_str(), 0755);
  const std::vector<std::string> before = listing(slot);
  struct REQUEST {
    const char* option;
    std::string expected_start;
  };
  const REQUEST requests[] = {
      {"--help", "Usage: quarvel [--trickle SECONDS]"},
      {"--version", std::string("quarvel ") + QUARVEL_EXPECTED_VERSION + "\n"},
      {"--trickle 60 --version", std::string("quarvel ") + QUARVEL_EXPECTED_VERSION + "\n"},
  };
  for (const auto& request : requests) {
    std::string command = "cd " + slot + " && env PATH=" + slot +
                          "/bin:/usr/bin:/bin HOME=" + slot + " " + QUARVEL_BINARY + " " +
                          request.option + " > " + work.file("out.txt") + " 2> " +
                          work.file("err.txt");
    int status = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << request.option;
    EXPECT_EQ(WEXITSTATUS(status), 0) << request.option;
    std::string out = read_file(work.file("out.txt"));
    EXPECT_EQ(out.compare(0, request.expected_start.size(), request.expected_start), 0)
        << request.option << ": " << out;
    EXPECT_EQ(read_file(work.file("err.txt")), "") << request.option;
    EXPECT_EQ(listing(slot), before) << request.option;
  }
}

// A misspelt option: one WARNING line in stderr.txt, which the client
// collects, nothing on the original standard error, and the job goes on.
TEST(QuarvelExecutable, ReportsAnUnknownOptionOnceAndRunsTheJob) {
  TEMP_DIR slot;
  std::string command = "env PATH=/nonexistent HOME=" + slot.path() + " " +
                        std::string(QUARVEL_BINARY) +
                        " --trickel 60 --nthreads 2 > stdout.log 2> stderr.log";
  int status = system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string log = read_file("stderr.txt");
  const std::string warning =
      "WARNING: unknown command-line option '--trickel' ignored (known options: --trickle "
      "SECONDS, --nthreads COUNT, --vmimage NUMBER, --register_only, --hypervisor NAME, --check "
      "[FILE], --help, --version)\n";
  size_t at = log.find(warning);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(log.substr(0, at), std::regex(banner_pattern()))) << log;
  EXPECT_EQ(read_file("stdout.log"), "");
  EXPECT_EQ(read_file("stderr.log").find("unknown"), std::string::npos);
  EXPECT_EQ(read_file("talve_temporary_exit"), "86400\nDetection of VM Hypervisor failed.\n");
}

}  // namespace

namespace {

// quarvel --check, typed by an administrator in a folder with a
// VBoxManage on PATH: the problems with their lines on standard output,
// the status, and nothing else: no stderr.txt, no lock file, no
// VBoxManage run, the folder as it was.
TEST(QuarvelExecutable, CheckListsEveryProblemAndTouchesNothing) {
  TEMP_DIR work;
  std::string folder = work.file("job");
  ASSERT_EQ(make_dir(folder.c_str()), 0);
  ASSERT_EQ(make_dir((folder + "/bin").c_str()), 0);
  write_file(folder + "/bin/VBoxManage",
             "#!/bin/sh\necho called >> \"" + folder + "/bin/calls\"\n");
  chmod((folder + "/bin/VBoxManage").c_str(), 0755);
  write_file(folder + "/vbox_job.xml",
             "<vbox_job>\n  <os_name>Linux26</os_name>\n  <memory_size_mb>256</memory_size_mb>\n"
             "</vbox_job>\n");
  write_file(folder + "/bad.xml",
             "<?xml version=\"1.0\"?>\n"
             "<vbox_job>\n"
             "  <memory_size_mb>2G</memory_size_mb>\n"
             "  <job_duration>soon</job_duration>\n"
             "  <enable_netwrok/>\n"
             "  <pf_guest_port>99999</pf_guest_port>\n"
             "</vbox_job>\n");
  write_file(folder + "/warns.xml",
             "<vbox_job><memory_size_mb>256</memory_size_mb>\n<enable_network>yes</enable_network>"
             "</vbox_job>\n");
  const std::vector<std::string> before = listing(folder);
  struct {
    const char* args;
    int status;
    std::string out;
  } const cases[] = {
      {"--check", 0, "vbox_job.xml: no problems found\n"},
      {"--check bad.xml", 2,
       "ERROR: bad.xml line 3: memory_size_mb '2G' is not a whole number of megabytes; the job "
       "cannot run with it\n"
       "WARNING: bad.xml line 4: job_duration 'soon' is not a number; using 0\n"
       "WARNING: bad.xml line 5: unknown element <enable_netwrok> ignored (did you mean "
       "enable_network?)\n"
       "ERROR: bad.xml line 6: pf_guest_port '99999' is out of range (1 to 65535, or 0); the job "
       "cannot run with it\n"
       "bad.xml: 4 problems, 2 of them stopping the job\n"},
      {"--check warns.xml", 1,
       "WARNING: warns.xml line 2: enable_network 'yes' is not a flag (written <enable_network/>, "
       "0 or 1); using off\n"
       "warns.xml: 1 problem, 0 of them stopping the job\n"},
      {"--check missing.xml", 2,
       "ERROR: missing.xml: no such file\nmissing.xml: 1 problem, 1 of them stopping the job\n"},
  };
  for (const auto& c : cases) {
    std::string command = "cd " + folder + " && env PATH=" + folder +
                          "/bin:/usr/bin:/bin HOME=" + folder + " " + QUARVEL_BINARY + " " +
                          c.args + " > " + work.file("out.txt") + " 2> " + work.file("err.txt");
    int status = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << c.args;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.args;
    EXPECT_EQ(read_file(work.file("out.txt")), c.out) << c.args;
    EXPECT_EQ(read_file(work.file("err.txt")), "") << c.args;
    EXPECT_EQ(listing(folder), before) << c.args;
  }
}

}  // namespace
