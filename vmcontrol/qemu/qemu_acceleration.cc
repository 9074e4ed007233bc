// The KVM probe and the choice between KVM and TCG.
#include "vmcontrol/qemu/qemu_acceleration.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/kvm.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/file_util.h"

namespace {

// The KVM module of the host's processor, or of a software KVM.
std::string kvm_modules(const std::string& folder) {
  std::string names;
  DIR* modules = opendir(folder.c_str());
  if (modules == nullptr) return names;
  while (dirent* entry = readdir(modules)) {
    // The underscore keeps the plain "kvm" folder out, so only names such as "kvm_intel" are
    // listed. A folder that cannot be opened gives an empty text.
    if (strncmp(entry->d_name, "kvm_", 4) != 0) continue;
    if (!names.empty()) names += ", ";
    names += entry->d_name;
  }
  closedir(modules);
  return names;
}

// The first `limit` bytes of a file, read to its end: files of /proc have
// no size to go by. False when it cannot be opened.
bool read_head(const std::string& path, size_t limit, std::string& text) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[8192];
  // The limit is tested between reads, so the text can run past it by up to one chunk less a byte:
  // with a limit of 64, a first read may bring 8192 bytes. A read error ends the loop and still
  // returns true with what was read so far.
  while (text.size() < limit) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  return true;
}

// True when a "flags" line of cpuinfo names vmx or svm. Only the first
// 256 KiB are read: every core repeats the same flags.
bool cpu_has_virtualisation(const std::string& cpuinfo) {
  std::string text;
  if (!read_head(cpuinfo, 262144, text)) return true;  // cannot tell
  // The added line feed lets a flags line at the very start of the text match "\nflags" like one
  // further down.
  text.insert(0, "\n");
  size_t at = 0;
  bool any_flags = false;
  while ((at = text.find("\nflags", at)) != std::string::npos) {
    any_flags = true;
    size_t end = text.find('\n', at + 1);
    // The spaces at both ends let the first and last words match as whole words, so a line ending
    // in "vmx" is found by " vmx ".
    std::string line =
        " " + text.substr(at + 1, end == std::string::npos ? end : end - at - 1) + " ";
    if (line.find(" vmx ") != std::string::npos || line.find(" svm ") != std::string::npos) {
      return true;
    }
    // `end` is the line feed before the next line, so the next search can match a flags line that
    // follows directly.
    at = end == std::string::npos ? text.size() : end;
  }
  // A cpuinfo without flag lines (another architecture's) says nothing.
  return !any_flags;
}

std::string with_errno(const std::string& path, int code) {
  return "(" + path + ": " + strerror(code) + ")";
}

}  // namespace

// Stops at the first step that rules out the later ones. After a missing device or a failed open,
// `api` stays -1 and `cpu_virtualisation` stays true, so those two mean nothing until the earlier
// fields have been checked.
KVM_ANSWERS ask_kvm(const KVM_PROBE_PATHS& paths) {
  KVM_ANSWERS answers;
  answers.device = paths.device;
  answers.modules = kvm_modules(paths.modules);
  struct stat info;
  answers.exists = stat(paths.device.c_str(), &info) == 0;
  if (!answers.exists) return answers;
  int kvm = open(paths.device.c_str(), O_RDWR | O_CLOEXEC);
  if (kvm < 0) {
    answers.open_errno = errno;
    return answers;
  }
  answers.api = ioctl(kvm, KVM_GET_API_VERSION, 0);
  // errno is saved at once, before a later call can change it.
  if (answers.api < 0) answers.api_errno = errno;
  if (answers.api == KVM_API_VERSION) {
    int vm = ioctl(kvm, KVM_CREATE_VM, 0);
    if (vm < 0) {
      answers.create_errno = errno;
    } else {
      // Only whether a VM can be made matters; closing its descriptor lets the empty VM go again.
      close(vm);
    }
  }
  close(kvm);
  answers.cpu_virtualisation = cpu_has_virtualisation(paths.cpuinfo);
  return answers;
}

// The tests follow the order of the steps in ask_kvm. `open_errno` has to come before `api`: after
// a failed open `api` is still -1, and the text would otherwise blame the device's answer, with an
// errno of 0.
std::string describe_kvm(const KVM_ANSWERS& a) {
  if (!a.exists) return "is missing (no " + a.device + ")";
  if (a.open_errno == EACCES || a.open_errno == EPERM) {
    return "is not accessible to this user " + with_errno(a.device, a.open_errno);
  }
  if (a.open_errno != 0) return "cannot be opened " + with_errno(a.device, a.open_errno);
  if (a.api < 0) return "is not usable: no KVM device " + with_errno(a.device, a.api_errno);
  if (a.api != KVM_API_VERSION) {
    return "is not usable: API version " + std::to_string(a.api) + " instead of " +
           std::to_string(KVM_API_VERSION);
  }
  if (a.create_errno == EBUSY) {
    return "is busy: another hypervisor holds the processor's virtualisation " +
           with_errno(a.device, a.create_errno);
  }
  if (a.create_errno != 0) return "cannot make a VM " + with_errno(a.device, a.create_errno);
  if (!a.cpu_virtualisation) {
    return "has no hardware virtualisation here (no vmx or svm CPU flag" +
           (a.modules.empty() ? std::string() : "; module " + a.modules) +
           "): a PC guest fails in its BIOS under it";
  }
  return "";
}

std::string probe_kvm(const KVM_PROBE_PATHS& paths) {
  return describe_kvm(ask_kvm(paths));
}

QEMU_ACCELERATION choose_acceleration(const std::string& kvm_found, bool allow_emulation) {
  QEMU_ACCELERATION choice;
  // An empty text is describe_kvm's sign for a usable KVM, so a caller that reports a failure must
  // pass some text.
  if (kvm_found.empty()) {
    choice.use_kvm = true;
    choice.can_run = true;
    choice.log_line = "Using KVM";
    return choice;
  }
  choice.found = kvm_found;
  if (allow_emulation) {
    choice.can_run = true;
    choice.log_line = "Using emulation (TCG): KVM " + kvm_found;
    choice.note =
        "NOTE: QEMU runs this VM without hardware acceleration (TCG, allowed by allow_emulation): "
        "many times slower.";
  } else {
    // With "is missing (no /dev/kvm)" this reads "KVM is missing (no /dev/kvm); emulation is not
    // allowed (allow_emulation)." `can_run` keeps its default of false.
    choice.reason = "KVM " + kvm_found + "; emulation is not allowed (allow_emulation).";
  }
  return choice;
}

bool kvm_failed_in_guest(const std::string& qmp_status, const std::string& qemu_errors) {
  return qmp_status == "internal-error" ||
         qemu_errors.find("KVM internal error") != std::string::npos;
}

std::string kvm_guest_failure(const std::string& qemu_errors) {
  size_t at = qemu_errors.find("KVM internal error");
  if (at == std::string::npos) return "failed in the guest (QEMU stopped it: internal error)";
  size_t end = qemu_errors.find('\n', at);
  std::string words = qemu_errors.substr(at, end == std::string::npos ? end : end - at);
  // QEMU names the kind of failure a few lines on ("emulation failure").
  for (const char* kind : {"emulation failure", "unhandled exit"}) {
    // The search begins at the error itself, so earlier output does not count. The first kind in
    // the list that is found wins, even if the other stands nearer.
    if (qemu_errors.find(kind, at) != std::string::npos) {
      words += std::string(", ") + kind;
      break;
    }
  }
  // QEMU quotes what it met: only printable ASCII goes into the log line.
  for (char& c : words) {
    unsigned char byte = static_cast<unsigned char>(c);
    // Tabs and other control bytes become "?", as does each byte of a multi-byte character. The
    // result is one line, as remember_kvm_failure requires.
    if (byte < 0x20 || byte >= 0x7f) c = '?';
  }
  return "failed in the guest (" + words + ")";
}

namespace {

// This boot of the host; "" when it cannot be told (then nothing is
// remembered, and every start tries KVM).
std::string boot_of_host(const KVM_PROBE_PATHS& paths) {
  std::string text;
  if (!read_head(paths.boot_id, 64, text)) return "";
  size_t end = text.find_first_of("\n\r");
  // Without a line end, `end` is npos and the whole text is taken. An empty file gives "", the
  // same answer as one that cannot be opened.
  return text.substr(0, end);
}

}  // namespace

int remember_kvm_failure(const std::string& path, const std::string& qemu_version,
                         const std::string& found, const KVM_PROBE_PATHS& paths) {
  std::string boot = boot_of_host(paths);
  // The record is three lines: boot, QEMU version, failure. A line feed inside `found` would break
  // that form, so nothing is written, and the 0 returned then does not mean that a record exists.
  if (boot.empty() || found.find('\n') != std::string::npos) return 0;
  return write_file_atomically(path.c_str(), boot + "\n" + qemu_version + "\n" + found + "\n");
}

std::string remembered_kvm_failure(const std::string& path, const std::string& qemu_version,
                                   const KVM_PROBE_PATHS& paths) {
  std::string boot = boot_of_host(paths), text;
  if (boot.empty() || !read_head(path, 4096, text)) return "";
  std::string expected = boot + "\n" + qemu_version + "\n";
  // Both lines must match in full, line feeds included, so version "8.2" does not accept a record
  // made for "8.2.1".
  if (text.compare(0, expected.size(), expected) != 0) return "";
  size_t end = text.find('\n', expected.size());
  // A failure text without its closing line feed is treated as no record.
  if (end == std::string::npos) return "";
  // For "b1\n8.2\nis busy\n" the expected part is 7 characters long, and "is busy" is returned.
  return text.substr(expected.size(), end - expected.size());
}
