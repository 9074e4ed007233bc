// Ends the job loop's sleep between passes as soon as the client changes
// one of the requests the loop must act on at once: suspend or resume,
// quit, abort, client loss, network use. The timer thread signals after it
// has stored the new flags; the job's main thread waits. Without a change
// the wait lasts as long as asked, so the loop's cadence is unchanged.
#ifndef QUARVEL_RUNTIME_STATUS_WAKE_H_
#define QUARVEL_RUNTIME_STATUS_WAKE_H_

#include <atomic>
#include <cstdint>

#include "runtime/talve.h"

// A word one thread sleeps on and any thread or signal handler wakes: under
// the job loop's wait for a changed request, and under the timer thread's
// wait for its next tick. A futex, unlike a descriptor polled, costs next to
// nothing each time a signal interrupts the wait.
struct WAKE_WORD {
  std::atomic<uint32_t> pending{0};  // wakes signalled and not yet taken
};

// Wakes the word's sleeper, or ends its next wait at once. Any thread;
// async-signal-safe (a lock-free atomic add and a futex wake).
void wake_word_signal(WAKE_WORD& word);

// Sleeps until `deadline` on the monotonic clock (monotonic_seconds) or a
// wake, whichever comes first; signals do not end it. Returns true when a
// wake ended it (or was pending) and consumes it. For one sleeper.
bool wake_word_wait_until(WAKE_WORD& word, double deadline);

// The watched requests of `status` packed into one word: two words differ
// exactly when one of them changed.
uint32_t watched_status(const RUNTIME_STATUS& status);

// Tells the waiter that a watched request changed. A change signalled while
// nobody waits ends the next wait at once, so none is lost between a pass's
// reading of the flags and its sleep. Any thread; async-signal-safe (a
// lock-free atomic add and a futex wake).
void signal_status_change();

// Sleeps for up to `seconds` (ending up to 10 ms early, as sleep_seconds
// does), less when a change is signalled; SIGALRM and other interruptions
// do not end it. Returns true when a change ended it (or was pending),
// and consumes that change. With `seconds` of 0 or less it only takes a
// pending change. While a test clock is installed it sleeps on that clock
// for the whole time and then takes a pending change. For the job's main
// thread (one waiter).
bool wait_for_status_change(double seconds);

#endif  // QUARVEL_RUNTIME_STATUS_WAKE_H_
