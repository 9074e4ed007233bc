// The VM Execution Log of a QEMU VM and the cause of its failure.
#include "vmcontrol/qemu/qemu_vm_log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vmcontrol/qemu/qemu_acceleration.h"

namespace {


// The whole line around `at`, without its line feed.
std::string line_at(const std::string& text, size_t at) {
  // `at` must not sit on a line feed: rfind would return that very position, and the start would
  // then lie past the end. The callers pass the place of a found word or of a non-blank character.
  size_t start = text.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  size_t end = text.find('\n', at);
  return text.substr(start, end == std::string::npos ? end : end - start);
}

// Subtracting this from `at` gives the column inside what line_at returns, which is how the panic
// text is cut out of its line.
size_t line_start(const std::string& text, size_t at) {
  size_t start = text.rfind('\n', at);
  return start == std::string::npos ? 0 : start + 1;
}

// The line holding `words`, its last one, cleaned; "" when there is none.
std::string last_line_with(const std::string& text, const char* words) {
  // The latest match wins when a message was printed more than once. The returned line contains
  // the words, so callers can take "" as "not found".
  size_t at = text.rfind(words);
  return at == std::string::npos ? "" : sanitized_log_text(line_at(text, at));
}

// QEMU's drive errors read "qemu-system-x86_64: -drive file=PATH,...:
// MESSAGE"; qemu-img's "qemu-img: Could not open 'PATH': MESSAGE".
bool bad_image_line(const std::string& errors, std::string& detail) {
  size_t at = errors.find(": -drive file=");
  if (at != std::string::npos) {
    std::string line = line_at(errors, at);
    // Searched again because `at` counts from the start of the whole text, not of this line. The
    // 14 below is the length of the marker, so `file` points at the path's first character.
    size_t option = line.find(": -drive file=");
    size_t file = option + 14;
    // The path ends at the first comma or colon, whichever comes first.
    size_t comma = line.find_first_of(",:", file);
    std::string path = line.substr(file, comma == std::string::npos ? comma : comma - file);
    // Starting two characters in skips the marker's own ": ". For "qemu-system-x86_64: -drive
    // file=/a.img,format=raw: Could not open" the detail becomes "/a.img: Could not open".
    size_t message = line.find(": ", option + 2);
    detail = sanitized_log_text(path) + ": " +
             sanitized_log_text(message == std::string::npos ? line : line.substr(message + 2));
    return true;
  }
  at = errors.find("qemu-img: ");
  if (at != std::string::npos) {
    std::string line = line_at(errors, at);
    size_t words = line.find("qemu-img: ") + 10;
    size_t quote = line.find('\'', words);
    // A missing quote travels on as npos: the path stays empty and the detail is everything after
    // "qemu-img: ". With both quotes, "qemu-img: Could not open 'd.img': Not a directory" gives
    // "d.img: Not a directory".
    size_t close = quote == std::string::npos ? quote : line.find('\'', quote + 1);
    std::string path = close == std::string::npos ? "" : line.substr(quote + 1, close - quote - 1);
    size_t message = close == std::string::npos ? std::string::npos : line.find(": ", close);
    detail = (path.empty() ? "" : sanitized_log_text(path) + ": ") +
             sanitized_log_text(message == std::string::npos ? line.substr(words)
                                                             : line.substr(message + 2));
    return true;
  }
  return false;
}

// The last non-empty line of a text, cleaned.
std::string last_line(const std::string& text) {
  // Trailing blank lines are skipped, and the position found is never a line feed, as line_at
  // needs.
  size_t end = text.find_last_not_of("\n\r ");
  if (end == std::string::npos) return "";
  return sanitized_log_text(line_at(text, end));
}

// Boot loaders' banners, at the start of a console line: the boot loader
// starting again is the guest resetting.
const char* const kBootBanners[] = {"SYSLINUX ", "ISOLINUX ", "EXTLINUX ", "GNU GRUB "};
constexpr int kBootLoops = 3;

}  // namespace

// The console up to its last line feed: a prompt waiting for input is
// no line of its own.
std::string whole_lines(const std::string& console) {
  size_t feed = console.rfind('\n');
  return feed == std::string::npos ? "" : console.substr(0, feed + 1);
}

bool console_stopped_in_panic(const std::string& console) {
  // Only the last non-blank whole line counts, so a console that printed anything after the
  // closing panic line does not match.
  return last_line(whole_lines(console)).find("end Kernel panic - not syncing") !=
         std::string::npos;
}

std::string console_boot_failure(const std::string& console) {
  std::string last = last_line(whole_lines(console));
  if (last.find("Booting kernel failed") != std::string::npos) {
    return "its boot loader could not start the kernel: " + last;
  }
  if (console_stopped_in_panic(console)) {
    // The check above looked at the same last line, so the words are there. "---[ end Kernel panic
    // - not syncing: VFS ]---" is cut to "Kernel panic - not syncing: VFS"; without the closing
    // mark the rest of the line is kept.
    size_t at = last.find("Kernel panic - not syncing");
    return last.substr(at, last.rfind(" ]---") == std::string::npos ? std::string::npos
                                                                     : last.rfind(" ]---") - at);
  }
  int starts = 0;
  for (const char* banner : kBootBanners) {
    // The leading line feed lets a banner match only at the start of a line. One at the very first
    // byte of the text is not counted, as nothing precedes it. The count is summed over all
    // banners.
    std::string at_line = std::string("\n") + banner;
    for (size_t at = console.find(at_line); at != std::string::npos;
         at = console.find(at_line, at + 1)) {
      ++starts;
    }
  }
  if (starts >= kBootLoops) {
    return "the guest resets while it boots (its boot loader started " + std::to_string(starts) +
           " times)";
  }
  return "";
}

std::string read_tail_lines(const std::string& path, size_t max_bytes, bool keep_unfinished) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "";
  struct stat info;
  // Only a regular file has a size from which the window can be computed.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return "";
  }
  off_t size = info.st_size;
  // With 5000 bytes and a limit of 4000, reading starts at 1000. The size is taken once, so text
  // appended later is left out.
  off_t start = size > static_cast<off_t>(max_bytes) ? size - static_cast<off_t>(max_bytes) : 0;
  std::string text;
  text.resize(static_cast<size_t>(size - start));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t got = pread(fd, &text[done], text.size() - done, start + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file became shorter since fstat. Like an error, it ends the loop, and what
    // was read so far is used.
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  close(fd);
  text.resize(done);
  // The window's first line is whole only when it starts the file or
  // follows a line feed.
  if (start > 0) {
    // Stays 0 when the byte cannot be read, so the first line is then treated as cut and dropped.
    char before = 0;
    int again = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (again >= 0) {
      if (pread(again, &before, 1, start - 1) != 1) before = 0;
      close(again);
    }
    if (before != '\n') {
      // For "ab\ncd\n" and a limit of 4 the window is "\ncd\n", and the rest of the cut line goes,
      // leaving "cd\n". A window without a line feed is one cut line and is emptied.
      size_t feed = text.find('\n');
      text.erase(0, feed == std::string::npos ? text.size() : feed + 1);
    }
  }
  if (!keep_unfinished) {
    size_t feed = text.rfind('\n');
    text.erase(feed == std::string::npos ? 0 : feed + 1);
  }
  return text;
}

std::string sanitized_log_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte == '\r') continue;
    out += (byte == '\n' || byte == '\t' || (byte >= 0x20 && byte < 0x7f)) ? c : '?';
  }
  return out;
}

std::string qemu_execution_log(const std::string& errors_path, const std::string& console_path) {
  return qemu_execution_log(errors_path, read_tail_lines(errors_path, kQemuErrorsTail, true),
                            console_path);
}

std::string qemu_execution_log(const std::string& errors_path, const std::string& errors_tail,
                               const std::string& console_path) {
  std::string errors = sanitized_log_text(errors_tail);
  std::string console = sanitized_log_text(read_tail_lines(console_path, kConsoleTail, false));
  auto block = [](std::string text, const char* prefix) {
    if (text.find_first_not_of("\n ") == std::string::npos) return std::string("(none)\n");
    // The loop depends on this: without a final line feed, find would return npos, adding 1 would
    // wrap to 0, and the loop would start over forever. The check above ensures that back() has a
    // character to read.
    if (text.back() != '\n') text += '\n';
    std::string out;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at) + 1;
      out += prefix + text.substr(at, end - at);
      at = end;
    }
    return out;
  };
  // Each line of the guest's console marked as its own, so that none can
  // pass for one of the wrapper's.
  return "QEMU's errors (" + sanitized_log_text(errors_path) + "):\n" + block(errors, "") +
         "Guest console, last lines (" + sanitized_log_text(console_path) + "):\n" +
         block(console, "Guest console: ");
}

// Causes found in the texts are tested first and count even while QEMU runs or after the wrapper
// stopped it; the last two branches need an end the wrapper did not ask for. An end with status 0
// and no known text is no failure.
QEMU_DIAGNOSIS classify_qemu_failure(const QEMU_END& end) {
  QEMU_DIAGNOSIS d;
  const std::string& errors = end.errors;
  std::string line;
  // Each test overwrites `line`, and an empty one passes on to the next. The order matters:
  // bad_image_line accepts any "-drive file=" error, so a drive error that speaks of memory or a
  // full disk must be caught before it.
  if (!(line = last_line_with(errors, "cannot set up guest memory")).empty() ||
      !(line = last_line_with(errors, "Cannot allocate memory")).empty()) {
    d.failure = QEMU_HOST_OUT_OF_MEMORY;
  } else if (!(line = last_line_with(errors, "Could not set up host forwarding rule")).empty() ||
             !(line = last_line_with(errors, "Failed to find an available port")).empty()) {
    d.failure = QEMU_PORT_TAKEN;
  } else if (!(line = last_line_with(errors, "No space left on device")).empty()) {
    d.failure = QEMU_DISK_FULL;
  } else if (bad_image_line(errors, line)) {
    d.failure = QEMU_BAD_IMAGE;
  } else if (kvm_failed_in_guest(end.status, errors)) {
    d.failure = QEMU_KVM_FAILED;
    line = kvm_guest_failure(errors);
  } else if (end.status == "guest-panicked" || console_stopped_in_panic(end.console) ||
             (end.ended && end.console.find("Kernel panic - not syncing") != std::string::npos)) {
    // A panic line further up in the console counts only once QEMU has ended; while it runs, the
    // status or the console's last line has to tell.
    d.failure = QEMU_GUEST_PANIC;
    // The first panic line: the kernel repeats it as "---[ end Kernel
    // panic ... ]---" after the trace. Its time stamp goes; the words stay.
    size_t at = end.console.find("Kernel panic - not syncing");
    line =
        at == std::string::npos
            ? "the guest kernel panicked"
            : sanitized_log_text(line_at(end.console, at).substr(at - line_start(end.console, at)));
  } else if (!(line = console_boot_failure(end.console)).empty()) {
    // A console stopped in a panic was taken by the branch above, so what remains here is a boot
    // loader's failure or repeated starts.
    d.failure = QEMU_GUEST_NO_BOOT;
  } else if (end.ended && !end.stopped_by_us &&
             (WIFSIGNALED(end.wait_status) ||
              errors.find("terminating on signal") != std::string::npos)) {
    d.failure = QEMU_KILLED;
    // QEMU can catch a signal, report it and exit by itself, so its message counts as well as the
    // wait status.
    line = last_line_with(errors, "terminating on signal");
    if (line.empty()) {
      // Without that message the branch was entered through WIFSIGNALED, so the signal number is
      // valid. Signal 9 reads "QEMU was killed by signal 9 (Killed)" on Linux.
      int number = WTERMSIG(end.wait_status);
      const char* name = strsignal(number);
      line = "QEMU was killed by signal " + std::to_string(number) +
             (name != nullptr ? std::string(" (") + name + ")" : "");
    }
  } else if (end.ended && !end.stopped_by_us &&
             (!WIFEXITED(end.wait_status) || WEXITSTATUS(end.wait_status) != 0)) {
    d.failure = QEMU_FAILED_OTHER;
    // QEMU's own last words are preferred; the exit status is named only when it wrote nothing but
    // blanks.
    line = last_line(errors);
    if (line.empty())
      line = "QEMU ended with status " + std::to_string(WEXITSTATUS(end.wait_status));
  }
  if (d.failure != QEMU_FAILURE_NONE) {
    // A line that holds nothing but the words it was found by still names
    // the failure.
    d.detail =
        line.find_first_not_of(' ') == std::string::npos ? qemu_failure_name(d.failure) : line;
  }
  return d;
}

const char* qemu_failure_name(QEMU_FAILURE failure) {
  // There is no default case, so a compiler can warn when a new failure lacks a name. The return
  // after the switch covers values outside the enum.
  switch (failure) {
    case QEMU_FAILURE_NONE:
      return "no failure";
    case QEMU_HOST_OUT_OF_MEMORY:
      return "host out of memory";
    case QEMU_PORT_TAKEN:
      return "port taken";
    case QEMU_BAD_IMAGE:
      return "bad disk image";
    case QEMU_DISK_FULL:
      return "disk full";
    case QEMU_KVM_FAILED:
      return "KVM failed";
    case QEMU_GUEST_PANIC:
      return "guest kernel panic";
    case QEMU_GUEST_NO_BOOT:
      return "the guest could not boot";
    case QEMU_KILLED:
      return "QEMU killed";
    case QEMU_FAILED_OTHER:
      return "QEMU failed";
  }
  return "QEMU failed";
}
