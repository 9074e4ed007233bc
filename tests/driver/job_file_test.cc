/*
 * Checks the reader of the XML job description from two sides: what it stores and reports for
 * given content, and whether the documentation page says the same. The JobFile tests write a
 * description into a temporary slot, run the parser with standard error captured, and compare the
 * result code, the log lines and the fields of a VBOX_CONTROL. The JobDescriptionPage tests load
 * the page once per test and hold its element table, its example and its quoted contradictions
 * against the parser's own element list and messages. Descriptions must be written before the
 * parser runs, and the capture must be started before it and stopped before the log is compared.
 */
#include "driver/job_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "lib/errors.h"
#include "tests/support/test_support.h"
#include "vmcontrol/vbox/vbox_control.h"

namespace {

// The log lines with their time-stamp prefix removed.
std::vector<std::string> log_lines(const std::string& log) {
  // Matches a date, a time and a number in round brackets, as in "2024-01-02 03:04:05 (123): ", so
  // that expected lines need neither clock nor number. The leading ^ keeps the same pattern later
  // in a message untouched. Being static, the expression is compiled once, not once per case.
  static const std::regex prefix("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(\\d+\\): ");
  std::vector<std::string> lines;
  size_t start = 0;
  // Only text ended by a newline becomes a line: "a\nb\n" gives two entries, while a last piece
  // without its newline is dropped. An empty log gives an empty list, which is what the tests for
  // a silent parse compare with.
  for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(std::regex_replace(log.substr(start, end - start), prefix, ""));
  }
  return lines;
}

// One run of the parser: its return code, and what it wrote to standard error, already stripped of
// time stamps.
struct PARSED {
  int result;
  std::vector<std::string> log;
};

// Google Test builds a new fixture for each test, so each starts with a default controller and its
// own temporary directory. Within one test control_ is shared, and a second parse would start from
// the values the first one left.
class JobFile : public ::testing::Test {
 protected:
  // Stores the content under the name parse_job_file reads, then parses into control_, where the
  // test inspects the fields afterwards.
  PARSED parse(const std::string& content) {
    write_file("vbox_job.xml", content);
    STDERR_CAPTURE capture;
    // The result is taken into a variable first, so that the parser has finished writing before
    // the capture is stopped and split.
    int result = parse_job_file(control_);
    return {result, log_lines(capture.stop())};
  }
  TEMP_DIR slot_;
  VBOX_CONTROL control_;
};

using LINES = std::vector<std::string>;

// The smallest description the job runs with.
constexpr char kMemory[] = "<memory_size_mb>256</memory_size_mb>";

std::string job(const std::string& elements) {
  return std::string("<vbox_job>") + kMemory + elements + "</vbox_job>";
}

// The required element alone gives a silent success, so whatever the controller holds afterwards
// is a default. These values turn up again in the messages, such as the "using 600" of a bad
// checkpoint interval.
TEST_F(JobFile, MemoryOnlyKeepsTheDefaults) {
  PARSED parsed = parse(std::string("<vbox_job>\n") + kMemory + "\n</vbox_job>\n");
  EXPECT_EQ(parsed.result, 0);
  EXPECT_EQ(parsed.log, LINES{});
  EXPECT_EQ(control_.minimum_checkpoint_interval, 600);
  EXPECT_EQ(control_.vm_disk_controller_type, "ide");
  EXPECT_EQ(control_.vm_disk_controller_model, "PIIX4");
  EXPECT_EQ(control_.job_duration, 0);
  EXPECT_EQ(control_.pf_guest_port, 0);
  EXPECT_FALSE(control_.enable_network);
}

// Each problem is one line naming the element, its line, the value and
// what is used instead; a value the job cannot run with stops it (-126).
TEST_F(JobFile, ResultsAndLogLines) {
  // Each case gives the whole expected log, so an extra line fails as surely as a missing one.
  // That covers follow-on messages too: a pf_host_port of -1 without enable_network must give its
  // range error alone, with no second line about the missing network. A job-stopping problem pairs
  // an ERROR line with a nonzero result, an ignored one a WARNING line with 0.
  struct {
    const char* name;
    std::string content;
    int result;
    LINES log;
  } const cases[] = {
      {"empty root",
       "<vbox_job>\n</vbox_job>\n",
       ERR_BAD_FILE_FORMAT,
       {"ERROR: vbox_job.xml line 1: memory_size_mb is missing: the VM's memory in megabytes; "
        "the job cannot run without it"}},
      {"self-closing root",
       "<vbox_job/>",
       ERR_XML_PARSE,
       {"ERROR: vbox_job.xml line 1: no <vbox_job> root element; the job cannot run without "
        "one"}},
      {"no root",
       "<job></job>",
       ERR_XML_PARSE,
       {"ERROR: vbox_job.xml line 1: no <vbox_job> root element; the job cannot run without "
        "one"}},
      {"truncated",
       "<vbox_job>\n<os_name>Linux26</os_name>\n",
       ERR_XML_PARSE,
       {"ERROR: vbox_job.xml line 2: the file ends before </vbox_job>; the job cannot run with "
        "it"}},
      {"truncated inside an element",
       "<vbox_job>\n<os_name>Linux26",
       ERR_XML_PARSE,
       {"ERROR: vbox_job.xml line 2: the file ends before </vbox_job>; the job cannot run with "
        "it"}},
      {"unknown element",
       job("\n<foo>bar<baz/></foo>"),
       0,
       {"WARNING: vbox_job.xml line 2: unknown element <foo> ignored"}},
      {"misspelt element",
       job("\n\n<enable_netwrok/>"),
       0,
       {"WARNING: vbox_job.xml line 3: unknown element <enable_netwrok> ignored (did you mean "
        "enable_network?)"}},
      {"unknown element left open",
       job("<foo>bar"),
       0,
       {"WARNING: vbox_job.xml line 1: unknown element <foo> ignored"}},
      {"stray text",
       job("loose words<os_name>x</os_name>"),
       0,
       {"WARNING: vbox_job.xml line 1: text 'loose words' outside any element ignored"}},
      {"markup in a value",
       job("<os_name><b>x</b> y</os_name>"),
       0,
       {"WARNING: vbox_job.xml line 1: os_name holds markup, not a value; using none"}},
      {"memory with a unit",
       "<vbox_job>\n<memory_size_mb>2G</memory_size_mb></vbox_job>",
       ERR_BAD_FILE_FORMAT,
       {"ERROR: vbox_job.xml line 2: memory_size_mb '2G' is not a whole number of megabytes; "
        "the job cannot run with it"}},
      {"memory 0",
       "<vbox_job><memory_size_mb>0</memory_size_mb></vbox_job>",
       ERR_BAD_FILE_FORMAT,
       {"ERROR: vbox_job.xml line 1: memory_size_mb '0' is out of range (1 to 2147483647, "
        "decimal digits; required); the job cannot run with it"}},
      {"memory empty",
       "<vbox_job><memory_size_mb/></vbox_job>",
       ERR_BAD_FILE_FORMAT,
       {"ERROR: vbox_job.xml line 1: memory_size_mb is empty; the job cannot run with it"}},
      {"guest port too high",
       job("<pf_guest_port>99999</pf_guest_port><enable_network/>"),
       ERR_BAD_FILE_FORMAT,
       {"ERROR: vbox_job.xml line 1: pf_guest_port '99999' is out of range (1 to 65535, or 0); "
        "the job cannot run with it"}},
      {"host port negative",
       job("<pf_host_port>-1</pf_host_port>"),
       ERR_BAD_FILE_FORMAT,
       {"ERROR: vbox_job.xml line 1: pf_host_port '-1' is out of range (1 to 65535, or 0); the "
        "job cannot run with it"}},
      {"port not a number",
       job("<pf_guest_port>http</pf_guest_port>"),
       ERR_BAD_FILE_FORMAT,
       {"ERROR: vbox_job.xml line 1: pf_guest_port 'http' is not a whole number; the job "
        "cannot run with it"}},
      {"port with a leading zero",
       job("<enable_network/><pf_guest_port>0080</pf_guest_port>"),
       ERR_BAD_FILE_FORMAT,
       {"ERROR: vbox_job.xml line 1: pf_guest_port '0080' is not a whole number (a leading 0 "
        "means octal); the job cannot run with it"}},
      {"port beyond 32 bits",
       job("<pf_host_port>99999999999</pf_host_port>"),
       ERR_BAD_FILE_FORMAT,
       {"ERROR: vbox_job.xml line 1: pf_host_port '99999999999' is not a whole number; the job "
        "cannot run with it"}},
      {"guest port without network",
       job("<pf_guest_port>80</pf_guest_port>"),
       0,
       {"WARNING: vbox_job.xml line 1: pf_guest_port 80 needs enable_network; no port is "
        "forwarded"}},
      // A contradiction is placed on the line of the value kept: a single
      // value's last, a list's first.
      {"contradiction on the kept value's line",
       job("\n<pf_guest_port>81</pf_guest_port>\n<pf_guest_port>80</pf_guest_port>"
           "\n<copy_to_shared>a</copy_to_shared>\n<copy_to_shared>b</copy_to_shared>"),
       0,
       {"WARNING: vbox_job.xml line 4: copy_to_shared 'a' (and 1 more) needs "
        "enable_shared_directory; nothing is copied",
        "WARNING: vbox_job.xml line 3: pf_guest_port 80 needs enable_network; no port is "
        "forwarded"}},
      {"duration not a number",
       job("<job_duration>soon</job_duration>"),
       0,
       {"WARNING: vbox_job.xml line 1: job_duration 'soon' is not a number; using 0"}},
      {"duration underflowing to 0, a number", job("<job_duration>1e-400</job_duration>"), 0, {}},
      {"duration negative",
       job("<job_duration>-1</job_duration>"),
       0,
       {"WARNING: vbox_job.xml line 1: job_duration '-1' is out of range (0 to 2147483647); "
        "using 0"}},
      {"duration self-closing",
       job("<job_duration/>"),
       0,
       {"WARNING: vbox_job.xml line 1: job_duration has no value (written <job_duration/>); "
        "using 0"}},
      {"interval infinite",
       job("<minimum_checkpoint_interval>inf</minimum_checkpoint_interval>"),
       0,
       {"WARNING: vbox_job.xml line 1: minimum_checkpoint_interval 'inf' is not a number; using "
        "600"}},
      {"flag yes",
       job("<enable_shared_directory>yes</enable_shared_directory>"),
       0,
       {"WARNING: vbox_job.xml line 1: enable_shared_directory 'yes' is not a flag (written "
        "<enable_shared_directory/>, 0 or 1); using off"}},
      {"flag empty pair",
       job("<enable_network></enable_network>"),
       0,
       {"WARNING: vbox_job.xml line 1: enable_network is not a flag (written <enable_network/>, "
        "0 or 1); using off"}},
      {"names leaving the slot",
       job("<copy_to_shared>../secret</copy_to_shared>\n<copy_to_shared>ok.txt</copy_to_shared>"
           "<enable_shared_directory/>"
           "\n<fraction_done_filename>/proc/self/status</fraction_done_filename>"
           "\n<trickle_trigger_file>a/../../b</trickle_trigger_file>"),
       0,
       {"WARNING: vbox_job.xml line 1: copy_to_shared '../secret' leaves the slot directory; "
        "ignored",
        "WARNING: vbox_job.xml line 3: fraction_done_filename '/proc/self/status' leaves the slot "
        "directory; ignored",
        "WARNING: vbox_job.xml line 4: trickle_trigger_file 'a/../../b' leaves the slot "
        "directory; ignored"}},
      {"hypervisor named", job("<hypervisor>qemu</hypervisor><allow_emulation/>"), 0, {}},
      {"hypervisor unknown",
       job("<hypervisor>xen</hypervisor>"),
       ERR_BAD_FILE_FORMAT,
       {"ERROR: vbox_job.xml line 1: hypervisor 'xen' is not a hypervisor (virtualbox, qemu or "
        "any); the job cannot run with it"}},
      {"hypervisor empty",
       job("<hypervisor></hypervisor>"),
       ERR_BAD_FILE_FORMAT,
       {"ERROR: vbox_job.xml line 1: hypervisor is empty (virtualbox, qemu or any); the job "
        "cannot run with it"}},
      {"hypervisor in capitals",
       job("<hypervisor>QEMU</hypervisor>"),
       ERR_BAD_FILE_FORMAT,
       {"ERROR: vbox_job.xml line 1: hypervisor 'QEMU' is not a hypervisor (virtualbox, qemu or "
        "any); the job cannot run with it"}},
      {"allow_emulation yes",
       job("<allow_emulation>yes</allow_emulation>"),
       0,
       {"WARNING: vbox_job.xml line 1: allow_emulation 'yes' is not a flag (written "
        "<allow_emulation/>, 0 or 1); using off"}},
      {"control bytes in a value",
       job("<job_duration>1\x01\x1b[2J</job_duration>"),
       0,
       {"WARNING: vbox_job.xml line 1: job_duration '1\\x01\\x1b[2J' is not a number; using 0"}},
  };
  for (const auto& c : cases) {
    // A controller of its own per case: a rejected value leaves the earlier one in place and the
    // message names it, so a duration carried over from another case would change "using 0", and a
    // flag carried over could silence a contradiction.
    VBOX_CONTROL fresh;
    PARSED parsed;
    {
      write_file("vbox_job.xml", c.content);
      STDERR_CAPTURE capture;
      parsed.result = parse_job_file(fresh);
      parsed.log = log_lines(capture.stop());
    }
    // The case name is added because the loop would otherwise report the same source line for
    // whichever case failed.
    EXPECT_EQ(parsed.result, c.result) << c.name;
    EXPECT_EQ(parsed.log, c.log) << c.name;
  }
}

// Several problems: every one is said, each with its own line, and the
// values after a bad one are still read.
TEST_F(JobFile, EveryProblemWithItsLine) {
  // Uses read_job_file directly, which hands back the problems as records instead of log lines, so
  // line number and severity can be compared without matching text.
  std::vector<JOB_PROBLEM> problems;
  write_file("job.xml",
             "<?xml version=\"1.0\"?>\n<vbox_job>\n"
             "  <memory_size_mb>2G</memory_size_mb>\n"
             "  <job_duration>soon</job_duration>\n"
             "  <!-- a comment\n  over two lines -->\n"
             "  <enable_netwrok/>\n"
             "  <enable_floppyio/>\n"
             "  <os_name>\n    Linux26\n  </os_name>\n"
             "  <pf_host_port>70000</pf_host_port>\n"
             "</vbox_job>\n");
  EXPECT_EQ(read_job_file("job.xml", control_, problems), ERR_BAD_FILE_FORMAT);
  std::vector<std::pair<int, bool>> where;
  for (const JOB_PROBLEM& problem : problems) where.push_back({problem.line, problem.stops_job});
  EXPECT_EQ(where,
            (std::vector<std::pair<int, bool>>{{3, true}, {4, false}, {7, false}, {12, true}}));
  // This flag and the name below it stand after the bad memory size in the file, so they show that
  // reading went on.
  EXPECT_TRUE(control_.enable_floppyio);
  // The newlines and indentation around the value are trimmed off.
  EXPECT_EQ(control_.os_name, "Linux26");
  // A rejected memory size is not stored, and it is not reported a second time as missing, since
  // the list above has just four entries.
  EXPECT_EQ(control_.memory_size_mb, "");
  EXPECT_EQ(job_problem_line("job.xml", problems[3]),
            "ERROR: job.xml line 12: pf_host_port '70000' is out of range (1 to 65535, or 0); the "
            "job cannot run with it");
}

// Gives each field a value different from its default where it can, and mixes the accepted
// spellings: padded numbers, a hexadecimal port, an escaped ampersand, and flags written as an
// empty element or a number. enable_network appears twice, which must pass without a message.
TEST_F(JobFile, EveryMemberIsRead) {
  PARSED parsed = parse(
      "<?xml version=\"1.0\"?>\n<!-- a job -->\n<vbox_job>\n<enable_network/>\n"
      "  <vm_disk_controller_type>sata</vm_disk_controller_type>\n"
      "  <vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>\n"
      "  <os_name>Linux &amp; more</os_name>\n"
      "  <memory_size_mb> 2048 </memory_size_mb>\n"
      "  <job_duration>  3600  </job_duration>\n"
      "  <minimum_checkpoint_interval>900</minimum_checkpoint_interval>\n"
      "  <fraction_done_filename>shared/progress</fraction_done_filename>\n"
      "  <enable_tesk_dataformat/>\n"
      "  <enable_network/>\n"
      "  <enable_shared_directory>1</enable_shared_directory>\n"
      "  <enable_floppyio>2</enable_floppyio>\n"
      "  <enable_remotedesktop>0</enable_remotedesktop>\n"
      "  <pf_guest_port>80</pf_guest_port>\n"
      "  <pf_host_port>0x1F90</pf_host_port>\n"
      "  <copy_to_shared>a.txt</copy_to_shared>\n"
      "  <copy_to_shared>b.txt</copy_to_shared>\n"
      "  <copy_to_shared>c.txt</copy_to_shared>\n"
      "  <trickle_trigger_file>trickle_1</trickle_trigger_file>\n"
      "</vbox_job>\n");
  EXPECT_EQ(parsed.result, 0);
  // Every member is read; only the progress file goes unused beside a
  // duration.
  EXPECT_EQ(parsed.log, LINES{"WARNING: vbox_job.xml line 11: fraction_done_filename "
                              "'shared/progress' is not read with job_duration 3600 (the "
                              "progress is the run time); job_duration 0 reads it"});
  EXPECT_EQ(control_.vm_disk_controller_type, "sata");
  EXPECT_EQ(control_.vm_disk_controller_model, "IntelAHCI");
  // Outside CDATA the entity is decoded, so &amp; arrives as a plain ampersand.
  EXPECT_EQ(control_.os_name, "Linux & more");
  // Memory is held as text, so this compares a string, with the blanks around it gone.
  EXPECT_EQ(control_.memory_size_mb, "2048");
  EXPECT_EQ(control_.job_duration, 3600);
  EXPECT_EQ(control_.minimum_checkpoint_interval, 900);
  EXPECT_EQ(control_.fraction_done_filename, "shared/progress");
  EXPECT_TRUE(control_.enable_tesk_dataformat);
  EXPECT_TRUE(control_.enable_network);
  EXPECT_TRUE(control_.enable_shared_directory);
  // The file says 2: a nonzero number turns a flag on, not just 1.
  EXPECT_TRUE(control_.enable_floppyio);
  // A flag element that is present can still be off, because its value 0 counts.
  EXPECT_FALSE(control_.enable_remotedesktop);
  EXPECT_EQ(control_.pf_guest_port, 80);
  // Hexadecimal is accepted: 0x1F90 is 4096 + 3840 + 144 = 8080. A leading 0 without the x is
  // refused in the table of cases above.
  EXPECT_EQ(control_.pf_host_port, 8080);
  // A repeated list element appends, in file order, where a repeated single value replaces.
  EXPECT_EQ(control_.copy_to_shared, (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(control_.trickle_trigger_files, std::vector<std::string>{"trickle_1"});
}

// Covers both kinds of element. For a single value the bad name must not wipe out the good one
// before it, and for a list only the bad entry is left out.
TEST_F(JobFile, NamesLeavingTheSlotAreNotKept) {
  PARSED parsed = parse(
      job("<enable_shared_directory/><fraction_done_filename>shared/progress"
          "</fraction_done_filename><fraction_done_filename>../progress</fraction_done_filename>"
          "<copy_to_shared>/etc/passwd</copy_to_shared><copy_to_shared>in.dat</copy_to_shared>"
          "<trickle_trigger_file>..</trickle_trigger_file>"));
  EXPECT_EQ(parsed.result, 0);
  // One warning each for ../progress, /etc/passwd and the bare "..". The wording is checked in the
  // table of cases, so the count is enough here.
  EXPECT_EQ(parsed.log.size(), 3u);
  EXPECT_EQ(control_.fraction_done_filename, "shared/progress");  // the earlier value stays
  EXPECT_EQ(control_.copy_to_shared, std::vector<std::string>{"in.dat"});
  EXPECT_EQ(control_.trickle_trigger_files, std::vector<std::string>{});
}

// In CDATA the text is literal, so the five characters of &amp; stay as written, unlike in a plain
// value. The second duration replaces the first without stopping the job.
TEST_F(JobFile, CdataKeepsEntitiesAndLaterValuesWin) {
  PARSED parsed =
      parse(job("<os_name><![CDATA[a&amp;b]]></os_name>"
                "<job_duration>10</job_duration><job_duration>20</job_duration>"));
  EXPECT_EQ(parsed.result, 0);
  EXPECT_EQ(control_.os_name, "a&amp;b");
  EXPECT_EQ(control_.job_duration, 20);
}

// After a bad value the reader falls back on what the controller holds at that moment, not on the
// default: 100 is stored, "soon" is refused, and 100 remains.
TEST_F(JobFile, RejectedValueKeepsThePreviousOne) {
  PARSED parsed =
      parse(job("<job_duration>100</job_duration><job_duration>soon</job_duration>"
                "<os_name>x</os_name>"));
  EXPECT_EQ(parsed.result, 0);
  EXPECT_EQ(control_.job_duration, 100);
  EXPECT_EQ(control_.os_name, "x");
  // The message must name the value really in use, so it says 100 here, where the same mistake
  // without an earlier duration says 0.
  EXPECT_EQ(
      parsed.log,
      (LINES{"WARNING: vbox_job.xml line 1: job_duration 'soon' is not a number; using 100"}));
}

// Nothing is written to the slot first, so the open itself fails. This line carries no ERROR
// prefix and no line number, as there is no content to point into.
TEST_F(JobFile, MissingFile) {
  STDERR_CAPTURE capture;
  EXPECT_EQ(parse_job_file(control_), ERR_FOPEN_FAILED);
  EXPECT_EQ(log_lines(capture.stop()), LINES{"can't open job file vbox_job.xml"});
}

TEST_F(JobFile, SoftLinkFileNamesTheRealDescription) {
  write_file("real_job.xml", job("<os_name>Linked</os_name>"));
  // The link file takes the usual name and holds just a path in a soft_link element. The parser
  // has to follow it, because the name Linked is found only in the other file.
  write_file("vbox_job.xml", "<soft_link>" + slot_.file("real_job.xml") + "</soft_link>\n");
  EXPECT_EQ(parse_job_file(control_), 0);
  EXPECT_EQ(control_.os_name, "Linked");
}

// Calls the resolver on its own. A file that is no link is not an error: the result is 0 and the
// output is the name that was passed in.
TEST(ResolveSoftLink, Cases) {
  TEMP_DIR dir;
  // The blanks inside the element are trimmed, and the second line must not end up in the path.
  write_file("link", "<soft_link> ../projects/x/job_1.xml </soft_link>\nignored\n");
  write_file("plain", "<vbox_job/>\n");
  // The symbolic link points at a file that does hold a soft_link element, so reading through it
  // would give the ../projects path and the check further down would fail.
  symlink("link", "symlink");
  // The same buffer serves all calls, and each one that returns 0 is expected to overwrite what
  // the previous call left.
  char out[64];
  EXPECT_EQ(resolve_soft_link("link", out, sizeof out), 0);
  EXPECT_STREQ(out, "../projects/x/job_1.xml");
  EXPECT_EQ(resolve_soft_link("plain", out, sizeof out), 0);
  EXPECT_STREQ(out, "plain");
  EXPECT_EQ(resolve_soft_link("symlink", out, sizeof out), 0);
  EXPECT_STREQ(out, "symlink");  // a symbolic link is kept as it is
  // A missing file is treated like a plain one: the call succeeds and returns the name unchanged.
  EXPECT_EQ(resolve_soft_link("missing", out, sizeof out), 0);
  EXPECT_STREQ(out, "missing");
  EXPECT_EQ(resolve_soft_link(nullptr, out, sizeof out), ERR_UNEXPECTED_NULL_POINTER);
}

// The documentation's page on the job description, checked against the
// parser so that neither can change without the other.
class JobDescriptionPage : public ::testing::Test {
 protected:
  // The cells of one table row beside the element name, in page order and with the blanks around
  // them removed.
  struct ROW {
    std::string type;
    std::string default_value;
    std::string range;
  };

  // A fatal failure in SetUp makes Google Test skip the test body, so the tests can rely on a
  // non-empty page_.
  void SetUp() override {
    page_ = read_file(std::string(DOCS_DIR) + "/job-description.md");
    ASSERT_FALSE(page_.empty()) << "docs/job-description.md is missing";
  }

  // The rows of the table whose header starts with "| Element |", by
  // element name (backticks removed); a name given twice is recorded.
  std::map<std::string, ROW> element_rows(std::vector<std::string>& repeated) const {
    std::map<std::string, ROW> rows;
    // The newline in the search text ties the header to the start of a line. It also means that
    // the position found is that newline, so the next search has to begin one character later to
    // reach the end of the header.
    size_t at = page_.find("\n| Element |");
    // An empty map tells the caller that there is no such table, which it reports as a failure.
    if (at == std::string::npos) return rows;
    at = page_.find('\n', at + 1);      // end of the header
    at = page_.find('\n', at + 1) + 1;  // past the separator line
    // The table ends at the first line that does not begin with a bar, so rows must follow one
    // another without a gap.
    while (at < page_.size() && page_[at] == '|') {
      size_t end = page_.find('\n', at);
      // On a last line without a newline, end is npos and the length becomes huge; substr cuts it
      // to what is left.
      std::vector<std::string> cells = split_row(page_.substr(at, end - at));
      // A row with fewer than four cells is passed over, and its element then shows up as having
      // no row.
      if (cells.size() >= 4) {
        std::string name = std::regex_replace(cells[0], std::regex("`"), "");
        // The map keeps just the last of two rows with the same name, so the repeat has to be
        // noted before the assignment hides it.
        if (rows.count(name) != 0) repeated.push_back(name);
        rows[name] = {cells[1], cells[2], cells[3]};
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return rows;
  }

  // The first ```xml block of the page.
  std::string example() const {
    size_t start = page_.find("```xml\n");
    if (start == std::string::npos) return "";
    // Steps over the seven characters of the opening fence and its newline, so the text starts
    // with the XML itself, as a parser needs.
    start += 7;
    size_t end = page_.find("```", start);
    // A block that is never closed counts as no example, and the test then stops at its check for
    // empty text.
    return end == std::string::npos ? "" : page_.substr(start, end - start);
  }

  // Expects a line that begins with a bar, which the caller's loop guarantees, and starts behind
  // it at index 1. A cell is complete only when its closing bar is found: "| a | b |" gives "a"
  // and "b", and text after the last bar is dropped.
  static std::vector<std::string> split_row(const std::string& line) {
    std::vector<std::string> cells;
    size_t start = 1;
    for (size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1) {
      std::string cell = line.substr(start, bar - start);
      cell = std::regex_replace(cell, std::regex("^\\s+|\\s+$"), "");
      cells.push_back(cell);
    }
    return cells;
  }

  // A fresh controller's value of the element, as the page writes it.
  static std::string default_text(const JOB_ELEMENT& element) {
    // The element's kind decides which of its member pointers to follow, and the value is read
    // from an untouched controller. The page is thus compared with the defaults the program really
    // starts with, not with a second list kept here.
    VBOX_CONTROL fresh;
    char number[64];
    switch (element.kind) {
      // The braces are needed: without them the later cases would jump past the initialisation of
      // the reference, which C++ does not allow.
      case JOB_TEXT: {
        const std::string& text = fresh.*element.text;
        return text.empty() ? "empty" : "\"" + text + "\"";
      }
      case JOB_REAL:
        // The %g format writes whole numbers without decimals, so 600.0 is compared as 600.
        snprintf(number, sizeof number, "%g", fresh.*element.real);
        return number;
      case JOB_INTEGER:
        return std::to_string(fresh.*element.integer);
      case JOB_FLAG:
        return fresh.*element.flag ? "on" : "off";
      case JOB_TEXT_LIST:
        return (fresh.*element.list).empty() ? "empty" : "not empty";
    }
    // Reached only by a kind that has no case above; the empty text would then have to match the
    // page's cell.
    return "";
  }

  std::string page_;
};

// Works in both directions. Each parsed element looks up its row and removes it, so what remains
// at the end is documented but not parsed.
TEST_F(JobDescriptionPage, TableHasEveryParsedElementWithItsTypeDefaultAndRange) {
  std::vector<std::string> repeated;
  std::map<std::string, ROW> rows = element_rows(repeated);
  ASSERT_FALSE(rows.empty()) << "no table headed \"| Element |\"";
  EXPECT_EQ(repeated, std::vector<std::string>{});
  for (const JOB_ELEMENT& element : job_elements()) {
    auto row = rows.find(element.name);
    if (row == rows.end()) {
      ADD_FAILURE() << "element " << element.name << " has no row";
      // Goes on with the next element, so one run names all the missing rows.
      continue;
    }
    EXPECT_EQ(row->second.type, job_value_kind_name(element.kind)) << element.name;
    // The default cell starts with the value; an explanation may follow.
    std::string shown = row->second.default_value.substr(0, row->second.default_value.find(" ("));
    // The default cell was cut at the first " (": "600 (some note)" is compared as 600. A cell
    // without a note is taken whole, since the search then returns npos.
    EXPECT_EQ(shown, default_text(element)) << element.name;
    // The range cell says what the reader checks, word for word.
    EXPECT_EQ(row->second.range, element.range) << element.name;
    // Must stay the last step for the row, because erasing it makes the iterator invalid.
    rows.erase(row);
  }
  for (const auto& extra : rows) ADD_FAILURE() << "row " << extra.first << " is no parsed element";
}

// Being complete and silent at once limits what the example may say. It has to show both
// fraction_done_filename and job_duration, and a nonzero duration beside a progress file draws a
// warning, so its duration must be 0. The enabling flags must likewise be on for the elements that
// need them.
TEST_F(JobDescriptionPage, ExampleIsCompleteAndParsesCleanly) {
  std::string text = example();
  ASSERT_FALSE(text.empty()) << "no ```xml example";
  TEMP_DIR slot;
  write_file("vbox_job.xml", text);
  VBOX_CONTROL control;
  STDERR_CAPTURE capture;
  int result = parse_job_file(control);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(log_lines(capture.stop()), LINES{});
  for (const JOB_ELEMENT& element : job_elements()) {
    // Searches without the closing bracket, so a self-closing flag is found as well as an element
    // with a value.
    EXPECT_NE(text.find(std::string("<") + element.name), std::string::npos)
        << element.name << " is not in the example";
  }
}

// The page's table of contradicting elements quotes what the reader says
// of each pair, word for word.
TEST_F(JobDescriptionPage, ContradictionTableQuotesTheReader) {
  // Each entry must cause exactly one problem. That is why several switch on
  // enable_shared_directory or enable_network first: with those off, the progress file or the host
  // port could draw a different or a further message than the one meant.
  const char* const pairs[] = {
      "<copy_to_shared>input.dat</copy_to_shared>",
      "<fraction_done_filename>shared/progress</fraction_done_filename>",
      "<trickle_trigger_file>trickle_result</trickle_trigger_file>",
      "<pf_guest_port>80</pf_guest_port>",
      "<enable_network/><pf_host_port>8080</pf_host_port>",
      "<enable_shared_directory/><job_duration>3600</job_duration>"
      "<fraction_done_filename>shared/progress</fraction_done_filename>",
      "<enable_shared_directory/><fraction_done_filename>share/progress</fraction_done_filename>",
      "<enable_tesk_dataformat/>",
      "<enable_shared_directory/><fraction_done_filename>shared/progress</fraction_done_filename>"
      "<trickle_trigger_file>progress</trickle_trigger_file>",
      "<enable_shared_directory/><copy_to_shared>input.dat</copy_to_shared>"
      "<trickle_trigger_file>input.dat</trickle_trigger_file>",
  };
  TEMP_DIR slot;
  for (const char* elements : pairs) {
    SCOPED_TRACE(elements);
    // Controller and problem list are new for each pair, so that a flag switched on by one entry
    // cannot hide the contradiction in the next.
    VBOX_CONTROL control;
    std::vector<JOB_PROBLEM> problems;
    write_file("vbox_job.xml", std::string("<vbox_job><memory_size_mb>256</memory_size_mb>") +
                                   elements + "</vbox_job>");
    // Contradictions are warnings, so the job still runs and the result is 0.
    ASSERT_EQ(read_job_file("vbox_job.xml", control, problems), 0);
    // Checked fatally because the lines below index the first problem. A failure ends the whole
    // test, and the trace set above names the elements being tried.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_FALSE(problems[0].stops_job);
    // The bar and the opening quote tie the message to the start of a table cell, and the closing
    // quote ensures that it is quoted to its end.
    EXPECT_NE(page_.find("| \"" + problems[0].text + "\""), std::string::npos)
        << problems[0].text << " is not in the page's table";
  }
}

}  // namespace
