#include "lib/numbers.h"

#include <cmath>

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
