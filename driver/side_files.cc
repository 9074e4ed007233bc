/*
 * Carries the run's times, ports and guest log position across restarts as one-line text files,
 * and tells other programs, the client and the guest about the VM and the job. Writes end in
 * note_slot_write, whose shared set of failing names keeps a lasting failure from filling the log.
 * The loaders parse into locals and change the controller only once the checks have passed.
 * load_state_file replaces the controller's ports, so it belongs after the job description is read
 * and before the publish functions, which use those ports.
 */
#include "driver/side_files.h"

#include <cstdio>
#include <cstring>
#include <set>

#include "lib/errors.h"
#include "lib/file_util.h"
#include "lib/numbers.h"
#include "runtime/talve.h"

namespace {

// Files of the slot directory whose last write failed, each reported once
// until it is written again.
std::set<std::string>& failing_writes() {
  // Built on first use and kept until the process ends, so a failure that outlasts a restart is
  // logged once more by the new process.
  static std::set<std::string> names;
  return names;
}

// Writes a descriptor file, reporting a failure.
void write_descriptor(const char* name, const std::string& text) {
  note_slot_write(name, write_file_atomically(name, text), "other programs won't find the VM");
}

}  // namespace

// Membership in the set is the only state: insert succeeds on a first failure, and erase returns
// nonzero only after one. Results 5, 5, 0, 0 for one name log the warning, nothing, the note,
// nothing.
void note_slot_write(const char* name, int result, const char* consequence) {
  if (result == 0) {
    if (failing_writes().erase(name) != 0) vm_log("NOTE: %s written again.\n", name);
    return;
  }
  if (!failing_writes().insert(name).second) return;
  vm_log("WARNING: can't write %s in the slot directory (%d: %s); %s.\n", name, result,
         error_text(result), consequence);
}

int save_state_file(double elapsed_time, double cpu_time, const VM_CONTROL& control) {
  char line[256];
  snprintf(line, sizeof line, "%f %f %d %d\n", elapsed_time, cpu_time, control.pf_host_port,
           control.remote_desktop_port);
  int result = write_file_atomically("vbox_checkpoint.txt", line);
  note_slot_write("vbox_checkpoint.txt", result,
                  "the job goes on, and a restart resumes from the last state written");
  return result;
}

int save_guest_log_mark(const VM_CONTROL& control) {
  const int32_t* time = control.last_guest_log_time;
  char line[256];
  // The fraction needs its zero padding to read as a decimal part: 42 becomes ".000042", which %d
  // in load_guest_log_mark turns back into 42. An empty id leaves a leading space, which that
  // reader's scan rejects.
  snprintf(line, sizeof line, "%s %02d:%02d:%02d.%06d %d\n", control.guest_log_id.c_str(), time[0],
           time[1], time[2], time[3], control.guest_log_lines_at_time);
  int result = write_file_atomically("vbox_guest_log.txt", line);
  note_slot_write("vbox_guest_log.txt", result, "a restart may log the guest's latest lines again");
  return result;
}

void load_guest_log_mark(VM_CONTROL& control) {
  std::string text;
  if (read_file_text("vbox_guest_log.txt", text, 256, false) != 0) return;
  char id[33] = "";
  int32_t time[4];
  int32_t lines = 0;
  char end = '\0';
  // The final %c must catch the newline right after the count; a line cut short inside the count
  // gives six fields and is refused.
  int fields = sscanf(text.c_str(), "%32[0-9a-f] %d:%d:%d.%d %d%c", id, &time[0], &time[1],
                      &time[2], &time[3], &lines, &end);
  // A damaged mark counts as none: the lines in the log's tail are echoed.
  if (fields != 7 || end != '\n' || strlen(id) != 32 || lines < 0) return;
  // %d accepts a minus sign, so the scan alone would let a negative time part through.
  for (int32_t part : time) {
    if (part < 0) return;
  }
  control.guest_log_id = id;
  memcpy(control.last_guest_log_time, time, sizeof time);
  control.guest_log_lines_at_time = lines;
}

void load_state_file(double& elapsed_time, double& cpu_time, VM_CONTROL& control) {
  // Zeroed first so that each early return below leaves a fresh start.
  elapsed_time = 0;
  cpu_time = 0;
  FILE* file = fopen("vbox_checkpoint.txt", "re");
  if (file == nullptr) return;
  double elapsed = 0, cpu = 0;
  int host_port = 0, desktop_port = 0;
  // %lf also accepts "nan" and "inf", so a count of four fields does not prove the times usable.
  int fields = fscanf(file, "%lf %lf %d %d", &elapsed, &cpu, &host_port, &desktop_port);
  fclose(file);
  // A damaged file counts as absent: its times must be real, non-negative
  // numbers that later become whole seconds.
  if (fields != 4 || !valid_seconds(elapsed) || !valid_seconds(cpu)) return;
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
  // Zero means the port is not set, and a rule needs both ends.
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
    // 17 significant digits let the guest read back exactly the same double.
    snprintf(line, sizeof line, "TALVE_USER_TOTAL_CREDIT=%.17g\nTALVE_HOST_TOTAL_CREDIT=%.17g\n",
             init_data.user_total_credit, init_data.host_total_credit);
    text += line;
  } else if (read_file_text("init_data.xml", text, 0, false) != 0) {
    vm_log("can't write init_data.xml to floppy abstration device\n");
    // Drops whatever a failed read left behind; the send below still happens, with empty text.
    text.clear();
  }
  control.floppy_send(text);
}

bool name_stays_in_slot(const std::string& name) {
  if (name.empty()) return true;
  if (name[0] == '/') return false;
  size_t start = 0;
  // "<=" lets a trailing slash end on an empty part: for "a/" start reaches 2, the size, where
  // substr is still valid.
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string part =
        name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Whole parts are compared, so "a..b" passes, while "a/../b" is refused although it would
    // resolve inside the slot.
    if (part == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}
