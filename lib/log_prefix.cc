/*
 * Formats the time into a local stamp first, then joins it with the process id in the caller's
 * buffer, so a step that fails can replace the whole result with a short text naming the call. The
 * escaping function is independent of this and works on one byte at a time.
 */
#include "lib/log_prefix.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "lib/bounded_string.h"
#include "lib/clock.h"

char* format_log_prefix(char* buffer, size_t size, bool with_date) {
  if (size == 0) return buffer;
  time_t now = static_cast<time_t>(now_seconds());
  if (now == static_cast<time_t>(-1)) {
    copy_bounded(buffer, "time() failed", size);
    return buffer;
  }
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) {
    copy_bounded(buffer, "localtime() failed", size);
    return buffer;
  }
  char stamp[256];
  size_t length = with_date ? strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local)
                            : strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  if (length == 0) {
    copy_bounded(buffer, "strftime() failed", size);
    return buffer;
  }
  if (snprintf(buffer, size, "%s (%d):", stamp, static_cast<int>(getpid())) < 0) {
    copy_bounded(buffer, "sprintf() failed", size);
  }
  buffer[size - 1] = '\0';
  return buffer;
}

char* driver_msg_prefix(char* buffer, size_t size) {
  return format_log_prefix(buffer, size, true);
}

std::string log_safe_text(const std::string& text, bool escape_quotes) {
  std::string out;
  for (unsigned char c : text) {
    // Because c is unsigned, bytes from 0x80 up, such as those of UTF-8 letters, pass unchanged. A
    // line feed comes out as the four characters \x0a.
    if (c < 0x20 || c == 0x7f || (escape_quotes && (c == '"' || c == '\\'))) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}
