// QEMU's texts and the guest's console as the failure reader sees them: any
// bytes become QEMU's error output and the console (split at the first zero
// byte), a QMP status (chosen by the first byte) and a version output. The
// words that reach the log must hold no control character and no line
// break; a version only digits and dots; a tail of a file only its last
// whole lines.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vmcontrol/qemu/qemu_environment.h"
#include "vmcontrol/qemu/qemu_vm_log.h"

namespace {

void check_clean(const std::string& text, bool lines_allowed) {
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte == '\n' && lines_allowed) continue;
    if (byte != '\t' && (byte < 0x20 || byte >= 0x7f)) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* statuses[] = {"",         "running", "guest-panicked", "internal-error",
                            "shutdown", "paused"};
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t split = input.find('\0');
  QEMU_END end;
  end.errors = input.substr(0, split);
  end.console = split == std::string::npos ? "" : input.substr(split + 1);
  end.status = statuses[data[0] % 6];
  end.ended = (data[0] & 8) != 0;
  end.stopped_by_us = (data[0] & 16) != 0;
  end.wait_status = (data[0] & 32) != 0 ? 9 : (data[0] & 64) << 2;
  QEMU_DIAGNOSIS d = classify_qemu_failure(end);
  check_clean(d.detail, false);
  if ((d.failure == QEMU_FAILURE_NONE) != d.detail.empty()) abort();
  check_clean(sanitized_log_text(input), true);

  std::string version;
  if (parse_qemu_version(input, version)) {
    if (version.empty() || version.find_first_not_of("0123456789.") != std::string::npos) abort();
  }

  char path[] = "/tmp/fuzz-qemu-tail-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return 0;
  if (write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) abort();
  close(fd);
  size_t window = 1 + data[0] * 4;
  std::string tail = read_tail_lines(path, window, (data[0] & 1) != 0);
  unlink(path);
  if (tail.size() > window) abort();
  if (tail.empty()) return 0;
  // Where the tail ends: the file's end, or (without the unfinished line)
  // just after its last line feed.
  size_t stop = input.size();
  if ((data[0] & 1) == 0) {
    if (tail.back() != '\n') abort();
    stop = input.rfind('\n') + 1;
  }
  size_t at = stop - tail.size();
  if (stop < tail.size() || input.compare(at, tail.size(), tail) != 0) abort();
  // It starts the file or a line, inside the window.
  if (at != 0 && input[at - 1] != '\n') abort();
  if (input.size() - at > window) abort();
  return 0;
}
