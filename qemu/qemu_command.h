// The QEMU command line (argv) of a guest, built from a plain record of its
// settings. QEMU runs with its runtime folder as the working directory: the
// sockets and files it makes there have the short names below, so that a
// long folder name never exceeds a socket address. QEMU starts stopped
// (-S), so that its owner can restore a snapshot and let it run.
//
// What a hostile guest can do through this command line is bounded here:
// shares are exported with a mapped security model (nothing the guest makes
// becomes a host link, device, set-id file or owner change), the user
// network is restricted to the forwards (outside a network namespace of
// its own), QEMU's seccomp sandbox is on when
// asked for, and no monitor is on a terminal (-nodefaults, stdin unused).
#ifndef QUARVEL_QEMU_QEMU_COMMAND_H_
#define QUARVEL_QEMU_QEMU_COMMAND_H_

#include <string>
#include <vector>

// Names in the runtime folder.
constexpr const char* kQmpEventSocket = "qmp-events.sock";  // the owner's event connection
constexpr const char* kQmpCommandSocket = "qmp.sock";       // for commands
constexpr const char* kAgentSocket = "agent.sock";          // COM2, the guest agent
constexpr const char* kConsoleFile = "console.log";         // COM1
constexpr const char* kGuestLogFile = "guestlog.txt";       // the log port 0x504
constexpr const char* kGuestToHostDump = "net-from-guest.pcap";
constexpr const char* kHostToGuestDump = "net-to-guest.pcap";

// How QEMU's 9p server keeps the guest's file metadata (see share_model.h).
// Both mapped models keep modes, owners and special files as extended
// attributes or metadata files: the host sees plain files and folders only.
enum class SHARE_MODEL { MAPPED_XATTR, MAPPED_FILE };

struct QEMU_FORWARD {
  std::string protocol;  // tcp or udp
  int host_port = 0;     // on 127.0.0.1
  int guest_port = 0;
};

struct QEMU_SHARE {
  std::string tag;  // the guest's mount tag
  std::string path;
  SHARE_MODEL model = SHARE_MODEL::MAPPED_XATTR;
};

// What QEMU is started with.
struct QEMU_SETTINGS {
  std::string qemu = "qemu-system-x86_64";
  std::string accel = "tcg";  // or kvm
  std::string vdi;            // the job's VDI: the base's source, never given to QEMU
  std::string overlay;        // the qcow2 disk QEMU runs on
  std::string bus = "ide";    // ide or sata
  int port = 0;
  int device = 0;
  int memory_mb = 128;
  int cpus = 1;
  std::string floppy;  // raw image, empty when none
  bool floppy_read_only = false;
  std::vector<QEMU_SHARE> shares;
  bool nic = true;  // a user-network NIC, restricted to the forwards
  // false only where QEMU runs in a network of its own (slirp_net.h): an
  // unrestricted user network elsewhere reaches the host's loopback.
  bool restricted = true;
  std::vector<QEMU_FORWARD> forwards;
  std::string forward_address = "127.0.0.1";  // where the forwards listen
  bool sandbox = false;                       // QEMU's seccomp sandbox (qemu_accepts_sandbox)
  // A screen (standard VGA) for a remote desktop to show; the PC's own
  // keyboard takes its keys. Without one, a VNC viewer sees only QEMU's
  // "no graphic display device" page.
  bool display = false;
};

// The sandbox option: the seccomp filter that denies obsolete system calls,
// gaining privileges, starting programs and changing resource limits.
constexpr const char* kSandboxOption =
    "on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny";

// The argv QEMU is started with (the program first). Values from the
// settings reach QEMU as option values with their commas doubled, so a
// path cannot add options. Never fails; the settings are checked by whoever
// makes them.
std::vector<std::string> qemu_command_line(const QEMU_SETTINGS& settings);

// The model's name in QEMU's -fsdev option.
const char* share_model_name(SHARE_MODEL model);

#endif  // QUARVEL_QEMU_QEMU_COMMAND_H_
