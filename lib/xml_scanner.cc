/*
 * Turns the bytes of a TEXT_STREAM into tags, texts and CDATA sections, and reads single typed
 * elements from them. A caller loops on next_token, which fills `token`, and offers that token to
 * the typed readers, which read on only if the name matches. Under both lies scan, which repeats
 * scan_once until it yields something other than a comment; scan_once hands over to scan_markup
 * after a "<". They share one stream position, which moves only forward apart from the "<" put
 * back after a text, so a refused value cannot be read again.
 */
#include "lib/xml_scanner.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/numbers.h"
#include "lib/xml_text.h"

namespace {

constexpr int kValueSize = 256;
constexpr int kTextStringSize = 0x40000;
constexpr size_t kTokenCut = 246;

// A NUL byte from a file ends the input just as one in memory does, so no token holds a NUL and
// the string functions see all of it.
bool is_end(int c) {
  return c == 0 || c == -1;
}
// Bytes from memory arrive as signed chars, so one above 127 is negative here; the range check
// keeps such values from isspace, which is undefined for them.
bool is_ascii_blank(int c) {
  return c >= 0 && c < 128 && isspace(c);
}

// "/" + name, for comparing end tags; false when it does not fit.
bool end_tag_of(const char* name, char* out, size_t size) {
  return snprintf(out, size, "/%s", name) < static_cast<int>(size);
}

}  // namespace

// Runs after the "<" has been taken. The name ends at the first blank, yet a "/" after it still
// joins the name, so "<flag />" gives "flag/" as "<flag/>" does. Attribute text that does not fit
// is dropped without an error, while a name that does not fit gives XML_OVERFLOW with the rest of
// the tag unread.
int XML_SCANNER::scan_markup(char* buffer, int length, char* attributes, int attributes_length) {
  int stored = 0;
  int attribute_stored = 0;
  bool in_attributes = false;
  for (int i = 0;; ++i) {
    int c = stream_getc(input);
    if (is_end(c)) return XML_END;
    if (c == '>') {
      buffer[stored] = '\0';
      trim_blanks(buffer);
      return XML_TAG;
    }
    if (in_attributes && c != '/') {
      if (attributes != nullptr && attribute_stored < attributes_length - 1) {
        attributes[attribute_stored++] = static_cast<char>(c);
        attributes[attribute_stored] = '\0';
      }
      continue;
    }
    if (!in_attributes && is_ascii_blank(c)) {
      in_attributes = true;
      continue;
    }
    if (stored >= length - 1) return XML_OVERFLOW;
    buffer[stored++] = static_cast<char>(c);
    buffer[stored] = '\0';
    if (i == 2 && strcmp(buffer, "!--") == 0) {
      // A comment: read on until "-->", whatever it holds.
      int last = 0, before_last = 0;
      // `last` and `before_last` start at 0, so the dashes of "<!--" do not count towards the end:
      // "<!-->" leaves the comment open.
      for (;;) {
        int d = stream_getc(input);
        if (is_end(d)) return XML_END;
        if (d == '>' && last == '-' && before_last == '-') return XML_COMMENT;
        before_last = last;
        last = d;
      }
    }
    if (i == 7 && strcmp(buffer, "![CDATA[") == 0) {
      // A CDATA section, stored from the buffer's start while there is room.
      int kept = 0;
      for (;;) {
        int d = stream_getc(input);
        if (is_end(d)) return XML_END;
        if (kept >= length - 1) continue;  // full: read on, store nothing
        buffer[kept++] = static_cast<char>(d);
        // "]]>" can only newly appear ending at a stored ">".
        if (d == '>' && kept >= 3 && memcmp(buffer + kept - 3, "]]>", 3) == 0) {
          buffer[kept - 3] = '\0';
          trim_blanks(buffer);
          return XML_CDATA;
        }
      }
    }
  }
}

int XML_SCANNER::scan_once(char* buffer, int length, char* attributes, int attributes_length) {
  if (length < 2) return XML_OVERFLOW;
  if (attributes != nullptr && attributes_length > 0) attributes[0] = '\0';
  int c;
  do {
    c = stream_getc(input);
    if (is_end(c)) return XML_END;
  } while (is_ascii_blank(c));
  if (c == '<') return scan_markup(buffer, length, attributes, attributes_length);

  int stored = 0;
  buffer[stored++] = static_cast<char>(c);
  for (;;) {
    c = stream_getc(input);
    if (c == '<') {
      stream_ungetc(input, c);
      buffer[stored] = '\0';
      trim_blanks(buffer);
      return XML_TEXT;
    }
    if (is_end(c)) return XML_END;
    if (stored >= length - 1) return XML_OVERFLOW;
    buffer[stored++] = static_cast<char>(c);
  }
}

int XML_SCANNER::scan(char* buffer, int length, char* attributes, int attributes_length) {
  int kind;
  do {
    kind = scan_once(buffer, length, attributes, attributes_length);
  } while (kind == XML_COMMENT);
  return kind;
}

bool XML_SCANNER::next_token(char* attributes, int attributes_length) {
  int kind = scan(token, sizeof token, attributes, attributes_length);
  // `token` may now hold part of a token, and last_was_tag is still that of the token before, so
  // neither is to be used after a true result.
  if (kind == XML_END || kind == XML_OVERFLOW) return true;
  last_was_tag = kind == XML_TAG;
  if (strlen(token) > kTokenCut) token[kTokenCut] = '\0';
  return false;
}

bool XML_SCANNER::tag_is(const char* name) const {
  return strcmp(token, name) == 0;
}

bool XML_SCANNER::expect_root(const char* name) {
  char tag[kValueSize];
  int kind = scan(tag, sizeof tag);
  last_was_tag = kind == XML_TAG;
  if (kind != XML_TAG) return false;
  if (strstr(tag, "?xml") != nullptr) {
    kind = scan(tag, sizeof tag);
    last_was_tag = kind == XML_TAG;
    if (kind != XML_TAG) return false;
  }
  return strcmp(tag, name) == 0;
}

bool XML_SCANNER::read_end_tag(const char* name) {
  char end_tag[kValueSize + 1];
  char tag[kValueSize];
  if (!end_tag_of(name, end_tag, sizeof end_tag)) return false;
  int kind = scan(tag, sizeof tag);
  last_was_tag = kind == XML_TAG;
  return kind == XML_TAG && strcmp(tag, end_tag) == 0;
}

// Leaves the end tag unread after a text but has consumed it when the element is empty;
// read_number tells the two apart by the empty string.
bool XML_SCANNER::read_value_text(const char* name, char* value, int length) {
  if (!tag_is(name)) return false;
  int kind = scan(value, length);
  if (kind == XML_END || kind == XML_OVERFLOW) return false;
  last_was_tag = kind == XML_TAG;
  if (kind == XML_TAG) {
    // An empty element, <name></name>, reads as 0.
    char end_tag[kValueSize + 1];
    if (!end_tag_of(name, end_tag, sizeof end_tag) || strcmp(value, end_tag) != 0) return false;
    value[0] = '\0';
    return true;
  }
  return true;
}

template <typename T, typename CONVERT>
bool XML_SCANNER::read_number(const char* name, T& value, CONVERT convert) {
  char text[kValueSize];
  if (!read_value_text(name, text, sizeof text)) return false;
  if (text[0] == '\0') {
    value = 0;
    return true;
  }
  T parsed;
  // A text that `convert` refuses leaves its end tag as the next token. `value` is assigned only
  // after the end tag has matched too.
  if (!convert(text, parsed) || !read_end_tag(name)) return false;
  value = parsed;
  return true;
}

// The conversions: the whole text, and no overflow (a real too small for a
// double is the 0 or tiny value strtod gives). Not-a-number and
// infinity are refused like any other bad value: no duration, limit or
// count of the system means either.
bool XML_SCANNER::read_real(const char* name, double& value) {
  return read_number(name, value,
                     [](const char* text, double& out) { return parse_real(text, out); });
}

bool XML_SCANNER::read_int(const char* name, int32_t& value) {
  return read_number(name, value,
                     [](const char* text, int32_t& out) { return parse_int32(text, out); });
}

bool XML_SCANNER::read_uint64(const char* name, uint64_t& value) {
  return read_number(name, value, [](const char* text, uint64_t& out) {
    char* end = nullptr;
    // strtoull reports overflow through errno and never clears it. Base 0 takes "0x10" as 16 and
    // "010" as 8.
    errno = 0;
    out = strtoull(text, &end, 0);
    return errno == 0 && *end == '\0';
  });
}

// A self-closing "<name/>" means true and needs no further reading. Otherwise a number must
// follow, non-zero for true; unlike the numeric readers, this one refuses "<name></name>".
bool XML_SCANNER::read_flag(const char* name, bool& value) {
  size_t name_length = strlen(name);
  if (strncmp(token, name, name_length) == 0 && strcmp(token + name_length, "/") == 0) {
    value = true;
    return true;
  }
  if (!tag_is(name)) return false;
  char text[kValueSize];
  int kind = scan(text, sizeof text);
  if (kind == XML_END || kind == XML_OVERFLOW) return false;
  last_was_tag = kind == XML_TAG;
  if (kind == XML_TAG) return false;
  char* end = nullptr;
  long parsed = strtol(text, &end, 0);
  if (*end != '\0') return false;
  if (!read_end_tag(name)) return false;
  value = parsed != 0;
  return true;
}

// scan puts whatever comes next into `buffer`, even the end tag of an empty element, so for
// "<name></name>" the buffer must hold "/name" and its NUL, 6 bytes, or the element is refused.
bool XML_SCANNER::read_text(const char* name, char* buffer, int length) {
  size_t name_length = strlen(name);
  if (length <= 0) return false;
  if (strncmp(token, name, name_length) == 0 && strcmp(token + name_length, "/") == 0) {
    buffer[0] = '\0';
    return true;
  }
  if (!tag_is(name)) return false;
  int kind = scan(buffer, length);
  if (kind == XML_END || kind == XML_OVERFLOW) return false;
  last_was_tag = kind == XML_TAG;
  if (kind == XML_TAG) {
    char end_tag[kValueSize + 1];
    if (!end_tag_of(name, end_tag, sizeof end_tag) || strcmp(buffer, end_tag) != 0) return false;
    buffer[0] = '\0';
    return true;
  }
  if (!read_end_tag(name)) return false;
  // Decoded only now, when the "<" that ends the text has been found, so an "&lt;" in it cannot
  // pass for a tag. CDATA content stands for itself and is kept as it is.
  if (kind != XML_CDATA) unescape_xml_text(buffer);
  return true;
}

bool XML_SCANNER::read_text_string(const char* name, std::string& value) {
  size_t name_length = strlen(name);
  if (strncmp(token, name, name_length) == 0 && strcmp(token + name_length, "/") == 0) {
    value.clear();
    return true;
  }
  if (!tag_is(name)) return false;
  // Reads into a separate buffer of 256 KiB, so that `value` changes only when the whole element
  // was accepted.
  char* buffer = static_cast<char*>(malloc(kTextStringSize));
  if (buffer == nullptr) return false;
  bool accepted = read_text(name, buffer, kTextStringSize);
  if (accepted) value = buffer;
  free(buffer);
  return accepted;
}

void XML_SCANNER::skip_element(const char* tag, bool verbose, const char* context) {
  if (verbose) fprintf(stderr, "Unrecognized XML tag '<%s>' in %s; skipping\n", tag, context);
  if (strchr(tag, '/') != nullptr) return;
  // The names of the elements still open, innermost last.
  std::vector<std::string> open(1, tag);
  char name[kValueSize];
  // Text is passed over byte by byte without being stored, so its length does not matter. With "a"
  // to skip, "<b><c/></b></a>" grows the list to a, b, ignores "c/", drops b at "/b" and empties
  // the list at "/a".
  for (;;) {
    int c = stream_getc(input);
    if (is_end(c)) return;
    if (c != '<') continue;
    int kind = scan_markup(name, sizeof name, nullptr, 0);
    if (kind == XML_END) return;
    if (kind != XML_TAG) continue;
    if (name[0] == '/' && open.back() == name + 1) {
      open.pop_back();
      if (open.empty()) return;
    } else if (strchr(name, '/') == nullptr) {
      open.push_back(name);
    }
  }
}
