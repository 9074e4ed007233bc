/*
 * Fills a command template with its values in one pass and refuses the whole line when anything
 * does not fit. vbm_format copies literal text, follows the template's double quotes with a flag,
 * and hands each text value to is_plain_digits or shell_quote_escape, depending on its directive.
 * Values are used strictly in order, one per directive. After a refusal the command may hold a
 * partly built line.
 */
#include "vmcontrol/vbox/vbm_command.h"

#include <cstdio>
#include <cstring>

#include "lib/errors.h"
#include "lib/log_prefix.h"

std::string shell_quote_escape(const char* value) {
  std::string out;
  for (const char* p = value; *p != '\0'; ++p) {
    // For example a"b$c becomes a\"b\$c, which the shell turns back into a"b$c.
    if (strchr("\\\"$`", *p) != nullptr) out += '\\';
    out += *p;
  }
  return out;
}

bool is_plain_digits(const char* value) {
  if (*value == '\0') return false;
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

int vbm_format(std::string& command, std::string& refused, const char* tmpl,
               std::initializer_list<VBM_VALUE> values) {
  command.clear();
  refused.clear();
  const VBM_VALUE* next = values.begin();
  bool in_quotes = false;
  for (const char* p = tmpl; *p != '\0'; ++p) {
    if (*p != '%') {
      if (*p == '"') in_quotes = !in_quotes;
      command += *p;
      continue;
    }
    // A template ending in a single % yields the terminating zero here; the check below refuses
    // it, so the loop never steps past the end.
    char directive = *++p;
    if (directive == '%') {
      command += '%';
      continue;
    }
    if (next == values.end() || (directive == 'd') != next->is_int ||
        (directive != 'd' && directive != 's' && directive != 'n')) {
      refused = "template \"" + log_safe_text(tmpl, true) + "\" does not match its values";
      return ERR_INVALID_PARAMETER;
    }
    const VBM_VALUE& value = *next++;
    if (directive == 'd') {
      command += std::to_string(value.number);
    } else if (directive == 'n') {
      if (!is_plain_digits(value.text)) {
        refused = "the value \"" + log_safe_text(value.text, true) + "\" is not a number";
        return ERR_INVALID_PARAMETER;
      }
      command += value.text;
    } else {
      if (!in_quotes) {
        refused = "the value \"" + log_safe_text(value.text, true) + "\" is not quoted";
        return ERR_INVALID_PARAMETER;
      }
      command += shell_quote_escape(value.text);
    }
  }
  if (next != values.end()) {
    refused = "template \"" + log_safe_text(tmpl, true) + "\" does not match its values";
    return ERR_INVALID_PARAMETER;
  }
  return 0;
}
