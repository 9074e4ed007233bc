/*
 * Reads the job description in vbox_job.xml into a VM_JOB_SPEC and collects what is wrong with it
 * as a list of problems, each with a line and a flag saying whether it stops the job. A static
 * table ties each element name to a member of the spec, a value kind and a range rule.
 * read_job_file() loads the file once to index its lines, rewinds it and runs the scanner;
 * read_elements() then takes one element at a time through read_content() and store(), and checks
 * pairs of elements once the root has closed. The steps share one JOB_READER, whose line must be
 * set before a problem is added. Three entry points sit on top: one logs the problems, one returns
 * just the hypervisor choices, and one prints a report with an exit code.
 */
#include "driver/job_file.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "driver/side_files.h"
#include "lib/bounded_string.h"
#include "lib/errors.h"
#include "lib/file_util.h"
#include "lib/log_prefix.h"
#include "lib/numbers.h"
#include "lib/xml_scanner.h"
#include "lib/xml_text.h"
#include "vmcontrol/hypervisor.h"

// The name itself is the answer unless the file's first line holds a <soft_link> element, whose
// text then replaces it in `out`. A file that cannot be opened still gives 0 with the name copied,
// so the failure shows up when the caller opens the result.
int resolve_soft_link(const char* name, char* out, size_t size) {
  if (name == nullptr) return ERR_UNEXPECTED_NULL_POINTER;
  copy_bounded(out, name, size);
  // A real symbolic link is followed by the system when the file is opened, so its content is not
  // searched for a link element.
  if (is_symbolic_link(name)) return 0;
  FILE* file = fopen_retry(name, "r");
  if (file == nullptr) return 0;
  char line[512];
  // One fgets of at most 511 characters is looked at, so a link element further down the file has
  // no effect.
  if (fgets(line, sizeof line, file) != nullptr && strstr(line, "<soft_link>") != nullptr) {
    find_element_text(line, "<soft_link>", out, static_cast<int>(size));
  }
  fclose(file);
  return 0;
}

namespace {

// Also the size of the buffer given to each scan, 262144 bytes; it is allocated on the heap
// through a vector, not on the stack.
constexpr int kTextSize = 0x40000;  // longest text value kept
constexpr size_t kShownValue = 80;  // longest value shown in a log line
constexpr char kInSlot[] = "relative, without a .. part";

// The helpers down to list_element() each set exactly one member pointer, the one that fits the
// kind, and leave the others null. store() and current_value() pick the pointer by kind without
// testing it, so kind and pointer must agree.
JOB_ELEMENT text_element(const char* name, std::string VM_JOB_SPEC::*member) {
  return {name, JOB_TEXT, member, nullptr, nullptr, nullptr, nullptr};
}
JOB_ELEMENT real_element(const char* name, double VM_JOB_SPEC::*member) {
  return {name, JOB_REAL, nullptr, member, nullptr, nullptr, nullptr};
}
JOB_ELEMENT integer_element(const char* name, int32_t VM_JOB_SPEC::*member) {
  return {name, JOB_INTEGER, nullptr, nullptr, member, nullptr, nullptr};
}
JOB_ELEMENT flag_element(const char* name, bool VM_JOB_SPEC::*member) {
  return {name, JOB_FLAG, nullptr, nullptr, nullptr, member, nullptr};
}
JOB_ELEMENT list_element(const char* name, std::vector<std::string> VM_JOB_SPEC::*member) {
  return {name, JOB_TEXT_LIST, nullptr, nullptr, nullptr, nullptr, member};
}
// Takes the element by value and returns the changed copy, so it can wrap a helper call inside the
// table. `range` is kept as a pointer and must outlive the table; low and high are inclusive and
// play no part for names and choices.
JOB_ELEMENT ranged(JOB_ELEMENT element, JOB_RANGE_RULE rule, double low, double high,
                   const char* range) {
  element.rule = rule;
  element.low = low;
  element.high = high;
  element.range = range;
  return element;
}

// How an element's content came: <name/>, a value (possibly empty, from
// <name></name>), or markup where a value belongs.
enum JOB_CONTENT { CONTENT_SELF_CLOSED, CONTENT_VALUE, CONTENT_MARKUP, CONTENT_CUT_OFF };

// The job description being read: the scanner on the file, where each
// line starts (for the line of a problem), the problems found so far.
struct JOB_READER {
  // Borrowed, like `file` and `problems`: the reader lives inside one read_job_file() call and
  // frees none of them.
  XML_SCANNER* xml;
  FILE* file;
  std::string content;          // the file's bytes, to place tokens on lines
  std::vector<long> line_ends;  // offsets of the file's line feeds
  std::vector<JOB_PROBLEM>* problems;
  // add_problem() stamps this on each problem. 0 means unknown, and job_problem_line() then leaves
  // the line out.
  int line = 0;               // line of the token read last
  bool memory_given = false;  // a memory_size_mb element was there
  // Set when the root's end tag was consumed while skipping. The main loop must then finish
  // instead of asking for another token, as that end tag will not come again.
  bool root_ended = false;    // skipping passed </vbox_job>
  bool input_ended = false;   // skipping reached the end of input
  std::map<std::string, int> element_line;  // where each element's value was read
};

// Must run before the scanner reads anything: it consumes the whole file, and the rewind puts the
// scanner back at the first byte. The offsets stored are indexes into `content`, which ftell()
// positions are later compared with.
void load_lines(JOB_READER& reader) {
  for (int c; (c = fgetc(reader.file)) != EOF;) {
    if (c == '\n') reader.line_ends.push_back(static_cast<long>(reader.content.size()));
    reader.content += static_cast<char>(c);
  }
  rewind(reader.file);
}

int line_at(const JOB_READER& reader, long offset) {
  auto before = std::lower_bound(reader.line_ends.begin(), reader.line_ends.end(), offset);
  return static_cast<int>(before - reader.line_ends.begin()) + 1;
}

// The line of the next token: where the first byte after blanks and
// comments from the read position is.
int next_token_line(const JOB_READER& reader) {
  // Works on the copy in `content`, so looking ahead does not move the file. It has to be called
  // before the token is scanned, since afterwards the read position is already past it.
  long at = ftell(reader.file);
  if (at < 0) return 0;
  const std::string& text = reader.content;
  for (size_t i = static_cast<size_t>(at); i < text.size();) {
    if (isspace(static_cast<unsigned char>(text[i]))) {
      ++i;
    } else if (text.compare(i, 4, "<!--") == 0) {
      size_t end = text.find("-->", i + 4);
      // A comment that is never closed has no token after it, so the line where the comment opens
      // is given.
      if (end == std::string::npos) return line_at(reader, static_cast<long>(i));
      i = end + 3;
    } else {
      return line_at(reader, static_cast<long>(i));
    }
  }
  return line_at(reader, static_cast<long>(text.size()));
}

// The line of the read position.
int current_line(const JOB_READER& reader) {
  long at = ftell(reader.file);
  return at < 0 ? 0 : line_at(reader, at > 0 ? at - 1 : 0);
}

// The element name starts empty; not_of_type() and contradiction() fill it in on the entry just
// pushed.
void add_problem(JOB_READER& reader, bool stops_job, const std::string& text) {
  reader.problems->push_back({reader.line, stops_job, text, ""});
}

// The value is made fit for a log line first and cut afterwards, so the limit of 80 counts the
// characters really shown. A result of 100 characters keeps its first 80, followed by "...".
std::string shown(const std::string& value) {
  std::string text = log_safe_text(value, false);
  if (text.size() > kShownValue) text = text.substr(0, kShownValue) + "...";
  return "'" + text + "'";
}

// The member's value as the log shows what is used instead.
std::string current_value(const JOB_ELEMENT& element, const VM_JOB_SPEC& control) {
  char number[64];
  // Called before anything is stored, so it shows the default or what an earlier occurrence of the
  // same element set. After job_duration 60 and then job_duration -5, the warning says "using 60".
  switch (element.kind) {
    case JOB_TEXT:
      return (control.*element.text).empty() ? "none" : shown(control.*element.text);
    case JOB_REAL:
      snprintf(number, sizeof number, "%g", control.*element.real);
      return number;
    case JOB_INTEGER:
      return std::to_string(control.*element.integer);
    case JOB_FLAG:
      return control.*element.flag ? "on" : "off";
    case JOB_TEXT_LIST:
      return "nothing";
  }
  return "";
}

// Passes over what is left of the elements in `open` (innermost last), to
// the end tag of the outermost. The root's end tag ends the pass as well
// (a sloppy element left open does not swallow the rest of the file), and
// so does the end of input.
void skip_open(JOB_READER& reader, std::vector<std::string> open) {
  // `open` is a stack and a copy of the caller's. For `<b></b></a>` with "a" open, b is pushed and
  // popped, then a is popped and the pass ends.
  std::vector<char> buffer(kTextSize);
  while (!open.empty()) {
    int kind = reader.xml->scan(buffer.data(), kTextSize);
    if (kind == XML_END) {
      reader.input_ended = true;
      return;
    }
    // Text and whatever else is not a tag is dropped, including a piece that overflows the buffer.
    if (kind != XML_TAG) continue;
    const char* tag = buffer.data();
    if (strcmp(tag, "/vbox_job") == 0) {
      reader.root_ended = true;
      return;
    }
    if (tag[0] == '/') {
      // An end tag that does not match the innermost open element is ignored. With a and b open,
      // `</a>` closes nothing, and the pass runs on until `</b></a>`, the root's end tag or the
      // end of input.
      if (open.back() == tag + 1) open.pop_back();
    } else if (tag[0] != '\0' && tag[strlen(tag) - 1] != '/') {
      open.push_back(tag);
    }
  }
}

// After markup `tag` turned up inside the element `name`: passes over the
// rest of both.
void skip_rest(JOB_READER& reader, const char* name, const char* tag) {
  // The element was left open and the root closed over it. Skipping on from here would run to the
  // end of the input and turn a complete file into a cut-off one.
  if (strcmp(tag, "/vbox_job") == 0) {
    reader.root_ended = true;
    return;
  }
  // A start tag opens a second level that has to close before `name` can. A self-closed tag or a
  // foreign end tag adds no level, so just `name` is waited for.
  std::vector<std::string> open(1, name);
  if (tag[0] == '/') {
    if (strcmp(tag + 1, name) == 0) return;
  } else if (tag[0] != '\0' && tag[strlen(tag) - 1] != '/') {
    open.push_back(tag);
  }
  skip_open(reader, open);
}

// Reads the content of the element whose start tag was just read, up to
// and with its end tag.
JOB_CONTENT read_content(JOB_READER& reader, const char* name, std::string& value) {
  // Relies on the scanner's token still being the element's start tag. What follows is scanned
  // into a separate buffer. Except when the input or the root ends first, the read position is
  // past the element's end tag on return, whatever the content was, so the main loop can go on
  // with the next element.
  value.clear();
  size_t length = strlen(name);
  const char* token = reader.xml->token;
  // The scanner leaves the slash of `<name/>` in the token, so "os_name/" is the self-closed form
  // of os_name.
  if (strncmp(token, name, length) == 0 && strcmp(token + length, "/") == 0) {
    return CONTENT_SELF_CLOSED;
  }
  std::vector<char> buffer(kTextSize);
  int kind = reader.xml->scan(buffer.data(), kTextSize);
  if (kind == XML_END) return CONTENT_CUT_OFF;
  // A value too long for the buffer is reported as markup and not stored in part.
  if (kind == XML_OVERFLOW) {
    skip_open(reader, std::vector<std::string>(1, name));
    return CONTENT_MARKUP;
  }
  if (kind == XML_TAG) {
    // `<name></name>`: the end tag comes straight away and the value stays empty. store() treats
    // this differently from `<name/>` for numbers and flags.
    if (buffer[0] == '/' && strcmp(buffer.data() + 1, name) == 0) return CONTENT_VALUE;
    skip_rest(reader, name, buffer.data());
    return CONTENT_MARKUP;
  }
  // Entities are decoded in plain text only; other content the scanner returns is taken as it
  // stands.
  if (kind == XML_TEXT) unescape_xml_text(buffer.data());
  value = buffer.data();
  // One piece of text must be followed by the element's own end tag. For
  // `<os_name>a<b/>c</os_name>` the next token is "b/", so the rest is skipped and the content
  // counts as markup; `value` still holds "a", which store() does not look at in that case.
  kind = reader.xml->scan(buffer.data(), kTextSize);
  if (kind == XML_END) return CONTENT_CUT_OFF;
  if (kind == XML_TAG && buffer[0] == '/' && strcmp(buffer.data() + 1, name) == 0) {
    return CONTENT_VALUE;
  }
  if (kind == XML_TAG) {
    skip_rest(reader, name, buffer.data());
  } else {
    skip_open(reader, std::vector<std::string>(1, name));
  }
  return CONTENT_MARKUP;
}

// A text of decimal digits only, as memory_size_mb is passed on.
bool is_decimal(const std::string& text) {
  // Refuses signs, blanks, points and exponents, which a parser for real numbers may accept.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checks a value read as `number` against the element's range; true when
// it may be stored.
bool in_range(JOB_READER& reader, const JOB_ELEMENT& element, const VM_JOB_SPEC& control,
              const std::string& value, double number) {
  // Both ends are inclusive. A NaN fails both comparisons and so counts as out of range wherever a
  // range applies.
  if (element.rule == JOB_ANY_VALUE || (number >= element.low && number <= element.high)) {
    return true;
  }
  // The rule decides the weight: pf_guest_port 70000 stops the job, while job_duration -5 gives a
  // warning and the member keeps its value.
  if (element.rule == JOB_RANGE_STOPS) {
    add_problem(reader, true,
                std::string(element.name) + " " + shown(value) + " is out of range (" +
                    element.range + "); the job cannot run with it");
  } else {
    add_problem(reader, false,
                std::string(element.name) + " " + shown(value) + " is out of range (" +
                    element.range + "); using " + current_value(element, control));
  }
  return false;
}

void not_of_type(JOB_READER& reader, const JOB_ELEMENT& element, const VM_JOB_SPEC& control,
                 const std::string& value, const char* why) {
  // An empty `value` leaves the quotes out, giving "memory_size_mb is empty" and not
  // "memory_size_mb '' is empty".
  std::string what = std::string(element.name) + " " + why;
  if (value != "") what = std::string(element.name) + " " + shown(value) + " " + why;
  // Elements whose rule stops the job on a bad range or choice stop it on a bad type as well; the
  // others warn and keep the value they had.
  if (element.rule == JOB_RANGE_STOPS || element.rule == JOB_CHOICE_STOPS) {
    add_problem(reader, true, what + "; the job cannot run with it");
  } else {
    add_problem(reader, false, what + "; using " + current_value(element, control));
  }
  // job_file_choices() finds a refused hypervisor by this name. The pointer stays valid because it
  // comes from the static element table.
  reader.problems->back().element = element.name;
}

// A file name the guest or the driver uses in the slot: refused with a
// WARNING when it would leave the slot directory.
bool name_in_slot(JOB_READER& reader, const JOB_ELEMENT& element, const std::string& value) {
  if (name_stays_in_slot(value)) return true;
  add_problem(
      reader, false,
      std::string(element.name) + " " + shown(value) + " leaves the slot directory; ignored");
  return false;
}

// A real or integer element: <name></name> is 0, <name/> has no value,
// anything else must read as the number whole and lie in the range.
template <typename T, typename PARSE>
void store_number(JOB_READER& reader, const JOB_ELEMENT& element, VM_JOB_SPEC& control,
                  JOB_CONTENT content, const std::string& value, T VM_JOB_SPEC::*member,
                  PARSE parse) {
  // `<pf_host_port/>` is refused, whereas `<pf_host_port></pf_host_port>` skips the parser and
  // goes on to the range check as 0.
  if (content == CONTENT_SELF_CLOSED) {
    not_of_type(reader, element, control, "",
                ("has no value (written <" + std::string(element.name) + "/>)").c_str());
    return;
  }
  T number = 0;
  if (!value.empty() && !parse(value.c_str(), number)) {
    // 0080: base detection reads a leading 0 as octal, where 8 and 9 end it.
    bool octal = element.kind == JOB_INTEGER && value.size() > 1 && value[0] == '0' &&
                 is_decimal(value);
    not_of_type(reader, element, control, value,
                element.kind == JOB_REAL ? "is not a number"
                : octal                  ? "is not a whole number (a leading 0 means octal)"
                                         : "is not a whole number");
    return;
  }
  if (in_range(reader, element, control, value, static_cast<double>(number))) {
    // Reached only after type and range have passed, so a refused value never overwrites an
    // earlier good one.
    control.*member = number;
  }
}

// Stores a value of the element's kind after checking it.
void store(JOB_READER& reader, const JOB_ELEMENT& element, VM_JOB_SPEC& control,
           JOB_CONTENT content, const std::string& value) {
  // For flags only, where `<name/>` is the usual way to switch one on.
  std::string type_error = std::string("is not a flag (written <") + element.name + "/>, 0 or 1)";
  // Checked first, for every kind, because `value` may hold just the part before the markup.
  if (content == CONTENT_MARKUP) {
    not_of_type(reader, element, control, "", "holds markup, not a value");
    return;
  }
  // For single values a repeated element overwrites the earlier one, so the last accepted value
  // wins; list elements append, and duplicates are kept.
  switch (element.kind) {
    case JOB_TEXT:
      if (element.rule == JOB_NAME_IN_SLOT) {
        if (!name_in_slot(reader, element, value)) return;
      } else if (element.rule == JOB_CHOICE_STOPS) {
        // hypervisor: one of the names the controller's factory knows.
        HYPERVISOR_KIND kind;
        if (!parse_hypervisor_kind(value, kind)) {
          not_of_type(reader, element, control, value.empty() ? "" : value,
                      (std::string(value.empty() ? "is empty" : "is not a hypervisor") + " (" +
                       element.range + ")")
                          .c_str());
          return;
        }
      } else if (element.rule != JOB_ANY_VALUE) {
        // memory_size_mb: decimal digits, passed on as written.
        double number = 0;
        // The number serves the range check alone. The text is stored as written, so "0512" is
        // checked as 512 and stays "0512".
        if (!is_decimal(value) || !parse_real(value.c_str(), number)) {
          not_of_type(reader, element, control, value.empty() ? "" : value,
                      value.empty() ? "is empty" : "is not a whole number of megabytes");
          return;
        }
        if (!in_range(reader, element, control, value, number)) return;
      }
      control.*element.text = value;
      return;
    case JOB_TEXT_LIST:
      if (!name_in_slot(reader, element, value)) return;
      (control.*element.list).push_back(value);
      return;
    case JOB_REAL:
      store_number(reader, element, control, content, value, element.real,
                   [](const char* text, double& out) { return parse_real(text, out); });
      return;
    case JOB_INTEGER:
      store_number(reader, element, control, content, value, element.integer,
                   [](const char* text, int32_t& out) { return parse_int32(text, out); });
      return;
    case JOB_FLAG: {
      int32_t number = 0;
      // Flags turn the number rule round: `<enable_network/>` means on, while
      // `<enable_network></enable_network>` is refused with a warning.
      if (content == CONTENT_SELF_CLOSED) {
        control.*element.flag = true;
      } else if (value.empty() || !parse_int32(value.c_str(), number)) {
        not_of_type(reader, element, control, value, type_error.c_str());
      } else {
        // Any whole number but 0 switches the flag on, so 2 and -1 count as 1 does.
        control.*element.flag = number != 0;
      }
      return;
    }
  }
}

// Matches the name alone or the name followed by exactly "/", so a longer name that merely begins
// with a known one is unknown. The result points into the static table, and null means unknown.
const JOB_ELEMENT* find_element(const char* tag) {
  for (const JOB_ELEMENT& element : job_elements()) {
    if (strcmp(tag, element.name) == 0) return &element;
    size_t length = strlen(element.name);
    if (strncmp(tag, element.name, length) == 0 && strcmp(tag + length, "/") == 0) {
      return &element;
    }
  }
  return nullptr;
}

// The known element nearest to a misspelt name (at most two edits away),
// or null.
const char* nearest_element(const std::string& name) {
  const char* best = nullptr;
  // One more than the two edits allowed; with the strict comparison below, a tie goes to the
  // element that comes first in the table.
  size_t best_distance = 3;
  for (const JOB_ELEMENT& element : job_elements()) {
    std::string known = element.name;
    // Edit distance with a single row: row[j] is the cost of turning the part of `name` read so
    // far into the first j characters of `known`. "os_nme" is 1 away from "os_name"; two swapped
    // letters, as in "os_naem", cost 2 and still get a suggestion.
    std::vector<size_t> row(known.size() + 1);
    for (size_t j = 0; j <= known.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= name.size(); ++i) {
      // Holds the previous row's value at j - 1, which the loop has already overwritten in `row`
      // by the time it is needed for a substitution.
      size_t diagonal = row[0];
      row[0] = i;
      for (size_t j = 1; j <= known.size(); ++j) {
        size_t above = row[j];
        size_t change = diagonal + (name[i - 1] == known[j - 1] ? 0 : 1);
        row[j] = std::min(std::min(row[j - 1] + 1, above + 1), change);
        diagonal = above;
      }
    }
    if (row[known.size()] < best_distance) {
      best_distance = row[known.size()];
      best = element.name;
    }
  }
  return best;
}

void unknown_element(JOB_READER& reader, const char* tag) {
  std::string name = tag;
  if (!name.empty() && name.back() == '/') name.pop_back();
  std::string text = "unknown element <" + log_safe_text(name, false) + "> ignored";
  const char* nearest = nearest_element(name);
  if (nearest != nullptr) text += std::string(" (did you mean ") + nearest + "?)";
  add_problem(reader, false, text);
  // Just a start tag has content to pass over. After a stray end tag or a self-closed element,
  // skipping would swallow the elements that follow.
  if (tag[0] != '\0' && tag[0] != '/' && tag[strlen(tag) - 1] != '/') {
    skip_open(reader, std::vector<std::string>(1, tag));
  }
}

// A contradiction between two elements, on the line of the first: one
// WARNING naming both, the job going on without what the first asks for.
void contradiction(JOB_READER& reader, const char* element, const std::string& text) {
  // By now reader.line is the root's line, or that of an earlier contradiction, so it is moved to
  // where this element was read. Without a recorded line it stays as it is.
  auto at = reader.element_line.find(element);
  if (at != reader.element_line.end()) reader.line = at->second;
  add_problem(reader, false, text);
  reader.problems->back().element = element;
}

// A list element's entries as the log shows them: the first, and how many
// more.
std::string shown_list(const std::vector<std::string>& values) {
  // The list must not be empty; check_pairs() tests that before each call. Three entries beginning
  // with a give "'a' (and 2 more)".
  std::string text = shown(values.front());
  if (values.size() > 1) text += " (and " + std::to_string(values.size() - 1) + " more)";
  return text;
}

// The progress file's name inside shared/, or "" when it is not there.
std::string progress_in_share(const VM_JOB_SPEC& control) {
  const std::string& path = control.fraction_done_filename;
  // "shared/progress" gives "progress", the form in which trickle trigger names are written. 7 is
  // the length of "shared/", and "shared/" alone gives "" too.
  return path.compare(0, 7, "shared/") == 0 ? path.substr(7) : "";
}

// Pairs of elements that cannot work together: each of these jobs runs,
// but without what one of the elements asks for, silently but for this.
void check_pairs(JOB_READER& reader, const VM_JOB_SPEC& control) {
  // Nothing here changes the spec or stops the job; each finding is a warning. The conditions are
  // independent unless one excludes another, so a job can get several, even for the same element.
  if (!control.enable_shared_directory) {
    if (!control.copy_to_shared.empty()) {
      contradiction(reader, "copy_to_shared",
                    "copy_to_shared " + shown_list(control.copy_to_shared) +
                        " needs enable_shared_directory; nothing is copied");
    }
    if (!progress_in_share(control).empty()) {
      contradiction(reader, "fraction_done_filename",
                    "fraction_done_filename " + shown(control.fraction_done_filename) +
                        " needs enable_shared_directory; the progress stays at 0");
    }
    if (!control.trickle_trigger_files.empty()) {
      contradiction(reader, "trickle_trigger_file",
                    "trickle_trigger_file " + shown_list(control.trickle_trigger_files) +
                        " needs enable_shared_directory; no trickle message comes from the "
                        "guest");
    }
  }
  if (control.pf_guest_port != 0 && !control.enable_network) {
    contradiction(reader, "pf_guest_port",
                  "pf_guest_port " + std::to_string(control.pf_guest_port) +
                      " needs enable_network; no port is forwarded");
  }
  // Asks for a guest port of 0, so it cannot come together with the network warning above, which
  // needs one that is set.
  if (control.pf_host_port != 0 && control.pf_guest_port == 0) {
    contradiction(reader, "pf_host_port",
                  "pf_host_port " + std::to_string(control.pf_host_port) +
                      " needs pf_guest_port; no port is forwarded");
  }
  // This and the check after it exclude each other through job_duration: a progress file outside
  // shared/ is mentioned only when it would be read at all.
  if (!control.fraction_done_filename.empty() && control.job_duration != 0) {
    char duration[64];
    snprintf(duration, sizeof duration, "%g", control.job_duration);
    contradiction(reader, "fraction_done_filename",
                  "fraction_done_filename " + shown(control.fraction_done_filename) +
                      " is not read with job_duration " + duration +
                      " (the progress is the run time); job_duration 0 reads it");
  }
  // The guest reaches no file of the slot but those in shared/.
  if (!control.fraction_done_filename.empty() && progress_in_share(control).empty() &&
      control.job_duration == 0) {
    contradiction(reader, "fraction_done_filename",
                  "fraction_done_filename " + shown(control.fraction_done_filename) +
                      " is not in shared/, the only folder the guest writes to; the progress "
                      "stays at 0");
  }
  if (control.enable_tesk_dataformat && !control.enable_floppyio && control.job_duration == 0) {
    contradiction(reader, "enable_tesk_dataformat",
                  "enable_tesk_dataformat needs enable_floppyio (or a job_duration, for its "
                  "output file); it changes nothing");
  }
  std::string progress = progress_in_share(control);
  // Names are compared as written. With fraction_done_filename shared/progress and
  // trickle_trigger_file progress, both mean one file and the warning is given.
  for (const std::string& name : control.trickle_trigger_files) {
    if (!progress.empty() && name == progress) {
      contradiction(reader, "trickle_trigger_file",
                    "trickle_trigger_file " + shown(name) + " is the file fraction_done_filename " +
                        shown(control.fraction_done_filename) +
                        " names; the guest's progress would be sent as trickle messages and "
                        "deleted");
    }
    for (const std::string& copied : control.copy_to_shared) {
      if (copied == name) {
        contradiction(reader, "copy_to_shared",
                      "copy_to_shared " + shown(copied) + " is also trickle_trigger_file " +
                          shown(name) +
                          "; the copy would be sent as a trickle message and deleted");
      }
    }
  }
}

// The checks that need the whole description.
void check_whole(JOB_READER& reader, const VM_JOB_SPEC& control, int root_line) {
  reader.line = root_line;
  // Asks whether the element was there, not whether its value was good: a bad memory_size_mb has
  // already been reported by store() and is not called missing as well.
  if (!reader.memory_given) {
    add_problem(reader, true,
                "memory_size_mb is missing: the VM's memory in megabytes; the job cannot run "
                "without it");
  }
  check_pairs(reader, control);
}

int read_elements(JOB_READER& reader, VM_JOB_SPEC& control) {
  XML_SCANNER& xml = *reader.xml;
  int root_line = next_token_line(reader);
  if (!xml.expect_root("vbox_job")) {
    reader.line = current_line(reader);
    add_problem(reader, true, "no <vbox_job> root element; the job cannot run without one");
    return ERR_XML_PARSE;
  }
  // Taken once the root tag has been read, so that problems of the whole description point at that
  // tag.
  root_line = current_line(reader);
  for (;;) {
    // The line is looked up before next_token() moves the read position. input_ended is tested
    // first, because a skip may already have used up the input.
    int line = next_token_line(reader);
    if (reader.input_ended || xml.next_token()) break;
    reader.line = line;
    if (!xml.last_was_tag) {
      add_problem(reader, false, "text " + shown(xml.token) + " outside any element ignored");
      continue;
    }
    if (!xml.tag_is("/vbox_job")) {
      const JOB_ELEMENT* element = find_element(xml.token);
      if (element == nullptr) {
        unknown_element(reader, xml.token);
      } else {
        std::string value;
        JOB_CONTENT content = read_content(reader, element->name, value);
        // Leaves the loop for the error at the bottom, so a value cut off by the end of the file
        // is not stored.
        if (content == CONTENT_CUT_OFF) break;
        if (strcmp(element->name, "memory_size_mb") == 0) reader.memory_given = true;
        store(reader, *element, control, content, value);
        // A list's first entry; a single value's last, the one kept.
        if (element->kind == JOB_TEXT_LIST) {
          reader.element_line.emplace(element->name, line);
        } else {
          reader.element_line[element->name] = line;
        }
      }
      // If skipping passed the root's end tag, control falls through to the final checks just as
      // if the loop had read that tag itself.
      if (!reader.root_ended) continue;
    }
    check_whole(reader, control, root_line);
    bool stops = false;
    // Goes through the entire list, so the caller has to pass an empty one; a stopping problem
    // left from another file would fail this one too.
    for (const JOB_PROBLEM& problem : *reader.problems) stops = stops || problem.stops_job;
    return stops ? ERR_BAD_FILE_FORMAT : 0;
  }
  // Reached when the input ends before the root closes. The whole-description checks are not run,
  // since an element that seems to be missing may lie in the part that is not there.
  reader.line = current_line(reader);
  add_problem(reader, true, "the file ends before </vbox_job>; the job cannot run with it");
  return ERR_XML_PARSE;
}

}  // namespace

// A new element needs a member in the spec and a row here; reading, checking and suggestions for
// misspelt names then follow from its kind and rule. Conditions between elements go into
// check_pairs().
const std::vector<JOB_ELEMENT>& job_elements() {
  // Built on the first call and kept for the life of the program, so pointers to elements and
  // their names may be held on to.
  static const std::vector<JOB_ELEMENT> elements = {
      text_element("vm_disk_controller_type", &VM_JOB_SPEC::vm_disk_controller_type),
      text_element("vm_disk_controller_model", &VM_JOB_SPEC::vm_disk_controller_model),
      text_element("os_name", &VM_JOB_SPEC::os_name),
      ranged(text_element("memory_size_mb", &VM_JOB_SPEC::memory_size_mb), JOB_RANGE_STOPS, 1,
             2147483647, "1 to 2147483647, decimal digits; required"),
      ranged(real_element("job_duration", &VM_JOB_SPEC::job_duration), JOB_RANGE_WARNS, 0,
             2147483647, "0 to 2147483647"),
      ranged(real_element("minimum_checkpoint_interval", &VM_JOB_SPEC::minimum_checkpoint_interval),
             JOB_RANGE_WARNS, 0, 2147483647, "0 to 2147483647"),
      ranged(text_element("fraction_done_filename", &VM_JOB_SPEC::fraction_done_filename),
             JOB_NAME_IN_SLOT, 0, 0, kInSlot),
      flag_element("enable_tesk_dataformat", &VM_JOB_SPEC::enable_tesk_dataformat),
      flag_element("enable_network", &VM_JOB_SPEC::enable_network),
      flag_element("enable_shared_directory", &VM_JOB_SPEC::enable_shared_directory),
      flag_element("enable_floppyio", &VM_JOB_SPEC::enable_floppyio),
      flag_element("enable_remotedesktop", &VM_JOB_SPEC::enable_remotedesktop),
      ranged(text_element("hypervisor", &VM_JOB_SPEC::hypervisor), JOB_CHOICE_STOPS, 0, 0,
             hypervisor_kind_choices()),
      flag_element("allow_emulation", &VM_JOB_SPEC::allow_emulation),
      ranged(integer_element("pf_guest_port", &VM_JOB_SPEC::pf_guest_port), JOB_RANGE_STOPS, 0,
             65535, "1 to 65535, or 0"),
      ranged(integer_element("pf_host_port", &VM_JOB_SPEC::pf_host_port), JOB_RANGE_STOPS, 0, 65535,
             "1 to 65535, or 0"),
      ranged(list_element("copy_to_shared", &VM_JOB_SPEC::copy_to_shared), JOB_NAME_IN_SLOT, 0, 0,
             kInSlot),
      ranged(list_element("trickle_trigger_file", &VM_JOB_SPEC::trickle_trigger_files),
             JOB_NAME_IN_SLOT, 0, 0, kInSlot),
  };
  return elements;
}

const char* job_value_kind_name(JOB_VALUE_KIND kind) {
  switch (kind) {
    case JOB_TEXT:
      return "text";
    case JOB_REAL:
      return "real";
    case JOB_INTEGER:
      return "integer";
    case JOB_FLAG:
      return "flag";
    case JOB_TEXT_LIST:
      return "text, repeatable";
  }
  return "";
}

// Fills `control` as it goes, so after a failure it still holds the values accepted up to then;
// job_file_choices() makes use of that. Elements that are not in the file leave their members
// untouched.
int read_job_file(const char* path, VM_JOB_SPEC& control, std::vector<JOB_PROBLEM>& problems) {
  FILE* file = fopen_retry(path, "r");
  if (file == nullptr) {
    problems.push_back(
        {0, true, path_exists(path) ? "can't be opened for reading" : "no such file"});
    return ERR_FOPEN_FAILED;
  }
  TEXT_STREAM stream;
  stream.file = file;
  XML_SCANNER xml(&stream);
  // The order follows the fields of JOB_READER. The scanner and load_lines() share the one FILE,
  // so ftell() on it tells how far the scanner has come.
  JOB_READER reader{&xml, file, "", {}, &problems, 0, false, false, false, {}};
  load_lines(reader);
  int result = read_elements(reader, control);
  fclose(file);
  return result;
}

std::string job_problem_line(const char* file, const JOB_PROBLEM& problem) {
  std::string line = problem.stops_job ? "ERROR: " : "WARNING: ";
  line += file;
  if (problem.line > 0) line += " line " + std::to_string(problem.line);
  return line + ": " + problem.text;
}

int parse_job_file(VM_JOB_SPEC& control, std::vector<JOB_PROBLEM>* problems) {
  char buffer[1024];
  resolve_soft_link("vbox_job.xml", buffer, sizeof buffer);
  // Copied because `buffer` is used again below for the log prefix, which would overwrite the
  // path.
  std::string path = buffer;
  std::vector<JOB_PROBLEM> found;
  int result = read_job_file(path.c_str(), control, found);
  // An open failure gets its own message with the resolved path, and the matching entry in `found`
  // is not logged a second time. It still reaches the caller through `problems`.
  if (result == ERR_FOPEN_FAILED) {
    fprintf(stderr, "%s can't open job file %s\n", driver_msg_prefix(buffer, sizeof buffer),
            path.c_str());
  } else {
    for (const JOB_PROBLEM& problem : found) {
      fprintf(stderr, "%s %s\n", driver_msg_prefix(buffer, sizeof buffer),
              job_problem_line("vbox_job.xml", problem).c_str());
    }
  }
  // Replaces what the caller's list held; null means the caller does not want it.
  if (problems != nullptr) *problems = found;
  return result;
}

JOB_FILE_CHOICES job_file_choices() {
  char buffer[1024];
  resolve_soft_link("vbox_job.xml", buffer, sizeof buffer);
  VM_JOB_SPEC job;
  std::vector<JOB_PROBLEM> problems;
  // The result is ignored and nothing is logged: with a missing or broken file the choices come
  // from the defaults and whatever was accepted before the error.
  read_job_file(buffer, job, problems);
  JOB_FILE_CHOICES choices;
  // job.hypervisor is either the default or a name store() has accepted; a refused name never gets
  // there, which is why the refusal is looked for among the problems.
  parse_hypervisor_kind(job.hypervisor, choices.hypervisor);
  choices.allow_emulation = job.allow_emulation;
  for (const JOB_PROBLEM& problem : problems) {
    if (problem.stops_job && strcmp(problem.element, "hypervisor") == 0) {
      choices.hypervisor_refused = true;
    }
  }
  return choices;
}

// Returns 0 for no problems, 1 for warnings alone and 2 when a problem stops the job. A file that
// cannot be opened counts as one stopping problem and so gives 2.
int check_job_file(const char* path, FILE* out) {
  char resolved[1024];
  resolve_soft_link(path, resolved, sizeof resolved);
  VM_JOB_SPEC control;
  std::vector<JOB_PROBLEM> problems;
  read_job_file(resolved, control, problems);
  int stopping = 0;
  for (const JOB_PROBLEM& problem : problems) {
    fprintf(out, "%s\n", job_problem_line(resolved, problem).c_str());
    if (problem.stops_job) ++stopping;
  }
  if (problems.empty()) {
    fprintf(out, "%s: no problems found\n", resolved);
  } else {
    fprintf(out, "%s: %zu problem%s, %d of them stopping the job\n", resolved, problems.size(),
            problems.size() == 1 ? "" : "s", stopping);
  }
  // Output is buffered, so a failed write, such as on a full disk, may not show before the flush.
  // It gives 2 as well, so that a lost report does not pass for a good result.
  if (fflush(out) != 0) return 2;
  if (stopping > 0) return 2;
  return problems.empty() ? 0 : 1;
}
