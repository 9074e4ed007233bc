/*
 * Builds the argument list for QEMU from one settings record, without touching the disk or
 * starting a process. A fixed head comes first, then option and value pairs in a fixed order, with
 * the floppy, shares, network and screen added only when the settings ask for them. Back ends and
 * the devices that use them are tied together by ids such as disk0 and net0, so an id must change
 * in both places.
 */
#include "qemu/qemu_command.h"

namespace {

// A value inside a QEMU option (key=value,...): commas are doubled.
std::string option_value(const std::string& text) {
  // "a,b" becomes "a,,b", which QEMU reads back as one comma; a single one would end the value and
  // begin another key.
  std::string out;
  for (char c : text) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

}  // namespace

const char* share_model_name(SHARE_MODEL model) {
  return model == SHARE_MODEL::MAPPED_FILE ? "mapped-file" : "mapped-xattr";
}

std::vector<std::string> qemu_command_line(const QEMU_SETTINGS& s) {
  std::vector<std::string> argv = {s.qemu,
                                   "-accel",
                                   s.accel,
                                   "-nodefaults",
                                   "-no-user-config",
                                   "-display",
                                   "none",
                                   "-m",
                                   std::to_string(s.memory_mb),
                                   "-smp",
                                   std::to_string(s.cpus),
                                   "-S"};
  // Option and value stay separate arguments, so spaces in a path need no quoting.
  auto add = [&](const char* option, const std::string& value) {
    argv.push_back(option);
    argv.push_back(value);
  };
  if (s.sandbox) add("-sandbox", kSandboxOption);
  add("-drive", "file=" + option_value(s.overlay) + ",if=none,id=disk0,format=qcow2");
  // Any bus other than "sata" is taken as IDE. Port 1, device 0 gives "bus=ide.1,unit=0"; SATA
  // uses the port alone.
  if (s.bus == "sata") {
    add("-device", "ahci,id=sata0");
    add("-device", "ide-hd,drive=disk0,bus=sata0." + std::to_string(s.port));
  } else {
    add("-device", "ide-hd,drive=disk0,bus=ide." + std::to_string(s.port) +
                       ",unit=" + std::to_string(s.device));
  }
  if (!s.floppy.empty()) {
    add("-drive", "file=" + option_value(s.floppy) + ",if=floppy,index=0,format=raw" +
                      (s.floppy_read_only ? ",readonly=on" : ""));
  }
  // The order of the -serial options numbers the guest's ports: console first (COM1), agent second
  // (COM2).
  add("-chardev", std::string("file,id=console,path=") + kConsoleFile);
  add("-serial", "chardev:console");
  add("-chardev", std::string("socket,id=agent,path=") + kAgentSocket + ",server=on,wait=off");
  add("-serial", "chardev:agent");
  add("-chardev", std::string("file,id=guestlog,path=") + kGuestLogFile);
  add("-device", "isa-debugcon,iobase=0x504,chardev=guestlog");
  for (size_t i = 0; i < s.shares.size(); ++i) {
    // Numbered by position, so ids stay distinct whatever the tags hold.
    std::string id = "share" + std::to_string(i);
    add("-fsdev", "local,id=" + id + ",path=" + option_value(s.shares[i].path) +
                      ",security_model=" + share_model_name(s.shares[i].model));
    add("-device", "virtio-9p-pci,fsdev=" + id + ",mount_tag=" + option_value(s.shares[i].tag));
  }
  if (s.nic) {
    std::string netdev = std::string("user,id=net0,restrict=") + (s.restricted ? "on" : "off");
    for (const QEMU_FORWARD& f : s.forwards) {
      netdev += ",hostfwd=" + f.protocol + ":" + option_value(s.forward_address) + ":" +
                std::to_string(f.host_port) + "-:" + std::to_string(f.guest_port);
    }
    add("-netdev", netdev);
    add("-device", "e1000,netdev=net0");
    // The byte counters: each packet's length, one byte of it kept
    // (net_counter.h reads and frees what it has counted).
    add("-object", std::string("filter-dump,id=from-guest,netdev=net0,queue=rx,maxlen=1,file=") +
                       kGuestToHostDump);
    add("-object", std::string("filter-dump,id=to-guest,netdev=net0,queue=tx,maxlen=1,file=") +
                       kHostToGuestDump);
  }
  if (s.display) add("-device", "VGA");
  add("-device", "pvpanic");
  // A guest that panics stays paused instead of QEMU exiting.
  add("-action", "panic=pause");
  // Two monitors, since a QMP socket serves one client at a time.
  add("-chardev",
      std::string("socket,id=qmp-events,path=") + kQmpEventSocket + ",server=on,wait=off");
  add("-mon", "chardev=qmp-events,mode=control");
  add("-chardev", std::string("socket,id=qmp,path=") + kQmpCommandSocket + ",server=on,wait=off");
  add("-mon", "chardev=qmp,mode=control");
  return argv;
}
