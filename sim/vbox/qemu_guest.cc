#include "sim/vbox/qemu_guest.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "lib/clock.h"

namespace {

// A value inside a QEMU option (key=value,...): commas are doubled.
std::string option_value(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

int number_or(const std::string& text, int fallback) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return fallback;
  return atoi(text.c_str());
}

// "attach.<controller>.<port>.<device>": the three parts; false otherwise.
bool attachment_key(const std::string& key, std::string& controller, int& port, int& device) {
  if (key.compare(0, 7, "attach.") != 0) return false;
  size_t last = key.rfind('.');
  if (last == std::string::npos || last < 8) return false;
  size_t middle = key.rfind('.', last - 1);
  if (middle == std::string::npos || middle < 7) return false;
  controller = key.substr(7, middle - 7);
  port = number_or(key.substr(middle + 1, last - middle - 1), -1);
  device = number_or(key.substr(last + 1), -1);
  return port >= 0 && device >= 0 && !controller.empty();
}

std::string bus_of(const SIM_VM& vm, const std::string& controller) {
  std::string value = vm.get("storagectl." + controller);
  return value.substr(0, value.find(','));
}

// One NAT rule, "name,tcp,hostip,hostport,guestip,guestport".
bool forward_of(const std::string& rule, QEMU_FORWARD& out) {
  std::vector<std::string> fields;
  std::istringstream parts(rule);
  for (std::string field; std::getline(parts, field, ',');) fields.push_back(field);
  if (fields.size() != 6) return false;
  out.protocol = fields[1];
  out.host_port = number_or(fields[3], 0);
  out.guest_port = number_or(fields[5], 0);
  return (out.protocol == "tcp" || out.protocol == "udp") && out.host_port > 0 &&
         out.host_port < 65536 && out.guest_port > 0 && out.guest_port < 65536;
}

}  // namespace

bool is_vdi_image(const std::string& path) {
  unsigned char header[0x44];
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t count = pread(fd, header, sizeof header, 0);
  close(fd);
  if (count != static_cast<ssize_t>(sizeof header)) return false;
  // The text names the writer: "<<< Oracle VM VirtualBox Disk Image >>>"
  // from VirtualBox (older ones say Sun or innotek), "<<< QEMU VM Virtual
  // Disk Image >>>" from qemu-img. The signature is what makes it a VDI.
  std::string text(reinterpret_cast<const char*>(header), 0x40);
  text = text.substr(0, text.find('\n'));
  if (text.compare(0, 4, "<<< ") != 0 || text.find("Disk Image >>>") == std::string::npos) {
    return false;
  }
  uint32_t signature =
      static_cast<uint32_t>(header[0x40]) | static_cast<uint32_t>(header[0x41]) << 8 |
      static_cast<uint32_t>(header[0x42]) << 16 | static_cast<uint32_t>(header[0x43]) << 24;
  return signature == 0xBEDA107Fu;
}

std::string qemu_base_path(const SIM_VM& vm) {
  return vm.folder() + "/Snapshots/base.qcow2";
}

bool qemu_settings_of(const SIM_VM& vm, QEMU_SETTINGS& out, std::string& why) {
  out = QEMU_SETTINGS();
  for (const auto& [key, value] : vm.values) {
    std::string controller;
    int port = 0, device = 0;
    if (!attachment_key(key, controller, port, device)) continue;
    std::string bus = bus_of(vm, controller);
    if (bus == "floppy") {
      if (out.floppy.empty()) out.floppy = value;
    } else if (out.vdi.empty() && is_vdi_image(value)) {
      if (bus != "ide" && bus != "sata") {
        why = "the storage controller '" + controller + "' (" + bus + ") has no QEMU model here";
        return false;
      }
      out.vdi = value;
      out.bus = bus;
      out.port = port;
      out.device = device;
    }
  }
  if (out.vdi.empty()) {
    why = "no VDI disk image is attached";
    return false;
  }
  out.overlay = vm.folder() + "/Snapshots/disk.qcow2";
  out.memory_mb = number_or(vm.get("memory"), 128);
  out.cpus = number_or(vm.get("cpus"), 1);
  if (out.memory_mb < 16 || out.cpus < 1) {
    why = "memory " + vm.get("memory") + " MB and " + vm.get("cpus") + " CPUs cannot run";
    return false;
  }
  std::string nic = vm.get("nic1", "nat");
  out.nic = nic != "none" && nic != "null";
  for (const auto& [key, value] : vm.values) {
    if (key.compare(0, 13, "sharedfolder.") == 0) out.shares.push_back({key.substr(13), value});
    if (key.compare(0, 7, "natpf1.") != 0) continue;
    QEMU_FORWARD forward;
    if (!forward_of(value, forward)) {
      why = "the NAT rule '" + value + "' cannot be forwarded";
      return false;
    }
    out.forwards.push_back(forward);
  }
  return true;
}

std::vector<std::string> qemu_command_line(const QEMU_SETTINGS& s) {
  std::vector<std::string> argv = {s.qemu,
                                   "-accel",
                                   "tcg",
                                   "-nodefaults",
                                   "-no-user-config",
                                   "-display",
                                   "none",
                                   "-m",
                                   std::to_string(s.memory_mb),
                                   "-smp",
                                   std::to_string(s.cpus),
                                   "-S"};
  auto add = [&](const char* option, const std::string& value) {
    argv.push_back(option);
    argv.push_back(value);
  };
  add("-drive", "file=" + option_value(s.overlay) + ",if=none,id=disk0,format=qcow2");
  if (s.bus == "sata") {
    add("-device", "ahci,id=sata0");
    add("-device", "ide-hd,drive=disk0,bus=sata0." + std::to_string(s.port));
  } else {
    add("-device", "ide-hd,drive=disk0,bus=ide." + std::to_string(s.port) +
                       ",unit=" + std::to_string(s.device));
  }
  if (!s.floppy.empty()) {
    add("-drive", "file=" + option_value(s.floppy) + ",if=floppy,index=0,format=raw" +
                      (s.floppy_read_only ? ",readonly=on" : ""));
  }
  add("-chardev", std::string("file,id=console,path=") + kConsoleFile);
  add("-serial", "chardev:console");
  add("-chardev", std::string("socket,id=agent,path=") + kAgentSocket + ",server=on,wait=off");
  add("-serial", "chardev:agent");
  add("-chardev", std::string("file,id=guestlog,path=") + kGuestLogFile);
  add("-device", "isa-debugcon,iobase=0x504,chardev=guestlog");
  for (size_t i = 0; i < s.shares.size(); ++i) {
    std::string id = "share" + std::to_string(i);
    add("-fsdev",
        "local,id=" + id + ",path=" + option_value(s.shares[i].path) + ",security_model=none");
    add("-device", "virtio-9p-pci,fsdev=" + id + ",mount_tag=" + option_value(s.shares[i].tag));
  }
  if (s.nic) {
    std::string netdev = "user,id=net0,restrict=on";
    for (const QEMU_FORWARD& f : s.forwards) {
      netdev += ",hostfwd=" + f.protocol + ":127.0.0.1:" + std::to_string(f.host_port) +
                "-:" + std::to_string(f.guest_port);
    }
    add("-netdev", netdev);
    add("-device", "e1000,netdev=net0");
    // The byte counters: what passes the NIC, headers only (lengths kept).
    add("-object", std::string("filter-dump,id=from-guest,netdev=net0,queue=rx,maxlen=64,file=") +
                       kGuestToHostDump);
    add("-object", std::string("filter-dump,id=to-guest,netdev=net0,queue=tx,maxlen=64,file=") +
                       kHostToGuestDump);
  }
  add("-device", "pvpanic");
  add("-action", "panic=pause");
  add("-chardev",
      std::string("socket,id=qmp-events,path=") + kQmpEventSocket + ",server=on,wait=off");
  add("-mon", "chardev=qmp-events,mode=control");
  add("-chardev", std::string("socket,id=qmp,path=") + kQmpCommandSocket + ",server=on,wait=off");
  add("-mon", "chardev=qmp,mode=control");
  return argv;
}

std::string hmp_error(const std::string& text) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    size_t start = line.find_first_not_of(' ');
    if (start != std::string::npos && line.compare(start, 6, "Error:") == 0) {
      return line.substr(start);
    }
  }
  return "";
}

std::string json_quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool json_string_value(const std::string& object, const std::string& key, std::string& out) {
  size_t at = object.find("\"" + key + "\"");
  if (at == std::string::npos) return false;
  at += key.size() + 2;
  while (at < object.size() && (object[at] == ' ' || object[at] == ':')) ++at;
  if (at >= object.size() || object[at] != '"') return false;
  out.clear();
  for (++at; at < object.size(); ++at) {
    char c = object[at];
    if (c == '"') return true;
    if (c != '\\' || at + 1 >= object.size()) {
      out += c;
      continue;
    }
    char next = object[++at];
    switch (next) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        unsigned value = 0;
        if (at + 4 < object.size() && sscanf(object.c_str() + at + 1, "%4x", &value) == 1) at += 4;
        out += value < 0x80 ? static_cast<char>(value) : '?';
        break;
      }
      default:
        out += next;
    }
  }
  return false;
}

int connect_in_folder(const std::string& folder, const char* name) {
  int folder_fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return -1;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", folder_fd, name);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    fd = -1;
  }
  close(folder_fd);
  return fd;
}

// ---- QMP ---------------------------------------------------------------------

QMP_CLIENT::~QMP_CLIENT() {
  if (fd_ >= 0) close(fd_);
}

bool QMP_CLIENT::read_line(std::string& line, double deadline) {
  for (;;) {
    size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    double left = deadline - monotonic_seconds();
    if (left <= 0) return false;
    pollfd ready = {fd_, POLLIN, 0};
    int count = poll(&ready, 1, static_cast<int>(left * 1000) + 1);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    char chunk[4096];
    ssize_t got = read(fd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(got));
  }
}

int QMP_CLIENT::open(const std::string& folder, const char* socket_name, double timeout) {
  double deadline = monotonic_seconds() + timeout;
  fd_ = connect_in_folder(folder, socket_name);
  if (fd_ < 0) return -1;
  std::string line, reply;
  // A second client gets no greeting until the first has gone.
  if (!read_line(line, deadline) || line.find("\"QMP\"") == std::string::npos) return -1;
  return execute("{\"execute\": \"qmp_capabilities\"}", reply, deadline - monotonic_seconds());
}

int QMP_CLIENT::execute(const std::string& command, std::string& reply, double timeout) {
  double deadline = monotonic_seconds() + timeout;
  std::string message = command + "\n";
  if (fd_ < 0 || send(fd_, message.c_str(), message.size(), MSG_NOSIGNAL) !=
                     static_cast<ssize_t>(message.size())) {
    return -2;
  }
  for (;;) {
    if (!read_line(reply, deadline)) return -2;
    if (reply.compare(0, 9, "{\"return\"") == 0) return 0;
    if (reply.compare(0, 8, "{\"error\"") == 0) return -1;
    std::string name;
    if (json_string_value(reply, "event", name)) events.push_back(name);
  }
}

int QMP_CLIENT::hmp(const std::string& command_line, std::string& error, double timeout) {
  std::string reply, text;
  int result = execute(
      "{\"execute\": \"human-monitor-command\", \"arguments\": "
      "{\"command-line\": " +
          json_quote(command_line) + "}}",
      reply, timeout);
  if (result != 0) {
    error = result == -2 ? "QEMU did not answer '" + command_line + "'" : reply;
    return -1;
  }
  json_string_value(reply, "return", text);
  error = hmp_error(text);
  return error.empty() ? 0 : -1;
}

bool QMP_CLIENT::read_events() {
  for (;;) {
    pollfd ready = {fd_, POLLIN, 0};
    if (poll(&ready, 1, 0) <= 0) break;
    char chunk[4096];
    ssize_t got = read(fd_, chunk, sizeof chunk);
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(got));
  }
  for (size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
    std::string line = buffer_.substr(0, end), name;
    buffer_.erase(0, end + 1);
    if (json_string_value(line, "event", name)) events.push_back(name);
  }
  return true;
}

// ---- The guest agent ---------------------------------------------------------

int ask_guest_agent(const std::string& folder, const std::string& command, std::string& answer,
                    double timeout) {
  // The answer each command waits for (or "failed REASON"); lines left over
  // from an earlier command that timed out are passed over.
  std::string expected = command == "release" ? "released"
                         : command == "mount" ? "mounted"
                                              : "pong";
  double deadline = monotonic_seconds() + timeout;
  int fd = connect_in_folder(folder, kAgentSocket);
  if (fd < 0) return -1;
  std::string message = command + "\n", buffer;
  int result = -1;
  if (send(fd, message.c_str(), message.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(message.size())) {
    while (result != 0) {
      size_t end = buffer.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == expected || line.compare(0, 6, "failed") == 0) {
          answer = line;
          result = 0;
        }
        continue;
      }
      double left = deadline - monotonic_seconds();
      pollfd ready = {fd, POLLIN, 0};
      if (left <= 0 || poll(&ready, 1, static_cast<int>(left * 1000) + 1) <= 0) break;
      char chunk[512];
      ssize_t got = read(fd, chunk, sizeof chunk);
      if (got <= 0) break;
      buffer.append(chunk, static_cast<size_t>(got));
    }
  }
  close(fd);
  return result;
}

// ---- Helpers -----------------------------------------------------------------

int run_program(const std::vector<std::string>& argv, std::string& output) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  pid_t child = fork();
  if (child < 0) {
    close(out[0]);
    close(out[1]);
    return -1;
  }
  if (child == 0) {
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(null_fd, 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  char chunk[4096];
  for (ssize_t got; (got = read(out[0], chunk, sizeof chunk)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    output.append(chunk, static_cast<size_t>(got));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void count_pcap_bytes(const std::string& path, long& offset, double& bytes) {
  FILE* file = fopen(path.c_str(), "rbe");
  if (file == nullptr) return;
  if (offset < 24) offset = 24;  // the file header
  unsigned char record[16];
  while (fseek(file, offset, SEEK_SET) == 0 && fread(record, 1, sizeof record, file) == 16) {
    uint32_t kept = static_cast<uint32_t>(record[8]) | static_cast<uint32_t>(record[9]) << 8 |
                    static_cast<uint32_t>(record[10]) << 16 |
                    static_cast<uint32_t>(record[11]) << 24;
    uint32_t length = static_cast<uint32_t>(record[12]) | static_cast<uint32_t>(record[13]) << 8 |
                      static_cast<uint32_t>(record[14]) << 16 |
                      static_cast<uint32_t>(record[15]) << 24;
    // A record still being written is read next time.
    if (fseek(file, offset + 16 + static_cast<long>(kept), SEEK_SET) != 0) break;
    long end = offset + 16 + static_cast<long>(kept);
    fseek(file, 0, SEEK_END);
    if (ftell(file) < end) break;
    offset = end;
    bytes += length;
  }
  fclose(file);
}
