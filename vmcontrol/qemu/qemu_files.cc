/*
 * Builds the paths of QEMU's files in a slot, reads QEMU's statuses, exit and texts into driver
 * states and snapshot tags, and picks ports by trial binds. A live QEMU goes through
 * state_of_status and its fixed table, an ended one through state_of_exit; both give a QEMU_STATE.
 * snapshot_tag makes names that is_snapshot_tag accepts, and snapshot_tags lists only such names.
 * Nothing is remembered between calls.
 */
#include "vmcontrol/qemu/qemu_files.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

std::string qemu_folder(const std::string& slot) {
  return slot + "/" + kQemuFolder;
}

std::string qemu_file(const std::string& slot, const char* name) {
  return qemu_folder(slot) + "/" + name;
}

namespace {

// The table's inner braces fill QEMU_STATE by position: name, online, saving, restoring, paused,
// crashed. Reordering that struct's fields would silently change the meaning of each row.
struct STATUS_ENTRY {
  const char* status;  // QEMU's RunState name
  QEMU_STATE state;
};

// QEMU's run states (qapi RunState) and what each is for the driver.
const STATUS_ENTRY kStatuses[] = {
    {"running", {"running", true, false, false, false, false}},
    {"paused", {"paused", true, false, false, true, false}},
    {"suspended", {"paused", true, false, false, true, false}},
    {"debug", {"paused", true, false, false, true, false}},
    // A disk that failed (disk full): QEMU stops the guest, as VirtualBox
    // pauses it.
    {"io-error", {"paused", true, false, false, true, false}},
    {"prelaunch", {"starting", true, false, false, false, false}},
    {"inmigrate", {"restoring", true, false, true, false, false}},
    {"restore-vm", {"restoring", true, false, true, false, false}},
    {"save-vm", {"saving", true, true, false, false, false}},
    {"finish-migrate", {"saving", true, true, false, false, false}},
    {"postmigrate", {"paused", true, false, false, true, false}},
    {"colo", {"running", true, false, false, false, false}},
    {"shutdown", {"poweroff", false, false, false, false, false}},
    {"guest-panicked", {"gurumeditation", false, false, false, false, true}},
    {"internal-error", {"gurumeditation", false, false, false, false, true}},
    {"watchdog", {"gurumeditation", false, false, false, false, true}},
};

}  // namespace

QEMU_STATE state_of_status(const std::string& status) {
  for (const STATUS_ENTRY& entry : kStatuses) {
    if (status == entry.status) return entry.state;
  }
  // The flags not set here keep their defaults, so an unlisted status also reads as not online.
  QEMU_STATE unknown;
  unknown.name = "aborted";
  unknown.crashed = true;
  return unknown;
}

QEMU_STATE state_of_exit(int wait_status, const std::string& errors) {
  // Starts as the default "poweroff" with no flag set, which is the answer for a clean end. A
  // signal death, a non-zero exit code or the signal message in `errors` each turns it into a
  // crash.
  QEMU_STATE state;
  // QEMU ends itself on SIGTERM, SIGINT and SIGHUP with status 0 and says
  // so: not the guest's own power-off.
  bool clean = WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0 &&
               errors.find("terminating on signal") == std::string::npos;
  if (!clean) {
    state.name = "aborted";
    state.crashed = true;
  }
  return state;
}

bool is_snapshot_tag(const std::string& tag) {
  if (tag.empty() || tag.size() > 64) return false;
  for (char c : tag) {
    // Spelled-out ranges keep the test independent of the locale, as isalnum would not be.
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool save_refused_by_blocker(const std::string& error) {
  return error.find("Migration is disabled") != std::string::npos;
}

std::string snapshot_tag(double elapsed_seconds, const std::string& current) {
  // A negative time or NaN gives 0, and the fraction is cut: 75.9 becomes 75.
  long seconds = elapsed_seconds > 0 ? static_cast<long>(elapsed_seconds) : 0;
  std::string tag = "talve_" + std::to_string(seconds);
  // With 75 seconds and current "talve_75" the result is "talve_75_2"; with current "talve_75_2"
  // the plain "talve_75" already differs. Only `current` is compared, so an older snapshot may
  // bear the returned tag.
  for (int n = 2; tag == current; ++n) {
    tag = "talve_" + std::to_string(seconds) + "_" + std::to_string(n);
  }
  return tag;
}

std::vector<std::string> snapshot_tags(const std::string& info_text) {
  // "List of snapshots present on all disks:", a heading "ID  TAG  VM SIZE
  // ...", then one line a snapshot: its ID ("--" when it is on all disks)
  // and its tag first.
  std::vector<std::string> tags;
  std::istringstream lines(info_text);
  bool listing = false;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string id, tag;
    // Blank and one-word lines end here; the title line passes but is ignored because no heading
    // has been seen yet.
    if (!(fields >> id >> tag)) continue;
    if (id == "ID" && tag == "TAG") {
      listing = true;
      continue;
    }
    if (listing && is_snapshot_tag(tag)) tags.push_back(tag);
  }
  return tags;
}

int pick_vnc_port() {
  for (int port = 5900; port < 6900; ++port) {
    // Each port gets a new socket, closed before the result is used, so the port is found free but
    // not reserved. When no socket can be made at all, the search gives up with 0.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (free) return port;
  }
  return 0;
}

int pick_loopback_port(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  int bound = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    socklen_t length = sizeof address;
    // For port 0 the kernel chose the number at bind, and only getsockname tells which; `bound`
    // stays 0 if either call fails.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      bound = ntohs(address.sin_port);
    }
  }
  close(fd);
  return bound;
}
