// Reading QEMU's answers: HMP failures inside successful replies and the
// JSON strings of QMP lines.
#include "qemu/qmp_client.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(QmpReplies, ReadsHmpFailuresAndJsonStrings) {
  struct CASE {
    const char* text;
    const char* error;
  } cases[] = {
      {"", ""},
      {"Error: Device 'floppy0' is writable but does not support snapshots\r\n",
       "Error: Device 'floppy0' is writable but does not support snapshots"},
      {"some note\r\n  Error: Snapshot 'x' does not exist\r\n",
       "Error: Snapshot 'x' does not exist"},
      {"No errors here\r\n", ""},
  };
  for (const CASE& c : cases) EXPECT_EQ(hmp_error(c.text), c.error) << c.text;

  std::string value;
  ASSERT_TRUE(json_string_value(
      "{\"return\": \"Error: Migration is disabled when VirtFS export path '/a \\\"b\\\"' is "
      "mounted\\r\\n\"}",
      "return", value));
  EXPECT_EQ(value,
            "Error: Migration is disabled when VirtFS export path '/a \"b\"' is mounted\r\n");
  EXPECT_EQ(hmp_error(value),
            "Error: Migration is disabled when VirtFS export path '/a \"b\"' is mounted");
  EXPECT_FALSE(json_string_value("{\"return\": {}}", "return", value));
  ASSERT_TRUE(json_string_value("{\"timestamp\": {\"seconds\": 1}, \"event\": \"GUEST_PANICKED\"}",
                                "event", value));
  EXPECT_EQ(value, "GUEST_PANICKED");
  std::string quoted = json_quote("/a \"b\"\\c\n");
  EXPECT_EQ(quoted, "\"/a \\\"b\\\"\\\\c\\u000a\"");
  ASSERT_TRUE(json_string_value("{\"k\": " + quoted + "}", "k", value));
  EXPECT_EQ(value, "/a \"b\"\\c\n");
}

}  // namespace
