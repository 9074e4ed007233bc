/*
 * Reads computing preferences from XML into a GLOBAL_PREFS and writes them out again. The parse
 * loop offers each tag first to the venue and day cases, then to the readers that check or convert
 * a value, and last to the plain field visitor, so this order decides who takes an element. The
 * order of visit_fields also numbers the mask bits, which a second visit finds by name. Three
 * memory percentages are held as fractions: divided by 100 on reading, multiplied by 100 on
 * writing.
 */
#include "runtime/global_prefs.h"

#include <cstring>

#include "lib/clock.h"
#include "lib/errors.h"
#include "lib/xml_text.h"
#include "runtime/record_fields.h"

namespace {

// Finds the mask bit of an element: its place in visit_fields.
class FIELD_INDEX {
 public:
  // Keeps the pointer, not a copy, so the name must outlive the visit.
  explicit FIELD_INDEX(const char* name) : name_(name) {}
  template <typename T>
  void field(const char* name, T&) {
    // The count goes up for each field, matched or not, so it equals the place of the one at hand:
    // "mod_time" gives 0, "start_hour" gives 5. The test for a negative index keeps the first
    // match.
    if (index < 0 && strcmp(name, name_) == 0) index = count_;
    ++count_;
  }
  int index = -1;

 private:
  const char* name_;
  int count_ = 0;
};

// The preferences serve only to drive the visit; no value is read or changed. A name that
// visit_fields lacks gives -1.
int mask_bit(GLOBAL_PREFS& prefs, const char* name) {
  FIELD_INDEX finder(name);
  GLOBAL_PREFS::visit_fields(prefs, finder);
  return finder.index;
}

// The top bit of the mask, because day_prefs is not among the visited fields. Those take bits 0 to
// 38, so fields can be added up to bit 62 before the two meet.
constexpr int kDayPrefsBit = 63;

// Gathers one day in locals and stores it only at the end tag, since day_of_week may come after
// the hours. A day with start_hour 9 and end_hour 17 but no net hours sets its cpu_days entry and
// leaves its net_days entry as it was.
int parse_day(GLOBAL_PREFS& prefs, XML_SCANNER& xml) {
  int32_t day = -1;
  TIME_SPAN cpu, net;
  bool have_cpu_start = false, have_cpu_end = false, have_net_start = false, have_net_end = false;
  while (!xml.next_token()) {
    if (!xml.last_was_tag) continue;
    if (xml.tag_is("/day_prefs")) {
      // A missing day (still -1) or one outside 0 to 6 would index past the arrays, so the element
      // is dropped, yet parsing goes on.
      if (day < 0 || day > 6) return 0;
      // One hour is enough to make the window present; the other then keeps its initial 0.
      if (have_cpu_start || have_cpu_end) {
        cpu.present = true;
        prefs.cpu_days[day] = cpu;
      }
      if (have_net_start || have_net_end) {
        net.present = true;
        prefs.net_days[day] = net;
      }
      return 0;
    }
    if (xml.read_int("day_of_week", day)) continue;
    if (xml.read_real("start_hour", cpu.start_hour)) {
      have_cpu_start = true;
    } else if (xml.read_real("end_hour", cpu.end_hour)) {
      have_cpu_end = true;
    } else if (xml.read_real("net_start_hour", net.start_hour)) {
      have_net_start = true;
    } else if (xml.read_real("net_end_hour", net.end_hour)) {
      have_net_end = true;
    } else {
      xml.skip_element(xml.token, true, "GLOBAL_PREFS::parse_day");
    }
  }
  return ERR_XML_PARSE;
}

// The elements whose values are checked or converted before they are
// kept. True when the tag was one of them.
bool read_checked(GLOBAL_PREFS& prefs, XML_SCANNER& xml, bool& seen) {
  double value = 0;
  int32_t days = 0;
  seen = true;
  if (xml.read_real("mod_time", value)) {
    double now = now_seconds();
    // A time ahead of this machine's clock is cut back to now, so stored preferences never claim
    // to come from the future.
    prefs.mod_time = value > now ? now : value;
  } else if (xml.read_real("cpu_usage_limit", value)) {
    // A limit outside the range, such as 0 or 150, leaves the earlier value in place, but the
    // element still counts as seen and sets its mask bit.
    if (value > 0 && value <= 100) prefs.cpu_usage_limit = value;
  } else if (xml.read_real("daily_xfer_limit_mb", value)) {
    if (value >= 0) prefs.daily_xfer_limit_mb = value;
  } else if (xml.read_int("daily_xfer_period_days", days)) {
    if (days >= 0) prefs.daily_xfer_period_days = days;
  } else if (xml.read_real("vm_max_used_pct", value)) {
    prefs.vm_max_used_pct = value / 100;
  } else if (xml.read_real("ram_max_used_busy_pct", value)) {
    // Zero is read as 100 percent, giving 1.0, while 50 gives 0.5. The idle limit below does the
    // same; vm_max_used_pct above has no such case, so its 0 stays 0.
    prefs.ram_max_used_busy_pct = (value == 0 ? 100 : value) / 100;
  } else if (xml.read_real("ram_max_used_idle_pct", value)) {
    prefs.ram_max_used_idle_pct = (value == 0 ? 100 : value) / 100;
  } else {
    // These names are in visit_fields too. Returning false for a rejected one would hand it on to
    // the plain reader, which applies neither the checks nor the division by 100.
    seen = false;
    for (const char* name :
         {"mod_time", "cpu_usage_limit", "daily_xfer_limit_mb", "daily_xfer_period_days",
          "vm_max_used_pct", "ram_max_used_busy_pct", "ram_max_used_idle_pct"}) {
      if (xml.tag_is(name)) return true;  // rejected by its reader: consumed, not seen
    }
    return false;
  }
  return true;
}

}  // namespace

void global_prefs_defaults(GLOBAL_PREFS& prefs) {
  prefs = GLOBAL_PREFS();
}

// Neither the preferences nor the mask is cleared at the start, so elements that are absent keep
// what the caller passed in, and values from several parses can be laid over each other.
int global_prefs_parse(GLOBAL_PREFS& prefs, XML_SCANNER& xml, const char* venue,
                       GLOBAL_PREFS_MASK& mask) {
  bool in_venue = false;
  char attributes[512];
  while (!xml.next_token(attributes, sizeof attributes)) {
    if (!xml.last_was_tag) continue;
    if (xml.tag_is("/global_preferences")) return 0;
    // The end of the chosen venue ends the whole parse, so later top-level elements cannot
    // overwrite its values. The scanner is then left short of the closing global_preferences tag.
    if (xml.tag_is("/venue") && in_venue) return 0;
    if (xml.tag_is("venue")) {
      char name[256];
      find_attribute(attributes, "name", name, sizeof name);
      if (venue != nullptr && venue[0] != '\0' && strcmp(name, venue) == 0) {
        // Top-level values read so far are thrown away together with their mask bits: what the
        // venue does not name falls back to the default, not to the top-level value.
        global_prefs_defaults(prefs);
        mask.reset();
        in_venue = true;
      } else {
        xml.skip_element("venue", false, "GLOBAL_PREFS::parse_override");
      }
      continue;
    }
    if (xml.tag_is("day_prefs")) {
      int result = parse_day(prefs, xml);
      if (result != 0) return result;
      mask.set(kDayPrefsBit);
      continue;
    }
    // Kept before the readers move the scanner on, as the mask lookup after them needs this
    // element's name.
    std::string tag = xml.token;
    bool seen = false;
    if (read_checked(prefs, xml, seen)) {
      // The cast relies on each name in read_checked also being in visit_fields; an index of -1
      // would become a huge position, and bitset::set would throw.
      if (seen) mask.set(static_cast<size_t>(mask_bit(prefs, tag.c_str())));
      continue;
    }
    XML_FIELD_READER reader(xml);
    GLOBAL_PREFS::visit_fields(prefs, reader);
    if (reader.accepted) {
      int bit = mask_bit(prefs, tag.c_str());
      if (bit >= 0) mask.set(static_cast<size_t>(bit));
    } else {
      xml.skip_element(xml.token, false, "GLOBAL_PREFS::parse_override");
    }
  }
  return ERR_XML_PARSE;
}

void global_prefs_write(const GLOBAL_PREFS& p, TEXT_STREAM* out) {
  // The arguments must follow the order and types of the format above them. The escaped project
  // name is a temporary that lives until the call returns, so its c_str() stays valid throughout.
  // A vm_max_used_pct of 0.75 goes out as 75.000000.
  stream_printf(
      out,
      "<global_preferences>\n"
      "   <source_project>%s</source_project>\n"
      "   <mod_time>%f</mod_time>\n"
      "   <battery_charge_min_pct>%f</battery_charge_min_pct>\n"
      "   <battery_max_temperature>%f</battery_max_temperature>\n"
      "   <run_on_batteries>%d</run_on_batteries>\n"
      "   <run_if_user_active>%d</run_if_user_active>\n"
      "   <run_gpu_if_user_active>%d</run_gpu_if_user_active>\n"
      "   <suspend_if_no_recent_input>%f</suspend_if_no_recent_input>\n"
      "   <suspend_cpu_usage>%f</suspend_cpu_usage>\n"
      "   <start_hour>%f</start_hour>\n"
      "   <end_hour>%f</end_hour>\n"
      "   <net_start_hour>%f</net_start_hour>\n"
      "   <net_end_hour>%f</net_end_hour>\n"
      "   <leave_apps_in_memory>%d</leave_apps_in_memory>\n"
      "   <confirm_before_connecting>%d</confirm_before_connecting>\n"
      "   <hangup_if_dialed>%d</hangup_if_dialed>\n"
      "   <dont_verify_images>%d</dont_verify_images>\n"
      "   <work_buf_min_days>%f</work_buf_min_days>\n"
      "   <work_buf_additional_days>%f</work_buf_additional_days>\n"
      "   <max_ncpus_pct>%f</max_ncpus_pct>\n"
      "   <cpu_scheduling_period_minutes>%f</cpu_scheduling_period_minutes>\n"
      "   <disk_interval>%f</disk_interval>\n"
      "   <disk_max_used_gb>%f</disk_max_used_gb>\n"
      "   <disk_max_used_pct>%f</disk_max_used_pct>\n"
      "   <disk_min_free_gb>%f</disk_min_free_gb>\n"
      "   <vm_max_used_pct>%f</vm_max_used_pct>\n"
      "   <ram_max_used_busy_pct>%f</ram_max_used_busy_pct>\n"
      "   <ram_max_used_idle_pct>%f</ram_max_used_idle_pct>\n"
      "   <idle_time_to_run>%f</idle_time_to_run>\n"
      "   <max_bytes_sec_up>%f</max_bytes_sec_up>\n"
      "   <max_bytes_sec_down>%f</max_bytes_sec_down>\n"
      "   <cpu_usage_limit>%f</cpu_usage_limit>\n"
      "   <daily_xfer_limit_mb>%f</daily_xfer_limit_mb>\n"
      "   <daily_xfer_period_days>%d</daily_xfer_period_days>\n"
      "   <override_file_present>%d</override_file_present>\n"
      "   <network_wifi_only>%d</network_wifi_only>\n",
      escape_xml(p.source_project).c_str(), p.mod_time, p.battery_charge_min_pct,
      p.battery_max_temperature, p.run_on_batteries ? 1 : 0, p.run_if_user_active ? 1 : 0,
      p.run_gpu_if_user_active ? 1 : 0, p.suspend_if_no_recent_input, p.suspend_cpu_usage,
      p.start_hour, p.end_hour, p.net_start_hour, p.net_end_hour, p.leave_apps_in_memory ? 1 : 0,
      p.confirm_before_connecting ? 1 : 0, p.hangup_if_dialed ? 1 : 0, p.dont_verify_images ? 1 : 0,
      p.work_buf_min_days, p.work_buf_additional_days, p.max_ncpus_pct,
      p.cpu_scheduling_period_minutes, p.disk_interval, p.disk_max_used_gb, p.disk_max_used_pct,
      p.disk_min_free_gb, p.vm_max_used_pct * 100, p.ram_max_used_busy_pct * 100,
      p.ram_max_used_idle_pct * 100, p.idle_time_to_run, p.max_bytes_sec_up, p.max_bytes_sec_down,
      p.cpu_usage_limit, p.daily_xfer_limit_mb, p.daily_xfer_period_days,
      p.override_file_present ? 1 : 0, p.network_wifi_only ? 1 : 0);
  // Left out at 0, which is also the default, so reading into fresh preferences gives the same
  // value.
  if (p.max_cpus != 0) stream_printf(out, "   <max_cpus>%d</max_cpus>\n", p.max_cpus);
  for (int day = 0; day < 7; ++day) {
    const TIME_SPAN& cpu = p.cpu_days[day];
    const TIME_SPAN& net = p.net_days[day];
    // A day with neither window gets no element; a day with one gets only that pair of hours,
    // which parse_day reads back without marking the other present.
    if (!cpu.present && !net.present) continue;
    stream_printf(out, "   <day_prefs>\n      <day_of_week>%d</day_of_week>\n", day);
    if (cpu.present) {
      // Hours keep two decimals: 9.5 is written as 9.50, and 8.333 as 8.33.
      stream_printf(out, "      <start_hour>%.02f</start_hour>\n      <end_hour>%.02f</end_hour>\n",
                    cpu.start_hour, cpu.end_hour);
    }
    if (net.present) {
      stream_printf(out,
                    "      <net_start_hour>%.02f</net_start_hour>\n"
                    "      <net_end_hour>%.02f</net_end_hour>\n",
                    net.start_hour, net.end_hour);
    }
    stream_printf(out, "   </day_prefs>\n");
  }
  stream_printf(out, "</global_preferences>\n");
}
