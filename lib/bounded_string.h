// Bounded copies into the fixed-size text fields of the system (256-byte
// names, 4,096-byte paths, 1,024-byte messages): a long value is cut and
// always terminated, never overflowed.
#ifndef QUARVEL_LIB_BOUNDED_STRING_H_
#define QUARVEL_LIB_BOUNDED_STRING_H_

#include <cstddef>

// Copies `source` into `dest` of `size` bytes, cut to size - 1 bytes and
// NUL-terminated; with size 0 nothing is written. Returns strlen(source), so
// a result >= size shows the text was cut (BSD strlcpy).
size_t copy_bounded(char* dest, const char* source, size_t size);

// Appends `source` to the NUL-terminated text in `dest` of `size` bytes, cut
// so that the result with its NUL fits. Returns the length the untruncated
// result would have. A destination whose text already fills `size` bytes is
// left unchanged (BSD strlcat).
size_t append_bounded(char* dest, const char* source, size_t size);

// False for infinities and NaN.
bool is_finite_number(double value);

#endif  // QUARVEL_LIB_BOUNDED_STRING_H_
