/*
 * Compares the hexadecimal digests of md5_hex with known values for text, for lengths around a
 * block boundary and for binary bytes.
 */
#include "lib/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Md5, Rfc1321TestSuite) {
  struct {
    const char* input;
    const char* digest;
  } const cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(md5_hex(c.input, std::string(c.input).size()), c.digest) << c.input;
  }
}

TEST(Md5, PaddingBoundaries) {
  // 55, 56 and 64 bytes straddle the one- and two-block padding cases.
  struct {
    // Padding adds one byte and an 8-byte length: 55 + 1 + 8 = 64 fills one block exactly, while
    // 56 needs a second. At 64 the second block holds padding only.
    size_t length;
    const char* digest;
  } const cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"},
      {56, "3b0c8ac703f828b04c6c197006d17218"},
      {64, "014842d480b571495a4a0363793f7367"},
  };
  for (const auto& c : cases) {
    std::string input(c.length, 'a');
    EXPECT_EQ(md5_hex(input.data(), input.size()), c.digest) << c.length;
  }
}

TEST(Md5, BinaryInputWithZeroAndHighBytes) {
  // The leading zero byte shows that the given length counts, not a terminator.
  const unsigned char bytes[] = {0x00, 0xff, 0x80, 0x00};
  EXPECT_EQ(md5_hex(bytes, sizeof bytes), "c5efce613410db797c9b1b235d8906b8");
}

}  // namespace
