// The QEMU command line built from a plain record of settings: the disk on
// its bus, the floppy, the serial ports, the shares with a mapped model,
// the restricted user network with its forwards and byte counters, the
// sandbox and the control sockets.
#include "qemu/qemu_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The command line as one text, arguments between " | ".
std::string line(const QEMU_SETTINGS& settings) {
  std::string out;
  for (const std::string& arg : qemu_command_line(settings)) out += arg + " | ";
  return out;
}

QEMU_SETTINGS example() {
  QEMU_SETTINGS s;
  s.vdi = "/slot/job, image.vdi";
  s.overlay = "/vm/Snapshots/disk.qcow2";
  s.memory_mb = 256;
  s.cpus = 2;
  s.floppy = "/slot/floppy.img";
  s.shares = {{"shared", "/slot/shared,dir", SHARE_MODEL::MAPPED_XATTR}};
  s.forwards = {{"tcp", 8080, 80}};
  return s;
}

TEST(QemuCommandLine, FollowsTheSettings) {
  std::string text = line(example());
  for (const std::string& part : {
           std::string("qemu-system-x86_64 | -accel | tcg | -nodefaults | -no-user-config | "
                       "-display | none | -m | 256 | -smp | 2 | -S | "),
           std::string("-drive | file=/vm/Snapshots/disk.qcow2,if=none,id=disk0,format=qcow2 | "
                       "-device | ide-hd,drive=disk0,bus=ide.0,unit=0 | "),
           std::string("-drive | file=/slot/floppy.img,if=floppy,index=0,format=raw | "),
           std::string(
               "-chardev | file,id=console,path=console.log | -serial | chardev:console | "),
           std::string("-chardev | socket,id=agent,path=agent.sock,server=on,wait=off | -serial | "
                       "chardev:agent | "),
           std::string("-device | isa-debugcon,iobase=0x504,chardev=guestlog | "),
           // The share's path keeps its comma (doubled in QEMU's options),
           // and nothing the guest makes in it is a host link or device.
           std::string(
               "-fsdev | local,id=share0,path=/slot/shared,,dir,security_model=mapped-xattr "
               "| -device | virtio-9p-pci,fsdev=share0,mount_tag=shared | "),
           std::string("-netdev | user,id=net0,restrict=on,hostfwd=tcp:127.0.0.1:8080-:80 | "
                       "-device | e1000,netdev=net0 | "),
           std::string(
               "filter-dump,id=from-guest,netdev=net0,queue=rx,maxlen=1,file=net-from-guest."
               "pcap | "),
           std::string(
               "filter-dump,id=to-guest,netdev=net0,queue=tx,maxlen=1,file=net-to-guest.pcap "
               "| "),
           std::string("-device | pvpanic | -action | panic=pause | "),
           std::string("socket,id=qmp-events,path=qmp-events.sock,server=on,wait=off | -mon | "
                       "chardev=qmp-events,mode=control | "),
           std::string("socket,id=qmp,path=qmp.sock,server=on,wait=off | -mon | "
                       "chardev=qmp,mode=control | "),
       }) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\nin: " << text;
  }
  // The VDI itself is never given to QEMU: it stays the untouched base.
  EXPECT_EQ(text.find("job, image.vdi"), std::string::npos) << text;
  // No monitor or serial port on a terminal, no sandbox and no screen
  // unless asked for.
  for (const char* absent : {"stdio", "-monitor", "-sandbox", "security_model=none", "VGA"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << " in: " << text;
  }
}

TEST(QemuCommandLine, SataNoNicARestoredFloppyAMappedFileShareTheSandboxAndAScreen) {
  QEMU_SETTINGS s = example();
  s.display = true;
  s.bus = "sata";
  s.port = 1;
  s.nic = false;
  s.floppy = "/slot/floppy,1.img";
  s.floppy_read_only = true;
  s.shares[0].model = SHARE_MODEL::MAPPED_FILE;
  s.sandbox = true;
  s.accel = "kvm";
  std::string text = line(s);
  for (const std::string& part : {
           std::string("-accel | kvm | "),
           std::string("-device | ahci,id=sata0 | -device | ide-hd,drive=disk0,bus=sata0.1 | "),
           std::string("file=/slot/floppy,,1.img,if=floppy,index=0,format=raw,readonly=on | "),
           std::string("path=/slot/shared,,dir,security_model=mapped-file | "),
           std::string("-sandbox | on,obsolete=deny,elevateprivileges=deny,spawn=deny,"
                       "resourcecontrol=deny | "),
           std::string("-display | none | "),  // no window: the remote desktop shows it
           std::string("-device | VGA | "),
       }) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\nin: " << text;
  }
  EXPECT_EQ(text.find("-netdev"), std::string::npos) << text;
  EXPECT_EQ(text.find("filter-dump"), std::string::npos) << text;
}

}  // namespace
