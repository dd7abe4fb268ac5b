// The three encoding tables and the URL decoder, including bytes above 127
// and escapes cut short at the end of the text.
#include "request/encode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EncodeText, EachTableReplacesOnlyItsBytes) {
  struct Case {
    const encode_table* table;
    std::string in, out;
  };
  const Case cases[] = {
      {&url_encode_table, "a b&c@d.e", "a+b%26c@d.e"},
      {&url_encode_table, "-_.*@AZaz09", "-_.*@AZaz09"},
      {&url_encode_table, "/~?+%\x01\xe9\xff", "%2F%7E%3F%2B%25%01%E9%FF"},
      {&url_encode_table, std::string("a\0b", 3), "a%00b"},
      {&html_encode_table, "a<b>&c", "a&lt;b&gt;&amp;c"},
      {&html_encode_table, "\"'\xe9 +%", "&quot;'\xe9 +%"},
      {&cookie_encode_table, "x=1, y=2; z", "x=1%2C+y=2%3B+z"},
      {&cookie_encode_table, "\xe9<&%", "\xe9<&%"},
      {&html_encode_table, "", ""},
      {&url_encode_table, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, encode_text(*c.table, c.in));
  }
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
