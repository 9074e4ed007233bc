// The one place where a real number becomes an integer. Casting a double
// that is out of the target's range, or not a number at all, is undefined
// behaviour; every such conversion in the system goes through these checks
// so that an odd value from a file, the client or the command line is
// clamped to a documented range or refused, never cast blindly.
#ifndef QUARVEL_LIB_NUMBERS_H_
#define QUARVEL_LIB_NUMBERS_H_

#include <cstdint>

// True when `value` is finite and its integer part (toward zero) lies in
// [low, high]; that integer part goes to `out`. False, `out` unchanged,
// otherwise.
bool checked_integer(double value, int64_t low, int64_t high, int64_t& out);

// The integer part of `value` clamped to [low, high]: below `low` (and
// -infinity) gives `low`, above `high` (and +infinity) gives `high`, and a
// value that is not a number gives `fallback`. `clamped`, when not null, is
// set when the value was out of range or not a number.
int64_t clamped_integer(double value, int64_t low, int64_t high, int64_t fallback,
                        bool* clamped = nullptr);

// A duration in seconds the driver keeps across restarts: finite, not
// negative and within the 32-bit range that snapshot names and logs use.
bool valid_seconds(double value);

#endif  // QUARVEL_LIB_NUMBERS_H_
