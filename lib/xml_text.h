// Entity escaping and unescaping, blank trimming, and the line-oriented
// helpers that find an element or attribute inside one line of text.
#ifndef QUARVEL_LIB_XML_TEXT_H_
#define QUARVEL_LIB_XML_TEXT_H_

#include <cstdio>
#include <string>

#include "lib/text_stream.h"

// Copies `source` into `out` of `length` bytes with "<" and "&" as entities,
// bytes above 127 and tab, line feed and carriage return as decimal
// references, and other control bytes dropped. Stops early rather than cut
// a reference; `out` is always NUL-terminated (when length > 0).
void escape_xml_text(const char* source, char* out, int length);

// The same into a string that always has room for the whole text.
std::string escape_xml(const char* source);

// Decodes &lt; &gt; &quot; &apos; &amp; and decimal (and hexadecimal)
// character references in place; any other "&" stays.
void unescape_xml_text(char* text);

// Removes leading and trailing ASCII blanks in place.
void trim_blanks(char* text);

// In one line: the text after `tag` (with brackets, "<soft_link>") up to
// the next "<", cut to length - 1, trimmed and unescaped. False when the tag
// or the following "<" is missing.
bool find_element_text(const char* line, const char* tag, char* out, int length);
bool find_element_string(const char* line, const char* tag, std::string& out);

// In one line: true "<name/>" or "<name />", or "<name>" followed by a
// number (non-zero = true). Returns whether a value was stored.
bool find_flag_element(const char* line, const char* name, bool& value);

// The text between the double quotes that follow `name`; empty when absent.
void find_attribute(const char* text, const char* name, char* out, int length);

// Collects an element's raw lines from a file positioned after its start
// tag: "<name>\n", the lines as read, "</name>\n". *out is malloc'ed and
// owned by the caller. 0, -112 without an end tag, -101 out of memory.
int capture_element(FILE* file, const char* name, char** out);

// One line including its line feed, cut to size - 1. From memory, a last
// line without a line feed is not returned. Null at the end.
char* read_stream_line(TEXT_STREAM* stream, char* buffer, int size);

#endif  // QUARVEL_LIB_XML_TEXT_H_
