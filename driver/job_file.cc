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

// Offers the current tag to each reader in turn; true when one took it.
bool read_job_element(XML_SCANNER& xml, VM_CONTROL& control) {
  std::string text;
  if (xml.read_text_string("vm_disk_controller_type", control.vm_disk_controller_type)) return true;
  if (xml.read_text_string("vm_disk_controller_model", control.vm_disk_controller_model)) {
    return true;
  }
  if (xml.read_text_string("os_name", control.os_name)) return true;
  if (xml.read_text_string("memory_size_mb", control.memory_size_mb)) return true;
  if (xml.read_real("job_duration", control.job_duration)) return true;
  if (xml.read_real("minimum_checkpoint_interval", control.minimum_checkpoint_interval)) {
    return true;
  }
  if (xml.read_text_string("fraction_done_filename", control.fraction_done_filename)) return true;
  if (xml.read_flag("enable_tesk_dataformat", control.enable_tesk_dataformat)) return true;
  if (xml.read_flag("enable_network", control.enable_network)) return true;
  if (xml.read_flag("enable_shared_directory", control.enable_shared_directory)) return true;
  if (xml.read_flag("enable_floppyio", control.enable_floppyio)) return true;
  if (xml.read_flag("enable_remotedesktop", control.enable_remotedesktop)) return true;
  if (xml.read_int("pf_guest_port", control.pf_guest_port)) return true;
  if (xml.read_int("pf_host_port", control.pf_host_port)) return true;
  if (xml.read_text_string("copy_to_shared", text)) {
    control.copy_to_shared.push_back(text);
    return true;
  }
  if (xml.read_text_string("trickle_trigger_file", text)) {
    control.trickle_trigger_files.push_back(text);
    return true;
  }
  return false;
}

}  // namespace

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
