// The two %-decodings: the gateway path's (every escape, "+" kept) and URL
// text's (complete, non-zero escapes only, "+" a space).
#include "request/decode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UnescapeInPlace, DecodesEscapesAndKeepsShortTails) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a%20b", "a b"},       {"a+b", "a+b"},          {"KSK@a%2Fb", "KSK@a/b"},
      {"%41%62c", "Abc"},     {"%4z", "@"},            {"%%41", "\x04" "1"},
      {"100%", "100%"},       {"%4", "%4"},            {"%", "%"},
      {"x%e", "x%e"},         {"", ""},                {"%7e%7E", "~~"},
      {"a%20b+c%2f", "a b+c/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string text = c.in;
    unescape_in_place(text.data());
    EXPECT_STREQ(c.out, text.c_str());
  }
}

TEST(DecodeGatewayPath, KeepsTheNulAnEscapeDecodesTo) {
  // The callers refuse such a path; cut at the NUL it would name another.
  EXPECT_EQ(std::string("a\0b", 3), decode_gateway_path("a%00b"));
  EXPECT_EQ(std::string("\0", 1), decode_gateway_path("%zz"));
  EXPECT_EQ(std::string("x%4"), decode_gateway_path("x%4"));
}

TEST(DecodeUrlText, DecodesOnlyCompleteNonZeroEscapes) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a+b%2Fc", "a b/c"}, {"100%", "100%"},  {"%zz", "%zz"},   {"%00x", "%00x"},
      {"%41%42", "AB"},     {"%2B", "+"},      {"%4", "%4"},     {"%", "%"},
      {"%e9", "\xe9"},      {"%%41", "%A"},    {"%4g1", "%4g1"}, {"", ""},
      {"%2B%2b+", "++ "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, decode_url_text(c.in));
  }
}

TEST(HexValues, DigitsOfEitherCaseAndZeroForTheRest) {
  EXPECT_EQ(0, hex_value('0'));
  EXPECT_EQ(9, hex_value('9'));
  EXPECT_EQ(10, hex_value('a'));
  EXPECT_EQ(15, hex_value('F'));
  EXPECT_EQ(0, hex_value('g'));
  EXPECT_EQ(0, hex_value('\xff'));
  EXPECT_EQ(0xE9, hex_pair_value("e9"));
  EXPECT_EQ(0xFF, hex_pair_value("FFx"));
  EXPECT_EQ(0, hex_pair_value("g9"));
  EXPECT_EQ(0, hex_pair_value("9g"));
  EXPECT_EQ(0, hex_pair_value("9"));
  EXPECT_EQ(0, hex_pair_value(""));
}


}  // namespace
