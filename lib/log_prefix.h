// The time stamp that starts every log line of the job driver and the VM
// controller: local date and time, then the process id, as in
// "2014-03-01 14:03:27 (5120):". A log line is the prefix, a blank and
// the text.
#ifndef QUARVEL_LIB_LOG_PREFIX_H_
#define QUARVEL_LIB_LOG_PREFIX_H_

#include <cstddef>
#include <string>

// Writes the prefix into `buffer` of `size` bytes (callers pass 256, or 1024)
// and returns `buffer`. On failure the buffer holds "localtime() failed",
// "strftime() failed" or "sprintf() failed". Thread-safe.
char* driver_msg_prefix(char* buffer, size_t size);

// The same, with the date or (for the runtime's lines) the time alone.
// Holds "time() failed" when the clock fails.
char* format_log_prefix(char* buffer, size_t size, bool with_date);

// `text` as it may appear inside a log line: control bytes (and, with
// `escape_quotes`, the double quote and the backslash) written as \xNN, so
// that an outside value cannot forge further log lines. Thread-safe.
std::string log_safe_text(const std::string& text, bool escape_quotes);

#endif  // QUARVEL_LIB_LOG_PREFIX_H_
