// The step from parsed records to VM settings: any bytes become a raw
// --nthreads value (the first 8 bytes), the job description, the
// initialisation data and the state file (the rest, separated by zero
// bytes), read by the real readers; the settings made from them must stay
// in their documented ranges. Conversions out of range abort under the
// undefined-behaviour sanitizer; a value outside its range aborts here.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/job_file.h"
#include "driver/side_files.h"
#include "driver/vm_settings.h"
#include "lib/numbers.h"
#include "runtime/init_data.h"
#include "vmcontrol/vbox/vbox_control.h"
#include "vmcontrol/vm_control.h"

namespace {

void write_part(const char* name, const std::string& text) {
  FILE* file = fopen(name, "wb");
  if (file == nullptr) abort();
  fwrite(text.data(), 1, text.size(), file);
  fclose(file);
}

void check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/quarvel-fuzz-XXXXXX";
  if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  double thread_count = 0;
  if (size >= sizeof thread_count) {
    memcpy(&thread_count, data, sizeof thread_count);
    data += sizeof thread_count;
    size -= sizeof thread_count;
  }
  std::string rest(reinterpret_cast<const char*>(data), size);
  std::string parts[3];
  for (int i = 0, at = 0; i < 3; ++i) {
    size_t zero = rest.find('\0', static_cast<size_t>(at));
    parts[i] = rest.substr(static_cast<size_t>(at), zero == std::string::npos ? zero : zero - at);
    if (zero == std::string::npos) break;
    at = static_cast<int>(zero + 1);
  }

  VBOX_CONTROL control;
  write_part("vbox_job.xml", parts[0]);
  parse_job_file(control);
  check(std::isfinite(control.job_duration));
  check(std::isfinite(control.minimum_checkpoint_interval));

  JOB_INIT_DATA init_data;
  FILE* input = fmemopen(const_cast<char*>(parts[1].data()), parts[1].size(), "rb");
  if (input != nullptr) {
    parse_init_data_file(input, init_data);
    fclose(input);
  }

  bool clamped = false;
  std::string cpus = vm_cpu_count(thread_count, init_data.ncpus, clamped);
  long count = strtol(cpus.c_str(), nullptr, 10);
  check(count >= 1 && count <= kMaxVmCpus && cpus == std::to_string(count));
  const GLOBAL_PREFS& prefs = init_data.global_preferences;
  int cap = vm_cpu_cap(prefs.cpu_usage_limit);
  check(cap >= 1 && cap <= 100);
  int kilobytes = vm_bandwidth_cap(prefs.max_bytes_sec_up, prefs.max_bytes_sec_down);
  check(kilobytes >= 0 && kilobytes <= kMaxBandwidthKilobytes);

  write_part("vbox_checkpoint.txt", parts[2]);
  double elapsed = -1, cpu = -1;
  load_state_file(elapsed, cpu, control);
  check(valid_seconds(elapsed) && valid_seconds(cpu));
  return 0;
}
