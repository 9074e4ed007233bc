// The volunteer's computing preferences inside the initialisation data
// (element global_preferences). The driver throttles the VM by
// cpu_usage_limit, max_bytes_sec_up/down and daily_xfer_limit_mb.
#ifndef QUARVEL_RUNTIME_GLOBAL_PREFS_H_
#define QUARVEL_RUNTIME_GLOBAL_PREFS_H_

#include <bitset>
#include <cstdint>

#include "lib/text_stream.h"
#include "lib/xml_scanner.h"

// A time window in hours; start == end means no restriction.
struct TIME_SPAN {
  bool present = false;
  double start_hour = 0;
  double end_hour = 0;
};

// Which elements a parse saw, one bit per preference in the order of
// GLOBAL_PREFS::visit_fields, then one for day_prefs.
using GLOBAL_PREFS_MASK = std::bitset<64>;

struct GLOBAL_PREFS {
  double mod_time = 0;
  double battery_charge_min_pct = 90;
  double battery_max_temperature = 40;
  bool confirm_before_connecting = true;
  double cpu_scheduling_period_minutes = 60;
  double start_hour = 0;
  double end_hour = 0;
  TIME_SPAN cpu_days[7];
  double cpu_usage_limit = 100;
  double daily_xfer_limit_mb = 0;
  int32_t daily_xfer_period_days = 0;
  double disk_interval = 60;
  double disk_max_used_gb = 0;
  double disk_max_used_pct = 90;
  double disk_min_free_gb = 0.1;
  bool dont_verify_images = false;
  bool hangup_if_dialed = false;
  double idle_time_to_run = 3;
  bool leave_apps_in_memory = false;
  double max_bytes_sec_down = 0;
  double max_bytes_sec_up = 0;
  int32_t max_cpus = 0;
  double max_ncpus_pct = 0;
  double net_start_hour = 0;
  double net_end_hour = 0;
  TIME_SPAN net_days[7];
  bool network_wifi_only = false;
  double ram_max_used_busy_pct = 0.5;  // a fraction
  double ram_max_used_idle_pct = 0.9;  // a fraction
  bool run_gpu_if_user_active = false;
  bool run_if_user_active = true;
  bool run_on_batteries = false;
  double suspend_cpu_usage = 25;
  double suspend_if_no_recent_input = 0;
  double vm_max_used_pct = 0.75;  // a fraction
  double work_buf_additional_days = 0.5;
  double work_buf_min_days = 0.1;
  char source_project[256] = {};
  char source_scheduler[256] = {};
  bool host_specific = false;
  bool override_file_present = false;

  // The preferences read as plain elements, each with its element name.
  template <typename SELF, typename V>
  static void visit_fields(SELF& s, V& v) {
    v.field("mod_time", s.mod_time);
    v.field("battery_charge_min_pct", s.battery_charge_min_pct);
    v.field("battery_max_temperature", s.battery_max_temperature);
    v.field("confirm_before_connecting", s.confirm_before_connecting);
    v.field("cpu_scheduling_period_minutes", s.cpu_scheduling_period_minutes);
    v.field("start_hour", s.start_hour);
    v.field("end_hour", s.end_hour);
    v.field("cpu_usage_limit", s.cpu_usage_limit);
    v.field("daily_xfer_limit_mb", s.daily_xfer_limit_mb);
    v.field("daily_xfer_period_days", s.daily_xfer_period_days);
    v.field("disk_interval", s.disk_interval);
    v.field("disk_max_used_gb", s.disk_max_used_gb);
    v.field("disk_max_used_pct", s.disk_max_used_pct);
    v.field("disk_min_free_gb", s.disk_min_free_gb);
    v.field("dont_verify_images", s.dont_verify_images);
    v.field("hangup_if_dialed", s.hangup_if_dialed);
    v.field("idle_time_to_run", s.idle_time_to_run);
    v.field("leave_apps_in_memory", s.leave_apps_in_memory);
    v.field("max_bytes_sec_down", s.max_bytes_sec_down);
    v.field("max_bytes_sec_up", s.max_bytes_sec_up);
    v.field("max_cpus", s.max_cpus);
    v.field("max_ncpus_pct", s.max_ncpus_pct);
    v.field("net_start_hour", s.net_start_hour);
    v.field("net_end_hour", s.net_end_hour);
    v.field("network_wifi_only", s.network_wifi_only);
    v.field("ram_max_used_busy_pct", s.ram_max_used_busy_pct);
    v.field("ram_max_used_idle_pct", s.ram_max_used_idle_pct);
    v.field("run_gpu_if_user_active", s.run_gpu_if_user_active);
    v.field("run_if_user_active", s.run_if_user_active);
    v.field("run_on_batteries", s.run_on_batteries);
    v.field("suspend_cpu_usage", s.suspend_cpu_usage);
    v.field("suspend_if_no_recent_input", s.suspend_if_no_recent_input);
    v.field("vm_max_used_pct", s.vm_max_used_pct);
    v.field("work_buf_additional_days", s.work_buf_additional_days);
    v.field("work_buf_min_days", s.work_buf_min_days);
    v.field("source_project", s.source_project);
    v.field("source_scheduler", s.source_scheduler);
    v.field("host_specific", s.host_specific);
    v.field("override_file_present", s.override_file_present);
  }
};

// Back to the defaults.
void global_prefs_defaults(GLOBAL_PREFS& prefs);

// Reads elements up to "/global_preferences" (start tag already read).
// With a non-empty `venue`, a venue element of that name replaces the
// top-level values; other venues are passed over. `mask` receives a bit for
// each element seen. 0, or -112 when the input ends first.
int global_prefs_parse(GLOBAL_PREFS& prefs, XML_SCANNER& xml, const char* venue,
                       GLOBAL_PREFS_MASK& mask);

void global_prefs_write(const GLOBAL_PREFS& prefs, TEXT_STREAM* out);

#endif  // QUARVEL_RUNTIME_GLOBAL_PREFS_H_
