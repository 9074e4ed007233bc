/*
 * Answers version questions about the installed VirtualBox and powers a VM off without a
 * controller object. The ordered checks turn hypervisor_version into three numbers through
 * effective_version and then use compare_version, so they assume the newest known version until
 * that text is filled in. The incompatibility check searches the raw text instead.
 */
#include "vmcontrol/vbox/vbox_control.h"

#include <cctype>
#include <cstdio>

#include "vmcontrol/vbox/vbm_child.h"

VBOX_CONTROL::VBOX_CONTROL() {
  // Every VBoxManage child inherits this, as it inherits VBOX_USER_HOME.
  use_untranslated_tool_output();
}

const char* VBOX_CONTROL::hypervisor_name() const {
  return "VirtualBox";
}

bool VBOX_CONTROL::hwaccel_needed_by_every_guest() const {
  return hypervisor_version_at_least(6, 1, 0);
}

bool VBOX_CONTROL::version_is_incompatible() const {
  for (const char* bad : {"4.2.6", "4.2.18", "4.3.0"}) {
    if (hypervisor_version.find(bad) != std::string::npos) return true;
  }
  return false;
}

void VBOX_CONTROL::power_off_from_outside(const char* vm_name, double deadline_seconds) {
  std::string command, refused;
  // Neither a refused name nor the tool's result is reported, so the caller has to watch the VM
  // itself.
  if (vbm_format(command, refused, "controlvm \"%s\" poweroff", {vm_name}) != 0) return;
  VBM_CHILD_RUN run;
  run_vbm_child("VBoxManage -q " + command, deadline_seconds, 3, nullptr, run);
}

namespace {

// major.minor.release from the leading digits of each part; false when
// the text does not start with three such numbers.
bool parse_version(const std::string& text, int version[3]) {
  // %n is not counted in the result, so 3 means that all the numbers were read: 7.1.4_Debian gives
  // 7, 1, 4 and used = 5.
  int used = 0;
  return sscanf(text.c_str(), "%d.%d.%d%n", &version[0], &version[1], &version[2], &used) == 3 &&
         used > 0;
}

// The version the controller acts on: the one read, or the newest known.
void effective_version(const std::string& text, int version[3]) {
  if (!parse_version(text, version)) {
    for (int i = 0; i < 3; ++i) version[i] = kNewestKnownVersion[i];
  }
}

int compare_version(const int have[3], int major, int minor, int release) {
  const int want[3] = {major, minor, release};
  // The first differing part decides: 6.1.40 against 7.0.0 gives -1 at the major number.
  for (int i = 0; i < 3; ++i) {
    if (have[i] != want[i]) return have[i] > want[i] ? 1 : -1;
  }
  return 0;
}

}  // namespace

bool version_is_readable(const std::string& text) {
  int version[3];
  // %d alone would also accept leading blanks or a sign, so the first character must be a digit.
  return !text.empty() && isdigit(static_cast<unsigned char>(text[0])) != 0 &&
         parse_version(text, version);
}

bool VBOX_CONTROL::hypervisor_version_above(int major, int minor, int release) const {
  int have[3];
  effective_version(hypervisor_version, have);
  return compare_version(have, major, minor, release) > 0;
}

bool VBOX_CONTROL::hypervisor_version_at_least(int major, int minor, int release) const {
  int have[3];
  effective_version(hypervisor_version, have);
  return compare_version(have, major, minor, release) >= 0;
}
