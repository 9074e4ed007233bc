/*
 * Feeds small documents to XML_SCANNER, nearly all from memory and one from a temporary file, and
 * compares the tokens or typed values that come back. MEMORY_XML ties a string, a stream reading
 * it and a scanner together, and tokens() drains that scanner into a list. The tests of the typed
 * readers go through read_first, because those readers expect the opening tag to be the current
 * token already. next_token returns false when it delivers a token and true when it can't, so the
 * loops and assertions look inverted.
 */
#include "lib/xml_scanner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

// A scanner over a text held in memory.
struct MEMORY_XML {
  // The cursor points into this object's own text and the scanner is given its own stream, so an
  // instance has to stay where it was built. A copy would go on reading through the original.
  explicit MEMORY_XML(std::string content) : text(std::move(content)) {
    stream.cursor = text.c_str();
  }
  std::string text;
  TEXT_STREAM stream;
  // Declared after stream, so that the stream is constructed before the scanner gets its address.
  XML_SCANNER xml{&stream};

  // Every token until the end, tags written as <name>, texts as they are.
  std::vector<std::string> tokens() {
    std::vector<std::string> out;
    while (!xml.next_token()) {
      // The brackets are put back so that a tag and a text of the same letters differ: <a>a</a>
      // gives "<a>", "a", "</a>".
      out.push_back(xml.last_was_tag ? "<" + std::string(xml.token) + ">" : xml.token);
    }
    return out;
  }
};

using TOKENS = std::vector<std::string>;

// Attributes are dropped, but the slash of a self-closing tag is joined to the name even after a
// blank, so <b x="1" /> becomes b/. Blanks around a text are trimmed, inside CDATA too. CDATA ends
// at the first "]]>", so in "x]]]>" one bracket belongs to the text.
TEST(XmlScanner, Tokens) {
  struct {
    const char* input;
    TOKENS expected;
  } const cases[] = {
      {"<a>1</a>", {"<a>", "1", "</a>"}},
      {"  <a>  spaced text \n </a>", {"<a>", "spaced text", "</a>"}},
      {"<a/><b x=\"1\" /><c x='2'/>", {"<a/>", "<b/>", "<c/>"}},
      {"<a><!-- one -- two --><b/></a>", {"<a>", "<b/>", "</a>"}},
      {"<!-- a long comment -- with dashes - and > signs that goes on for a while -->"
       "<a/>",
       {"<a/>"}},
      {"<a><![CDATA[ <b>not a tag</b> ]]></a>", {"<a>", "<b>not a tag</b>", "</a>"}},
      {"<a><![CDATA[x]]]></a>", {"<a>", "x]", "</a>"}},
      {"<a\tb=\"c\">", {"<a>"}},
      {"text<a>", {"text", "<a>"}},
  };
  for (const auto& c : cases) {
    MEMORY_XML doc(c.input);
    EXPECT_EQ(doc.tokens(), c.expected) << c.input;
  }
}

// A text counts only once the next tag begins: "<a>text" yields the tag and loses the text, which
// is why one token is the most any of these inputs may give.
TEST(XmlScanner, UnfinishedInputEnds) {
  const char* const inputs[] = {
      "<a", "<a>text", "<!-- never closed", "<a><![CDATA[ never closed ]]", "", "   \n\t ",
  };
  for (const char* input : inputs) {
    MEMORY_XML doc(input);
    std::vector<std::string> tokens = doc.tokens();
    EXPECT_LE(tokens.size(), 1u) << input;
    EXPECT_TRUE(doc.xml.next_token()) << input;  // and it stays at the end
  }
}

// In memory the byte 0xFF is taken as the end of input, so the b element behind it is not seen.
// The same byte in a file is data, as the next test shows.
TEST(XmlScanner, AByteFFEndsAMemorySource) {
  MEMORY_XML doc("<a>1</a>\xff<b>2</b>");
  EXPECT_EQ(doc.tokens(), (TOKENS{"<a>", "1", "</a>"}));
}

TEST(XmlScanner, AFileSourceReadsByteFFAsData) {
  FILE* file = tmpfile();
  fputs("<a>x\xffy</a>", file);
  // Writing left the position at the end of the file; without this the scanner would find nothing
  // to read.
  rewind(file);
  TEXT_STREAM stream;
  stream.file = file;
  XML_SCANNER xml(&stream);
  ASSERT_FALSE(xml.next_token());
  ASSERT_FALSE(xml.next_token());
  EXPECT_STREQ(xml.token, "x\xffy");
  fclose(file);
}

// The cut loses only the tail of the text: the remaining 2754 characters are consumed, so the
// closing tag still follows as its own token.
TEST(XmlScanner, LongTokensAreCutTo246Characters) {
  std::string text(3000, 't');
  MEMORY_XML doc("<a>" + text + "</a><b/>");
  EXPECT_EQ(doc.tokens(), (TOKENS{"<a>", text.substr(0, 246), "</a>", "<b/>"}));
}

// 3000 characters are cut, but 5000 make next_token return true, for a text and a tag name alike.
// A caller can't tell this from the end of the input by the result alone.
TEST(XmlScanner, TokensBeyondTheBufferOverflow) {
  MEMORY_XML text(std::string(5000, 't') + "<a>");
  EXPECT_TRUE(text.xml.next_token());
  MEMORY_XML name("<" + std::string(5000, 'n') + ">");
  EXPECT_TRUE(name.xml.next_token());
}

// The slash stays with the name and out of the attributes. The size counts the terminating null,
// so 8 bytes hold the 7 characters name="a and the rest is dropped without an error.
TEST(XmlScanner, AttributesGoToTheirBuffer) {
  MEMORY_XML doc("<venue name=\"home\" x = 'y'/>");
  char attributes[64];
  ASSERT_FALSE(doc.xml.next_token(attributes, sizeof attributes));
  EXPECT_STREQ(doc.xml.token, "venue/");
  EXPECT_STREQ(attributes, "name=\"home\" x = 'y'");
  MEMORY_XML small("<venue name=\"a long venue name\">");
  char few[8];
  ASSERT_FALSE(small.xml.next_token(few, sizeof few));
  EXPECT_STREQ(few, "name=\"a");
}

// The XML declaration and comments may come before the root, but text may not, and a self-closing
// root is refused because it has no content to read.
TEST(XmlScanner, ExpectRoot) {
  struct {
    const char* input;
    bool accepted;
  } const cases[] = {
      {"<vbox_job></vbox_job>", true},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- made by hand -->\n<vbox_job>", true},
      {"<!-- first --><vbox_job>", true},
      {"<vbox_job/>", false},
      {"<other>", false},
      {"text <vbox_job>", false},
      {"<?xml version=\"1.0\"?> text", false},
      {"", false},
  };
  for (const auto& c : cases) {
    MEMORY_XML doc(c.input);
    EXPECT_EQ(doc.xml.expect_root("vbox_job"), c.accepted) << c.input;
  }
}

// Reads the first tag, then offers it to one reader.
template <typename READ>
bool read_first(const std::string& input, READ read) {
  MEMORY_XML doc(input);
  // Without a first token the reader is not called, and the caller's value keeps what it held.
  if (doc.xml.next_token()) return false;
  return read(doc.xml);
}

TEST(XmlScanner, ReadReal) {
  struct {
    const char* input;
    bool accepted;
    double value;
  } const cases[] = {
      {"<r>12</r>", true, 12},
      {"<r>  12  </r>", true, 12},
      {"<r></r>", true, 0},
      {"<r>1.5e3</r>", true, 1500},
      {"<r>12abc</r>", false, -1},
      {"<r/>", false, -1},
      {"<r>1e999</r>", false, -1},
      {"<r>12</x>", false, -1},
      {"<r>12", false, -1},
      {"<r><x/></r>", false, -1},
      {"<s>12</s>", false, -1},
      // Not a number and infinity are no value the system can use.
      {"<r>nan</r>", false, -1},
      {"<r>inf</r>", false, -1},
      {"<r>-Infinity</r>", false, -1},
      {"<r>NAN(1)</r>", false, -1},
  };
  for (const auto& c : cases) {
    // The preset -1 shows that a refused read leaves the output alone, while the empty element is
    // accepted and stores 0.
    double value = -1;
    EXPECT_EQ(read_first(c.input, [&](XML_SCANNER& xml) { return xml.read_real("r", value); }),
              c.accepted)
        << c.input;
    EXPECT_EQ(value, c.value) << c.input;
  }
}

// The prefix selects the base: 0x10 is 16 and 010 is octal, 1 * 8 = 8. A number one above
// INT32_MAX is refused, not wrapped or clamped.
TEST(XmlScanner, ReadInt) {
  struct {
    const char* input;
    bool accepted;
    int32_t value;
  } const cases[] = {
      {"<i>0x10</i>", true, 16},
      {"<i>010</i>", true, 8},
      {"<i>-5</i>", true, -5},
      {"<i></i>", true, 0},
      {"<i>2147483647</i>", true, INT32_MAX},
      {"<i>2147483648</i>", false, -1},
      {"<i>99999999999999999999</i>", false, -1},
      {"<i>12.5</i>", false, -1},
      {"<i/>", false, -1},
  };
  for (const auto& c : cases) {
    int32_t value = -1;
    EXPECT_EQ(read_first(c.input, [&](XML_SCANNER& xml) { return xml.read_int("i", value); }),
              c.accepted)
        << c.input;
    EXPECT_EQ(value, c.value) << c.input;
  }
}

TEST(XmlScanner, ReadUint64) {
  uint64_t value = 0;
  EXPECT_TRUE(read_first("<u>18446744073709551615</u>",
                         [&](XML_SCANNER& xml) { return xml.read_uint64("u", value); }));
  EXPECT_EQ(value, UINT64_MAX);
  // This is UINT64_MAX + 1, the smallest value that no longer fits.
  EXPECT_FALSE(read_first("<u>18446744073709551616</u>",
                          [&](XML_SCANNER& xml) { return xml.read_uint64("u", value); }));
}

// The bare tag f/ means true, as does a nonzero number such as 2. Unlike read_int, an empty
// element is refused here.
TEST(XmlScanner, ReadFlag) {
  struct {
    const char* input;
    bool accepted;
    bool value;
  } const cases[] = {
      {"<f/>", true, true},         {"<f />", true, true},       {"<f>0</f>", true, false},
      {"<f>2</f>", true, true},     {"<f>0x0</f>", true, false}, {"<f></f>", false, false},
      {"<f>yes</f>", false, false}, {"<f>1</g>", false, false},
  };
  for (const auto& c : cases) {
    bool value = false;
    EXPECT_EQ(read_first(c.input, [&](XML_SCANNER& xml) { return xml.read_flag("f", value); }),
              c.accepted)
        << c.input;
    EXPECT_EQ(value, c.value) << c.input;
  }
}

// References are decoded in plain text but kept literally in CDATA, so a&lt;b comes out in two
// ways.
TEST(XmlScanner, ReadText) {
  struct {
    const char* input;
    bool accepted;
    const char* value;
  } const cases[] = {
      {"<t>a&lt;b</t>", true, "a<b"},
      {"<t><![CDATA[a&lt;b]]></t>", true, "a&lt;b"},
      {"<t>  Linux &amp; more  </t>", true, "Linux & more"},
      {"<t></t>", true, ""},
      {"<t/>", true, ""},
      {"<t>a</u>", false, ""},
      {"<t><u/></t>", false, ""},
  };
  for (const auto& c : cases) {
    char buffer[256] = "unchanged";
    bool accepted =
        read_first(c.input, [&](XML_SCANNER& xml) { return xml.read_text("t", buffer, 256); });
    EXPECT_EQ(accepted, c.accepted) << c.input;
    // After a refusal the contents of the buffer are left open; only the string variant below must
    // keep its old value.
    if (c.accepted) {
      EXPECT_STREQ(buffer, c.value) << c.input;
    }
    std::string value = "unchanged";
    EXPECT_EQ(
        read_first(c.input, [&](XML_SCANNER& xml) { return xml.read_text_string("t", value); }),
        c.accepted);
    EXPECT_EQ(value, c.accepted ? c.value : "unchanged") << c.input;
  }
}

// read_text refuses what doesn't fit instead of cutting it, as next_token does. The string variant
// returns all 300 characters, more than the 246 a token keeps.
TEST(XmlScanner, TextLongerThanTheBufferIsRejected) {
  std::string long_text(300, 'x');
  char buffer[256];
  EXPECT_FALSE(read_first("<t>" + long_text + "</t>",
                          [&](XML_SCANNER& xml) { return xml.read_text("t", buffer, 256); }));
  std::string value;
  EXPECT_TRUE(read_first("<t>" + long_text + "</t>",
                         [&](XML_SCANNER& xml) { return xml.read_text_string("t", value); }));
  EXPECT_EQ(value, long_text);
}

// The end tags inside the comment and the CDATA must not close the element, or the scan would
// resume in the middle of it.
TEST(XmlScanner, SkipElementConsumesNestedContent) {
  MEMORY_XML doc(
      "<unknown a=\"1\"><inner><deeper>t</deeper><empty/></inner><!-- </unknown> -->"
      "<![CDATA[ </unknown> ]]>text</unknown><next/>");
  ASSERT_FALSE(doc.xml.next_token());
  STDERR_CAPTURE capture;
  // The name passed is the scanner's own token, which scanning on replaces, yet the message must
  // still say unknown.
  doc.xml.skip_element(doc.xml.token, true, "a test");
  EXPECT_EQ(capture.stop(), "Unrecognized XML tag '<unknown>' in a test; skipping\n");
  EXPECT_EQ(doc.tokens(), (TOKENS{"<next/>"}));
}

TEST(XmlScanner, SkipElementReturnsAtOnceForEndAndSelfClosingTags) {
  MEMORY_XML doc("<a/><b/>");
  ASSERT_FALSE(doc.xml.next_token());
  // A self-closing tag has no content, so nothing may be consumed and b/ is still the next token.
  doc.xml.skip_element(doc.xml.token, false, "");
  EXPECT_EQ(doc.tokens(), (TOKENS{"<b/>"}));
}

// One call per level could exhaust the stack at this depth. The first a is already read, so the
// skip must balance 199999 further openings against 200000 end tags.
TEST(XmlScanner, DeeplyNestedElementsAreSkippedWithoutRecursion) {
  std::string text;
  const int depth = 200000;
  for (int i = 0; i < depth; ++i) text += "<a>";
  for (int i = 0; i < depth; ++i) text += "</a>";
  MEMORY_XML doc(text + "<after/>");
  ASSERT_FALSE(doc.xml.next_token());
  doc.xml.skip_element(doc.xml.token, false, "");
  EXPECT_EQ(doc.tokens(), (TOKENS{"<after/>"}));
}

// Each '>' could be the last character of "]]>", but only the one after two brackets ends the
// section. The text is too long for a token, hence the true result.
TEST(XmlScanner, LongCdataWithManyClosingBracketsEnds) {
  // More text than the buffer holds: read on to the end, never past it.
  std::string text = "<a><![CDATA[" + std::string(100000, '>') + "]]></a>";
  MEMORY_XML doc(text);
  ASSERT_FALSE(doc.xml.next_token());
  EXPECT_TRUE(doc.xml.next_token());
}

}  // namespace
