/*
 * Converts text between its plain and its escaped form, and picks single elements, flags and
 * attributes out of a line by plain substring search, without the scanner. The find functions
 * expect one NUL-terminated line, such as read_stream_line yields; the element readers end in
 * trim_blanks and unescape_xml_text, while attribute values are copied as they stand.
 * capture_element instead copies whole lines into a growing malloc'ed text and hands that over
 * only on success.
 */
#include "lib/xml_text.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/bounded_string.h"
#include "lib/errors.h"

namespace {

bool is_ascii_blank(unsigned char c) {
  return c < 128 && isspace(c);
}

struct ENTITY {
  const char* text;
  char value;
};

constexpr ENTITY kEntities[] = {
    {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'},
};

// Appends to a malloc'ed text; false when memory runs out (the text stays).
bool append_malloced(char** text, size_t* length, const char* piece) {
  size_t extra = strlen(piece);
  // The first call comes with a null *text, which realloc treats as malloc. On failure the old
  // block stays valid and the caller still has to free it.
  char* grown = static_cast<char*>(realloc(*text, *length + extra + 1));
  if (grown == nullptr) return false;
  memcpy(grown + *length, piece, extra + 1);
  *text = grown;
  *length += extra;
  return true;
}

}  // namespace

void escape_xml_text(const char* source, char* out, int length) {
  if (length <= 0) return;
  char* write = out;
  char* const limit = out + length - 8;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(source); *p != '\0'; ++p) {
    // Room for the longest form ("&#255;") and the NUL, whatever the length.
    if (out + length - write < 7) break;
    unsigned char c = *p;
    if (c == '<') {
      memcpy(write, "&lt;", 4);
      write += 4;
    } else if (c == '&') {
      memcpy(write, "&amp;", 5);
      write += 5;
    } else if (c > 127 || c == 9 || c == 10 || c == 13) {
      write += snprintf(write, 7, "&#%d;", c);
    } else if (c >= 32) {
      *write++ = static_cast<char>(c);
    }
    // Stops once fewer than 8 bytes are left: with a `length` of 16, plain text ends after 9
    // characters.
    if (write > limit) break;
  }
  *write = '\0';
}

std::string escape_xml(const char* source) {
  // At worst each byte becomes 6, and the 8 spare bytes keep `write` at or below `limit` to the
  // last one, so escape_xml_text does not stop early here.
  std::string out(strlen(source) * 6 + 8, '\0');
  escape_xml_text(source, &out[0], static_cast<int>(out.size()));
  out.resize(strlen(out.c_str()));
  return out;
}

// `write` never overtakes `read`, as each reference is longer than the one byte it becomes. Output
// is not read again: "&amp;lt;" becomes "&lt;" and stays so.
void unescape_xml_text(char* text) {
  char* write = text;
  const char* read = text;
  while (*read != '\0') {
    if (*read != '&') {
      *write++ = *read++;
      continue;
    }
    bool matched = false;
    for (const ENTITY& entity : kEntities) {
      size_t size = strlen(entity.text);
      if (strncmp(read, entity.text, size) == 0) {
        *write++ = entity.value;
        read += size;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    // The tests run left to right and stop at the first mismatch, so a text ending in "&#" is not
    // read past its NUL.
    bool hex = read[1] == '#' && (read[2] == 'x' || read[2] == 'X') &&
               isxdigit(static_cast<unsigned char>(read[3]));
    if (read[1] == '#' && (hex || isdigit(static_cast<unsigned char>(read[2])))) {
      char* end = nullptr;
      // The decimal case reverses escape_xml_text: "&#233;" gives back the byte 233.
      long code = hex ? strtol(read + 3, &end, 16) : strtol(read + 2, &end, 10);
      *write++ = static_cast<char>(code & 0xff);
      const char* semicolon = strchr(end, ';');
      read = semicolon != nullptr ? semicolon + 1 : end;
      continue;
    }
    *write++ = *read++;
  }
  *write = '\0';
}

void trim_blanks(char* text) {
  size_t start = 0;
  while (text[start] != '\0' && is_ascii_blank(static_cast<unsigned char>(text[start]))) ++start;
  size_t length = strlen(text + start);
  memmove(text, text + start, length + 1);
  while (length > 0 && is_ascii_blank(static_cast<unsigned char>(text[length - 1]))) {
    text[--length] = '\0';
  }
}

bool find_element_text(const char* line, const char* tag, char* out, int length) {
  const char* found = strstr(line, tag);
  if (found == nullptr || length <= 0) return false;
  // Searching from the start of the match lets `tag` be "<soft_link>" with its own ">" or an open
  // "<soft_link" followed by attributes.
  const char* start = strchr(found, '>');
  if (start == nullptr) return false;
  ++start;
  const char* end = strchr(start, '<');
  if (end == nullptr) return false;
  size_t count = static_cast<size_t>(end - start);
  // The cut applies to the escaped text, so "&lt;" takes four bytes of `length` though it ends as
  // one.
  if (count > static_cast<size_t>(length - 1)) count = static_cast<size_t>(length - 1);
  memcpy(out, start, count);
  out[count] = '\0';
  trim_blanks(out);
  unescape_xml_text(out);
  return true;
}

bool find_element_string(const char* line, const char* tag, std::string& out) {
  char buffer[1024];
  if (!find_element_text(line, tag, buffer, sizeof buffer)) return false;
  out = buffer;
  return true;
}

bool find_flag_element(const char* line, const char* name, bool& value) {
  if (strstr(line, name) == nullptr) return false;
  std::string bare(name);
  if (strstr(line, ("<" + bare + "/>").c_str()) != nullptr ||
      strstr(line, ("<" + bare + " />").c_str()) != nullptr) {
    value = true;
    return true;
  }
  std::string start_tag = "<" + bare + ">";
  const char* found = strstr(line, start_tag.c_str());
  if (found == nullptr) return false;
  // strtol sets errno on overflow but does not clear it, so an old error would refuse a good
  // number. The parse stops by itself at the "<" of the end tag.
  errno = 0;
  long number = strtol(found + start_tag.size(), nullptr, 0);
  if (errno != 0) return false;
  value = number != 0;
  return true;
}

void find_attribute(const char* text, const char* name, char* out, int length) {
  if (length <= 0) return;
  out[0] = '\0';
  const char* found = strstr(text, name);
  if (found == nullptr) return;
  const char* open = strchr(found + strlen(name), '"');
  if (open == nullptr) return;
  const char* close = strchr(open + 1, '"');
  if (close == nullptr) return;
  size_t count = static_cast<size_t>(close - open - 1);
  if (count > static_cast<size_t>(length - 1)) count = static_cast<size_t>(length - 1);
  memcpy(out, open + 1, count);
  out[count] = '\0';
}

int capture_element(FILE* file, const char* name, char** out) {
  std::string start_tag = "<" + std::string(name) + ">\n";
  std::string end_tag = "</" + std::string(name) + ">";
  char* text = nullptr;
  size_t length = 0;
  if (!append_malloced(&text, &length, start_tag.c_str())) return ERR_MALLOC_FAILED;
  char line[256];
  while (fgets(line, sizeof line, file) != nullptr) {
    // The line with the end tag is replaced by the bare tag, so indentation before it is lost. A
    // line over 255 bytes comes in pieces, which are appended in turn and join up again.
    bool ok = strstr(line, end_tag.c_str()) != nullptr
                  ? append_malloced(&text, &length, (end_tag + "\n").c_str())
                  : append_malloced(&text, &length, line);
    if (!ok) {
      free(text);
      return ERR_MALLOC_FAILED;
    }
    if (strstr(line, end_tag.c_str()) != nullptr) {
      *out = text;
      return 0;
    }
  }
  free(text);
  return ERR_XML_PARSE;
}

char* read_stream_line(TEXT_STREAM* stream, char* buffer, int size) {
  if (size <= 0) return nullptr;
  if (stream->file != nullptr) return fgets(buffer, size, stream->file);
  if (stream->cursor == nullptr) return nullptr;
  const char* feed = strchr(stream->cursor, '\n');
  if (feed == nullptr) return nullptr;
  size_t count = static_cast<size_t>(feed - stream->cursor) + 1;
  if (count > static_cast<size_t>(size - 1)) count = static_cast<size_t>(size - 1);
  memcpy(buffer, stream->cursor, count);
  buffer[count] = '\0';
  // Moves past the whole line even when it was cut, whereas fgets on a file leaves the rest of a
  // long line for the next call.
  stream->cursor = feed + 1;
  return buffer;
}
