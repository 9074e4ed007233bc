#include "lib/log_prefix.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "lib/bounded_string.h"
#include "lib/clock.h"

char* driver_msg_prefix(char* buffer, size_t size) {
  if (size == 0) return buffer;
  time_t now = static_cast<time_t>(now_seconds());
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) {
    copy_bounded(buffer, "localtime() failed", size);
    return buffer;
  }
  char stamp[256];
  if (strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local) == 0) {
    copy_bounded(buffer, "strftime() failed", size);
    return buffer;
  }
  if (snprintf(buffer, size, "%s (%d):", stamp, static_cast<int>(getpid())) < 0) {
    copy_bounded(buffer, "sprintf() failed", size);
  }
  buffer[size - 1] = '\0';
  return buffer;
}
