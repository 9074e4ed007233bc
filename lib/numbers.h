// The one place where a real number becomes an integer, and where a text
// from a file or the command line becomes a number. Casting a double that
// is out of the target's range, or not a number at all, is undefined
// behaviour, and atof/atoi read "1x" as 1 and "abc" as 0 without a word;
// every such conversion in the system goes through these checks so that an
// odd value from a file, the client or the command line is clamped to a
// documented range or refused, never cast or guessed blindly.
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

// The whole of `text` (leading blanks allowed, nothing after the number)
// as a C strtod number that is finite. A value too small for a double is
// the 0 or tiny value strtod gives. False, `out` unchanged, for an empty
// text, trailing characters, overflow, NaN or infinity.
bool parse_real(const char* text, double& out);

// The whole of `text` as a C strtol number in `base` (0: base detection,
// 0x hexadecimal and a leading 0 octal) that fits 32 bits. False, `out`
// unchanged, otherwise.
bool parse_int32(const char* text, int32_t& out, int base = 0);

// A duration in seconds the driver keeps across restarts: finite, not
// negative and within the 32-bit range that snapshot names and logs use.
bool valid_seconds(double value);

#endif  // QUARVEL_LIB_NUMBERS_H_
