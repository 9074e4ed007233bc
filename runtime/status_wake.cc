#include "runtime/status_wake.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "lib/clock.h"

namespace {

// The event counter both sides share, made once for the process; -1 when
// the system refused one (the wait then simply sleeps).
int wake_fd() {
  static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

// Takes a pending change, without waiting.
bool take_change(int fd) {
  eventfd_t count = 0;
  for (;;) {
    if (read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

uint32_t watched_status(const RUNTIME_STATUS& status) {
  return (status.suspended != 0 ? 1u : 0u) | (status.quit_requested != 0 ? 2u : 0u) |
         (status.abort_requested != 0 ? 4u : 0u) | (status.client_lost != 0 ? 8u : 0u) |
         (status.suspend_network != 0 ? 16u : 0u);
}

void signal_status_change() {
  int fd = wake_fd();
  if (fd < 0) return;
  // The counter only grows until the waiter takes it; a failed write means
  // it is full, and so already signalled.
  eventfd_t one = 1;
  while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool wait_for_status_change(double seconds) {
  int fd = wake_fd();
  if (seconds > 0 && (fd < 0 || !real_clock_installed())) {
    sleep_seconds(seconds);
    return fd >= 0 && take_change(fd);
  }
  if (fd < 0) return false;
  double end_time = now_seconds() + seconds - 0.01;
  for (;;) {
    double remaining = end_time - now_seconds();
    if (remaining <= 0) return take_change(fd);
    timespec timeout;
    timeout.tv_sec = static_cast<time_t>(remaining);
    timeout.tv_nsec = static_cast<long>((remaining - static_cast<double>(timeout.tv_sec)) * 1e9);
    pollfd ready = {fd, POLLIN, 0};
    if (ppoll(&ready, 1, &timeout, nullptr) > 0 && take_change(fd)) return true;
  }
}
