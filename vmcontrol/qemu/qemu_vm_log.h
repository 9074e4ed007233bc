// What a failed QEMU VM leaves for the job's log: the "VM Execution Log"
// text (QEMU's own errors and the last lines of the guest's console, read
// in bounded amounts and cleaned of control characters, since the guest
// writes its console), and the cause of the failure read from QEMU's texts
// and its end, for the driver's decision between a lost job, a temporary
// exit and a VM crash.
#ifndef QUARVEL_VMCONTROL_QEMU_QEMU_VM_LOG_H_
#define QUARVEL_VMCONTROL_QEMU_QEMU_VM_LOG_H_

#include <cstddef>
#include <string>

// The last `max_bytes` of a file as whole lines: a line cut by the start of
// the window is dropped, and so is the text after the last line feed unless
// `keep_unfinished` (QEMU's last message has no line feed). "" when the
// file cannot be read.
std::string read_tail_lines(const std::string& path, size_t max_bytes, bool keep_unfinished);

// Text that a guest (or QEMU quoting one) wrote, made safe for the log:
// printable ASCII, tab and line feed are kept, carriage returns dropped,
// every other byte (escape sequences, bytes of 0x80 and more) becomes '?'.
std::string sanitized_log_text(const std::string& text);

// How much of QEMU's standard error the VM log and the diagnosis read:
// its last bytes, the unfinished last line kept (read_tail_lines).
constexpr size_t kQemuErrorsTail = 4000;
// How much of the guest's console the VM log, the diagnosis and the boot
// check read: its last bytes, in whole lines.
constexpr size_t kConsoleTail = 4000;

// The VM Execution Log: QEMU's standard error (its last 4000 bytes) and the
// guest console's last 4000 bytes of whole lines, each under a heading:
// "QEMU's errors (FILE):\n...\nGuest console, last lines (FILE):\n...",
// each console line behind "Guest console: ".
// A missing or empty file reads "(none)". The second form takes the
// errors' tail as already read from `errors_path`.
std::string qemu_execution_log(const std::string& errors_path, const std::string& console_path);
std::string qemu_execution_log(const std::string& errors_path, const std::string& errors_tail,
                               const std::string& console_path);

enum QEMU_FAILURE {
  QEMU_FAILURE_NONE,        // no failure: running, or an orderly end
  QEMU_HOST_OUT_OF_MEMORY,  // "cannot set up guest memory": temporary exit
  QEMU_PORT_TAKEN,          // a forward or the VNC server could not bind its port
  QEMU_BAD_IMAGE,           // a disk QEMU or qemu-img cannot open or read
  QEMU_DISK_FULL,           // "No space left on device" while writing a disk
  QEMU_KVM_FAILED,          // KVM stopped the guest ("internal-error")
  QEMU_GUEST_PANIC,         // the guest kernel panicked
  QEMU_GUEST_NO_BOOT,       // the guest's boot loader could not start its kernel
  QEMU_KILLED,              // QEMU was ended from outside (VirtualBox's "aborted")
  QEMU_FAILED_OTHER,        // QEMU failed for a reason not known here
};

// What the controller saw of QEMU's end.
struct QEMU_END {
  std::string errors;          // QEMU's standard error (or qemu-img's output), its tail
  std::string console;         // the guest console's tail
  std::string status;          // the last QMP status seen ("guest-panicked", ...)
  bool ended = false;          // the QEMU process has ended
  int wait_status = 0;         // its raw wait status, when it has
  bool stopped_by_us = false;  // the wrapper asked it to quit or killed it
};

struct QEMU_DIAGNOSIS {
  QEMU_FAILURE failure = QEMU_FAILURE_NONE;
  // The words for the log: the failing line (cleaned) or the panic line;
  // for a bad image its path first. "" without a failure.
  std::string detail;
};

// Reads the cause from QEMU's texts and end; the first of these decides:
// host memory, forwarded port, disk full, bad image, KVM, guest panic,
// killed from outside, any other non-zero end.
QEMU_DIAGNOSIS classify_qemu_failure(const QEMU_END& end);

// What the end of a guest's console says of a boot that cannot go on: its
// boot loader's failure ("Booting kernel failed: ..."), a kernel stopped in
// a panic before any panic driver could tell ("---[ end Kernel panic ...")
// or a boot loader started again and again (the guest resets while it
// boots). Each is read from the last whole line, or the banner count, of
// the console's tail, so that a guest that goes on past such a line is not
// taken for one that stopped. "" for none; else the cause in words.
std::string console_boot_failure(const std::string& console);

// True when the console's last whole line ends a kernel panic: a guest
// kernel that stopped there never goes on.
bool console_stopped_in_panic(const std::string& console);

// The failure's name for the log ("host out of memory", ...).
const char* qemu_failure_name(QEMU_FAILURE failure);

#endif  // QUARVEL_VMCONTROL_QEMU_QEMU_VM_LOG_H_
