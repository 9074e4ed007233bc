#include "runtime/status_wake.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "lib/clock.h"

static_assert(sizeof(WAKE_WORD) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the futex word is a plain 32-bit word");

namespace {

// Changes of the watched requests signalled and not yet taken.
WAKE_WORD status_changes;

uint32_t* futex_word(WAKE_WORD& word) {
  return reinterpret_cast<uint32_t*>(&word.pending);
}

}  // namespace

void wake_word_signal(WAKE_WORD& word) {
  int saved_errno = errno;  // a handler must leave errno as it found it
  word.pending.fetch_add(1);
  syscall(SYS_futex, futex_word(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  errno = saved_errno;
}

bool wake_word_wait_until(WAKE_WORD& word, double deadline) {
  for (;;) {
    if (word.pending.exchange(0) != 0) return true;
    double remaining = deadline - monotonic_seconds();
    if (remaining <= 0) return false;
    timespec timeout;
    timeout.tv_sec = static_cast<time_t>(remaining);
    timeout.tv_nsec = static_cast<long>((remaining - static_cast<double>(timeout.tv_sec)) * 1e9);
    // Sleeps only while the word is still 0: a wake signalled since the
    // exchange above returns at once. Alarms and spurious wakes loop.
    syscall(SYS_futex, futex_word(word), FUTEX_WAIT_PRIVATE, 0, &timeout, nullptr, 0);
  }
}

uint32_t watched_status(const RUNTIME_STATUS& status) {
  return (status.suspended != 0 ? 1u : 0u) | (status.quit_requested != 0 ? 2u : 0u) |
         (status.abort_requested != 0 ? 4u : 0u) | (status.client_lost != 0 ? 8u : 0u) |
         (status.suspend_network != 0 ? 16u : 0u);
}

void signal_status_change() {
  wake_word_signal(status_changes);
}

bool wait_for_status_change(double seconds) {
  if (seconds > 0 && !real_clock_installed()) {
    sleep_seconds(seconds);
    return status_changes.pending.exchange(0) != 0;
  }
  return wake_word_wait_until(status_changes, monotonic_seconds() + seconds - 0.01);
}
