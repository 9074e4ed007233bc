// Wall-clock time and sleeping. Everything in the system that waits goes
// through one process-wide seam so that tests can replace it and exercise
// back-offs, retries and time-outs without waiting; the product always
// uses the real clock.
#ifndef QUARVEL_LIB_CLOCK_H_
#define QUARVEL_LIB_CLOCK_H_

class CLOCK {
 public:
  virtual ~CLOCK() = default;
  // Seconds since the epoch, with microseconds.
  virtual double now() = 0;
  // One uninterrupted-or-interrupted sleep of whole `seconds` plus
  // `microseconds`; it may end early, as a real sleep does on a signal.
  virtual void pause(long seconds, long microseconds) = 0;
};

// The real clock (gettimeofday and nanosleep).
CLOCK* real_clock();

// Installs `clock` for the whole process (nullptr restores the real one)
// and returns the previous one. The caller keeps ownership. Any thread may
// call it, but tests swap it only while no other thread sleeps.
CLOCK* set_clock(CLOCK* clock);

// True while no test clock is installed. Waits that are not sleeps (on a
// descriptor, say) use it to fall back to the seam under a test clock.
bool real_clock_installed();

// Wall-clock time as seconds since the epoch (seconds + microseconds / 1e6).
double now_seconds();

// Seconds of the monotonic clock, never through the seam: for deadlines
// that must hold in real time whatever clock is installed. Thread-safe.
double monotonic_seconds();

// Sleeps for `seconds`, resuming after interruptions until the time is up
// (within 10 ms): whole seconds first, then the fraction in microseconds.
// A request of 0 makes one sleep of 0 microseconds.
void sleep_seconds(double seconds);

#endif  // QUARVEL_LIB_CLOCK_H_
