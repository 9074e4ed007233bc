// The VM settings that come from numbers in the job description, the
// command line and the client's preferences: the CPU count, the CPU cap and
// the bandwidth cap. Each real becomes an integer through one checked
// conversion with the range given here, so an odd value is clamped (and
// the caller told so), never cast blindly. Pure functions, any thread.
#ifndef QUARVEL_DRIVER_VM_SETTINGS_H_
#define QUARVEL_DRIVER_VM_SETTINGS_H_

#include <cstdint>
#include <string>

// Virtual CPUs a VM may have: 1 to 32, the most every supported VirtualBox
// version accepts.
constexpr int64_t kMaxVmCpus = 32;
// The largest bandwidth limit, in KB/s: 1024G, VBoxManage's value for an
// unlimited link. Limits below 1 KB/s become 1 KB/s.
constexpr int64_t kMaxBandwidthKilobytes = 1024LL * 1024 * 1024;

// The CPU count as decimal text: when `ncpus` > 1 or `thread_count` > 1,
// the ceiling of `thread_count` (when not 0) or of `ncpus`, else 1. A count
// outside 1..32, or not a number, is clamped into it and `clamped` set.
std::string vm_cpu_count(double thread_count, double ncpus, bool& clamped);

// The CPU cap in percent for a cpu_usage_limit preference: 0 (or not a
// number) gives 100, below 1 gives 1, above 100 gives 100, else its integer
// part.
int vm_cpu_cap(double cpu_usage_limit);

// The bandwidth cap in KB/s for the two bandwidth preferences (bytes per
// second, 0 = none): the smaller of the limits that are set, rounded down to
// whole KB/s, at least 1 and at most kMaxBandwidthKilobytes. 0 when neither
// is set (negative or not-a-number limits count as not set): no cap at all.
int vm_bandwidth_cap(double max_bytes_sec_up, double max_bytes_sec_down);

#endif  // QUARVEL_DRIVER_VM_SETTINGS_H_
