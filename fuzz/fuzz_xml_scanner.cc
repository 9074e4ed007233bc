// Feeds any bytes to the XML scanner from memory: every token, each tag
// offered to every typed reader, unknown elements skipped, and the text
// helpers run over the tokens.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/xml_scanner.h"
#include "lib/xml_text.h"

// The std::string copy supplies the terminating NUL that the raw bytes lack, which the cursor and
// the text helpers need. The loop also ends after 9,999 tokens, so no input can keep it running.
// The typed readers are joined by ||, so the first one that accepts a tag ends the chain and the
// later ones see only tags refused before them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  TEXT_STREAM stream;
  stream.cursor = text.c_str();
  XML_SCANNER xml(&stream);
  xml.expect_root("root");
  char attributes[64];
  int steps = 0;
  while (!xml.next_token(attributes, sizeof attributes) && ++steps < 10000) {
    char escaped[64];
    escape_xml_text(xml.token, escaped, sizeof escaped);
    char copy[4096];
    strcpy(copy, xml.token);
    unescape_xml_text(copy);
    char found[32];
    find_element_text(text.c_str(), "<a>", found, sizeof found);
    find_attribute(attributes, "name", found, sizeof found);
    bool flag = false;
    find_flag_element(xml.token, "a", flag);
    if (!xml.last_was_tag) continue;
    double real = 0;
    int32_t integer = 0;
    uint64_t big = 0;
    char small[16];
    std::string value;
    const char* name = xml.token;
    if (xml.read_real(name, real) || xml.read_int(name, integer) || xml.read_uint64(name, big) ||
        xml.read_flag(name, flag) || xml.read_text(name, small, sizeof small) ||
        xml.read_text_string(name, value)) {
      continue;
    }
    // Only tags that no reader took reach this point. Skipping at steps 3, 6, 9 and so on leaves
    // the others to be entered token by token.
    if (steps % 3 == 0) xml.skip_element(xml.token, false, "fuzz");
  }
  TEXT_STREAM lines;
  lines.cursor = text.c_str();
  char line[32];
  while (read_stream_line(&lines, line, sizeof line) != nullptr) {
  }
  return 0;
}
