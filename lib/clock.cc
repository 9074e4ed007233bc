/*
 * Routes wall-clock reads and sleeps through one atomic pointer, where null stands for the real
 * clock. monotonic_seconds() bypasses that pointer and asks the system directly.
 */
#include "lib/clock.h"

#include <sys/time.h>

#include <atomic>
#include <cmath>
#include <ctime>

namespace {

class REAL_CLOCK final : public CLOCK {
 public:
  double now() override {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000.0;
  }
  void pause(long seconds, long microseconds) override {
    timespec request;
    request.tv_sec = seconds;
    request.tv_nsec = microseconds * 1000;
    nanosleep(&request, nullptr);
  }
};

// Null means the real clock. The real clock is never destroyed: the
// runtime's timer thread may still sleep on it while the process exits.
std::atomic<CLOCK*> current_clock{nullptr};

CLOCK* active_clock() {
  CLOCK* clock = current_clock.load();
  return clock != nullptr ? clock : real_clock();
}

}  // namespace

CLOCK* real_clock() {
  static CLOCK* const clock = new REAL_CLOCK;
  return clock;
}

CLOCK* set_clock(CLOCK* clock) {
  // The real clock is stored as null, whichever way it is passed, because real_clock_installed()
  // tests only for null.
  CLOCK* previous = current_clock.exchange(clock == real_clock() ? nullptr : clock);
  return previous != nullptr ? previous : real_clock();
}

bool real_clock_installed() {
  return current_clock.load() == nullptr;
}

double now_seconds() {
  return active_clock()->now();
}

void sleep_seconds(double seconds) {
  CLOCK* clock = active_clock();
  // The loop aims 10 ms short of the end. For 2.5 seconds it pauses 2 whole seconds, finds about
  // 0.49 left and pauses some 490,000 microseconds; an early wake-up just leaves a larger
  // remainder for the next round.
  double end_time = clock->now() + seconds - 0.01;
  double remaining = seconds;
  do {
    if (remaining >= 1) {
      clock->pause(static_cast<long>(remaining), 0);
    } else {
      long microseconds = static_cast<long>(std::fmod(remaining * 1000000.0, 1000000.0));
      // A negative request would give negative microseconds, so it becomes a zero pause.
      clock->pause(0, microseconds < 0 ? 0 : microseconds);
    }
    remaining = end_time - clock->now();
  } while (remaining > 0);
}

double monotonic_seconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
