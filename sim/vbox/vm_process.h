// The process of a running stand-in VM: it writes the VM log, runs the
// guest script found in the disk image (or idles), keeps its position for
// snapshots, counts network traffic while the cable is connected, honours
// the CPU cap, and ends on SIGTERM (power-off) or when the guest stops.
//
// A guest script is a disk image whose first line is "#!quarvel-guest";
// each further line is a step:
//   cpu SECONDS          use the CPU for that much running time
//   sleep SECONDS        wait that long while running
//   write PATH TEXT      write TEXT (\n and \t escapes) to PATH in the
//                        shared folder; append PATH TEXT adds to it
//   symlink PATH TARGET  plant a symbolic link in the shared folder
//   log TEXT             a "Guest Log:" line in the VM log
//   read-floppy PATH     wait (up to a minute) for a text on the floppy,
//                        read it as the guest does and write it to PATH in
//                        the shared folder
//   net BYTES            send and receive that many bytes (cable connected)
//   oom                  report the guest out of memory (EXIT_OUT_OF_MEMORY)
//   host-error CODE      the hypervisor fails with CODE (a VERR_ name) and
//                        the VM aborts; as the first step, start-error CODE
//                        makes startvm itself fail with CODE in the log
//   poweroff | crash | guru   the guest powers off, the VM aborts, or it
//                        stops in guru meditation
//   saved | abort-saved  the VM is saved (as from the VirtualBox window), or
//                        aborts while a saved state exists (7.x shows
//                        "aborted-saved", older series "aborted")
//   idle                 run until powered off (also the end of a script)
// Lines starting with "#" and empty lines are ignored.
#ifndef QUARVEL_SIM_VBOX_VM_PROCESS_H_
#define QUARVEL_SIM_VBOX_VM_PROCESS_H_

#include <string>
#include <vector>

struct GUEST_STEP {
  std::string verb;
  std::string argument;
};

// The steps of a guest script; false when the file is no guest script.
bool read_guest_script(const std::string& image_path, std::vector<GUEST_STEP>& steps);

// Runs the VM of this settings file until it powers off: a real guest
// under QEMU when its disk is a VDI (real_guest.h). Never returns.
[[noreturn]] void run_vm_process(const std::string& settings_path, const std::string& start);

#endif  // QUARVEL_SIM_VBOX_VM_PROCESS_H_
