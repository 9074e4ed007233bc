// Assembly of VBoxManage command lines from templates and values. The line
// passes through the shell, and its values come from the job description,
// the client's initialisation data and generated names, so each value must
// reach VBoxManage as exactly one unchanged argument whatever bytes it holds.
#ifndef QUARVEL_VMCONTROL_VBOX_VBM_COMMAND_H_
#define QUARVEL_VMCONTROL_VBOX_VBM_COMMAND_H_

#include <initializer_list>
#include <string>

// One value for a template directive: a text or an int.
struct VBM_VALUE {
  VBM_VALUE(const std::string& value) : text(value.c_str()) {}  // NOLINT: implicit by design
  VBM_VALUE(const char* value) : text(value) {}                 // NOLINT
  VBM_VALUE(int value) : number(value), is_int(true) {}         // NOLINT

  const char* text = nullptr;
  int number = 0;
  bool is_int = false;
};

// Builds `command` from `tmpl`, in which
//   %s  is a text value; it must stand between the template's own double
//       quotes, and is escaped so that the shell passes it on unchanged
//       (\ " $ ` get a backslash; every other byte is literal there);
//   %n  is a text value that must be plain decimal digits (a number the job
//       description keeps as text);
//   %d  is an int, formatted with "%d";
//   %%  is a percent sign.
// Returns 0, or -178 when a %n value is not plain digits, a %s value stands
// outside double quotes, or the values do not match the directives; then
// `refused` describes the offending value and `command` must not be run.
int vbm_format(std::string& command, std::string& refused, const char* tmpl,
               std::initializer_list<VBM_VALUE> values);

// `value` with the characters the shell interprets inside double quotes
// escaped.
std::string shell_quote_escape(const char* value);

// True when `value` is one or more decimal digits and nothing else.
bool is_plain_digits(const char* value);

#endif  // QUARVEL_VMCONTROL_VBOX_VBM_COMMAND_H_
