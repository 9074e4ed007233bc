// Which VirtualBox the stand-in plays, and the command-line grammar of each
// series: for every sub-command the options it knows, with the series that
// accept each. The next VirtualBox release is an edit of the table in
// grammar.cc, not new branches across the commands.
#ifndef QUARVEL_SIM_VBOX_GRAMMAR_H_
#define QUARVEL_SIM_VBOX_GRAMMAR_H_

#include <string>

#include "sim/vbox/command_support.h"

// The series the stand-in can play, as bits of a mask.
enum SIM_SERIES : unsigned {
  SERIES_52 = 1u << 0,
  SERIES_61 = 1u << 1,
  SERIES_70 = 1u << 2,
  SERIES_71 = 1u << 3,
  SERIES_72 = 1u << 4,
};
constexpr unsigned kEverySeries = SERIES_52 | SERIES_61 | SERIES_70 | SERIES_71 | SERIES_72;
constexpr unsigned kFrom61 = kEverySeries & ~SERIES_52;
constexpr unsigned kFrom70 = SERIES_70 | SERIES_71 | SERIES_72;
constexpr unsigned kFrom71 = SERIES_71 | SERIES_72;
constexpr unsigned kBefore70 = SERIES_52 | SERIES_61;

struct SIM_PROFILE {
  unsigned series = SERIES_72;
  std::string version;          // the --version text, without its line feed
  bool module_warning = false;  // the launcher's kernel-module warning before every output

  bool is(unsigned mask) const { return (series & mask) != 0; }
};

// The profile from the stand-in's settings (sim.conf under VBOX_USER_HOME):
// profile=5.2|6.1|7.0|7.1|7.2 (default 7.2), distribution=NAME (the
// "_NAME" suffix distributions add before the revision), version=TEXT
// (replaces the whole version text), kernel_module_warning=1. Read once per
// invocation.
const SIM_PROFILE& profile_of(SIM_STORE& store);

// The warning block the Linux launcher prints to standard output before
// every command when the kernel module is not loaded.
extern const char* kKernelModuleWarning;

// Walks args[start...] as the options of `command` ("modifyvm",
// "bandwidthctl add", ...) in the profile's series. Options come back under
// their own names, or, for aliases, under the name they stand for. False
// after a refusal, with `answer` filled as the real tool answers: an
// unknown option, a missing value or a malformed number or switch with the
// error line, then (6.x and later) the sub-command's usage, exit status 2;
// a value outside an option's choices with one error line, exit status 1.
// Choices compare ignoring case, as the real tool's do.
bool parse_options(const SIM_PROFILE& profile, const std::string& command, const ARGS& args,
                   size_t start, OPTION_LIST& out, SIM_ANSWER& answer);

// A syntax error of `command` (wrong word count and the like): the error
// line, usage after it from 6.x on, exit status 2.
void syntax_error(const SIM_PROFILE& profile, const std::string& command, SIM_ANSWER& answer,
                  const std::string& why);

// The options of `command` in the profile's series, one usage text.
std::string usage_of(const SIM_PROFILE& profile, const std::string& command);

#endif  // QUARVEL_SIM_VBOX_GRAMMAR_H_
