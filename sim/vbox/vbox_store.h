// The VirtualBox stand-in's persistent state under VBOX_USER_HOME: the
// registry of VMs and media, each VM's settings file, the run-time files of
// a running VM, the call log, the service log and the stand-in's settings.
// Every invocation holds the registry lock while it reads and writes.
#ifndef QUARVEL_SIM_VBOX_VBOX_STORE_H_
#define QUARVEL_SIM_VBOX_VBOX_STORE_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

// One VM: its settings as key/value pairs (see vbox_store.cc for the keys),
// read from and written to its settings file.
struct SIM_VM {
  std::string settings_path;  // <basefolder>/<name>/<name>.vbox
  std::map<std::string, std::string> values;

  std::string get(const std::string& key, const std::string& fallback = "") const;
  std::string name() const { return get("name"); }
  std::string uuid() const { return get("uuid"); }
  std::string folder() const;                               // the folder of the settings file
  std::string runtime_file(const std::string& name) const;  // <folder>/runtime/<name>
  std::string log_path() const { return folder() + "/Logs/VBox.log"; }
};

struct SIM_MEDIUM {
  std::string kind;  // disk or floppy
  std::string uuid;
  std::string path;
};

class SIM_STORE {
 public:
  // Opens the store of `home` and takes its lock (released on destruction).
  explicit SIM_STORE(const std::string& home);
  ~SIM_STORE();
  SIM_STORE(const SIM_STORE&) = delete;
  SIM_STORE& operator=(const SIM_STORE&) = delete;

  const std::string& home() const { return home_; }
  // Lets others in for a while (a long operation), and takes the lock back.
  void unlock();
  void lock();

  // The registered VMs, loaded from their settings files.
  std::vector<SIM_VM> vms();
  // The VM with this name or UUID; false when none is registered.
  bool find_vm(const std::string& name_or_uuid, SIM_VM& out);
  bool save_vm(const SIM_VM& vm);
  void register_vm(const SIM_VM& vm);
  void unregister_vm(const SIM_VM& vm);
  bool load_settings(const std::string& path, SIM_VM& out);

  std::vector<SIM_MEDIUM> media();
  bool find_medium(const std::string& path, SIM_MEDIUM& out);
  // Registers the medium if it is not known yet; returns its record.
  SIM_MEDIUM open_medium(const std::string& kind, const std::string& path);
  void close_medium(const std::string& path);

  // A setting of the stand-in itself from sim.conf (version, extpack, ...).
  std::string setting(const std::string& key, const std::string& fallback);
  void service_log(const std::string& line);

 private:
  void read_registry(std::vector<std::string>& vm_paths, std::vector<SIM_MEDIUM>& media);
  void write_registry(const std::vector<std::string>& vm_paths,
                      const std::vector<SIM_MEDIUM>& media);

  std::string home_;
  int lock_fd_ = -1;
};

// Reads a VM's settings file without the registry lock (the VM process
// does). False when it cannot be read or holds no UUID.
bool load_vm_settings(const std::string& path, SIM_VM& out);

// VBOX_USER_HOME, or $HOME/.VirtualBox.
std::string stand_in_home();
// A process this stand-in started that runs a VM (a VM process or its
// QEMU), for the tests that must end every one of them: one pid a line in
// <home>/vm_processes.txt.
void record_vm_process(pid_t pid);

std::string new_uuid();
// Reads and writes whole small files; false on failure.
bool read_text_file(const std::string& path, std::string& out);
bool write_text_file(const std::string& path, const std::string& text);
// Removes a folder and everything in it.
void remove_tree(const std::string& path);
// Appends one line to the VM's log, stamped as VirtualBox stamps it: the
// time since the VM process started, "HH:MM:SS.micros". Nothing on failure.
void append_vm_log_line(const SIM_VM& vm, double seconds_since_start, const std::string& text);

#endif  // QUARVEL_SIM_VBOX_VBOX_STORE_H_
