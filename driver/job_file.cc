#include "driver/job_file.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/bounded_string.h"
#include "lib/errors.h"
#include "lib/file_util.h"
#include "lib/log_prefix.h"
#include "lib/xml_scanner.h"
#include "lib/xml_text.h"

int resolve_soft_link(const char* name, char* out, size_t size) {
  if (name == nullptr) return ERR_UNEXPECTED_NULL_POINTER;
  copy_bounded(out, name, size);
  if (is_symbolic_link(name)) return 0;
  FILE* file = fopen_retry(name, "r");
  if (file == nullptr) return 0;
  char line[512];
  if (fgets(line, sizeof line, file) != nullptr && strstr(line, "<soft_link>") != nullptr) {
    find_element_text(line, "<soft_link>", out, static_cast<int>(size));
  }
  fclose(file);
  return 0;
}

namespace {

JOB_ELEMENT text_element(const char* name, std::string VM_CONTROL::*member) {
  return {name, JOB_TEXT, member, nullptr, nullptr, nullptr, nullptr};
}
JOB_ELEMENT real_element(const char* name, double VM_CONTROL::*member) {
  return {name, JOB_REAL, nullptr, member, nullptr, nullptr, nullptr};
}
JOB_ELEMENT integer_element(const char* name, int32_t VM_CONTROL::*member) {
  return {name, JOB_INTEGER, nullptr, nullptr, member, nullptr, nullptr};
}
JOB_ELEMENT flag_element(const char* name, bool VM_CONTROL::*member) {
  return {name, JOB_FLAG, nullptr, nullptr, nullptr, member, nullptr};
}
JOB_ELEMENT list_element(const char* name, std::vector<std::string> VM_CONTROL::*member) {
  return {name, JOB_TEXT_LIST, nullptr, nullptr, nullptr, nullptr, member};
}

// Reads the current tag's element into its member; true when accepted.
bool read_one(XML_SCANNER& xml, const JOB_ELEMENT& element, VM_CONTROL& control) {
  switch (element.kind) {
    case JOB_TEXT:
      return xml.read_text_string(element.name, control.*element.text);
    case JOB_REAL:
      return xml.read_real(element.name, control.*element.real);
    case JOB_INTEGER:
      return xml.read_int(element.name, control.*element.integer);
    case JOB_FLAG:
      return xml.read_flag(element.name, control.*element.flag);
    case JOB_TEXT_LIST: {
      std::string text;
      if (!xml.read_text_string(element.name, text)) return false;
      (control.*element.list).push_back(text);
      return true;
    }
  }
  return false;
}

// Offers the current tag to each element in turn; true when one took it.
bool read_job_element(XML_SCANNER& xml, VM_CONTROL& control) {
  for (const JOB_ELEMENT& element : job_elements()) {
    if (read_one(xml, element, control)) return true;
  }
  return false;
}

}  // namespace

const std::vector<JOB_ELEMENT>& job_elements() {
  static const std::vector<JOB_ELEMENT> elements = {
      text_element("vm_disk_controller_type", &VM_CONTROL::vm_disk_controller_type),
      text_element("vm_disk_controller_model", &VM_CONTROL::vm_disk_controller_model),
      text_element("os_name", &VM_CONTROL::os_name),
      text_element("memory_size_mb", &VM_CONTROL::memory_size_mb),
      real_element("job_duration", &VM_CONTROL::job_duration),
      real_element("minimum_checkpoint_interval", &VM_CONTROL::minimum_checkpoint_interval),
      text_element("fraction_done_filename", &VM_CONTROL::fraction_done_filename),
      flag_element("enable_tesk_dataformat", &VM_CONTROL::enable_tesk_dataformat),
      flag_element("enable_network", &VM_CONTROL::enable_network),
      flag_element("enable_shared_directory", &VM_CONTROL::enable_shared_directory),
      flag_element("enable_floppyio", &VM_CONTROL::enable_floppyio),
      flag_element("enable_remotedesktop", &VM_CONTROL::enable_remotedesktop),
      integer_element("pf_guest_port", &VM_CONTROL::pf_guest_port),
      integer_element("pf_host_port", &VM_CONTROL::pf_host_port),
      list_element("copy_to_shared", &VM_CONTROL::copy_to_shared),
      list_element("trickle_trigger_file", &VM_CONTROL::trickle_trigger_files),
  };
  return elements;
}

const char* job_value_kind_name(JOB_VALUE_KIND kind) {
  switch (kind) {
    case JOB_TEXT:
      return "text";
    case JOB_REAL:
      return "real";
    case JOB_INTEGER:
      return "integer";
    case JOB_FLAG:
      return "flag";
    case JOB_TEXT_LIST:
      return "text, repeatable";
  }
  return "";
}

int parse_job_file(VM_CONTROL& control) {
  char buffer[1024];
  resolve_soft_link("vbox_job.xml", buffer, sizeof buffer);
  FILE* file = fopen_retry(buffer, "r");
  if (file == nullptr) {
    std::string path = buffer;
    fprintf(stderr, "%s can't open job file %s\n", driver_msg_prefix(buffer, sizeof buffer),
            path.c_str());
    return ERR_FOPEN_FAILED;
  }
  TEXT_STREAM stream;
  stream.file = file;
  XML_SCANNER xml(&stream);
  int result = ERR_XML_PARSE;
  if (xml.expect_root("vbox_job")) {
    while (!xml.next_token()) {
      if (!xml.last_was_tag) {
        fprintf(stderr, "%s parse_job_file(): unexpected text %s\n",
                driver_msg_prefix(buffer, sizeof buffer), xml.token);
        continue;
      }
      if (xml.tag_is("/vbox_job")) {
        result = 0;
        break;
      }
      if (read_job_element(xml, control)) continue;
      fprintf(stderr, "%s parse_job_file(): unexpected tag %s\n",
              driver_msg_prefix(buffer, sizeof buffer), xml.token);
    }
  }
  fclose(file);
  return result;
}
