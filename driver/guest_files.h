// The trust boundary between the host and the guest. Everything below
// "shared" in the slot directory is written by the guest, which is not
// trusted: it may plant symbolic links (to the file or to any directory on
// the way), FIFOs, devices or huge sparse files. Every file the wrapper
// reads, writes or deletes there goes through this module, which reaches
// it from a descriptor of the directory it lies in, component by component
// without following links, takes regular files only, bounds what it reads
// and creates files only where nothing stands (a planted link is replaced,
// never written through). All calls run on the driver's main thread.
#ifndef QUARVEL_DRIVER_GUEST_FILES_H_
#define QUARVEL_DRIVER_GUEST_FILES_H_

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "vmcontrol/vm_control.h"

// Trigger files become trickle messages, which are small: a larger one is
// refused (one WARNING line) and removed unread.
constexpr size_t kTriggerFileCap = 64 * 1024;
// The progress file is read from its last bytes only.
constexpr size_t kProgressTail = 32;

// What stands at a path below the slot, looked at without following links.
enum GUEST_ENTRY_KIND {
  GUEST_MISSING,  // nothing there
  GUEST_REGULAR,  // a regular file
  GUEST_LINK,     // the entry itself is a symbolic link
  GUEST_OTHER,    // a directory, FIFO, device or socket
  GUEST_BLOCKED,  // a directory on the way is a link or not a directory
};

struct GUEST_ENTRY {
  GUEST_ENTRY_KIND kind = GUEST_MISSING;
  off_t size = 0;  // for a regular file
};

// Paths are relative to the slot directory, such as "shared/result_1" or
// "shared/sub/progress"; ".", empty components and a trailing "/" are
// ignored. An absolute path or one with a ".." component is refused with
// -225 by every call below.

// The kind of entry at `path`. 0 or -225.
int guest_entry(const std::string& path, GUEST_ENTRY& entry);

// Reads the regular file at `path` whole into `out` when it holds at most
// `cap` bytes. 0; -161 when nothing is there; -131 when it is larger (it is
// not read); -121 when it is a link, sits behind one or is not a regular
// file; -225 for a refused name; -102 when reading fails. On any failure
// `out` is empty and `why` holds a short reason for a log line.
int guest_read_capped(const std::string& path, size_t cap, std::string& out, std::string& why);

// Reads the last `tail` bytes (all of a shorter file). Codes as above
// without -131.
int guest_read_tail(const std::string& path, size_t tail, std::string& out, std::string& why);

// Removes the entry at `path` (a link is removed itself, never what it
// points at) from its own directory's descriptor. 0 also when nothing is
// there; -110 when it cannot be removed (a directory, or behind a link).
int guest_remove(const std::string& path);

// Copies the slot file `source` (links followed: it is the project's file)
// to `path` below "shared", created only where nothing stands, with the
// source's permissions masked to 0755 (no write for group and others, no
// set-id bits). A link standing at `path` is removed first and
// `replaced_link` set. 0; -108 when either file cannot be opened; -105 when
// writing falls short (the partial copy is removed); -225 for a refused name.
int guest_copy_in(const std::string& source, const std::string& path, bool& replaced_link);

// The last number within the final 32 bytes of the progress file, clamped
// to 0..1; unchanged when the file cannot be read or those bytes hold no
// whole line (a line they cut into is not read). A refused file is
// reported once, not on every pass.
void read_progress_file(double& fraction, const VM_CONTROL& control);

// Sends each trigger file in "shared" as a trickle named after it, one
// message at a time: a file is sent only once the client has taken the
// previous message, and deleted once sent; files that cannot be sent yet
// stay for a later pass. Links, other kinds and oversized files are
// refused (reported once); links and oversized files are removed, other
// kinds and files behind a linked folder are left where they are. True when a
// trigger file is still waiting to be sent.
bool scan_trickle_triggers(const VM_CONTROL& control);

// Copies each copy_to_shared file into "shared", as the start-up sequence
// does once, with one line per file.
void copy_files_to_shared(const VM_CONTROL& control);

// Forgets which refusals were already reported (for tests).
void reset_guest_warnings();
// Resolves paths component by component with openat even where openat2 is
// available (for tests of the fallback).
extern bool guest_files_force_fallback;

#endif  // QUARVEL_DRIVER_GUEST_FILES_H_
