// The scripts docs/guest.md shows for a guest of one's own are the files
// in docs/examples/own-guest/, which the real-guest rows run: a script on
// the page cannot drift from the one the tests boot.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.h"

namespace {

TEST(GuestPage, ItsOwnGuestScriptsAreTheExampleFiles) {
  std::string page = read_file(std::string(DOCS_DIR) + "/guest.md");
  ASSERT_FALSE(page.empty()) << "docs/guest.md is missing";
  for (const char* name : {"agent.sh", "read-floppy.sh", "guest-log.sh"}) {
    std::string script = read_file(std::string(DOCS_DIR) + "/examples/own-guest/" + name);
    ASSERT_FALSE(script.empty()) << name;
    EXPECT_NE(page.find("```sh\n" + script + "```\n"), std::string::npos)
        << name << " is not on the page as it is in the file";
  }
}

}  // namespace
