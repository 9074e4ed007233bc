// Field visitors shared by the XML records of the initialisation data. A
// record lists its fields once, as calls v.field("element", self.member) in
// a static template visit_fields(self, v) that takes the record const or
// not; the reader offers the current tag to each field's typed reader, the
// writer prints each field as one element.
#ifndef QUARVEL_RUNTIME_RECORD_FIELDS_H_
#define QUARVEL_RUNTIME_RECORD_FIELDS_H_

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lib/text_stream.h"
#include "lib/xml_scanner.h"
#include "lib/xml_text.h"

// Three integers written in one element, as "1024 1024 64".
struct INT_TRIPLE {
  int32_t value[3] = {0, 0, 0};
  bool operator==(const INT_TRIPLE& other) const {
    return memcmp(value, other.value, sizeof value) == 0;
  }
};

// "<indent><name>text</name>\n" with the text escaped.
inline void write_text_element(TEXT_STREAM* out, const char* indent, const char* name,
                               const char* text) {
  stream_printf(out, "%s<%s>%s</%s>\n", indent, name, escape_xml(text).c_str(), name);
}

// Offers the scanner's current tag to every field; `accepted` tells whether
// one took it. Nested records are read up to their end tag.
class XML_FIELD_READER {
 public:
  explicit XML_FIELD_READER(XML_SCANNER& xml) : xml_(xml) {}

  template <size_t N>
  void field(const char* name, char (&text)[N]) {
    if (!accepted && xml_.read_text(name, text, static_cast<int>(N))) accepted = true;
  }
  void field(const char* name, int32_t& value) { take(xml_.read_int(name, value)); }
  void field(const char* name, double& value) { take(xml_.read_real(name, value)); }
  void field(const char* name, bool& value) { take(xml_.read_flag(name, value)); }
  void field(const char* name, uint64_t& value) { take(xml_.read_uint64(name, value)); }
  void field(const char* name, INT_TRIPLE& triple) {
    char text[256];
    if (accepted || !xml_.read_text(name, text, sizeof text)) return;
    accepted = true;
    INT_TRIPLE parsed;
    if (sscanf(text, "%d %d %d", &parsed.value[0], &parsed.value[1], &parsed.value[2]) == 3) {
      triple = parsed;
    }
  }
  template <typename RECORD>
  void nested(const char* name, RECORD& record) {
    if (accepted || !xml_.tag_is(name)) return;
    accepted = true;
    read_record(xml_, name, record);
  }

  // Reads fields of `record` until "/name"; unknown elements are skipped.
  // 0, or -112 when the input ends first.
  template <typename RECORD>
  static int read_record(XML_SCANNER& xml, const char* name, RECORD& record) {
    char end_tag[260];
    snprintf(end_tag, sizeof end_tag, "/%s", name);
    while (!xml.next_token()) {
      if (!xml.last_was_tag) continue;
      if (xml.tag_is(end_tag)) return 0;
      XML_FIELD_READER reader(xml);
      RECORD::visit_fields(record, reader);
      if (!reader.accepted) xml.skip_element(xml.token, false, name);
    }
    return -112;
  }

  bool accepted = false;

 private:
  void take(bool taken) { accepted = accepted || taken; }
  XML_SCANNER& xml_;
};

// Prints each field as "<indent><name>value</name>\n": texts escaped,
// integers and flags with "%d", reals with "%.17g" so that they read back
// exactly.
class XML_FIELD_WRITER {
 public:
  XML_FIELD_WRITER(TEXT_STREAM* out, const char* indent) : out_(out), indent_(indent) {}

  template <size_t N>
  void field(const char* name, const char (&text)[N]) {
    write_text_element(out_, indent_, name, text);
  }
  void field(const char* name, int32_t value) {
    stream_printf(out_, "%s<%s>%d</%s>\n", indent_, name, value, name);
  }
  void field(const char* name, double value) {
    stream_printf(out_, "%s<%s>%.17g</%s>\n", indent_, name, value, name);
  }
  void field(const char* name, bool value) {
    stream_printf(out_, "%s<%s>%d</%s>\n", indent_, name, value ? 1 : 0, name);
  }
  void field(const char* name, uint64_t value) {
    stream_printf(out_, "%s<%s>%llu</%s>\n", indent_, name, static_cast<unsigned long long>(value),
                  name);
  }
  void field(const char* name, const INT_TRIPLE& triple) {
    stream_printf(out_, "%s<%s>%d %d %d</%s>\n", indent_, name, triple.value[0], triple.value[1],
                  triple.value[2], name);
  }
  template <typename RECORD>
  void nested(const char* name, const RECORD& record) {
    stream_printf(out_, "%s<%s>\n", indent_, name);
    RECORD::visit_fields(record, *this);
    stream_printf(out_, "%s</%s>\n", indent_, name);
  }

 private:
  TEXT_STREAM* out_;
  const char* indent_;
};

#endif  // QUARVEL_RUNTIME_RECORD_FIELDS_H_
