/*
 * Checks the helpers that handle XML as plain strings and lines, without a scanner: escaping,
 * unescaping, trimming, lookups by tag or attribute name, and line reading. Helpers that work in
 * place get a writable copy of each table row. Where an output size is passed it counts the
 * terminating null, so 8 leaves room for 7 characters.
 */
#include "lib/xml_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string escaped(const char* source, int length = 1024) {
  // The 16 spare bytes keep an overrun inside the string, and their X filling makes a write at
  // index length visible.
  std::string out(static_cast<size_t>(length) + 16, 'X');
  escape_xml_text(source, &out[0], length);
  EXPECT_EQ(out[static_cast<size_t>(length)], 'X') << "wrote past the output";
  // Returning through c_str() ends the result at the terminating null and drops the X filling
  // behind it.
  return out.c_str();
}

// Bytes above 0x7F become decimal references (0xE9 is 233), tab, line feed and carriage return
// too, while the control byte 7 is dropped. With size 10, "&lt;" leaves 6 bytes and even a plain
// letter is no longer written: output stops early, so no reference is cut in half.
TEST(EscapeXmlText, Cases) {
  struct {
    const char* source;
    int length;
    const char* expected;
  } const cases[] = {
      {"a<b&c", 1024, "a&lt;b&amp;c"},
      {"caf\xe9", 1024, "caf&#233;"},
      {"bell\x07gone", 1024, "bellgone"},
      {"tab\tline\ncr\r", 1024, "tab&#9;line&#10;cr&#13;"},
      {"> \" ' \x7f", 1024, "> \" ' \x7f"},
      {"<abc", 10, "&lt;"},
      {"ab<c", 10, "ab&lt;"},
      {"\xff\xff\xff", 3, ""},
      {"abc", 1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.source, c.length), c.expected) << c.source;
}

// Decoding is a single pass, so "&amp;lt;" gives "&lt;" and not "<". A numeric reference swallows
// everything up to its semicolon, or to the end of the text if there is none; unknown names stay
// as written.
TEST(UnescapeXmlText, Cases) {
  struct {
    const char* text;
    const char* expected;
  } const cases[] = {
      {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
      {"&#65;bc", "Abc"},
      {"x&#65", "xA"},
      {"&#65 and more; rest", "A rest"},
      {"&#x41;", "A"},
      {"&#321;", "A"},  // low 8 bits
      {"&nope; &", "&nope; &"},
      {"&amp;lt;", "&lt;"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string buffer = c.text;
    // For the empty row this is the address of the terminating null, which is still valid to pass.
    unescape_xml_text(&buffer[0]);
    EXPECT_STREQ(buffer.c_str(), c.expected) << c.text;
  }
}

// The byte 0xA0 is not a blank here and stays at both ends.
TEST(TrimBlanks, Cases) {
  struct {
    const char* text;
    const char* expected;
  } const cases[] = {
      {"  a b \t\n", "a b"}, {"", ""}, {" \n ", ""}, {"\xa0x\xa0", "\xa0x\xa0"}, {"x", "x"},
  };
  for (const auto& c : cases) {
    std::string buffer = c.text;
    trim_blanks(&buffer[0]);
    EXPECT_STREQ(buffer.c_str(), c.expected);
  }
}

TEST(FindElementText, Cases) {
  char out[32];
  EXPECT_TRUE(find_element_text("<soft_link> ../../p/job.xml </soft_link>", "<soft_link>", out,
                                sizeof out));
  EXPECT_STREQ(out, "../../p/job.xml");
  EXPECT_TRUE(find_element_text("<a>x &amp; y</a>", "<a>", out, sizeof out));
  EXPECT_STREQ(out, "x & y");
  EXPECT_TRUE(find_element_text("<a>a very long text indeed</a>", "<a>", out, 8));
  EXPECT_STREQ(out, "a very");  // cut to 7 characters, then trimmed
  EXPECT_FALSE(find_element_text("<a>no end", "<a>", out, sizeof out));
  EXPECT_FALSE(find_element_text("<b>x</b>", "<a>", out, sizeof out));
  std::string text;
  EXPECT_TRUE(find_element_string("<fraction_done>0.5</fraction_done>", "<fraction_done>", text));
  EXPECT_EQ(text, "0.5");
}

// The name is passed without brackets, unlike in find_element_text, yet the bare word in a line is
// no match. When nothing is found the value stays as it was.
TEST(FindFlagElement, Cases) {
  struct {
    const char* line;
    bool found;
    bool value;
  } const cases[] = {
      {"<suspend/>", true, true},           {"<suspend />", true, true},
      {"<suspend>1</suspend>", true, true}, {"<suspend>0</suspend>", true, false},
      {"<resume/>", false, false},          {"suspend", false, false},
  };
  for (const auto& c : cases) {
    bool value = false;
    EXPECT_EQ(find_flag_element(c.line, "suspend", value), c.found) << c.line;
    EXPECT_EQ(value, c.value) << c.line;
  }
}

// There is no result to check: a missing and an unterminated attribute both leave an empty string.
TEST(FindAttribute, Cases) {
  char out[8];
  find_attribute("<venue name=\"home\">", "name", out, sizeof out);
  EXPECT_STREQ(out, "home");
  find_attribute("name=\"a long value\"", "name", out, sizeof out);
  EXPECT_STREQ(out, "a long ");
  find_attribute("<venue>", "name", out, sizeof out);
  EXPECT_STREQ(out, "");
  find_attribute("name=\"unterminated", "name", out, sizeof out);
  EXPECT_STREQ(out, "");
}

// The opening tag is expected to be read already; it is not in the file, but the captured text
// starts with it. What follows the end tag on its line is consumed and lost.
TEST(CaptureElement, CollectsLinesUpToTheEndTag) {
  FILE* file = tmpfile();
  fputs("  <a>1</a>\n  <b>2</b>\n</prefs> trailing\nafter\n", file);
  rewind(file);
  char* text = nullptr;
  ASSERT_EQ(capture_element(file, "prefs", &text), 0);
  EXPECT_STREQ(text, "<prefs>\n  <a>1</a>\n  <b>2</b>\n</prefs>\n");
  // The captured text is allocated for the caller, who has to free it.
  free(text);
  char rest[32];
  ASSERT_NE(fgets(rest, sizeof rest, file), nullptr);
  EXPECT_STREQ(rest, "after\n");
  fclose(file);
}

TEST(CaptureElement, MissingEndTagFails) {
  FILE* file = tmpfile();
  fputs("<a>1</a>\n", file);
  rewind(file);
  char* text = nullptr;
  EXPECT_EQ(capture_element(file, "prefs", &text), -112);
  // On failure the pointer stays null, so there is nothing to free.
  EXPECT_EQ(text, nullptr);
  fclose(file);
}

TEST(ReadStreamLine, MemoryLines) {
  std::string text = "first\nsecond line is long\nlast without feed";
  TEXT_STREAM stream;
  stream.cursor = text.c_str();
  char buffer[8];
  ASSERT_NE(read_stream_line(&stream, buffer, sizeof buffer), nullptr);
  EXPECT_STREQ(buffer, "first\n");
  ASSERT_NE(read_stream_line(&stream, buffer, sizeof buffer), nullptr);
  EXPECT_STREQ(buffer, "second ");  // cut, but the rest of the line is passed
  // A last line without a line feed is not handed out; it counts as the end.
  EXPECT_EQ(read_stream_line(&stream, buffer, sizeof buffer), nullptr);
}

}  // namespace
