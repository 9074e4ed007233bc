// The project's job description, "vbox_job.xml" in the slot directory (or
// the file a one-line soft link there names), read once at start-up into
// the VM controller's job-description members.
#ifndef QUARVEL_DRIVER_JOB_FILE_H_
#define QUARVEL_DRIVER_JOB_FILE_H_

#include <cstddef>

#include "vmcontrol/vm_control.h"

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
