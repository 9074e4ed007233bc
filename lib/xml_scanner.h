// A small pull scanner for the system's XML files (job description,
// initialisation data, client messages): one token at a time, a tag name or
// a text, and typed readers that accept an element only when the caller
// names it. No tree, namespaces or validation; attributes are skipped.
// Any bytes are taken without reading past a buffer.
#ifndef QUARVEL_LIB_XML_SCANNER_H_
#define QUARVEL_LIB_XML_SCANNER_H_

#include <cstdint>
#include <string>

#include "lib/text_stream.h"

// Kinds the token scanner yields.
enum XML_TOKEN_KIND {
  XML_COMMENT = 1,   // a comment was skipped; scan again
  XML_END = 2,       // end of input
  XML_CDATA = 3,     // a CDATA section; its content is the token
  XML_TAG = 4,       // a tag; its name is the token
  XML_TEXT = 5,      // a text up to the next "<"
  XML_OVERFLOW = 6,  // the token did not fit its buffer
};

class XML_SCANNER {
 public:
  // `input` must stay live while the scanner is used; it is not owned.
  explicit XML_SCANNER(TEXT_STREAM* source) : input(source) {}

  // Reads the next token into `token` (a text or a tag name, "/name" for an
  // end tag, "name/" for a self-closing one; cut to 246 characters).
  // True when none could be read (end of input, overflow).
  bool next_token(char* attributes = nullptr, int attributes_length = 0);
  bool tag_is(const char* name) const;
  // Reads the first tag, passing over an XML declaration; true when it is
  // the named start tag.
  bool expect_root(const char* name);

  // Typed readers: when `token` is the named start tag, read the element's
  // value and its end tag. True when the element was accepted; false at once
  // when the name differs, and false after consuming tokens when the value
  // or the end tag is wrong (the value is then left unchanged, except that
  // read_text's buffer may hold the rejected text). read_real refuses
  // not-a-number and infinite values.
  bool read_text(const char* name, char* buffer, int length);
  bool read_text_string(const char* name, std::string& value);
  bool read_real(const char* name, double& value);
  bool read_int(const char* name, int32_t& value);
  bool read_uint64(const char* name, uint64_t& value);
  bool read_flag(const char* name, bool& value);

  // Consumes the rest of an unwanted element whose start tag is `tag`
  // (nothing for an end or self-closing tag). With `verbose`, first prints
  // "Unrecognized XML tag '<tag>' in <context>; skipping" to stderr.
  // Nesting is followed without recursion, so depth costs only memory.
  void skip_element(const char* tag, bool verbose, const char* context);

  // The token scanner on a buffer of `length` bytes, comments skipped.
  int scan(char* buffer, int length, char* attributes = nullptr, int attributes_length = 0);

  char token[4096] = {};
  bool last_was_tag = false;
  TEXT_STREAM* input;

 private:
  int scan_once(char* buffer, int length, char* attributes, int attributes_length);
  int scan_markup(char* buffer, int length, char* attributes, int attributes_length);
  // Reads a numeric value's text (empty for <name></name>).
  bool read_value_text(const char* name, char* value, int length);
  // A numeric element: `convert` turns the text into the value or fails.
  template <typename T, typename CONVERT>
  bool read_number(const char* name, T& value, CONVERT convert);
  bool read_end_tag(const char* name);
};

#endif  // QUARVEL_LIB_XML_SCANNER_H_
