// Registration of the job's VM, removal of a stale one, creation and
// configuration of a new one, and its removal at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "lib/errors.h"
#include "lib/file_util.h"
#include "lib/log_prefix.h"
#include "lib/socket.h"
#include "runtime/talve.h"
#include "vmcontrol/vbox/vbox_control.h"

namespace {

// Binds a loopback TCP socket to `port` (0: any free one) and reads back
// the port it got; -180 when the bind fails.
int bind_loopback(int port, int32_t& bound) {
  // The socket serves only to find a usable port and is closed before returning, so that
  // VirtualBox can bind the port itself. `bound` is written only on success.
  int fd = -1;
  int result = open_tcp_socket(&fd, AF_INET);
  if (result != 0) return result;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close_socket(fd);
    return ERR_BIND_FAILED;
  }
  // With port 0 the kernel chooses the number during bind, so it has to be read back from the
  // socket.
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  bound = ntohs(address.sin_port);
  close_socket(fd);
  return 0;
}

}  // namespace

namespace {

// Relative to the working directory. The file holds the VM's name and one line feed, and exists
// only after provision_vm got through all its steps.
constexpr char kCompleteRecord[] = "vbox_vm_complete.txt";

// The value of a `key="..."` line of machine-readable output; empty when
// there is none.
std::string machine_value(const std::string& output, const std::string& key) {
  // The line feed in front ties the key to the start of a line, so a longer key that ends in the
  // same letters does not match. The one added to the output lets the very first line match too.
  std::string marker = "\n" + key + "=\"";
  std::string text = "\n" + output;
  size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  size_t end = text.find('\n', at);
  // The value runs to the end of the line, not to the next quote, so quotes inside it survive. The
  // carriage return must go before the closing quote: CfgFile="/a/b.vbox" followed by one gives
  // /a/b.vbox.
  std::string value = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  if (!value.empty() && value.back() == '\r') value.pop_back();
  if (!value.empty() && value.back() == '"') value.pop_back();
  return value;
}

}  // namespace

// The whole text must match, so a cut-off record or one for a VM of another name counts as no
// record.
bool VBOX_CONTROL::vm_recorded_complete() {
  std::string text;
  if (read_file_text(kCompleteRecord, text, 0, false) != 0) return false;
  return text == vm_base_name + "\n";
}

// A failed write is only logged, since its cost is making the VM again and not a wrong reuse.
void VBOX_CONTROL::record_vm_complete() {
  if (write_file_durably(kCompleteRecord, vm_base_name + "\n") != 0) {
    vm_log("WARNING: can't record that the VM is complete; a restart will make it again.\n");
  }
}

// Called at the start of both creation and removal, so an interruption in either leaves no record
// behind. A file that does not exist is no error.
void VBOX_CONTROL::forget_vm_complete() {
  unlink(kCompleteRecord);
}

// Relies on the path stored by check_registration, which must have run before. It guards against
// touching a VM of the same name that belongs to another slot.
bool VBOX_CONTROL::settings_in_this_slot() {
  if (registered_settings_file.empty()) return true;  // nothing to tell it by
  std::string slot = slot_directory();
  // The slash is part of the comparison: for slot /s/1 the path /s/10/vm.vbox is refused, while a
  // plain prefix test would accept it. An empty slot is ruled out first because "/" alone would
  // match every absolute path.
  if (!slot.empty() && registered_settings_file.compare(0, slot.size() + 1, slot + "/") == 0) {
    return true;
  }
  vm_log(
      "ERROR: The VM %s that VirtualBox has registered keeps its settings in '%s', outside this "
      "slot: it belongs to another job and is left alone.\n",
      vm_base_name.c_str(), registered_settings_file.c_str());
  return false;
}

// Asks VirtualBox for the VM by name. ERR_NOT_FOUND is kept apart from other failures, so a caller
// can tell an unregistered VM from a query that went wrong. A failed query is neither retried as
// an ordinary failure nor reported by vbm_popen, because not being registered is a normal answer.
int VBOX_CONTROL::check_registration() {
  std::string command, output;
  // Cleared before the query, so settings_in_this_slot never judges by the path of an earlier one.
  registered_settings_file.clear();
  int result = vbm_run(command, output, "registration detection", false, false, true,
                       "showvminfo \"%s\" --machinereadable ", {vm_base_name});
  // Only a failed query says "not found": a listing may echo that text in
  // a value the wrapper set (the description).
  if (result != 0 && output.find("VBOX_E_OBJECT_NOT_FOUND") != std::string::npos) {
    return ERR_NOT_FOUND;
  }
  // The settings path is taken only from a listing that names this very VM.
  if (result == 0 && output.find("name=\"" + vm_base_name + "\"") != std::string::npos) {
    registered_settings_file = machine_value(output, "CfgFile");
    return 0;
  }
  char prefix[256];
  fprintf(stderr, "%s Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s\n",
          driver_msg_prefix(prefix, sizeof prefix), result, command.c_str(), output.c_str());
  return result;
}

// The path follows the layout that createvm makes under its base folder: a directory named after
// the VM with the settings file inside. register_existing builds the same path.
bool VBOX_CONTROL::has_settings_file() {
  std::string path = slot_directory() + "/" + vm_base_name + "/" + vm_base_name + ".vbox";
  return path_exists(path.c_str());
}

int VBOX_CONTROL::register_existing() {
  // remove_stale_vm may have left a UUID here, so the name is put back.
  vm_target = vm_base_name;
  JOB_INIT_DATA init_data;
  get_init_data(init_data);
  vm_log("Register VM. (%s, slot#%d) \n", vm_target.c_str(), init_data.slot);
  std::string command, output;
  return vbm_run(command, output, "register", true, true, true, "registervm \"%s/%s/%s.vbox\" ",
                 {slot_directory(), vm_target, vm_target});
}

// A successful exit is not taken as proof: the text is also searched for the errors that mean a
// missing, unreadable or mismatched image.
bool VBOX_CONTROL::is_disk_image_known() {
  std::string command, output;
  int result = vbm_run(command, output, "hdd registration", false, false, true,
                       "showhdinfo \"%s/%s\" ", {slot_directory(), disk_image_file});
  if (result != 0) return false;
  return output.find("VBOX_E_FILE_ERROR") == std::string::npos &&
         output.find("VBOX_E_OBJECT_NOT_FOUND") == std::string::npos &&
         output.find("does not match the value") == std::string::npos;
}

// Finds the VM to remove through the disk image, not by name, so a leftover VM with a different
// name is found as well. It needs the image to be registered; otherwise the query fails and its
// error is returned.
int VBOX_CONTROL::remove_stale_vm() {
  std::string slot = slot_directory();
  std::string command, output;
  int result = vbm_run(command, output, "get HDD info", true, true, true, "showhdinfo \"%s/%s\" ",
                       {slot, disk_image_file});
  if (result != 0) return result;
  // showhdinfo lists a VM that uses the disk with its UUID in brackets. Without one, the disk is
  // registered but attached to nothing, and closing the media is enough.
  size_t uuid_at = output.find("(UUID: ");
  if (uuid_at == std::string::npos) {
    vbm_run(command, output, "remove virtual disk", false, false, true,
            "closemedium disk \"%s/%s\" ", {slot, disk_image_file});
    if (enable_floppyio) {
      vbm_run(command, output, "remove virtual floppy disk", false, false, true,
              "closemedium floppy \"%s/%s\" ", {slot, floppy_image_file});
    }
    return 0;
  }
  // Skips the 7 characters of the marker. In "vm (UUID: 1234)" the marker is at 3, so the copy
  // starts at 10 and stops before the bracket, giving 1234.
  uuid_at += 7;
  vm_target = output.substr(uuid_at, output.find(')', uuid_at) - uuid_at);
  // The media files are kept, because this is the disk image of the present job. vm_target now
  // holds a UUID, which VBoxManage accepts in place of a name.
  return remove_vm(false);
}

namespace {

// The hardware-acceleration decision: true when acceleration is to be
// switched off.
bool acceleration_unusable(const JOB_INIT_DATA& init_data, const std::string& cpu_count) {
  // The checks do not stop at the first hit, so the log shows each reason that applies. One reason
  // is enough to switch acceleration off.
  const char* features = init_data.host_info.p_features;
  bool disable = false;
  if (strstr(features, "vmx") == nullptr && strstr(features, "svm") == nullptr) {
    vm_log(
        "Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
        "acceleration support.\n");
    disable = true;
  }
  if (strstr(features, "hypervisor") != nullptr) {
    vm_log("Running under Hypervisor. Disabling VirtualBox hardware acceleration support.\n");
    disable = true;
  }
  // True from 7.2.16 on. The major number decides unless it is 7, then the minor unless it is 2:
  // 7.2.15 and 6.9.20 are false, 7.3.0 and 8.0.0 are true.
  bool modern_client = init_data.major_version != 7   ? init_data.major_version > 7
                       : init_data.minor_version != 2 ? init_data.minor_version > 2
                                                      : init_data.release >= 16;
  // A newer client passes on an earlier acceleration failure as a flag. With an older one, a count
  // of one CPU is taken as the sign of it.
  if (modern_client) {
    if (init_data.vm_extensions_disabled) {
      vm_log(
          "Hardware acceleration failed with previous execution. Disabling VirtualBox hardware "
          "acceleration support.\n");
      disable = true;
    }
  } else if (cpu_count == "1") {
    vm_log(
        "Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration "
        "support.\n");
    vm_log("NOTE: Upgrading to TALVE 7.2.16 or better may re-enable hardware acceleration.\n");
    disable = true;
  }
  return disable;
}

}  // namespace

// Builds the VM one VBoxManage command at a time. A required step that fails ends the method with
// its error and leaves a half-made VM, which has no completion record and so is not taken for a
// finished one. The order matters: the VM must exist before it is changed, and a controller before
// anything is attached to it.
int VBOX_CONTROL::provision_vm() {
  JOB_INIT_DATA init_data;
  get_init_data(init_data);
  std::string slot = slot_directory();
  std::string command, output;
  vm_target = vm_base_name;
  forget_vm_complete();
  vm_log("Create VM. (%s, slot#%d) \n", vm_target.c_str(), init_data.slot);
  // Registering at once is what lets the commands below address the VM by name.
  int result = vbm_run(command, output, "create", true, true, true,
                       "createvm --name \"%s\" --basefolder \"%s\" --ostype \"%s\" --register",
                       {vm_target, slot, os_name});
  if (result != 0) return result;
  // The description is informative only, so its result is ignored.
  vbm_run(command, output, "modifydescription", false, false, true,
          "modifyvm \"%s\" --description \"%s\" ", {vm_target, vm_description});
  vm_log("Setting CPU Count for VM. (%s)\n", cpu_count.c_str());
  result = vbm_run(command, output, "modifycpu", true, true, true, "modifyvm \"%s\" --cpus %n ",
                   {vm_target, cpu_count});
  if (result != 0) return result;
  vm_log("Setting Memory Size for VM. (%sMB)\n", memory_size_mb.c_str());
  result = vbm_run(command, output, "modifymem", true, true, true, "modifyvm \"%s\" --memory %n ",
                   {vm_target, memory_size_mb});
  if (result != 0) return result;
  vm_log("Setting Chipset Options for VM.\n");
  result = vbm_run(command, output, "modifychipset", true, true, true,
                   "modifyvm \"%s\" --acpi on --ioapic on ", {vm_target});
  if (result != 0) return result;
  vm_log("Setting Boot Options for VM.\n");
  result =
      vbm_run(command, output, "modifyboot", true, true, true,
              "modifyvm \"%s\" --boot1 disk --boot2 none --boot3 none --boot4 none ", {vm_target});
  if (result != 0) return result;
  vm_log("Setting Network Configuration for VM.\n");
  // The adapter starts with its cable unplugged. It is plugged in further down only when the job
  // may use the network, so a VM without that permission stays offline.
  result =
      vbm_run(command, output, "modifynetwork", true, true, true,
              "modifyvm \"%s\" --nic1 nat --natdnsproxy1 on --cableconnected1 off ", {vm_target});
  if (result != 0) return result;
  // Steps the VM can run without. Each template takes the VM's name as its single value, which
  // lets one loop run them all; their failures are ignored and the loop goes on.
  const struct {
    const char* message;
    const char* tmpl;
    const char* label;
  } cosmetic[] = {
      {"Disabling USB Support for VM.\n", "modifyvm \"%s\" --usb off ", "modifyusb"},
      {"Disabling COM Port Support for VM.\n", "modifyvm \"%s\" --uart1 off --uart2 off ",
       "modifycom"},
      {"Disabling LPT Port Support for VM.\n", "modifyvm \"%s\" --lpt1 off --lpt2 off ",
       "modifylpt"},
      // From 7.0 "--audio none" only picks the null driver.
      {"Disabling Audio Support for VM.\n",
       hypervisor_version_at_least(7, 0, 0) ? "modifyvm \"%s\" --audio-enabled off "
                                            : "modifyvm \"%s\" --audio none ",
       "modifyaudio"},
      {"Disabling Clipboard Support for VM.\n", "modifyvm \"%s\" --clipboard disabled ",
       "modifyclipboard"},
      {"Disabling Drag and Drop Support for VM.\n", "modifyvm \"%s\" --draganddrop disabled ",
       "modifydragdrop"},
  };
  for (const auto& step : cosmetic) {
    vm_log("%s", step.message);
    vbm_run(command, output, step.label, false, false, true, step.tmpl, {vm_target});
  }
  bool disable = acceleration_unusable(init_data, cpu_count);
  // A 64-bit guest cannot run without hardware acceleration, so switching it off would only delay
  // the failure. With acceleration unusable, the type Ubuntu_64 ends here with an error, while
  // Ubuntu goes on with it switched off.
  if (os_name.find("_64") == std::string::npos) {
    if (disable) {
      vm_log("Disabling hardware acceleration support for virtualization.\n");
      result = vbm_run(command, output, "VT-x/AMD-V support", true, true, true,
                       "modifyvm \"%s\" --hwvirtex off ", {vm_target});
      if (result != 0) return result;
    }
  } else if (disable) {
    vm_log(
        "ERROR: Invalid configuration.  VM type requires acceleration but the current "
        "configuration cannot support it.\n");
    return ERR_INVALID_PARAMETER;
  }
  vm_log("Adding storage controller to VM.\n");
  bool sata = vm_disk_controller_type == "sata" || vm_disk_controller_type == "SATA";
  // storagectl lost --sataportcount in 4.3; --portcount is the form since.
  const char* tmpl =
      "storagectl \"%s\" --name \"Hard Disk Controller\" --add \"%s\" "
      "--controller \"%s\" --hostiocache off ";
  // One port is enough, as the single hard disk goes on port 0.
  if (sata) {
    tmpl = hypervisor_version_at_least(4, 3, 0)
               ? "storagectl \"%s\" --name \"Hard Disk Controller\" --add \"%s\" "
                 "--controller \"%s\" --hostiocache off --portcount 1 "
               : "storagectl \"%s\" --name \"Hard Disk Controller\" --add \"%s\" "
                 "--controller \"%s\" --hostiocache off --sataportcount 1 ";
  }
  result = vbm_run(command, output, "add storage controller (fixed disk)", true, true, true, tmpl,
                   {vm_target, vm_disk_controller_type, vm_disk_controller_model});
  if (result != 0) return result;
  if (enable_floppyio) {
    result = vbm_run(command, output, "add storage controller (floppy)", true, true, true,
                     "storagectl \"%s\" --name \"Floppy Controller\" --add floppy ", {vm_target});
    if (result != 0) return result;
  }
  vm_log("Adding virtual disk drive to VM. (%s)\n", disk_image_file.c_str());
  // The controller is addressed by the name given to it above, so the two texts must stay the
  // same.
  result = vbm_run(command, output, "storage attach (fixed disk)", true, true, true,
                   "storageattach \"%s\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
                   "--type hdd --setuuid \"\" --medium \"%s/%s\" ",
                   {vm_target, slot, disk_image_file});
  if (result != 0) return result;
  // remove_vm and set_bandwidth_cap test the same version and build the group's name the same way.
  // The three have to change together, or the later commands address a group that was never made.
  if (hypervisor_version_above(4, 2, 0)) {
    vm_log("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)\n");
    result = vbm_run(command, output, "network throttle group (add)", true, true, true,
                     "bandwidthctl \"%s\" add \"%s_net\" --type network --limit 1024G ",
                     {vm_target, vm_target});
    if (result != 0) return result;
  }
  if (enable_floppyio) {
    // The image file must exist before VirtualBox can attach it, so the object is made first. It
    // stays in a member and outlives this method.
    floppy = std::make_unique<FloppyIO>(floppy_image_file.c_str(), 0);
    if (!floppy->ready()) {
      vm_log("Creating virtual floppy image failed.\n");
      vm_log("Error Code '%d' Error Message '%s'\n", floppy->error_code, floppy->error_str.c_str());
      return ERR_FWRITE_FAILED;
    }
    vm_log("Adding virtual floppy disk drive to VM.\n");
    result = vbm_run(command, output, "storage attach (floppy disk)", true, true, true,
                     "storageattach \"%s\" --storagectl \"Floppy Controller\" --port 0 --device 0 "
                     "--medium \"%s/%s\" ",
                     {vm_target, slot, floppy_image_file});
    if (result != 0) return result;
  }
  // Port forwarding is set up only with the network enabled, and a guest port of 0 means that none
  // is wanted.
  if (enable_network) {
    set_network_cable(true);
    if (pf_guest_port != 0) {
      // A host port that is already set is used as it stands; only 0 has one picked.
      if (pf_host_port == 0) {
        result = pick_forward_host_port();
        if (result != 0) return result;
      }
      vm_log("Enabling VM firewall rules.\n");
      result = vbm_run(command, output, "add updated port forwarding rule", true, true, true,
                       "modifyvm \"%s\" --natpf1 \"quarvel,tcp,127.0.0.1,%d,,%d\" ",
                       {vm_target, pf_host_port, pf_guest_port});
      if (result != 0) return result;
    }
  }
  if (enable_remotedesktop) {
    vm_log("Enabling remote desktop for VM.\n");
    // A missing extension pack is no failure: the VM is finished without remote desktop.
    if (!has_remote_desktop_extpack()) {
      vm_log("Required extension pack not installed, remote desktop not enabled.\n");
    } else {
      result = pick_remote_desktop_port();
      if (result != 0) return result;
      // The server has no login: it listens on loopback only.
      result = vbm_run(command, output, "remote desktop", true, true, true,
                       "modifyvm \"%s\" --vrde on --vrdeextpack default --vrdeauthlibrary default "
                       "--vrdeauthtype null --vrdeport %d --vrdeaddress 127.0.0.1 ",
                       {vm_target, remote_desktop_port});
      if (result != 0) return result;
    }
  }
  if (enable_shared_directory) {
    vm_log("Enabling shared directory for VM.\n");
    result = vbm_run(command, output, "enable shared dir", true, true, true,
                     "sharedfolder add \"%s\" --name \"shared\" --hostpath \"%s/shared\"",
                     {vm_target, slot});
    if (result != 0) return result;
  }
  // Only a VM that got through every step is ever reused by a restart.
  record_vm_complete();
  return 0;
}

// Tries the port already stored and falls back to any free one when it cannot be bound. With 8080
// taken, the second call passes 0 and the kernel's choice replaces 8080. Other errors, such as no
// socket, return at once and leave the stored port alone.
int VBOX_CONTROL::pick_forward_host_port() {
  int32_t bound = 0;
  int result = bind_loopback(pf_host_port, bound);
  if (result == ERR_BIND_FAILED) result = bind_loopback(0, bound);
  if (result != 0) return result;
  pf_host_port = bound;
  return 0;
}

// Any free port will do, so an earlier number is not tried again. On failure the member keeps its
// old value.
int VBOX_CONTROL::pick_remote_desktop_port() {
  int32_t bound = 0;
  int result = bind_loopback(0, bound);
  if (result != 0) return result;
  remote_desktop_port = bound;
  return 0;
}

// Takes the VM apart as far as it will go: results are ignored and 0 is returned, so one part that
// is already gone does not keep the rest from being removed. vm_target may hold a name or a UUID.
int VBOX_CONTROL::remove_vm(bool delete_media) {
  std::string slot = slot_directory();
  std::string command, output;
  forget_vm_complete();
  vm_log("Deregistering VM.\n");
  prune_snapshots(true);
  // The group belongs to the VM, so it has to go while the VM is still registered.
  if (hypervisor_version_above(4, 2, 0)) {
    vm_log("Removing network bandwidth throttle group from VM.\n");
    vbm_run(command, output, "network throttle group (remove)", false, false, true,
            "bandwidthctl \"%s\" remove \"%s_net\" ", {vm_target, vm_target});
  }
  vm_log("Removing storage controller(s) from VM.\n");
  // Removing the controller detaches the disk. This must come before the VM is unregistered, since
  // "unregistervm --delete" also deletes attached disk images, and with delete_media false the
  // image has to survive.
  vbm_run(command, output, "deregister storage controller (fixed disk)", false, false, true,
          "storagectl \"%s\" --name \"Hard Disk Controller\" --remove ", {vm_target});
  if (enable_floppyio) {
    vbm_run(command, output, "deregister storage controller (floppy disk)", false, false, true,
            "storagectl \"%s\" --name \"Floppy Controller\" --remove ", {vm_target});
  }
  vm_log("Removing VM from VirtualBox.\n");
  vbm_run(command, output, "delete VM", false, false, true, "unregistervm \"%s\" --delete ",
          {vm_target});
  vm_log("Removing virtual disk drive from VirtualBox.\n");
  // A medium still attached to a VM cannot be closed, so this follows the unregistration. Only the
  // form with --delete removes the image file from the disk.
  vbm_run(command, output, "remove virtual disk", false, false, true,
          delete_media ? "closemedium disk \"%s/%s\" --delete " : "closemedium disk \"%s/%s\" ",
          {slot, disk_image_file});
  if (enable_floppyio) {
    vm_log("Removing virtual floppy disk from VirtualBox.\n");
    vbm_run(
        command, output, "remove virtual floppy disk", false, false, true,
        delete_media ? "closemedium floppy \"%s/%s\" --delete " : "closemedium floppy \"%s/%s\" ",
        {slot, floppy_image_file});
  }
  return 0;
}
