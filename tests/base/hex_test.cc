// Hexadecimal numbers: the digits of either case, the bytes that end or spoil
// a number, and the one overflow rule at the 64-bit edge.
#include "base/hex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace base {
namespace {

TEST(HexDigit, TakesBothCasesAndNothingElse) {
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    int expected = -1;
    if (c >= '0' && c <= '9') expected = c - '0';
    if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
    EXPECT_EQ(expected, hex_digit(ch)) << c;
  }
}

TEST(ParseHex, ReadsWholeTextsAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::optional<uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"1A", 26},
      {"fFfF", 65535},
      {"7fffffff", 0x7fffffff},
      {"ffffffffffffffff", UINT64_MAX},
      {"0000000000000000001", 1},  // leading zeros do not overflow
      {"10000000000000000", std::nullopt},  // one past 64 bits
      {"", std::nullopt},
      {"12g4", std::nullopt},
      {"0x10", std::nullopt},
      {"-5", std::nullopt},
      {" 5", std::nullopt},
      {"5\r", std::nullopt},
      {std::string("1\0" "2", 3), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value, parse_hex(c.text));
  }
}

TEST(HexPrefixLength, CountsDigitsUpToTheFirstOther) {
  EXPECT_EQ(0u, hex_prefix_length(""));
  EXPECT_EQ(0u, hex_prefix_length("x1"));
  EXPECT_EQ(2u, hex_prefix_length("12g4"));
  EXPECT_EQ(4u, hex_prefix_length("aBcD"));
  EXPECT_EQ(2u, hex_prefix_length("ff\r\n"));
}

}  // namespace
}  // namespace base
