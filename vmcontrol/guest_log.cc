/*
 * Gives a VM log a stable identity and copies the guest's lines from it within a byte budget.
 * echo_lines_after_mark passes each line beyond the mark to guest_line_allowed, which charges the
 * budget or counts a drop; note_dropped_guest_lines later reports that count and clears it. Mark,
 * budget and identity cache belong to the caller and carry the state from one call to the next.
 */
#include "vmcontrol/guest_log.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "lib/file_util.h"
#include "lib/md5.h"
#include "vmcontrol/vm_control.h"

namespace {

constexpr size_t kIdentityBytes = 16384;

// -1, 0 or 1 as `a` is older than, equal to or newer than `b`.
int compare_times(const int32_t a[4], const int32_t b[4]) {
  for (int i = 0; i < 4; ++i) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  return 0;
}

}  // namespace

std::string vm_log_identity(const std::string& path, bool& final) {
  final = false;
  std::string start;
  if (read_file_text(path.c_str(), start, kIdentityBytes, false) != 0) return "";
  size_t end = std::string::npos;
  size_t key = start.find("Process ID: ");
  if (key != std::string::npos) end = start.find('\n', key);
  if (end != std::string::npos) {
    final = true;
  } else {
    end = start.find('\n');
    if (end == std::string::npos) return "";
  }
  // Hashes through the newline only, so lines appended later leave a final identity unchanged.
  return md5_hex(start.data(), end + 1);
}

const std::string& cached_vm_log_identity(const std::string& path, VM_LOG_IDENTITY_CACHE& cache) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    // Clearing `final` too makes the next successful stat read the file again.
    cache = VM_LOG_IDENTITY_CACHE();
    return cache.id;
  }
  if (cache.final && cache.device == info.st_dev && cache.inode == info.st_ino) return cache.id;
  cache.device = info.st_dev;
  cache.inode = info.st_ino;
  cache.id = vm_log_identity(path, cache.final);
  return cache.id;
}

namespace {

// What a copied line adds to stderr.txt beside its text: the driver's time
// stamp and process id.
constexpr double kLinePrefixBytes = 32;

}  // namespace

bool guest_line_allowed(GUEST_LOG_BUDGET& budget, size_t length, double now) {
  if (budget.refilled && now > budget.refilled_at) {
    budget.bytes += (now - budget.refilled_at) * kGuestLogBytesPerSecond;
    if (budget.bytes > kGuestLogBurstBytes) budget.bytes = kGuestLogBurstBytes;
  }
  // Moves forward only: an earlier `now` would otherwise let the same seconds be credited twice.
  if (!budget.refilled || now > budget.refilled_at) budget.refilled_at = now;
  budget.refilled = true;
  // A 100-byte line costs 132, so a full budget of 65536 passes 496 of them at one instant.
  double cost = static_cast<double>(length) + kLinePrefixBytes;
  if (budget.bytes < cost) {
    ++budget.dropped;
    return false;
  }
  budget.bytes -= cost;
  return true;
}

void note_dropped_guest_lines(GUEST_LOG_BUDGET& budget, double now) {
  if (budget.dropped == 0) return;
  if (budget.noted && now - budget.noted_at < kGuestLogNoteSeconds) return;
  vm_log("WARNING: %zu more lines of the guest's log were not copied.\n", budget.dropped);
  budget.dropped = 0;
  budget.noted_at = now;
  budget.noted = true;
}

int echo_lines_after_mark(const std::string& text, int32_t time[4], int32_t& lines_at_time,
                          GUEST_LOG_BUDGET& budget, double now) {
  int echoed = 0;
  int32_t seen_at_mark = 0;  // lines of this pass with the mark's time stamp
  size_t start = 0;
  for (size_t feed; (feed = text.find('\n', start)) != std::string::npos; start = feed + 1) {
    std::string line = text.substr(start, feed - start);
    size_t guest = line.find("Guest Log:");
    if (guest == std::string::npos) continue;
    int32_t stamp[4];
    if (sscanf(line.c_str(), "%d:%d:%d.%d", &stamp[0], &stamp[1], &stamp[2], &stamp[3]) != 4) {
      continue;
    }
    int order = compare_times(stamp, time);
    if (order < 0) continue;
    // With two lines already echoed at the mark's stamp, a third is new: 3 <= 2 fails and
    // lines_at_time becomes 3. This needs `text` to hold all lines of that stamp again.
    if (order == 0 && ++seen_at_mark <= lines_at_time) continue;
    if (order > 0) {
      memcpy(time, stamp, 4 * sizeof(int32_t));
      lines_at_time = 0;
      // Counts this line itself; from 0, the next line with the same stamp would be skipped as
      // already echoed.
      seen_at_mark = 1;
    }
    ++lines_at_time;
    std::string words = line.substr(guest);
    if (guest_line_allowed(budget, words.size(), now)) vm_log("%s\n", words.c_str());
    ++echoed;
  }
  return echoed;
}
