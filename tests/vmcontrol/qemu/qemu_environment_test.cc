// Finding QEMU and reading its version: version texts, the PATH search, the
// bounded --version run, and detection with test doubles of the programs.
#include "vmcontrol/qemu/qemu_environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "lib/clock.h"
#include "lib/errors.h"
#include "tests/support/test_support.h"

namespace {

// One program output and what the parser must make of it. When readable is false the version field
// is not compared, so those rows leave it empty.
struct VERSION_CASE {
  const char* output;
  bool readable;
  const char* version;
};

TEST(QemuVersion, ReadsTheVersionOfEachOutput) {
  const VERSION_CASE cases[] = {
      {"QEMU emulator version 7.2.22 (Debian 1:7.2+dfsg-7+deb12u18)\n"
       "Copyright (c) 2003-2022 Fabrice Bellard and the QEMU Project developers\n",
       true, "7.2.22"},
      {"QEMU emulator version 7.2.22 (Debian 1:7.2+dfsg-7+deb12u18+b3)", true, "7.2.22"},
      {"qemu-img version 7.2.22 (Debian 1:7.2+dfsg-7+deb12u18+b3)\n", true, "7.2.22"},
      {"QEMU emulator version 8.2.0\n", true, "8.2.0"},
      {"QEMU emulator version 9.1\n", true, "9.1"},
      // A warning line before the version line.
      {"qemu: warning: something\nQEMU emulator version 6.2.0 (v6.2.0)\n", true, "6.2.0"},
      {"\r\nQEMU emulator version 7.2.22\r\n", true, "7.2.22"},
      {"", false, ""},
      {"\n\n", false, ""},
      {"QEMU emulator version \n", false, ""},
      {"QEMU emulator version 7\n", false, ""},
      {"QEMU emulator version 7.\n", false, ""},
      {"QEMU emulator version x.y.z\n", false, ""},
      {"Segmentation fault\n", false, ""},
      {"\x7f"
       "ELF\x02\x01\x01\x00 binary garbage",
       false, ""},
      {"version 7.2.22", false, ""},  // no word before it: not a version line
  };
  for (const VERSION_CASE& c : cases) {
    // A failed parse must leave the caller's string alone. The marker value shows this: a parser
    // that cleared its output first would return "" and fail the unreadable rows.
    std::string version = "untouched";
    EXPECT_EQ(parse_qemu_version(c.output, version), c.readable) << c.output;
    EXPECT_EQ(version, c.readable ? c.version : "untouched") << c.output;
  }
}

// Makes a shell script that stands in for a real program. The execute bit is set separately
// because find_program passes over a file without it.
void write_program(const std::string& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
}

TEST(QemuFind, TakesTheFirstExecutableFileOnThePath) {
  TEMP_DIR dir;
  mkdir(dir.file("a").c_str(), 0755);
  mkdir(dir.file("b").c_str(), 0755);
  mkdir(dir.file("c").c_str(), 0755);
  write_file(dir.file("a/qemu-img"), "not executable");
  // Directories normally carry the execute bit too, so a search that tested only that permission
  // would stop here instead of going on to c.
  mkdir(dir.file("b/qemu-img").c_str(), 0755);  // a directory of that name
  write_program(dir.file("c/qemu-img"), "exit 0\n");
  // The double colon makes an empty entry, which a shell would read as the current folder. The
  // search has to step over it and still reach c.
  std::string path = dir.file("a") + ":" + dir.file("b") + "::" + dir.file("c");
  EXPECT_EQ(find_program("qemu-img", path), dir.file("c/qemu-img"));
  EXPECT_EQ(find_program("qemu-system-x86_64", path), "");
  // The file does exist below this folder, so simply joining folder and name would find it. The
  // empty result shows that a name with a slash is refused.
  EXPECT_EQ(find_program("c/qemu-img", dir.path()), "");  // names only, no paths
  EXPECT_EQ(find_program("qemu-img", ""), "");            // only the current folder
  EXPECT_EQ(find_program("qemu-img", "c"), "c/qemu-img");
}

TEST(QemuBoundedRun, EndsAProgramThatDoesNotAnswer) {
  TEMP_DIR dir;
  // With exec, sleep takes over the shell's process, so ending the started process ends the sleep
  // as well and no child is left holding the output open.
  write_program(dir.file("hang"), "echo started\nexec /bin/sleep 60\n");
  BOUNDED_RUN run;
  double start = monotonic_seconds();
  run_bounded({dir.file("hang"), "--version"}, 0.5, run);
  // The bound is loose for slow machines: far above the 0.5 second limit, yet below the 60 seconds
  // that waiting for the program to finish would take.
  EXPECT_LT(monotonic_seconds() - start, 30);
  EXPECT_TRUE(run.started);
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.exit_status, -1);
  // What the program printed before the time limit is kept.
  EXPECT_EQ(run.output, "started\n");
}

TEST(QemuBoundedRun, ReportsExitStatusOutputAndPrograms) {
  TEMP_DIR dir;
  write_program(dir.file("fail"), "echo to-out\necho to-err >&2\nexit 3\n");
  BOUNDED_RUN run;
  // Standard error is captured together with standard output, in the order written.
  run_bounded({dir.file("fail")}, 30, run);
  EXPECT_TRUE(run.started);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_status, 3);
  EXPECT_EQ(run.output, "to-out\nto-err\n");

  // The same result object is used again, so the run must overwrite the earlier started flag and
  // the exit status 3 even when nothing could be started.
  run_bounded({dir.file("missing")}, 30, run);
  EXPECT_FALSE(run.started);
  EXPECT_EQ(run.exit_status, -1);

  // A long output is kept to its first 64 KiB, and the program still ends.
  write_program(dir.file("chatty"), "/usr/bin/yes QEMU | /usr/bin/head -c 300000\n");
  // The program writes 300000 bytes and 65536 are kept. The other 234464 must still be read and
  // dropped: otherwise head would block on a full pipe until the time limit, or be killed by a
  // closed one, and the status would not be 0.
  run_bounded({dir.file("chatty")}, 30, run);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output.size(), 65536u);
}

// Sets an environment variable for the scope of a test.
class SCOPED_ENV {
 public:
  // Keeps the name pointer without copying the text, so the name must outlive the object; the
  // callers pass string literals.
  SCOPED_ENV(const char* name, const std::string& value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    if (had_) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~SCOPED_ENV() {
    // A variable that was unset before is removed again rather than set to an empty string, since
    // programs can tell the two apart.
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

struct DETECT_CASE {
  const char* system_body;  // nullptr: no such program
  const char* img_body;
  int result;
  const char* reason_part;  // a part of the reason, or the version when 0
};

TEST(QemuDetect, NamesWhatIsMissingOrWrong) {
  const DETECT_CASE cases[] = {
      {"echo 'QEMU emulator version 7.2.22 (Debian 1:7.2+dfsg-7+deb12u18)'\n",
       "echo 'qemu-img version 7.2.22'\n", 0, "7.2.22"},
      {nullptr, "echo 'qemu-img version 7.2.22'\n", ERR_NOT_FOUND,
       "QEMU is not installed: qemu-system-x86_64 was not found on PATH."},
      {"echo 'QEMU emulator version 7.2.22'\n", nullptr, ERR_NOT_FOUND,
       "QEMU is not installed: qemu-img was not found on PATH."},
      {"echo garbage\n", "echo 'qemu-img version 7.2.22'\n", ERR_BAD_FILE_FORMAT,
       "qemu-system-x86_64 --version printed no version."},
      {"echo 'error while loading shared libraries' >&2; exit 127\n",
       "echo 'qemu-img version 7.2.22'\n", ERR_EXEC_FAILED,
       "qemu-system-x86_64 --version failed (exit status 127)."},
      {"echo 'QEMU emulator version 7.2.22'\n", "exec /bin/sleep 60\n", ERR_TIMEOUT,
       "qemu-img --version did not answer within 1 seconds."},
  };
  for (const DETECT_CASE& c : cases) {
    // A new folder for each row keeps the programs of one row from being found in the next.
    TEMP_DIR dir;
    if (c.system_body != nullptr) write_program(dir.file("qemu-system-x86_64"), c.system_body);
    if (c.img_body != nullptr) write_program(dir.file("qemu-img"), c.img_body);
    // Only the doubles are on PATH (they use shell built-ins and full paths).
    SCOPED_ENV path("PATH", dir.path());
    // An override inherited from the caller's environment would be used in place of the doubles on
    // PATH.
    unsetenv("QUARVEL_QEMU");
    unsetenv("QUARVEL_QEMU_IMG");
    QEMU_TOOLS tools;
    std::string reason;
    // The last argument is the time limit in seconds for a --version run, which the timeout row's
    // message repeats. In the exit 127 row the output holds no version either, so the exit status
    // has to be judged before the text.
    EXPECT_EQ(detect_qemu(tools, reason, 1), c.result) << c.reason_part;
    if (c.result == 0) {
      EXPECT_EQ(tools.version, c.reason_part);
      EXPECT_EQ(tools.system, dir.file("qemu-system-x86_64"));
      EXPECT_EQ(tools.img, dir.file("qemu-img"));
      EXPECT_EQ(qemu_detected_line(tools), "Detected: QEMU 7.2.22");
    } else {
      EXPECT_NE(reason.find(c.reason_part), std::string::npos) << reason;
    }
  }
}

TEST(QemuDetect, OverridesNameTheProgramsToUse) {
  TEMP_DIR dir;
  write_program(dir.file("my-qemu"), "echo 'QEMU emulator version 9.0.1'\n");
  write_program(dir.file("my-img"), "echo 'qemu-img version 9.0.1'\n");
  // PATH names a folder that was never created, so the programs can be found through the overrides
  // alone.
  SCOPED_ENV path("PATH", dir.file("nowhere"));
  QEMU_TOOLS tools;
  std::string reason;
  {
    SCOPED_ENV qemu("QUARVEL_QEMU", dir.file("my-qemu"));
    SCOPED_ENV img("QUARVEL_QEMU_IMG", dir.file("my-img"));
    EXPECT_EQ(detect_qemu(tools, reason, 10), 0) << reason;
    EXPECT_EQ(tools.system, dir.file("my-qemu"));
    EXPECT_EQ(tools.img, dir.file("my-img"));
    EXPECT_EQ(tools.version, "9.0.1");
    // The line is stored without the newline that echo adds.
    EXPECT_EQ(tools.version_line, "QEMU emulator version 9.0.1");
  }
  {
    // A relative override could mean another program in another folder.
    SCOPED_ENV qemu("QUARVEL_QEMU", "my-qemu");
    EXPECT_EQ(detect_qemu(tools, reason, 10), ERR_NOT_FOUND);
    // The message names the variable and its value, so the user can tell a bad override from a
    // missing installation.
    EXPECT_EQ(reason, "QUARVEL_QEMU names 'my-qemu', which is not an executable file.");
  }
}

// The host's QEMU when it is installed (a --version run, no guest).
TEST(QemuDetect, ReadsTheHostsQemu) {
  const char* search = getenv("PATH");
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  if (find_program("qemu-system-x86_64", search != nullptr ? search : "").empty()) {
    GTEST_SKIP() << "QEMU is not installed";
  }
  unsetenv("QUARVEL_QEMU");
  unsetenv("QUARVEL_QEMU_IMG");
  QEMU_TOOLS tools;
  std::string reason;
  // An assertion, because the checks below read fields that are filled in by a successful
  // detection.
  ASSERT_EQ(detect_qemu(tools, reason, 30), 0) << reason;
  // 22 is the length of the prefix including its last space, so this tests only how the line
  // begins. The host's version is not known here, which is why the next check builds its expected
  // text from tools.version.
  EXPECT_EQ(tools.version_line.compare(0, 22, "QEMU emulator version "), 0) << tools.version_line;
  EXPECT_EQ(qemu_detected_line(tools), "Detected: QEMU " + tools.version);
}

}  // namespace
