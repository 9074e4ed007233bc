/*
 * Cuts text to fit fixed buffers and returns the uncut length, so callers can detect a cut, and
 * tests doubles for finiteness.
 */
#include "lib/bounded_string.h"

#include <cmath>
#include <cstring>

size_t copy_bounded(char* dest, const char* source, size_t size) {
  size_t length = strlen(source);
  if (size == 0) return length;
  size_t count = length < size - 1 ? length : size - 1;
  // With size 4, "abcdef" leaves "abc" and returns 6; memmove permits overlapping buffers.
  memmove(dest, source, count);
  dest[count] = '\0';
  return length;
}

size_t append_bounded(char* dest, const char* source, size_t size) {
  size_t used = strnlen(dest, size);
  if (used == size) return size + strlen(source);
  return used + copy_bounded(dest + used, source, size - used);
}

bool is_finite_number(double value) {
  return std::isfinite(value);
}
