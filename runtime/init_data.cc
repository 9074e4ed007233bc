/*
 * Reads a job's init_data.xml into a JOB_INIT_DATA and writes such a record back out as XML.
 * parse_init_data insists on the root tag, clears the record and then goes tag by tag:
 * preferences, host and proxy go to their own parsers, plain elements are matched through
 * visit_fields, and the rest is skipped. write_init_data prints the plain elements itself and
 * leaves the host, proxy and global preferences to their writers. The FILE versions just wrap the
 * file in a TEXT_STREAM. The preferences text is a malloc'ed string owned by the record, so
 * construction, copying and destruction treat it apart from the other fields.
 */
#include "runtime/init_data.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "lib/bounded_string.h"
#include "lib/errors.h"
#include "lib/xml_scanner.h"
#include "lib/xml_text.h"
#include "runtime/record_fields.h"

// operator= copies these three records with memcpy. A std::string member in one of them would stop
// the build here rather than leave two records sharing one buffer. A raw pointer still passes this
// test, so an owned one would need its own handling in operator=.
static_assert(std::is_trivially_copyable<HOST_DESC>::value &&
                  std::is_trivially_copyable<PROXY_DESC>::value &&
                  std::is_trivially_copyable<GLOBAL_PREFS>::value,
              "JOB_INIT_DATA is copied byte-wise apart from its preferences text");

JOB_INIT_DATA::JOB_INIT_DATA() {
  // Must come before reset(), which reads the pointer and carries it over; an indeterminate value
  // would later be passed to free.
  project_preferences = nullptr;
  reset();
  global_prefs_defaults(global_preferences);
}

JOB_INIT_DATA::~JOB_INIT_DATA() {
  release_project_preferences();
}

// Delegates to the default constructor first because operator= frees the text the target holds,
// which therefore has to be null and not indeterminate.
JOB_INIT_DATA::JOB_INIT_DATA(const JOB_INIT_DATA& other) : JOB_INIT_DATA() {
  *this = other;
}

// free accepts null, and setting the pointer to null afterwards makes a second call, or the
// destructor following one, do nothing.
void JOB_INIT_DATA::release_project_preferences() {
  free(project_preferences);
  project_preferences = nullptr;
}

JOB_INIT_DATA& JOB_INIT_DATA::operator=(const JOB_INIT_DATA& other) {
  // Without this test a self-assignment would free the text and then duplicate it from the freed
  // memory.
  if (this == &other) return *this;
  // Every field is a plain value except the preferences text, which the
  // copy takes as a duplicate of its own.
  char* own = project_preferences;
  // From here until the pointer is replaced below, both records point at the same text, and own is
  // the one remaining way to reach the target's old text. Freeing project_preferences in between
  // would destroy the source's copy.
  memcpy(static_cast<void*>(this), &other, sizeof *this);
  free(own);
  project_preferences =
      other.project_preferences != nullptr ? strdup(other.project_preferences) : nullptr;
  return *this;
}

void JOB_INIT_DATA::reset() {
  char* keep = project_preferences;
  major_version = minor_version = release = app_version = 0;
  // Clearing the first byte is enough to make a text empty; the bytes behind it keep their old
  // content.
  app_name[0] = symstore[0] = acct_mgr_url[0] = '\0';
  userid = teamid = hostid = 0;
  user_name[0] = team_name[0] = project_dir[0] = talve_dir[0] = '\0';
  wu_name[0] = result_name[0] = authenticator[0] = '\0';
  slot = client_pid = 0;
  user_total_credit = user_expavg_credit = host_total_credit = host_expavg_credit = 0;
  resource_share_fraction = 0;
  host_desc_reset(host_info);
  proxy_desc_reset(proxy_info);
  global_prefs_defaults(global_preferences);
  starting_elapsed_time = 0;
  using_sandbox = vm_extensions_disabled = false;
  rsc_fpops_est = rsc_fpops_bound = rsc_memory_bound = rsc_disk_bound = 0;
  computation_deadline = fraction_done_start = fraction_done_end = 0;
  gpu_type[0] = '\0';
  // Starting at -1 keeps an index that was not given apart from a given index of 0.
  gpu_device_num = gpu_opencl_dev_index = -1;
  gpu_usage = ncpus = 0;
  vbox_window = false;
  checkpoint_period = 0;
  shm_key = 0;
  wu_cpu_time = 0;
  project_preferences = keep;
}

namespace {

// The raw content of project_preferences, from the rest of the opening
// tag's line up to the first line holding the closing tag.
int collect_project_preferences(TEXT_STREAM* stream, char** out) {
  // The scanner has already consumed the opening tag, so it is put back at the front of the
  // collected text.
  std::string text = "<project_preferences>\n";
  char piece[256];
  while (read_stream_line(stream, piece, sizeof piece) != nullptr) {
    if (strstr(piece, "</project_preferences>") != nullptr) {
      text += "</project_preferences>\n";
      *out = strdup(text.c_str());
      return *out != nullptr ? 0 : ERR_MALLOC_FAILED;
    }
    text += piece;
  }
  // The input ended before a closing tag. *out has not been written, so the caller keeps the null
  // it had after releasing the old text.
  return ERR_XML_PARSE;
}

}  // namespace

int parse_init_data(TEXT_STREAM* stream, JOB_INIT_DATA& data) {
  XML_SCANNER xml(stream);
  if (!xml.expect_root("app_init_data")) {
    fprintf(stderr, "no start tag in app init data\n");
    return ERR_XML_PARSE;
  }
  // Happens after the root check, so input without the start tag leaves the record as it was.
  data.release_project_preferences();
  data.reset();
  data.fraction_done_start = 0;
  // reset() sets both ends to 0. Here the range becomes 0 to 1, so a file without these two
  // elements describes the whole job.
  data.fraction_done_end = 1;
  while (!xml.next_token()) {
    if (!xml.last_was_tag) {
      fprintf(stderr, "unexpected text in init_data.xml: %s\n", xml.token);
      continue;
    }
    if (xml.tag_is("/app_init_data")) return 0;
    if (xml.tag_is("project_preferences")) {
      data.release_project_preferences();
      // The collector reads lines straight from the stream the scanner uses, so it relies on the
      // scanner not having read ahead past the tag. The release just before keeps a repeated
      // element from leaking the earlier text.
      int result = collect_project_preferences(stream, &data.project_preferences);
      if (result != 0) return result;
      continue;
    }
    if (xml.tag_is("global_preferences")) {
      GLOBAL_PREFS_MASK mask;
      int result = global_prefs_parse(data.global_preferences, xml, "", mask);
      if (result != 0) return result;
      continue;
    }
    if (xml.tag_is("host_info")) {
      // The result is not used: parsing goes on with the next token, and a file that ends early is
      // reported after the loop.
      host_desc_parse(data.host_info, xml);
      continue;
    }
    if (xml.tag_is("proxy_info")) {
      proxy_desc_parse(data.proxy_info, xml);
      continue;
    }
    XML_FIELD_READER reader(xml);
    JOB_INIT_DATA::visit_fields(data, reader);
    if (reader.accepted) {
      // The client escapes these two once more than the others.
      if (xml.tag_is("user_name")) unescape_xml_text(data.user_name);
      if (xml.tag_is("team_name")) unescape_xml_text(data.team_name);
      continue;
    }
    // Elements that no field accepts are passed over, so a file with additional ones still parses.
    xml.skip_element(xml.token, false, "parse_init_data_file");
  }
  fprintf(stderr, "parse_init_data_file: no end tag\n");
  return ERR_XML_PARSE;
}

int parse_init_data_file(FILE* file, JOB_INIT_DATA& data) {
  TEXT_STREAM stream;
  stream.file = file;
  return parse_init_data(&stream, data);
}

int write_init_data(TEXT_STREAM* out, const JOB_INIT_DATA& d) {
  stream_printf(out,
                "<app_init_data>\n<major_version>%d</major_version>\n"
                "<minor_version>%d</minor_version>\n<release>%d</release>\n"
                "<app_version>%d</app_version>\n<userid>%d</userid>\n<teamid>%d</teamid>\n"
                "<hostid>%d</hostid>\n",
                d.major_version, d.minor_version, d.release, d.app_version, d.userid, d.teamid,
                d.hostid);
  // Empty texts are left out of the output; a reader starting from a reset record ends up with the
  // same empty value.
  if (d.app_name[0] != '\0')
    stream_printf(out, "<app_name>%s</app_name>\n", escape_xml(d.app_name).c_str());
  if (d.symstore[0] != '\0')
    stream_printf(out, "<symstore>%s</symstore>\n", escape_xml(d.symstore).c_str());
  if (d.acct_mgr_url[0] != '\0') {
    stream_printf(out, "<acct_mgr_url>%s</acct_mgr_url>\n", escape_xml(d.acct_mgr_url).c_str());
  }
  if (d.project_preferences != nullptr && d.project_preferences[0] != '\0') {
    stream_printf(out, "<project_preferences>\n%s</project_preferences>\n", d.project_preferences);
  }
  // A name has at most 255 characters, so 2048 bytes leave about eight for each one once escaped.
  char escaped[2048];
  if (d.team_name[0] != '\0') {
    escape_xml_text(d.team_name, escaped, sizeof escaped);
    stream_printf(out, "<team_name>%s</team_name>\n", escaped);
  }
  if (d.user_name[0] != '\0') {
    escape_xml_text(d.user_name, escaped, sizeof escaped);
    stream_printf(out, "<user_name>%s</user_name>\n", escaped);
  }
  const struct {
    const char* name;
    const char* value;
  } texts[] = {{"project_dir", d.project_dir},
               {"talve_dir", d.talve_dir},
               {"authenticator", d.authenticator},
               {"wu_name", d.wu_name},
               {"result_name", d.result_name}};
  for (const auto& text : texts) {
    if (text.value[0] != '\0')
      stream_printf(out, "<%s>%s</%s>\n", text.name, escape_xml(text.value).c_str(), text.name);
  }
  stream_printf(out, "<shm_key>%d</shm_key>\n", d.shm_key);
  // These elements are written whatever their value, gpu_type even when empty. Booleans become 1
  // or 0, and %f keeps six decimals, so 0.1234567 is written as 0.123457.
  stream_printf(
      out,
      "<slot>%d</slot>\n<client_pid>%d</client_pid>\n<wu_cpu_time>%f</wu_cpu_time>\n"
      "<starting_elapsed_time>%f</starting_elapsed_time>\n<using_sandbox>%d</using_sandbox>\n"
      "<vm_extensions_disabled>%d</vm_extensions_disabled><user_total_credit>%f</"
      "user_total_credit>\n"
      "<user_expavg_credit>%f</user_expavg_credit>\n<host_total_credit>%f</host_total_credit>\n"
      "<host_expavg_credit>%f</host_expavg_credit>\n"
      "<resource_share_fraction>%f</resource_share_fraction>\n"
      "<checkpoint_period>%f</checkpoint_period>\n"
      "<fraction_done_start>%f</fraction_done_start>\n<fraction_done_end>%f</fraction_done_end>\n"
      "<gpu_type>%s</gpu_type>\n<gpu_device_num>%d</gpu_device_num>\n"
      "<gpu_opencl_dev_index>%d</gpu_opencl_dev_index>\n<gpu_usage>%f</gpu_usage>\n"
      "<ncpus>%f</ncpus>\n<rsc_fpops_est>%f</rsc_fpops_est>\n"
      "<rsc_fpops_bound>%f</rsc_fpops_bound>\n<rsc_memory_bound>%f</rsc_memory_bound>\n"
      "<rsc_disk_bound>%f</rsc_disk_bound>\n<computation_deadline>%f</computation_deadline>\n"
      "<vbox_window>%d</vbox_window>\n",
      d.slot, d.client_pid, d.wu_cpu_time, d.starting_elapsed_time, d.using_sandbox ? 1 : 0,
      d.vm_extensions_disabled ? 1 : 0, d.user_total_credit, d.user_expavg_credit,
      d.host_total_credit, d.host_expavg_credit, d.resource_share_fraction, d.checkpoint_period,
      d.fraction_done_start, d.fraction_done_end, escape_xml(d.gpu_type).c_str(), d.gpu_device_num,
      d.gpu_opencl_dev_index, d.gpu_usage, d.ncpus, d.rsc_fpops_est, d.rsc_fpops_bound,
      d.rsc_memory_bound, d.rsc_disk_bound, d.computation_deadline, d.vbox_window ? 1 : 0);
  host_desc_write(d.host_info, out, true, true);
  proxy_desc_write(d.proxy_info, out);
  global_prefs_write(d.global_preferences, out);
  stream_printf(out, "</app_init_data>\n");
  return 0;
}

int write_init_data_file(FILE* file, const JOB_INIT_DATA& data) {
  TEXT_STREAM stream;
  stream.file = file;
  return write_init_data(&stream, data);
}
