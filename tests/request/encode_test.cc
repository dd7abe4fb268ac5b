// The three encoding tables, including bytes above 127.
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

}  // namespace
