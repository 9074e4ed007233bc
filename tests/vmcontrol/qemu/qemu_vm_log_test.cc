// A failed QEMU VM's log: bounded tails of whole lines, guest text cleaned
// of control bytes, the VM Execution Log, and the cause read from the
// texts QEMU 7.2 and qemu-img printed on this machine for each fault.
#include "vmcontrol/qemu/qemu_vm_log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/test_support.h"
#include "vmcontrol/qemu/qemu_environment.h"

namespace {

// The file holds 28 bytes: 11 and 12 for the two lines with their feeds, 5 for the unfinished
// "third". The number passed is the size of the window at the file's end, and the flag says
// whether a last line without a feed is kept.
TEST(QemuLogTail, KeepsOnlyWholeLinesOfTheWindow) {
  TEMP_DIR dir;
  std::string path = dir.file("console.log");
  write_file(path, "first line\nsecond line\nthird");
  EXPECT_EQ(read_tail_lines(path, 1000, false), "first line\nsecond line\n");
  EXPECT_EQ(read_tail_lines(path, 1000, true), "first line\nsecond line\nthird");
  // A window that cuts "first line" drops what is left of it.
  EXPECT_EQ(read_tail_lines(path, 20, true), "second line\nthird");
  // A window that starts right after a line feed keeps its first line.
  EXPECT_EQ(read_tail_lines(path, 17, true), "second line\nthird");
  // A window of 16 starts at byte 12, one past the start of "second line", so that line counts as
  // cut and only "third" is left. With 17 it starts at byte 11, and only the feed just before the
  // window shows that the line is whole.
  EXPECT_EQ(read_tail_lines(path, 16, true), "third");
  EXPECT_EQ(read_tail_lines(path, 16, false), "");
  // One long line without a feed in the window: nothing whole.
  write_file(path, std::string(10000, 'x') + "\n");
  // The window holds 3999 letters and the feed. Its start lies inside the line, so everything up
  // to the feed is dropped and nothing remains.
  EXPECT_EQ(read_tail_lines(path, 4000, false), "");
  EXPECT_EQ(read_tail_lines(dir.file("missing"), 4000, true), "");
  // Not through a link, nor from a folder or device.
  ASSERT_EQ(symlink("/etc/passwd", dir.file("link").c_str()), 0);
  // The link's target is an ordinary readable file, so an empty result shows that the link itself
  // was refused.
  EXPECT_EQ(read_tail_lines(dir.file("link"), 4000, true), "");
  EXPECT_EQ(read_tail_lines(dir.path(), 4000, true), "");
  // Reading this device never reaches an end, so a file type other than a regular file has to give
  // an empty result instead of a read.
  EXPECT_EQ(read_tail_lines("/dev/zero", 4000, true), "");
}

// Tab and line feed stay, and the carriage return of a line ending is dropped. Other control bytes
// and bytes above ASCII become one question mark each, so the two UTF-8 bytes of an accented
// letter give two.
TEST(QemuLogTail, CleansWhatTheGuestWrote) {
  struct {
    // These are strings and not plain char pointers because one case holds a NUL byte, which is
    // kept only by giving the length, 8.
    std::string text, clean;
  } cases[] = {
      {"plain text\twith tab\n", "plain text\twith tab\n"},
      {"line\r\n", "line\n"},
      {"\x1b[2J\x1b]0;title\x07screen", "?[2J?]0;title?screen"},
      {std::string("nul\0byte", 8), "nul?byte"},
      {"\x9b"
       "31m 8-bit CSI \xff\xfe",
       "?31m 8-bit CSI ??"},
      {"caf\xc3\xa9", "caf??"},
      {"\x7f\b", "??"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitized_log_text(c.text), c.clean) << c.text;
}

TEST(QemuLogTail, AssemblesTheExecutionLog) {
  TEMP_DIR dir;
  // This text has no line feed at its end, as when QEMU dies in the middle of writing. The log
  // must still show it and close it with a feed before the console's heading.
  write_file(dir.file("qemu.err"),
             "qemu-system-x86_64: terminating on signal 15 from pid 3608 (bash)");
  std::string console;
  // The 400 lines come to 9890 bytes, more than the whole log may hold, so the early ones must
  // fall out of the window.
  for (int i = 0; i < 400; ++i) console += "[    1.8] guest line " + std::to_string(i) + "\n";
  // A guest that writes what looks like the wrapper's own line.
  console += "\r2026-12-26 00:00:00 (1): Checkpoint completed.\n";
  // The escape bytes must come out as question marks, and "partial" has no feed, so it must be
  // left out: the console keeps whole lines only, unlike QEMU's errors above.
  console += "\x1b[31mKernel panic - not syncing: test\x1b[0m\npartial";
  write_file(dir.file("console.log"), console);
  std::string log = qemu_execution_log(dir.file("qemu.err"), dir.file("console.log"));
  // 24 is the 15 characters of "QEMU's errors (" and the first 9 of the path. The full path is not
  // compared, only its start.
  EXPECT_EQ(log.compare(0, 24, "QEMU's errors (" + dir.file("qemu.err").substr(0, 9)), 0) << log;
  EXPECT_NE(log.find("):\nqemu-system-x86_64: terminating on signal 15 from pid 3608 (bash)\n"
                     "Guest console, last lines ("),
            std::string::npos)
      << log;
  // The carriage return in front of the imitated date is dropped, not shown as a question mark,
  // and the line still gets the guest's prefix, so it cannot pass for a line of the wrapper.
  EXPECT_NE(
      log.find("Guest console: [    1.8] guest line 399\nGuest console: 2026-12-26 00:00:00 (1): "
               "Checkpoint completed.\nGuest console: ?[31mKernel panic - not syncing: "
               "test?[0m\n"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("partial"), std::string::npos);
  EXPECT_EQ(log.find("guest line 1\n"), std::string::npos);  // beyond the window
  EXPECT_LT(log.size(), 8192u);
  size_t lines_start = log.find("last lines (");
  size_t first = log.find('\n', lines_start) + 1;
  // 25 is the prefix's 15 characters and the 10 of "[    1.8] ". A line cut by the window would
  // show a fragment after the prefix instead of the time stamp.
  EXPECT_EQ(log.compare(first, 25, "Guest console: [    1.8] "), 0) << "a whole line first";
  // Every line of the guest's is marked as the guest's.
  for (size_t at = first; at < log.size(); at = log.find('\n', at) + 1) {
    EXPECT_EQ(log.compare(at, 15, "Guest console: "), 0) << log.substr(at, 40);
  }

  // With neither file present both headings still appear, each followed by "(none)", so a reader
  // can tell an empty source from a section left out.
  std::string empty = qemu_execution_log(dir.file("none.err"), dir.file("none.log"));
  EXPECT_EQ(empty, "QEMU's errors (" + dir.file("none.err") +
                       "):\n(none)\nGuest console, last lines (" + dir.file("none.log") +
                       "):\n(none)\n");
}

// Texts of QEMU 7.2.22 and qemu-img on this machine, one fault each.
const char kNoMemory[] =
    "qemu-system-x86_64: cannot set up guest memory 'pc.ram': Cannot allocate memory\n";
// The wording before the last colon differs from the guest memory text; what the two share is
// "Cannot allocate memory", and both must give the same cause.
const char kNoJitMemory[] =
    "qemu-system-x86_64: -accel tcg: allocate 1073741824 bytes for jit buffer: Cannot allocate "
    "memory\n";
const char kPortTaken[] =
    "qemu-system-x86_64: -netdev user,id=n0,restrict=on,hostfwd=tcp:127.0.0.1:53737-:80: Could "
    "not set up host forwarding rule 'tcp:127.0.0.1:53737-:80'\n";
// For a -drive error the expected detail is the path from file= up to the comma, then the message
// after the option text. The long option list itself is left out.
const char kMissingImage[] =
    "qemu-system-x86_64: -drive file=/slot/disk.qcow2,if=none,id=d0,format=qcow2: Could not open "
    "'/slot/disk.qcow2': No such file or directory\n";
const char kNotQcow2[] =
    "qemu-system-x86_64: -drive file=junk.qcow2,if=none,id=d0,format=qcow2: Image is not in qcow2 "
    "format\n";
const char kBadVdi[] =
    "qemu-system-x86_64: -drive file=junk.qcow2,if=none,id=d0,format=vdi: Unsupported VDI image "
    "size (size is 0x6ee24abbfded4fd7, max supported is 0x1fffff8000000)\n";
// Two images are named here. The detail must begin with the overlay from the option, ov.qcow2, and
// keep the quoted backing file, gone.qcow2, in the message.
const char kNoBacking[] =
    "qemu-system-x86_64: -drive file=ov.qcow2,if=none,id=d0,format=qcow2: Could not open backing "
    "file: Could not open '/tmp/qp/gone.qcow2': No such file or directory\n";
// qemu-img says "Could not open" twice for one fault. The detail takes the path from the first and
// keeps only the second as the message.
const char kImgMissing[] =
    "qemu-img: Could not open 'nothere.vdi': Could not open 'nothere.vdi': No such file or "
    "directory\n";
const char kImgNotVdi[] =
    "qemu-img: Could not open 'z.vdi': Image not in VDI format (bad signature 00000000)\n";
// This begins with "qemu-img:" like the bad image texts, so the lack of space has to win over that
// prefix, or a full disk would be reported as a broken image.
const char kImgFull[] = "qemu-img: error while writing at byte 2097152: No space left on device\n";
// QEMU handles SIGTERM and exits with status 0, so this line is the only thing that tells such an
// end from a guest that powered off.
const char kTerminated[] = "qemu-system-x86_64: terminating on signal 15 from pid 3608 (bash)\n";
// A harmless line, put before the real fault in several cases and used alone in others. It must
// neither become the detail nor turn an orderly end into a failure.
const char kWarning[] =
    "qemu-system-x86_64: warning: host doesn't support requested feature: CPUID.01H:ECX.pni [bit "
    "0]\n";
// The expected detail joins the first line and "emulation failure" with a comma and leaves out the
// extra data and the registers.
const char kKvmFailure[] =
    "KVM internal error. Suberror: 1\nextra data[0]: 0x0000000000000001\nemulation failure\n"
    "EAX=00000d6a EBX=000000e6 ECX=00000009 EDX=0010020c\n";
// The console of the kit's guest with memory_size_mb 64, as its boot
// loader leaves it.
const char kBootFailedConsole[] =
    "\r\nSYSLINUX 6.04 20210613 Copyright (C) 1994-2015 H. Peter Anvin et al\r\n"
    "Booting kernel failed: Invalid argument\r\n";
// With 72: the kernel resets the machine before it prints anything.
const char kResetLoopConsole[] =
    "\r\nSYSLINUX 6.04 20210613 Copyright (C) 1994-2015 H. Peter Anvin et al\r\n"
    "\r\nSYSLINUX 6.04 20210613 Copyright (C) 1994-2015 H. Peter Anvin et al\r\n"
    "\r\nSYSLINUX 6.04 20210613 Copyright (C) 1994-2015 H. Peter Anvin et al\r\n";
// An ordinary reboot: the boot loader's banner appears twice, with output of the guest's job
// between. The loop above has three banners and nothing between them.
const char kRebootedConsole[] =
    "\r\nSYSLINUX 6.04 20210613 Copyright (C) 1994-2015 H. Peter Anvin et al\r\n"
    "quarvel-guest: the job script ended with status 0\n"
    "\r\nSYSLINUX 6.04 20210613 Copyright (C) 1994-2015 H. Peter Anvin et al\r\n"
    "quarvel-guest: starting the job script (uptime 1.70 s)\n";

// The panic text appears twice, at the start of the panic and in its end mark. The detail is the
// first one without its time stamp, while the end mark as the last line shows that a VM still
// running has stopped.
const char kPanicConsole[] =
    "[    1.811125] No filesystem could mount root, tried: \n"
    "[    1.811360] Kernel panic - not syncing: VFS: Unable to mount root fs on "
    "unknown-block(0,0)\n"
    "[    1.811654] CPU: 0 PID: 1 Comm: swapper/0 Not tainted 6.1.0-59-amd64 #1  Debian 6.1.195-1\n"
    "[    1.814746] ---[ end Kernel panic - not syncing: VFS: Unable to mount root fs on "
    "unknown-block(0,0) ]---\n";

// Builds a wait status as Linux encodes it: the exit code sits in the second byte and the low
// bits, which hold a signal number, are zero. exited(1) is 256, whereas a bare SIGKILL, 9, reads
// as death by that signal.
int exited(int code) {
  return code << 8;
}

// One row of the table: the state QEMU was left in, and the cause and exact detail that must be
// read from it. The name appears only in failure messages.
struct FAILURE_CASE {
  const char* name;
  QEMU_END end;
  QEMU_FAILURE failure;
  const char* detail;
};

// A QEMU process that is gone. The console and status come before by_us, so the cases of an end we
// asked for pass two empty strings to reach the flag.
QEMU_END ended(const std::string& errors, int wait_status, const std::string& console = "",
               const std::string& status = "", bool by_us = false) {
  QEMU_END end;
  end.errors = errors;
  end.console = console;
  end.status = status;
  end.ended = true;
  end.wait_status = wait_status;
  end.stopped_by_us = by_us;
  return end;
}

// A VM whose process still lives. The status comes first here, unlike in ended(), which does the
// filling in.
QEMU_END running(const std::string& status, const std::string& errors = "",
                 const std::string& console = "") {
  QEMU_END end = ended(errors, 0, console, status);
  // The wait status of 0 passed above has no meaning once this is false; taken as an end, it would
  // look like an orderly exit.
  end.ended = false;
  return end;
}

TEST(QemuFailure, ReadsTheCauseOfEachFault) {
  // Several rows differ in one input only, which fixes what decides. kTerminated with status 0 is
  // a kill, but no failure once stopped_by_us is set; exit status 1 is a guest panic if the
  // console shows one, and otherwise falls to the general cause.
  const FAILURE_CASE cases[] = {
      {"memory", ended(std::string(kWarning) + kNoMemory, exited(1)), QEMU_HOST_OUT_OF_MEMORY,
       "qemu-system-x86_64: cannot set up guest memory 'pc.ram': Cannot allocate memory"},
      {"jit memory", ended(kNoJitMemory, exited(1)), QEMU_HOST_OUT_OF_MEMORY,
       "qemu-system-x86_64: -accel tcg: allocate 1073741824 bytes for jit buffer: Cannot allocate "
       "memory"},
      {"port", ended(kPortTaken, exited(1)), QEMU_PORT_TAKEN,
       "qemu-system-x86_64: -netdev user,id=n0,restrict=on,hostfwd=tcp:127.0.0.1:53737-:80: "
       "Could not set up host forwarding rule 'tcp:127.0.0.1:53737-:80'"},
      {"missing image", ended(kMissingImage, exited(1)), QEMU_BAD_IMAGE,
       "/slot/disk.qcow2: Could not open '/slot/disk.qcow2': No such file or directory"},
      {"not qcow2", ended(kNotQcow2, exited(1)), QEMU_BAD_IMAGE,
       "junk.qcow2: Image is not in qcow2 format"},
      {"bad vdi", ended(kBadVdi, exited(1)), QEMU_BAD_IMAGE,
       "junk.qcow2: Unsupported VDI image size (size is 0x6ee24abbfded4fd7, max supported is "
       "0x1fffff8000000)"},
      {"no backing", ended(kNoBacking, exited(1)), QEMU_BAD_IMAGE,
       "ov.qcow2: Could not open backing file: Could not open '/tmp/qp/gone.qcow2': No such file "
       "or directory"},
      {"qemu-img missing", ended(kImgMissing, exited(1)), QEMU_BAD_IMAGE,
       "nothere.vdi: Could not open 'nothere.vdi': No such file or directory"},
      {"qemu-img not vdi", ended(kImgNotVdi, exited(1)), QEMU_BAD_IMAGE,
       "z.vdi: Image not in VDI format (bad signature 00000000)"},
      // qemu-img's line after other output, without a quoted path.
      {"qemu-img late", ended(std::string(kWarning) + "qemu-img: error while reading\n", exited(1)),
       QEMU_BAD_IMAGE, "error while reading"},
      {"qemu-img, no words", ended("qemu-img: ", exited(1)), QEMU_BAD_IMAGE, "bad disk image"},
      {"qemu-img full", ended(kImgFull, exited(1)), QEMU_DISK_FULL,
       "qemu-img: error while writing at byte 2097152: No space left on device"},
      {"kvm stopped", running("internal-error", std::string(kWarning) + kKvmFailure),
       QEMU_KVM_FAILED, "failed in the guest (KVM internal error. Suberror: 1, emulation failure)"},
      {"panic event", running("guest-panicked", "", kPanicConsole), QEMU_GUEST_PANIC,
       "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)"},
      {"panic, no text", running("guest-panicked"), QEMU_GUEST_PANIC, "the guest kernel panicked"},
      // panic=exit-failure: QEMU exits 1 after the panic.
      {"panic exit", ended("", exited(1), kPanicConsole), QEMU_GUEST_PANIC,
       "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)"},
      {"sigterm", ended(std::string(kWarning) + kTerminated, exited(0)), QEMU_KILLED,
       "qemu-system-x86_64: terminating on signal 15 from pid 3608 (bash)"},
      {"sigkill", ended("", SIGKILL), QEMU_KILLED, "QEMU was killed by signal 9 (Killed)"},
      {"other", ended(std::string(kWarning) + "qemu-system-x86_64: something new\n", exited(1)),
       QEMU_FAILED_OTHER, "qemu-system-x86_64: something new"},
      {"other, silent", ended("", exited(2)), QEMU_FAILED_OTHER, "QEMU ended with status 2"},
      // Orderly ends and running VMs are no failure.
      {"powered off", ended(kWarning, exited(0)), QEMU_FAILURE_NONE, ""},
      {"our quit", ended(kTerminated, exited(0), "", "", true), QEMU_FAILURE_NONE, ""},
      {"our kill", ended("", SIGKILL, "", "", true), QEMU_FAILURE_NONE, ""},
      {"running", running("running", kWarning), QEMU_FAILURE_NONE, ""},
      // A kernel stopped in its panic before a panic driver loaded: QEMU
      // runs on and the panic's end is the console's last line.
      {"stopped in a panic", running("running", "", kPanicConsole), QEMU_GUEST_PANIC,
       "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)"},
      // A running guest that printed a panic text and went on has not stopped.
      {"panic text, then more", running("running", "", std::string(kPanicConsole) + "step 3\n"),
       QEMU_FAILURE_NONE, ""},
      // The kit's boot loader powers off when it cannot start the kernel
      // (too little memory); another waits at its prompt.
      {"boot loader failed", ended("", exited(0), kBootFailedConsole), QEMU_GUEST_NO_BOOT,
       "its boot loader could not start the kernel: Booting kernel failed: Invalid argument"},
      {"boot loader at its prompt",
       running("running", "", std::string(kBootFailedConsole) + "boot: "), QEMU_GUEST_NO_BOOT,
       "its boot loader could not start the kernel: Booting kernel failed: Invalid argument"},
      {"resets while booting", running("running", "", kResetLoopConsole), QEMU_GUEST_NO_BOOT,
       "the guest resets while it boots (its boot loader started 3 times)"},
      {"one reboot", running("running", "", kRebootedConsole), QEMU_FAILURE_NONE, ""},
  };
  // The checks do not stop the loop, so one run reports every row that fails, by its name.
  for (const FAILURE_CASE& c : cases) {
    QEMU_DIAGNOSIS d = classify_qemu_failure(c.end);
    EXPECT_EQ(d.failure, c.failure) << c.name << ": " << qemu_failure_name(d.failure);
    EXPECT_EQ(d.detail, c.detail) << c.name;
  }
}

TEST(QemuFailure, CleansTheDetail) {
  // The detail can come from the guest's console, so it needs the same cleaning as the log: the
  // escape byte becomes a question mark and the line ending goes.
  QEMU_DIAGNOSIS d =
      classify_qemu_failure(ended("", exited(1), "Kernel panic - not syncing: \x1b[2Jgone\r\n"));
  EXPECT_EQ(d.failure, QEMU_GUEST_PANIC);
  EXPECT_EQ(d.detail, "Kernel panic - not syncing: ?[2Jgone");
}

// The host's QEMU with each fault it shows before any guest runs (it exits
// at once): the classifier must read what this QEMU really prints.
class QemuRealFaults : public ::testing::Test {
 protected:
  // Skipping here keeps the test body from running, so a host without QEMU reports a skip and not
  // a failure. Both programs are needed, since one test also runs qemu-img.
  void SetUp() override {
    const char* search = getenv("PATH");
    qemu_ = find_program("qemu-system-x86_64", search != nullptr ? search : "");
    img_ = find_program("qemu-img", search != nullptr ? search : "");
    if (qemu_.empty() || img_.empty()) GTEST_SKIP() << "QEMU is not installed";
  }
  // Runs QEMU (TCG, nothing attached) with `extra` options; its end.
  QEMU_END run(const std::vector<std::string>& extra) {
    // -S leaves the guest's CPU stopped, so no guest code runs even if QEMU starts. Without a
    // fault in the extra options QEMU would not exit by itself and would run into the time limit
    // in finished().
    std::vector<std::string> argv = {qemu_,      "-accel", "tcg", "-nodefaults", "-no-user-config",
                                     "-display", "none",   "-S"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return finished(argv);
  }
  // Runs a command to its end and describes it as a QEMU_END. It checks with EXPECT because
  // googletest's ASSERT macros need a function that returns void.
  QEMU_END finished(const std::vector<std::string>& argv) {
    BOUNDED_RUN ran;
    run_bounded(argv, 60, ran);
    EXPECT_TRUE(ran.started);
    EXPECT_FALSE(ran.timed_out) << argv[0];
    QEMU_END end;
    end.errors = ran.output;
    end.ended = true;
    // exit_status is a plain exit code, so it is moved to where a wait status keeps it: 1 becomes
    // 256, the same as exited(1).
    end.wait_status = ran.exit_status << 8;
    return end;
  }
  std::string qemu_, img_;
  TEMP_DIR dir_;
};

// The first fault limits address space to 1600000 KiB, below the 2048 MiB (2097152 KiB) asked for.
// sh takes the argument after its script as $0, so qemu_ is the program and the rest its options;
// exec makes the exit status QEMU's own.
TEST_F(QemuRealFaults, ClassifiesWhatThisQemuPrints) {
  // Less address space than the guest's memory: QEMU cannot get it.
  QEMU_DIAGNOSIS d = classify_qemu_failure(
      finished({"/bin/sh", "-c", "ulimit -v 1600000; exec \"$0\" \"$@\"", qemu_, "-accel", "tcg",
                "-nodefaults", "-no-user-config", "-display", "none", "-S", "-m", "2048"}));
  EXPECT_EQ(d.failure, QEMU_HOST_OUT_OF_MEMORY) << d.detail;

  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  // The port stays zero, which lets the kernel choose a free one at bind(). A fixed number could
  // already be in use on the host.
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  // Writes the chosen port over the zero in address. It comes back in network byte order, hence
  // the ntohs() below.
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::string port = std::to_string(ntohs(address.sin_port));
  d = classify_qemu_failure(
      run({"-netdev", "user,id=n0,restrict=on,hostfwd=tcp:127.0.0.1:" + port + "-:80", "-device",
           "e1000,netdev=n0"}));
  // Closed only after QEMU has ended. Closed earlier, the port would be free, and QEMU would start
  // normally instead of failing.
  close(holder);
  EXPECT_EQ(d.failure, QEMU_PORT_TAKEN) << d.detail;
  // The detail must keep the forwarding rule, because it shows which port was taken.
  EXPECT_NE(d.detail.find("tcp:127.0.0.1:" + port + "-:80"), std::string::npos) << d.detail;

  std::string missing = dir_.file("missing.qcow2");
  d = classify_qemu_failure(run(
      {"-drive", "file=" + missing + ",if=none,id=d0,format=qcow2", "-device", "ide-hd,drive=d0"}));
  EXPECT_EQ(d.failure, QEMU_BAD_IMAGE);
  // The 2 is for the colon and space after the path. Only this start is compared, as the rest is
  // the wording of the installed QEMU.
  EXPECT_EQ(d.detail.compare(0, missing.size() + 2, missing + ": "), 0) << d.detail;

  // The format is named in the option below, so QEMU does not guess it from the content and must
  // reject these bytes as qcow2.
  write_file(dir_.file("junk.qcow2"), std::string(70000, 'j'));
  d = classify_qemu_failure(
      run({"-drive", "file=" + dir_.file("junk.qcow2") + ",if=none,id=d0,format=qcow2", "-device",
           "ide-hd,drive=d0"}));
  EXPECT_EQ(d.failure, QEMU_BAD_IMAGE) << d.detail;

  // The job's VDI is converted to a qcow2 base first: qemu-img's texts.
  write_file(dir_.file("bad.vdi"), std::string(512, '\0'));
  // The source format is given with -f, so the 512 zero bytes are read as a VDI header and fail on
  // its signature, the fault kImgNotVdi records.
  d = classify_qemu_failure(finished(
      {img_, "convert", "-f", "vdi", "-O", "qcow2", dir_.file("bad.vdi"), dir_.file("b.qcow2")}));
  EXPECT_EQ(d.failure, QEMU_BAD_IMAGE);
  EXPECT_EQ(d.detail.compare(0, dir_.file("bad.vdi").size() + 2, dir_.file("bad.vdi") + ": "), 0)
      << d.detail;
}

TEST_F(QemuRealFaults, TellsAKillFromOutsideFromAnOrderlyEnd) {
  // The two signals leave different traces. SIGTERM is caught, so QEMU writes a line and exits
  // with status 0; SIGKILL cannot be caught, so only the wait status tells of it.
  for (int signal_number : {SIGTERM, SIGKILL}) {
    std::string errors = dir_.file("qemu.err");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Both rounds use the same file, so O_TRUNC matters: the SIGTERM line of the first round
      // would otherwise still be there and explain the SIGKILL of the second. O_CLOEXEC closes
      // this descriptor at exec, while the copy on 2 stays open.
      int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || dup2(fd, 2) < 0) _exit(126);
      execl(qemu_.c_str(), qemu_.c_str(), "-accel", "tcg", "-nodefaults", "-no-user-config",
            "-display", "none", "-S", static_cast<char*>(nullptr));
      // Reached only if execl() failed. _exit() ends the forked copy without running the test
      // program's exit handlers or flushing its buffers a second time.
      _exit(127);
    }
    KILL_ON_EXIT guard(child);
    // QEMU has set up its signal handlers once it holds its threads.
    ASSERT_TRUE(wait_until([&] {
      // A count of "1" means that only the main thread exists. A SIGTERM sent that early could end
      // the process by the default action, without the line this test wants read.
      return run_shell("ls /proc/" + std::to_string(child) + "/task | wc -l").output != "1\n";
    }));
    kill(child, signal_number);
    QEMU_END end;
    // Waiting comes before the errors are read, so that everything QEMU wrote is in the file. The
    // status is used unshifted, since it has to carry the signal number as well as an exit code.
    end.wait_status = wait_child(child, 60);
    end.ended = true;
    end.errors = read_tail_lines(errors, 4000, true);
    QEMU_DIAGNOSIS d = classify_qemu_failure(end);
    EXPECT_EQ(d.failure, QEMU_KILLED) << signal_number << ": " << d.detail;
    // Nothing else in the end changes, so this shows that the flag alone turns a kill into an
    // expected stop, for both signals.
    end.stopped_by_us = true;
    EXPECT_EQ(classify_qemu_failure(end).failure, QEMU_FAILURE_NONE);
  }
}

}  // namespace
