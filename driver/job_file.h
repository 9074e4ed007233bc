// The project's job description, "vbox_job.xml" in the slot directory (or
// the file a one-line soft link there names), read once at start-up into
// the VM controller's job-description members.
#ifndef QUARVEL_DRIVER_JOB_FILE_H_
#define QUARVEL_DRIVER_JOB_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vmcontrol/vm_control.h"

// How an element's value is read (the XML scanner's typed readers).
enum JOB_VALUE_KIND { JOB_TEXT, JOB_REAL, JOB_INTEGER, JOB_FLAG, JOB_TEXT_LIST };

// One element the job description may hold: its name, the kind of its
// value and the controller member it sets (the one pointer of its kind is
// set, the others are null). A list element adds one entry each time.
struct JOB_ELEMENT {
  const char* name;
  JOB_VALUE_KIND kind;
  std::string VM_CONTROL::*text;
  double VM_CONTROL::*real;
  int32_t VM_CONTROL::*integer;
  bool VM_CONTROL::*flag;
  std::vector<std::string> VM_CONTROL::*list;
};

// Every element the parser knows, in the order it offers a tag to them.
// The documentation's element table is checked against this list.
const std::vector<JOB_ELEMENT>& job_elements();

// The kind's name as the documentation writes it: "text", "real",
// "integer", "flag" or "text, repeatable".
const char* job_value_kind_name(JOB_VALUE_KIND kind);

// Reads the job description into `control`. Unknown elements and stray
// text are logged and passed over; a value its reader rejects leaves the
// member as it was. 0; -108 when the file cannot be opened; -112 without a
// "vbox_job" root or when the input ends before its end tag.
int parse_job_file(VM_CONTROL& control);

// `name` itself, or, when the file `name` is not a symbolic link and its
// first line holds a <soft_link> element, the path in that element; cut to
// `size`. -116 for a null name, else 0.
int resolve_soft_link(const char* name, char* out, size_t size);

#endif  // QUARVEL_DRIVER_JOB_FILE_H_
