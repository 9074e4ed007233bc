/*
 * Decides whether a command line is to fail on purpose. The file named in VBOX_SIM_FAULTS is
 * searched first, then faults.txt in the home directory, and the first matching rule wins. Rules
 * read "WORDS;COUNT;ACTION ARGUMENT", and using a counted one lowers its count in the file.
 * Without a match the caller gets a default SIM_FAULT.
 */
#include "sim/vbox/faults.h"

#include <cstdlib>
#include <sstream>

#include "sim/vbox/vbox_store.h"

namespace {

std::string trim(const std::string& text) {
  size_t start = text.find_first_not_of(" \t\r");
  if (start == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(start, end - start + 1);
}

// The words must occur in this order, with gaps allowed: "snapshot take" matches snapshot, vm1,
// take. No words match everything.
bool matches(const std::string& words, const std::vector<std::string>& args) {
  std::istringstream in(words);
  std::string word;
  size_t next = 0;
  while (in >> word) {
    while (next < args.size() && args[next] != word) ++next;
    if (next == args.size()) return false;
    ++next;
  }
  return true;
}

// Looks through one faults file; rewrites it when a count was used.
bool take_from(const std::string& path, const std::vector<std::string>& args, SIM_FAULT& out) {
  std::string text;
  if (!read_text_file(path, text)) return false;
  std::istringstream lines(text);
  std::string line;
  std::string rewritten;
  bool found = false;
  while (std::getline(lines, line)) {
    if (!found && !line.empty() && line[0] != '#') {
      std::istringstream fields(line);
      std::string words, count, action;
      std::getline(fields, words, ';');
      std::getline(fields, count, ';');
      std::getline(fields, action);
      count = trim(count);
      int remaining = count == "always" ? -1 : atoi(count.c_str());
      // A count of 0 marks a used-up rule; "always" became -1 and is never lowered.
      if (remaining != 0 && matches(words, args)) {
        found = true;
        std::istringstream act(trim(action));
        act >> out.action;
        std::getline(act, out.argument);
        out.argument = trim(out.argument);
        if (remaining > 0) {
          line = words + ";" + std::to_string(remaining - 1) + ";" + action;
        }
      }
    }
    rewritten += line + "\n";
  }
  if (found) write_text_file(path, rewritten);
  return found;
}

}  // namespace

SIM_FAULT take_fault(const std::string& home, const std::vector<std::string>& args) {
  SIM_FAULT fault;
  if (const char* extra = getenv("VBOX_SIM_FAULTS")) {
    if (take_from(extra, args, fault)) return fault;
  }
  take_from(home + "/faults.txt", args, fault);
  return fault;
}
