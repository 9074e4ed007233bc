/*
 * Picks which of the given real numbers decides a CPU count, CPU cap or bandwidth cap, then bounds
 * it through clamped_integer, keeping no state between calls.
 */
#include "driver/vm_settings.h"

#include <cmath>

#include "lib/numbers.h"

std::string vm_cpu_count(double thread_count, double ncpus, bool& clamped) {
  clamped = false;
  // NaN compares false here, so a NaN count alone keeps the single CPU.
  if (!(ncpus > 1) && !(thread_count > 1)) return "1";
  // A nonzero thread count wins even when smaller: 1 with ncpus 8 gives "1".
  double count = thread_count != 0 ? thread_count : ncpus;
  int64_t cpus = clamped_integer(std::ceil(count), 1, kMaxVmCpus, 1, &clamped);
  return std::to_string(cpus);
}

int vm_cpu_cap(double cpu_usage_limit) {
  if (cpu_usage_limit == 0 || std::isnan(cpu_usage_limit)) return 100;
  return static_cast<int>(clamped_integer(cpu_usage_limit, 1, 100, 100));
}

int vm_bandwidth_cap(double max_bytes_sec_up, double max_bytes_sec_down) {
  auto is_set = [](double rate) { return rate > 0; };  // false for NaN
  double rate = 0;
  if (is_set(max_bytes_sec_up)) rate = max_bytes_sec_up;
  if (is_set(max_bytes_sec_down) && (rate == 0 || rate > max_bytes_sec_down)) {
    rate = max_bytes_sec_down;
  }
  if (rate == 0) return 0;
  // The lower bound keeps a set limit from becoming 0, which means no cap: 500 bytes/s gives 1.
  return static_cast<int>(clamped_integer(rate / 1024, 1, kMaxBandwidthKilobytes, 1));
}
