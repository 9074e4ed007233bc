// The project's job description, "vbox_job.xml" in the slot directory (or
// the file a one-line soft link there names), read once at start-up into
// the VM controller's job-description members.
#ifndef QUARVEL_DRIVER_JOB_FILE_H_
#define QUARVEL_DRIVER_JOB_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vmcontrol/hypervisor.h"
#include "vmcontrol/vm_control.h"

// How an element's value is read (the XML scanner's typed readers).
enum JOB_VALUE_KIND { JOB_TEXT, JOB_REAL, JOB_INTEGER, JOB_FLAG, JOB_TEXT_LIST };

// What a value outside an element's range means: nothing (no range), a
// WARNING and the value in place kept, or a job that cannot run. A name
// in the slot is a text that must stay inside the slot directory (not
// absolute, no ".." part); another is ignored with a WARNING. A choice is
// a text that must be one of a set of names (`range` lists them); another
// stops the job.
enum JOB_RANGE_RULE {
  JOB_ANY_VALUE,
  JOB_RANGE_WARNS,
  JOB_RANGE_STOPS,
  JOB_NAME_IN_SLOT,
  JOB_CHOICE_STOPS
};

// One element the job description may hold: its name, the kind of its
// value and the controller member it sets (the one pointer of its kind is
// set, the others are null). A list element adds one entry each time.
// Numbers (and memory_size_mb, a text of decimal digits) have the range
// [low, high]; `range` says it in the documentation's words.
struct JOB_ELEMENT {
  const char* name;
  JOB_VALUE_KIND kind;
  std::string VM_JOB_SPEC::*text;
  double VM_JOB_SPEC::*real;
  int32_t VM_JOB_SPEC::*integer;
  bool VM_JOB_SPEC::*flag;
  std::vector<std::string> VM_JOB_SPEC::*list;
  JOB_RANGE_RULE rule = JOB_ANY_VALUE;
  double low = 0;
  double high = 0;
  const char* range = "";
};

// One thing wrong with a job description: the line it is on (1 for the
// first; 0 when the file has none to show), whether the job cannot run
// with it, and what is wrong and what is used instead, in words.
struct JOB_PROBLEM {
  int line = 0;
  bool stops_job = false;
  std::string text;
  const char* element = "";  // the element whose value it is, when one is
};

// Every element the parser knows, in the order it offers a tag to them.
// The documentation's element table is checked against this list.
const std::vector<JOB_ELEMENT>& job_elements();

// The kind's name as the documentation writes it: "text", "real",
// "integer", "flag" or "text, repeatable".
const char* job_value_kind_name(JOB_VALUE_KIND kind);

// Reads the job description at `path` into `control` and checks every
// element against its type and range, appending each problem to
// `problems` and printing nothing. An unknown element, stray text or a
// value that is not of its type or out of range is passed over (the
// member keeps what it had); a value the job cannot run with, and a
// missing memory_size_mb, are problems that stop the job. 0 when nothing
// stops it; -126 when something does; -108 when the file cannot be
// opened; -112 without a "vbox_job" root or when the input ends before its
// end tag (both also as a problem).
int read_job_file(const char* path, VM_JOB_SPEC& control, std::vector<JOB_PROBLEM>& problems);

// A problem as one log line, without prefix or line end:
// "WARNING: FILE line N: TEXT" ("ERROR: ..." when it stops the job).
std::string job_problem_line(const char* file, const JOB_PROBLEM& problem);

// Reads "vbox_job.xml" (through its soft link) into `control`, printing
// "can't open job file PATH" when it cannot be opened and each problem as
// a driver log line. The result of read_job_file; the problems go to
// `problems` when it is not null.
int parse_job_file(VM_JOB_SPEC& control, std::vector<JOB_PROBLEM>* problems = nullptr);

// What "vbox_job.xml" (through its soft link) says the controller must be
// made with, read once without printing anything, before the description
// is read into the controller: the hypervisor it asks for
// (HYPERVISOR_VIRTUALBOX when the file or the element is missing or bad;
// the full read reports those) and whether it allows QEMU to run without
// hardware acceleration, which the hypervisor's checks decide;
// `hypervisor_refused` when the element names no hypervisor, with which
// the job cannot run.
struct JOB_FILE_CHOICES {
  HYPERVISOR_KIND hypervisor = HYPERVISOR_VIRTUALBOX;
  bool allow_emulation = false;
  bool hypervisor_refused = false;
};
JOB_FILE_CHOICES job_file_choices();

// The administrator's check of a job description (quarvel --check): reads
// `path` (through its soft link) and prints each problem to `out` as
// job_problem_line gives it, then a summary line. Reads nothing else and
// writes nowhere else. 0 without problems, 1 with warnings only, 2 when
// one of them stops the job (the file unreadable included).
int check_job_file(const char* path, FILE* out);

// `name` itself, or, when the file `name` is not a symbolic link and its
// first line holds a <soft_link> element, the path in that element; cut to
// `size`. -116 for a null name, else 0.
int resolve_soft_link(const char* name, char* out, size_t size);

#endif  // QUARVEL_DRIVER_JOB_FILE_H_
