/*
 * Fills the driver state from the arguments in one pass and supplies the texts and runtime options
 * that depend on it. A bad argument does not stop the pass: it becomes a line in option_warnings
 * or an entry in unknown_options, and the setting keeps the value it had. wrapper_runtime_options
 * reads trickle_interval, so it must be called after parse_command_line.
 */
#include "driver/command_line.h"

#include <cstdlib>
#include <cstring>

#include "driver/version.h"
#include "lib/log_prefix.h"
#include "lib/numbers.h"

namespace {

// Shown only in the unknown-option warning. The parser does not read it, so a new option must be
// added here, to the comparisons in parse_command_line and to print_help.
const char kKnownOptions[] =
    "--trickle SECONDS, --nthreads COUNT, --vmimage NUMBER, --register_only, --hypervisor NAME, "
    "--check [FILE], --help, --version";

// The value of a numeric option, through the one checked conversion: the
// whole argument must be a number in [low, high]. Otherwise a WARNING is
// kept and false returned, and the option is ignored.
bool option_value(const char* option, const char* text, double low, double high, const char* range,
                  bool whole, DRIVER_STATE& state, double& out) {
  double value = 0;
  int32_t integer = 0;
  // Decimal only: a person or a client writing --vmimage 010 means ten.
  bool read = whole ? parse_int32(text, integer, 10) : parse_real(text, value);
  // After a failed read this copies the initial 0, which is harmless because the test of read
  // below comes first and rejects the argument.
  if (whole) value = integer;
  const char* why = nullptr;
  if (!read) {
    why = whole ? "is not a whole number" : "is not a number";
  } else if (value < low || value > high) {
    why = "is out of range";
  }
  if (why == nullptr) {
    // The only write to out, so a caller may use its variable only after a true result.
    out = value;
    return true;
  }
  // For example, --nthreads -1 reads as a number but is below 0, which gives: WARNING:
  // command-line option --nthreads '-1' is out of range (a CPU count, 0 to 2147483647); the option
  // is ignored.
  state.option_warnings.push_back(std::string("WARNING: command-line option ") + option + " '" +
                                  log_safe_text(text, false) + "' " + why + " (" + range +
                                  "); the option is ignored.");
  return false;
}

// The value of --hypervisor: one of the kinds' names, else a WARNING is
// kept and the option ignored.
void hypervisor_option(const char* text, DRIVER_STATE& state) {
  if (parse_hypervisor_kind(text, state.hypervisor)) {
    // Set only for a recognised name, so that a rejected one does not count as a choice made on
    // the command line.
    state.hypervisor_given = true;
    return;
  }
  state.option_warnings.push_back(std::string("WARNING: command-line option --hypervisor '") +
                                  log_safe_text(text, false) + "' is not a hypervisor (" +
                                  hypervisor_kind_choices() + "); the option is ignored.");
}

}  // namespace

void parse_command_line(int argc, const char* const* argv, DRIVER_STATE& state) {
  for (int i = 1; i < argc; ++i) {
    // Kept because i may move on to a value within the step; the checks at the end need the
    // argument the step began with.
    const char* step_start = argv[i];
    bool known = false;
    double value = 0;
    if (strcmp(argv[i], "--trickle") == 0 && i + 1 < argc) {
      if (option_value("--trickle", argv[++i], 0, 2147483647, "seconds, 0 to 2147483647", false,
                       state, value)) {
        state.trickle_interval = value;
      }
      known = true;
    }
    // These are separate tests, not an else chain, so their order matters. With "--trickle
    // --nthreads 4", --trickle takes "--nthreads" as its value and warns, then this test matches
    // that same argument and reads 4. With "--nthreads --trickle 4" the --trickle test has already
    // passed, so the 4 starts the next step and is skipped.
    if (strcmp(argv[i], "--nthreads") == 0 && i + 1 < argc) {
      if (option_value("--nthreads", argv[++i], 0, 2147483647, "a CPU count, 0 to 2147483647",
                       false, state, value)) {
        // Stored with any fraction: 2.5 stays 2.5 here.
        state.thread_count = value;
      }
      known = true;
    }
    if (strcmp(argv[i], "--vmimage") == 0 && i + 1 < argc) {
      if (option_value("--vmimage", argv[++i], 0, 2147483647, "a whole number, 0 to 2147483647",
                       true, state, value)) {
        // The cast loses nothing, as option_value has accepted only whole numbers from 0 to
        // 2147483647.
        state.image_number = static_cast<int32_t>(value);
      }
      known = true;
    }
    if (strcmp(argv[i], "--hypervisor") == 0 && i + 1 < argc) {
      hypervisor_option(argv[++i], state);
      known = true;
    }
    if (strcmp(argv[i], "--register_only") == 0) {
      state.register_only = true;
      known = true;
    }
    if (strcmp(argv[i], "--help") == 0) state.show_help = known = true;
    if (strcmp(argv[i], "--version") == 0) state.show_version = known = true;
    if (strcmp(argv[i], "--check") == 0) {
      state.check_job = known = true;
      // An empty argument does not begin with "-" and so is taken as the file.
      if (i + 1 < argc && argv[i + 1][0] != '-') state.check_file = argv[++i];
    }
    // A value option given last has nothing to read and is not unknown.
    bool valueless =
        i + 1 == argc && argv[i] == step_start &&
        (strcmp(step_start, "--trickle") == 0 || strcmp(step_start, "--nthreads") == 0 ||
         strcmp(step_start, "--vmimage") == 0 || strcmp(step_start, "--hypervisor") == 0);
    if (valueless) {
      state.option_warnings.push_back(std::string("WARNING: command-line option ") + step_start +
                                      " has no value; the option is ignored.");
    }
    // Tests step_start because argv[i] may by now be a value; a value such as "-5" is thus not
    // reported as an unknown option.
    if (!known && !valueless && step_start[0] == '-') {
      state.unknown_options.push_back(step_start);
    }
  }
}

std::string unknown_options_warning(const DRIVER_STATE& state) {
  if (state.unknown_options.empty()) return "";
  std::string text = state.unknown_options.size() == 1 ? "WARNING: unknown command-line option"
                                                       : "WARNING: unknown command-line options";
  for (const std::string& option : state.unknown_options) {
    // Two options -a and --b give: WARNING: unknown command-line options '-a' '--b' ignored,
    // followed by the known ones.
    text += " '" + log_safe_text(option, false) + "'";
  }
  return text + " ignored (known options: " + kKnownOptions + ")";
}

void print_help(FILE* out) {
  // The text is itself the format string, so a percent sign added to it must be doubled.
  fprintf(out,
          "Usage: quarvel [--trickle SECONDS] [--nthreads COUNT] [--vmimage NUMBER] "
          "[--register_only]\n"
          "               [--hypervisor NAME]\n"
          "       quarvel --check [FILE]\n"
          "       quarvel --help | --version\n"
          "\n"
          "Runs a volunteer-computing job inside a VirtualBox virtual machine. The client\n"
          "starts quarvel in the job's slot directory, which holds vbox_job.xml (the job\n"
          "description), init_data.xml and the disk image vm_image.vdi. quarvel drives the\n"
          "VM only through VBoxManage (found on PATH) and writes its log to stderr.txt there.\n"
          "\n"
          "Options:\n"
          "  --trickle SECONDS  send a \"cpu_time\" trickle message every SECONDS of elapsed\n"
          "                     run time\n"
          "  --nthreads COUNT   give the VM COUNT CPUs, rounded up\n"
          "  --vmimage NUMBER   use the disk image vm_image_NUMBER.vdi (with a client)\n"
          "  --register_only    register the VM, then stop (ends as a failed start)\n"
          "  --hypervisor NAME  run the VM with virtualbox, qemu, or any (VirtualBox when\n"
          "                     it answers, else QEMU); overrides the job description\n"
          "  --check [FILE]     check the job description FILE (default vbox_job.xml) and\n"
          "                     print every problem with its line; exit 0 when there is\n"
          "                     none, 1 with warnings only, 2 when the job cannot run\n"
          "  --help             print this text and exit\n"
          "  --version          print the version and exit\n"
          "An unknown option, or an option with a value that is not a number in its range\n"
          "(or not a hypervisor's name), is named in stderr.txt and otherwise ignored.\n"
          "\n"
          "Exit status: 0 finished, or left to be restarted later (talve_temporary_exit\n"
          "written); 194 aborted, or the VM stopped early; 197 time budget already used;\n"
          "205 the guest ran out of memory; 193 a fatal signal; an error code (its low\n"
          "8 bits, so -108 is 148) when the job description, the disk image, the VM start\n"
          "or hardware virtualisation failed; the last line of stderr.txt names the cause.\n"
          "\n"
          "See quarvel(1) and the pages in share/doc/quarvel.\n");
}

void print_version(FILE* out) {
  fprintf(out, "quarvel %s\n", QUARVEL_VERSION_TEXT);
}

RUNTIME_OPTIONS wrapper_runtime_options(const DRIVER_STATE& state) {
  RUNTIME_OPTIONS options;
  options.owns_slot = 1;
  options.watch_client = 1;
  options.accept_control = 1;
  options.allow_trickle_up = state.trickle_interval > 0 ? 1 : 0;
  return options;
}

double random_unit() {
  // The divisor is a double, so the quotient keeps its fraction. Without an earlier srand call the
  // sequence is the same in each run.
  return rand() / 2147483647.0;
}
