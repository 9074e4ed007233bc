// Real guests for the stand-in: a VM whose disk image is a VirtualBox disk
// image (VDI) runs under qemu-system-x86_64 (TCG) instead of a guest script.
// This file has what the VM process and the VBoxManage commands share: VDI
// detection, the QEMU command line built from a VM's settings, a QMP client
// (QEMU's control protocol, one JSON object a line) and the client of the
// guest agent on the guest's second serial port.
//
// The runtime folder of a running real guest (<vm>/runtime) holds QEMU's
// sockets and files under the names below; QEMU runs with that folder as
// its working directory, so that the socket paths stay short.
#ifndef QUARVEL_SIM_VBOX_QEMU_GUEST_H_
#define QUARVEL_SIM_VBOX_QEMU_GUEST_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "sim/vbox/vbox_store.h"

// Names in the runtime folder.
constexpr const char* kQmpEventSocket = "qmp-events.sock";  // the VM process's own
constexpr const char* kQmpCommandSocket = "qmp.sock";       // VBoxManage commands'
constexpr const char* kQmpLock = "qmp.lock";                // one command user at a time
constexpr const char* kAgentSocket = "agent.sock";          // COM2, the guest agent
constexpr const char* kConsoleFile = "console.log";         // COM1
constexpr const char* kGuestLogFile = "guestlog.txt";       // the log port 0x504
constexpr const char* kGuestToHostDump = "net-from-guest.pcap";
constexpr const char* kHostToGuestDump = "net-to-guest.pcap";
constexpr const char* kQemuErrors = "qemu.err";
constexpr const char* kQemuPidFile = "qemu_pid";
constexpr const char* kMountPending = "mount_pending";  // share let go, mount on resume

// True when the file starts as a VDI does: a "<<< ... Disk Image >>>" text
// at offset 0 (VirtualBox's or qemu-img's) and the signature 0xBEDA107F
// (little-endian) at offset 0x40.
bool is_vdi_image(const std::string& path);

struct QEMU_FORWARD {
  std::string protocol;  // tcp or udp
  int host_port = 0;
  int guest_port = 0;
};

struct QEMU_SHARE {
  std::string tag;  // the shared folder's name, the guest's mount tag
  std::string path;
};

// What QEMU is started with, taken from the VM's settings.
struct QEMU_SETTINGS {
  std::string qemu = "qemu-system-x86_64";
  std::string vdi;          // the attached VDI (the base; never written)
  std::string overlay;      // the qcow2 disk QEMU runs on (Snapshots/disk.qcow2)
  std::string bus = "ide";  // ide or sata
  int port = 0;
  int device = 0;
  int memory_mb = 128;
  int cpus = 1;
  std::string floppy;  // raw image, empty when none
  bool floppy_read_only = false;
  std::vector<QEMU_SHARE> shares;
  bool nic = true;
  std::vector<QEMU_FORWARD> forwards;
};

// The settings of the VM's real guest; false (and why) when its attached
// disk is no VDI or a setting cannot be used.
bool qemu_settings_of(const SIM_VM& vm, QEMU_SETTINGS& out, std::string& why);
// The command line (argv) QEMU is started with: stopped (-S) until the VM
// process has restored a snapshot if any and let it run.
std::vector<std::string> qemu_command_line(const QEMU_SETTINGS& settings);
// The QEMU snapshot base: <vm>/Snapshots/base.qcow2, a copy of the VDI.
std::string qemu_base_path(const SIM_VM& vm);

// The message of an HMP command's failure (QEMU reports it as text beginning
// "Error:" inside a successful reply), or "" when the text reports none.
std::string hmp_error(const std::string& text);
// A text as a JSON string (quoted, escaped) and back; json_string_value
// reads the string value of `key` in a one-line JSON object.
std::string json_quote(const std::string& text);
bool json_string_value(const std::string& object, const std::string& key, std::string& out);

// Connects to a unix socket in `folder`, by a short path through /proc, so
// that long folder names do not matter. -1 on failure.
int connect_in_folder(const std::string& folder, const char* name);

// A QMP connection. Replies are read line by line; events met on the way
// are kept in `events` (their names) for the caller.
class QMP_CLIENT {
 public:
  QMP_CLIENT() = default;
  ~QMP_CLIENT();
  QMP_CLIENT(const QMP_CLIENT&) = delete;
  QMP_CLIENT& operator=(const QMP_CLIENT&) = delete;

  // Connects, reads the greeting and leaves the negotiation mode. 0 or -1.
  int open(const std::string& folder, const char* socket_name, double timeout);
  // Runs one command (a JSON object). 0: `reply` holds the "return" line;
  // -1: QEMU answered an error (in `reply`); -2: no answer in time.
  int execute(const std::string& command, std::string& reply, double timeout);
  // Runs an HMP command line; 0, or -1 with its error text in `error`.
  int hmp(const std::string& command_line, std::string& error, double timeout);
  // Reads what has arrived without waiting; false when the connection is gone.
  bool read_events();
  int fd() const { return fd_; }
  std::vector<std::string> events;

 private:
  bool read_line(std::string& line, double deadline);
  int fd_ = -1;
  std::string buffer_;
};

// Sends one command to the guest agent (COM2) and waits up to `timeout`
// seconds for its answer line. 0 with the answer, -1 without one.
int ask_guest_agent(const std::string& folder, const std::string& command, std::string& answer,
                    double timeout);

// Runs a program (argv) to its end with its output in `output`; its exit
// status, or -1 when it could not run.
int run_program(const std::vector<std::string>& argv, std::string& output);

// Sums the packet lengths of a pcap file from `offset` on; moves `offset`
// past the whole records read.
void count_pcap_bytes(const std::string& path, long& offset, double& bytes);

#endif  // QUARVEL_SIM_VBOX_QEMU_GUEST_H_
