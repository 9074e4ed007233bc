/*
 * Checks how a job's init data is written as XML text and read back, and how its preferences and
 * proxy parts parse on their own. A filled record goes through a temporary file to become a
 * string, and a string goes to the parser through a stream that points into it, so the string has
 * to outlive the parse. One test pins the exact output against a stored file; the round-trip tests
 * compare fields, so a change made alike in writer and parser shows up in the stored file alone.
 * Tests of odd input also capture stderr, because the messages are part of the expected result.
 */
#include "runtime/init_data.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/errors.h"
#include "lib/xml_scanner.h"
#include "tests/support/test_support.h"

namespace {

// A record with a known value in every kind of field.
void fill(JOB_INIT_DATA& d) {
  // The golden-file test and the round-trip test share this record. A value changed here needs the
  // golden file rewritten and, where the round trip compares with a literal such as slot 3, that
  // literal changed too.
  d.major_version = 7;
  d.minor_version = 24;
  d.release = 1;
  d.app_version = 712;
  strcpy(d.app_name, "vboxwrapper_job");
  strcpy(d.user_name, "Ada <L> & \"Co\"");
  // The hex escape ends at the space, so this is the single byte 0xE9, which is not valid UTF-8 on
  // its own. The round trip has to return the same byte.
  strcpy(d.team_name, "caf\xe9 team");
  strcpy(d.project_dir, "/var/lib/client/projects/example.org");
  strcpy(d.wu_name, "wu_17");
  strcpy(d.result_name, "wu_17_0");
  // This field is a pointer, unlike the character arrays around it, so the text needs storage of
  // its own; copying a record duplicates it.
  d.project_preferences =
      strdup("<project_preferences>\n<color>blue</color>\n</project_preferences>\n");
  d.slot = 3;
  d.client_pid = 4242;
  d.wu_cpu_time = 12.5;
  d.starting_elapsed_time = 100.25;
  d.using_sandbox = true;
  d.user_total_credit = 1234.5;
  d.checkpoint_period = 300;
  d.fraction_done_start = 0;
  d.fraction_done_end = 1;
  strcpy(d.gpu_type, "NVIDIA");
  d.gpu_device_num = 0;
  d.gpu_opencl_dev_index = 1;
  d.ncpus = 2;
  // 2^31, one more than a signed 32-bit integer holds, so a trip through int would show.
  d.rsc_memory_bound = 2147483648.0;
  d.shm_key = 123456;
  d.vbox_window = true;
  HOST_DESC& h = d.host_info;
  h.timezone = 3600;
  strcpy(h.domain_name, "host.example");
  strcpy(h.ip_addr, "192.0.2.1");
  strcpy(h.host_cpid, "0123456789abcdef");
  h.p_ncpus = 8;
  strcpy(h.p_vendor, "GenuineIntel");
  strcpy(h.p_model, "Core <i7>");
  strcpy(h.p_features, "fpu vme vmx sse2");
  h.p_fpops = 4e9;
  h.m_nbytes = 16e9;
  strcpy(h.os_name, "Linux");
  strcpy(h.os_version, "6.1");
  strcpy(h.virtualbox_version, "7.0.14");
  h.coprocs.cuda.present = true;
  h.coprocs.cuda.count = 1;
  strcpy(h.coprocs.cuda.name, "GeForce & Co");
  h.coprocs.cuda.peak_flops = 1.25e12;
  h.coprocs.cuda.maxThreadsDim = {{1024, 1024, 64}};
  h.coprocs.cuda.pci_info.bus_id = 1;
  // 2^33, which needs a 64-bit path through both writer and parser.
  h.coprocs.cuda.opencl.global_mem_size = 8589934592ull;
  strcpy(h.coprocs.cuda.opencl.opencl_device_version, "OpenCL 3.0 CUDA");
  h.coprocs.entry_count = 1;
  strcpy(h.coprocs.entries[0].type, "NVIDIA");
  h.coprocs.entries[0].count = 1;
  h.num_opencl_cpu_platforms = 1;
  strcpy(h.opencl_cpu_prop[0].platform_vendor, "pocl");
  h.opencl_cpu_prop[0].props.max_compute_units = 8;
  PROXY_DESC& p = d.proxy_info;
  p.use_http_proxy = true;
  strcpy(p.http_server_name, "proxy.example");
  p.http_server_port = 3128;
  strcpy(p.http_user_name, "me&you");
  GLOBAL_PREFS& g = d.global_preferences;
  g.cpu_usage_limit = 60;
  g.max_bytes_sec_up = 10000;
  // A fraction in memory but a percentage in the XML: the parser turns 50 into 0.5.
  g.ram_max_used_busy_pct = 0.5;
  g.max_cpus = 4;
  // The index is the day_of_week number, and the members are present, start hour and end hour.
  // Hours may be fractional, as the 6.5 below.
  g.cpu_days[1] = {true, 8, 17};
  g.net_days[6] = {true, 0, 6.5};
}

std::string write_text(const JOB_INIT_DATA& data) {
  FILE* file = tmpfile();
  write_init_data_file(file, data);
  // C requires a repositioning call between writing and reading on one stream, and the read has to
  // start at the beginning.
  rewind(file);
  std::string text;
  // Appending by the count from fread keeps a short last block exact; fclose then removes the
  // temporary file.
  char chunk[4096];
  size_t count;
  while ((count = fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, count);
  fclose(file);
  return text;
}

int parse_text(const std::string& text, JOB_INIT_DATA& data) {
  TEXT_STREAM stream;
  // The stream gets a bare pointer with no length. A temporary string passed as the argument is
  // fine, since it lives until the full call expression ends.
  stream.cursor = text.c_str();
  return parse_init_data(&stream, data);
}

TEST(InitData, WriterMatchesTheGoldenFile) {
  JOB_INIT_DATA data;
  fill(data);
  std::string path = std::string(TEST_DATA_DIR) + "/golden_init_data.xml";
  // QUARVEL_UPDATE_GOLDEN=1 rewrites the file after a deliberate format change.
  if (getenv("QUARVEL_UPDATE_GOLDEN") != nullptr) write_file(path, write_text(data));
  // Read after the optional rewrite, so an updating run compares the new file with a second
  // writing and still catches output that differs between two calls.
  std::string golden = read_file(path);
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(write_text(data), golden);
}

TEST(InitData, WrittenRecordParsesBackToTheSameValues) {
  JOB_INIT_DATA data;
  fill(data);
  std::string text = write_text(data);
  JOB_INIT_DATA parsed;
  ASSERT_EQ(parse_text(text, parsed), 0);
  EXPECT_STREQ(parsed.app_name, data.app_name);
  // Reading decodes this name twice. It comes back unchanged because its one & is followed by a
  // space, which leaves the second pass no entity to decode.
  EXPECT_STREQ(parsed.user_name, data.user_name);
  EXPECT_STREQ(parsed.team_name, data.team_name);
  EXPECT_STREQ(parsed.result_name, data.result_name);
  EXPECT_EQ(parsed.slot, 3);
  EXPECT_EQ(parsed.client_pid, 4242);
  EXPECT_EQ(parsed.shm_key, 123456);
  // Exact comparison works because 12.5 and 100.25 have finite binary forms; a value such as 0.1
  // would also depend on how many digits the writer prints.
  EXPECT_EQ(parsed.wu_cpu_time, 12.5);
  EXPECT_EQ(parsed.starting_elapsed_time, 100.25);
  EXPECT_TRUE(parsed.using_sandbox);
  EXPECT_TRUE(parsed.vbox_window);
  EXPECT_EQ(parsed.rsc_memory_bound, 2147483648.0);
  EXPECT_EQ(parsed.gpu_opencl_dev_index, 1);
  EXPECT_EQ(parsed.ncpus, 2);
  // The preferences text nests: the outer opening line, the rest of its
  // line (empty), and the inner content up to the first closing line.
  ASSERT_NE(parsed.project_preferences, nullptr);
  EXPECT_STREQ(parsed.project_preferences,
               "<project_preferences>\n\n<project_preferences>\n<color>blue</color>\n"
               "</project_preferences>\n");
  const HOST_DESC& h = parsed.host_info;
  EXPECT_EQ(h.timezone, 3600);
  EXPECT_STREQ(h.domain_name, "host.example");
  EXPECT_STREQ(h.p_model, "Core <i7>");
  EXPECT_STREQ(h.p_features, "fpu vme vmx sse2");
  EXPECT_EQ(h.p_fpops, 4e9);
  EXPECT_STREQ(h.virtualbox_version, "7.0.14");
  EXPECT_TRUE(h.coprocs.cuda.present);
  EXPECT_STREQ(h.coprocs.cuda.name, "GeForce & Co");
  EXPECT_EQ(h.coprocs.cuda.peak_flops, 1.25e12);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(h.coprocs.cuda.maxThreadsDim, (INT_TRIPLE{{1024, 1024, 64}}));
  EXPECT_EQ(h.coprocs.cuda.pci_info.bus_id, 1);
  EXPECT_EQ(h.coprocs.cuda.opencl.global_mem_size, 8589934592ull);
  EXPECT_STREQ(h.coprocs.cuda.opencl.opencl_device_version, "OpenCL 3.0 CUDA");
  EXPECT_FALSE(h.coprocs.ati.present);
  ASSERT_EQ(h.coprocs.entry_count, 1);
  EXPECT_STREQ(h.coprocs.entries[0].type, "NVIDIA");
  ASSERT_EQ(h.num_opencl_cpu_platforms, 1);
  EXPECT_STREQ(h.opencl_cpu_prop[0].platform_vendor, "pocl");
  EXPECT_EQ(h.opencl_cpu_prop[0].props.max_compute_units, 8);
  const PROXY_DESC& p = parsed.proxy_info;
  // fill leaves this flag unset; reading a proxy_info element sets it.
  EXPECT_TRUE(p.present);
  EXPECT_TRUE(p.use_http_proxy);
  EXPECT_EQ(p.http_server_port, 3128);
  EXPECT_STREQ(p.http_user_name, "me&you");
  const GLOBAL_PREFS& g = parsed.global_preferences;
  EXPECT_EQ(g.cpu_usage_limit, 60);
  EXPECT_EQ(g.max_bytes_sec_up, 10000);
  EXPECT_EQ(g.ram_max_used_busy_pct, 0.5);
  // fill does not touch this one, so 0.75 is the value a new record starts with, and it has to
  // survive the trip as well.
  EXPECT_EQ(g.vm_max_used_pct, 0.75);
  EXPECT_EQ(g.max_cpus, 4);
  EXPECT_TRUE(g.cpu_days[1].present);
  EXPECT_EQ(g.cpu_days[1].end_hour, 17);
  EXPECT_FALSE(g.cpu_days[2].present);
  EXPECT_TRUE(g.net_days[6].present);
  EXPECT_EQ(g.net_days[6].end_hour, 6.5);
}

// Texts that hold markup once decoded must be written escaped, or the file
// no longer parses (found by the fuzzer: a "<" in socks_server_name).
TEST(InitData, TextsWithMarkupSurviveAWriteAndARead) {
  std::string found =
      read_file(std::string(TEST_DATA_DIR) + "/data/round_trip_markup_in_server_name.xml");
  ASSERT_FALSE(found.empty());
  JOB_INIT_DATA first;
  {
    // From a file, as the fuzzer read it: the input holds NUL bytes.
    FILE* file = fmemopen(&found[0], found.size(), "rb");
    ASSERT_NE(file, nullptr);
    // What the parser prints about this input is captured and not compared; the capture ends with
    // the block.
    STDERR_CAPTURE quiet;
    ASSERT_EQ(parse_init_data_file(file, first), 0);
    fclose(file);
  }
  JOB_INIT_DATA again;
  // The input itself need not come back byte for byte. What counts is that the text written from
  // the parsed record parses again and gives the same server name.
  ASSERT_EQ(parse_text(write_text(first), again), 0);
  EXPECT_STREQ(again.proxy_info.socks_server_name, first.proxy_info.socks_server_name);

  JOB_INIT_DATA data;
  strcpy(data.app_name, "a<b&c");
  strcpy(data.project_dir, "/p/<x>");
  strcpy(data.gpu_type, "<gpu>");
  // Written unescaped, this value would close its own enclosing element early and the rest of the
  // record would be misread. source_project below does the same to global_preferences.
  strcpy(data.host_info.host_cpid, "</host_info>");
  strcpy(data.host_info.domain_name, "d&d");
  strcpy(data.proxy_info.no_proxy, "<no>");
  strcpy(data.global_preferences.source_project, "</global_preferences>");
  JOB_INIT_DATA parsed;
  ASSERT_EQ(parse_text(write_text(data), parsed), 0);
  EXPECT_STREQ(parsed.app_name, "a<b&c");
  EXPECT_STREQ(parsed.project_dir, "/p/<x>");
  EXPECT_STREQ(parsed.gpu_type, "<gpu>");
  EXPECT_STREQ(parsed.host_info.host_cpid, "</host_info>");
  EXPECT_STREQ(parsed.host_info.domain_name, "d&d");
  EXPECT_STREQ(parsed.proxy_info.no_proxy, "<no>");
  EXPECT_STREQ(parsed.global_preferences.source_project, "</global_preferences>");
}

TEST(InitData, MissingElementsTakeTheirClearedValues) {
  JOB_INIT_DATA data;
  STDERR_CAPTURE capture;
  ASSERT_EQ(parse_text("<app_init_data>\n<app_name/>\n</app_init_data>\n", data), 0);
  EXPECT_EQ(capture.stop(), "");
  EXPECT_EQ(data.fraction_done_start, 0);
  EXPECT_EQ(data.fraction_done_end, 1);
  EXPECT_EQ(data.shm_key, 0);
  // Device numbers start at 0, as in the filled record, so -1 is what marks a device that was not
  // given.
  EXPECT_EQ(data.gpu_device_num, -1);
  EXPECT_EQ(data.gpu_opencl_dev_index, -1);
  EXPECT_STREQ(data.app_name, "");
  EXPECT_EQ(data.global_preferences.cpu_usage_limit, 100);
  // 80 holds because there is no proxy_info element at all; one that is present but names no port
  // gives 0, as the ProxyDesc test shows.
  EXPECT_EQ(data.proxy_info.http_server_port, 80);
}

TEST(InitData, UnknownElementsAndStrayTextDoNotStopTheParse) {
  JOB_INIT_DATA data;
  STDERR_CAPTURE capture;
  ASSERT_EQ(parse_text("<app_init_data>\n<future><nested><deep>1</deep></nested></future>\n"
                       "loose text\n<slot>5</slot>\n</app_init_data>\n",
                       data),
            0);
  // The comparison covers the whole output: the loose text is reported, while the unknown element
  // is passed over silently together with what it nests. Reading slot afterwards shows that the
  // parser found its place again.
  EXPECT_EQ(capture.stop(), "unexpected text in init_data.xml: loose text\n");
  EXPECT_EQ(data.slot, 5);
}

TEST(InitData, Failures) {
  // The texts break at different depths: no app_init_data start tag, an end of input between the
  // record's elements, and an end of input inside project_preferences or global_preferences, where
  // the same error code has to reach the caller.
  struct {
    const char* text;
    int result;
    const char* message;
  } const cases[] = {
      {"<other/>", ERR_XML_PARSE, "no start tag in app init data\n"},
      {"<app_init_data><slot>1</slot>", ERR_XML_PARSE, "parse_init_data_file: no end tag\n"},
      {"<app_init_data><project_preferences>\n<a/>\n", ERR_XML_PARSE, ""},
      {"<app_init_data><global_preferences><cpu_usage_limit>5</cpu_usage_limit>", ERR_XML_PARSE,
       ""},
  };
  for (const auto& c : cases) {
    // A fresh record and capture per case keep values and messages from carrying over to the next
    // one.
    JOB_INIT_DATA data;
    STDERR_CAPTURE capture;
    EXPECT_EQ(parse_text(c.text, data), c.result) << c.text;
    EXPECT_EQ(capture.stop(), c.message) << c.text;
  }
}

TEST(InitData, UserAndTeamNamesAreUnescapedTwice) {
  JOB_INIT_DATA data;
  ASSERT_EQ(parse_text("<app_init_data>\n<user_name>A &amp;amp; B</user_name>\n"
                       "<team_name>C &amp; D</team_name>\n<wu_name>E &amp;amp; F</wu_name>\n"
                       "</app_init_data>\n",
                       data),
            0);
  // The first pass turns "A &amp;amp; B" into "A &amp; B" and the second into "A & B". The team
  // name is finished after one pass and the second leaves it alone, while wu_name gets a single
  // pass and keeps its "&amp;".
  EXPECT_STREQ(data.user_name, "A & B");
  EXPECT_STREQ(data.team_name, "C & D");
  EXPECT_STREQ(data.wu_name, "E &amp; F");
}

TEST(InitData, CopiesOwnTheirPreferencesText) {
  JOB_INIT_DATA data;
  data.project_preferences = strdup("<project_preferences>\nx\n</project_preferences>\n");
  data.slot = 9;
  JOB_INIT_DATA copy;
  copy = data;
  EXPECT_EQ(copy.slot, 9);
  ASSERT_NE(copy.project_preferences, nullptr);
  // Different pointers with equal text show a deep copy; a shared pointer would let one record's
  // change or release of the text affect the other.
  EXPECT_NE(copy.project_preferences, data.project_preferences);
  EXPECT_STREQ(copy.project_preferences, data.project_preferences);
  // Going through a reference makes this a self-assignment that compilers don't flag. An
  // assignment that released its old text before copying would read freed memory here.
  JOB_INIT_DATA& self = data;
  data = self;
  ASSERT_NE(data.project_preferences, nullptr);
  EXPECT_STREQ(data.project_preferences, "<project_preferences>\nx\n</project_preferences>\n");
  // Copy construction is a separate operation from the assignment above, so it needs its own
  // check.
  JOB_INIT_DATA constructed(copy);
  EXPECT_STREQ(constructed.project_preferences, copy.project_preferences);
}

// Parses a global_preferences element given as its content.
GLOBAL_PREFS parse_prefs(const std::string& content, const char* venue = "") {
  std::string text = "<global_preferences>" + content + "</global_preferences>";
  TEXT_STREAM stream;
  stream.cursor = text.c_str();
  XML_SCANNER xml(&stream);
  GLOBAL_PREFS prefs;
  GLOBAL_PREFS_MASK mask;
  // This consumes the opening tag, since global_prefs_parse expects to start just after it; false
  // means a token was read. The checks are EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  EXPECT_FALSE(xml.next_token());
  EXPECT_EQ(global_prefs_parse(prefs, xml, venue, mask), 0) << content;
  return prefs;
}

TEST(GlobalPrefs, CheckedValues) {
  // Both 0 and 150 give 100, no limit, while 40 is kept and stays a percentage, unlike the memory
  // fields below, which become fractions.
  EXPECT_EQ(parse_prefs("<cpu_usage_limit>0</cpu_usage_limit>").cpu_usage_limit, 100);
  EXPECT_EQ(parse_prefs("<cpu_usage_limit>150</cpu_usage_limit>").cpu_usage_limit, 100);
  EXPECT_EQ(parse_prefs("<cpu_usage_limit>40</cpu_usage_limit>").cpu_usage_limit, 40);
  EXPECT_EQ(parse_prefs("<ram_max_used_busy_pct>0</ram_max_used_busy_pct>").ram_max_used_busy_pct,
            1);
  EXPECT_EQ(parse_prefs("<ram_max_used_busy_pct>50</ram_max_used_busy_pct>").ram_max_used_busy_pct,
            0.5);
  // Zero is kept here, whereas for ram_max_used_busy_pct it turns into 1.
  EXPECT_EQ(parse_prefs("<vm_max_used_pct>0</vm_max_used_pct>").vm_max_used_pct, 0);
  EXPECT_EQ(parse_prefs("<daily_xfer_limit_mb>-1</daily_xfer_limit_mb>").daily_xfer_limit_mb, 0);
  EXPECT_EQ(parse_prefs("<daily_xfer_limit_mb>500</daily_xfer_limit_mb>").daily_xfer_limit_mb, 500);
  // The parser compares mod_time with the current time, so the clock has to be replaced before the
  // parse; 1000 lies before 5000 and is kept.
  FAKE_CLOCK clock(5000);
  EXPECT_EQ(parse_prefs("<mod_time>99999999999</mod_time>").mod_time, 5000);  // not in the future
  EXPECT_EQ(parse_prefs("<mod_time>1000</mod_time>").mod_time, 1000);
}

TEST(GlobalPrefs, VenuesArePassedOverWithTheEmptyVenue) {
  GLOBAL_PREFS prefs = parse_prefs(
      "<cpu_usage_limit>50</cpu_usage_limit>"
      "<venue name=\"home\"><cpu_usage_limit>20</cpu_usage_limit></venue>");
  // The venue's 20 comes later in the text but is skipped with its element, so it does not
  // overwrite the 50.
  EXPECT_EQ(prefs.cpu_usage_limit, 50);
  GLOBAL_PREFS home = parse_prefs(
      "<max_cpus>3</max_cpus>"
      "<venue name=\"home\"><cpu_usage_limit>20</cpu_usage_limit></venue>"
      "<cpu_usage_limit>70</cpu_usage_limit>",
      "home");
  // max_cpus is first read as 3, the matching venue then starts again from the defaults and sets
  // 20, and the 70 after the venue no longer counts.
  EXPECT_EQ(home.cpu_usage_limit, 20);
  EXPECT_EQ(home.max_cpus, 0);  // reset to the defaults by the venue
}

TEST(GlobalPrefs, UnknownDayElementIsReportedAndSkipped) {
  STDERR_CAPTURE capture;
  GLOBAL_PREFS prefs = parse_prefs(
      "<day_prefs><day_of_week>3</day_of_week><odd>1</odd><net_start_hour>1</net_start_hour>"
      "<net_end_hour>2</net_end_hour></day_prefs><unknown><x/></unknown>");
  EXPECT_EQ(capture.stop(), "Unrecognized XML tag '<odd>' in GLOBAL_PREFS::parse_day; skipping\n");
  // day_of_week picks entry 3 in both tables, but the element gives network hours alone, so the
  // CPU entry stays absent. The message check also shows that the unknown element outside
  // day_prefs is skipped without a report.
  EXPECT_FALSE(prefs.cpu_days[3].present);
  EXPECT_TRUE(prefs.net_days[3].present);
  EXPECT_EQ(prefs.net_days[3].end_hour, 2);
}

TEST(GlobalPrefs, MaskRecordsTheElementsSeen) {
  std::string text =
      "<global_preferences><cpu_usage_limit>50</cpu_usage_limit><max_cpus>2</max_cpus>"
      "</global_preferences>";
  TEXT_STREAM stream;
  stream.cursor = text.c_str();
  XML_SCANNER xml(&stream);
  GLOBAL_PREFS prefs;
  GLOBAL_PREFS_MASK mask;
  ASSERT_FALSE(xml.next_token());
  ASSERT_EQ(global_prefs_parse(prefs, xml, "", mask), 0);
  // One bit for cpu_usage_limit and one for max_cpus; the enclosing element adds none.
  EXPECT_EQ(mask.count(), 2u);
}

TEST(ProxyDesc, PortsAreZeroWhenNotGiven) {
  std::string text = "<proxy_info><socks_server_name>s</socks_server_name></proxy_info>";
  TEXT_STREAM stream;
  stream.cursor = text.c_str();
  XML_SCANNER xml(&stream);
  ASSERT_FALSE(xml.next_token());
  PROXY_DESC proxy;
  // The ports start at 80 and the parse sets them to 0 before reading, so 0 means that an element
  // was there and named no port.
  EXPECT_EQ(proxy.socks_server_port, 80);
  ASSERT_EQ(proxy_desc_parse(proxy, xml), 0);
  EXPECT_EQ(proxy.socks_server_port, 0);
  EXPECT_EQ(proxy.http_server_port, 0);
  EXPECT_TRUE(proxy.present);
}

}  // namespace
