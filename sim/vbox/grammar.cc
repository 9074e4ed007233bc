/*
 * Checks the options of a VBoxManage sub-command against a table whose rows say which VirtualBox
 * series accept them. profile_of picks the series and version text from the settings and keeps the
 * result for the rest of the process. parse_options looks up each option word with find_rule,
 * tests its value, and either collects names and values or fills the answer with a refusal. The
 * usage text is built from the same table, so an edited row changes both what is accepted and what
 * usage shows.
 */
#include "sim/vbox/grammar.h"

#include <strings.h>

#include <cstring>
#include <memory>

namespace {

// FLAG stands alone on the command line; the other kinds consume the next word as their value.
// well_formed tests NUMBER, ON_OFF and LIMIT, in_choices tests CHOICE, and TEXT is taken as it
// comes, even when empty.
enum VALUE_KIND { FLAG, TEXT, NUMBER, ON_OFF, CHOICE, LIMIT };

// One accepted spelling of an option of one sub-command. find_rule returns the first row that
// fits, so two rows with the same command and option need series masks that do not overlap.
struct OPTION_RULE {
  const char* command;  // the sub-command, with its action word where it has one
  const char* option;
  unsigned series;  // the series that accept the option
  VALUE_KIND kind;
  // Must be set on a CHOICE row, because in_choices and usage_of read it without a null test.
  const char* choices;  // CHOICE: the accepted values, "|" between them
  // Names the final option directly: parse_options follows it one step, so it must not point to
  // another alias.
  const char* same_as;  // the option this one is an alias of, or nullptr
  unsigned deprecated;  // series that accept it with a deprecation warning
};

constexpr const char* kBoot = "none|floppy|dvd|disk|net";
constexpr const char* kSharing = "disabled|hosttoguest|guesttohost|bidirectional";

// From VirtualBox's VBoxManage sources (6.1, 7.0, 7.1; 5.2 as 6.1 unless
// noted, 7.2 as 7.1): only the options the wrapper could send and their
// newer spellings. An option not listed is unknown to every series.
constexpr OPTION_RULE kOptions[] = {
    {"createvm", "--name", kEverySeries, TEXT, nullptr, nullptr, 0},
    {"createvm", "--basefolder", kEverySeries, TEXT, nullptr, nullptr, 0},
    {"createvm", "--ostype", kEverySeries, TEXT, nullptr, nullptr, 0},
    {"createvm", "--register", kEverySeries, FLAG, nullptr, nullptr, 0},
    {"modifyvm", "--description", kEverySeries, TEXT, nullptr, nullptr, 0},
    {"modifyvm", "--cpus", kEverySeries, NUMBER, nullptr, nullptr, 0},
    {"modifyvm", "--memory", kEverySeries, NUMBER, nullptr, nullptr, 0},
    {"modifyvm", "--acpi", kEverySeries, ON_OFF, nullptr, nullptr, 0},
    {"modifyvm", "--ioapic", kEverySeries, ON_OFF, nullptr, nullptr, 0},
    {"modifyvm", "--boot1", kEverySeries, CHOICE, kBoot, nullptr, 0},
    {"modifyvm", "--boot2", kEverySeries, CHOICE, kBoot, nullptr, 0},
    {"modifyvm", "--boot3", kEverySeries, CHOICE, kBoot, nullptr, 0},
    {"modifyvm", "--boot4", kEverySeries, CHOICE, kBoot, nullptr, 0},
    {"modifyvm", "--nic1", kEverySeries, CHOICE, "none|null|nat|bridged|intnet|hostonly|natnetwork",
     nullptr, 0},
    {"modifyvm", "--natdnsproxy1", kEverySeries, ON_OFF, nullptr, nullptr, 0},
    {"modifyvm", "--nat-dns-proxy1", kFrom70, ON_OFF, nullptr, "--natdnsproxy1", 0},
    {"modifyvm", "--cableconnected1", kEverySeries, ON_OFF, nullptr, nullptr, 0},
    {"modifyvm", "--cable-connected1", kFrom70, ON_OFF, nullptr, "--cableconnected1", 0},
    {"modifyvm", "--nicspeed1", kEverySeries, NUMBER, nullptr, nullptr, 0},
    {"modifyvm", "--nic-speed1", kFrom70, NUMBER, nullptr, "--nicspeed1", 0},
    {"modifyvm", "--natpf1", kEverySeries, TEXT, nullptr, nullptr, 0},
    {"modifyvm", "--nat-pf1", kFrom70, TEXT, nullptr, "--natpf1", 0},
    {"modifyvm", "--usb", kEverySeries, ON_OFF, nullptr, nullptr, 0},
    {"modifyvm", "--uart1", kEverySeries, CHOICE, "off", nullptr, 0},
    {"modifyvm", "--uart2", kEverySeries, CHOICE, "off", nullptr, 0},
    {"modifyvm", "--lpt1", kEverySeries, CHOICE, "off", nullptr, 0},  // Linux and Windows hosts
    {"modifyvm", "--lpt2", kEverySeries, CHOICE, "off", nullptr, 0},
    // --audio none switches audio off up to 6.1; from 7.0 it only picks the
    // null driver, and --audio-enabled off is what switches it off.
    {"modifyvm", "--audio", kEverySeries, CHOICE, "none|null|oss|alsa|pulse|default", nullptr,
     kFrom70},
    {"modifyvm", "--audio-driver", kFrom70, CHOICE, "none|null|oss|alsa|pulse|default", nullptr, 0},
    {"modifyvm", "--audio-enabled", kFrom70, ON_OFF, nullptr, nullptr, 0},
    {"modifyvm", "--clipboard", kEverySeries, CHOICE, kSharing, nullptr, 0},
    {"modifyvm", "--clipboard-mode", kFrom61, CHOICE, kSharing, "--clipboard", 0},
    {"modifyvm", "--draganddrop", kEverySeries, CHOICE, kSharing, nullptr, 0},
    {"modifyvm", "--drag-and-drop", kFrom70, CHOICE, kSharing, "--draganddrop", 0},
    {"modifyvm", "--hwvirtex", kEverySeries, ON_OFF, nullptr, nullptr, 0},
    {"modifyvm", "--vrde", kEverySeries, ON_OFF, nullptr, nullptr, 0},
    {"modifyvm", "--vrdeextpack", kEverySeries, TEXT, nullptr, nullptr, 0},
    {"modifyvm", "--vrdeauthlibrary", kEverySeries, TEXT, nullptr, nullptr, 0},
    {"modifyvm", "--vrdeauthtype", kEverySeries, CHOICE, "null|external|guest", nullptr, 0},
    {"modifyvm", "--vrdeport", kEverySeries, TEXT, nullptr, nullptr, 0},
    {"modifyvm", "--vrdeaddress", kEverySeries, TEXT, nullptr, nullptr, 0},
    {"modifyvm", "--vrde-port", kFrom70, TEXT, nullptr, "--vrdeport", 0},
    {"modifyvm", "--vrde-address", kFrom70, TEXT, nullptr, "--vrdeaddress", 0},
    // --sataportcount left storagectl in 4.3: no series here knows it.
    {"storagectl", "--name", kEverySeries, TEXT, nullptr, nullptr, 0},
    {"storagectl", "--add", kEverySeries, CHOICE, "ide|sata|scsi|floppy|sas|usb|pcie|virtio",
     nullptr, 0},
    {"storagectl", "--controller", kEverySeries, CHOICE,
     "LSILogic|LSILogicSAS|BusLogic|IntelAHCI|PIIX3|PIIX4|ICH6|I82078|USB|NVMe|VirtIO", nullptr, 0},
    {"storagectl", "--portcount", kEverySeries, NUMBER, nullptr, nullptr, 0},
    {"storagectl", "--hostiocache", kEverySeries, ON_OFF, nullptr, nullptr, 0},
    {"storagectl", "--bootable", kEverySeries, ON_OFF, nullptr, nullptr, 0},
    {"storagectl", "--remove", kEverySeries, FLAG, nullptr, nullptr, 0},
    {"storageattach", "--storagectl", kEverySeries, TEXT, nullptr, nullptr, 0},
    {"storageattach", "--port", kEverySeries, NUMBER, nullptr, nullptr, 0},
    {"storageattach", "--device", kEverySeries, NUMBER, nullptr, nullptr, 0},
    {"storageattach", "--type", kEverySeries, CHOICE, "dvddrive|hdd|fdd", nullptr, 0},
    {"storageattach", "--medium", kEverySeries, TEXT, nullptr, nullptr, 0},
    {"storageattach", "--setuuid", kEverySeries, TEXT, nullptr, nullptr, 0},
    {"bandwidthctl add", "--type", kEverySeries, CHOICE, "disk|network", nullptr, 0},
    {"bandwidthctl add", "--limit", kEverySeries, LIMIT, nullptr, nullptr, 0},
    {"bandwidthctl set", "--limit", kEverySeries, LIMIT, nullptr, nullptr, 0},
    {"sharedfolder add", "--name", kEverySeries, TEXT, nullptr, nullptr, 0},
    {"sharedfolder add", "--hostpath", kEverySeries, TEXT, nullptr, nullptr, 0},
    {"sharedfolder add", "--readonly", kEverySeries, FLAG, nullptr, nullptr, 0},
    {"sharedfolder add", "--automount", kEverySeries, FLAG, nullptr, nullptr, 0},
    {"sharedfolder add", "--transient", kEverySeries, FLAG, nullptr, nullptr, 0},
    {"startvm", "--type", kEverySeries, CHOICE, "gui|sdl|headless|separate", nullptr, 0},
    {"showvminfo", "--machinereadable", kEverySeries, FLAG, nullptr, nullptr, 0},
    {"showvminfo", "--details", kEverySeries, FLAG, nullptr, nullptr, 0},
    {"unregistervm", "--delete", kEverySeries, FLAG, nullptr, nullptr, 0},
    {"closemedium", "--delete", kEverySeries, FLAG, nullptr, nullptr, 0},
    {"snapshot take", "--description", kEverySeries, TEXT, nullptr, nullptr, 0},
    {"snapshot take", "--live", kEverySeries, FLAG, nullptr, nullptr, 0},
    {"snapshot take", "--uniquename", kEverySeries, TEXT, nullptr, nullptr, 0},
    {"debugvm statistics", "--pattern", kEverySeries, TEXT, nullptr, nullptr, 0},
    {"debugvm statistics", "--reset", kEverySeries, FLAG, nullptr, nullptr, 0},
};

struct SERIES_TEXT {
  const char* name;
  unsigned series;
  const char* number;
  const char* revision;
};

// profile_of falls back to the row at index 4, so a row inserted above 7.2 would change the
// default series.
constexpr SERIES_TEXT kSeries[] = {
    {"5.2", SERIES_52, "5.2.44", "139111"}, {"6.1", SERIES_61, "6.1.50", "161033"},
    {"7.0", SERIES_70, "7.0.10", "158379"}, {"7.1", SERIES_71, "7.1.12", "169651"},
    {"7.2", SERIES_72, "7.2.4", "170995"},
};

// An option that is in the table but not in the played series gives nullptr, just like an unlisted
// one: --nic-speed1 is found for 7.0 and refused as unknown for 6.1.
const OPTION_RULE* find_rule(const SIM_PROFILE& profile, const std::string& command,
                             const std::string& option) {
  for (const OPTION_RULE& rule : kOptions) {
    if (command == rule.command && option == rule.option && profile.is(rule.series)) return &rule;
  }
  return nullptr;
}

// Compares the value with the stretches between bars, without copying the list. For "DVD" against
// none|floppy|dvd|disk|net the lengths 4 and 6 rule out the first two, and the third matches
// ignoring case.
bool in_choices(const char* choices, const std::string& value) {
  const char* start = choices;
  for (;;) {
    const char* bar = strchr(start, '|');
    size_t length = bar != nullptr ? static_cast<size_t>(bar - start) : strlen(start);
    // The length test is needed because strncasecmp stops after the choice's own length:
    // "networks" would otherwise pass for "network". An empty value matches nothing, as no list
    // has an empty entry.
    if (length == value.size() && strncasecmp(start, value.c_str(), length) == 0) return true;
    if (bar == nullptr) return false;
    start = bar + 1;
  }
}

// RTGetOpt's own refusals: error line, usage from 6.x on, exit status 2.
void getopt_refusal(const SIM_PROFILE& profile, const std::string& command, SIM_ANSWER& answer,
                    const std::string& message) {
  answer.errors += "VBoxManage: error: " + message + "\n";
  if (profile.is(kFrom61)) answer.errors += usage_of(profile, command);
  answer.exit_code = 2;
  answer.refused = message;
}

// CHOICE passes here because parse_options tests it separately: a wrong choice is answered with
// another message, no usage and exit status 1.
bool well_formed(VALUE_KIND kind, const std::string& value) {
  switch (kind) {
    case NUMBER:
      return is_number(value);
    case ON_OFF:
      return is_on_off(value);
    case LIMIT:
      return is_limit(value);
    default:
      return true;
  }
}

}  // namespace

const char* kKernelModuleWarning =
    "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
    "         available for the current kernel (6.8.0-40-generic) or it failed to\n"
    "         load. Please recompile the kernel module and install it by\n"
    "\n"
    "           sudo /sbin/vboxconfig\n"
    "\n"
    "         You will not be able to start VMs until this problem is fixed.\n";

// Reads the settings on the first call and hands out the same object afterwards, whatever store is
// passed. The reference stays valid until exit, so main can close and reopen its store without
// losing the profile.
const SIM_PROFILE& profile_of(SIM_STORE& store) {
  static std::unique_ptr<SIM_PROFILE> loaded;
  if (loaded) return *loaded;
  loaded = std::make_unique<SIM_PROFILE>();
  std::string name = store.setting("profile", "7.2");
  // A profile name that matches no row leaves 7.2 in place without an error.
  const SERIES_TEXT* chosen = &kSeries[4];
  for (const SERIES_TEXT& entry : kSeries) {
    if (name == entry.name) chosen = &entry;
  }
  loaded->series = chosen->series;
  std::string distribution = store.setting("distribution", "");
  // With no distribution, 7.2 gives "7.2.4r170995"; with distribution=NAME it gives
  // "7.2.4_NAMEr170995".
  loaded->version = std::string(chosen->number) + (distribution.empty() ? "" : "_" + distribution) +
                    "r" + chosen->revision;
  // Replaces the text alone: the grammar still follows the series chosen above, so version=TEXT
  // cannot switch options on or off.
  loaded->version = store.setting("version", loaded->version);
  loaded->module_warning = store.setting("kernel_module_warning", "0") == "1";
  return *loaded;
}

// Lists aliases and deprecated spellings too, as they are rows like the others. For unregistervm
// the command line is followed by "[--delete]" on an indented line of its own; a command without
// rows gets the command line alone.
std::string usage_of(const SIM_PROFILE& profile, const std::string& command) {
  std::string usage = "Usage:\n\nVBoxManage " + command + " <uuid|vmname>";
  for (const OPTION_RULE& rule : kOptions) {
    if (command != rule.command || !profile.is(rule.series)) continue;
    usage += std::string("\n            [") + rule.option;
    if (rule.kind == CHOICE) {
      usage += std::string(" ") + rule.choices;
    } else if (rule.kind != FLAG) {
      usage += " <value>";
    }
    usage += "]";
  }
  return usage + "\n\n";
}

void syntax_error(const SIM_PROFILE& profile, const std::string& command, SIM_ANSWER& answer,
                  const std::string& why) {
  getopt_refusal(profile, command, answer, "Syntax error: " + why);
}

// Reads the words from left to right and stops at the first refusal, so the list may then hold the
// options before it and should not be used. Example: with start 2 in series 7.0, modifyvm vm
// --nic-speed1 100 gives the single item --nicspeed1 with value 100.
bool parse_options(const SIM_PROFILE& profile, const std::string& command, const ARGS& args,
                   size_t start, OPTION_LIST& out, SIM_ANSWER& answer) {
  out.items.clear();
  for (size_t i = start; i < args.size(); ++i) {
    const OPTION_RULE* rule = find_rule(profile, command, args[i]);
    if (rule == nullptr) {
      getopt_refusal(profile, command, answer, "Unknown option: " + args[i]);
      return false;
    }
    // Callers see one name per setting and need not know the newer spellings.
    std::string name = rule->same_as != nullptr ? rule->same_as : rule->option;
    // The warning neither stops the parse nor touches the exit status. In the table above it
    // applies to --audio from 7.0 on; a mask of 0 matches no series and so gives no warning.
    if (profile.is(rule->deprecated)) {
      answer.errors += "VBoxManage: warning: " + args[i] +
                       " is deprecated and will be removed soon. Use its newer form instead!\n";
    }
    if (rule->kind == FLAG) {
      out.items.emplace_back(name, "");
      continue;
    }
    if (i + 1 >= args.size()) {
      getopt_refusal(profile, command, answer, "Missing the 1st value for option " + args[i]);
      return false;
    }
    // From here on args[i] is the value and args[i - 1] the option. The value is taken whatever it
    // looks like: --name --register gives the name "--register" and no register flag.
    const std::string& value = args[++i];
    if (!well_formed(rule->kind, value)) {
      getopt_refusal(profile, command, answer,
                     "Invalid value '" + value + "' for option " + args[i - 1]);
      return false;
    }
    // Handled without getopt_refusal because this answer has no usage text and exit status 1,
    // whatever the series.
    if (rule->kind == CHOICE && !in_choices(rule->choices, value)) {
      std::string message = "Invalid " + args[i - 1] + " argument '" + value + "'";
      answer.errors += "VBoxManage: error: " + message + "\n";
      answer.exit_code = 1;
      answer.refused = message;
      return false;
    }
    out.items.emplace_back(name, value);
  }
  return true;
}
