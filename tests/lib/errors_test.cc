/*
 * Pins the text of known error codes, the fallback form for other numbers, and the uniqueness of
 * the codes in the table.
 */
#include "lib/errors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

struct TEXT_CASE {
  int32_t code;
  const char* text;
};

TEST(ErrorText, KnownCodesHaveTheirFixedTexts) {
  const TEXT_CASE cases[] = {
      {0, "Success"},
      {404, "HTTP file not found"},
      {-108, "fopen() failed"},
      {-112, "unexpected XML tag or syntax"},
      {-139, "gets()/fgets() failedj"},
      {-140, "scanf()/fscanf() failed"},
      {-161, "not found"},
      {-178, "invalid parameter"},
      {-182, "timeout"},
      {-225, "file name is empty or has '..'"},
      {-235, "a /proc entry was not parsed correctly"},
      {-236, "getcwd() failed"},
      {-240, "VBoxManage did not finish in time"},
      {-241, "VBoxManage was stopped for a client request"},
      {-242, "the VM of this name belongs to another slot"},
      {-243, "external command failed"},
      {-244, "the VM stopped while starting"},
  };
  for (const TEXT_CASE& c : cases) EXPECT_STREQ(error_text(c.code), c.text) << c.code;
}

TEST(ErrorText, CodesOutsideTheTableAreFormatted) {
  // A gap inside the table's range (-177, next to -178), positive numbers and a full 32-bit value,
  // 0x80BB0007 read as signed, all take the same fallback.
  const TEXT_CASE cases[] = {
      {-177, "Error -177"},
      {1, "Error 1"},
      {-250, "Error -250"},
      {505, "Error 505"},
      {-2135228409, "Error -2135228409"},
  };
  for (const TEXT_CASE& c : cases) EXPECT_EQ(std::string(error_text(c.code)), c.text);
}

TEST(ErrorText, TableCodesAreDistinct) {
  std::set<int32_t> codes;
// Expands every table row into an insert. The set drops repeats, so two rows with one code make it
// smaller than error_table_size().
#define COLLECT(name, code, text) codes.insert(code);
  QUARVEL_ERROR_TABLE(COLLECT)
#undef COLLECT
  EXPECT_EQ(codes.size(), static_cast<size_t>(error_table_size()));
}

}  // namespace
