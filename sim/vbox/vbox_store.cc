/*
 * Keeps a registry of VMs and media, and the settings of each VM, in plain text files. Each
 * registry call reads the whole file, changes the lists in memory and writes it all back, so
 * nothing read earlier is cached in the store. Such a round trip is only sound under the exclusive
 * lock on registry.lock, which a SIM_STORE takes when built and holds until destroyed, save
 * between unlock() and lock(). Files are replaced by rename, so a reader without the lock still
 * finds a complete one.
 */
#include "sim/vbox/vbox_store.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace {

// Values are stored one per line: backslash and line feed escaped.
std::string escape_value(const std::string& value) {
  std::string out;
  for (char c : value) {
    // The backslash must be escaped too, or a value holding a real backslash followed by n would
    // come back as a line feed.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescape_value(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // A lone backslash at the very end has nothing to pair with and is kept as it is.
    if (value[i] == '\\' && i + 1 < value.size()) {
      out += value[i + 1] == 'n' ? '\n' : value[i + 1];
      ++i;
    } else {
      out += value[i];
    }
  }
  return out;
}

// Returns 0 even when remove() fails, because any other value would make nftw stop and leave the
// rest of the tree.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

}  // namespace

std::string SIM_VM::get(const std::string& key, const std::string& fallback) const {
  auto found = values.find(key);
  return found == values.end() ? fallback : found->second;
}

std::string SIM_VM::folder() const {
  size_t slash = settings_path.rfind('/');
  return slash == std::string::npos ? "." : settings_path.substr(0, slash);
}

std::string SIM_VM::runtime_file(const std::string& name) const {
  return folder() + "/runtime/" + name;
}

bool read_text_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

bool write_text_file(const std::string& path, const std::string& text) {
  std::string temporary = path + ".tmp";
  {
    // The inner block closes the stream before the rename, so buffered text is written out before
    // the file takes its final name. The temporary sits beside the target, since rename cannot
    // cross file systems.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    if (!out) return false;
  }
  return rename(temporary.c_str(), path.c_str()) == 0;
}

void append_vm_log_line(const SIM_VM& vm, double seconds_since_start, const std::string& text) {
  // Works in whole microseconds: 3725.5 seconds become 3725500000, printed as 01:02:05.500000. A
  // negative time counts as zero.
  long micros = static_cast<long>(seconds_since_start * 1e6);
  if (micros < 0) micros = 0;
  char stamp[32];
  snprintf(stamp, sizeof stamp, "%02ld:%02ld:%02ld.%06ld", micros / 3600000000L,
           micros / 60000000L % 60, micros / 1000000L % 60, micros % 1000000L);
  FILE* file = fopen(vm.log_path().c_str(), "ae");
  if (file == nullptr) return;
  fprintf(file, "%s %s\n", stamp, text.c_str());
  fclose(file);
}

void remove_tree(const std::string& path) {
  // FTW_DEPTH visits a folder's contents before the folder, which remove() needs to be empty.
  // FTW_PHYS does not follow symbolic links, so a link is removed but its target stays.
  nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string stand_in_home() {
  if (const char* home = getenv("VBOX_USER_HOME")) {
    // An empty VBOX_USER_HOME counts as unset.
    if (*home != '\0') return home;
  }
  const char* home = getenv("HOME");
  return std::string(home != nullptr ? home : "/tmp") + "/.VirtualBox";
}

void record_vm_process(pid_t pid) {
  // O_APPEND and a single write per line let several processes add their pids without overwriting
  // one another; the store's lock is not taken here.
  int fd = open((stand_in_home() + "/vm_processes.txt").c_str(),
                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = std::to_string(pid) + "\n";
  ssize_t written = write(fd, line.c_str(), line.size());
  (void)written;
  close(fd);
}

std::string new_uuid() {
  unsigned char bytes[16] = {};
  FILE* random = fopen("/dev/urandom", "rb");
  if (random != nullptr) {
    if (fread(bytes, 1, sizeof bytes, random) != sizeof bytes) bytes[0] = 1;
    fclose(random);
  }
  // Sets the version 4 and variant bits of a random UUID: 0xff becomes 0x4f here and 0xbf in byte
  // 8.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  char text[40];
  snprintf(text, sizeof text,
           "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
           bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
           bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

SIM_STORE::SIM_STORE(const std::string& home) : home_(home) {
  mkdir(home_.c_str(), 0700);
  // The flock belongs to the open file, so a program started from here would keep it held if it
  // inherited the descriptor; O_CLOEXEC prevents that.
  lock_fd_ = open((home_ + "/registry.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ >= 0) flock(lock_fd_, LOCK_EX);
}

// Others may change the registry until lock() returns, so VMs and media fetched before must be
// fetched again afterwards.
void SIM_STORE::unlock() {
  if (lock_fd_ >= 0) flock(lock_fd_, LOCK_UN);
}

void SIM_STORE::lock() {
  if (lock_fd_ >= 0) flock(lock_fd_, LOCK_EX);
}

SIM_STORE::~SIM_STORE() {
  if (lock_fd_ >= 0) close(lock_fd_);  // releases the lock
}

// Appends to both lists without clearing them, so callers pass empty ones. A missing file leaves
// them empty. Lines of another kind are skipped and thus vanish at the next write_registry().
void SIM_STORE::read_registry(std::vector<std::string>& vm_paths, std::vector<SIM_MEDIUM>& media) {
  std::string text;
  if (!read_text_file(home_ + "/registry.txt", text)) return;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string kind;
    std::getline(fields, kind, '\t');
    if (kind == "vm") {
      std::string path;
      std::getline(fields, path);
      vm_paths.push_back(unescape_value(path));
    } else if (kind == "medium") {
      SIM_MEDIUM medium;
      std::getline(fields, medium.kind, '\t');
      std::getline(fields, medium.uuid, '\t');
      // The path comes last and is read to the end of the line, so it may contain tabs, which
      // escape_value() leaves alone.
      std::getline(fields, medium.path);
      medium.path = unescape_value(medium.path);
      media.push_back(medium);
    }
  }
}

void SIM_STORE::write_registry(const std::vector<std::string>& vm_paths,
                               const std::vector<SIM_MEDIUM>& media) {
  std::string text;
  for (const std::string& path : vm_paths) text += "vm\t" + escape_value(path) + "\n";
  for (const SIM_MEDIUM& medium : media) {
    text += "medium\t" + medium.kind + "\t" + medium.uuid + "\t" + escape_value(medium.path) + "\n";
  }
  write_text_file(home_ + "/registry.txt", text);
}

bool SIM_STORE::load_settings(const std::string& path, SIM_VM& out) {
  return load_vm_settings(path, out);
}

// Needs no store and no lock. An unreadable file leaves `out` untouched, but one without a uuid
// has already overwritten it when false is returned.
bool load_vm_settings(const std::string& path, SIM_VM& out) {
  std::string text;
  if (!read_text_file(path, text)) return false;
  out.settings_path = path;
  out.values.clear();
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Splits at the first equals sign: a=b=c gives key a and value b=c. A key therefore must not
    // contain one.
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    out.values[line.substr(0, equals)] = unescape_value(line.substr(equals + 1));
  }
  return out.values.count("uuid") != 0;
}

// Replaces the whole file with this copy's values, so changes saved by others since it was loaded
// are lost.
bool SIM_STORE::save_vm(const SIM_VM& vm) {
  std::string text;
  for (const auto& [key, value] : vm.values) text += key + "=" + escape_value(value) + "\n";
  return write_text_file(vm.settings_path, text);
}

std::vector<SIM_VM> SIM_STORE::vms() {
  std::vector<std::string> paths;
  std::vector<SIM_MEDIUM> media;
  read_registry(paths, media);
  std::vector<SIM_VM> out;
  for (const std::string& path : paths) {
    SIM_VM vm;
    // A VM whose settings cannot be loaded is left out, yet its registry entry stays.
    if (load_settings(path, vm)) out.push_back(vm);
  }
  return out;
}

bool SIM_STORE::find_vm(const std::string& name_or_uuid, SIM_VM& out) {
  for (const SIM_VM& vm : vms()) {
    // The first match in registry order wins when two VMs share a name.
    if (vm.name() == name_or_uuid || vm.uuid() == name_or_uuid) {
      out = vm;
      return true;
    }
  }
  return false;
}

// Adds only the path; the settings file must be written by save_vm() for vms() to list the VM.
// Registering twice lists it twice.
void SIM_STORE::register_vm(const SIM_VM& vm) {
  std::vector<std::string> paths;
  std::vector<SIM_MEDIUM> media;
  read_registry(paths, media);
  paths.push_back(vm.settings_path);
  write_registry(paths, media);
}

void SIM_STORE::unregister_vm(const SIM_VM& vm) {
  std::vector<std::string> paths;
  std::vector<SIM_MEDIUM> media;
  read_registry(paths, media);
  std::vector<std::string> kept;
  for (const std::string& path : paths) {
    // Drops every entry with this path and leaves the settings file on disk.
    if (path != vm.settings_path) kept.push_back(path);
  }
  write_registry(kept, media);
}

std::vector<SIM_MEDIUM> SIM_STORE::media() {
  std::vector<std::string> paths;
  std::vector<SIM_MEDIUM> media;
  read_registry(paths, media);
  return media;
}

bool SIM_STORE::find_medium(const std::string& path, SIM_MEDIUM& out) {
  for (const SIM_MEDIUM& medium : media()) {
    // Paths are compared as plain text, so two spellings of one file count as two media.
    if (medium.path == path) {
      out = medium;
      return true;
    }
  }
  return false;
}

SIM_MEDIUM SIM_STORE::open_medium(const std::string& kind, const std::string& path) {
  SIM_MEDIUM found;
  // A known path keeps its UUID and its recorded kind, whatever `kind` says now.
  if (find_medium(path, found)) return found;
  std::vector<std::string> paths;
  std::vector<SIM_MEDIUM> media;
  read_registry(paths, media);
  SIM_MEDIUM medium{kind, new_uuid(), path};
  media.push_back(medium);
  write_registry(paths, media);
  return medium;
}

// Only forgets the medium; its file is not touched.
void SIM_STORE::close_medium(const std::string& path) {
  std::vector<std::string> paths;
  std::vector<SIM_MEDIUM> media;
  read_registry(paths, media);
  std::vector<SIM_MEDIUM> kept;
  for (const SIM_MEDIUM& medium : media) {
    if (medium.path != path) kept.push_back(medium);
  }
  write_registry(paths, kept);
}

std::string SIM_STORE::setting(const std::string& key, const std::string& fallback) {
  std::string text;
  if (!read_text_file(home_ + "/sim.conf", text)) return fallback;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Including the equals sign keeps key "boot" from matching a line "boot_delay=5". The first
    // matching line wins, and its value is taken without unescaping.
    if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
  }
  return fallback;
}

void SIM_STORE::service_log(const std::string& line) {
  FILE* log = fopen((home_ + "/VBoxSVC.log").c_str(), "ae");
  if (log == nullptr) return;
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  // The stamp is local wall-clock time in whole seconds, with the fraction fixed at zero.
  fprintf(log, "%s.000000 %s\n", stamp, line.c_str());
  fclose(log);
}
