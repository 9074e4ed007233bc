#include "lib/numbers.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>

bool checked_integer(double value, int64_t low, int64_t high, int64_t& out) {
  if (!std::isfinite(value)) return false;
  double whole = std::trunc(value);
  // Only a value inside the 64-bit range is ever cast; the bounds are then
  // compared as integers, exactly.
  if (whole >= 9223372036854775808.0 || whole < -9223372036854775808.0) return false;
  int64_t converted = static_cast<int64_t>(whole);
  if (converted < low || converted > high) return false;
  out = converted;
  return true;
}

int64_t clamped_integer(double value, int64_t low, int64_t high, int64_t fallback, bool* clamped) {
  int64_t out = 0;
  bool in_range = checked_integer(value, low, high, out);
  if (clamped != nullptr) *clamped = !in_range;
  if (in_range) return out;
  if (std::isnan(value)) return fallback;
  return value < static_cast<double>(low) ? low : high;
}

bool valid_seconds(double value) {
  return std::isfinite(value) && value >= 0 && value <= 2147483647.0;
}

bool parse_real(const char* text, double& out) {
  if (text == nullptr) return false;
  char* end = nullptr;
  errno = 0;
  double parsed = strtod(text, &end);
  // A value too small for a double is still a number: strtod's 0 or
  // nearest tiny value, with ERANGE set.
  bool underflow = errno == ERANGE && std::fabs(parsed) <= DBL_MIN;
  if (errno != 0 && !underflow) return false;
  if (end == text || *end != '\0' || !std::isfinite(parsed)) return false;
  out = parsed;
  return true;
}

bool parse_int32(const char* text, int32_t& out, int base) {
  if (text == nullptr) return false;
  char* end = nullptr;
  errno = 0;
  long parsed = strtol(text, &end, base);
  if (end == text || *end != '\0' || errno != 0 || parsed < INT32_MIN || parsed > INT32_MAX) {
    return false;
  }
  out = static_cast<int32_t>(parsed);
  return true;
}
