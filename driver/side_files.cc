#include "driver/side_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/file_util.h"
#include "lib/log_prefix.h"
#include "lib/text_stream.h"
#include "runtime/talve.h"

namespace {

// Opens a file the guest controls for reading: never through a symbolic
// link, and only a regular file. Null (with a WARNING line) otherwise.
FILE* open_guest_file(const std::string& path, bool& refused) {
  refused = false;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) {
      vm_log("WARNING: '%s' is a symbolic link; not read.\n", path.c_str());
      refused = true;
    }
    return nullptr;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    vm_log("WARNING: '%s' is not a regular file; not read.\n", path.c_str());
    refused = true;
    close(fd);
    return nullptr;
  }
  FILE* file = fdopen(fd, "r");
  if (file == nullptr) close(fd);
  return file;
}

std::string read_whole(FILE* file) {
  std::string text;
  char chunk[4096];
  size_t count;
  while ((count = fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, count);
  return text;
}

// Writes a descriptor file; a WARNING line when it cannot be created.
void write_descriptor(const char* name, const std::string& text) {
  FILE* file = fopen_retry(name, "w");
  if (file == nullptr) {
    vm_log("WARNING: can't create %s\n", name);
    return;
  }
  TEXT_STREAM stream;
  stream.file = file;
  stream_printf(&stream, "%s", text.c_str());
  fclose(file);
}

}  // namespace

void save_state_file(double elapsed_time, double cpu_time, const VM_CONTROL& control) {
  FILE* file = fopen("vbox_checkpoint.txt.tmp", "we");
  if (file == nullptr) return;
  int written = fprintf(file, "%f %f %d %d\n", elapsed_time, cpu_time, control.pf_host_port,
                        control.remote_desktop_port);
  bool ok = written > 0 && fflush(file) == 0 && fsync(fileno(file)) == 0;
  ok = fclose(file) == 0 && ok;
  if (ok) {
    rename("vbox_checkpoint.txt.tmp", "vbox_checkpoint.txt");
  } else {
    unlink("vbox_checkpoint.txt.tmp");
  }
}

void load_state_file(double& elapsed_time, double& cpu_time, VM_CONTROL& control) {
  elapsed_time = 0;
  cpu_time = 0;
  FILE* file = fopen("vbox_checkpoint.txt", "re");
  if (file == nullptr) return;
  double elapsed = 0, cpu = 0;
  int host_port = 0, desktop_port = 0;
  int fields = fscanf(file, "%lf %lf %d %d", &elapsed, &cpu, &host_port, &desktop_port);
  fclose(file);
  if (fields != 4) return;
  elapsed_time = elapsed;
  cpu_time = cpu;
  control.pf_host_port = host_port;
  control.remote_desktop_port = desktop_port;
}

void publish_remote_desktop(const JOB_INIT_DATA&, VM_CONTROL& control) {
  if (control.remote_desktop_port == 0) return;
  char text[256];
  snprintf(text, sizeof text, "<remote_desktop>\n  <host_port>%d</host_port>\n</remote_desktop>\n",
           control.remote_desktop_port);
  write_descriptor("vbox_remote_desktop.xml", text);
  char address[256];
  snprintf(address, sizeof address, "localhost:%d", control.remote_desktop_port);
  set_remote_desktop_addr(address);
}

void publish_port_forward(const JOB_INIT_DATA&, VM_CONTROL& control) {
  if (control.pf_guest_port == 0 || control.pf_host_port == 0) return;
  char text[512];
  snprintf(text, sizeof text,
           "<port_forwarding>\n  <rule>\n    <host_port>%d</host_port>\n    "
           "<guest_port>%d</guest_port>\n"
           "  </rule>\n</port_forwarding>\n",
           control.pf_host_port, control.pf_guest_port);
  write_descriptor("vbox_port_forward.xml", text);
  char url[256];
  snprintf(url, sizeof url, "http://localhost:%d", control.pf_host_port);
  set_web_graphics_url(url);
}

void send_init_data_to_guest(const JOB_INIT_DATA& init_data, VM_CONTROL& control) {
  if (!control.enable_floppyio) return;
  std::string text;
  if (control.enable_tesk_dataformat) {
    char line[512];
    snprintf(line, sizeof line, "TALVE_USERNAME=%s\n", init_data.user_name);
    text += line;
    snprintf(line, sizeof line, "TALVE_AUTHENTICATOR=%s\n", init_data.authenticator);
    text += line;
    snprintf(line, sizeof line, "TALVE_USERID=%d\nTALVE_HOSTID=%d\n", init_data.userid,
             init_data.hostid);
    text += line;
    snprintf(line, sizeof line, "TALVE_USER_TOTAL_CREDIT=%.17g\nTALVE_HOST_TOTAL_CREDIT=%.17g\n",
             init_data.user_total_credit, init_data.host_total_credit);
    text += line;
  } else if (read_file_text("init_data.xml", text, 0, false) != 0) {
    vm_log("can't write init_data.xml to floppy abstration device\n");
    text.clear();
  }
  control.floppy_send(text);
}

void read_progress_file(double& fraction, const VM_CONTROL& control) {
  bool refused = false;
  FILE* file = open_guest_file(control.fraction_done_filename, refused);
  if (file == nullptr) return;
  if (fseek(file, -32, SEEK_END) != 0) rewind(file);
  double last = 0;
  char line[256];
  while (fgets(line, sizeof line, file) != nullptr) {
    double value;
    if (sscanf(line, "%lf", &value) == 1) last = value;
  }
  fclose(file);
  if (!(last >= 0)) last = 0;  // negative, or not a number
  if (last > 1) last = 1;
  fraction = last;
}

void scan_trickle_triggers(const VM_CONTROL& control) {
  for (const std::string& name : control.trickle_trigger_files) {
    std::string path = "shared/" + name;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) continue;
    bool refused = false;
    FILE* file = open_guest_file(path, refused);
    if (refused) {
      // A planted link is removed itself; what it points at is left alone.
      unlink(path.c_str());
      continue;
    }
    std::string text;
    if (file == nullptr) {
      vm_log("can't read trickle trigger file %s\n", name.c_str());
    } else {
      text = read_whole(file);
      fclose(file);
    }
    send_trickle_up(name.c_str(), text.c_str());
    delete_file(path.c_str());
  }
}

bool name_stays_in_slot(const std::string& name) {
  if (name.empty()) return true;
  if (name[0] == '/') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string part =
        name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

void refuse_names_outside_slot(VM_CONTROL& control) {
  auto keep_inside = [](std::vector<std::string>& names, const char* element) {
    std::vector<std::string> kept;
    for (const std::string& name : names) {
      if (name_stays_in_slot(name)) {
        kept.push_back(name);
      } else {
        vm_log("WARNING: %s '%s' leaves the slot directory; ignored.\n", element, name.c_str());
      }
    }
    names = kept;
  };
  keep_inside(control.copy_to_shared, "copy_to_shared");
  keep_inside(control.trickle_trigger_files, "trickle_trigger_file");
  if (!name_stays_in_slot(control.fraction_done_filename)) {
    vm_log("WARNING: fraction_done_filename '%s' leaves the slot directory; ignored.\n",
           control.fraction_done_filename.c_str());
    control.fraction_done_filename.clear();
  }
}
