// The QEMU controller's environment, registration, provisioning, logs and
// resources; run control and snapshots are in qemu_run.cc.
#include "vmcontrol/qemu/qemu_control.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "lib/clock.h"
#include "lib/errors.h"
#include "lib/file_util.h"
#include "qemu/qemu_command.h"
#include "qemu/qemu_image.h"
#include "qemu/run_tool.h"
#include "qemu/vdi.h"
#include "runtime/talve.h"
#include "vmcontrol/qemu/qemu_base_store.h"
#include "vmcontrol/qemu/qemu_environment.h"
#include "vmcontrol/qemu/qemu_files.h"
#include "vmcontrol/qemu/qemu_vm_log.h"

namespace {

// The oldest QEMU with what the command line needs (-action, the
// filter-dump and set_link forms used here).
constexpr int kOldestVersion[2] = {6, 0};

// Guest log lines: at most this many, of at most this many bytes in all,
// echoed a pass (about what the VM log's tail holds under VirtualBox), and
// kept for the VM log.
constexpr size_t kGuestLinesPerPass = 200;
constexpr size_t kGuestBytesPerPass = 8192;
constexpr size_t kGuestLinesKept = 40;
// The crash's words in the job's last line.
constexpr size_t kCrashCauseBytes = 200;
// The reason of every temporary exit for a full slot disk.
constexpr const char* kDiskFull = "The slot's disk is full.";

// The last `limit` bytes of a file, from a whole line on; "" when missing.
std::string file_tail(const std::string& path, size_t limit) {
  std::string text;
  if (read_file_text(path.c_str(), text, limit, true) != 0) return "";
  if (text.size() >= limit) {
    size_t feed = text.find('\n');
    text.erase(0, feed == std::string::npos ? text.size() : feed + 1);
  }
  return text;
}

// Each line of `text` behind `prefix`, control characters dropped.
std::string prefixed_lines(const std::string& text, const char* prefix) {
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::string clean;
    for (char c : line) {
      if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') clean += c;
    }
    if (!clean.empty()) out += std::string(prefix) + clean + "\n";
  }
  return out;
}

}  // namespace

QEMU_CONTROL::QEMU_CONTROL() {
  use_untranslated_tool_output();
}

QEMU_CONTROL::~QEMU_CONTROL() {
  stop_duty_cycle();
  stop_slirp(slirp_, 1);
}

std::string QEMU_CONTROL::folder() const {
  return qemu_folder(slot_directory());
}

std::string QEMU_CONTROL::file(const char* name) const {
  return qemu_file(slot_directory(), name);
}

const char* QEMU_CONTROL::hypervisor_name() const {
  return "QEMU";
}

// ---- Environment ------------------------------------------------------------

int QEMU_CONTROL::detect_environment() {
  QEMU_TOOLS tools;
  std::string reason;
  int result = detect_qemu(tools, reason);
  if (result != 0) {
    vm_log("NOTE: %s\n", reason.c_str());
    return result;
  }
  hypervisor_version = tools.version;
  qemu_path_ = tools.system;
  qemu_img_path_ = tools.img;
  return 0;
}

bool QEMU_CONTROL::version_is_incompatible() const {
  int major = 0, minor = 0;
  if (sscanf(hypervisor_version.c_str(), "%d.%d", &major, &minor) != 2) return false;
  return major < kOldestVersion[0] || (major == kOldestVersion[0] && minor < kOldestVersion[1]);
}

bool QEMU_CONTROL::check_system_ready(std::string& message) {
  return choose_acceleration(message);
}

// ---- Registration and provisioning ------------------------------------------

int QEMU_CONTROL::check_registration() {
  std::string record;
  if (read_file_text(file(kVmRecord).c_str(), record, 4096, false) != 0) return ERR_NOT_FOUND;
  if (record.substr(0, record.find('\n')) != vm_base_name) return ERR_NOT_FOUND;
  if (!path_exists(file(kOverlayImage).c_str()) || !path_exists(file(kBaseImage).c_str())) {
    return ERR_NOT_FOUND;
  }
  return 0;
}

bool QEMU_CONTROL::settings_in_this_slot() {
  // Everything the VM is lies in this slot's own folder.
  return true;
}

bool QEMU_CONTROL::refuse_if_disk_full(const std::string& output) {
  QEMU_END end;
  end.errors = output;
  if (classify_qemu_failure(end).failure != QEMU_DISK_FULL) return false;
  // The host's condition, not the image's: the job leaves for later.
  start_refusal_ = kDiskFull;
  return true;
}

bool QEMU_CONTROL::fault_if_no_room(int error) {
  if (error != ENOSPC && error != EDQUOT) return false;
  host_fault_ = kDiskFull;
  return true;
}

const char* QEMU_CONTROL::host_fault_reason() const {
  return host_fault_.empty() ? nullptr : host_fault_.c_str();
}

int QEMU_CONTROL::make_shared_base(const std::string& vdi, const std::string& key,
                                   std::string& store) {
  JOB_INIT_DATA init_data;
  get_init_data(init_data);
  store = base_store_folder(init_data.project_dir);
  if (store.empty()) return 1;  // no project: nothing to share
  BASE_REQUEST request;
  request.qemu_img = qemu_img_path_;
  request.image = vdi;
  request.key = key;
  request.store = store;
  request.link = file(kBaseImage);
  request.stop_requested = stop_requested;
  BASE_LINK_OUTCOME outcome = link_shared_base(request);
  if (outcome.result == BASE_LINKED) return 0;
  if (outcome.result == BASE_STOPPED) return ERR_VBM_STOPPED;
  if (outcome.result == BASE_CONVERT_FAILED) {
    vm_log("ERROR: The disk image %s could not be converted for QEMU (qemu-img status %d): %s\n",
           disk_image_file.c_str(), outcome.status, prefixed_lines(outcome.output, "").c_str());
    if (refuse_if_disk_full(outcome.output)) return ERR_FWRITE_FAILED;
    return outcome.status == -2 ? ERR_TIMEOUT : ERR_BAD_FILE_FORMAT;
  }
  vm_log("NOTE: The project's shared disk bases cannot be used (%s); this slot makes a base of "
         "its own.\n",
         sanitized_log_text(outcome.reason).c_str());
  store.clear();
  return 1;
}

int QEMU_CONTROL::make_disks() {
  std::string vdi = slot_directory() + "/" + disk_image_file;
  vm_log("Adding virtual disk drive to VM. (%s)\n", disk_image_file.c_str());
  if (!is_vdi_image(vdi)) {
    vm_log("ERROR: The disk image %s is not a VirtualBox disk image (VDI); QEMU cannot run it.\n",
           disk_image_file.c_str());
    return ERR_BAD_FILE_FORMAT;
  }
  std::string base = file(kBaseImage), key, recorded, output;
  if (image_content_key(vdi, key) != 0) {
    vm_log("ERROR: The disk image %s cannot be read.\n", disk_image_file.c_str());
    return ERR_FREAD_FAILED;
  }
  read_file_text(file(kBaseSource).c_str(), recorded, 4096, false);
  if (recorded.substr(0, recorded.find('\n')) != key || !path_exists(base.c_str())) {
    // A new image: a new base, shared by the project's slots where it can be.
    delete_file(base.c_str());
    std::string store;
    int shared = make_shared_base(vdi, key, store);
    if (shared != 0 && shared != 1) return shared;
    if (shared == 1) {
      int status = make_qcow2_base(qemu_img_path_, vdi, base, output);
      if (status != 0) {
        vm_log(
            "ERROR: The disk image %s could not be converted for QEMU (qemu-img status %d): %s\n",
            disk_image_file.c_str(), status, prefixed_lines(output, "").c_str());
        if (refuse_if_disk_full(output)) return ERR_FWRITE_FAILED;
        return status == -2 ? ERR_TIMEOUT : ERR_BAD_FILE_FORMAT;
      }
      chmod(base.c_str(), 0400);  // as a shared base: nothing writes it
    }
    std::string source = key + "\n" + (store.empty() ? "" : store + "\n");
    if (write_file_durably(file(kBaseSource).c_str(), source) != 0) {
      int error = errno;
      vm_log("ERROR: The base's record %s could not be written (%s).\n", kBaseSource,
             strerror(error));
      fault_if_no_room(error);
      return ERR_FWRITE_FAILED;
    }
  }
  // The overlay names its base relatively, so that it goes with the slot
  // (a shared base is linked into the slot's folder).
  int status = make_overlay(qemu_img_path_, kBaseImage, file(kOverlayImage), output);
  if (status != 0) {
    vm_log("ERROR: The VM's disk could not be made (qemu-img status %d): %s\n", status,
           prefixed_lines(output, "").c_str());
    refuse_if_disk_full(output);
    return ERR_EXTERNAL_COMMAND_FAILED;
  }
  return 0;
}

int QEMU_CONTROL::provision() {
  vm_target = vm_base_name;
  JOB_INIT_DATA init_data;
  get_init_data(init_data);
  vm_log("Create VM. (%s, slot#%d) \n", vm_target.c_str(), init_data.slot);
  // What an earlier, unfinished provisioning left goes, except a base that
  // is still the image's.
  delete_file(file(kVmRecord).c_str());
  delete_file(file(kOverlayImage).c_str());
  delete_file(file(kCurrentSnapshot).c_str());
  int result = make_dir(folder().c_str());
  if (result != 0 && !is_directory(folder().c_str())) return result;
  chmod(folder().c_str(), 0700);
  vm_log("Setting CPU Count for VM. (%s)\n", cpu_count.c_str());
  vm_log("Setting Memory Size for VM. (%sMB)\n", memory_size_mb.c_str());
  result = make_disks();
  if (result != 0) return result;
  if (enable_floppyio) {
    result = open_floppy();
    if (result != 0) return result;
  }
  if (enable_network) {
    set_network_cable(true);
    if (pf_guest_port != 0) {
      int port = pf_host_port != 0 ? pick_loopback_port(pf_host_port) : 0;
      if (port == 0) port = pick_loopback_port(0);
      if (port == 0) return ERR_BIND_FAILED;
      pf_host_port = port;
      vm_log("Enabling VM firewall rules.\n");
    }
  }
  if (enable_remotedesktop) {
    vm_log("Enabling remote desktop for VM.\n");
    remote_desktop_port = pick_vnc_port();
    if (remote_desktop_port == 0) return ERR_BIND_FAILED;
  }
  if (enable_shared_directory) vm_log("Enabling shared directory for VM.\n");
  result = write_file_durably(file(kVmRecord).c_str(), vm_base_name + "\n");
  if (result != 0) {
    int error = errno;
    vm_log("ERROR: The VM's record %s could not be written (%s).\n", kVmRecord, strerror(error));
    fault_if_no_room(error);
  }
  return result;
}

int QEMU_CONTROL::open_floppy() {
  if (floppy) return 0;
  floppy = std::make_unique<FloppyIO>(floppy_image_file.c_str(), 0);
  if (!floppy->ready()) {
    vm_log("Creating virtual floppy image failed.\n");
    vm_log("Error Code '%d' Error Message '%s'\n", floppy->error_code, floppy->error_str.c_str());
    return ERR_FWRITE_FAILED;
  }
  vm_log("Adding virtual floppy disk drive to VM.\n");
  return 0;
}

int QEMU_CONTROL::remove_vm(bool delete_media) {
  // What QEMU made all goes; the job's own images too when the media go,
  // as VirtualBox deletes them with the VM.
  vm_log("Deregistering VM.\n");
  if (qemu_running()) {
    vm_log("ERROR: QEMU still runs; the VM's files are kept.\n");
    return ERR_PROCESS_DIDNT_EXIT;
  }
  DIR_SCANNER scan = dir_scan_open(folder().c_str());
  std::string name;
  while (scan != nullptr && dir_scan_next(scan, name)) {
    delete_file((folder() + "/" + name).c_str());
  }
  if (scan != nullptr) dir_scan_close(scan);
  // Names beginning with "." are the scanner's to skip; QEMU makes none.
  rmdir(folder().c_str());
  // With this slot's link gone, the project's shared base may be unused.
  JOB_INIT_DATA init_data;
  get_init_data(init_data);
  sweep_base_store(base_store_folder(init_data.project_dir));
  current_tag_.clear();
  if (delete_media) {
    std::string slot = slot_directory();
    vm_log("Removing virtual disk drive from VM.\n");
    if (!disk_image_file.empty()) delete_file((slot + "/" + disk_image_file).c_str());
    if (enable_floppyio && !floppy_image_file.empty()) {
      vm_log("Removing virtual floppy disk from VM.\n");
      floppy.reset();
      delete_file((slot + "/" + floppy_image_file).c_str());
    }
  }
  return 0;
}

// ---- Logs -------------------------------------------------------------------

std::string QEMU_CONTROL::hypervisor_log_text() const {
  return sanitized_log_text(read_errors()) + events_;
}

std::string QEMU_CONTROL::read_errors() const {
  return read_tail_lines(file(kQemuErrors), kQemuErrorsTail, true);
}

std::string QEMU_CONTROL::vm_log_with(const std::string& errors, bool tail) const {
  // QEMU's errors and the guest's console, then its log port and what this
  // controller saw of QEMU: each bounded, the guest's text made safe.
  std::string text = qemu_execution_log(file(kQemuErrors), errors, file(kConsoleFile));
  for (const std::string& line : guest_lines_) text += "Guest Log: " + line + "\n";
  text += events_;
  if (tail && text.size() > 8192) {
    text.erase(0, text.size() - 8192);
    size_t feed = text.find('\n');
    text.erase(0, feed == std::string::npos ? text.size() : feed + 1);
  }
  return text;
}

QEMU_DIAGNOSIS QEMU_CONTROL::diagnose_end(const std::string& errors) {
  QEMU_END end;
  end.errors = errors;
  end.ended = true;
  end.wait_status = wait_status_;
  QEMU_DIAGNOSIS diagnosis = classify_qemu_failure(end);
  out_of_memory_ = diagnosis.failure == QEMU_HOST_OUT_OF_MEMORY;
  return diagnosis;
}

bool QEMU_CONTROL::host_out_of_memory() const {
  return out_of_memory_;
}

int QEMU_CONTROL::read_vm_log(std::string& out, bool tail) {
  if (!is_directory(folder().c_str())) return ERR_NOT_FOUND;
  out = vm_log_with(read_errors(), tail);
  return 0;
}

std::string QEMU_CONTROL::crash_cause() {
  // Without a QEMU of this run, QEMU's files tell of an earlier one.
  if (qemu_pid_ == 0) return "";
  QEMU_END end;
  end.errors = read_errors();
  end.console = read_tail_lines(file(kConsoleFile), 4000, true);
  end.status = last_status_;
  end.ended = qemu_pid_ != 0 && qemu_reaped_;
  end.wait_status = wait_status_;
  QEMU_DIAGNOSIS diagnosis = classify_qemu_failure(end);
  if (diagnosis.failure == QEMU_FAILURE_NONE) return "";
  // One line of printable text, whatever QEMU or the guest wrote.
  std::string words = std::string(qemu_failure_name(diagnosis.failure)) + ": " +
                      sanitized_log_text(diagnosis.detail);
  for (char& c : words) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  if (words.size() > kCrashCauseBytes) words = words.substr(0, kCrashCauseBytes - 3) + "...";
  return words;
}

int QEMU_CONTROL::read_service_log(std::string& out, bool tail) {
  (void)out;
  (void)tail;
  return ERR_NOT_FOUND;  // QEMU has no service
}

int QEMU_CONTROL::read_trace_log(std::string& out, bool tail) {
  std::string path = file(kQmpTrace);
  if (!path_exists(path.c_str())) return ERR_NOT_FOUND;
  out = tail ? file_tail(path, 8192) : "";
  if (!tail) read_file_text(path.c_str(), out, 0, false);
  return 0;
}

void QEMU_CONTROL::trace(const std::string& command, const std::string& reply) {
  FILE* log = fopen(file(kQmpTrace).c_str(), "ae");
  if (log == nullptr) return;
  fprintf(log, "%s\n%s\n", command.c_str(), reply.c_str());
  fclose(log);
}

void QEMU_CONTROL::note(const std::string& line) {
  events_ += line + "\n";
  if (events_.size() > 16384) events_.erase(0, events_.size() - 8192);
}

void QEMU_CONTROL::echo_guest_lines() {
  if (!guest_log_) return;
  // What the guest wrote to its log port: the file gives back to the disk
  // what was read, and a pass holds and echoes a bounded number of lines
  // and bytes.
  size_t dropped = 0;
  std::vector<std::string> lines = guest_log_->read_text_lines(kGuestLinesPerPass, dropped);
  double now = monotonic_seconds();
  size_t bytes = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (bytes + lines[i].size() > kGuestBytesPerPass) {
      dropped += lines.size() - i;  // and every line after it: what is copied has no gaps
      break;
    }
    bytes += lines[i].size();
    // Printable ASCII only, as everywhere the guest's words reach the log.
    std::string line = sanitized_log_text(lines[i]);
    // Kept for the VM log (the out-of-memory marker) whatever the job's
    // log takes.
    guest_lines_.push_back(line);
    if (guest_lines_.size() > kGuestLinesKept) guest_lines_.pop_front();
    if (guest_line_allowed(guest_log_budget, line.size() + 11, now)) {
      vm_log("Guest Log: %s\n", line.c_str());
    }
  }
  guest_log_budget.dropped += dropped;
  note_dropped_guest_lines(guest_log_budget, now);
}

// ---- Resources --------------------------------------------------------------

int QEMU_CONTROL::set_network_cable(bool connected) {
  network_suspended = !connected;
  vm_log(connected ? "Enabling network access for VM.\n" : "Disabling network access for VM.\n");
  cable_connected_ = connected;
  if (!qemu_running()) return 0;  // applied when QEMU starts
  std::string reply;
  return qmp(std::string("{\"execute\": \"set_link\", \"arguments\": {\"name\": \"net0\", "
                         "\"up\": ") +
                 (connected ? "true" : "false") + "}}",
             reply);
}

int QEMU_CONTROL::get_bytes_received(double& bytes) {
  to_guest_.update();
  bytes = to_guest_.bytes();
  return 0;
}

int QEMU_CONTROL::get_bytes_sent(double& bytes) {
  from_guest_.update();
  bytes = from_guest_.bytes();
  return 0;
}

int QEMU_CONTROL::read_vm_exit_status(int& status) {
  // As under VirtualBox, whose VM process is not the wrapper's child: the
  // job's status does not depend on how QEMU ended (its end is in the VM
  // log).
  status = 0;
  return 0;
}
